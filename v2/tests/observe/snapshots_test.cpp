/*
 * Tests the engine's copying snapshot calls: topology snapshots and route catalogs built from the
 * installed route table, and monitor snapshots that bundle health, stats and a topology. Each test
 * creates a runtime through TableRuntime, installs a RouteSnapshotDesc through
 * control_apply_snapshot, then takes copies, checks them and frees them. The copies must own their
 * strings, with the same text at addresses that differ from the active table's, and must outlive
 * both a later install and the runtime. A freed record must read as all zeros, and a second free
 * or a free of null must not crash. Failed builds must leave the output zeroed, while a failed
 * monitor capture must leave the caller's record byte for byte as it was.
 */
#include "observe/snapshots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "engine/control_apply.h"
#include "engine/host_pipes.h"
#include "observe/runtime_health.h"
#include "observe/runtime_stats.h"
#include "routing/route_table.h"
#include "runtime/runtime.h"
#include "support/record_bytes.h"
#include "support/runtime_probe.h"

namespace vorlet::v2 {
namespace {

using test::all_zero;

// Owns one runtime for a test's scope, created from all-null, zero options and destroyed when the
// holder goes out of scope; the lifetime test relies on copies surviving that destructor.
struct TableRuntime {
  TableRuntime() {
    const vorlet_v2_RuntimeOptions options{nullptr, nullptr, 0, 0};
    rt = runtime_create(&options);
  }
  ~TableRuntime() { runtime_destroy(rt); }

  // Applies the description straight to the engine with a null last argument and returns the
  // apply's status, so tests can ASSERT on it before reading snapshots.
  Status install(const RouteSnapshotDesc& snapshot) { return control_apply_snapshot(&rt->engine, &snapshot, nullptr); }

  Runtime* rt = nullptr;
};

// Two routes: "alpha" with three endpoints flagged local, local and
// unavailable, and nothing; "beta" with a rendezvous key. Both local
// endpoints listen on 127.0.0.1:7000.
struct TwoRoutes {
  // The first endpoint's weight 0 comes back as 1 in the topology copy, which is where the weights
  // table in the copy test starts.
  EndpointDesc alpha_endpoints[3] = {{"127.0.0.1", 7000, 0, kEndpointFlagLocal},
                                     {"127.0.0.1", 7000, 5, kEndpointFlagLocal | kEndpointFlagUnavailable},
                                     {"10.0.0.9", 7100, 2, 0}};
  EndpointDesc beta_endpoints[1] = {{"10.0.0.8", 7200, 1, kEndpointFlagUnavailable}};
  RouteDesc routes[2] = {
      {"alpha", VORLET_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN, nullptr, kRouteFlagPreferLocal, alpha_endpoints, 3},
      {"beta", VORLET_V2_ROUTE_STRATEGY_RENDEZVOUS_HASH, "tenant", 0, beta_endpoints, 1}};
  // Generation 7 is the value every snapshot taken after this install reports.
  RouteSnapshotDesc snapshot = {7, routes, 2};

  TwoRoutes() = default;
  // Copying is deleted because routes and snapshot point into this object's own arrays, so a
  // memberwise copy would still point into the original.
  TwoRoutes(const TwoRoutes&) = delete;
  TwoRoutes& operator=(const TwoRoutes&) = delete;
};

// Before any install both getters return ok and overwrite the junk fill with zeros rather than
// leaving it in place; a null engine or a null output is invalid_arg.
TEST(Snapshots, AreEmptyBeforeAnySnapshotAndRefuseNullArguments) {
  TableRuntime h;
  ASSERT_NE(h.rt, nullptr);
  TopologySnapshot topo;
  // The 0xAB fill makes any field a getter fails to write show up as nonzero in all_zero.
  std::memset(&topo, 0xAB, sizeof topo);
  ASSERT_EQ(snapshots_get_topology(&h.rt->engine, &topo), Status::ok);
  EXPECT_TRUE(all_zero(topo));
  RouteCatalog catalog;
  std::memset(&catalog, 0xAB, sizeof catalog);
  ASSERT_EQ(snapshots_get_route_catalog(&h.rt->engine, &catalog), Status::ok);
  EXPECT_TRUE(all_zero(catalog));

  EXPECT_EQ(snapshots_get_topology(nullptr, &topo), Status::invalid_arg);
  EXPECT_EQ(snapshots_get_topology(&h.rt->engine, nullptr), Status::invalid_arg);
  EXPECT_EQ(snapshots_get_route_catalog(nullptr, &catalog), Status::invalid_arg);
  EXPECT_EQ(snapshots_get_route_catalog(&h.rt->engine, nullptr), Status::invalid_arg);
  topology_snapshot_free(nullptr);
  route_catalog_free(nullptr);
}

TEST(Snapshots, CopyEveryRouteAndCountTheEndpointsByFlag) {
  TableRuntime h;
  TwoRoutes source;
  ASSERT_EQ(h.install(source.snapshot), Status::ok);

  TopologySnapshot topo;
  ASSERT_EQ(snapshots_get_topology(&h.rt->engine, &topo), Status::ok);
  EXPECT_EQ(topo.has_snapshot, 1u);
  EXPECT_EQ(topo.generation, 7u);
  ASSERT_NE(topo.local_listen_host, nullptr);
  EXPECT_STREQ(topo.local_listen_host, "127.0.0.1");
  // Equal text at a different address: the snapshot carries its own copy of the listen host rather
  // than the table's pointer.
  EXPECT_NE(topo.local_listen_host, test::active_table(h.rt).listen_host);
  EXPECT_EQ(topo.local_listen_port, 7000u);
  ASSERT_EQ(topo.route_count, 2u);
  const RouteDesc& alpha = topo.routes[0];
  EXPECT_STREQ(alpha.target, "alpha");
  EXPECT_NE(alpha.target, test::active_table(h.rt).routes[0].target);
  EXPECT_EQ(alpha.strategy, VORLET_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN);
  EXPECT_EQ(alpha.route_key_hint, nullptr);
  EXPECT_EQ(alpha.flags, kRouteFlagPreferLocal);
  ASSERT_EQ(alpha.endpoint_count, 3u);
  const uint32_t weights[3] = {1, 5, 2};  // weight 0 was stored as 1
  for (int e = 0; e < 3; ++e) {
    EXPECT_STREQ(alpha.endpoints[e].host, source.alpha_endpoints[e].host) << e;
    EXPECT_NE(alpha.endpoints[e].host, test::active_table(h.rt).routes[0].endpoints[e].host) << e;
    EXPECT_EQ(alpha.endpoints[e].port, source.alpha_endpoints[e].port) << e;
    EXPECT_EQ(alpha.endpoints[e].weight, weights[e]) << e;
    EXPECT_EQ(alpha.endpoints[e].flags, source.alpha_endpoints[e].flags) << e;
  }
  EXPECT_STREQ(topo.routes[1].route_key_hint, "tenant");
  EXPECT_EQ(topo.routes[1].strategy, VORLET_V2_ROUTE_STRATEGY_RENDEZVOUS_HASH);
  // Bytes no field covers are 0.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&topo) + 4, "\0\0\0\0", 4), 0);
  // These offsets follow the TopologySnapshot field layout and must move with any change to it.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&topo) + 26, "\0\0\0\0\0\0", 6), 0);
  topology_snapshot_free(&topo);
  // Free resets the whole record to zero, so a later free finds null pointers and zero counts.
  EXPECT_TRUE(all_zero(topo));

  RouteCatalog catalog;
  ASSERT_EQ(snapshots_get_route_catalog(&h.rt->engine, &catalog), Status::ok);
  EXPECT_EQ(catalog.has_snapshot, 1u);
  EXPECT_EQ(catalog.generation, 7u);
  ASSERT_EQ(catalog.route_count, 2u);
  struct Counts {
    const char* target;
    const char* hint;
    uint64_t endpoints, local, remote, unavailable, available;
  };
  // alpha has 3 endpoints; the first two carry the local flag and the third is remote; only the
  // second is unavailable, so 2 are available. The second endpoint counts as both local and
  // unavailable. beta's single endpoint is remote and unavailable, giving 0 available.
  const Counts expected[2] = {{"alpha", nullptr, 3, 2, 1, 1, 2}, {"beta", "tenant", 1, 0, 1, 1, 0}};
  for (int r = 0; r < 2; ++r) {
    const RouteCatalogEntry& entry = catalog.entries[r];
    EXPECT_STREQ(entry.target, expected[r].target);
    if (expected[r].hint == nullptr) {
      EXPECT_EQ(entry.route_key_hint, nullptr);
    } else {
      EXPECT_STREQ(entry.route_key_hint, expected[r].hint);
    }
    EXPECT_EQ(entry.strategy, source.routes[r].strategy);
    EXPECT_EQ(entry.flags, source.routes[r].flags);
    EXPECT_EQ(entry.endpoint_count, expected[r].endpoints) << r;
    EXPECT_EQ(entry.local_endpoints, expected[r].local) << r;
    EXPECT_EQ(entry.remote_endpoints, expected[r].remote) << r;
    EXPECT_EQ(entry.unavailable_endpoints, expected[r].unavailable) << r;
    EXPECT_EQ(entry.available_endpoints, expected[r].available) << r;
  }
  route_catalog_free(&catalog);
  EXPECT_TRUE(all_zero(catalog));
  // A second free of an already zeroed catalog must be harmless.
  route_catalog_free(&catalog);
}

TEST(Snapshots, OutliveTheTableTheyCameFromAndTheRuntime) {
  TopologySnapshot topo;
  RouteCatalog catalog;
  {
    TableRuntime h;
    TwoRoutes first;
    ASSERT_EQ(h.install(first.snapshot), Status::ok);
    ASSERT_EQ(snapshots_get_topology(&h.rt->engine, &topo), Status::ok);
    ASSERT_EQ(snapshots_get_route_catalog(&h.rt->engine, &catalog), Status::ok);

    EndpointDesc gamma_endpoint = {"10.1.1.1", 9000, 1, 0};
    RouteDesc gamma = {"gamma", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, nullptr, 0, &gamma_endpoint, 1};
    const RouteSnapshotDesc second = {8, &gamma, 1};
    // Installing generation 8 replaces the table the copies came from; the copies still show
    // generation 7 and route beta.
    ASSERT_EQ(h.install(second), Status::ok);
    EXPECT_EQ(topo.generation, 7u);
    EXPECT_STREQ(topo.routes[1].target, "beta");
  }
  // The runtime is gone; the copies are not.
  EXPECT_EQ(topo.generation, 7u);
  EXPECT_STREQ(topo.local_listen_host, "127.0.0.1");
  EXPECT_STREQ(topo.routes[0].endpoints[2].host, "10.0.0.9");
  EXPECT_STREQ(catalog.entries[1].route_key_hint, "tenant");
  // Each record is freed twice to check that freeing after a free, with the runtime already gone,
  // does no harm.
  topology_snapshot_free(&topo);
  topology_snapshot_free(&topo);
  route_catalog_free(&catalog);
  route_catalog_free(&catalog);
}

// Array sizes past what the allocation shims accept make the builders run
// out of memory at a chosen place; the sanitizer build checks that nothing
// taken before that place leaks.
TEST(Snapshots, FailedBuildsFreeWhatTheyTookAndLeaveTheRecordZero) {
  // 2^62 elements, far past what the allocation shims accept, so the allocation sized by this
  // count fails.
  constexpr uint64_t kHuge = uint64_t{1} << 62;
  TwoRoutes source;
  TableRuntime h;
  ASSERT_EQ(h.install(source.snapshot), Status::ok);
  RouteRecord* table = test::active_table(h.rt).routes;

  struct Case {
    const char* what;
    std::function<void(RouteRecord*)> bend;  // on a private copy of the two records
    uint64_t route_count;
    bool table_null;
    Status topology;
    Status catalog;  // ok: not tried (the catalog walks endpoints it does not copy)
  };
  const Case cases[] = {
      {"route array", [](RouteRecord*) {}, kHuge, false, Status::nomem, Status::nomem},
      {"endpoint array of the second route", [&](RouteRecord* r) { r[1].endpoint_count = kHuge; }, 2, false,
       Status::nomem, Status::ok},
      {"routes claimed without an array", [](RouteRecord*) {}, 2, true, Status::invalid_arg, Status::invalid_arg},
      {"endpoints claimed without an array", [](RouteRecord* r) { r[1].endpoints = nullptr; }, 2, false,
       Status::invalid_arg, Status::invalid_arg},
  };
  for (const Case& c : cases) {
    RouteRecord copy[2];
    // Bending the copy leaves the installed table intact for the other cases and for the runtime's
    // destructor.
    std::memcpy(copy, table, sizeof copy);  // shallow: borrows the installed texts
    c.bend(copy);
    // With table_null the builders see a null route array together with a nonzero count, which
    // they refuse as invalid_arg.
    const RouteRecord* t = c.table_null ? nullptr : copy;

    TopologySnapshot topo;
    std::memset(&topo, 0xAB, sizeof topo);
    // Every outcome, including nomem partway through the second route, must leave the 0xAB-filled
    // record all zero.
    EXPECT_EQ(topology_snapshot_build(t, c.route_count, 7, 1, "127.0.0.1", 7000, &topo), c.topology) << c.what;
    EXPECT_TRUE(all_zero(topo)) << c.what;
    topology_snapshot_free(&topo);

    // In this table ok marks a case as not tried, not as a case expected to succeed.
    if (c.catalog == Status::ok) continue;
    RouteCatalog catalog;
    std::memset(&catalog, 0xAB, sizeof catalog);
    EXPECT_EQ(route_catalog_build(t, c.route_count, 7, 1, &catalog), c.catalog) << c.what;
    EXPECT_TRUE(all_zero(catalog)) << c.what;
    route_catalog_free(&catalog);
  }
}

// Clock hook for snapshots_get_monitor. Returning 2 without writing the time makes the capture
// fail with Status::io, as the second monitor test checks.
uint32_t failing_clock(uint64_t*) noexcept { return 2; }

TEST(MonitorSnapshot, HoldsOnePictureWithRecordsOfTheirOwnSizes) {
  TableRuntime h;
  TwoRoutes source;
  ASSERT_EQ(h.install(source.snapshot), Status::ok);
  // Raises monitor_seq once more after the apply's own event, which gives the expected count of 2.
  event_log_change_notice(&h.rt->engine.event_log.get());

  MonitorSnapshot snap;
  std::memset(&snap, 0xAB, sizeof snap);
  ASSERT_EQ(snapshots_get_monitor(&h.rt->engine, &snap), Status::ok);
  EXPECT_EQ(snap.monitor_seq, 2u);  // the control_applied event, then the notice
  EXPECT_GT(snap.captured_ns, 0u);
  EXPECT_EQ(snap.health.struct_size, 24u);
  EXPECT_EQ(snap.stats.struct_size, 504u);
  RuntimeHealth health{};
  runtime_health_get(&h.rt->engine, &health);
  // The embedded health and stats equal a separate fresh read byte for byte, since nothing changes
  // in the engine between the two reads.
  EXPECT_EQ(std::memcmp(&snap.health, &health, sizeof health), 0);
  RuntimeStats stats{};
  runtime_stats_get(&h.rt->engine, &stats);
  EXPECT_EQ(std::memcmp(&snap.stats, &stats, sizeof stats), 0);
  EXPECT_EQ(snap.health.generation, 7u);
  EXPECT_EQ(snap.stats.route_count, 2u);
  EXPECT_EQ(snap.topology.generation, 7u);
  ASSERT_EQ(snap.topology.route_count, 2u);
  EXPECT_STREQ(snap.topology.routes[1].route_key_hint, "tenant");
  EXPECT_STREQ(snap.topology.local_listen_host, "127.0.0.1");

  monitor_snapshot_free(&snap);
  EXPECT_TRUE(all_zero(snap));
  monitor_snapshot_free(&snap);
  monitor_snapshot_free(nullptr);
  EXPECT_EQ(snapshots_get_monitor(nullptr, &snap), Status::invalid_arg);
  EXPECT_EQ(snapshots_get_monitor(&h.rt->engine, nullptr), Status::invalid_arg);
}

TEST(MonitorSnapshot, AFailedCaptureLeavesTheCallersRecordAsItWas) {
  TableRuntime h;
  TwoRoutes source;
  ASSERT_EQ(h.install(source.snapshot), Status::ok);
  MonitorSnapshot snap;
  MonitorSnapshot before;
  std::memset(&before, 0xAB, sizeof before);

  // snap starts out as a copy of the junk, so any write by a failing capture shows up in the
  // memcmp against before.
  std::memcpy(&snap, &before, sizeof snap);
  EXPECT_EQ(snapshots_get_monitor(&h.rt->engine, &snap, failing_clock), Status::io);
  EXPECT_EQ(std::memcmp(&snap, &before, sizeof snap), 0);

  // An endpoint count past what the allocation shims accept makes the
  // topology copy run out of memory halfway; restored before anything else
  // reads the table. The route's first endpoint is available, so the
  // statistics' walk for drained routes stops there.
  uint64_t* count = &test::active_table(h.rt).routes[0].endpoint_count;
  const uint64_t kept = *count;
  {
    // The edit is made under runtime_lock so it is ordered with the capture's own locked reads of
    // the table.
    MutexLock hold(&h.rt->engine.runtime_lock);
    *count = uint64_t{1} << 62;
  }
  const Status s = snapshots_get_monitor(&h.rt->engine, &snap);
  {
    MutexLock hold(&h.rt->engine.runtime_lock);
    *count = kept;
  }
  EXPECT_EQ(s, Status::nomem);
  // Even with the topology copy failing midway, nothing partial reaches the caller's record.
  EXPECT_EQ(std::memcmp(&snap, &before, sizeof snap), 0);
}

}  // namespace
}  // namespace vorlet::v2
