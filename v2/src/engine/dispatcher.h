// The dispatcher: the one consumer of the ingress ring, and the one road
// every envelope takes through dispatch, whichever thread routes it
// (dispatch_envelope; who may route in the dispatcher's place, and when:
// routing_in_place.h). For each envelope it decides, in a fixed order, what
// becomes of it: a deadletter when the runtime is stopping or the envelope
// is malformed; for a response, the pending reply of a remote requester or
// the host's response pipe; for anything else, a job for the local or the
// remote worker, chosen by route resolution against the active table.
// Every refusal leaves through the one deadletter emission path.
//
// The dispatcher takes no runtime_lock: it resolves against the active
// table it retains, so no getter, apply or other caller can hold up
// routing.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "codec/parsed_envelope.h"
#include "engine/jobs.h"
#include "engine/reply_registry.h"
#include "engine/routing_in_place.h"
#include "pool/frame_buffer.h"
#include "routing/route_resolution.h"

namespace vorlet::v2 {

struct Engine;

// The size of the dispatcher's text buffer: parser, semantic and
// resolution messages are at most 127 bytes.
inline constexpr uint64_t kDispatchTextCapacity = 128;

// The envelope's admission to dispatch, on every road into it: parsed into
// *out, then held to the envelope's own rules. ok, or the failing step's
// status with *detail (may be NULL) the step's message from text when it
// wrote one, else its fallback: "invalid envelope" for a parse,
// "invalid envelope semantics" for a rule. text (may be NULL with a
// capacity of 0) is emptied first.
Status envelope_admit(const void* frame, uint64_t length, ParsedEnvelope* out, char* text, uint64_t capacity,
                      const char** detail) noexcept;

// The deadletter reason of a failed resolution: invalid_arg (the route or
// envelope cannot be resolved at all) -> invalid_envelope; otherwise by the
// failure kind: endpoint_unavailable, locality_mismatch, else
// delivery_failed.
DeadletterReason route_failure_reason(Status status, RouteFailureKind kind) noexcept;

// What became of a response offered to the remote requester registered
// under its correlation_id.
enum class RequesterAnswer {
  // Nobody is registered under it: the frame stays the caller's, for the
  // host's response pipe.
  none,
  // The requester's wait takes it: the frame is the reply slot's.
  answered,
  // The requester had given up (timed out, or its peer left) before the
  // response could complete its slot: the response is dropped as late,
  // counted and recorded. The frame is released, or kept by the slot for
  // nobody until its last release.
  late,
};

// The road's step for a response, valid by the envelope's rules: offered to
// the remote requester registered under its correlation_id. Answered or
// late is decided under the reply slot's mutex against the requester's
// giving up, so every response taken for a requester has exactly one of
// the two outcomes.
RequesterAnswer dispatcher_answer_requester(Engine* eng, FrameBuffer* frame, uint64_t length,
                                            const char* correlation_id) noexcept;

// An envelope in dispatch, as an ingress item holds it, in holders that
// give back whatever no job, queue or slot takes.
struct DispatchItem {
  FrameBuffer frame;
  uint64_t length = 0;
  IngressOrigin origin = IngressOrigin::host;
  ReplySlotRef slot;  // a remote origin's
};

enum class Dispatched {
  // Taken to its end: routed, matched, handed to the host or deadlettered;
  // the item is left empty.
  done,
  // A response nobody waits for, offered by a router that may not wait for
  // the host: nothing was done, and the item is still the caller's.
  declined,
};

// The one road into dispatch, for the dispatcher and every router in its
// place. pe: the envelope's admitted parse (envelope_admit), which may be
// emptied (moved into a job); NULL: the item is parsed and checked here,
// and one that fails is deadlettered. nothing_behind: nothing waits behind
// the item in the dispatcher's batch or its ring.
Dispatched dispatch_envelope(Engine* eng, Router by, DispatchItem* item, ParsedEnvelope* pe,
                             bool nothing_behind = false) noexcept;

// The dispatcher's step for one popped item: dispatch_envelope with the
// parse it carries, if any. Takes everything the item owns.
void dispatch_item(Engine* eng, IngressItem* item, bool nothing_behind = false) noexcept;

// The dispatcher's loop: items are taken and dispatched until the ingress
// ring is empty and the runtime is stopping.
void dispatcher_run(Engine* eng) noexcept;

// The dispatcher's thread procedure (argument: the Engine): the loop, once
// the start that launched it has settled.
void dispatcher_thread(void* engine) noexcept;

}  // namespace vorlet::v2
