#include "engine/inbound_requests.h"

#include <cstring>
#include <optional>
#include <utility>

#include "base/alloc.h"
#include "base/clock.h"
#include "base/text.h"
#include "codec/codes.h"
#include "codec/parsed_envelope.h"
#include "engine/deadletter_emit.h"
#include "engine/dispatcher.h"
#include "engine/engine.h"
#include "engine/event_log.h"
#include "engine/ingress.h"
#include "engine/jobs.h"
#include "engine/outcome_counts.h"
#include "engine/reply_registry.h"
#include "engine/routing_in_place.h"
#include "pool/frame_buffer.h"

namespace vorlet::v2 {
namespace {

constexpr uint32_t kDefaultWaitMs = 1000;

// The handler's out-arguments, and the ways it answers through them.
struct Answer {
  int32_t* kind;
  uint8_t** reply;
  uint64_t* reply_length;
  int32_t* reason;
  char* text;  // NULL when text_capacity is 0
  uint64_t text_capacity;

  // No result yet: kind none, no reply, reason delivery_failed, no text.
  void clear() const noexcept {
    *kind = wire(ReplyKind::none);
    *reply = nullptr;
    *reply_length = 0;
    *reason = wire(DeadletterReason::delivery_failed);
    if (text_capacity > 0) text[0] = '\0';
  }

  // The handler's own refusal: a deadletter for the request bytes. When it
  // cannot be built, `fallback` is returned with kind none.
  Status deadletter(const uint8_t* payload, uint64_t length, DeadletterReason why, const char* detail,
                    uint64_t generation, Status fallback) const noexcept {
    void* bytes = nullptr;
    uint64_t built = 0;
    if (deadletter_bytes_build(payload, length, why, detail, generation, nullptr, 0, 0, &bytes, &built) !=
        Status::ok) {
      rt_free(bytes);
      return fallback;
    }
    *kind = wire(ReplyKind::deadletter);
    *reply = static_cast<uint8_t*>(bytes);
    *reply_length = built;
    return Status::ok;
  }

  // The slot's result, handed out in a copy of the caller's (the slot's
  // payload goes back either way).
  Status result(ReplyKind got, void* payload, uint64_t length) const noexcept {
    if (payload != nullptr && length > 0) {
      void* copy = rt_malloc(length);
      if (copy == nullptr) {
        reply_payload_release(got, payload);
        *reason = wire(DeadletterReason::delivery_failed);
        return Status::nomem;
      }
      std::memcpy(copy, payload, length);
      *reply = static_cast<uint8_t*>(copy);
      *reply_length = length;
    }
    reply_payload_release(got, payload);
    *kind = wire(got);
    if (got == ReplyKind::none) return Status::bad_state;  // failed without a result, such as by stop
    return Status::ok;
  }
};

// The envelope's checks, then the remote transport's own rule: a request
// with a message_id. A value: what the handler returns (a deadletter
// answered, or the status of a deadletter that could not be built).
std::optional<Status> refuse_unless_request(const uint8_t* payload, uint64_t length, ParsedEnvelope* parsed,
                                            const Answer& answer) noexcept {
  const char* detail = nullptr;
  const Status admitted = envelope_admit(payload, length, parsed, answer.text, answer.text_capacity, &detail);
  if (admitted != Status::ok) {
    return answer.deadletter(payload, length, DeadletterReason::invalid_envelope, detail, 0, admitted);
  }
  const char* message_id = parsed->message_id;
  if (parsed->kind == wire(MessageKind::request) && message_id != nullptr && message_id[0] != '\0') {
    return std::nullopt;
  }
  detail = "invalid envelope semantics";
  if (answer.text_capacity > 0) {
    text_copy_bounded(answer.text, answer.text_capacity,
                      parsed->kind != wire(MessageKind::request) ? "remote transport accepts request envelopes only"
                                                                 : "remote request missing message_id");
    detail = answer.text;
  }
  return answer.deadletter(payload, length, DeadletterReason::invalid_envelope, detail, 0, Status::invalid_arg);
}

// A new slot, registered under the request's message_id; *slot holds the
// handler's reference.
Status register_request(ReplyRegistry* registry, const char* message_id, ReplySlotRef* slot,
                        const Answer& answer) noexcept {
  slot->reset(reply_slot_create());
  if (!*slot) return Status::nomem;
  const Status registered = reply_registry_register(registry, message_id, slot->get());
  if (registered == Status::bad_state && answer.text_capacity > 0 && answer.text[0] == '\0') {
    text_copy_bounded(answer.text, answer.text_capacity, "duplicate pending remote message_id");
  }
  return registered;
}

// The copy of the request, with its slot and parse, on its way: routed
// here in the dispatcher's place when the rule lets the listener
// (routing_in_place.h), else pushed for the dispatcher. ok, or the push's
// refusal with everything given back.
Status hand_on(Engine* eng, FrameBuffer frame, uint64_t length, uint32_t wait_ms, ReplySlot* slot,
               ParsedEnvelope* parsed) noexcept {
  // When the handler's wait will end: a relay of the request on to another
  // runtime gets no budget past it.
  uint64_t now = 0;
  if (clock_monotonic_ns(&now) == 0) slot->deadline_ns = deadline_add_ms(now, wait_ms);
  // The item's reference travels with it.
  reply_slot_retain(slot);
  DispatchItem offered{std::move(frame), length, IngressOrigin::remote, ReplySlotRef(slot)};
  bool admitted = true;  // by refuse_unless_request
  if (route_in_place(eng, Router::listener, &offered, parsed, &admitted)) return Status::ok;
  // So does the parse: the frame holds the payload byte for byte, so the
  // dispatcher need not parse it again. Without memory for the move the
  // item goes without, and the dispatcher parses the frame.
  ParsedEnvelopePtr carried(parsed_envelope_move_to_heap(parsed));
  const IngressItem item{offered.frame.get(), length, IngressOrigin::remote, slot, carried.get()};
  const Status pushed = ingress_enqueue(eng, &item);
  if (pushed == Status::ok) {
    // The dispatcher owns them now.
    (void)offered.frame.release();
    (void)offered.slot.release();
    (void)carried.release();
  }
  return pushed;
}

// A request the ingress refused (a copy beyond the peers' budget is refused
// as a full ring refuses it): answered with a deadletter.
Status answer_refusal(Engine* eng, const uint8_t* payload, uint64_t length, ReplySlot* slot, Status refused,
                      const Answer& answer) noexcept {
  reply_registry_remove(&eng->reply_registry.get(), slot);
  // The generation is read without runtime_lock, which nothing on the data
  // path takes.
  const uint64_t generation = eng->routes.generation();
  DeadletterReason why = DeadletterReason::runtime_stopped;
  const char* detail = "runtime stopped before enqueue";
  if (refused == Status::would_block) {
    count_queue_rejection(eng, MonitorQueueScope::ingress, MonitorQueueRejectDetail::queue_full);
    why = DeadletterReason::queue_rejected;
    detail = "ingress queue rejected remote envelope";
  }
  return answer.deadletter(payload, length, why, detail, generation, refused);
}

// The wait for the request's terminal result, and what each end of it
// answers.
Status await_result(Engine* eng, ReplySlot* slot, uint32_t wait_ms, InboundWatch* watch,
                    const Answer& answer) noexcept {
  ReplyRegistry* registry = &eng->reply_registry.get();
  ReplyKind got = ReplyKind::none;
  void* result = nullptr;
  uint64_t result_length = 0;
  const ReplyWatch peer{watch != nullptr ? watch->connection : platform::kNoSocket,
                        watch != nullptr ? watch->wake : nullptr};
  const Status waited = reply_slot_wait(slot, wait_ms, &got, &result, &result_length, answer.reason, answer.text,
                                        answer.text_capacity, &peer);
  if (waited == Status::closed) {
    // The peer left: nobody to answer. The id stays known, as after a
    // timeout, so that a late response is dropped.
    reply_registry_abandon(registry, slot);
    watch->peer_left = true;
    return Status::closed;
  }
  if (waited == Status::would_block) {
    *answer.reason = wire(DeadletterReason::remote_reply_timeout);
    eng->counters.add(Counter::remote_reply_timeouts);
    event_log_record(&eng->event_log.get(), MonitorEventKind::remote_reply_timeout, 0, 0, 1);
    // The id stays known, so that a late response is dropped; the item's
    // reference goes with whatever stage discards it.
    reply_registry_abandon(registry, slot);
    return Status::io;
  }
  if (waited != Status::ok) {
    reply_registry_remove(registry, slot);
    return Status::io;
  }
  return answer.result(got, result, result_length);
}

}  // namespace

Status inbound_requests_handle(void* context, const uint8_t* payload, uint64_t length, uint32_t timeout_ms,
                               int32_t* kind, uint8_t** reply, uint64_t* reply_length, int32_t* reason, char* text,
                               uint64_t text_capacity, InboundWatch* watch) noexcept {
  if (context == nullptr || payload == nullptr || kind == nullptr || reply == nullptr || reply_length == nullptr ||
      reason == nullptr || length == 0) {
    return Status::invalid_arg;
  }
  auto* eng = static_cast<Engine*>(context);
  const Answer answer{kind, reply, reply_length, reason, text, text != nullptr ? text_capacity : 0};
  answer.clear();

  ParsedEnvelope parsed;
  if (const std::optional<Status> refused = refuse_unless_request(payload, length, &parsed, answer)) return *refused;

  // The handler's reference, for its wait.
  ReplySlotRef slot;
  const Status registered = register_request(&eng->reply_registry.get(), parsed.message_id, &slot, answer);
  if (registered != Status::ok) return registered;

  // The copy counts against the peers' budget until its buffer is
  // released, wherever the request then is; a request that does not fit is
  // refused as a full ring refuses it.
  FrameBuffer frame;
  Status handed = frame_copy_charged(&eng->limits.peer_frames, payload, length, &frame);
  if (handed != Status::ok && handed != Status::would_block) {
    reply_registry_remove(&eng->reply_registry.get(), slot.get());
    return handed;
  }
  const uint32_t wait_ms = timeout_ms == 0 ? kDefaultWaitMs : timeout_ms;
  if (handed == Status::ok) handed = hand_on(eng, std::move(frame), length, wait_ms, slot.get(), &parsed);
  if (handed != Status::ok) return answer_refusal(eng, payload, length, slot.get(), handed, answer);
  return await_result(eng, slot.get(), wait_ms, watch, answer);
}

}  // namespace vorlet::v2
