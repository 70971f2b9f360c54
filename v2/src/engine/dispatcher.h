// The dispatcher: the one consumer of the ingress ring. For each item it
// decides, in a fixed order, what becomes of the envelope: a deadletter when
// the runtime is stopping or the envelope is malformed; for a response, the
// pending reply of a remote requester or the host's response pipe; for
// anything else, a job for the local or the remote worker, chosen by route
// resolution against the active table. Every refusal leaves through the
// one deadletter emission path.
//
// While the dispatcher has nothing in hand (ingress_all_dispatched), three
// producers do its part for an item themselves instead of waking it: the
// inbound handler for a peer's request, the request pipe reader for a
// host's response to a waiting peer, and, while the dispatcher sleeps, the
// submit call for a host's envelope (ingress.h). What the item then meets
// is what it would have met on the ring.
//
// The dispatcher takes no runtime_lock: it resolves against the active
// table it retains, so no getter, apply or other caller can hold up
// routing.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "engine/deadletter_emit.h"
#include "engine/event_log.h"
#include "engine/remote_admission.h"
#include "engine/route_resolution.h"
#include "pool/frame_buffer.h"

namespace vorlet::v2 {

struct Engine;
struct IngressItem;
struct ParsedEnvelope;

// The size of the dispatcher's text buffer: parser, semantic and
// resolution messages are at most 127 bytes.
inline constexpr uint64_t kDispatchTextCapacity = 128;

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

// A response, valid by the envelope's rules, for the remote requester
// registered under its correlation_id. Answered or late is decided under
// the reply slot's mutex against the requester's giving up, so every
// response taken for a requester has exactly one of the two outcomes. The
// dispatcher's step for every such response, and the request pipe
// reader's when nothing is ahead of it in the ingress.
RequesterAnswer dispatcher_answer_requester(Engine* eng, FrameBuffer* frame, uint64_t length,
                                            const char* correlation_id) noexcept;

// Who dispatches an item: the dispatcher, or a thread in its place (the
// inbound handler, a submit call), which must not wait on the host: for
// it, remote admission drops no queued job to make room (their deadletters
// may wait for room on the host's pipe), whatever mode is in force.
enum class DispatchBy { dispatcher, stand_in };

// Processes one popped item to its end: routed, matched, handed to the host
// or deadlettered. Takes everything the item owns. nothing_behind: nothing
// is queued behind it, so that a local delivery may be written to the
// host's pipe here rather than by the local worker, when that worker sleeps
// idle.
void dispatch_item(Engine* eng, IngressItem* item, bool nothing_behind = false,
                   DispatchBy by = DispatchBy::dispatcher) noexcept;

// The submit call's own dispatch of a host's envelope (ingress.h), as
// dispatch_item would dispatch it alone, with the parse the call made: it
// passed both checks and is not a response, so it is routed. Takes the
// frame; pe may be emptied (moved into a job).
void dispatch_submitted(Engine* eng, FrameBuffer frame, uint64_t length, ParsedEnvelope* pe) noexcept;

// The dispatcher's loop: items are taken and dispatched until the ingress
// ring is empty and the runtime is stopping.
void dispatcher_run(Engine* eng) noexcept;

// The dispatcher's thread procedure (argument: the Engine): the loop, once
// the start that launched it has settled.
void dispatcher_thread(void* engine) noexcept;

}  // namespace vorlet::v2
