// Exported entry points of the topology, route-catalog, monitor and
// event-log snapshots, plain and behind the auth gate.
#include <cstring>

#include "observe/event_log_snapshot.h"
#include "observe/snapshots.h"
#include "runtime/gated_read.h"
#include "runtime/runtime.h"
#include "vorlet_v2.h"

using namespace vorlet::v2;

namespace {

// A gated snapshot: the output is zeroed before the gate runs, so a denied
// or refused caller is left with an empty record that its free function
// accepts.
template <class Rec, class Take>
int32_t gated_snapshot(vorlet_v2_Runtime* runtime, const vorlet_v2_AuthContext* context, Rec* out,
                       vorlet_v2_AuthResult* result, Take take) noexcept {
  // The record is zeroed only when all four pointers are non-NULL, so a NULL out is never written;
  // with any of them NULL the gated read below still runs and gives the return value.
  const bool callable = runtime != nullptr && context != nullptr && out != nullptr && result != nullptr;
  if (callable) std::memset(out, 0, sizeof *out);
  // take is called with the internal runtime and the record to fill; the last argument is a no-op
  // on the record.
  return auth_gated_read(runtime, context, out, result, take, [](Rec*) {});
}

}  // namespace

extern "C" {

// The plain reads pass no auth context: each goes straight to the engine behind the handle, and
// the record it fills is released with the matching free function below.
int32_t vorlet_v2_runtime_get_topology_snapshot(vorlet_v2_Runtime* runtime, vorlet_v2_TopologySnapshot* out) {
  return to_c(snapshots_get_topology(engine_of(runtime), out));
}

int32_t vorlet_v2_runtime_get_route_catalog(vorlet_v2_Runtime* runtime, vorlet_v2_RouteCatalog* out) {
  return to_c(snapshots_get_route_catalog(engine_of(runtime), out));
}

// Each free releases what its get put in the record.
void vorlet_v2_runtime_free_topology_snapshot(vorlet_v2_TopologySnapshot* snapshot) {
  topology_snapshot_free(snapshot);
}

void vorlet_v2_runtime_free_route_catalog(vorlet_v2_RouteCatalog* catalog) { route_catalog_free(catalog); }

int32_t vorlet_v2_runtime_get_monitor_snapshot(vorlet_v2_Runtime* runtime, vorlet_v2_MonitorSnapshot* out) {
  return to_c(snapshots_get_monitor(engine_of(runtime), out));
}

void vorlet_v2_runtime_free_monitor_snapshot(vorlet_v2_MonitorSnapshot* snapshot) { monitor_snapshot_free(snapshot); }

// after_seq and max_entries pass unchanged to event_log_snapshot_get, which decides which entries
// follow after_seq and how many are copied.
int32_t vorlet_v2_runtime_get_event_log_snapshot(vorlet_v2_Runtime* runtime, uint64_t after_seq, uint64_t max_entries,
                                                 vorlet_v2_EventLogSnapshot* out) {
  return to_c(event_log_snapshot_get(event_log_of(runtime), after_seq, max_entries, out));
}

// Reads the flags of a filled snapshot without changing it, passing on what
// event_log_snapshot_flags returns.
uint32_t vorlet_v2_runtime_event_log_snapshot_flags(const vorlet_v2_EventLogSnapshot* snapshot) {
  return event_log_snapshot_flags(snapshot);
}

void vorlet_v2_runtime_free_event_log_snapshot(vorlet_v2_EventLogSnapshot* snapshot) {
  event_log_snapshot_free(snapshot);
}

// Each gated read runs the same snapshot function as its plain counterpart, on the engine of the
// Runtime passed to take.
int32_t vorlet_v2_runtime_get_topology_snapshot_with_auth_context(vorlet_v2_Runtime* runtime,
                                                                  const vorlet_v2_AuthContext* context,
                                                                  vorlet_v2_TopologySnapshot* out,
                                                                  vorlet_v2_AuthResult* result) {
  return gated_snapshot(runtime, context, out, result,
                        [](Runtime* rt, TopologySnapshot* o) { return snapshots_get_topology(&rt->engine, o); });
}

int32_t vorlet_v2_runtime_get_route_catalog_with_auth_context(vorlet_v2_Runtime* runtime,
                                                              const vorlet_v2_AuthContext* context,
                                                              vorlet_v2_RouteCatalog* out,
                                                              vorlet_v2_AuthResult* result) {
  return gated_snapshot(runtime, context, out, result,
                        [](Runtime* rt, RouteCatalog* o) { return snapshots_get_route_catalog(&rt->engine, o); });
}

int32_t vorlet_v2_runtime_get_monitor_snapshot_with_auth_context(vorlet_v2_Runtime* runtime,
                                                                 const vorlet_v2_AuthContext* context,
                                                                 vorlet_v2_MonitorSnapshot* out,
                                                                 vorlet_v2_AuthResult* result) {
  return gated_snapshot(runtime, context, out, result,
                        [](Runtime* rt, MonitorSnapshot* o) { return snapshots_get_monitor(&rt->engine, o); });
}

int32_t vorlet_v2_runtime_get_event_log_snapshot_with_auth_context(vorlet_v2_Runtime* runtime,
                                                                   const vorlet_v2_AuthContext* context,
                                                                   uint64_t after_seq, uint64_t max_entries,
                                                                   vorlet_v2_EventLogSnapshot* out,
                                                                   vorlet_v2_AuthResult* result) {
  // This lambda captures after_seq and max_entries by value, so the read made from inside the gate
  // uses the caller's window; the other gated lambdas capture nothing.
  return gated_snapshot(runtime, context, out, result, [=](Runtime* rt, EventLogSnapshot* o) {
    return event_log_snapshot_get(&rt->engine.event_log.get(), after_seq, max_entries, o);
  });
}

}  // extern "C"
