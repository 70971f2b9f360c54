// The writer threads of the three host-bound pipes, one per pipe: each
// writes its pipe queue (host_pipe_writers.h) out to the host until the
// queue is closed and empty. The lifecycle starts and joins them
// (runtime/lifecycle.h).
#pragma once

#include "engine/host_pipes.h"
#include "platform/thread.h"

namespace vorlet::v2 {

// Thread procedures (argument: the Engine). Each reads its pipe's write
// end once, when it starts.
void delivered_request_writer_thread(void* engine) noexcept;
void response_writer_thread(void* engine) noexcept;
void deadletter_writer_thread(void* engine) noexcept;

// The writer thread of one pipe.
platform::ThreadProc host_pipe_writers_proc(HostPipe pipe) noexcept;

}  // namespace vorlet::v2
