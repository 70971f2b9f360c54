#include "engine/pipe_readers.h"

#include <utility>

#include "codec/codes.h"
#include "codec/frame_splitter.h"
#include "codec/parsed_envelope.h"
#include "engine/control_apply.h"
#include "engine/deadletter_emit.h"
#include "engine/dispatcher.h"
#include "engine/engine.h"
#include "engine/event_log.h"
#include "engine/ingress.h"
#include "engine/jobs.h"
#include "engine/outcome_counts.h"
#include "engine/routing_in_place.h"
#include "pool/frame_buffer.h"
#include "sync/consumer_wait.h"
#include "sync/pipe_waiter.h"

namespace vorlet::v2 {
namespace {

bool stopping(const Engine* eng) noexcept { return eng->run.stopping.load(std::memory_order_acquire) != 0; }

// One frame from the request pipe: a response for a waiting remote
// requester answered here, when the rule lets the reader do that
// (routing_in_place.h); else queued for the dispatcher, with the reader's
// parse of it when it made one, or answered with a deadletter when the
// ingress ring refuses it.
void admit_request(Engine* eng, FrameBuffer frame, uint64_t length) noexcept {
  DeadletterReason reason = DeadletterReason::runtime_stopped;
  const char* detail = "runtime stopped before enqueue";
  if (!stopping(eng)) {
    DispatchItem offered{std::move(frame), length, IngressOrigin::host, ReplySlotRef()};
    ParsedEnvelope pe;
    bool admitted = false;
    if (length != 0 && route_in_place(eng, Router::request_reader, &offered, &pe, &admitted)) return;
    frame = std::move(offered.frame);
    // Without memory for the move the item goes without its parse, and the
    // dispatcher parses the frame.
    ParsedEnvelopePtr carried(admitted ? parsed_envelope_move_to_heap(&pe) : nullptr);
    const IngressItem item{frame.get(), length, IngressOrigin::host, nullptr, carried.get()};
    if (ingress_enqueue(eng, &item) == Status::ok) {
      (void)frame.release();  // the dispatcher owns it now
      (void)carried.release();
      return;
    }
    // Full, closed by a stop under way, or an empty frame the ring does not
    // take: all are the queue's refusal to the host.
    count_queue_rejection(eng, MonitorQueueScope::ingress, MonitorQueueRejectDetail::queue_full);
    reason = DeadletterReason::queue_rejected;
    detail = "ingress queue rejected envelope";
  }
  deadletter_emit(eng, frame.get(), length, reason, detail, eng->routes.generation(), nullptr, 0, 0, nullptr);
}

// Hands on every whole frame that was read, then sleeps until the pipe has
// more (or closes, or stop wakes it) and reads what it holds in one call.
template <class OnFrame>
void read_loop(Engine* eng, FrameSplitter* splitter, PipeWaiter* waiter, OnFrame on_frame) noexcept {
  while (!stopping(eng)) {
    void* raw = nullptr;
    uint64_t length = 0;
    const Status s = frame_splitter_next(splitter, &raw, &length);
    if (s == Status::ok) {
      on_frame(FrameBuffer(raw), length);
      continue;
    }
    if (s == Status::closed) return;  // the host closed its write end
    // io or nomem: that frame is gone, and the bytes after it are read as
    // the next.
    if (s != Status::would_block) continue;
    const PipeWait w = pipe_waiter_wait(waiter);
    if (w == PipeWait::unusable) return;
    if (w == PipeWait::woken) continue;  // stop: the loop sees the flag
    if (frame_splitter_fill(splitter) != Status::ok) pipe_waiter_pause(waiter);
  }
}

// The request reader's end at stop (or destroy), before anything is closed:
// every frame it has taken out of the pipe whole and not handed on yet is
// handed on now, without another read, and admit_request answers each, the
// runtime stopping, with a reason-8 deadletter. Frames never read stay in
// the pipe. A frame only partly read is left in the splitter: it is no
// envelope without the rest, which is still in the pipe, so it can neither
// be answered nor named in a deadletter; it goes as the frames after it go,
// with the pipe, when stop closes the read end and destroys the splitter.
// (A reader that ended on a closed pipe or an unusable waiter finds nothing
// whole here: it only waits once no whole frame is held.)
template <class OnFrame>
void hand_on_held_frames(FrameSplitter* splitter, OnFrame on_frame) noexcept {
  for (;;) {
    void* raw = nullptr;
    uint64_t length = 0;
    const Status s = frame_splitter_next_held(splitter, &raw, &length);
    if (s == Status::ok) {
      on_frame(FrameBuffer(raw), length);
    } else if (s != Status::io && s != Status::nomem) {
      return;  // nothing whole is left
    }
    // io or nomem: as in the loop, that frame is gone and the bytes after
    // it are taken as the next.
  }
}

}  // namespace

void request_pipe_reader_thread(void* engine) noexcept {
  auto* eng = static_cast<Engine*>(engine);
  const auto admit = [eng](FrameBuffer frame, uint64_t length) { admit_request(eng, std::move(frame), length); };
  read_loop(eng, eng->request_reader, &eng->request_waiter, admit);
  hand_on_held_frames(eng->request_reader, admit);
  // The dispatcher may be asleep on an empty ring: let it see the flag.
  wake_after_push(&eng->ingress.wake);
}

void control_pipe_reader_thread(void* engine) noexcept {
  auto* eng = static_cast<Engine*>(engine);
  // The apply counts and records its own outcome.
  read_loop(eng, eng->control_reader, &eng->control_waiter,
            [eng](FrameBuffer frame, uint64_t length) { (void)control_apply_envelope(eng, frame.get(), length); });
  // Control frames read ahead and not applied when stop comes are not
  // applied: they go with the splitter as those still in the pipe go with
  // the pipe (engine.h says why).
}

}  // namespace vorlet::v2
