// A consumer's sleep: producers signal the condition variable while holding
// the mutex, so a wake-up cannot fall between the consumer's test and wait.
// Every push reads `sleeping` and the busy consumer writes `spin` after
// every take, so each has a cache line of its own, apart from the mutex
// and from the next pair: a busy consumer's writes then never evict the
// line its producers read.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/mutex.h"
#include "sync/spin_wait.h"

namespace vorlet::v2 {

struct alignas(64) WakePair {
  Mutex mutex;
  CondVar cv;  // waited on with mutex
  // 1 while the consumer sleeps or is about to: a producer signals only
  // then (wake_after_push). It stays 0 while the consumer spins, so a push
  // then costs no wake (consumer_wait.h).
  alignas(64) std::atomic<uint32_t> sleeping;
  // The consumer's own: it spins once after a burst of work, never while
  // idle, and only while its recent waits show that a spin pays
  // (spin_wait.h).
  alignas(64) SpinGovernor spin;
};

}  // namespace vorlet::v2
