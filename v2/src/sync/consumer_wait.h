// How the consumer of a ring sleeps while its ring is empty and decides to
// end, and how a producer pushes and wakes it. The rings' owners build
// their ends on these, with a stop flag of their own: 0 while producers
// may push; once set (to anything else), producers are refused and the
// consumer ends when it has taken everything accepted before.
//
// Nothing accepted is stranded at stop, and nothing is accepted once the
// consumer has decided to end:
//  - On a Ring, producers test the stop flag under the ring's lock, and
//    the consumer decides to end only under that same lock, after seeing
//    the ring empty and the flag set together.
//  - On a SlotRing there is no lock. A producer tests the flag, claims a slot
//    (a sequentially consistent compare-and-swap on write_index), then tests
//    the flag again (sequentially consistent) and publishes the slot: with its
//    value when the flag was still clear (accepted), else as a vacancy (closed,
//    and the value stays the producer's). The consumer, once it sees the flag
//    and has taken everything published, decides with a read-modify-write of
//    the flag (sequentially consistent, so it is ordered after every producer's
//    second test that read the flag clear) followed by a sequentially
//    consistent load of write_index: every claim whose producer accepted comes
//    before that load in the single total order, so the consumer sees it, waits
//    for its publication and takes it. A claim after the load meets the flag
//    set at its second test and is refused. A claim that is not yet published
//    makes the consumer sleep until its producer publishes and wakes it: there
//    is no spin.
//
// A consumer that has just emptied its ring spins a moment before it
// sleeps (consumer_spin), polling the ring with its sleeping flag still 0:
// a producer that publishes meanwhile reads 0 and skips the wake, and the
// spin sees the publication. The spin only delays the sleep and decides
// nothing. When it ends with the ring empty, the sleep raises the flag and
// re-tests the ring exactly as without a spin, so a push made just as the
// spin gave up is either seen by that re-test or finds the flag raised
// and signals (the sequentially consistent handshake of consumer_sleep).
//
// Each push and take reports the count the ring held to an on_depth(count)
// of the caller's (a depth gauge, say): a push only when it was accepted,
// right after it published and before it wakes the consumer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/mutex.h"
#include "base/status.h"
#include "sync/rings.h"
#include "sync/spin_wait.h"
#include "sync/wake_pair.h"

namespace vorlet::v2 {

// A ring's stop flag (above). Its owner sets it; producers and the consumer
// read it.
using StopFlag = std::atomic<uint32_t>;

// After a successful push: wakes the consumer when it sleeps (or is about
// to), under its wake mutex; costs one atomic load when it is busy.
// Whoever sets the stop flag wakes the consumer unconditionally after it.
void wake_after_push(WakePair* wake) noexcept;

// Before the consumer sleeps on an empty ring: when it handled work since
// it last spun and its recent waits show that a spin pays (spin_wait.h),
// it polls the ring for the window they pay for (no system call, sleeping
// left at 0), so a push in that window is taken without a wake. True when
// the ring has something or the stop flag is set. The spin decides
// nothing: a push it misses, even one just as it ends, meets the sleep's
// handshake below like any other.
template <class Empty>
bool consumer_spin(const StopFlag* stopping, WakePair* wake, Empty ring_empty) noexcept {
  return governed_spin(&wake->spin, [stopping, &ring_empty] {
    return stopping->load(std::memory_order_relaxed) != 0 || !ring_empty();
  });
}

// The consumer's sleep, until ring_empty() is false or the stop flag is
// set. The sleeping flag is raised before the ring is re-tested and
// producers read it after publishing their push (both sequentially
// consistent), so either the consumer sees the push or the producer sees
// the sleeper and signals under the wake mutex. Whoever sets the stop flag
// signals unconditionally after it.
template <class Empty>
void consumer_sleep(const StopFlag* stopping, WakePair* wake, Empty ring_empty) noexcept {
  MutexLock hold(&wake->mutex);
  wake->sleeping.store(1, std::memory_order_seq_cst);
  while (stopping->load(std::memory_order_seq_cst) == 0 && ring_empty()) wake->cv.wait(wake->mutex);
  wake->sleeping.store(0, std::memory_order_relaxed);
}

// A SlotRing producer's push: ok (the ring owns what the value owns; the
// count it held just after the claim, one it really held and so never
// above the capacity, goes to on_depth), closed when the stop flag is set,
// would_block when the ring is full. On a refusal the value stays the
// caller's. The consumer is woken after every publication, a vacancy's
// too, since it may be waiting for that very slot.
template <class T, size_t kSlotAlign, class OnDepth>
Status slot_ring_push(const StopFlag* stopping, SlotRing<T, kSlotAlign>* ring, WakePair* wake, const T& value,
                      OnDepth on_depth) noexcept {
  if (stopping->load(std::memory_order_acquire) != 0) return Status::closed;
  typename SlotRing<T, kSlotAlign>::Slot* slot = nullptr;
  uint64_t position = 0;
  uint64_t depth = 0;
  if (!ring->claim(&slot, &position, &depth)) return Status::would_block;
  const bool refused = stopping->load(std::memory_order_seq_cst) != 0;
  SlotRing<T, kSlotAlign>::publish(slot, position, refused ? T{} : value);
  if (!refused) on_depth(depth);
  wake_after_push(wake);
  return refused ? Status::closed : Status::ok;
}

// A SlotRing consumer's loop step: up to max (at least 1) values moved to
// out[] in push order, vacancies (vacant(value) true) left out, sleeping
// while there is none; 0 once the ring is empty and the stop flag is set
// (then the consumer ends). Each take gives on_depth the count it left.
template <class T, size_t kSlotAlign, class Vacant, class OnDepth>
uint64_t slot_ring_take(StopFlag* stopping, SlotRing<T, kSlotAlign>* ring, WakePair* wake, T* out, uint64_t max,
                        Vacant vacant, OnDepth on_depth) noexcept {
  for (;;) {
    uint64_t depth = 0;
    const uint64_t took = ring->take(out, max, &depth);
    if (took != 0) {
      on_depth(depth);
      uint64_t kept = 0;
      for (uint64_t i = 0; i < took; ++i) {
        if (!vacant(out[i])) out[kept++] = out[i];
      }
      if (kept != 0) {
        wake->spin.worked();
        return kept;
      }
      continue;
    }
    if (stopping->load(std::memory_order_acquire) != 0) {
      // The end is decided here (see the head comment): the flag's
      // read-modify-write, then the claims.
      if (stopping->fetch_or(0, std::memory_order_seq_cst) != 0 && ring->drained()) return 0;
      // A claim is still being written: its producer wakes us once it is
      // published, whatever the flag says.
      MutexLock hold(&wake->mutex);
      wake->sleeping.store(1, std::memory_order_seq_cst);
      while (!ring->next_published()) wake->cv.wait(wake->mutex);
      wake->sleeping.store(0, std::memory_order_relaxed);
      continue;
    }
    if (consumer_spin(stopping, wake, [ring] { return !ring->next_published(); })) continue;
    consumer_sleep(stopping, wake, [ring] { return !ring->next_published(); });
  }
}

// The same take without the sleep: what is published now, up to max (at
// least 1), vacancies left out; 0 when nothing is. It decides nothing
// about the end.
template <class T, size_t kSlotAlign, class Vacant, class OnDepth>
uint64_t slot_ring_try_take(SlotRing<T, kSlotAlign>* ring, T* out, uint64_t max, Vacant vacant,
                            OnDepth on_depth) noexcept {
  for (;;) {
    uint64_t depth = 0;
    const uint64_t took = ring->take(out, max, &depth);
    if (took == 0) return 0;
    on_depth(depth);
    uint64_t kept = 0;
    for (uint64_t i = 0; i < took; ++i) {
      if (!vacant(out[i])) out[kept++] = out[i];
    }
    if (kept != 0) return kept;
  }
}

// A consumer's loop step on a Ring of pointers whose two ends both take
// lock: the next pointer (NULL slots skipped), with on_depth given the
// count left, sleeping while there is none; NULL once the ring is empty and
// the stop flag is set. The caller owns what it points to.
template <class T, class OnDepth>
T* locked_ring_pop(const StopFlag* stopping, Ring<T*>* ring, Mutex* lock, WakePair* wake, OnDepth on_depth) noexcept {
  for (;;) {
    T* value = nullptr;
    bool took = false;
    uint64_t depth = 0;
    {
      MutexLock hold(lock);
      if (ring->try_pop(&value, &depth)) {
        took = true;
      } else if (stopping->load(std::memory_order_acquire) != 0) {
        // Decided under the ring's lock: no producer can push once it has
        // seen the flag here.
        return nullptr;
      }
    }
    if (took) {
      on_depth(depth);
      if (value != nullptr) {
        wake->spin.worked();
        return value;
      }
      continue;  // nothing to hand on in an empty slot: look again
    }
    if (consumer_spin(stopping, wake, [ring] { return ring->observed_empty(); })) continue;
    consumer_sleep(stopping, wake, [ring] { return ring->observed_empty(); });
  }
}

}  // namespace vorlet::v2
