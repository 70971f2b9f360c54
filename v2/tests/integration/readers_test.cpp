// Routing while the host reads the runtime. The dispatcher and failover
// resolve against the active table they retain, not under runtime_lock,
// which every getter takes: while that lock is held, envelopes still reach
// their endpoints, and the topology and catalog are copied without it.
// Threads that take every kind of reading in tight loops, while snapshots
// are applied, see consistent pictures and do not hold up the envelopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ingress.h"
#include "observe/runtime_stats.h"
#include "observe/snapshots.h"
#include "runtime/runtime.h"
#include "support/envelopes.h"
#include "support/runtime_probe.h"
#include "support/scripted_peer.h"
#include "support/test_runtime.h"
#include "support/waiting.h"
#include "vorlet_v2.h"

namespace vorlet::v2 {
namespace {

using test::FlatSnapshot;
using test::FrameBytes;
using test::TestRuntime;
using Clock = std::chrono::steady_clock;

constexpr int kRoutes = 20000;
constexpr int kEnvelopes = 200;
// Generous for a sanitizer build on a loaded machine; the figures are
// printed. Held behind a getter, envelopes used to wait seconds.
constexpr uint64_t kLatencyLimitMs = 1000;

// runtime_lock held as a getter holds it, for as long as the test likes:
// a local delivery, a remote one that fails over from a dead endpoint to a
// live one, and the topology and catalog getters all get through.
TEST(RoutingUnderReaders, NothingOnTheDataPathWaitsForRuntimeLock) {
  test::ScriptedServer live({test::PeerStep::reply(1, 0, "", "")});
  ASSERT_TRUE(live.listening());
  const uint16_t dead = test::free_loopback_port();
  TestRuntime fx;
  ASSERT_EQ(fx.take_handles(), Status::ok);
  FlatSnapshot snapshot(1);
  const uint16_t port = test::free_loopback_port();
  test::add_local_route(&snapshot, port);
  snapshot.route("svc.far", VORLET_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN,
                 {{"127.0.0.1", dead}, {"127.0.0.1", live.port()}});
  ASSERT_EQ(fx.apply(snapshot), Status::ok);
  ASSERT_EQ(fx.start(), Status::ok);
  {
    MutexLock getter(&fx.rt->engine.runtime_lock);
    const std::string local =
        test::request_envelope({.message_id = "local", .target = test::kLocalTarget, .one_way = true});
    ASSERT_EQ(ingress_submit_envelope(&fx.rt->engine, local.data(), local.size()), Status::ok);
    FrameBytes got;
    EXPECT_EQ(fx.read_frame(HostPipe::delivered, &got, 10000), Status::ok);
    const std::string far = test::request_envelope({.message_id = "far", .target = "svc.far", .one_way = true});
    ASSERT_EQ(ingress_submit_envelope(&fx.rt->engine, far.data(), far.size()), Status::ok);
    EXPECT_TRUE(test::eventually([&] { return live.served() == 1; }));
    EXPECT_TRUE(test::eventually([&] { return fx.counter(Counter::remote_responses_forwarded) == 1; }));
    TopologySnapshot topology{};
    EXPECT_EQ(snapshots_get_topology(&fx.rt->engine, &topology), Status::ok);
    EXPECT_EQ(topology.route_count, 2u);
    topology_snapshot_free(&topology);
    RouteCatalog catalog{};
    EXPECT_EQ(snapshots_get_route_catalog(&fx.rt->engine, &catalog), Status::ok);
    EXPECT_EQ(catalog.route_count, 2u);
    route_catalog_free(&catalog);
  }
  // The one-way envelope went out twice: to the dead endpoint, then to
  // the live one.
  EXPECT_EQ(fx.counter(Counter::failover_retries), 1u);
  EXPECT_EQ(fx.counter(Counter::failover_recoveries), 1u);
  EXPECT_EQ(fx.counter(Counter::deadletters_emitted), 0u);
  ASSERT_EQ(fx.stop(), Status::ok);
}

// A host thread preempted in the middle of a getter's retain holds the
// host readers' lock until it runs again: a local delivery and a remote one
// that fails over get through meanwhile, and a getter waits for it.
TEST(RoutingUnderReaders, NothingOnTheDataPathWaitsForAStalledHostReader) {
  test::ScriptedServer live({test::PeerStep::reply(1, 0, "", "")});
  ASSERT_TRUE(live.listening());
  const uint16_t dead = test::free_loopback_port();
  TestRuntime fx;
  ASSERT_EQ(fx.take_handles(), Status::ok);
  FlatSnapshot snapshot(1);
  const uint16_t port = test::free_loopback_port();
  test::add_local_route(&snapshot, port);
  snapshot.route("svc.far", VORLET_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN,
                 {{"127.0.0.1", dead}, {"127.0.0.1", live.port()}});
  ASSERT_EQ(fx.apply(snapshot), Status::ok);
  ASSERT_EQ(fx.start(), Status::ok);
  std::atomic<bool> got_stats{false};
  test::ActiveRoutesProbe::hold_host_readers(&fx.rt->engine.routes);
  std::thread getter([&] {
    vorlet_v2_RuntimeStats stats{};
    stats.struct_size = sizeof stats;
    EXPECT_EQ(vorlet_v2_runtime_get_stats(fx.handle(), &stats), VORLET_V2_OK);
    got_stats = true;
  });
  const std::string local =
      test::request_envelope({.message_id = "local", .target = test::kLocalTarget, .one_way = true});
  EXPECT_EQ(ingress_submit_envelope(&fx.rt->engine, local.data(), local.size()), Status::ok);
  FrameBytes got;
  EXPECT_EQ(fx.read_frame(HostPipe::delivered, &got, 10000), Status::ok);
  const std::string far = test::request_envelope({.message_id = "far", .target = "svc.far", .one_way = true});
  EXPECT_EQ(ingress_submit_envelope(&fx.rt->engine, far.data(), far.size()), Status::ok);
  EXPECT_TRUE(test::eventually([&] { return fx.counter(Counter::remote_responses_forwarded) == 1; }));
  EXPECT_FALSE(got_stats.load());
  test::ActiveRoutesProbe::let_go_host_readers(&fx.rt->engine.routes);
  getter.join();
  EXPECT_TRUE(got_stats.load());
  EXPECT_EQ(fx.counter(Counter::failover_retries), 1u);
  EXPECT_EQ(fx.counter(Counter::failover_recoveries), 1u);
  EXPECT_EQ(fx.counter(Counter::deadletters_emitted), 0u);
  ASSERT_EQ(fx.stop(), Status::ok);
}

TEST(RoutingUnderReaders, GettersInLoopsSeeOnePictureAndDoNotHoldUpTheEnvelopes) {
  TestRuntime fx;
  ASSERT_EQ(fx.take_handles(), Status::ok);
  FlatSnapshot snapshot(1);
  const uint16_t port = test::free_loopback_port();
  test::add_local_route(&snapshot, port);
  for (int i = 0; i < kRoutes; ++i) {
    snapshot.route("svc.other-" + std::to_string(i), VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, {{"192.0.2.9", 9}});
  }
  ASSERT_EQ(fx.apply(snapshot), Status::ok);
  ASSERT_EQ(fx.start(), Status::ok);

  std::atomic<bool> reading{true};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  // However the test returns, the readers stop and are joined.
  test::AtScopeEnd stop_readers([&] {
    reading.store(false);
    for (std::thread& t : readers) t.join();
  });
  // New generations of the same table, committed while the readers read.
  readers.emplace_back([&] {
    for (uint64_t g = 2; reading.load(); ++g) {
      snapshot.generation(g);
      ASSERT_EQ(fx.apply(snapshot), Status::ok);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  readers.emplace_back([&] {
    while (reading.load()) {
      RuntimeStats stats{};
      stats.struct_size = sizeof stats;
      runtime_stats_get(&fx.rt->engine, &stats);
      EXPECT_EQ(stats.route_count, static_cast<uint64_t>(kRoutes) + 1);
      reads.fetch_add(1);
    }
  });
  readers.emplace_back([&] {
    while (reading.load()) {
      TopologySnapshot topology{};
      ASSERT_EQ(snapshots_get_topology(&fx.rt->engine, &topology), Status::ok);
      EXPECT_EQ(topology.route_count, static_cast<uint64_t>(kRoutes) + 1);
      topology_snapshot_free(&topology);
      reads.fetch_add(1);
    }
  });
  readers.emplace_back([&] {
    while (reading.load()) {
      RouteCatalog catalog{};
      ASSERT_EQ(snapshots_get_route_catalog(&fx.rt->engine, &catalog), Status::ok);
      route_catalog_free(&catalog);
      reads.fetch_add(1);
    }
  });
  readers.emplace_back([&] {
    while (reading.load()) {
      MonitorSnapshot monitor{};
      ASSERT_EQ(snapshots_get_monitor(&fx.rt->engine, &monitor), Status::ok);
      // One table for the whole picture, whatever commits came meanwhile.
      EXPECT_EQ(monitor.stats.route_count, monitor.topology.route_count);
      EXPECT_EQ(monitor.stats.active_generation, monitor.topology.generation);
      EXPECT_EQ(monitor.health.generation, monitor.topology.generation);
      monitor_snapshot_free(&monitor);
      reads.fetch_add(1);
    }
  });
  ASSERT_TRUE(test::eventually([&] { return reads.load() >= 8; }));
  // The snapshot is the applier's from here on.

  uint64_t longest_ms = 0;
  for (int i = 0; i < kEnvelopes; ++i) {
    const std::string bytes = test::request_envelope(
        {.message_id = "paced-" + std::to_string(i), .target = test::kLocalTarget, .one_way = true});
    const auto submitted = Clock::now();
    ASSERT_EQ(ingress_submit_envelope(&fx.rt->engine, bytes.data(), bytes.size()), Status::ok);
    FrameBytes got;
    ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got, 30000), Status::ok) << i;
    longest_ms = std::max(longest_ms, test::ms_since(submitted));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop_readers.end_now();
  std::printf("with four getters in loops (%llu reads), the slowest of %d envelopes took %llu ms to reach the host\n",
              static_cast<unsigned long long>(reads.load()), kEnvelopes,
              static_cast<unsigned long long>(longest_ms));
  EXPECT_LT(longest_ms, kLatencyLimitMs);
  EXPECT_EQ(fx.counter(Counter::deadletters_emitted), 0u);
  ASSERT_EQ(fx.stop(), Status::ok);
}

}  // namespace
}  // namespace vorlet::v2
