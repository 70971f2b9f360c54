// Two steps raced against each other at the moment that decides between
// them, round after round, for outcomes that only a few nanoseconds of
// timing tell apart.
//
// Each round starts both steps on two threads of the race's own at one
// instant of the monotonic clock, the second shifted against the first by
// an offset that follows the verdicts: later after a round the second step
// came first, earlier after one it came second, in steps that double while
// the verdict repeats and halve when it turns. The two steps thus keep
// meeting where the verdict turns, the one moment where a window of a few
// instructions between them can be hit, and they hit it in many rounds
// rather than in a handful of thousands.
#pragma once

#include <cstdint>
#include <functional>

namespace vorlet::v2::test {

struct MomentRace {
  // Before each round, on the calling thread: the round's fixture.
  std::function<void()> prepare;
  // The two steps, each on its own thread.
  std::function<void()> first;
  std::function<void()> second;
  // After each round, on the calling thread, once both steps returned:
  // whether the second step came first (it moves the offset). The round's
  // checks go here.
  std::function<bool()> second_came_first;
  // Where the offset starts (nanoseconds the second step starts after the
  // first; negative: before).
  int64_t start_offset_ns = 0;
};

// Runs `rounds` rounds of the race.
void run_moment_race(const MomentRace& race, uint64_t rounds);

}  // namespace vorlet::v2::test
