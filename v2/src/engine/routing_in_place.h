// Who may route an envelope, and when: the one rule.
//
// The dispatcher routes what reaches the ingress ring. Three other threads
// may do its part for one envelope themselves, in its place, rather than
// hand the envelope to it through the ring (a hand-off, and often a wake):
// a submit call with a host's envelope, the TCP listener with a peer's
// request, and the request pipe reader with a host's response for a peer
// that waits. Each of the four is a Router, and the table kRouterRules
// (router_rules.h) says, for each, which envelopes it may route, under
// which conditions, and why each difference exists. Every decision of the kind is read from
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

#include <cstdint>
#include <optional>

#include "codec/parsed_envelope.h"
#include "engine/deadletter_emit.h"
#include "engine/host_pipe_writers.h"
#include "engine/remote_admission.h"
#include "engine/router_rules.h"

namespace vorlet::v2 {

struct DispatchItem;
struct Engine;

// The drops remote admission may make for a job `who` routes.
constexpr AdmissionDrops router_admission_drops(Router who) noexcept {
  return router_rule(who).may_wait_for_host ? AdmissionDrops::as_configured : AdmissionDrops::none;
}

// Whether `who` may stand in for the dispatcher now, by the tests of its
// row that cost little (the cheapest first): the runtime accepts and is
// not stopping; the dispatcher sleeps, the mode is reject, a requester
// waits, the last envelope routed in place ended long enough ago, each as
// the row needs. A snapshot; the StandIn scope settles the rest. Always
// false for the dispatcher.
bool router_may_stand_in(Engine* eng, Router who) noexcept;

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
