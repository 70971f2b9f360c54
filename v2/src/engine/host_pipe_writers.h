// The runtime's three host-bound pipe queues: how a frame for the host is
// queued, the hand-offs by which every stage passes a finished response or
// deadletter to the host, and how the queues are closed. Each queue's
// writer thread (host_pipe_writer_threads.h) writes it out; the lifecycle
// starts and joins the writers (runtime/lifecycle.h): stop and destroy
// close the queues, join the writers, then close the write ends, so the
// host reads every queued frame and then end of file.
#pragma once

#include <cstdint>

#include "base/in_place.h"
#include "base/status.h"
#include "engine/host_pipes.h"
#include "engine/pipe_queue.h"
#include "platform/pipe.h"

namespace vorlet::v2 {

struct EventLog;

// What the hand-offs work on, borrowed from the engine that holds it: the
// host handle set (each pipe's write end), the three pipe queues, and the
// event log, whose change notice a push that had to wait gives.
struct HostPipeParts {
  HostHandleSet* handles;
  InPlace<PipeQueue>* queues;  // kHostPipeCount of them, indexed by HostPipe
  InPlace<EventLog>* event_log;

  // From the engine (engine.h), so that a stage passes its Engine* as it
  // is; a template, so that this header needs nothing of the engine but
  // the names of these three members.
  template <class Holder>
  HostPipeParts(Holder* holder) noexcept  // NOLINT(google-explicit-constructor): converts by design
      : handles(&holder->host_handles), queues(holder->pipe_queues), event_log(&holder->event_log) {}
};

// Queues a buffer for the host on one pipe, with that pipe's gauges,
// waiting while its queue is full. A push that had to wait gives a monitor
// change notice, so a host that reads too slowly hears of it. Ownership as
// PipeQueue::push: on ok and bad_state *item is cleared (queued, or given
// back); on invalid_arg (e.g. the write end is already closed) the item is
// untouched and still the caller's, who releases it (pipe_item_release).
// With keep_if_closed a closed queue also leaves the item with the caller.
Status host_pipe_writers_push(const HostPipeParts& pipes, HostPipe pipe, PipeItem* item,
                              bool keep_if_closed = false) noexcept;

// The leading frames of items that go straight on one pipe together in one
// write (PipeQueue::push_direct_run): how many went, their items cleared;
// 0 when none did (the caller then pushes them one by one). most_bytes as
// there: a longer run may be cut, its rest queued.
uint64_t host_pipe_writers_push_direct_run(const HostPipeParts& pipes, HostPipe pipe, PipeItem* items, uint64_t count,
                                           uint64_t most_bytes = platform::kPipeAtomicWriteBytes) noexcept;
// Frames a producer writes on one pipe itself, waiting for room in the
// pipe as it needs (PipeQueue::write_own_run): how many went, their items
// cleared; 0 when the pipe could not be had (the write end already closed
// included), the caller then pushes them one by one. Each frame that
// waited gives a monitor change notice, as a push that waited does.
uint64_t host_pipe_writers_write_own_run(const HostPipeParts& pipes, HostPipe pipe, PipeItem* items, uint64_t count,
                                         PipeQueue::RunGoesOn goes_on, void* arg) noexcept;
// One frame straight on one pipe, only when a push would write it that way
// (PipeQueue::push_direct): ok when it went, its item cleared; would_block
// otherwise (the write end already closed included), the item untouched
// and still the caller's. Never waits, never queues, gives no notice.
Status host_pipe_writers_push_direct(const HostPipeParts& pipes, HostPipe pipe, PipeItem* item) noexcept;

// Puts a buffer on a host-bound pipe queue, waiting while it is full (a
// wait gives a monitor change notice). Takes ownership on every path: a
// buffer the queue refuses (closed, or the write end already closed) is
// given back by its kind. ok, or the refusal: bad_state (closed) or
// invalid_arg (no write end, an empty buffer).
Status host_pipe_writers_handoff(const HostPipeParts& pipes, HostPipe pipe, void* bytes, uint64_t length,
                                 BufferKind kind) noexcept;

// A serialized deadletter (heap block) to the deadletter pipe; no caller
// acts on a refusal.
void host_pipe_writers_handoff_deadletter(const HostPipeParts& pipes, void* bytes, uint64_t length) noexcept;
// A serialized envelope to the response pipe, given back by kind when
// refused.
Status host_pipe_writers_handoff_response(const HostPipeParts& pipes, void* bytes, uint64_t length,
                                          BufferKind kind) noexcept;

// While one is open on a thread, the responses that thread hands to the
// response pipe (response_run_handoff) wait in it and go to the pipe
// together, in the order handed, when it flushes or closes: in one write
// when the pipe is idle, rather than one write (and one wake of the host)
// each. The dispatcher opens one per batch of items, and flushes it before
// it hands on anything that another thread may put on the response pipe
// after these (a remote job, a local one whose frame goes there), so the
// host reads them in the order it would have without the run. Not nested.
// Adding to it flushes the thread's DeadletterRun first, and adding to
// that run flushes this one, so at most one of the two holds frames at a
// time: a flush that waits for room on one pipe never has the other's
// frames in its hands, and neither pipe's frames wait behind a host that
// waits for them. At stop the run is flushed with its batch, before the dispatcher
// ends and so before the queues close.
class ResponseRun {
 public:
  explicit ResponseRun(const HostPipeParts& pipes) noexcept;
  ~ResponseRun();
  ResponseRun(const ResponseRun&) = delete;
  ResponseRun& operator=(const ResponseRun&) = delete;

  // Takes the frame (given back by kind if the queue refuses it); a full
  // run is flushed first.
  void add(void* bytes, uint64_t length, BufferKind kind) noexcept;
  // Hands what it holds to the response pipe now.
  void flush() noexcept;

 private:
  static constexpr uint64_t kMost = 32;
  HostPipeParts pipes_;
  PipeItem items_[kMost];
  uint64_t count_ = 0;
};

// Into the run open on the calling thread, or, with none open, straight to
// the response pipe (host_pipe_writers_handoff_response, which may wait).
// Takes the buffer on every path.
void response_run_handoff(const HostPipeParts& pipes, void* bytes, uint64_t length, BufferKind kind) noexcept;
// Flushes the run open on the calling thread, if there is one.
void response_run_flush() noexcept;

// Room for one frame held on one host-bound queue (PipeQueue::reserve), so
// that the hand-off which uses it never waits for the host: a router in
// the dispatcher's place whose deadletter would go to the host holds it on
// the deadletter pipe (routing_in_place.h). Given back when it goes out of
// scope unused.
class HostPipeReservation {
 public:
  HostPipeReservation(const HostPipeParts& pipes, HostPipe pipe) noexcept;
  ~HostPipeReservation();
  HostPipeReservation(const HostPipeReservation&) = delete;
  HostPipeReservation& operator=(const HostPipeReservation&) = delete;

  // Whether the room is held (still unused).
  bool held() const noexcept { return queue_ != nullptr; }
  // As host_pipe_writers_handoff, in the room held (which it uses up); once
  // it is used, as host_pipe_writers_handoff itself.
  Status handoff(void* bytes, uint64_t length, BufferKind kind) noexcept;

 private:
  HostPipeParts pipes_;
  HostPipe pipe_;
  PipeQueue* queue_ = nullptr;  // while the room is held
};

// Whether the pipe's queue was built (create can fail before).
bool host_pipe_writers_has_queue(const HostPipeParts& pipes, HostPipe pipe) noexcept;
// Closes one queue: its writer writes out what is queued and ends.
void host_pipe_writers_close_queue(const HostPipeParts& pipes, HostPipe pipe) noexcept;
void host_pipe_writers_close_queues(const HostPipeParts& pipes) noexcept;
// Opens a closed queue again; only once its writer is joined and while no
// producer runs (a start that failed undoes its close with it).
void host_pipe_writers_reopen_queue(const HostPipeParts& pipes, HostPipe pipe) noexcept;

}  // namespace vorlet::v2
