#include "engine/host_pipe_writers.h"

#include "engine/engine.h"

namespace vorlet::v2 {
namespace {

uint32_t index_of(HostPipe pipe) noexcept { return static_cast<uint32_t>(pipe); }

void run_writer(void* engine, HostPipe pipe) noexcept {
  auto* eng = static_cast<Engine*>(engine);
  const int32_t fd = host_handles_write_fd(&eng->host_handles, pipe);
  eng->pipe_queues[index_of(pipe)]->writer_loop(fd);
}

constexpr platform::ThreadProc kWriterProcs[kHostPipeCount] = {
    delivered_request_writer_thread,
    response_writer_thread,
    deadletter_writer_thread,
};

}  // namespace

Status host_pipe_writers_push(Engine* eng, HostPipe pipe, PipeItem* item, bool keep_if_closed) noexcept {
  bool blocked = false;
  const int32_t fd = host_handles_write_fd(&eng->host_handles, pipe);
  const Status s = eng->pipe_queues[index_of(pipe)]->push(fd, item, &blocked, keep_if_closed);
  if (s == Status::ok && blocked) event_log_change_notice(&eng->event_log.get());
  return s;
}

uint64_t host_pipe_writers_push_direct_run(Engine* eng, HostPipe pipe, PipeItem* items, uint64_t count,
                                           uint64_t most_bytes) noexcept {
  if (host_handles_write_fd(&eng->host_handles, pipe) < 0) return 0;  // push refuses these
  return eng->pipe_queues[index_of(pipe)]->push_direct_run(items, count, most_bytes);
}

Status host_pipe_writers_push_direct(Engine* eng, HostPipe pipe, PipeItem* item) noexcept {
  if (host_handles_write_fd(&eng->host_handles, pipe) < 0) return Status::would_block;  // push refuses these
  return eng->pipe_queues[index_of(pipe)]->push_direct(item);
}

bool host_pipe_writers_idle(Engine* eng, HostPipe pipe) noexcept {
  return eng->pipe_queues[index_of(pipe)]->writer_idle();
}

Status host_pipe_writers_handoff(Engine* eng, HostPipe pipe, void* bytes, uint64_t length, BufferKind kind) noexcept {
  PipeItem item{bytes, length, kind};
  const Status s = host_pipe_writers_push(eng, pipe, &item);
  // Queued or given back by the queue: the item is cleared. Refused for an
  // argument: still ours, so it goes back here.
  pipe_item_release(&item);
  return s;
}

void host_pipe_writers_handoff_deadletter(Engine* eng, void* bytes, uint64_t length) noexcept {
  (void)host_pipe_writers_handoff(eng, HostPipe::deadletter, bytes, length, BufferKind::heap);
}

Status host_pipe_writers_handoff_response(Engine* eng, void* bytes, uint64_t length, BufferKind kind) noexcept {
  return host_pipe_writers_handoff(eng, HostPipe::response, bytes, length, kind);
}

HostPipeReservation::HostPipeReservation(Engine* eng, HostPipe pipe) noexcept : eng_(eng), pipe_(pipe) {
  // A queue without a write end refuses every push: nothing to hold room
  // for.
  if (!host_pipe_writers_has_queue(eng, pipe) || host_handles_write_fd(&eng->host_handles, pipe) < 0) return;
  PipeQueue* queue = &eng->pipe_queues[index_of(pipe)].get();
  if (queue->reserve() == Status::ok) queue_ = queue;
}

HostPipeReservation::~HostPipeReservation() {
  if (queue_ != nullptr) queue_->unreserve();
}

Status HostPipeReservation::handoff(void* bytes, uint64_t length, BufferKind kind) noexcept {
  if (queue_ == nullptr) return host_pipe_writers_handoff(eng_, pipe_, bytes, length, kind);
  PipeQueue* queue = queue_;
  queue_ = nullptr;
  PipeItem item{bytes, length, kind};
  const Status s = queue->push_reserved(host_handles_write_fd(&eng_->host_handles, pipe_), &item);
  pipe_item_release(&item);  // refused for an argument: still ours
  return s;
}

void delivered_request_writer_thread(void* engine) noexcept { run_writer(engine, HostPipe::delivered); }
void response_writer_thread(void* engine) noexcept { run_writer(engine, HostPipe::response); }
void deadletter_writer_thread(void* engine) noexcept { run_writer(engine, HostPipe::deadletter); }

platform::ThreadProc host_pipe_writers_proc(HostPipe pipe) noexcept { return kWriterProcs[index_of(pipe)]; }

bool host_pipe_writers_has_queue(const Engine* eng, HostPipe pipe) noexcept {
  return eng->pipe_queues[index_of(pipe)].live();
}

void host_pipe_writers_close_queue(Engine* eng, HostPipe pipe) noexcept {
  const uint32_t i = index_of(pipe);
  if (eng->pipe_queues[i].live()) eng->pipe_queues[i]->close();
}

void host_pipe_writers_close_queues(Engine* eng) noexcept {
  for (uint32_t i = 0; i < kHostPipeCount; ++i) host_pipe_writers_close_queue(eng, static_cast<HostPipe>(i));
}

void host_pipe_writers_reopen_queue(Engine* eng, HostPipe pipe) noexcept {
  const uint32_t i = index_of(pipe);
  if (eng->pipe_queues[i].live()) eng->pipe_queues[i]->reopen();
}

}  // namespace vorlet::v2
