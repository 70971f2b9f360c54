// The ingress: how envelopes enter the runtime and reach the dispatcher.
// Its producers are the submit call (and the ask client through it), the
// request pipe reader and the inbound remote request handler, which push
// without a lock; its one consumer is the dispatcher, which takes without
// one (the ring and how stop is decided: sync/rings.h, sync/consumer_wait.h). It
// stands apart from dispatcher.*, which decides what becomes of an item, so
// that a producer includes only this.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "engine/jobs.h"

namespace vorlet::v2 {

struct Engine;

// Pushes a copy of *item; on ok the ring owns its frame and slot reference
// and the dispatcher is woken. invalid_arg: NULL engine, no frame or
// length 0; closed: stopping; would_block: full. On a refusal everything
// stays with the caller.
Status ingress_enqueue(Engine* eng, const IngressItem* item) noexcept;

// The submit call: copies the bytes into a frame buffer and pushes it as a
// host item. invalid_arg (NULL engine; NULL bytes or length 0 once
// accepting), bad_state (not started yet), closed (stopping or stopped),
// nomem (no frame buffer), would_block (full; counted in queue_rejections).
// The state test comes before any test of the bytes; a ring already seen
// full answers would_block before a frame buffer is taken.
//
// Where the push would only wake a sleeping dispatcher for this one
// envelope, the call routes the envelope itself and answers ok, when and
// as the rule lets a submit (routing_in_place.h). The envelope then meets
// what it would have met on the ring, in the same order, but the ingress
// gauges never see it.
Status ingress_submit_envelope(Engine* eng, const void* bytes, uint64_t length) noexcept;

// The consumer's pop, without a lock and without sleeping: false when the
// ring is empty. For destroy's drain and for tests.
bool ingress_try_pop(Engine* eng, IngressItem* out) noexcept;
// The dispatcher's loop step: up to max items (at least 1) moved to out[]
// in push order, sleeping while there is none; 0 when the ring is empty
// and the runtime is stopping (then the dispatcher ends). Their slots are
// free again on return: the caller owns the items.
uint64_t ingress_take(Engine* eng, IngressItem* out, uint64_t max) noexcept;
// The same for one item: false where the take returns 0.
bool ingress_pop(Engine* eng, IngressItem* out) noexcept;

// The dispatcher, once every item it has taken is dispatched to its end.
void ingress_mark_dispatched(Engine* eng) noexcept;
// Whether every item pushed so far (a producer's own included) has been
// dispatched to its end: none is queued, being written or in the
// dispatcher's hands. What the caller does next then comes after all of
// it, as if it had gone through the ring. A snapshot: another producer may
// push at once.
bool ingress_all_dispatched(Engine* eng) noexcept;

}  // namespace vorlet::v2
