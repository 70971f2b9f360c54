#include "sync/spin_wait.h"

#include <atomic>

#include "base/clock.h"
#include "platform/cpu.h"

namespace vorlet::v2 {
namespace {

// Enough pauses that the two clock reads around them are noise, few
// enough that the calibration costs well under a millisecond. The fastest
// of a few tries counts, so that a thread preempted while it calibrates
// does not shrink every later window.
constexpr uint64_t kCalibrationPauses = 2048;
constexpr int kCalibrationTries = 5;

// Pauses per microsecond, scaled by 1024; 0 until calibrated.
std::atomic<uint64_t> pauses_per_us_x1024{0};

// Callers waiting for an answer now.
std::atomic<uint32_t> callers_waiting{0};

uint64_t calibrate() noexcept {
  uint64_t fastest = 0;
  for (int t = 0; t < kCalibrationTries; ++t) {
    uint64_t begin = 0, end = 0;
    if (clock_monotonic_ns(&begin) != 0) break;
    for (uint64_t i = 0; i < kCalibrationPauses; ++i) platform::cpu_relax();
    if (clock_monotonic_ns(&end) != 0 || end <= begin) break;
    if (fastest == 0 || end - begin < fastest) fastest = end - begin;
  }
  if (fastest == 0) return 1024;
  const uint64_t rate = kCalibrationPauses * 1000 * 1024 / fastest;
  return rate == 0 ? 1 : rate;
}

uint64_t pauses_rate() noexcept {
  uint64_t rate = pauses_per_us_x1024.load(std::memory_order_relaxed);
  if (rate == 0) {
    // Two threads may both calibrate: either answer is as good.
    rate = calibrate();
    pauses_per_us_x1024.store(rate, std::memory_order_relaxed);
  }
  return rate;
}

uint64_t now_ns() noexcept {
  uint64_t now = 0;
  return clock_monotonic_ns(&now) == 0 ? now : 0;
}

// What window w would have paid on a wait of gap g: the break-even cost
// less the time spun when the work came inside it (a loss past the
// break-even), the whole window lost when it did not.
int32_t window_pays(uint64_t break_even, uint64_t w, uint64_t gap_ns) noexcept {
  return gap_ns <= w ? static_cast<int32_t>(static_cast<int64_t>(break_even) - static_cast<int64_t>(gap_ns))
                     : -static_cast<int32_t>(w);
}

}  // namespace

uint64_t spin_iterations_for_ns(uint64_t ns) noexcept {
  const uint64_t n = ns * pauses_rate() / (1000 * 1024);
  return n == 0 ? 1 : n;
}

uint64_t spin_ns_for_iterations(uint64_t iterations) noexcept {
  return iterations * 1000 * 1024 / pauses_rate();
}

SpinWaitedScope::SpinWaitedScope() noexcept { callers_waiting.fetch_add(1, std::memory_order_relaxed); }
SpinWaitedScope::~SpinWaitedScope() { callers_waiting.fetch_sub(1, std::memory_order_relaxed); }

bool spin_callers_waiting() noexcept { return callers_waiting.load(std::memory_order_relaxed) != 0; }

uint64_t SpinGovernor::break_even_ns() const noexcept {
  return for_answer_ != 0 || spin_callers_waiting() ? kWaitedBreakEvenNs : kIdleBreakEvenNs;
}

uint64_t SpinGovernor::paying_window_ns() const noexcept {
  // Windows past the break-even cost of the moment cannot pay.
  const uint64_t break_even = break_even_ns();
  uint32_t first = 0;
  while (first < kSpinWindowCount && spin_window_ns(first) > break_even) ++first;
  uint32_t best = kSpinWindowCount;
  int32_t best_score = 0;
  for (uint32_t i = first; i < kSpinWindowCount; ++i) {
    // On a tie the shorter window: it loses less on a miss to come.
    if (score_[i] > 0 && score_[i] >= best_score) {
      best = i;
      best_score = score_[i];
    }
  }
  return best == kSpinWindowCount ? 0 : spin_window_ns(best);
}

uint64_t SpinGovernor::take_turn() noexcept {
  if (armed_ == 0) return 0;
  armed_ = 0;
  uint64_t window = paying_window_ns();
  if (window == 0) {
    // The clock read that times the sleep also says whether to probe.
    const uint64_t now = now_ns();
    const auto period = static_cast<uint32_t>(now >> kSpinProbeShift);
    if (now == 0 || period == probe_period_) {
      slept_since_ns_ = now;
      return 0;
    }
    probe_period_ = period;
    probing_ = 1;
    window = break_even_ns();
  }
  spin_ns_ = window;
  return spin_iterations_for_ns(window);
}

bool SpinGovernor::spun(uint64_t used, uint64_t budget) noexcept {
  const bool probe = probing_ != 0;
  probing_ = 0;
  if (used <= budget) {
    if (probe) {
      for (int32_t& score : score_) score = score < 0 ? 0 : score;
    }
    observe(spin_ns_for_iterations(used));
    return true;
  }
  // The wait goes on in a sleep: measured from when the spin began.
  const uint64_t now = now_ns();
  slept_since_ns_ = now > spin_ns_ ? now - spin_ns_ : 0;
  return false;
}

void SpinGovernor::slept_wait_ended() noexcept {
  const uint64_t now = now_ns();
  if (now > slept_since_ns_) observe(now - slept_since_ns_);
  slept_since_ns_ = 0;
}

void SpinGovernor::observe(uint64_t gap_ns) noexcept {
  const uint64_t break_even = break_even_ns();
  for (uint32_t i = 0; i < kSpinWindowCount; ++i) {
    score_[i] += window_pays(break_even, spin_window_ns(i), gap_ns) - (score_[i] >> kSpinDecayShift);
  }
}

}  // namespace vorlet::v2
