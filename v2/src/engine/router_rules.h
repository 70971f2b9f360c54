// The rule for who routes an envelope, as data: one row per router in
// kRouterRules, read by routing_in_place.h (which says what every router
// standing in has in common) and by the stages that decide a hand-off by
// it. Holds nothing of the engine but the state the routers share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vorlet::v2 {

enum class Router : uint32_t {
  dispatcher,      // the ingress ring's consumer
  submit,          // the submit call, on the host's thread
  listener,        // the TCP listener, with a peer's request
  request_reader,  // the request pipe reader, with a host's response
};
inline constexpr Router kLastRouter = Router::request_reader;
inline constexpr size_t kRouterCount = static_cast<size_t>(kLastRouter) + 1;

// The envelopes a router routes, by kind.
enum class RoutedKinds : uint32_t {
  every_kind,         // responses, requests, events and kinds outside the schema
  all_but_responses,  // requests, events and kinds outside the schema
  requests,
  responses,  // only those a waiting requester takes (StandIn::take, dispatch_envelope)
};

// Whether a router may write a lone local delivery straight to the host's
// pipe, in place of a local worker that sleeps (local_delivery_try_direct).
enum class DirectWrite : uint32_t {
  never,
  when_nothing_behind,  // nothing waits behind it in the batch or the ring
  always,
};

struct RouterRule {
  Router router;
  RoutedKinds kinds;
  // Routes in the dispatcher's place: only while the runtime accepts, and
  // inside a StandIn scope that stop waits for.
  bool stands_in;
  // Only when nothing pushed before is still on its way through the
  // dispatcher (ingress_all_dispatched).
  bool needs_nothing_ahead;
  // Only while the dispatcher sleeps on its empty ring.
  bool needs_dispatcher_asleep;
  // Only while remote admission's mode in force is reject.
  bool needs_reject_mode;
  // Only while a remote requester waits (the reply registry holds one).
  bool needs_waiting_requester;
  // Not within kStandInSpacingNs of the end of the last envelope a
  // router of this row routed in place.
  bool spaced;
  // May wait for room on a host pipe: remote admission may then drop
  // queued jobs as its mode says, and a response nobody waits for goes to
  // the host's response pipe.
  bool may_wait_for_host;
  // Holds room for one frame on the deadletter pipe before it routes, for
  // the deadletter its envelope may get; without room it routes nothing.
  bool holds_deadletter_room;
  // Its deadletters for the host leave together (DeadletterRun).
  bool batches_deadletters;
  DirectWrite direct_write;
};

// How long after a submit routed its envelope in place a later submit
// leaves its envelope to the dispatcher instead: a producer that comes back
// sooner submits in a flood, where the dispatcher working beside it, a
// batch at a time, carries more than the producer alone. Several times what
// one such dispatch takes, and about what the wake it spares costs.
inline constexpr uint64_t kStandInSpacingNs = 16'000;

// The rule, one row per router, in Router order.
inline constexpr RouterRule kRouterRules[kRouterCount] = {
    // The dispatcher routes every envelope that reaches the ring, a batch
    // at a time. A wait for room on a host pipe is its own: the host's
    // back-pressure stops the runtime there. A lone local delivery goes
    // straight to the pipe only with nothing behind it: a burst is the
    // local worker's, which writes many frames to a write while the
    // dispatcher routes on.
    {.router = Router::dispatcher,
     .kinds = RoutedKinds::every_kind,
     .stands_in = false,
     .needs_nothing_ahead = false,
     .needs_dispatcher_asleep = false,
     .needs_reject_mode = false,
     .needs_waiting_requester = false,
     .spaced = false,
     .may_wait_for_host = true,
     .holds_deadletter_room = false,
     .batches_deadletters = true,
     .direct_write = DirectWrite::when_nothing_behind},
    // A submit call runs on the host's thread. The dispatcher awake (busy,
    // or spinning after its last batch) takes the push at no wake's cost
    // and, beside a producer in a flood, carries more a batch at a time
    // than the producer alone: the call stands in only where its push
    // would wake a sleeping dispatcher for this one envelope, and not again
    // soon after its last (spaced). Being the host's call, it must not wait
    // for the host: no response (its hand-off may wait for room on the
    // response pipe), its deadletter into room held beforehand, and, since
    // admission may not drop for it, only while the mode is reject, where
    // not dropping is what the ring would do too.
    {.router = Router::submit,
     .kinds = RoutedKinds::all_but_responses,
     .stands_in = true,
     .needs_nothing_ahead = true,
     .needs_dispatcher_asleep = true,
     .needs_reject_mode = true,
     .needs_waiting_requester = false,
     .spaced = true,
     .may_wait_for_host = false,
     .holds_deadletter_room = true,
     .batches_deadletters = true,
     .direct_write = DirectWrite::always},
    // The listener serves one connection at a time and, its request handed
    // on, only waits for the answer: routing the request itself costs
    // nobody anything, so it needs nothing ahead of the request but not
    // the dispatcher asleep, and the exchange loses a hand-off either way.
    // It routes the one kind a peer may send. Its deadletters answer the
    // peer's reply slot, never the host, so it holds no room; admission may
    // not drop for it, so only while the mode is reject.
    {.router = Router::listener,
     .kinds = RoutedKinds::requests,
     .stands_in = true,
     .needs_nothing_ahead = true,
     .needs_dispatcher_asleep = false,
     .needs_reject_mode = true,
     .needs_waiting_requester = false,
     .spaced = false,
     .may_wait_for_host = false,
     .holds_deadletter_room = false,
     .batches_deadletters = false,
     .direct_write = DirectWrite::always},
    // The request reader drains the pipe the host writes to: were it to
    // wait for the host, a host blocked writing to it would wait for the
    // reader, and neither would go on. It only answers a waiting requester
    // with a response, which completes a reply slot and waits for nothing;
    // that costs no more than the push, so, as for the listener, nothing
    // ahead is all it needs. Everything else, a response nobody waits for
    // included, goes to the dispatcher, which takes a stream of the host's
    // frames a batch at a time beside the reader.
    {.router = Router::request_reader,
     .kinds = RoutedKinds::responses,
     .stands_in = true,
     .needs_nothing_ahead = true,
     .needs_dispatcher_asleep = false,
     .needs_reject_mode = false,
     .needs_waiting_requester = true,
     .spaced = false,
     .may_wait_for_host = false,
     .holds_deadletter_room = false,
     .batches_deadletters = false,
     .direct_write = DirectWrite::never},
};

constexpr const RouterRule& router_rule(Router who) noexcept { return kRouterRules[static_cast<size_t>(who)]; }

// What every router in the dispatcher's place has in common (above).
constexpr bool rules_hold() noexcept {
  for (size_t i = 0; i < kRouterCount; ++i) {
    const RouterRule& r = kRouterRules[i];
    if (r.router != static_cast<Router>(i)) return false;
    if (r.stands_in && (!r.needs_nothing_ahead || r.may_wait_for_host)) return false;
    if (!r.stands_in && r.router != Router::dispatcher) return false;
  }
  return true;
}
static_assert(rules_hold(), "one row per router, in order; every stand-in needs nothing ahead and never waits for the host");

// Whether `who` routes an envelope of this wire kind.
bool router_routes_kind(Router who, int32_t kind) noexcept;

// Whether a local delivery `who` routes may go straight to the host's pipe;
// nothing_behind: nothing waits behind the envelope in a batch or the ring.
constexpr bool router_may_write_to_pipe(Router who, bool nothing_behind) noexcept {
  const DirectWrite d = router_rule(who).direct_write;
  return d == DirectWrite::always || (d == DirectWrite::when_nothing_behind && nothing_behind);
}

// The state every router in the dispatcher's place shares, in the engine.
struct StandIns {
  // Routers inside a StandIn scope: raised on entry, lowered on leaving;
  // stop waits for 0 (stand_ins_await).
  alignas(64) std::atomic<uint32_t> inside;
  // When the last envelope a spaced router routed in place ended
  // (monotonic ns).
  std::atomic<uint64_t> last_spaced_end_ns;
};

}  // namespace vorlet::v2
