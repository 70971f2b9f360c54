#include "engine/local_delivery.h"

#include <cstring>
#include <new>

#include "codec/frame_io.h"
#include "engine/engine.h"
#include "engine/host_pipe_writers.h"
#include "engine/jobs.h"
#include "engine/queue_wait.h"
#include "platform/pipe.h"

namespace vorlet::v2 {
namespace {

void set_open(LocalDeliveryAdapter* gate, uint8_t open) noexcept {
  while (gate->lock.exchange(1, std::memory_order_acquire) == 1) gate->lock.wait(1, std::memory_order_relaxed);
  gate->open.store(open, std::memory_order_release);
  gate->lock.store(0, std::memory_order_release);
  gate->lock.notify_all();
}

}  // namespace

LocalDeliveryAdapter* local_gate_create() noexcept { return new (std::nothrow) LocalDeliveryAdapter(); }

void local_gate_destroy(LocalDeliveryAdapter* gate) noexcept { delete gate; }

Status local_gate_open(LocalDeliveryAdapter* gate) noexcept {
  if (gate == nullptr) return Status::invalid_arg;
  set_open(gate, 1);
  return Status::ok;
}

void local_gate_close(LocalDeliveryAdapter* gate) noexcept {
  if (gate != nullptr) set_open(gate, 0);
}

Status local_gate_admits(const LocalDeliveryAdapter* gate) noexcept {
  if (gate == nullptr) return Status::invalid_arg;
  return gate->open.load(std::memory_order_acquire) == 1 ? Status::ok : Status::bad_state;
}

Status local_gate_copy(LocalDeliveryAdapter* gate, const void* bytes, uint64_t length, int32_t timeout_ms,
                       HeapBlock* out) noexcept {
  (void)timeout_ms;
  if (gate == nullptr || bytes == nullptr || out == nullptr) return Status::invalid_arg;
  if (local_gate_admits(gate) != Status::ok) return Status::bad_state;
  out->reset();
  HeapBlock copy(rt_malloc(length));
  if (!copy) return Status::nomem;
  std::memcpy(copy.get(), bytes, length);
  *out = std::move(copy);
  return Status::ok;
}

Status local_delivery_enqueue(Engine* eng, LocalJob* job) noexcept {
  if (eng == nullptr || job == nullptr || job->frame == nullptr || job->length == 0) return Status::invalid_arg;
  // Counted before the worker can see it, so that the count never runs
  // below the jobs it holds.
  eng->local.jobs_outstanding.fetch_add(1, std::memory_order_relaxed);
  const Status s = slot_ring_push(&eng->run, &eng->counters, &eng->local.ring, &eng->local.wake, job,
                                  Counter::local_delivery_depth, Counter::local_delivery_peak);
  if (s != Status::ok) eng->local.jobs_outstanding.fetch_sub(1, std::memory_order_relaxed);
  return s;
}

LocalJob* local_delivery_pop(Engine* eng) noexcept {
  LocalJob* job = nullptr;
  if (slot_ring_take(&eng->run, &eng->counters, &eng->local.ring, &eng->local.wake, &job, 1,
                     Counter::local_delivery_depth, Counter::local_delivery_peak) == 0) {
    return nullptr;
  }
  return job;
}

namespace {

// Before a job's frame goes to the host: false when the job became a
// deadletter instead.
bool local_admit(Engine* eng, LocalJob* job) noexcept {
  if (eng->run.stopping.load(std::memory_order_acquire) != 0) {
    job_fail(eng, *job, DeadletterReason::runtime_stopped, "runtime stopped before local delivery");
    return false;
  }
  if (job->frame == nullptr || local_gate_admits(eng->local_adapter) != Status::ok) {
    job_fail(eng, *job, DeadletterReason::local_handoff_failed, "local delivery adapter failed");
    return false;
  }
  return true;
}

// The whole envelope, as it entered, goes on the delivered-request pipe
// when the host asked for it, else among the responses. No one but the
// host reads these bytes again, so the job's frame buffer itself goes.
HostPipe local_pipe(Engine* eng) noexcept {
  return host_handles_delivered_enabled(&eng->host_handles) ? HostPipe::delivered : HostPipe::response;
}

// After the job's frame went to the pipe (the pipe owns it now). Delivered:
// a remote requester's entry stays registered for the host's response;
// only the job's reference goes with the job. A one-way request gets no
// response, so its requester is answered now, as delivered, instead of
// holding the peer's listener until it times out.
void local_handed_over(Engine* eng, LocalJob* job) noexcept {
  job->frame = nullptr;
  if (job->one_way != 0 && job->reply_slot != nullptr) {
    reply_registry_remove(&eng->reply_registry.get(), job->reply_slot);
    reply_slot_complete(job->reply_slot, ReplyKind::response, 0, nullptr, 0, nullptr);
  }
}

// The usual hand-over of one admitted job: queued for the pipe's writer
// (or written straight out by the queue); a refused push leaves the frame
// with the job, for the deadletter.
void local_push(Engine* eng, HostPipe pipe, LocalJob* job) noexcept {
  PipeItem item{job->frame, job->length, BufferKind::frame};
  if (host_pipe_writers_push(eng, pipe, &item, true) != Status::ok) {
    job_fail(eng, *job, DeadletterReason::runtime_stopped, "runtime stopped before local host handoff");
    return;
  }
  local_handed_over(eng, job);
}

}  // namespace

bool local_delivery_try_direct(Engine* eng, LocalJob* job) noexcept {
  // Whatever would make the worker deadletter the job, or wait, leaves it
  // to the worker: the job then meets exactly what it met before.
  if (eng->run.stopping.load(std::memory_order_acquire) != 0) return false;
  // Only a sleeping worker would cost a wake. One still awake after its
  // last job (polling its ring) takes this one at no such cost, and goes on
  // writing bursts many frames to a write while the dispatcher routes.
  if (eng->local.wake.sleeping.load(std::memory_order_relaxed) == 0) return false;
  // Acquire: the worker's last hand-over, through the pipe queue's mutex,
  // comes before this write.
  if (eng->local.jobs_outstanding.load(std::memory_order_acquire) != 0) return false;
  if (job->frame == nullptr || job->length == 0 || local_gate_admits(eng->local_adapter) != Status::ok) return false;
  PipeItem item{job->frame, job->length, BufferKind::frame};
  if (host_pipe_writers_push_direct(eng, local_pipe(eng), &item) != Status::ok) return false;
  local_handed_over(eng, job);
  return true;
}

void local_deliver(Engine* eng, LocalJob* job) noexcept {
  if (local_admit(eng, job)) local_push(eng, local_pipe(eng), job);
}

uint64_t local_delivery_take_run(Engine* eng, const LocalJob* first, LocalJob** out, uint64_t max) noexcept {
  uint64_t bytes = kFramePrefixBytes + first->length;
  // Nothing behind it, or a frame that fills a run alone.
  if (bytes >= kLocalRunBytes || eng->local.ring.count() == 0) return 0;
  uint64_t n = 0;
  while (n < max) {
    if (slot_ring_try_take(&eng->counters, &eng->local.ring, &out[n], 1, Counter::local_delivery_depth,
                           Counter::local_delivery_peak) == 0) {
      break;
    }
    const uint64_t framed = kFramePrefixBytes + out[n++]->length;
    if (framed > kLocalRunBytes - bytes) break;
    bytes += framed;
  }
  return n;
}

namespace {

constexpr uint64_t kCacheLineBytes = 64;

// The frames were written on the producer's core: the pipe's copy would
// wait for each line of them in turn. Asked for all at once, they arrive
// together.
void prefetch_run(const PipeItem* items, uint64_t count) noexcept {
  uint64_t left = kLocalRunBytes;
  for (uint64_t i = 0; i < count && left > 0; ++i) {
    const auto* bytes = static_cast<const char*>(items[i].buffer);
    const uint64_t n = items[i].length < left ? items[i].length : left;
    for (uint64_t at = 0; at < n; at += kCacheLineBytes) __builtin_prefetch(bytes + at);
    left -= n;
  }
}

// Whether a run that waited for room goes on with its next job.
bool still_running(void* engine) noexcept {
  return static_cast<Engine*>(engine)->run.stopping.load(std::memory_order_acquire) == 0;
}

// A one-way request of a remote requester is answered as soon as it is
// handed over. A batch with one goes as pushes hand it (what the pipe
// cannot take yet is queued for the writer), so that its requester is not
// held until the host reads the frames before it.
bool answered_on_handover(const LocalJob* job) noexcept { return job->one_way != 0 && job->reply_slot != nullptr; }

}  // namespace

void local_deliver_batch(Engine* eng, LocalJob* const* jobs, uint64_t count) noexcept {
  if (count > kLocalRunMost) count = kLocalRunMost;
  for (uint64_t i = 0; i < count; ++i) {
    if (!answered_on_handover(jobs[i])) continue;
    for (uint64_t k = 0; k < count; ++k) local_deliver(eng, jobs[k]);
    return;
  }
  LocalJob* admitted[kLocalRunMost];
  PipeItem items[kLocalRunMost];
  uint64_t n = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (!local_admit(eng, jobs[i])) continue;
    admitted[n] = jobs[i];
    items[n] = PipeItem{jobs[i]->frame, jobs[i]->length, BufferKind::frame};
    ++n;
  }
  if (n == 0) return;
  prefetch_run(items, n);
  uint64_t i = host_pipe_writers_write_own_run(eng, local_pipe(eng), items, n, still_running, eng);
  for (uint64_t k = 0; k < i; ++k) local_handed_over(eng, admitted[k]);
  // The rest one by one, each checked again: the write before may have
  // waited for room while a stop began.
  for (; i < n; ++i) local_deliver(eng, admitted[i]);
}

void local_delivery_thread(void* engine) noexcept {
  auto* eng = static_cast<Engine*>(engine);
  LocalJob* jobs[kLocalRunMost];
  while ((jobs[0] = local_delivery_pop(eng)) != nullptr) {
    const uint64_t n = 1 + local_delivery_take_run(eng, jobs[0], jobs + 1, kLocalRunMost - 1);
    // A lone frame the pipe takes whole goes as a push writes it: straight
    // on an idle pipe under the queue's mutex, else to the writer.
    if (n == 1 && kFramePrefixBytes + jobs[0]->length <= platform::kPipeAtomicWriteBytes) {
      local_deliver(eng, jobs[0]);
    } else {
      local_deliver_batch(eng, jobs, n);
    }
    for (uint64_t i = 0; i < n; ++i) const LocalJobPtr done{jobs[i]};
    eng->local.jobs_outstanding.fetch_sub(n, std::memory_order_release);
  }
}

}  // namespace vorlet::v2
