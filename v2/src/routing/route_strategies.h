// The routing strategies, one entry each in one table (route_strategies.cpp):
// its wire value and name, what a route must have to use it, and how it
// picks the endpoint. route_table_build refuses a route its strategy's entry
// does not accept, and route resolution picks through the entry, so that a
// strategy's rule and its pick are written together. A value added to
// RouteStrategy (codec/codes.h) fails to compile until the table has its
// entry.
#pragma once

#include <cstdint>
#include <span>

#include "base/status.h"
#include "codec/codes.h"
#include "routing/route_resolution.h"
#include "routing/route_table.h"

namespace vorlet::v2 {

// How resolution refuses: sets the failure kind (when asked for), writes
// the reason (when a text is given, cut to text_cap - 1) and hands back the
// status.
struct RouteRefusal {
  RouteFailureKind* kind_out;
  char* text;
  uint64_t text_cap;

  // A refusal with this kind and text (NULL: the text is left alone).
  Status operator()(Status s, RouteFailureKind kind, const char* message) const noexcept;
  // "missing route key header '<hint>'", cut as one text would be:
  // invalid_arg, no_eligible_endpoint.
  Status missing_key(const char* hint) const noexcept;
};

// What a strategy's pick reads: the route and the envelope, the endpoints
// already tried (a failover's), and whether the route has a local endpoint
// that is available.
struct StrategyPickInput {
  RouteRecord* route;
  const EnvelopeRouting* view;
  const EndpointKey* excluded;
  uint64_t excluded_count;
  bool local_available;
};

// A strategy's pick: ok with *index set (route->endpoint_count when no
// endpoint is eligible), or what refuse returned.
using StrategyPick = Status (*)(const StrategyPickInput& in, const RouteRefusal& refuse, uint64_t* index) noexcept;

struct RouteStrategyEntry {
  RouteStrategy strategy;
  const char* name;         // as vorlet_v2_route_strategy_name names it
  bool needs_route_key;     // a route_key_hint that is not empty
  bool needs_one_endpoint;  // exactly one endpoint
  StrategyPick pick;
};

// Every strategy, entry i the one whose wire value is i.
std::span<const RouteStrategyEntry> route_strategies() noexcept;

// The entry of the strategy with that wire value; NULL when none has it.
const RouteStrategyEntry* route_strategy_find(uint32_t strategy) noexcept;

}  // namespace vorlet::v2
