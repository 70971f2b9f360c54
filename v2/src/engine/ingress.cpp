#include "engine/ingress.h"

#include <utility>

#include "base/clock.h"
#include "codec/codes.h"
#include "codec/parsed_envelope.h"
#include "engine/consumer_wait.h"
#include "engine/deadletter_emit.h"
#include "engine/dispatcher.h"
#include "engine/engine.h"
#include "engine/host_pipe_writers.h"
#include "pool/frame_buffer.h"

namespace vorlet::v2 {
namespace {

bool stopping(const Engine* eng) noexcept { return eng->run.stopping.load(std::memory_order_acquire) != 0; }

// The cheap tests first: a dispatcher that is awake takes the push at no
// wake's cost, and only then is the clock read.
bool dispatch_on_submit(Engine* eng) noexcept {
  if (eng->ingress.wake.sleeping.load(std::memory_order_relaxed) == 0) return false;
  if (eng->remote_outbound_mode.load(std::memory_order_relaxed) != VORLET_V2_OVERLOAD_MODE_REJECT) return false;
  uint64_t now = 0;
  if (clock_monotonic_ns(&now) != 0) return false;
  // Another submit's dispatch may have ended after this clock read.
  const uint64_t last_end = eng->ingress.submit_dispatch_end_ns.load(std::memory_order_relaxed);
  return now >= last_end && now - last_end >= kSubmitDispatchGapNs;
}

// A submit call counted as dispatching while it lives, unless a stop was
// already under way when it began (entered() is false then). The counter
// is raised before the flag is read, and stop sets the flag before it
// reads the counter (ingress_await_submit_dispatches), all sequentially
// consistent: either this call sees the flag or stop sees the call.
class SubmitDispatch {
 public:
  explicit SubmitDispatch(Engine* eng) noexcept : eng_(eng) {
    eng->ingress.submit_dispatching.fetch_add(1, std::memory_order_seq_cst);
    entered_ = eng->run.stopping.load(std::memory_order_seq_cst) == 0;
  }
  ~SubmitDispatch() {
    if (eng_->ingress.submit_dispatching.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        eng_->run.stopping.load(std::memory_order_seq_cst) != 0) {
      eng_->ingress.submit_dispatching.notify_all();
    }
  }
  SubmitDispatch(const SubmitDispatch&) = delete;
  SubmitDispatch& operator=(const SubmitDispatch&) = delete;

  bool entered() const noexcept { return entered_; }

 private:
  Engine* eng_;
  bool entered_ = false;
};

// The submit's own dispatch (ingress.h). true: the envelope was dispatched,
// the frame taken. false: it goes through the ring after all, the frame
// still the caller's and *carried holding the parse when there is one.
bool submit_dispatch(Engine* eng, FrameBuffer* frame, uint64_t length, ParsedEnvelopePtr* carried) noexcept {
  const SubmitDispatch dispatching(eng);
  if (!dispatching.entered() || !ingress_all_dispatched(eng)) return false;
  ParsedEnvelope pe;
  char text[kDispatchTextCapacity];
  // An envelope that fails the checks is the dispatcher's to refuse, with
  // its texts.
  if (parsed_envelope_parse(frame->get(), length, &pe, text, sizeof text) != Status::ok ||
      parsed_envelope_validate_semantics(&pe, text, sizeof text) != Status::ok) {
    return false;
  }
  // A response may wait for room on the response pipe: the dispatcher's
  // wait, not the host's. Without room held on the deadletter pipe, so may
  // a deadletter.
  if (pe.kind != wire(MessageKind::response)) {
    HostPipeReservation room(eng, HostPipe::deadletter);
    if (room.held()) {
      {
        const DeadletterRun run(eng, &room);
        dispatch_submitted(eng, std::move(*frame), length, &pe);
      }
      uint64_t now = 0;
      if (clock_monotonic_ns(&now) == 0) eng->ingress.submit_dispatch_end_ns.store(now, std::memory_order_relaxed);
      return true;
    }
  }
  // Without memory for the move the item goes without, and the dispatcher
  // parses the frame.
  carried->reset(parsed_envelope_move_to_heap(&pe));
  return false;
}

}  // namespace

Status ingress_enqueue(Engine* eng, const IngressItem* item) noexcept {
  if (eng == nullptr || item == nullptr || item->frame == nullptr || item->length == 0) return Status::invalid_arg;
  return slot_ring_push(&eng->run, &eng->counters, &eng->ingress.ring, &eng->ingress.wake, *item,
                        Counter::ingress_depth, Counter::ingress_peak);
}

Status ingress_submit_envelope(Engine* eng, const void* bytes, uint64_t length) noexcept {
  if (eng == nullptr) return Status::invalid_arg;
  if (eng->run.accepting.load(std::memory_order_acquire) == 0) {
    return stopping(eng) ? Status::closed : Status::bad_state;
  }
  // A ring seen full refuses before the copy, which it would only free
  // again: producers that outrun the dispatcher retry at the cost of two
  // loads. The bytes are tested first and stop still answers closed, as
  // the push would.
  if (bytes != nullptr && length != 0 && !stopping(eng) && eng->ingress.ring.observed_full()) {
    eng->counters.add(Counter::queue_rejections);
    return Status::would_block;
  }
  FrameBuffer frame;
  Status s = frame_copy_from_bytes(bytes, length, &frame);
  if (s != Status::ok) return s;
  ParsedEnvelopePtr carried;
  if (dispatch_on_submit(eng) && submit_dispatch(eng, &frame, length, &carried)) return Status::ok;
  const IngressItem item{frame.get(), length, IngressOrigin::host, nullptr, carried.get()};
  s = ingress_enqueue(eng, &item);
  if (s == Status::ok) {
    (void)frame.release();  // the dispatcher owns it now
    (void)carried.release();
  } else if (s == Status::would_block) {
    eng->counters.add(Counter::queue_rejections);
  }
  return s;
}

void ingress_await_submit_dispatches(Engine* eng) noexcept {
  // A sequentially consistent read-modify-write of the flag the caller has
  // set, before the counter is read (SubmitDispatch).
  (void)eng->run.stopping.fetch_or(0, std::memory_order_seq_cst);
  for (;;) {
    const uint32_t n = eng->ingress.submit_dispatching.load(std::memory_order_seq_cst);
    if (n == 0) return;
    eng->ingress.submit_dispatching.wait(n, std::memory_order_seq_cst);
  }
}

bool ingress_try_pop(Engine* eng, IngressItem* out) noexcept {
  for (;;) {
    uint64_t depth = 0;
    if (eng->ingress.ring.take(out, 1, &depth) == 0) return false;
    eng->counters.store(Counter::ingress_depth, depth);
    eng->counters.raise_peak(Counter::ingress_peak, depth);
    if (!ring_vacancy(*out)) return true;
  }
}

uint64_t ingress_take(Engine* eng, IngressItem* out, uint64_t max) noexcept {
  return slot_ring_take(&eng->run, &eng->counters, &eng->ingress.ring, &eng->ingress.wake, out, max,
                        Counter::ingress_depth, Counter::ingress_peak);
}

bool ingress_pop(Engine* eng, IngressItem* out) noexcept { return ingress_take(eng, out, 1) == 1; }

void ingress_mark_dispatched(Engine* eng) noexcept {
  // The read index is the dispatcher's own: every position below it was
  // taken, and every item taken has been dispatched.
  eng->ingress.dispatched_through.store(eng->ingress.ring.read_index.load(std::memory_order_relaxed),
                                        std::memory_order_release);
}

bool ingress_all_dispatched(Engine* eng) noexcept {
  // dispatched_through never passes write_index: equal, nothing claimed is
  // pending.
  const uint64_t through = eng->ingress.dispatched_through.load(std::memory_order_acquire);
  return through == eng->ingress.ring.write_index.load(std::memory_order_seq_cst);
}

}  // namespace vorlet::v2
