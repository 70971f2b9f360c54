// The push, take and sleep of sync/consumer_wait.h on the runtime's three
// rings (queues.h): a ring's stop flag is the run state's stopping flag,
// which stop sets and then wakes every consumer (lifecycle_wake_threads),
// and each accepted push and each take stores the count the ring held to
// the ring's depth gauge and raises its peak. Each ring's own module calls
// these (ingress.h, local_delivery.h, remote_admission.h,
// remote_outbound.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/mutex.h"
#include "base/status.h"
#include "engine/counters.h"
#include "engine/queues.h"
#include "engine/run_state.h"
#include "sync/consumer_wait.h"

namespace vorlet::v2 {

// A ring's two gauges, as consumer_wait.h's on_depth.
struct RingGauges {
  Counters* counters;
  Counter depth;
  Counter peak;

  void operator()(uint64_t count) const noexcept {
    counters->store(depth, count);
    counters->raise_peak(peak, count);
  }
};

// A SlotRing producer's push (slot_ring_push): ok, closed when the runtime
// is stopping, would_block when the ring is full; on a refusal the value
// stays the caller's.
template <class T, size_t kSlotAlign>
Status slot_ring_push(RunState* run, Counters* counters, SlotRing<T, kSlotAlign>* ring, WakePair* wake, const T& value,
                      Counter depth_gauge, Counter peak_gauge) noexcept {
  return slot_ring_push(&run->stopping, ring, wake, value, RingGauges{counters, depth_gauge, peak_gauge});
}

// A SlotRing consumer's loop step (slot_ring_take): up to max (at least 1)
// values in push order, vacancies left out, sleeping while there is none;
// 0 once the ring is empty and the runtime is stopping.
template <class T, size_t kSlotAlign>
uint64_t slot_ring_take(RunState* run, Counters* counters, SlotRing<T, kSlotAlign>* ring, WakePair* wake, T* out,
                        uint64_t max, Counter depth_gauge, Counter peak_gauge) noexcept {
  return slot_ring_take(&run->stopping, ring, wake, out, max, [](const T& value) { return ring_vacancy(value); },
                        RingGauges{counters, depth_gauge, peak_gauge});
}

// The same take without the sleep (slot_ring_try_take): what is published
// now, vacancies left out; 0 when nothing is.
template <class T, size_t kSlotAlign>
uint64_t slot_ring_try_take(Counters* counters, SlotRing<T, kSlotAlign>* ring, T* out, uint64_t max,
                            Counter depth_gauge, Counter peak_gauge) noexcept {
  return slot_ring_try_take(ring, out, max, [](const T& value) { return ring_vacancy(value); },
                            RingGauges{counters, depth_gauge, peak_gauge});
}

// A worker's loop step on a job ring whose two ends both take lock
// (locked_ring_pop): the next job, sleeping while there is none; NULL once
// the ring is empty and the runtime is stopping. The caller owns the job.
template <class Job>
Job* job_ring_pop(RunState* run, Counters* counters, JobRing<Job>* ring, Mutex* lock, WakePair* wake,
                  Counter depth_gauge, Counter peak_gauge) noexcept {
  return locked_ring_pop(&run->stopping, ring, lock, wake, RingGauges{counters, depth_gauge, peak_gauge});
}

}  // namespace vorlet::v2
