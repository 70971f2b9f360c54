/*
 * Decides which endpoint of a route takes an envelope. route_resolve_excluding first checks the
 * route as a whole (that it has endpoints, that one is available, that a required local delivery
 * can be met), then finds the route's strategy entry and lets its pick choose an index, and last
 * checks that a required-local pick landed on a local endpoint. The two pickers here are what the
 * strategy entries call, and both return endpoint_count when nothing is eligible. The only state
 * resolution writes is the route's round robin counter, which it advances atomically.
 */
#include "routing/route_resolution.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "codec/codes.h"
#include "routing/route_strategies.h"

namespace vorlet::v2 {
namespace {

constexpr uint64_t kHashSeed = 0x14650FB0739D0383ull;
constexpr uint64_t kHashPrime = 0x100000001B3ull;
constexpr uint64_t kHashFinish = 0x0CAEE32A7D4F6A63ull;

bool is_available(const EndpointDesc& e) noexcept { return (e.flags & kEndpointFlagUnavailable) == 0; }
bool is_local(const EndpointDesc& e) noexcept { return (e.flags & kEndpointFlagLocal) != 0; }
// A weight of 0 counts as 1, so an eligible endpoint always adds to the total and gets turns.
uint32_t weight_of(const EndpointDesc& e) noexcept { return e.weight == 0 ? 1 : e.weight; }

bool excluded_endpoint(const EndpointDesc& e, const EndpointKey* excluded, uint64_t count) noexcept {
  return endpoint_list_contains(excluded, count, e.host, e.port) != 0;
}

// Folds each byte of a NUL-terminated text into h by xor then multiply. The terminator is not
// folded, so callers pass "" for a NULL text.
uint64_t hash_bytes(uint64_t h, const char* text) noexcept {
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) h = (h ^ *p) * kHashPrime;
  return h;
}

}  // namespace

int endpoint_list_contains(const EndpointKey* list, uint64_t count, const char* host, uint16_t port) noexcept {
  // A NULL list or host never matches. With count 0 the loop does not run.
  if (list == nullptr || host == nullptr) return 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (list[i].port == port && list[i].host != nullptr && std::strcmp(list[i].host, host) == 0) return 1;
  }
  return 0;
}

const char* envelope_header_value(const EnvelopeRouting* view, const char* name) noexcept {
  if (view == nullptr || name == nullptr || name[0] == '\0' || view->headers == nullptr) return nullptr;
  for (uint64_t i = 0; i < view->header_count; ++i) {
    const HeaderEntry& h = view->headers[i];
    if (h.key != nullptr && std::strcmp(h.key, name) == 0) return h.value;
  }
  return nullptr;
}

// Hashes the key, a separator byte, the host and the two port bytes into one value, maps it to u
// in (0, 1] and returns -ln(u) / weight. Dividing by the weight lowers a heavier endpoint's
// scores, so it wins more keys. A weight of 0 is taken as 1.
double rendezvous_score(const char* key, const char* host, uint16_t port, uint32_t weight) noexcept {
  uint64_t h = hash_bytes(kHashSeed, key != nullptr ? key : "");
  h = (h ^ 0x7Cu) * kHashPrime;  // '|' between key and host
  h = hash_bytes(h, host != nullptr ? host : "");
  // The port's low byte is folded like a text byte. Its high byte is only xored in before the
  // final multiply.
  h = (h ^ (port & 0xFFu)) * kHashPrime;
  h ^= static_cast<uint64_t>(port >> 8);
  h *= kHashFinish;
  // The top 53 bits as a double in (0, 1]: never 0, so the log is finite.
  const double u = static_cast<double>((h >> 11) + 1) * 0x1.0p-53;
  // For u = 0.5 the score is about 0.693 at weight 1 and about 0.347 at weight 2.
  return -std::log(u) / static_cast<double>(weight == 0 ? 1u : weight);
}

uint64_t route_pick_weighted_round_robin(RouteRecord* route, bool local_only, const EndpointKey* excluded,
                                         uint64_t excluded_count) noexcept {
  const uint64_t n = route->endpoint_count;
  auto eligible = [&](const EndpointDesc& e) {
    return is_available(e) && (!local_only || is_local(e)) && !excluded_endpoint(e, excluded, excluded_count);
  };
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (eligible(route->endpoints[i])) total += weight_of(route->endpoints[i]);
  }
  // With nothing eligible the counter is left untouched, so it moves only on a real pick.
  if (total == 0) return n;
  // Resolvers on other threads (the dispatcher, failover) pick from the same
  // route: each pick takes a counter value of its own.
  uint64_t pick = std::atomic_ref<uint64_t>(route->rr_counter).fetch_add(1, std::memory_order_relaxed) % total;
  // Walks the eligible endpoints subtracting weights. Example: eligible weights 3 and 1 give total
  // 4; counter values 0, 1 and 2 pick the first, 3 picks the second, and then the cycle repeats.
  for (uint64_t i = 0; i < n; ++i) {
    const EndpointDesc& e = route->endpoints[i];
    if (!eligible(e)) continue;
    if (pick < weight_of(e)) return i;
    pick -= weight_of(e);
  }
  return n;  // not reached: pick < total
}

uint64_t route_pick_rendezvous(const RouteRecord* route, const char* key, const EndpointKey* excluded,
                               uint64_t excluded_count) noexcept {
  const uint64_t n = route->endpoint_count;
  uint64_t best = n;
  // best == n means none chosen yet, so this starting 0 is never compared.
  double best_score = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    const EndpointDesc& e = route->endpoints[i];
    if (!is_available(e) || excluded_endpoint(e, excluded, excluded_count)) continue;
    const double score = rendezvous_score(key, e.host, e.port, e.weight);
    // Strictly lower only: on a tie the earlier endpoint stays chosen.
    if (best == n || score < best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

Status route_resolve_excluding(RouteRecord* route, const EnvelopeRouting* view, const EndpointKey* excluded,
                               uint64_t excluded_count, const EndpointDesc** out, RouteFailureKind* kind_out,
                               char* text, uint64_t text_cap) noexcept {
  // Checked before any write. *out is then cleared, so every later failure leaves it NULL.
  if (route == nullptr || view == nullptr || out == nullptr) return Status::invalid_arg;
  *out = nullptr;
  // Preset so that a failure which names no kind of its own reports no_eligible_endpoint.
  if (kind_out != nullptr) *kind_out = RouteFailureKind::no_eligible_endpoint;
  // The same refusal object is handed to the strategy's pick, so its refusals fill kind and text
  // the same way.
  const RouteRefusal fail{kind_out, text, text_cap};

  if (route->endpoint_count == 0 || route->endpoints == nullptr) {
    // A NULL message leaves the caller's text untouched.
    return fail(Status::bad_state, RouteFailureKind::no_eligible_endpoint, nullptr);
  }

  // Availability and locality over the whole route, exclusions aside.
  bool local_available = false;
  // These flags ignore exclusions. An endpoint that is excluded but available still counts, so
  // running out through exclusions shows up later as no eligible endpoint, not
  // endpoint_unavailable.
  bool any_local = false;
  bool any_available = false;
  for (uint64_t i = 0; i < route->endpoint_count; ++i) {
    const EndpointDesc& e = route->endpoints[i];
    any_local = any_local || is_local(e);
    any_available = any_available || is_available(e);
    local_available = local_available || (is_local(e) && is_available(e));
  }
  if (!any_available) {
    return fail(Status::bad_state, RouteFailureKind::endpoint_unavailable, "all route endpoints are unavailable");
  }
  const uint32_t hint = view->delivery_hint;
  if (hint == wire(DeliveryHint::require_local) && !local_available) {
    // Local endpoints that exist but are all unavailable give endpoint_unavailable. A route with
    // no local endpoint at all gives locality_mismatch.
    if (any_local) {
      return fail(Status::bad_state, RouteFailureKind::endpoint_unavailable,
                  "local delivery required but local endpoints are unavailable");
    }
    return fail(Status::bad_state, RouteFailureKind::locality_mismatch,
                "local delivery required but route has no local endpoint");
  }

  // The wire value indexes the strategy table directly. A value past its end gives NULL.
  const RouteStrategyEntry* strategy = route_strategy_find(route->strategy);
  if (strategy == nullptr) {
    return fail(Status::invalid_arg, RouteFailureKind::no_eligible_endpoint, "unsupported route strategy");
  }
  // Preset to "none", so a pick that returns ok without setting the index reads as no eligible
  // endpoint.
  uint64_t index = route->endpoint_count;
  const Status picked =
      strategy->pick(StrategyPickInput{route, view, excluded, excluded_count, local_available}, fail, &index);
  // A refusal from the pick is returned as is, with the kind and text it set.
  if (picked != Status::ok) return picked;

  if (index >= route->endpoint_count) {
    return fail(Status::bad_state, RouteFailureKind::no_eligible_endpoint, "no eligible endpoint for route strategy");
  }
  const EndpointDesc& chosen = route->endpoints[index];
  // Single-owner and rendezvous picks ignore locality, so a required-local envelope can still
  // reach a non-local endpoint here; this check refuses it.
  if (hint == wire(DeliveryHint::require_local) && !is_local(chosen)) {
    return fail(Status::bad_state, RouteFailureKind::locality_mismatch,
                "local delivery required but route selected non-local endpoint");
  }
  *out = &chosen;
  return Status::ok;
}

Status route_resolve(RouteRecord* route, const EnvelopeRouting* view, const EndpointDesc** out,
                     RouteFailureKind* kind_out, char* text, uint64_t text_cap) noexcept {
  // Resolution with an empty exclusion list.
  return route_resolve_excluding(route, view, nullptr, 0, out, kind_out, text, text_cap);
}

}  // namespace vorlet::v2
