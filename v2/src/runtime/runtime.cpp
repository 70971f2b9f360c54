// Create and destroy of the runtime object. Both are ordered step lists;
// components join them at their places. Every teardown step is guarded, so
// destroy also takes down a half-built object.
#include "runtime/runtime.h"

#include <new>

#include "base/alloc.h"
#include "base/text.h"
#include "engine/control_apply.h"
#include "engine/host_pipe_writers.h"
#include "engine/inbound_requests.h"
#include "engine/ingress.h"
#include "engine/jobs.h"
#include "engine/limits.h"
#include "engine/local_delivery.h"
#include "engine/log.h"
#include "engine/routing_in_place.h"
#include "routing/route_table_ref.h"
#include "runtime/lifecycle.h"
#include "tcp/tcp_adapter.h"

namespace vorlet::v2 {
namespace {

// The final teardown: each part is released only when it was built, in
// reverse order of building.
void release_parts(Runtime* rt) noexcept {
  ring_free(&rt->engine.ingress.ring);
  ring_free(&rt->engine.local.ring);
  ring_free(&rt->engine.remote.ring);
  // Every job was freed (back here) before destroy.
  job_free_list_clear(&rt->engine.local.jobs);
  job_free_list_clear(&rt->engine.remote.jobs);
  for (auto& queue : rt->engine.pipe_queues) queue.destroy();
  // The active snapshot, installed after create, and its kept texts.
  rt->engine.routes.clear();
  // The credential table, each secret wiped before it is freed.
  auth_state_clear(&rt->auth);

  rt->engine.reply_registry.destroy();
  rt->engine.event_log.destroy();
  rt_free(rt->options.option_text_a);
  rt_free(rt->options.option_text_b);
  rt->options.option_text_a = nullptr;
  rt->options.option_text_b = nullptr;
}

void free_block(Runtime* rt) noexcept {
  rt->~Runtime();
  rt_aligned_free(rt);
}

// Builds the parts in order. nomem when a ring or a pipe queue cannot be
// had; throws only what a constructor throws.
Status build(Runtime* rt, const vorlet_v2_RuntimeOptions& options) {
  Engine& eng = rt->engine;
  // The locks and wake condition variables are members, built with the
  // object; the event log (stamping from the counters, ringing the host
  // handles' doorbell) and the reply registry come first.
  eng.event_log.construct(&eng.counters, &eng.host_handles);
  eng.reply_registry.construct();
  // Nobody else sees the object yet: the locks are taken only so that the
  // fields they guard are written as everywhere else.
  MutexLock config(&eng.runtime_lock);
  MutexLock remote(&eng.remote.lock);

  // Limits and defaults.
  limits_init(&eng.limits, options.queue_capacity);
  eng.configured_ingress_mode = 0;
  eng.configured_local_delivery_mode = 0;
  eng.configured_remote_outbound_mode = 0;
  eng.configured_reply_reserve_slots = 0;
  eng.ingress_mode.store(0, std::memory_order_relaxed);
  eng.local_delivery_mode.store(0, std::memory_order_relaxed);
  eng.remote_outbound_mode.store(0, std::memory_order_relaxed);
  eng.reply_reserve_slots.store(0, std::memory_order_relaxed);
  auth_state_init(&rt->auth, &eng.event_log.get(), &eng.run);

  // The three rings, all of the same capacity (at least 2).
  const uint64_t ring_slots = limit_ring_slots(eng.limits.queue_capacity);
  Status s = ring_init(&eng.ingress.ring, ring_slots);
  if (s == Status::ok) s = ring_init(&eng.local.ring, ring_slots);
  if (s == Status::ok) s = ring_init(&eng.remote.ring, ring_slots);
  if (s != Status::ok) return s;
  // Jobs alive at once: a full ring, one in the dispatcher's hand, one in
  // the worker's, and one that admission is moving.
  constexpr uint64_t kJobsBeyondRing = 3;
  job_free_list_init(&eng.local.jobs, eng.local.ring.capacity + kJobsBeyondRing);
  job_free_list_init(&eng.remote.jobs, eng.remote.ring.capacity() + kJobsBeyondRing);

  // The three host-bound pipe queues.
  const PipeGauges gauges[kHostPipeCount] = {
      {&eng.counters[Counter::delivered_pipe_depth], &eng.counters[Counter::delivered_pipe_peak],
       &eng.counters[Counter::delivered_pipe_blocked], &eng.counters[Counter::delivered_pipe_direct_writes]},
      {&eng.counters[Counter::response_pipe_depth], &eng.counters[Counter::response_pipe_peak],
       &eng.counters[Counter::response_pipe_blocked], &eng.counters[Counter::response_pipe_direct_writes]},
      {&eng.counters[Counter::deadletter_pipe_depth], &eng.counters[Counter::deadletter_pipe_peak],
       &eng.counters[Counter::deadletter_pipe_blocked], &eng.counters[Counter::deadletter_pipe_direct_writes]},
  };
  for (uint32_t i = 0; i < kHostPipeCount; ++i) {
    PipeQueue& queue = eng.pipe_queues[i].construct();
    s = queue.init(eng.limits.pipe_queue_capacity, gauges[i]);
    if (s != Status::ok) return s;
  }

  // The host handle set (nothing opened); then the local delivery adapter,
  // the TCP adapter (idle until start), the pipe waiters, the dubbing registry.
  host_handles_init(&eng.host_handles);
  eng.local_adapter = local_gate_create();
  eng.tcp_adapter = tcp_adapter_create();
  rt->inbound_handler = inbound_requests_handle;
  pipe_waiter_init(&eng.request_waiter);
  pipe_waiter_init(&eng.control_waiter);
  dubbing_registry_init(&rt->dubbing, &eng.event_log.get(), &eng.run);

  // Flags and counters start at zero (the block is zero-filled).
  rt->start_thread = platform::start_thread;
  eng.run.accepting.store(0, std::memory_order_relaxed);
  eng.run.stopping.store(0, std::memory_order_relaxed);
  eng.run.state.store(RuntimeState::created, std::memory_order_release);

  // Option texts.
  rt->options.option_text_a = text_dup(options.option_text_a);
  rt->options.option_text_b = text_dup(options.option_text_b);
  return Status::ok;
}

// Destroy's drain of one job ring, once its worker has ended: every job
// still queued fails as runtime_stopped.
template <class JobPtr, class RingOfJobs>
void drain_jobs(Runtime* rt, RingOfJobs* ring, const char* detail) noexcept {
  typename JobPtr::pointer popped = nullptr;
  while (ring->try_pop(&popped)) {
    const JobPtr job(popped);
    if (job) job_fail(&rt->engine, *job, DeadletterReason::runtime_stopped, detail);
  }
}

// What is still queued when the runtime goes: remote items fail their
// reply slots, local and remote jobs become runtime_stopped deadletters
// ("runtime destroyed before ..."); everything is released.
void drain_rings_at_destroy(Runtime* rt) noexcept {
  IngressItem item{};
  while (ingress_try_pop(&rt->engine, &item)) {
    if (item.reply_slot != nullptr) {
      reply_slot_complete(item.reply_slot, ReplyKind::none, wire(DeadletterReason::runtime_stopped), nullptr, 0,
                          "runtime destroyed before remote request processing");
    }
    ingress_item_discard(&item);
  }
  drain_jobs<LocalJobPtr>(rt, &rt->engine.local.ring, "runtime destroyed before local delivery");
  drain_jobs<RemoteJobPtr>(rt, &rt->engine.remote.ring, "runtime destroyed before remote delivery");
}

// The parts without which a built runtime is destroyed again.
bool complete(const Runtime* rt) noexcept {
  return rt->engine.local_adapter != nullptr && rt->engine.tcp_adapter != nullptr &&
         rt->options.option_text_a != nullptr && rt->options.option_text_b != nullptr;
}

}  // namespace

Runtime* runtime_create(const vorlet_v2_RuntimeOptions* options) noexcept {
  if (options == nullptr) return nullptr;
  void* block = rt_aligned_calloc(64, 1, sizeof(Runtime));
  if (block == nullptr) return nullptr;
  // Value-initialisation on the zeroed block: every InPlace slot starts not
  // live, every atomic at 0. Nothing here can throw.
  Runtime* rt = ::new (block) Runtime();
  bool built = false;
  try {
    built = build(rt, *options) == Status::ok && complete(rt);
  } catch (...) {
    built = false;
  }
  if (!built) {
    // Every teardown step is guarded, so destroy undoes exactly what exists.
    runtime_destroy(rt);
    return nullptr;
  }
  rt->options.option_flag = options->option_flag != 0 ? 1 : 0;
  log_lifecycle("runtime_created", kLifecycleFile, kLifecycleCreatedLine);
  return rt;
}

void runtime_destroy(Runtime* rt) noexcept {
  if (rt == nullptr) return;
  // A started runtime goes down as stop takes it down: the routers in the
  // dispatcher's place finish, then the threads end, each before any part
  // it reads is closed or freed. What follows then finds every thread
  // ended, as after a stop.
  (void)lifecycle_take_down_for_destroy(rt);

  rt->engine.run.stopping.store(1, std::memory_order_release);
  tcp_adapter_interrupt(rt->engine.tcp_adapter);
  // The threads end in stop's order.
  lifecycle_wake_threads(rt);
  stand_ins_await(&rt->engine);
  lifecycle_join_consumers(rt);

  lifecycle_stop_pipe_waiters(rt);

  if (rt->engine.reply_registry.live()) reply_registry_fail_all(&rt->engine.reply_registry.get(), "runtime destroyed");

  lifecycle_destroy_frame_readers(rt);

  // The TCP listener ends before its adapter and the gate it reads go.
  if (rt->engine.tcp_adapter != nullptr) {
    tcp_adapter_stop(rt->engine.tcp_adapter);
    tcp_adapter_destroy(rt->engine.tcp_adapter);
    rt->engine.tcp_adapter = nullptr;
  }
  local_gate_destroy(rt->engine.local_adapter);
  rt->engine.local_adapter = nullptr;

  // What is still queued becomes deadletters. A pipe queue whose writer
  // never ran would keep them anyway, and once full would hold destroy
  // forever: it is closed first, so they are given back instead.
  for (HostPipe pipe : {HostPipe::delivered, HostPipe::response, HostPipe::deadletter}) {
    if (!lifecycle_writer_started(rt, pipe)) host_pipe_writers_close_queue(&rt->engine, pipe);
  }
  if (rt->engine.reply_registry.live()) drain_rings_at_destroy(rt);

  // The writers write out what is queued, then end; only then are the
  // runtime's ends closed, each once.
  lifecycle_writers_finish(rt);
  host_handles_close_all(&rt->engine.host_handles);
  release_parts(rt);
  free_block(rt);
}

}  // namespace vorlet::v2
