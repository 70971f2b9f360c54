// A bounded spin before a thread sleeps, where a hand-off between two
// threads may be hot: polling a memory location for a few microseconds
// costs less than the futex wake, the futex wait and the two context
// switches of a hand-off to a thread that went to sleep. Polling for longer
// than that costs more than the sleep would have, so a waiter spins only
// while its recent waits show that a spin pays.
//
// The spin makes no system call: it counts iterations of the processor's
// pause, the count per window calibrated once per process against the
// monotonic clock. Callers spin only right after they handled work, never
// while idle, so idle waiters sleep without a wake-up.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

namespace vorlet::v2 {

// What a spin that hits saves at most: about what the sleep and wake it
// spares cost. A hit later than that saved nothing, so it is also the
// longest window a governor spins.
//
// When nobody waits on the hand-off, that is the processor time of a sleep
// and its wake (the futex wait and context switches, the producer's futex
// wake), a few tens of microseconds. A waiter whose gaps run past that
// would burn more processor time spinning through them than its sleeps
// cost.
inline constexpr uint32_t kIdleBreakEvenNs = 64'000;
// When a caller in the process waits for an answer (an ask's await), each
// wake on the way to it also delays that caller, whose thread does nothing
// but wait, so a hit saves that delay as well: from a few us when this
// machine is busy to some tens when its processors idle, and more still
// when it is overloaded. Valued so, the waiters of a round trip that a
// caller waits on spin through the gaps between its hand-offs (up to a
// few hundred microseconds) instead of sleeping in each and adding a
// wake's delay to every hop of the caller's wait.
inline constexpr uint32_t kWaitedBreakEvenNs = 256'000;

// The windows a governor chooses from: kWaitedBreakEvenNs, half of it, a
// quarter, and so on, kSpinWindowCount of them (down to 8 us); only those
// within the break-even cost of the moment are spun.
inline constexpr uint32_t kSpinWindowCount = 6;

// How much of its past a governor keeps: each wait's weight decays by
// 1/2^kSpinDecayShift per later wait (about 16 waits' memory).
inline constexpr uint32_t kSpinDecayShift = 4;

// While no window pays, a waiter still spins its longest window on its
// first wait in each period of 2^kSpinProbeShift ns (about 134 ms): a wait
// that slept is measured with the wake's delay in it, so only a spin shows
// a gap shorter than that. The periods are the clock's, the same for every
// waiter, so the waiters of one hand-off chain probe together: where they
// feed each other (a round trip), one waiter alone spinning while the
// others sleep would see their delays and learn nothing. A probe that hits
// clears what the governor held against spinning.
inline constexpr uint32_t kSpinProbeShift = 27;

// Held by a caller of the process while it waits for an answer; every
// governor reads the count (a relaxed load per wait) to value its spins.
class SpinWaitedScope {
 public:
  SpinWaitedScope() noexcept;
  ~SpinWaitedScope();
  SpinWaitedScope(const SpinWaitedScope&) = delete;
  SpinWaitedScope& operator=(const SpinWaitedScope&) = delete;
};
bool spin_callers_waiting() noexcept;

// One waiter's record of what its spins pay; only that waiter touches it.
// It spins on its first wait, to learn.
//
// Every wait, spun or slept, is measured: its gap, from the moment the
// waiter found nothing to the moment it had work again (a clock read when
// it goes to sleep and one when it has work; a hit is timed by its
// pauses, without a clock read). For each window the governor keeps a
// decaying score of what that window would have paid on the recent gaps: a
// gap inside it saves the break-even cost less the time spun, a gap past
// it loses the whole window. It spins the best window when that score is
// positive, else not at all (but for a rare probe).
class SpinGovernor {
 public:
  // A governor of a thread that is itself the caller waiting for an
  // answer, so that its waits are always waited on.
  enum class Waits { on_hand_off, for_answer };

  constexpr SpinGovernor() noexcept = default;
  explicit constexpr SpinGovernor(Waits waits) noexcept : for_answer_(waits == Waits::for_answer ? 1u : 0u) {}

  // After the waiter handled work: arms its next spin (once per burst),
  // and ends the measure of a wait that slept.
  void worked() noexcept {
    armed_ = 1;
    if (slept_since_ns_ != 0) slept_wait_ended();
  }

  // Whether and how long to spin now, once per burst (disarming): the
  // pause budget, 0 to sleep at once.
  uint64_t take_turn() noexcept;

  // After a spin of `budget` pauses that found the waiter's work after
  // `used` of them (more than budget: it never did). True on a hit.
  bool spun(uint64_t used, uint64_t budget) noexcept;

  // One wait's gap, in nanoseconds, as measured.
  void observe(uint64_t gap_ns) noexcept;

  // The window the recent gaps pay for, in nanoseconds; 0 when none does.
  uint64_t paying_window_ns() const noexcept;

  // What a hit saves at most now: kWaitedBreakEvenNs while a caller waits
  // (or for a caller's own governor), else kIdleBreakEvenNs.
  uint64_t break_even_ns() const noexcept;

 private:
  void slept_wait_ended() noexcept;

  uint32_t for_answer_ = 0;               // 1: a caller's own governor
  int32_t score_[kSpinWindowCount] = {};  // by window, the longest first
  uint32_t armed_ = 0;                    // 1 when it handled work since it last spun
  uint32_t probe_period_ = 0;             // the probe period of the last probe (truncated)
  uint32_t probing_ = 0;                  // 1 while the spin under way is a probe
  uint64_t spin_ns_ = 0;                  // the window of the spin under way
  uint64_t slept_since_ns_ = 0;           // when the wait that is sleeping began; 0: none
};

// Window i of every governor, 0 the longest: kWaitedBreakEvenNs halved i
// times.
constexpr uint64_t spin_window_ns(uint32_t i) noexcept { return uint64_t{kWaitedBreakEvenNs} >> i; }

// Pause iterations that take about ns nanoseconds on this machine (at
// least 1). The first call calibrates (two clock reads); later calls are
// a load.
uint64_t spin_iterations_for_ns(uint64_t ns) noexcept;
// The converse: about how long `iterations` pauses take, in nanoseconds.
uint64_t spin_ns_for_iterations(uint64_t iterations) noexcept;

// Polls ready() with a pause between tries, at most `iterations` pauses:
// how many pauses went before ready() held, iterations + 1 when it never
// did.
template <class Ready>
uint64_t spin_polls(uint64_t iterations, Ready ready) noexcept {
  for (uint64_t i = 0; i < iterations; ++i) {
    if (ready()) return i;
    platform::cpu_relax();
  }
  return ready() ? iterations : iterations + 1;
}

// The same as a yes or no: true as soon as ready() is, false when the
// budget ran out.
template <class Ready>
bool spin_until(uint64_t iterations, Ready ready) noexcept {
  return spin_polls(iterations, ready) <= iterations;
}

// A governed spin: polls ready() for as long as the governor says pays,
// and tells it how that went. True when ready() held.
template <class Ready>
bool governed_spin(SpinGovernor* governor, Ready ready) noexcept {
  const uint64_t budget = governor->take_turn();
  if (budget == 0) return false;
  return governor->spun(spin_polls(budget, ready), budget);
}

}  // namespace vorlet::v2
