// Where a runtime is in its life, as the data path sees it: the state that
// create, start and stop write, and the flags every thread reads to decide
// whether to take more work. Only create and the lifecycle write them
// (start, stop, destroy); everyone else reads them in one load.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorlet::v2 {

enum class RuntimeState : uint32_t { created = 0, started = 1, stopped = 2 };

struct RunState {
  // Written by create, start and stop, under the engine's runtime_lock;
  // read by anyone in one load, so that a call that only asks whether the
  // runtime has stopped takes no lock.
  std::atomic<RuntimeState> state;

  // Hot flags, each on its own line. The ingress and local consumers
  // decide to end with a read-modify-write of stopping (sync/consumer_wait.h),
  // whatever order its stores use.
  alignas(64) std::atomic<uint32_t> stopping;
  alignas(64) std::atomic<uint32_t> accepting;
  // 0 from the moment a start begins until it has started the runtime or,
  // failing, set stopping; then 1 (notified). The dispatcher waits for it
  // before its first item.
  std::atomic<uint32_t> start_settled;

  RuntimeState now() const noexcept { return state.load(std::memory_order_acquire); }
};

}  // namespace vorlet::v2
