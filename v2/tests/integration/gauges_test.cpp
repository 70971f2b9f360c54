// The queue gauges as a host reads them: vorlet_v2_runtime_get_stats, polled
// while many submitters push on a runtime with the smallest queues, never
// shows a depth or a peak beyond its queue's capacity; and everything the
// runtime accepted meanwhile still comes out exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/delivery_ledger.h"
#include "support/envelopes.h"
#include "support/scripted_peer.h"
#include "support/test_runtime.h"
#include "vorlet_v2.h"

namespace vorlet::v2 {
namespace {

using test::DeliveryLedger;
using test::FlatSnapshot;
using test::HostPipeDrain;
using test::TestRuntime;
using Clock = std::chrono::steady_clock;

constexpr int kSubmitters = 16;
constexpr auto kRunFor = std::chrono::milliseconds(1500);
constexpr const char* kRemoteTarget = "svc.remote";
constexpr const char* kUnknownTarget = "svc.nowhere";

// One gauge of the statistics beside the capacity of its queue.
struct Gauge {
  const char* name;
  uint64_t vorlet_v2_RuntimeStats::*value;
  uint64_t (*capacity)(const vorlet_v2_RuntimeStats&);
};

// Each ring has max(2, queue_capacity) slots.
uint64_t ring_slots(const vorlet_v2_RuntimeStats& s) { return s.queue_capacity < 2 ? 2 : s.queue_capacity; }

const Gauge kGauges[] = {
    {"ingress_depth", &vorlet_v2_RuntimeStats::ingress_depth, ring_slots},
    {"ingress_peak", &vorlet_v2_RuntimeStats::ingress_peak, ring_slots},
    {"local_delivery_depth", &vorlet_v2_RuntimeStats::local_delivery_depth,
     [](const vorlet_v2_RuntimeStats& s) { return s.local_delivery_capacity; }},
    {"local_delivery_peak", &vorlet_v2_RuntimeStats::local_delivery_peak,
     [](const vorlet_v2_RuntimeStats& s) { return s.local_delivery_capacity; }},
    {"remote_outbound_depth", &vorlet_v2_RuntimeStats::remote_outbound_depth,
     [](const vorlet_v2_RuntimeStats& s) { return s.remote_outbound_capacity; }},
    {"remote_outbound_peak", &vorlet_v2_RuntimeStats::remote_outbound_peak,
     [](const vorlet_v2_RuntimeStats& s) { return s.remote_outbound_capacity; }},
    {"delivered_pipe_depth", &vorlet_v2_RuntimeStats::delivered_pipe_depth,
     [](const vorlet_v2_RuntimeStats& s) { return s.delivered_pipe_capacity; }},
    {"delivered_pipe_peak", &vorlet_v2_RuntimeStats::delivered_pipe_peak,
     [](const vorlet_v2_RuntimeStats& s) { return s.delivered_pipe_capacity; }},
    {"response_pipe_depth", &vorlet_v2_RuntimeStats::response_pipe_depth,
     [](const vorlet_v2_RuntimeStats& s) { return s.response_pipe_capacity; }},
    {"response_pipe_peak", &vorlet_v2_RuntimeStats::response_pipe_peak,
     [](const vorlet_v2_RuntimeStats& s) { return s.response_pipe_capacity; }},
    {"deadletter_pipe_depth", &vorlet_v2_RuntimeStats::deadletter_pipe_depth,
     [](const vorlet_v2_RuntimeStats& s) { return s.deadletter_pipe_capacity; }},
    {"deadletter_pipe_peak", &vorlet_v2_RuntimeStats::deadletter_pipe_peak,
     [](const vorlet_v2_RuntimeStats& s) { return s.deadletter_pipe_capacity; }},
};
constexpr size_t kGaugeCount = sizeof kGauges / sizeof kGauges[0];

// Sixteen submitters on rings of two slots and pipe queues of four, their
// envelopes spread over a local route, a remote one whose endpoint refuses
// every connection, and a target no route names, so that every queue
// fills; a poller reads the statistics the whole time.
TEST(QueueGaugesThroughTheApi, NoStatisticShowsAQueueBeyondItsCapacity) {
  TestRuntime fx(2);
  ASSERT_NE(fx.rt, nullptr);
  ASSERT_EQ(fx.take_handles(), Status::ok);
  const uint16_t listen_port = test::free_loopback_port();
  const uint16_t refusing_port = test::free_loopback_port();  // nobody listens there
  ASSERT_NE(listen_port, 0);
  ASSERT_NE(refusing_port, 0);
  FlatSnapshot snapshot;
  test::add_local_route(&snapshot, listen_port);
  snapshot.route(kRemoteTarget, VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, {{"127.0.0.1", refusing_port}});
  ASSERT_EQ(fx.apply(snapshot), Status::ok);
  ASSERT_EQ(fx.start(), Status::ok);

  DeliveryLedger ledger;
  HostPipeDrain drain(&ledger, {fx.handles.delivered_read_fd, fx.handles.response_read_fd},
                      fx.handles.deadletter_read_fd);

  std::atomic<bool> polling{true};
  uint64_t most[kGaugeCount] = {};
  uint64_t capacity_of[kGaugeCount] = {};
  uint64_t polls = 0;
  std::thread poller([&] {
    while (polling.load(std::memory_order_relaxed)) {
      vorlet_v2_RuntimeStats stats{};
      stats.struct_size = sizeof stats;
      // Not back to back: the dispatcher resolves under the lock the
      // statistics take, and every excess would show in a peak anyway.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (vorlet_v2_runtime_get_stats(fx.handle(), &stats) != VORLET_V2_OK) continue;
      ++polls;
      for (size_t g = 0; g < kGaugeCount; ++g) {
        capacity_of[g] = kGauges[g].capacity(stats);
        most[g] = std::max(most[g], stats.*kGauges[g].value);
      }
    }
  });

  const auto until = Clock::now() + kRunFor;
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&, t] {
      const char* targets[] = {test::kLocalTarget, kRemoteTarget, kUnknownTarget, test::kLocalTarget};
      for (uint64_t n = 0; Clock::now() < until; ++n) {
        const std::string id = "s" + std::to_string(t) + "-" + std::to_string(n);
        const std::string bytes = test::request_envelope({.message_id = id, .target = targets[n % 4], .one_way = true});
        if (vorlet_v2_runtime_submit_envelope(fx.handle(), bytes.data(), bytes.size()) == VORLET_V2_OK) {
          ledger.accepted(id);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : submitters) t.join();
  ASSERT_EQ(fx.stop(), Status::ok);
  polling.store(false);
  poller.join();
  // The peaks once everything has drained.
  vorlet_v2_RuntimeStats last{};
  last.struct_size = sizeof last;
  ASSERT_EQ(vorlet_v2_runtime_get_stats(fx.handle(), &last), VORLET_V2_OK);
  for (size_t g = 0; g < kGaugeCount; ++g) {
    capacity_of[g] = kGauges[g].capacity(last);
    most[g] = std::max(most[g], last.*kGauges[g].value);
  }
  ASSERT_TRUE(drain.wait());

  ASSERT_GT(polls, 0u);
  for (size_t g = 0; g < kGaugeCount; ++g) {
    std::printf("%s: most %llu of %llu\n", kGauges[g].name, static_cast<unsigned long long>(most[g]),
                static_cast<unsigned long long>(capacity_of[g]));
    EXPECT_LE(most[g], capacity_of[g]) << kGauges[g].name;
  }
  std::printf("%llu accepted, %llu polls\n", static_cast<unsigned long long>(ledger.accepted_count()),
              static_cast<unsigned long long>(polls));
  EXPECT_GT(ledger.accepted_count(), 0u);
  EXPECT_EQ(ledger.problems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlet::v2
