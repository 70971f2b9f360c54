#include "support/moment_race.h"

#include <atomic>
#include <thread>

#include "base/clock.h"

namespace vorlet::v2::test {
namespace {

// The lead from the release of a round to its start, for both threads to
// be spinning on the clock by then.
constexpr uint64_t kLeadNs = 50000;
// How far the offset moves after a verdict: doubling while the verdict
// repeats, halving when it turns, within these bounds.
constexpr int64_t kFinestStrideNs = 10;
constexpr int64_t kCoarsestStrideNs = 1000000;

uint64_t now_ns() {
  uint64_t now = 0;
  (void)clock_monotonic_ns(&now);
  return now;
}

}  // namespace

void run_moment_race(const MomentRace& race, uint64_t rounds) {
  std::atomic<uint64_t> released{0};           // the round number let go
  std::atomic<uint64_t> finished{0};           // steps that returned, over all rounds
  std::atomic<uint64_t> start_ns[2] = {0, 0};  // per step, the instant it starts
  std::atomic<bool> quit{false};

  auto runner = [&](int which) {
    const std::function<void()>& step = which == 0 ? race.first : race.second;
    uint64_t seen = 0;
    for (;;) {
      uint64_t round;
      while ((round = released.load(std::memory_order_acquire)) == seen) {
        if (quit.load(std::memory_order_acquire)) return;
        std::this_thread::yield();
      }
      seen = round;
      const uint64_t at = start_ns[which].load(std::memory_order_relaxed);
      while (now_ns() < at) {
      }
      step();
      finished.fetch_add(1, std::memory_order_acq_rel);
    }
  };
  std::thread a(runner, 0);
  std::thread b(runner, 1);

  int64_t offset = race.start_offset_ns;
  int64_t stride = 1000;  // how far the offset moves after the next verdict
  int last = -1;  // the previous verdict: -1 none, 0 second came second, 1 first
  for (uint64_t r = 1; r <= rounds; ++r) {
    if (race.prepare) race.prepare();
    const uint64_t base = now_ns() + kLeadNs + static_cast<uint64_t>(offset < 0 ? -offset : 0);
    start_ns[0].store(base, std::memory_order_relaxed);
    start_ns[1].store(static_cast<uint64_t>(static_cast<int64_t>(base) + offset), std::memory_order_relaxed);
    released.store(r, std::memory_order_release);
    while (finished.load(std::memory_order_acquire) < 2 * r) std::this_thread::yield();
    const int verdict = race.second_came_first() ? 1 : 0;
    stride = verdict == last ? (stride * 2 > kCoarsestStrideNs ? kCoarsestStrideNs : stride * 2)
                             : (stride / 2 < kFinestStrideNs ? kFinestStrideNs : stride / 2);
    last = verdict;
    offset += verdict == 1 ? stride : -stride;
  }
  quit.store(true, std::memory_order_release);
  a.join();
  b.join();
}

}  // namespace vorlet::v2::test
