/*
 * RemoteRoad starts the response and deadletter writers, the TCP adapter and the remote outbound
 * worker thread over a runtime the test built, and stop takes them down once, also from the
 * destructor. install_route applies a one-route "svc" snapshot through the control path, as a host
 * would.
 */
#include "support/remote_road.h"

#include <chrono>
#include <mutex>

#include "engine/control_apply.h"
#include "engine/host_pipe_writers.h"
#include "engine/remote_outbound.h"
#include "platform/thread.h"
#include "runtime/lifecycle.h"
#include "tcp/tcp_adapter.h"

namespace vorlet::v2::test {

bool RemoteRoad::start() {
  // The writers start before the worker, so output the worker produces has writers running to take
  // it.
  if (!lifecycle_writer_start(rt_, HostPipe::response) || !lifecycle_writer_start(rt_, HostPipe::deadletter)) {
    return false;
  }
  if (tcp_adapter_start(rt_->engine.tcp_adapter, nullptr, 0, nullptr, nullptr) != Status::ok) return false;
  worker_started_ = platform::start_thread(&worker_, remote_outbound_thread, &rt_->engine);
  return worker_started_;
}

bool RemoteRoad::wait_idle(uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The worker raises its sleeping flag only after its last job ended,
      // and a job leaves the ring under this lock.
      MutexLock hold(&rt_->engine.remote.lock);
      if (rt_->engine.remote.ring.count() == 0 && rt_->engine.remote.wake.sleeping.load() == 1) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void RemoteRoad::stop() {
  // stop runs at most once, so an explicit stop followed by the destructor does nothing the second
  // time.
  if (stopped_) return;
  stopped_ = true;
  rt_->engine.run.stopping.store(1);
  rt_->engine.run.accepting.store(0);
  tcp_adapter_interrupt(rt_->engine.tcp_adapter);
  lifecycle_wake_threads(rt_);
  // The worker is joined only when its thread was started, since start may return false earlier.
  if (worker_started_) platform::join_thread(&worker_);
  lifecycle_writers_finish(rt_);
  // The write ends close only after the writers finished, so the host reads everything queued
  // before end of file.
  host_handles_close_write_ends(&rt_->engine.host_handles);
  tcp_adapter_stop(rt_->engine.tcp_adapter);
}

bool install_route(Runtime* rt, uint64_t generation, uint32_t strategy, const std::vector<EndpointDesc>& endpoints) {
  // The endpoints are passed by pointer into the caller's vector for the duration of the call.
  const RouteDesc route{"svc", strategy, nullptr, 0, endpoints.data(), endpoints.size()};
  const RouteSnapshotDesc snapshot{generation, &route, 1};
  return control_apply_snapshot(&rt->engine, &snapshot, nullptr) == Status::ok;
}

}  // namespace vorlet::v2::test
