/*
 * Deep-copies the active route table into host-owned topology snapshots and route catalogs, and
 * assembles a monitor snapshot of statistics, health and topology. Each builder zeroes its output,
 * allocates arrays with rt_calloc and strings with text_dup, and links each allocation into the
 * output as soon as it exists. On any failure the matching free function can then walk the partial
 * result and release it. The get functions copy from a table retained through acquire_for_host;
 * only the monitor snapshot takes runtime_lock, and only while it reads counters, statistics and
 * health.
 */
#include "observe/snapshots.h"

#include <cstddef>
#include <cstring>

#include "base/alloc.h"
#include "base/text.h"
#include "engine/engine.h"
#include "observe/runtime_health.h"
#include "observe/runtime_stats.h"

namespace vorlet::v2 {

// These pin the public layouts of the four snapshot records, so a moved field fails to compile.
static_assert(sizeof(TopologySnapshot) == 48);
static_assert(offsetof(TopologySnapshot, has_snapshot) == 0);
static_assert(offsetof(TopologySnapshot, generation) == 8);
static_assert(offsetof(TopologySnapshot, local_listen_host) == 16);
static_assert(offsetof(TopologySnapshot, local_listen_port) == 24);
static_assert(offsetof(TopologySnapshot, route_count) == 32);
static_assert(offsetof(TopologySnapshot, routes) == 40);

static_assert(sizeof(RouteCatalogEntry) == 72);
static_assert(offsetof(RouteCatalogEntry, target) == 0);
static_assert(offsetof(RouteCatalogEntry, strategy) == 8);
static_assert(offsetof(RouteCatalogEntry, route_key_hint) == 16);
static_assert(offsetof(RouteCatalogEntry, flags) == 24);
static_assert(offsetof(RouteCatalogEntry, endpoint_count) == 32);
static_assert(offsetof(RouteCatalogEntry, local_endpoints) == 40);
static_assert(offsetof(RouteCatalogEntry, remote_endpoints) == 48);
static_assert(offsetof(RouteCatalogEntry, unavailable_endpoints) == 56);
static_assert(offsetof(RouteCatalogEntry, available_endpoints) == 64);

static_assert(sizeof(RouteCatalog) == 32);
static_assert(offsetof(RouteCatalog, has_snapshot) == 0);
static_assert(offsetof(RouteCatalog, generation) == 8);
static_assert(offsetof(RouteCatalog, route_count) == 16);
static_assert(offsetof(RouteCatalog, entries) == 24);

static_assert(sizeof(MonitorSnapshot) == 592);
static_assert(offsetof(MonitorSnapshot, monitor_seq) == 0);
static_assert(offsetof(MonitorSnapshot, captured_ns) == 8);
static_assert(offsetof(MonitorSnapshot, health) == 16);
static_assert(offsetof(MonitorSnapshot, stats) == 40);
static_assert(offsetof(MonitorSnapshot, topology) == 544);

namespace {

// A NULL text stays NULL; false only on exhaustion.
bool copy_optional_text(const char* src, const char** dst) noexcept {
  *dst = nullptr;
  // A NULL source counts as success with a NULL copy, so an absent optional text never fails a
  // build.
  if (src == nullptr) return true;
  *dst = text_dup(src);
  return *dst != nullptr;
}

// The snapshot owns what it points to; the public layout says const so
// that hosts do not write through it.
void free_owned(const void* p) noexcept { rt_free(const_cast<void*>(p)); }

Status copy_route(const RouteRecord& src, RouteDesc* dst) noexcept {
  // The scalar fields come first; endpoint_count in particular is set before any allocation, so
  // the free routine knows how many endpoints to walk even after a partial copy.
  dst->strategy = src.strategy;
  dst->flags = src.flags;
  dst->endpoint_count = src.endpoint_count;
  if (!copy_optional_text(src.target, &dst->target)) return Status::nomem;
  if (!copy_optional_text(src.route_key_hint, &dst->route_key_hint)) return Status::nomem;
  if (src.endpoint_count == 0) return Status::ok;
  // A nonzero count with no endpoint array is rejected before any endpoint memory is allocated.
  if (src.endpoints == nullptr) return Status::invalid_arg;
  auto* endpoints = static_cast<EndpointDesc*>(rt_calloc(src.endpoint_count, sizeof(EndpointDesc)));
  if (endpoints == nullptr) return Status::nomem;
  // Linked before the host copies, so a text_dup failure midway leaves the array reachable for
  // freeing; calloc has zeroed the hosts not yet copied.
  dst->endpoints = endpoints;
  for (uint64_t e = 0; e < src.endpoint_count; ++e) {
    const EndpointDesc& from = src.endpoints[e];
    endpoints[e].port = from.port;
    endpoints[e].weight = from.weight;
    endpoints[e].flags = from.flags;
    if (!copy_optional_text(from.host, &endpoints[e].host)) return Status::nomem;
  }
  return Status::ok;
}

Status fill_topology(const RouteRecord* table, uint64_t route_count, const char* local_listen_host,
                     TopologySnapshot* out) noexcept {
  if (!copy_optional_text(local_listen_host, &out->local_listen_host)) return Status::nomem;
  // With no routes, routes stays NULL and only the listen host is copied.
  if (route_count == 0) return Status::ok;
  if (table == nullptr) return Status::invalid_arg;
  auto* routes = static_cast<RouteDesc*>(rt_calloc(route_count, sizeof(RouteDesc)));
  if (routes == nullptr) return Status::nomem;
  // Stored before the loop, as in copy_route, so a route that fails leaves the array and the
  // routes before it reachable for the caller's free.
  out->routes = routes;
  for (uint64_t r = 0; r < route_count; ++r) {
    const Status s = copy_route(table[r], &routes[r]);
    if (s != Status::ok) return s;
  }
  return Status::ok;
}

Status fill_catalog(const RouteRecord* table, uint64_t route_count, RouteCatalog* out) noexcept {
  if (route_count == 0) return Status::ok;
  if (table == nullptr) return Status::invalid_arg;
  auto* entries = static_cast<RouteCatalogEntry*>(rt_calloc(route_count, sizeof(RouteCatalogEntry)));
  if (entries == nullptr) return Status::nomem;
  out->entries = entries;
  for (uint64_t r = 0; r < route_count; ++r) {
    const RouteRecord& route = table[r];
    RouteCatalogEntry& entry = entries[r];
    entry.strategy = route.strategy;
    entry.flags = route.flags;
    entry.endpoint_count = route.endpoint_count;
    if (!copy_optional_text(route.target, &entry.target)) return Status::nomem;
    if (!copy_optional_text(route.route_key_hint, &entry.route_key_hint)) return Status::nomem;
    // Checked after the texts are copied, so those texts are already linked into the entry when
    // invalid_arg returns.
    if (route.endpoint_count != 0 && route.endpoints == nullptr) return Status::invalid_arg;
    for (uint64_t e = 0; e < route.endpoint_count; ++e) {
      const uint32_t flags = route.endpoints[e].flags;
      // Each endpoint counts in exactly one of local or remote and in exactly one of available or
      // unavailable, so each pair sums to endpoint_count. Example: three endpoints, one of them
      // flagged both local and unavailable, give local 1, remote 2, unavailable 1 and available 2.
      if ((flags & kEndpointFlagLocal) != 0) {
        ++entry.local_endpoints;
      } else {
        ++entry.remote_endpoints;
      }
      if ((flags & kEndpointFlagUnavailable) != 0) {
        ++entry.unavailable_endpoints;
      } else {
        ++entry.available_endpoints;
      }
    }
  }
  return Status::ok;
}

}  // namespace

Status topology_snapshot_build(const RouteRecord* table, uint64_t route_count, uint64_t generation,
                               uint32_t snapshot_present, const char* local_listen_host,
                               uint16_t local_listen_port, TopologySnapshot* out) noexcept {
  if (out == nullptr) return Status::invalid_arg;
  // Zeroed first so that every pointer the free routine may follow starts out NULL.
  std::memset(out, 0, sizeof *out);
  out->has_snapshot = snapshot_present != 0 ? 1 : 0;
  out->generation = generation;
  out->local_listen_port = local_listen_port;
  out->route_count = route_count;
  const Status s = fill_topology(table, route_count, local_listen_host, out);
  // On failure the partial snapshot is released and zeroed here, so the caller has nothing to
  // free.
  if (s != Status::ok) topology_snapshot_free(out);
  return s;
}

Status route_catalog_build(const RouteRecord* table, uint64_t route_count, uint64_t generation,
                           uint32_t snapshot_present, RouteCatalog* out) noexcept {
  if (out == nullptr) return Status::invalid_arg;
  std::memset(out, 0, sizeof *out);
  out->has_snapshot = snapshot_present != 0 ? 1 : 0;
  out->generation = generation;
  out->route_count = route_count;
  const Status s = fill_catalog(table, route_count, out);
  // The same rule as the topology build: a failed catalog is freed and zeroed before returning.
  if (s != Status::ok) route_catalog_free(out);
  return s;
}

void topology_snapshot_free(TopologySnapshot* snapshot) noexcept {
  if (snapshot == nullptr) return;
  if (snapshot->routes != nullptr) {
    // Walks route_count entries, which the build sets before allocating, so it also reaches routes
    // a failed build never filled; their fields are still zero from calloc.
    for (uint64_t r = 0; r < snapshot->route_count; ++r) {
      RouteDesc& route = snapshot->routes[r];
      free_owned(route.target);
      free_owned(route.route_key_hint);
      if (route.endpoints != nullptr) {
        for (uint64_t e = 0; e < route.endpoint_count; ++e) free_owned(route.endpoints[e].host);
        free_owned(route.endpoints);
      }
    }
    rt_free(snapshot->routes);
  }
  free_owned(snapshot->local_listen_host);
  // Zeroed so that the record no longer points at freed memory.
  std::memset(snapshot, 0, sizeof *snapshot);
}

void route_catalog_free(RouteCatalog* catalog) noexcept {
  if (catalog == nullptr) return;
  if (catalog->entries != nullptr) {
    // A catalog entry owns only its two texts; its endpoint counts are plain numbers.
    for (uint64_t r = 0; r < catalog->route_count; ++r) {
      free_owned(catalog->entries[r].target);
      free_owned(catalog->entries[r].route_key_hint);
    }
    rt_free(catalog->entries);
  }
  std::memset(catalog, 0, sizeof *catalog);
}

namespace {

// The copy of a table the caller retained (NULL: none published), made
// without any lock: a commit, the dispatcher and other readers go on
// meanwhile.
Status topology_of(const RouteTableRef* active, TopologySnapshot* out) noexcept {
  // No published table gives an empty snapshot with has_snapshot 0, not an error.
  if (active == nullptr) return topology_snapshot_build(nullptr, 0, 0, 0, nullptr, 0, out);
  return topology_snapshot_build(active->table, active->count, active->generation, 1, active->listen_host,
                                 active->listen_port, out);
}

}  // namespace

void monitor_snapshot_free(MonitorSnapshot* snapshot) noexcept {
  if (snapshot == nullptr) return;
  // The topology is the only part of a monitor snapshot that this file allocates; statistics and
  // health are written into it by value.
  topology_snapshot_free(&snapshot->topology);
  std::memset(snapshot, 0, sizeof *snapshot);
}

Status snapshots_get_topology(Engine* eng, TopologySnapshot* out) noexcept {
  if (eng == nullptr || out == nullptr) return Status::invalid_arg;
  // No runtime_lock is taken here; the copy is made from the retained table alone.
  const RouteTableRefPtr active = eng->routes.acquire_for_host();
  return topology_of(active.get(), out);
}

Status snapshots_get_route_catalog(Engine* eng, RouteCatalog* out) noexcept {
  if (eng == nullptr || out == nullptr) return Status::invalid_arg;
  const RouteTableRefPtr active = eng->routes.acquire_for_host();
  // An empty pointer means nothing is published, which gives an empty catalog with has_snapshot 0.
  if (!active) return route_catalog_build(nullptr, 0, 0, 0, out);
  return route_catalog_build(active->table, active->count, active->generation, 1, out);
}

Status snapshots_get_monitor(Engine* eng, MonitorSnapshot* out, MonotonicClock clock) noexcept {
  if (eng == nullptr || out == nullptr) return Status::invalid_arg;
  MonitorSnapshot snapshot{};  // the embedded records' sizes are 0: written whole
  // One table for the statistics, the health and the topology: the one
  // retained here, with which they agree on the generation, the route count
  // and the drained routes. The table is copied after runtime_lock is let
  // go.
  RouteTableRefPtr active;
  {
    MutexLock hold(&eng->runtime_lock);
    active = eng->routes.acquire_for_host();
    // Read in the same locked section as the table, the statistics and the health, so the sequence
    // belongs with the state the rest of the snapshot describes.
    snapshot.monitor_seq = eng->counters.load(Counter::monitor_seq);
    // A clock failure returns io before anything reaches out, which is left as it was.
    if (clock(&snapshot.captured_ns) != 0) return Status::io;
    stats_copy_out(runtime_stats_collect(eng, active.get()), &snapshot.stats);
    const HealthSource health = health_source_collect(eng, active.get());
    health_copy_out(&health, &snapshot.health);
  }
  const Status s = topology_of(active.get(), &snapshot.topology);
  if (s != Status::ok) return s;  // the failed build has freed its part
  // out is written in one copy, and only on success, so a failed call never leaves a half-filled
  // record for the host to free.
  std::memcpy(out, &snapshot, sizeof snapshot);
  return Status::ok;
}

}  // namespace vorlet::v2
