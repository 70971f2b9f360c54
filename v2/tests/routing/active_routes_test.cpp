// The active table is retained by the engine's threads and by the host's
// readers under locks of their own: a host thread that lost its core while
// it held its lock holds up other host readers and commits, never the
// engine; and whoever retains, during any number of commits, gets a live
// table, never an older one than it got before.
#include "routing/active_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/runtime_probe.h"
#include "support/waiting.h"

namespace vorlet::v2 {
namespace {

// An empty table of `generation`, published; what it replaced is let go.
void commit(ActiveRoutes* routes, uint64_t generation) {
  ListenHostTexts::node_type no_host;
  RouteTableRefPtr next(route_table_ref_adopt(nullptr, 0, generation));
  ASSERT_NE(next, nullptr);
  next->listen_port = 1;
  routes->publish(std::move(next), &no_host).reset();
}

TEST(ActiveRoutes, AHostReaderHoldingItsLockHoldsUpHostReadersButNotTheEngine) {
  ActiveRoutes routes;
  commit(&routes, 1);
  test::ActiveRoutesProbe::hold_host_readers(&routes);
  std::atomic<bool> engine_done{false};
  std::atomic<bool> host_done{false};
  std::thread engine([&] {
    EXPECT_EQ(routes.acquire()->generation, 1u);
    engine_done = true;
  });
  std::thread host([&] {
    EXPECT_EQ(routes.acquire_for_host()->generation, 1u);
    host_done = true;
  });
  EXPECT_TRUE(test::eventually([&] { return engine_done.load(); }));
  // The engine's retain came back while the host's still waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(host_done.load());
  test::ActiveRoutesProbe::let_go_host_readers(&routes);
  host.join();
  engine.join();
  EXPECT_TRUE(host_done.load());
}

// What one thread got from its retains during the commits: every retain
// counted once, as nothing (before the first commit) or a table.
struct Seen {
  std::atomic<uint64_t> retains{0};
  uint64_t nothing = 0;
  uint64_t tables = 0;
  uint64_t went_back = 0;  // a generation older than one seen before, or nothing after a table
  uint64_t beyond = 0;     // a generation no commit published
  uint64_t last = 0;
};

void look(const RouteTableRefPtr& ref, uint64_t published, Seen* seen) {
  ++seen->retains;
  if (!ref) {
    ++seen->nothing;
    if (seen->last != 0) ++seen->went_back;
    return;
  }
  ++seen->tables;
  const uint64_t g = ref->generation;
  if (g < seen->last) ++seen->went_back;
  if (g == 0 || g > published) ++seen->beyond;
  seen->last = g;
}

// Commits race retains from both sides; each reader goes on until it has
// seen the last. The sanitizer builds see a table read after it was freed
// or never freed.
TEST(ActiveRoutes, RetainsOnBothSidesRaceCommitsAndEachGetsALiveTable) {
  constexpr uint64_t kCommits = 20000;
  ActiveRoutes routes;
  std::atomic<uint64_t> published{0};
  Seen engine_seen, host_seen;
  std::thread engine([&] {
    while (engine_seen.last != kCommits) {
      const RouteTableRefPtr ref = routes.acquire();
      look(ref, published.load(std::memory_order_acquire), &engine_seen);
    }
  });
  std::thread host([&] {
    while (host_seen.last != kCommits) {
      const RouteTableRefPtr ref = routes.acquire_for_host();
      look(ref, published.load(std::memory_order_acquire), &host_seen);
    }
  });
  // Both readers run before the first commit.
  EXPECT_TRUE(test::eventually([&] { return engine_seen.retains.load() > 0 && host_seen.retains.load() > 0; }));
  for (uint64_t g = 1; g <= kCommits; ++g) {
    // Counted before the publish: a reader that sees the table has seen
    // the count too.
    published.store(g, std::memory_order_release);
    commit(&routes, g);
  }
  engine.join();
  host.join();

  for (const Seen* seen : {&engine_seen, &host_seen}) {
    EXPECT_GT(seen->nothing, 0u);
    EXPECT_GT(seen->tables, 0u);
    EXPECT_EQ(seen->nothing + seen->tables, seen->retains.load());
    EXPECT_EQ(seen->went_back, 0u);
    EXPECT_EQ(seen->beyond, 0u);
  }
  // Every reference the readers took was given back: the runtime's alone
  // holds the last table.
  const RouteTableRefPtr last = routes.acquire();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->generation, kCommits);
  EXPECT_EQ(last->refs.load(), 2u);  // the runtime's and this one
  EXPECT_EQ(routes.generation(), kCommits);
}

}  // namespace
}  // namespace vorlet::v2
