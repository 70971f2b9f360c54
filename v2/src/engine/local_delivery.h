// Local delivery: hands an envelope whose target resolved to a local
// endpoint to the host. The router of the envelope (the dispatcher, or one
// in its place: routing_in_place.h) pushes jobs onto the local delivery
// ring (both of its ends are here); the local worker pops them, passes the
// envelope through the local delivery gate and queues the job's own frame
// buffer on the delivered-request pipe (when the host asked for it) or on
// the response pipe: the bytes that entered are the bytes the host reads,
// with no copy. What cannot be handed over becomes a deadletter.
// A lone job the worker would only be woken for is written by the thread
// that routed it instead, where the rule lets that router
// (local_delivery_try_direct).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/alloc.h"
#include "base/status.h"
#include "platform/pipe.h"

namespace vorlet::v2 {

struct Engine;
struct LocalJob;

// The local delivery gate, owned by the runtime. Start opens it before any
// thread runs and stop closes it after the local worker and every router
// in the dispatcher's place have ended, so it refuses nothing while either
// runs.
struct LocalDeliveryAdapter {
  // A spin lock over changes of open; contenders sleep in an atomic wait.
  std::atomic<uint8_t> lock{0};
  std::atomic<uint8_t> open{0};  // 1 while local delivery is allowed
};

// A closed gate; nullptr on exhaustion. Released with local_gate_destroy.
LocalDeliveryAdapter* local_gate_create() noexcept;
void local_gate_destroy(LocalDeliveryAdapter* gate) noexcept;  // NULL-safe
// invalid_arg for NULL.
Status local_gate_open(LocalDeliveryAdapter* gate) noexcept;
void local_gate_close(LocalDeliveryAdapter* gate) noexcept;  // NULL-safe

// ok while the gate is open; invalid_arg for NULL, bad_state when closed.
Status local_gate_admits(const LocalDeliveryAdapter* gate) noexcept;

// Copies the envelope into a new heap block held by *out. invalid_arg for
// NULL arguments, bad_state when the gate is closed, nomem. The timeout
// travels with the job and is not used here.
Status local_gate_copy(LocalDeliveryAdapter* gate, const void* bytes, uint64_t length, int32_t timeout_ms,
                       HeapBlock* out) noexcept;

// A router's push of a local job; on ok the ring owns the job and the
// local worker is woken. invalid_arg: NULL engine or job, no frame or
// length 0; closed: stopping; would_block: full. On a refusal the job stays
// with the caller.
Status local_delivery_enqueue(Engine* eng, LocalJob* job) noexcept;

// A router's hand-over of a job the local worker would deliver at once
// (for a router the rule lets write to the pipe: routing_in_place.h): when
// the worker sleeps with no job queued or in its hands, the runtime is not
// stopping and the pipe takes the frame straight away (its queue empty,
// its writer idle, room in the pipe), the router writes it there itself,
// and no thread is woken to do it. true: delivered, as local_deliver
// delivers (the job, now without its frame, stays the caller's, who frees
// it). false: nothing was done; the caller pushes the job as usual. Such a
// job never enters the ring, so local_delivery_depth and _peak do not see
// it.
bool local_delivery_try_direct(Engine* eng, LocalJob* job) noexcept;

// The local worker's loop step: the next job, sleeping while there is none;
// NULL when the ring is empty and the runtime is stopping (then the worker
// ends). The caller owns the job.
LocalJob* local_delivery_pop(Engine* eng) noexcept;

// The most jobs whose frames the local worker writes on the pipe together,
// in one write where the pipe has room (and one wake of the host) instead
// of one each, and the most bytes of such a run, prefixes included: as much
// as the pipe holds, so that mid-size frames go many to a write too.
inline constexpr uint64_t kLocalRunMost = 32;
inline constexpr uint64_t kLocalRunBytes = platform::kPipeBufferBytes;

// After local_delivery_pop gave a job: the jobs right behind it in the
// ring, taken without waiting, for as long as their frames and those
// before them fit in kLocalRunBytes. The last one taken may be the first
// that does not fit. Up to max; the caller owns them.
uint64_t local_delivery_take_run(Engine* eng, const LocalJob* first, LocalJob** out, uint64_t max) noexcept;

// Delivers one job (the worker's step): to the host's pipe, or as a
// deadletter. The job stays the caller's, who frees it.
void local_deliver(Engine* eng, LocalJob* job) noexcept;

// Delivers jobs in order as local_deliver delivers each, except that the
// worker writes their frames on the pipe itself, together, when nothing is
// queued there and its writer is idle (PipeQueue::write_own_run): it waits
// for room in the pipe as often as it needs, where a push would hand what
// the pipe cannot take yet to the writer thread. Once such a write has
// waited, a job not yet begun is checked again before it goes, so that a
// wait cannot carry the next job past a stop; a frame begun is finished.
// What cannot go that way is pushed job by job, each checked again just
// before its push. A batch with a one-way request of a remote requester,
// which is answered once handed over, goes job by job as pushes hand them,
// so that the answer does not wait for the host to read what is ahead of
// it. The jobs stay the caller's.
void local_deliver_batch(Engine* eng, LocalJob* const* jobs, uint64_t count) noexcept;

// The local worker's thread procedure (argument: the Engine). It ends when
// its ring is empty and the runtime is stopping; every job it comes to
// after the stopping flag was set becomes a runtime_stopped deadletter.
void local_delivery_thread(void* engine) noexcept;

}  // namespace vorlet::v2
