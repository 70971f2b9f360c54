// The codes of codes.h held, at compile time, to the schemas they come from
// and to the public header's constants: a value the schema gains, or one
// the core gains past its last-value constant, fails here until codes.h,
// the schema and the header agree again.
#include "codec/codes.h"

#include "codec/schemas.h"
#include "vorlet_v2.h"

namespace vorlet::v2 {
namespace {

// Each value's number against the header's constant of its name is the
// test's to check (it reads the schema's names: header_constants_test);
// here the last values, so that the set cannot grow on one side alone.

static_assert(wire(kLastMessageKind) == transport::MessageKind_MAX, "the core knows every message kind");
static_assert(wire(kLastMessageKind) == VORLET_V2_MESSAGE_KIND_EVENT, "the header names every message kind");

static_assert(static_cast<int32_t>(wire(kLastDeliveryHint)) == transport::DeliveryHint_MAX,
              "the core knows every delivery hint");
static_assert(wire(kLastDeliveryHint) == VORLET_V2_DELIVERY_HINT_REQUIRE_REMOTE,
              "the header names every delivery hint");

static_assert(wire(kLastDeadletterReason) == transport::DeadletterReason_MAX,
              "the core knows every deadletter reason");
static_assert(wire(kLastDeadletterReason) == VORLET_V2_DEADLETTER_REASON_ONE_WAY_DROPPED_BY_POLICY,
              "the header names every deadletter reason");

static_assert(static_cast<int32_t>(wire(kLastRouteStrategy)) == control::RouteResolutionStrategy_MAX,
              "the core knows every route strategy");
static_assert(wire(kLastRouteStrategy) == VORLET_V2_ROUTE_STRATEGY_RENDEZVOUS_HASH,
              "the header names every route strategy");

// The flags are plain fields of the control schema: the header is their
// only other list.
static_assert(kRouteFlagPreferLocal == VORLET_V2_ROUTE_FLAG_PREFER_LOCAL);
static_assert(kLastRouteFlag == VORLET_V2_ROUTE_FLAG_PREFER_LOCAL, "the header names every route flag");
static_assert(kEndpointFlagLocal == VORLET_V2_ENDPOINT_FLAG_LOCAL &&
              kEndpointFlagUnavailable == VORLET_V2_ENDPOINT_FLAG_UNAVAILABLE);
static_assert(kLastEndpointFlag == VORLET_V2_ENDPOINT_FLAG_UNAVAILABLE, "the header names every endpoint flag");

}  // namespace
}  // namespace vorlet::v2
