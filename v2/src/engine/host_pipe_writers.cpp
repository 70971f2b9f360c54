#include "engine/host_pipe_writers.h"

#include "engine/deadletter_emit.h"
#include "engine/event_log.h"

namespace vorlet::v2 {
namespace {

uint32_t index_of(HostPipe pipe) noexcept { return static_cast<uint32_t>(pipe); }

PipeQueue& queue_of(const HostPipeParts& pipes, HostPipe pipe) noexcept { return pipes.queues[index_of(pipe)].get(); }

// The response run open on this thread, if any.
thread_local ResponseRun* t_response_run = nullptr;

}  // namespace

Status host_pipe_writers_push(const HostPipeParts& pipes, HostPipe pipe, PipeItem* item, bool keep_if_closed) noexcept {
  bool blocked = false;
  const int32_t fd = host_handles_write_fd(pipes.handles, pipe);
  const Status s = queue_of(pipes, pipe).push(fd, item, &blocked, keep_if_closed);
  if (s == Status::ok && blocked) event_log_change_notice(&pipes.event_log->get());
  return s;
}

uint64_t host_pipe_writers_push_direct_run(const HostPipeParts& pipes, HostPipe pipe, PipeItem* items, uint64_t count,
                                           uint64_t most_bytes) noexcept {
  if (host_handles_write_fd(pipes.handles, pipe) < 0) return 0;  // push refuses these
  return queue_of(pipes, pipe).push_direct_run(items, count, most_bytes);
}

uint64_t host_pipe_writers_write_own_run(const HostPipeParts& pipes, HostPipe pipe, PipeItem* items, uint64_t count,
                                         PipeQueue::RunGoesOn goes_on, void* arg) noexcept {
  if (host_handles_write_fd(pipes.handles, pipe) < 0) return 0;  // push refuses these
  const PipeQueue::OwnRun run = queue_of(pipes, pipe).write_own_run(items, count, goes_on, arg);
  for (uint64_t i = 0; i < run.waited; ++i) event_log_change_notice(&pipes.event_log->get());
  return run.went;
}

Status host_pipe_writers_push_direct(const HostPipeParts& pipes, HostPipe pipe, PipeItem* item) noexcept {
  if (host_handles_write_fd(pipes.handles, pipe) < 0) return Status::would_block;  // push refuses these
  return queue_of(pipes, pipe).push_direct(item);
}

Status host_pipe_writers_handoff(const HostPipeParts& pipes, HostPipe pipe, void* bytes, uint64_t length,
                                 BufferKind kind) noexcept {
  PipeItem item{bytes, length, kind};
  const Status s = host_pipe_writers_push(pipes, pipe, &item);
  // Queued or given back by the queue: the item is cleared. Refused for an
  // argument: still ours, so it goes back here.
  pipe_item_release(&item);
  return s;
}

void host_pipe_writers_handoff_deadletter(const HostPipeParts& pipes, void* bytes, uint64_t length) noexcept {
  (void)host_pipe_writers_handoff(pipes, HostPipe::deadletter, bytes, length, BufferKind::heap);
}

Status host_pipe_writers_handoff_response(const HostPipeParts& pipes, void* bytes, uint64_t length,
                                          BufferKind kind) noexcept {
  return host_pipe_writers_handoff(pipes, HostPipe::response, bytes, length, kind);
}

ResponseRun::ResponseRun(const HostPipeParts& pipes) noexcept : pipes_(pipes) { t_response_run = this; }

ResponseRun::~ResponseRun() {
  flush();
  t_response_run = nullptr;
}

void ResponseRun::add(void* bytes, uint64_t length, BufferKind kind) noexcept {
  // At most one of the thread's two runs holds frames at a time (see
  // DeadletterRun::add): the deadletters held go first.
  deadletter_run_flush();
  if (count_ == kMost) flush();
  items_[count_++] = PipeItem{bytes, length, kind};
}

void ResponseRun::flush() noexcept {
  // Taken out first: the deadletter run flushed below may flush this one.
  PipeItem items[kMost];
  const uint64_t n = count_;
  for (uint64_t i = 0; i < n; ++i) items[i] = items_[i];
  count_ = 0;
  uint64_t i = n >= 2 ? host_pipe_writers_push_direct_run(pipes_, HostPipe::response, items, n,
                                                          platform::kPipeBufferBytes)
                      : 0;
  if (i == n) return;
  // What is left may wait for room: the deadletters held go first.
  deadletter_run_flush();
  for (; i < n; ++i) {
    (void)host_pipe_writers_handoff_response(pipes_, items[i].buffer, items[i].length, items[i].kind);
  }
}

void response_run_handoff(const HostPipeParts& pipes, void* bytes, uint64_t length, BufferKind kind) noexcept {
  if (t_response_run != nullptr) {
    t_response_run->add(bytes, length, kind);
    return;
  }
  // The push may wait for the host: the deadletters held go first.
  deadletter_run_flush();
  (void)host_pipe_writers_handoff_response(pipes, bytes, length, kind);
}

void response_run_flush() noexcept {
  if (t_response_run != nullptr) t_response_run->flush();
}

HostPipeReservation::HostPipeReservation(const HostPipeParts& pipes, HostPipe pipe) noexcept
    : pipes_(pipes), pipe_(pipe) {
  // A queue without a write end refuses every push: nothing to hold room
  // for.
  if (!host_pipe_writers_has_queue(pipes, pipe) || host_handles_write_fd(pipes.handles, pipe) < 0) return;
  PipeQueue* queue = &queue_of(pipes, pipe);
  if (queue->reserve() == Status::ok) queue_ = queue;
}

HostPipeReservation::~HostPipeReservation() {
  if (queue_ != nullptr) queue_->unreserve();
}

Status HostPipeReservation::handoff(void* bytes, uint64_t length, BufferKind kind) noexcept {
  if (queue_ == nullptr) return host_pipe_writers_handoff(pipes_, pipe_, bytes, length, kind);
  PipeQueue* queue = queue_;
  queue_ = nullptr;
  PipeItem item{bytes, length, kind};
  const Status s = queue->push_reserved(host_handles_write_fd(pipes_.handles, pipe_), &item);
  pipe_item_release(&item);  // refused for an argument: still ours
  return s;
}

bool host_pipe_writers_has_queue(const HostPipeParts& pipes, HostPipe pipe) noexcept {
  return pipes.queues[index_of(pipe)].live();
}

void host_pipe_writers_close_queue(const HostPipeParts& pipes, HostPipe pipe) noexcept {
  if (host_pipe_writers_has_queue(pipes, pipe)) queue_of(pipes, pipe).close();
}

void host_pipe_writers_close_queues(const HostPipeParts& pipes) noexcept {
  for (uint32_t i = 0; i < kHostPipeCount; ++i) host_pipe_writers_close_queue(pipes, static_cast<HostPipe>(i));
}

void host_pipe_writers_reopen_queue(const HostPipeParts& pipes, HostPipe pipe) noexcept {
  if (host_pipe_writers_has_queue(pipes, pipe)) queue_of(pipes, pipe).reopen();
}

}  // namespace vorlet::v2
