// The schemas' codes, by the names the core uses: the transport schema's
// enumerations, the control schema's route strategies and the flags of a
// route and of an endpoint, and the kind of a terminal reply (which of the
// transport schema's two messages its bytes are). The parsed envelope, the
// deadletter codec, the tcp reply frame and the route table carry them as
// plain integers (the values arrive from peers and hosts unchecked);
// compare and store them through these names.
//
// Beside each enumeration stands its last value. Whatever must know every
// value asserts against it: codes.cpp holds it to the schema and to the
// public header's constants, names_api.cpp's name tables and each
// validation to itself. A value added after the last one fails to compile
// until the last-value constant moves to it, and then until every one of
// those places has been told.
#pragma once

#include <cstdint>

namespace vorlet::v2 {

enum class MessageKind : int32_t {
  unspecified = 0,
  request = 1,
  response = 2,
  event = 3,
};
inline constexpr MessageKind kLastMessageKind = MessageKind::event;

enum class DeliveryHint : uint32_t {
  unspecified = 0,
  router_default = 1,
  prefer_local = 2,
  require_local = 3,
  require_remote = 4,
};
inline constexpr DeliveryHint kLastDeliveryHint = DeliveryHint::require_remote;

enum class DeadletterReason : int32_t {
  unspecified = 0,
  no_active_snapshot = 1,
  route_miss = 2,
  no_responsible_host = 3,
  queue_rejected = 4,
  local_handoff_failed = 5,
  delivery_failed = 6,
  remote_transport_failed = 7,
  runtime_stopped = 8,
  invalid_envelope = 9,
  endpoint_unavailable = 10,
  remote_reply_timeout = 11,
  locality_mismatch = 12,
  expired_before_delivery = 13,
  one_way_dropped_by_policy = 14,
};
inline constexpr DeadletterReason kLastDeadletterReason = DeadletterReason::one_way_dropped_by_policy;

// How a route picks its endpoint (the control schema's
// RouteResolutionStrategy, the public header's VORLET_V2_ROUTE_STRATEGY_).
enum class RouteStrategy : uint32_t {
  unspecified = 0,  // picked as single_owner
  single_owner = 1,
  weighted_round_robin = 2,
  rendezvous_hash = 3,
};
inline constexpr RouteStrategy kLastRouteStrategy = RouteStrategy::rendezvous_hash;

// The single-bit flags of a route and of an endpoint in a route snapshot,
// each set with its last bit: a set's valid bits are every bit up to it.
inline constexpr uint32_t kRouteFlagPreferLocal = 0x1;
inline constexpr uint32_t kLastRouteFlag = kRouteFlagPreferLocal;
inline constexpr uint32_t kEndpointFlagLocal = 0x1;
inline constexpr uint32_t kEndpointFlagUnavailable = 0x2;
inline constexpr uint32_t kLastEndpointFlag = kEndpointFlagUnavailable;

// The kind of a terminal reply: the result_kind of a tcp reply frame, of a
// reply slot and of the inbound handler, and the kind an ask reports.
enum class ReplyKind : int32_t {
  none = 0,        // no result, or a failure without payload
  response = 1,    // a serialized Envelope
  deadletter = 2,  // a serialized Deadletter
};

// The number a value travels as.
constexpr int32_t wire(MessageKind kind) noexcept { return static_cast<int32_t>(kind); }
constexpr uint32_t wire(DeliveryHint hint) noexcept { return static_cast<uint32_t>(hint); }
constexpr int32_t wire(DeadletterReason reason) noexcept { return static_cast<int32_t>(reason); }
constexpr uint32_t wire(RouteStrategy strategy) noexcept { return static_cast<uint32_t>(strategy); }
constexpr int32_t wire(ReplyKind kind) noexcept { return static_cast<int32_t>(kind); }

}  // namespace vorlet::v2
