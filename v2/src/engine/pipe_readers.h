// The two runtime threads that read what the host writes: the request pipe
// reader turns each frame into an ingress item (or answers a waiting
// remote requester with a response itself, when the rule lets it:
// routing_in_place.h), the control pipe reader applies each control
// envelope. Both read through the frame splitter that start made for
// their pipe, and sleep on their pipe waiter until it has bytes.
//
// A reader ends when the runtime is stopping, when the host closes its
// write end between frames (the runtime stays started and receives nothing
// more on that pipe), or when its waiter is not usable. Stopping, it reads
// nothing more; the request reader first answers every whole frame it has
// read and not handed on with a reason-8 deadletter, while the control
// reader applies none of those it holds (engine.h says why).
#pragma once

namespace vorlet::v2 {

// Thread procedures; the argument is the Engine.
void request_pipe_reader_thread(void* engine) noexcept;
void control_pipe_reader_thread(void* engine) noexcept;

}  // namespace vorlet::v2
