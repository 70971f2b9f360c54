// Who may route an envelope, and when: the one rule.
//
// The dispatcher routes what reaches the ingress ring. Three other threads
// may do its part for one envelope themselves, in its place, rather than
// hand the envelope to it through the ring (a hand-off, and often a wake):
// a submit call with a host's envelope, the TCP listener with a peer's
// request, and the request pipe reader with a host's response for a peer
// that waits. Each of the four is a Router, and the table kRouterRules
// says, for each, which envelopes it may route, under which conditions,
// and why each difference exists. Every decision of the kind is read from
// it: whether a router may stand in now (router_may_stand_in), whether it
// takes an envelope of that kind and with what (StandIn::take), whether
// remote admission may drop queued jobs for it, whether a lone local
// delivery may go straight to the host's pipe, and whether a response
// nobody waits for may be handed to the host. Each router in the
// dispatcher's place offers its envelope through one call, route_in_place.
//
// What every router in the dispatcher's place has in common:
//  - It stands in only while the runtime accepts, and only when nothing
//    pushed before its envelope is still on its way through the dispatcher
//    (ingress_all_dispatched): the envelope meets what it would have met on
//    the ring, in the same order.
//  - Its envelope takes the dispatcher's one road (dispatch_envelope) with
//    the parse of envelope_admit. An envelope that fails the checks is left
//    to the dispatcher, which routes every kind and says why with its texts
//    (the listener, which refuses such a request itself, aside).
//  - It never waits for the host. It is a host's own call, a peer's
//    listener, or the reader of the pipe the host writes to, and none of
//    them may be held by a host that does not read: remote admission drops
//    no queued job for it (their deadletters may wait for room on a host
//    pipe), a response nobody waits for is left to the dispatcher (its
//    hand-off to the response pipe may wait), and a deadletter bound for
//    the host goes into room held on the deadletter pipe beforehand.
//  - It routes inside a StandIn scope, and stop waits for every scope
//    entered before its flag before it joins any thread or closes anything
//    (stand_ins_await): an envelope routed in place ends as one the
//    dispatcher had taken before the flag would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "codec/parsed_envelope.h"
#include "engine/deadletter_emit.h"
#include "engine/host_pipe_writers.h"
#include "engine/remote_admission.h"

namespace vorlet::v2 {

struct DispatchItem;
struct Engine;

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

// The drops remote admission may make for a job `who` routes.
constexpr AdmissionDrops router_admission_drops(Router who) noexcept {
  return router_rule(who).may_wait_for_host ? AdmissionDrops::as_configured : AdmissionDrops::none;
}

// Whether a local delivery `who` routes may go straight to the host's pipe;
// nothing_behind: nothing waits behind the envelope in a batch or the ring.
constexpr bool router_may_write_to_pipe(Router who, bool nothing_behind) noexcept {
  const DirectWrite d = router_rule(who).direct_write;
  return d == DirectWrite::always || (d == DirectWrite::when_nothing_behind && nothing_behind);
}

// Whether `who` may stand in for the dispatcher now, by the tests of its
// row that cost little (the cheapest first): the runtime accepts and is
// not stopping; the dispatcher sleeps, the mode is reject, a requester
// waits, the last envelope routed in place ended long enough ago, each as
// the row needs. A snapshot; the StandIn scope settles the rest. Always
// false for the dispatcher.
bool router_may_stand_in(Engine* eng, Router who) noexcept;

// The state every router in the dispatcher's place shares, in the engine.
struct StandIns {
  // Routers inside a StandIn scope: raised on entry, lowered on leaving;
  // stop waits for 0 (stand_ins_await).
  alignas(64) std::atomic<uint32_t> inside;
  // When the last envelope a spaced router routed in place ended
  // (monotonic ns).
  std::atomic<uint64_t> last_spaced_end_ns;
};

// The scope a router enters to route in the dispatcher's place: the stop
// guard, then, as its row says, the deadletter room and the batch of
// deadletters. Not for the dispatcher.
//
// The guard: the router counts itself in StandIns::inside before it reads
// the stopping flag; stop sets the flag before it reads the count
// (stand_ins_await). Both sides are sequentially consistent, so in their
// one total order either the router's read of the flag comes after stop's
// read-modify-write of it (the router sees the flag and routes nothing) or
// its count comes before stop's read of the count (stop sees it and waits
// until it has left, which releases everything the router did to stop's
// acquiring read). A router that leaves last while stop waits wakes it.
class StandIn {
 public:
  // Counts itself in, then tests the flag and the ingress: entered() is
  // false when a stop is under way, or when something pushed before is
  // still on its way through the dispatcher.
  StandIn(Engine* eng, Router who) noexcept;
  // The batch leaves first (into the room held, for its first
  // deadletter), the room unused goes back, a spaced router that routed
  // notes when it ended, and only then does the router count itself out:
  // stop finds everything it did handed on.
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool entered() const noexcept { return entered_; }
  // For an admitted envelope: whether this router routes it, its kind
  // being the row's, with the row's deadletter room held and its batch
  // open. false: the envelope goes to the dispatcher.
  bool take(const ParsedEnvelope& pe) noexcept;
  // The envelope taken was routed to its end.
  void routed() noexcept { routed_ = true; }

 private:
  Engine* eng_;
  Router who_;
  bool entered_ = false;
  bool routed_ = false;
  std::optional<HostPipeReservation> room_;
  std::optional<DeadletterRun> run_;  // after room_: closed before it
};

// A router's offer of one envelope, routed here in the dispatcher's place
// when the rule lets `who` do it now: the entry tests, the scope, the
// envelope's admission (unless *admitted says *pe already holds the
// router's own), the scope's take, the dispatcher's road. true: routed to
// its end, everything the item held taken. false: the envelope goes to the
// dispatcher; the item is as it was, and *pe holds its admitted parse when
// *admitted (to travel with it, so that it is not parsed twice).
bool route_in_place(Engine* eng, Router who, DispatchItem* item, ParsedEnvelope* pe, bool* admitted) noexcept;

// Stop's (and destroy's), once stopping is set: waits until no router is
// inside a StandIn scope. Each such scope was entered before the flag, and
// whatever its router hands to the host's queues is there before they
// close.
void stand_ins_await(Engine* eng) noexcept;

}  // namespace vorlet::v2
