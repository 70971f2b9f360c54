// The spin governor of a waiter: which window its recent waits pay for,
// once per burst, probing while nothing pays, and the calibrated pause
// budget of a window.
#include "sync/spin_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vorlet::v2 {
namespace {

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

}  // namespace
}  // namespace vorlet::v2
