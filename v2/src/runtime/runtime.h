// The runtime object: one 64-byte aligned, zero-filled block holding the
// engine (the data path and its parts, engine/engine.h, where the lock
// order is written), the auth state, the dubbing registry, the create
// options and the thread table. Only create and destroy, start and stop
// and the entry points that take a runtime handle see the whole of it.
#pragma once

#include <cstdint>
#include <thread>

#include "auth/auth_state.h"
#include "engine/engine.h"
#include "observe/dubbing_state.h"
#include "observe/runtime_config.h"
#include "platform/thread.h"
#include "tcp/tcp_adapter.h"
#include "vorlet_v2.h"

namespace vorlet::v2 {

// The runtime's own threads, in the order of their handles. Start launches
// them in another order (lifecycle.cpp).
enum class RuntimeThread : uint32_t {
  request_reader,
  control_reader,
  dispatcher,
  local_worker,
  remote_worker,
  delivered_writer,
  response_writer,
  deadletter_writer,
};
inline constexpr uint32_t kRuntimeThreadCount = 8;

struct alignas(64) Runtime {
  // ---- the data path and its parts ----
  Engine engine;

  // ---- create options (owned copies) ----
  CreateOptions options;

  // What start installs in the TCP adapter for requests from remote peers,
  // with the engine as its context. Without one the adapter serves
  // outbound exchanges only and does not listen.
  InboundHandler inbound_handler;

  // ---- threads, started and armed flags ----
  // Touched only by start, stop and destroy. Indexed by RuntimeThread.
  // Each thread runs with the engine as its argument.
  std::thread threads[kRuntimeThreadCount];
  uint32_t thread_started[kRuntimeThreadCount];
  uint32_t request_waiter_armed;
  uint32_t control_waiter_armed;
  // How start creates the runtime threads (platform::start_thread); tests
  // replace it to make one creation fail.
  bool (*start_thread)(std::thread*, platform::ThreadProc, void*);

  // ---- credential table and authorization minima ----
  // Only auth/ reads or writes its fields, under its own lock.
  AuthState auth;

  // ---- dubbing registry ----
  // Only observe/ reads or writes its fields, under its own lock.
  DubbingRegistry dubbing;
};

inline Runtime* from_handle(vorlet_v2_Runtime* h) noexcept { return reinterpret_cast<Runtime*>(h); }
inline vorlet_v2_Runtime* to_handle(Runtime* rt) noexcept { return reinterpret_cast<vorlet_v2_Runtime*>(rt); }
// The parts an entry point hands on; NULL for a NULL handle, which the
// callee refuses.
inline Engine* engine_of(vorlet_v2_Runtime* h) noexcept { return h == nullptr ? nullptr : &from_handle(h)->engine; }
inline EventLog* event_log_of(vorlet_v2_Runtime* h) noexcept {
  return h == nullptr ? nullptr : &from_handle(h)->engine.event_log.get();
}
inline DubbingRegistry* dubbing_of(vorlet_v2_Runtime* h) noexcept {
  return h == nullptr ? nullptr : &from_handle(h)->dubbing;
}

// Create and destroy behind the exported entry points. runtime_create never
// throws: a failure at any step undoes what was done and returns nullptr.
Runtime* runtime_create(const vorlet_v2_RuntimeOptions* options) noexcept;
void runtime_destroy(Runtime* rt) noexcept;

}  // namespace vorlet::v2
