/*
 * Holds the strategy table, each strategy's pick, and the refusal helper that resolution hands to
 * the picks. Each entry pairs a wire value with its name, what a route needs to use it, and its
 * pick. route_strategy_find indexes the table directly by wire value. The static asserts make that
 * indexing sound by requiring entry i to hold wire value i and the table to cover every value up
 * to the last. Picks refuse through RouteRefusal, so kind and text are set the same way whichever
 * strategy refuses.
 */
#include "routing/route_strategies.h"

#include <cstring>
#include <iterator>

#include "base/text.h"
#include "vorlet_v2.h"

namespace vorlet::v2 {
namespace {

bool is_available(const EndpointDesc& e) noexcept { return (e.flags & kEndpointFlagUnavailable) == 0; }

// The owner and no other: a single-owner route never falls back.
Status pick_owner(const StrategyPickInput& in, const RouteRefusal& refuse, uint64_t* index) noexcept {
  // Reads endpoints[0] without a count check: resolution refuses a route without endpoints before
  // any pick. Under the unspecified strategy, endpoints after the first are never chosen.
  const EndpointDesc& owner = in.route->endpoints[0];
  // An owner already tried by a failover is refused as unavailable, so the failover stops here.
  if (!is_available(owner) || endpoint_list_contains(in.excluded, in.excluded_count, owner.host, owner.port) != 0) {
    return refuse(Status::bad_state, RouteFailureKind::endpoint_unavailable, "single-owner endpoint is unavailable");
  }
  *index = 0;
  return Status::ok;
}

// In turn by weight, among the available local endpoints when the envelope
// or the route prefers them and there is one.
Status pick_weighted_round_robin(const StrategyPickInput& in, const RouteRefusal&, uint64_t* index) noexcept {
  const uint32_t hint = in.view->delivery_hint;
  // The route flag alone is enough to prefer local endpoints. local_only is passed only when an
  // available local endpoint exists; otherwise all endpoints compete.
  const bool wants_local = hint == wire(DeliveryHint::prefer_local) || hint == wire(DeliveryHint::require_local) ||
                           (in.route->flags & kRouteFlagPreferLocal) != 0;
  *index = route_pick_weighted_round_robin(in.route, wants_local && in.local_available, in.excluded, in.excluded_count);
  return Status::ok;
}

// By the envelope's value of the route's key header.
Status pick_rendezvous(const StrategyPickInput& in, const RouteRefusal& refuse, uint64_t* index) noexcept {
  const char* key = envelope_header_value(in.view, in.route->route_key_hint);
  // An empty header value counts as missing. A NULL key hint makes the lookup return NULL, and the
  // message then names an empty header.
  if (key == nullptr || key[0] == '\0') return refuse.missing_key(in.route->route_key_hint);
  *index = route_pick_rendezvous(in.route, key, in.excluded, in.excluded_count);
  return Status::ok;
}

// An unspecified strategy picks as single owner but, unlike it, takes a
// route of several endpoints.
constexpr RouteStrategyEntry kStrategies[] = {
    {RouteStrategy::unspecified, "unspecified", false, false, pick_owner},
    {RouteStrategy::single_owner, "single_owner", false, true, pick_owner},
    {RouteStrategy::weighted_round_robin, "weighted_round_robin", false, false, pick_weighted_round_robin},
    {RouteStrategy::rendezvous_hash, "rendezvous_hash", true, false, pick_rendezvous},
};

// A constexpr loop, so that the order check below runs at compile time.
constexpr bool every_entry_in_wire_order() noexcept {
  for (uint32_t i = 0; i < std::size(kStrategies); ++i) {
    if (wire(kStrategies[i].strategy) != i) return false;
  }
  return true;
}

static_assert(std::size(kStrategies) == wire(kLastRouteStrategy) + 1, "a strategy without its entry");
static_assert(every_entry_in_wire_order(), "entry i is the strategy of wire value i");
static_assert(wire(RouteStrategy::unspecified) == VORLET_V2_ROUTE_STRATEGY_UNSPECIFIED &&
                  wire(RouteStrategy::single_owner) == VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER &&
                  wire(RouteStrategy::weighted_round_robin) == VORLET_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN &&
                  wire(RouteStrategy::rendezvous_hash) == VORLET_V2_ROUTE_STRATEGY_RENDEZVOUS_HASH,
              "the header's strategy constants are the wire values");

}  // namespace

Status RouteRefusal::operator()(Status s, RouteFailureKind kind, const char* message) const noexcept {
  if (kind_out != nullptr) *kind_out = kind;
  if (message != nullptr) text_copy_bounded(text, text_cap, message);
  return s;
}

Status RouteRefusal::missing_key(const char* hint) const noexcept {
  if (kind_out != nullptr) *kind_out = RouteFailureKind::no_eligible_endpoint;
  // Without a text buffer only the kind is set; the status is still invalid_arg.
  if (text == nullptr || text_cap == 0) return Status::invalid_arg;
  const char* const parts[] = {"missing route key header '", hint != nullptr ? hint : "", "'"};
  uint64_t len = 0;
  for (const char* part : parts) {
    // Each part gets what is left of text_cap - 1 after the parts before it. Once a part is cut,
    // the rest are dropped, so no closing quote follows a cut hint.
    const uint64_t room = text_cap - 1 - len;
    const uint64_t n = std::strlen(part);
    const uint64_t kept = utf8_cut_length(part, n, room);
    std::memcpy(text + len, part, kept);
    len += kept;
    if (kept < n) break;  // cut here; nothing after the cut
  }
  text[len] = '\0';
  return Status::invalid_arg;
}

std::span<const RouteStrategyEntry> route_strategies() noexcept { return kStrategies; }

// A wire value at or past the table's four entries gives NULL, for resolution and for the table
// build alike.
const RouteStrategyEntry* route_strategy_find(uint32_t strategy) noexcept {
  return strategy < std::size(kStrategies) ? &kStrategies[strategy] : nullptr;
}

}  // namespace vorlet::v2
