#include "engine/ingress.h"

#include "codec/parsed_envelope.h"
#include "engine/dispatcher.h"
#include "engine/engine.h"
#include "engine/queue_wait.h"
#include "engine/routing_in_place.h"
#include "pool/frame_buffer.h"

namespace vorlet::v2 {
namespace {

bool stopping(const Engine* eng) noexcept { return eng->run.stopping.load(std::memory_order_acquire) != 0; }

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
  DispatchItem offered;
  Status s = frame_copy_from_bytes(bytes, length, &offered.frame);
  if (s != Status::ok) return s;
  offered.length = length;
  ParsedEnvelope pe;
  bool admitted = false;
  if (route_in_place(eng, Router::submit, &offered, &pe, &admitted)) return Status::ok;
  // Without memory for the move the item goes without its parse, and the
  // dispatcher parses the frame.
  ParsedEnvelopePtr carried(admitted ? parsed_envelope_move_to_heap(&pe) : nullptr);
  const IngressItem item{offered.frame.get(), length, IngressOrigin::host, nullptr, carried.get()};
  s = ingress_enqueue(eng, &item);
  if (s == Status::ok) {
    (void)offered.frame.release();  // the dispatcher owns it now
    (void)carried.release();
  } else if (s == Status::would_block) {
    eng->counters.add(Counter::queue_rejections);
  }
  return s;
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
