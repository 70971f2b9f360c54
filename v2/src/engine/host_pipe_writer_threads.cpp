/*
 * Each of the three thread procedures runs its pipe queue's writer loop on the Engine it is given,
 * with the pipe's write end read once when the thread starts. A table maps each pipe to its
 * procedure.
 */
#include "engine/host_pipe_writer_threads.h"

#include "engine/engine.h"

namespace vorlet::v2 {
namespace {

uint32_t index_of(HostPipe pipe) noexcept { return static_cast<uint32_t>(pipe); }

void run_writer(void* engine, HostPipe pipe) noexcept {
  auto* eng = static_cast<Engine*>(engine);
  const int32_t fd = host_handles_write_fd(&eng->host_handles, pipe);
  eng->pipe_queues[index_of(pipe)]->writer_loop(fd);
}

// Indexed by the pipe's numeric value, so its entries must stay in the order of HostPipe's values.
constexpr platform::ThreadProc kWriterProcs[kHostPipeCount] = {
    delivered_request_writer_thread,
    response_writer_thread,
    deadletter_writer_thread,
};

}  // namespace

void delivered_request_writer_thread(void* engine) noexcept { run_writer(engine, HostPipe::delivered); }
void response_writer_thread(void* engine) noexcept { run_writer(engine, HostPipe::response); }
void deadletter_writer_thread(void* engine) noexcept { run_writer(engine, HostPipe::deadletter); }

platform::ThreadProc host_pipe_writers_proc(HostPipe pipe) noexcept { return kWriterProcs[index_of(pipe)]; }

}  // namespace vorlet::v2
