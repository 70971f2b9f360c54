// The bounded spin of a ring's consumer before it sleeps: when and how long
// its governor lets it spin, that a push during the spin is taken without
// waking anyone, and that a push just as the spin gives up is never lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ingress.h"
#include "runtime/lifecycle.h"
#include "runtime/runtime.h"
#include "support/job_support.h"
#include "sync/consumer_wait.h"
#include "sync/spin_wait.h"

namespace vorlet::v2 {
namespace {

using test::make_item;

struct RuntimeDeleter {
  void operator()(Runtime* rt) const { runtime_destroy(rt); }
};
using RuntimePtr = std::unique_ptr<Runtime, RuntimeDeleter>;

RuntimePtr create() {
  const vorlet_v2_RuntimeOptions options{"test", "consumer-spin", 0, 64};
  return RuntimePtr(runtime_create(&options));
}

void push(Runtime* rt, const std::string& bytes) {
  IngressItem item = make_item(bytes);
  ASSERT_EQ(ingress_enqueue(&rt->engine, &item), Status::ok);
}

std::string take_one(Runtime* rt) {
  IngressItem item{};
  if (ingress_take(&rt->engine, &item, 1) != 1) return "<ended>";
  std::string got(static_cast<const char*>(item.frame), item.length);
  ingress_item_discard(&item);
  return got;
}

constexpr uint64_t kUs = 1000;

// Which window the governor settles on after a run of waits with these
// gaps (all in us; 0: it does not spin). Nobody waiting on the hand-off, a
// hit saves 64 us less the time spun and it spins 64, 32, 16 or 8 us;
// while a caller waits for an answer, a hit saves 256 us and the windows
// of 256 and 128 us join them. A miss loses its window.
TEST(SpinGovernor, SpinsTheWindowTheRecentGapsPayFor) {
  struct Case {
    const char* name;
    bool caller_waits;
    std::vector<std::pair<uint64_t, int>> runs;  // gap, how many waits in a row
    uint64_t window_us;
  };
  const Case cases[] = {
      {"steady fast arrivals: the shortest window that holds them", false, {{2, 40}}, 8},
      {"gaps of 10 us", false, {{10, 40}}, 16},
      {"a steady 100 us stream: no window holds it", false, {{100, 40}}, 0},
      {"slow arrivals", false, {{1000, 40}}, 0},
      {"hits late in the window save too little for the misses",
       false,
       {{60, 1}, {1000, 1}, {60, 1}, {1000, 1}, {60, 1}, {1000, 1}, {60, 1}, {1000, 1}},
       0},
      {"early hits outweigh a miss as often", false, {{5, 1}, {1000, 1}, {5, 1}, {1000, 1}, {5, 1}, {1000, 1}}, 8},
      {"fast after slow: spins again", false, {{1000, 40}, {3, 8}}, 8},
      {"slow after fast: stops", false, {{3, 40}, {200, 64}}, 0},
      {"a longer gap after fast ones: the window grows", false, {{3, 40}, {20, 16}}, 32},
      {"a caller waits: a round trip of 100 us pays", true, {{100, 40}}, 128},
      {"a caller waits: gaps of 10 us need no longer window", true, {{10, 40}}, 16},
      {"a caller waits, but the gaps are longer than a wake", true, {{1000, 40}}, 0},
  };
  for (const Case& c : cases) {
    std::optional<SpinWaitedScope> waiting;
    if (c.caller_waits) waiting.emplace();
    SpinGovernor g;
    for (const auto& [gap_us, count] : c.runs) {
      for (int i = 0; i < count; ++i) g.observe(gap_us * kUs);
    }
    EXPECT_EQ(g.paying_window_ns(), c.window_us * kUs) << c.name;
  }
  // An ask's caller values its own waits as waited on.
  SpinGovernor ask(SpinGovernor::Waits::for_answer);
  EXPECT_EQ(ask.break_even_ns(), kWaitedBreakEvenNs);
  for (int i = 0; i < 40; ++i) ask.observe(90 * kUs);
  EXPECT_EQ(ask.paying_window_ns(), 128 * kUs);
  EXPECT_EQ(SpinGovernor().break_even_ns(), kIdleBreakEvenNs) << "the scopes above are gone";
}

TEST(SpinGovernor, SpinsOncePerBurstAndProbesRarelyWhileNothingPays) {
  SpinGovernor g;
  EXPECT_EQ(g.take_turn(), 0u) << "idle from the start: no spin";
  g.worked();
  g.worked();
  const uint64_t first = g.take_turn();
  EXPECT_EQ(first, spin_iterations_for_ns(kIdleBreakEvenNs)) << "the first wait spins the longest window, to learn";
  EXPECT_EQ(g.take_turn(), 0u) << "one spin per burst, however long the idle after it";
  EXPECT_FALSE(g.spun(first + 1, first)) << "that spin missed";

  // Work that comes well after each wait, slept or probed: the measured
  // gaps pay for no window, and at most one of these waits (should a
  // probe period begin among them) probes.
  uint32_t spins = 0;
  for (int i = 0; i < 40; ++i) {
    g.worked();
    const uint64_t budget = g.take_turn();
    if (budget != 0) {
      ++spins;
      EXPECT_FALSE(g.spun(budget + 1, budget));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(g.paying_window_ns(), 0u);
  EXPECT_LE(spins, 1u);

  // In the next probe period the first wait probes; a probe that hits
  // brings the spin back at once.
  std::this_thread::sleep_for(std::chrono::nanoseconds(uint64_t{1} << kSpinProbeShift));
  g.worked();
  const uint64_t probe = g.take_turn();
  ASSERT_EQ(probe, spin_iterations_for_ns(kIdleBreakEvenNs));
  EXPECT_TRUE(g.spun(0, probe));
  EXPECT_NE(g.paying_window_ns(), 0u);
}

// The waits the governor measures itself, on the clock: a missed spin is
// charged its whole window, and a wait that slept counts its gap, so a
// waiter that stopped spinning starts again once its work comes soon
// after it looks, without waiting for a probe.
TEST(SpinGovernor, MeasuresItsOwnWaitsSpunOrSlept) {
  SpinGovernor g;
  for (int i = 0; i < 8; ++i) g.observe(2 * kUs);
  ASSERT_NE(g.paying_window_ns(), 0u);
  int waits = 0;
  for (; waits < 64; ++waits) {
    g.worked();
    const uint64_t budget = g.take_turn();
    if (budget == 0) break;
    EXPECT_FALSE(g.spun(budget + 1, budget));
  }
  EXPECT_LT(waits, 64) << "the misses never stopped the spin";
  EXPECT_EQ(g.paying_window_ns(), 0u);

  // Waits that sleep but whose work is there at once.
  for (waits = 0; waits < 64; ++waits) {
    g.worked();
    const uint64_t budget = g.take_turn();
    if (budget != 0 && g.spun(0, budget)) break;
  }
  EXPECT_LT(waits, 64) << "short slept waits never brought the spin back";
}

TEST(SpinWait, CalibratedBudgetGrowsWithTheWindowAndIsNeverZero) {
  EXPECT_GE(spin_iterations_for_ns(0), 1u);
  const uint64_t short_window = spin_iterations_for_ns(10'000);
  const uint64_t long_window = spin_iterations_for_ns(100'000);
  EXPECT_GE(short_window, 1u);
  EXPECT_GT(long_window, short_window);
  int polls = 0;
  EXPECT_FALSE(spin_until(5, [&] { return ++polls > 100; }));
  EXPECT_EQ(polls, 6) << "one poll per iteration and a last one";
  polls = 0;
  EXPECT_TRUE(spin_until(1000, [&] { return ++polls == 3; }));
  EXPECT_EQ(polls, 3);
}

// The spin is entered after work; inside it (its first poll of the ring
// holds until then) a producer pushes and reads the consumer's sleeping
// flag, as its wake does: 0, so the push signals no one, and the spin
// then reports the item. A take right after finds it.
TEST(ConsumerSpin, PushDuringTheSpinIsTakenWithoutAWake) {
  for (int round = 0; round < 50; ++round) {
    RuntimePtr rt = create();
    ASSERT_NE(rt, nullptr);
    std::atomic<int> stage{0};
    std::atomic<uint32_t> sleeping_at_push{9};
    std::thread producer([&] {
      while (stage.load(std::memory_order_acquire) == 0) std::this_thread::yield();
      push(rt.get(), "pushed");
      sleeping_at_push.store(rt->engine.ingress.wake.sleeping.load(std::memory_order_seq_cst));
      stage.store(2, std::memory_order_release);
    });
    rt->engine.ingress.wake.spin.worked();
    Runtime* r = rt.get();
    const bool hit = consumer_spin(&r->engine.run, &r->engine.ingress.wake, [r, &stage] {
      if (stage.load(std::memory_order_acquire) == 0) {
        stage.store(1, std::memory_order_release);
        while (stage.load(std::memory_order_acquire) != 2) std::this_thread::yield();
      }
      return !r->engine.ingress.ring.next_published();
    });
    producer.join();
    EXPECT_TRUE(hit) << "round " << round;
    EXPECT_EQ(sleeping_at_push.load(), 0u) << "round " << round << ": the push would have signalled";
    EXPECT_EQ(take_one(r), "pushed");
    EXPECT_FALSE(consumer_spin(&r->engine.run, &r->engine.ingress.wake, [] { return true; }))
        << "the take re-armed it, an empty ring: a miss";
  }
}

// Pushes at delays spread across the spin's window and past it: each one
// is taken, whether the spin, the sleep's re-test or the wake found it.
TEST(ConsumerSpin, PushAsTheSpinEndsIsNotLost) {
  const auto window = std::chrono::nanoseconds(kIdleBreakEvenNs);
  constexpr int kRounds = 120;
  for (int round = 0; round < kRounds; ++round) {
    RuntimePtr rt = create();
    ASSERT_NE(rt, nullptr);
    push(rt.get(), "first");
    std::atomic<int> stage{0};
    std::atomic<bool> got_second{false};
    std::thread consumer([&] {
      if (take_one(rt.get()) != "first") return;
      stage.store(1, std::memory_order_release);
      got_second.store(take_one(rt.get()) == "second", std::memory_order_release);
    });
    while (stage.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    // From half the window to twice it.
    const auto delay = window / 2 + window * 3 * (round % 12) / 22;
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
    }
    push(rt.get(), "second");
    // A lost push leaves the consumer asleep: give it ample time, then
    // stop the runtime so the thread can end either way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!got_second.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const bool taken = got_second.load(std::memory_order_acquire);
    if (!taken) {
      rt->engine.run.stopping.store(1, std::memory_order_seq_cst);
      MutexLock hold(&rt->engine.ingress.wake.mutex);
      rt->engine.ingress.wake.cv.notify_all();
    }
    consumer.join();
    ASSERT_TRUE(taken) << "round " << round << ": the push after " << delay.count() << " ns was lost";
  }
}

}  // namespace
}  // namespace vorlet::v2
