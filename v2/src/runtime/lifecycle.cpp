#include "runtime/lifecycle.h"

#include "codec/frame_splitter.h"
#include "engine/control_apply.h"
#include "engine/dispatcher.h"
#include "engine/event_log.h"
#include "engine/host_pipe_writer_threads.h"
#include "engine/host_pipe_writers.h"
#include "engine/local_delivery.h"
#include "engine/log.h"
#include "engine/pipe_readers.h"
#include "engine/remote_outbound.h"
#include "engine/routing_in_place.h"
#include "sync/pipe_waiter.h"
#include "tcp/tcp_adapter.h"

namespace vorlet::v2 {
namespace {

struct ThreadStep {
  RuntimeThread which;
  platform::ThreadProc proc;
};

// The runtime threads in start order: the writers first, so that whatever
// a later thread hands to the host has somewhere to go. The delivered-
// request writer runs only when the host asked for that pipe.
constexpr ThreadStep kStartOrder[] = {
    {RuntimeThread::delivered_writer, delivered_request_writer_thread},
    {RuntimeThread::response_writer, response_writer_thread},
    {RuntimeThread::deadletter_writer, deadletter_writer_thread},
    {RuntimeThread::dispatcher, dispatcher_thread},
    {RuntimeThread::local_worker, local_delivery_thread},
    {RuntimeThread::remote_worker, remote_outbound_thread},
    {RuntimeThread::control_reader, control_pipe_reader_thread},
    {RuntimeThread::request_reader, request_pipe_reader_thread},
};

// Stop and destroy join the request and control readers, then the
// consumers of the rings, each of which drains what is left in its ring.
// The readers go first because they answer what they read ahead (engine.h)
// through the queues and the host pipes. What a router does in the
// dispatcher's place is waited for before any of these joins
// (stand_ins_await, routing_in_place.h). The TCP listener pushes too, into
// the ingress ring and, routing a peer's request itself, into the job rings
// and onto the host's pipes, yet it is joined last (take_down). That is
// safe because every place it pushes refuses once stop has begun: a ring
// once its consumer has decided to end (consumer_wait.h), the pipe queues
// once closed, and the pusher answers the refusal itself (a request refused
// ends in a deadletter that the listener answers its peer with); a submit
// call, which stop never joins, is kept safe the same way. The listener's
// waits end with the adapter's interrupt and the reply registry's fail_all,
// both before its join, and what it reads besides (the local delivery gate,
// the rings' arrays) goes only after it.
constexpr RuntimeThread kConsumerJoinOrder[] = {RuntimeThread::request_reader, RuntimeThread::control_reader,
                                                RuntimeThread::dispatcher, RuntimeThread::local_worker,
                                                RuntimeThread::remote_worker};

// A failed start ends its threads in reverse order of start.
constexpr RuntimeThread kUnwindJoinOrder[] = {RuntimeThread::request_reader, RuntimeThread::control_reader,
                                              RuntimeThread::remote_worker, RuntimeThread::local_worker,
                                              RuntimeThread::dispatcher};
constexpr HostPipe kUnwindWriterOrder[] = {HostPipe::delivered, HostPipe::deadletter, HostPipe::response};

uint32_t index_of(RuntimeThread which) noexcept { return static_cast<uint32_t>(which); }

// The writers' handles follow each other in the thread table, in HostPipe
// order.
RuntimeThread writer_of(HostPipe pipe) noexcept {
  return static_cast<RuntimeThread>(static_cast<uint32_t>(RuntimeThread::delivered_writer) +
                                    static_cast<uint32_t>(pipe));
}
static_assert(static_cast<uint32_t>(RuntimeThread::response_writer) ==
              static_cast<uint32_t>(RuntimeThread::delivered_writer) + static_cast<uint32_t>(HostPipe::response));
static_assert(static_cast<uint32_t>(RuntimeThread::deadletter_writer) ==
              static_cast<uint32_t>(RuntimeThread::delivered_writer) + static_cast<uint32_t>(HostPipe::deadletter));

void wake(WakePair& pair) noexcept {
  MutexLock hold(&pair.mutex);
  pair.cv.notify_all();
}

// The start has settled: the dispatcher may begin.
void settle_start(Runtime* rt) noexcept {
  rt->engine.run.start_settled.store(1, std::memory_order_release);
  rt->engine.run.start_settled.notify_all();
}

// Once the remote worker, its only user, is joined (or never ran).
void free_relay_cut(Runtime* rt) noexcept {
  delete rt->engine.relay_cut;
  rt->engine.relay_cut = nullptr;
}

// What a start brought up beyond what the runtime shows by itself (the
// readers, the started and armed flags).
struct StartProgress {
  bool tcp_adapter = false;
};

// Steps of start under runtime_lock; false at the first that fails.
bool bring_up(Runtime* rt, StartProgress* done) noexcept REQUIRES(rt->engine.runtime_lock) {
  rt->engine.request_reader =
      frame_splitter_create(host_handles_request_read_fd(&rt->engine.host_handles), rt->engine.limits.max_frame_bytes);
  if (rt->engine.request_reader == nullptr) return false;
  rt->engine.control_reader =
      frame_splitter_create(host_handles_control_read_fd(&rt->engine.host_handles), kControlFrameLimit);
  if (rt->engine.control_reader == nullptr) return false;

  if (local_gate_open(rt->engine.local_adapter) != Status::ok) return false;

  // Without a listen port or a handler the adapter serves outbound
  // exchanges only.
  // A peer's request is held to the envelope limit of the host's own.
  // Commits take runtime_lock too: the listen address is the one of the
  // table active for the whole start.
  const RouteTableRefPtr active = rt->engine.routes.acquire();
  if (tcp_adapter_start(rt->engine.tcp_adapter, active ? active->listen_host : nullptr,
                        active ? active->listen_port : 0, rt->inbound_handler, &rt->engine,
                        rt->engine.limits.max_frame_bytes) != Status::ok) {
    return false;
  }
  done->tcp_adapter = true;

  if (pipe_waiter_start(&rt->engine.request_waiter, host_handles_request_read_fd(&rt->engine.host_handles)) !=
      Status::ok) {
    return false;
  }
  rt->request_waiter_armed = 1;
  if (pipe_waiter_start(&rt->engine.control_waiter, host_handles_control_read_fd(&rt->engine.host_handles)) !=
      Status::ok) {
    return false;
  }
  rt->control_waiter_armed = 1;

  rt->engine.relay_cut = platform::Event::create();
  if (rt->engine.relay_cut == nullptr) return false;

  rt->engine.run.stopping.store(0, std::memory_order_release);
  rt->engine.run.accepting.store(0, std::memory_order_release);
  rt->engine.run.start_settled.store(0, std::memory_order_release);
  // A new run counts afresh; the monitor totals, monitor_seq and the event
  // generation go on.
  rt->engine.counters.reset_for_start();

  for (const ThreadStep& step : kStartOrder) {
    if (step.which == RuntimeThread::delivered_writer && !host_handles_delivered_enabled(&rt->engine.host_handles)) {
      continue;
    }
    if (!lifecycle_thread_start(rt, step.which, step.proc)) return false;
  }
  return true;
}

// A listener that ran before the dispatcher existed may have queued peers'
// requests. They are answered as the dispatcher answers what it finds at
// stop (it runs here on the caller's thread and, stopping being set,
// returns once the ring is empty; a dispatcher that ran has emptied it
// already). Left in the ring, they would be delivered by a later start
// after their peers were told they had failed.
void drain_ingress_after_failed_start(Runtime* rt) noexcept { dispatcher_run(&rt->engine); }

// Takes down, in reverse, what a failed start brought up, and leaves the
// runtime created with its host handles open, so that start may run again.
// Called and returns with runtime_lock held; releases it around the joins
// and around the stop of the TCP adapter.
void unwind(Runtime* rt, const StartProgress& done) noexcept REQUIRES(rt->engine.runtime_lock) {
  // First, whatever step failed: nothing may be queued from here on, and a
  // listener already serving peers turns them away instead of waiting. No
  // router has stood in for the dispatcher: none does before a start has
  // set accepting (routing_in_place.h).
  rt->engine.run.stopping.store(1, std::memory_order_release);
  rt->engine.run.accepting.store(0, std::memory_order_release);
  settle_start(rt);
  tcp_adapter_interrupt(rt->engine.tcp_adapter);

  bool any_thread = false;
  for (uint32_t i = 0; i < kRuntimeThreadCount; ++i) any_thread = any_thread || rt->thread_started[i] != 0;
  if (any_thread) {
    lifecycle_wake_threads(rt);
    bool writer_ran[kHostPipeCount] = {};
    rt->engine.runtime_lock.unlock();
    // The consumers drain into the pipe queues before those close, as in
    // stop, so nothing they hand to the host is refused.
    for (RuntimeThread which : kUnwindJoinOrder) lifecycle_thread_join(rt, which);
    drain_ingress_after_failed_start(rt);
    for (HostPipe pipe : kUnwindWriterOrder) {
      writer_ran[static_cast<uint32_t>(pipe)] = lifecycle_writer_started(rt, pipe);
      if (writer_ran[static_cast<uint32_t>(pipe)]) host_pipe_writers_close_queue(&rt->engine, pipe);
    }
    for (HostPipe pipe : kUnwindWriterOrder) lifecycle_writer_join(rt, pipe);
    rt->engine.runtime_lock.lock();
    // Each writer wrote its queue out before it ended; the queues take
    // frames again for the next start.
    for (HostPipe pipe : kUnwindWriterOrder) {
      if (writer_ran[static_cast<uint32_t>(pipe)]) host_pipe_writers_reopen_queue(&rt->engine, pipe);
    }
  } else {
    drain_ingress_after_failed_start(rt);
  }
  free_relay_cut(rt);  // the remote worker is joined, or never ran

  lifecycle_stop_pipe_waiters(rt);

  // Pending remote replies fail (runtime_stopped) before the adapter stops, so
  // that no inbound handler holds up the end of the listener.
  reply_registry_fail_all(&rt->engine.reply_registry.get(), "runtime stopped");

  if (done.tcp_adapter) {
    // The listener is joined without runtime_lock, as in stop.
    rt->engine.runtime_lock.unlock();
    tcp_adapter_stop(rt->engine.tcp_adapter);
    rt->engine.runtime_lock.lock();
  }

  local_gate_close(rt->engine.local_adapter);

  lifecycle_destroy_frame_readers(rt);

  // Nothing runs any more that could queue: the runtime is simply created
  // again, and submit answers "not started" (-3) rather than "closed".
  rt->engine.run.stopping.store(0, std::memory_order_release);
}

// Stop's first section: from here on nothing is accepted, no peer holds
// the stop (every wait of the listener and of the remote worker's exchange
// ends now) and every thread that sleeps is woken to end.
void begin_stop(Runtime* rt) noexcept REQUIRES(rt->engine.runtime_lock) {
  rt->engine.run.stopping.store(1, std::memory_order_release);
  rt->engine.run.accepting.store(0, std::memory_order_release);
  tcp_adapter_interrupt(rt->engine.tcp_adapter);
  lifecycle_wake_threads(rt);
}

// The rest of a stop, once begin_stop has run: each part goes only once
// nothing that could still read it runs. The TCP listener, which reads the
// reply registry, the ingress ring and the counters to its last request,
// ends before the gate closes; pending remote replies fail with
// reply_failure.
void take_down(Runtime* rt, const char* reply_failure) noexcept {
  // Every router that entered the dispatcher's place before the flag (a
  // submit call, the listener, the request reader) finishes first, as if
  // the dispatcher had taken its envelope before the flag: what it hands
  // the workers and the host's queues is there before they are drained and
  // closed (routing_in_place.h).
  stand_ins_await(&rt->engine);
  lifecycle_join_consumers(rt);
  // Every writer writes out what is queued before it ends; only then do the
  // write ends close, so the host reads every frame and then end of file.
  lifecycle_writers_finish(rt);
  host_handles_close_write_ends(&rt->engine.host_handles);

  {
    MutexLock hold(&rt->engine.runtime_lock);
    // Every waiting remote requester gets its failure (runtime_stopped).
    reply_registry_fail_all(&rt->engine.reply_registry.get(), reply_failure);

    lifecycle_stop_pipe_waiters(rt);

    // A host write into the request or control pipe now fails instead of
    // filling a pipe that nobody reads.
    host_handles_close_read_ends(&rt->engine.host_handles);
    lifecycle_destroy_frame_readers(rt);
  }

  // The interrupt has cut the listener's waits; it is joined without
  // runtime_lock all the same, so that no getter or other caller ever waits
  // on what a peer does.
  tcp_adapter_stop(rt->engine.tcp_adapter);

  {
    MutexLock hold(&rt->engine.runtime_lock);
    local_gate_close(rt->engine.local_adapter);

    rt->engine.run.state.store(RuntimeState::stopped, std::memory_order_release);
  }
}

}  // namespace

bool lifecycle_thread_start(Runtime* rt, RuntimeThread which, platform::ThreadProc proc) noexcept {
  const uint32_t i = index_of(which);
  if (rt->thread_started[i] != 0) return false;
  auto start = rt->start_thread != nullptr ? rt->start_thread : platform::start_thread;
  if (!start(&rt->threads[i], proc, &rt->engine)) return false;
  rt->thread_started[i] = 1;
  return true;
}

void lifecycle_thread_join(Runtime* rt, RuntimeThread which) noexcept {
  const uint32_t i = index_of(which);
  if (rt->thread_started[i] == 0) return;
  platform::join_thread(&rt->threads[i]);
  rt->thread_started[i] = 0;
}

bool lifecycle_thread_running(const Runtime* rt, RuntimeThread which) noexcept {
  return rt->thread_started[index_of(which)] != 0;
}

void lifecycle_wake_threads(Runtime* rt) noexcept {
  if (rt->request_waiter_armed != 0) (void)pipe_waiter_wake(&rt->engine.request_waiter);
  if (rt->control_waiter_armed != 0) (void)pipe_waiter_wake(&rt->engine.control_waiter);
  wake(rt->engine.ingress.wake);
  wake(rt->engine.local.wake);
  wake(rt->engine.remote.wake);
}

void lifecycle_join_consumers(Runtime* rt) noexcept {
  for (RuntimeThread which : kConsumerJoinOrder) lifecycle_thread_join(rt, which);
  free_relay_cut(rt);
}

void lifecycle_stop_pipe_waiters(Runtime* rt) noexcept {
  pipe_waiter_stop(&rt->engine.control_waiter);
  rt->control_waiter_armed = 0;
  pipe_waiter_stop(&rt->engine.request_waiter);
  rt->request_waiter_armed = 0;
}

void lifecycle_destroy_frame_readers(Runtime* rt) noexcept {
  frame_splitter_destroy(rt->engine.control_reader);
  rt->engine.control_reader = nullptr;
  frame_splitter_destroy(rt->engine.request_reader);
  rt->engine.request_reader = nullptr;
}

bool lifecycle_writer_start(Runtime* rt, HostPipe pipe) noexcept {
  if (!host_pipe_writers_has_queue(&rt->engine, pipe)) return false;
  return lifecycle_thread_start(rt, writer_of(pipe), host_pipe_writers_proc(pipe));
}

void lifecycle_writer_join(Runtime* rt, HostPipe pipe) noexcept { lifecycle_thread_join(rt, writer_of(pipe)); }

bool lifecycle_writer_started(const Runtime* rt, HostPipe pipe) noexcept {
  return lifecycle_thread_running(rt, writer_of(pipe));
}

void lifecycle_writers_finish(Runtime* rt) noexcept {
  host_pipe_writers_close_queues(&rt->engine);
  for (uint32_t i = 0; i < kHostPipeCount; ++i) lifecycle_writer_join(rt, static_cast<HostPipe>(i));
}

Status lifecycle_get_host_handles(Runtime* rt, vorlet_v2_HostHandles* handles) noexcept {
  if (rt == nullptr || handles == nullptr) return Status::invalid_arg;
  MutexLock hold(&rt->engine.runtime_lock);
  if (rt->engine.run.now() != RuntimeState::created || host_handles_is_open(&rt->engine.host_handles)) {
    return Status::bad_state;
  }
  return host_handles_open(&rt->engine.host_handles, handles);
}

Status lifecycle_start(Runtime* rt) noexcept {
  if (rt == nullptr) return Status::invalid_arg;
  {
    MutexLock hold(&rt->engine.runtime_lock);
    if (rt->engine.run.state.load(std::memory_order_acquire) != RuntimeState::created || !rt->engine.routes.present() ||
        !host_handles_is_open(&rt->engine.host_handles)) {
      return Status::bad_state;
    }
    StartProgress done;
    if (!bring_up(rt, &done)) {
      unwind(rt, done);
      return Status::io;
    }
    rt->engine.run.state.store(RuntimeState::started, std::memory_order_release);
    rt->engine.run.accepting.store(1, std::memory_order_release);
    settle_start(rt);
  }
  event_log_record(&rt->engine.event_log.get(), MonitorEventKind::started, 0, 0, 0);
  log_lifecycle("runtime_started", kLifecycleFile, kLifecycleStartedLine);
  return Status::ok;
}

Status lifecycle_stop(Runtime* rt) noexcept {
  if (rt == nullptr) return Status::invalid_arg;
  {
    MutexLock hold(&rt->engine.runtime_lock);
    // A started runtime that is already stopping has a stop in progress.
    if (rt->engine.run.state.load(std::memory_order_acquire) != RuntimeState::started ||
        rt->engine.run.stopping.load(std::memory_order_acquire) != 0) {
      return Status::bad_state;
    }
    begin_stop(rt);
  }
  take_down(rt, "runtime stopped");
  event_log_record(&rt->engine.event_log.get(), MonitorEventKind::stopped, 0, 0, 0);
  log_lifecycle("runtime_stopped", kLifecycleFile, kLifecycleStoppedLine);
  return Status::ok;
}

bool lifecycle_take_down_for_destroy(Runtime* rt) noexcept {
  {
    MutexLock hold(&rt->engine.runtime_lock);
    if (rt->engine.run.state.load(std::memory_order_acquire) != RuntimeState::started ||
        rt->engine.run.stopping.load(std::memory_order_acquire) != 0) {
      return false;
    }
    begin_stop(rt);
  }
  take_down(rt, "runtime destroyed");
  return true;
}

}  // namespace vorlet::v2
