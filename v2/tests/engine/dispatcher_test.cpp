/*
 * Drives the dispatcher's step from an inbound envelope to one outcome: a semantic refusal, a
 * route failure, delivery on a host pipe, completion of a pending requester, or a deadletter when
 * a local or remote queue refuses. Some tests submit bytes through ingress_submit_envelope on a
 * brought-up TestRuntime and read the host pipes. Others hand a remote-origin item with a reply
 * slot straight to dispatch_item and wait on that slot. Each deadletter is parsed and its reason,
 * detail, active generation and resolved endpoint are checked, along with counters and recorded
 * monitor events. Two concurrency tests race a response against its requester's timeout, and
 * producers against stop, and require that every envelope ends exactly once.
 */
#include "engine/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "codec/parsed_envelope.h"
#include "codec/schemas.h"
#include "engine/control_apply.h"
#include "engine/ingress.h"
#include "engine/jobs.h"
#include "engine/local_delivery.h"
#include "engine/remote_admission.h"
#include "pool/frame_buffer.h"
#include "runtime/runtime.h"
#include "support/delivery_ledger.h"
#include "support/envelopes.h"
#include "support/job_support.h"
#include "support/moment_race.h"
#include "support/runtime_probe.h"
#include "support/test_runtime.h"

namespace vorlet::v2 {
namespace {

using test::FlatSnapshot;
using test::FrameBytes;
using test::kLocalTarget;
using test::str;
using test::TestRuntime;

// Correlation id is "c-" plus the id and the payload names the id, so every case serializes to
// different bytes. With the default kLocalTarget, the tests expect delivery on the delivered pipe
// after fx.bring_up().
transport::Envelope request(const std::string& id, const std::string& target = kLocalTarget) {
  return test::envelope({.message_id = id,
                         .correlation_id = "c-" + id,
                         .source = "tester",
                         .target = target,
                         .payload = "payload of " + id});
}

// The correlation_id is the request's own id, which is the key the tests register in the reply
// registry. For example, response_to("req-live") has message id "r-req-live" and correlation_id
// "req-live".
transport::Envelope response_to(const std::string& request_id, const std::string& target = kLocalTarget) {
  return test::envelope({.message_id = "r-" + request_id,
                         .correlation_id = request_id,
                         .target = target,
                         .kind = transport::MESSAGE_KIND_RESPONSE,
                         .payload = "answer to " + request_id});
}

// What a reply slot ended with.
struct SlotResult {
  // Ends as would_block when the wait ran out with nothing delivered.
  Status status;
  // Stays none when no reply arrived, as after stop in the relayed-request test.
  ReplyKind kind;
  // Zero for a plain response.
  int32_t reason;
  // Owned copy, so it outlives the buffer released inside wait_slot.
  std::string payload;
  std::string message;
};

// Waits up to timeout_ms (10 s by default) and copies whatever payload arrived into the result
// before handing the buffer back with reply_payload_release, which is chosen by the reply kind.
SlotResult wait_slot(ReplySlot* slot, uint32_t timeout_ms = 10000) {
  SlotResult r{};
  void* payload = nullptr;
  uint64_t length = 0;
  char text[kReplyMessageCapacity];
  r.status = reply_slot_wait(slot, timeout_ms, &r.kind, &payload, &length, &r.reason, text, sizeof text);
  // A null payload leaves the string empty.
  if (payload != nullptr) r.payload.assign(static_cast<const char*>(payload), length);
  reply_payload_release(r.kind, payload);
  r.message = text;
  return r;
}

// A remote-origin item for `bytes` carrying `slot`, handed straight to the
// dispatcher's step: whatever becomes of it ends in the slot.
void dispatch_with_slot(Runtime* rt, const std::string& bytes, ReplySlot* slot) {
  // Marked remote-origin as described above, so the outcome is written into the slot rather than
  // onto a host pipe.
  IngressItem item = test::make_item(bytes, slot);
  item.origin = IngressOrigin::remote;
  // Runs the step synchronously on the test thread without the ingress queue, so it also works on
  // a runtime that was never started.
  dispatch_item(&rt->engine, &item);
}

// A failed parse is recorded as a test failure, but the message is still returned so the caller's
// field checks report their own mismatches.
transport::Deadletter parse_deadletter(const std::string& bytes) {
  transport::Deadletter dl;
  EXPECT_TRUE(dl.ParseFromString(bytes));
  return dl;
}

// A started runtime with `snapshot` applied and every pipe taken.
bool bring_up_with(TestRuntime& fx, FlatSnapshot& snapshot) {
  // Handles are taken, the snapshot applied, then the runtime started, so every submitted envelope
  // already meets the snapshot; && stops at the first failure, which fails the caller's
  // ASSERT_TRUE.
  return fx.take_handles() == Status::ok && fx.apply(snapshot) == Status::ok && fx.start() == Status::ok;
}

// Through submit: each refusal is a reason-9 deadletter with generation 0
// and no destination; each accepted counterpart is routed to the host.
TEST(Dispatcher, SemanticRefusalsAreDeadletteredAndTheirCounterpartsRouted) {
  // A null refusal means the envelope is accepted. accepted_on is the pipe it must arrive on:
  // requests and events on delivered, responses on response.
  struct Case {
    const char* what;
    std::function<void(transport::Envelope&)> set;
    const char* refusal;
    HostPipe accepted_on;
  };
  const Case cases[] = {
      {"kind unspecified", [](transport::Envelope& e) { e.set_kind(transport::MESSAGE_KIND_UNSPECIFIED); },
       "envelope kind is unspecified", HostPipe::delivered},
      {"request without correlation", [](transport::Envelope& e) { e.clear_correlation_id(); },
       "request envelope missing correlation_id", HostPipe::delivered},
      {"one-way request with reply_to",
       [](transport::Envelope& e) {
         e.set_one_way(true);
         e.set_reply_to("tester");
       },
       "one-way request must not carry reply_to", HostPipe::delivered},
      {"one-way request without correlation",
       [](transport::Envelope& e) {
         e.set_one_way(true);
         e.clear_correlation_id();
       },
       nullptr, HostPipe::delivered},
      {"event", [](transport::Envelope& e) { e.set_kind(transport::MESSAGE_KIND_EVENT); }, nullptr,
       HostPipe::delivered},
      {"response without correlation",
       [](transport::Envelope& e) {
         e.set_kind(transport::MESSAGE_KIND_RESPONSE);
         e.clear_correlation_id();
       },
       "response envelope missing correlation_id", HostPipe::response},
      {"one-way response",
       [](transport::Envelope& e) {
         e.set_kind(transport::MESSAGE_KIND_RESPONSE);
         e.set_one_way(true);
       },
       "response envelope must not be one_way", HostPipe::response},
      {"response with reply_to",
       [](transport::Envelope& e) {
         e.set_kind(transport::MESSAGE_KIND_RESPONSE);
         e.set_reply_to("tester");
       },
       "response envelope must not carry reply_to", HostPipe::response},
      {"response overriding the hint",
       [](transport::Envelope& e) {
         e.set_kind(transport::MESSAGE_KIND_RESPONSE);
         e.set_delivery_hint(transport::DELIVERY_HINT_PREFER_LOCAL);
       },
       "response envelope must not override delivery_hint", HostPipe::response},
      // Matches nothing pending: to the host unchanged, although its target
      // has no route.
      {"unmatched response to nowhere",
       [](transport::Envelope& e) {
         e.set_kind(transport::MESSAGE_KIND_RESPONSE);
         e.set_target("nowhere");
         e.set_delivery_hint(transport::DELIVERY_HINT_ROUTER_DEFAULT);
       },
       nullptr, HostPipe::response},
  };
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  // Each case is submitted and its frame read before the next, so frames are matched to cases by
  // order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transport::Envelope env = request(c.what);
    c.set(env);
    const std::string bytes = env.SerializeAsString();
    // ok only means ingress took the bytes; a refusal still arrives later on the deadletter pipe.
    ASSERT_EQ(ingress_submit_envelope(&fx.rt->engine, bytes.data(), bytes.size()), Status::ok);
    FrameBytes got;
    if (c.refusal != nullptr) {
      ASSERT_EQ(fx.read_frame(HostPipe::deadletter, &got), Status::ok);
      const transport::Deadletter dl = parse_deadletter(str(got));
      EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_INVALID_ENVELOPE);
      EXPECT_EQ(dl.detail(), c.refusal);
      // Zero even though bring_up applied a snapshot, whereas the route failures below report the
      // snapshot's generation.
      EXPECT_EQ(dl.active_generation(), 0u);
      EXPECT_EQ(dl.resolved_host(), "");
      EXPECT_EQ(dl.resolved_port(), 0u);
      EXPECT_EQ(dl.endpoint_attempt_count(), 0u);
      // Comparing against the submitted bytes works because those are the canonical serialization
      // of the same message.
      EXPECT_EQ(dl.original_envelope().SerializeAsString(), bytes);
    } else {
      ASSERT_EQ(fx.read_frame(c.accepted_on, &got), Status::ok);
      EXPECT_EQ(str(got), bytes);  // byte-identical
    }
  }
  // After stop, each pipe is read to end of file. Any leftover frame would mean some case produced
  // more than one outcome.
  ASSERT_EQ(fx.stop(), Status::ok);
  std::vector<FrameBytes> rest;
  for (HostPipe pipe : {HostPipe::delivered, HostPipe::response, HostPipe::deadletter}) {
    ASSERT_EQ(fx.read_until_eof(pipe, &rest), Status::ok);
  }
  EXPECT_TRUE(rest.empty());
}

// invalid_arg gives invalid_envelope even with kind endpoint_unavailable, so the status decides
// there. Under bad_state the kind picks the reason, and no_eligible_endpoint becomes
// delivery_failed.
TEST(Dispatcher, RouteFailureReasons) {
  struct Case {
    Status status;
    RouteFailureKind kind;
    DeadletterReason reason;
  };
  const Case cases[] = {
      {Status::invalid_arg, RouteFailureKind::endpoint_unavailable, DeadletterReason::invalid_envelope},
      {Status::bad_state, RouteFailureKind::endpoint_unavailable, DeadletterReason::endpoint_unavailable},
      {Status::bad_state, RouteFailureKind::locality_mismatch, DeadletterReason::locality_mismatch},
      {Status::bad_state, RouteFailureKind::no_eligible_endpoint, DeadletterReason::delivery_failed},
  };
  // Pure mapping: no runtime is needed.
  for (const Case& c : cases) EXPECT_EQ(route_failure_reason(c.status, c.kind), c.reason);
}

// Every failure after the semantic check carries the active generation, and
// none names an endpoint: resolution did not settle on one.
TEST(Dispatcher, UnroutableEnvelopesBecomeDeadletters) {
  // Generation 5 is what every failure after parsing must report; the two unparseable cases report
  // 0 instead.
  FlatSnapshot snapshot(5);
  // The LOCAL flag marks the endpoint as on this host.
  snapshot.route(kLocalTarget, VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER,
                 {{"127.0.0.1", 1, 1, VORLET_V2_ENDPOINT_FLAG_LOCAL}});
  // The only endpoint is flagged unavailable, which leads to the endpoint_unavailable deadletter.
  snapshot.route("svc.drained", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER,
                 {{"127.0.0.1", 2, 1, VORLET_V2_ENDPOINT_FLAG_UNAVAILABLE}});
  // Rendezvous routing keyed by the "tenant" header; a request without it is refused as invalid.
  snapshot.route("svc.keyed", VORLET_V2_ROUTE_STRATEGY_RENDEZVOUS_HASH, {{"127.0.0.1", 3, 1, 0}}, "tenant");
  // Only a remote endpoint, so a REQUIRE_LOCAL request finds no local one.
  snapshot.route("svc.far", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, {{"10.1.1.1", 4, 1, 0}});
  // Key "abc" scores 10.0.0.2 lowest: the strategy picks a remote endpoint,
  // and the deadletter still names none.
  snapshot.route("svc.sessions", VORLET_V2_ROUTE_STRATEGY_RENDEZVOUS_HASH,
                 {{"10.0.0.1", 7000, 1, VORLET_V2_ENDPOINT_FLAG_LOCAL},
                  {"10.0.0.2", 7000, 1, 0},
                  {"10.0.0.3", 7000, 1, 0}},
                 "tenant");
  struct Case {
    const char* what;
    std::string bytes;
    transport::DeadletterReason reason;
    const char* detail;
    uint64_t generation;
    bool has_original;
  };
  // The same hint gives two different details: svc.far has no local endpoint at all, while
  // svc.sessions has one but the key selects another.
  transport::Envelope local_only = request("local-only", "svc.far");
  local_only.set_delivery_hint(transport::DELIVERY_HINT_REQUIRE_LOCAL);
  transport::Envelope picked_remote = request("picked-remote", "svc.sessions");
  picked_remote.set_delivery_hint(transport::DELIVERY_HINT_REQUIRE_LOCAL);
  (*picked_remote.mutable_headers())["tenant"] = "abc";
  transport::Envelope long_one = request("long", kLocalTarget);
  // A 16384-byte payload cut 100 bytes short ends inside the payload field, so the parse fails and
  // no original envelope can be attached.
  long_one.set_payload(std::string(16384, 'p'));
  const std::string whole_long = long_one.SerializeAsString();
  const std::string cut_long = whole_long.substr(0, whole_long.size() - 100);
  const Case cases[] = {
      {"unknown target", request("miss", "svc.none").SerializeAsString(), transport::DEADLETTER_REASON_ROUTE_MISS,
       "target not present in active snapshot", 5, true},
      {"target differing in case", request("case", "SVC.LOCAL").SerializeAsString(),
       transport::DEADLETTER_REASON_ROUTE_MISS, "target not present in active snapshot", 5, true},
      {"every endpoint unavailable", request("drained", "svc.drained").SerializeAsString(),
       transport::DEADLETTER_REASON_ENDPOINT_UNAVAILABLE, "all route endpoints are unavailable", 5, true},
      {"route key header missing", request("keyless", "svc.keyed").SerializeAsString(),
       transport::DEADLETTER_REASON_INVALID_ENVELOPE, "missing route key header 'tenant'", 5, true},
      {"local required, none there", local_only.SerializeAsString(), transport::DEADLETTER_REASON_LOCALITY_MISMATCH,
       "local delivery required but route has no local endpoint", 5, true},
      {"local required, the key picks a remote endpoint", picked_remote.SerializeAsString(),
       transport::DEADLETTER_REASON_LOCALITY_MISMATCH, "local delivery required but route selected non-local endpoint",
       5, true},
      {"undecodable bytes", std::string("\xff\xff\xff\xff", 4), transport::DEADLETTER_REASON_INVALID_ENVELOPE,
       "protobuf parse failed", 0, false},
      {"a long envelope cut inside its payload", cut_long, transport::DEADLETTER_REASON_INVALID_ENVELOPE,
       "protobuf parse failed", 0, false},
  };
  TestRuntime fx;
  ASSERT_TRUE(bring_up_with(fx, snapshot));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counters are read before each case, so every check below is a per-case delta.
    const uint64_t misses = fx.counter(Counter::route_misses);
    const uint64_t unavailable = fx.counter(Counter::endpoint_unavailable_refusals);
    const uint64_t emitted = fx.counter(Counter::deadletters_emitted);
    // Submitted one at a time and read back before the next.
    ASSERT_EQ(ingress_submit_envelope(&fx.rt->engine, c.bytes.data(), c.bytes.size()), Status::ok);
    FrameBytes got;
    ASSERT_EQ(fx.read_frame(HostPipe::deadletter, &got), Status::ok);
    const transport::Deadletter dl = parse_deadletter(str(got));
    EXPECT_EQ(dl.reason(), c.reason);
    EXPECT_EQ(dl.detail(), c.detail);
    EXPECT_EQ(dl.active_generation(), c.generation);
    EXPECT_EQ(dl.resolved_host(), "");
    EXPECT_EQ(dl.resolved_port(), 0u);
    EXPECT_EQ(dl.has_original_envelope(), c.has_original);
    // Every case, whatever its reason, raises deadletters_emitted by exactly one.
    EXPECT_EQ(fx.counter(Counter::deadletters_emitted), emitted + 1);
    const bool miss = c.reason == transport::DEADLETTER_REASON_ROUTE_MISS;
    // Only a route miss raises route_misses.
    EXPECT_EQ(fx.counter(Counter::route_misses), misses + (miss ? 1 : 0));
    const bool refused = c.reason == transport::DEADLETTER_REASON_ENDPOINT_UNAVAILABLE;
    // Only the endpoint-unavailable case raises endpoint_unavailable_refusals.
    EXPECT_EQ(fx.counter(Counter::endpoint_unavailable_refusals), unavailable + (refused ? 1 : 0));
    if (refused) {
      // That refusal also records a monitor event, checked here by its kind.
      EXPECT_EQ(fx.events().back().kind, 6u);
    }
  }
  ASSERT_EQ(fx.stop(), Status::ok);
}

// Before any snapshot, and once stop has begun (even for bytes that are
// not an envelope), the dispatcher's step answers without routing.
TEST(Dispatcher, NoSnapshotAndStoppingAnswerBeforeRouting) {
  // Neither started nor given a snapshot.
  test::TestRuntime created;
  Runtime* rt = created.rt;
  // ReplySlotRef holds the test's own reference to the slot.
  ReplySlotRef slot(reply_slot_create());
  dispatch_with_slot(rt, request("early").SerializeAsString(), slot.get());
  SlotResult r = wait_slot(slot.get());
  ASSERT_EQ(r.kind, ReplyKind::deadletter);
  transport::Deadletter dl = parse_deadletter(r.payload);
  EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_NO_ACTIVE_SNAPSHOT);
  EXPECT_EQ(dl.detail(), "no active snapshot");
  EXPECT_EQ(dl.active_generation(), 0u);

  FlatSnapshot snapshot(9);
  test::add_local_route(&snapshot, 7000);
  // Generation 9 is applied through control directly, since the runtime is not running.
  ASSERT_EQ(control_apply_snapshot(&rt->engine, snapshot.desc(), nullptr), Status::ok);
  // Sets the stopping flag directly, without calling stop, so only the step's own check is
  // exercised. Bytes that do not parse still get runtime_stopped and generation 9, so that check
  // comes before parsing.
  rt->engine.run.stopping.store(1);
  ReplySlotRef late(reply_slot_create());
  dispatch_with_slot(rt, "not an envelope", late.get());
  r = wait_slot(late.get());
  ASSERT_EQ(r.kind, ReplyKind::deadletter);
  dl = parse_deadletter(r.payload);
  EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_RUNTIME_STOPPED);
  EXPECT_EQ(dl.detail(), "runtime stopped before delivery");
  EXPECT_EQ(dl.active_generation(), 9u);
  // Both answers count as emitted deadletters.
  EXPECT_EQ(rt->engine.counters.load(Counter::deadletters_emitted), 2u);
}

// A response finds its pending requester by correlation_id; one whose
// requester gave up is dropped as late; one that finds nothing goes to the
// host.
TEST(Dispatcher, ResponsesCompleteTheirPendingRequestOrAreDroppedAsLate) {
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  // The test registers requesters directly in the runtime's registry.
  ReplyRegistry* registry = &fx.rt->engine.reply_registry.get();

  ReplySlotRef live(reply_slot_create());
  // A response whose correlation_id is "req-live" now completes this slot.
  ASSERT_EQ(reply_registry_register(registry, "req-live", live.get()), Status::ok);
  const std::string answer = response_to("req-live").SerializeAsString();
  ASSERT_EQ(ingress_submit_envelope(&fx.rt->engine, answer.data(), answer.size()), Status::ok);
  const SlotResult r = wait_slot(live.get());
  EXPECT_EQ(r.status, Status::ok);
  EXPECT_EQ(r.kind, ReplyKind::response);
  EXPECT_EQ(r.reason, 0);
  // The slot receives the whole response envelope, not just its payload field.
  EXPECT_EQ(r.payload, answer);
  // Completing the requester takes its entry out of the registry.
  EXPECT_EQ(registry->count, 0u);

  // Given up: abandoned in the registry, or timed out in its slot.
  ReplySlotRef abandoned(reply_slot_create());
  ASSERT_EQ(reply_registry_register(registry, "req-abandoned", abandoned.get()), Status::ok);
  ASSERT_TRUE(reply_registry_abandon(registry, abandoned.get()));
  ReplySlotRef timed_out(reply_slot_create());
  ASSERT_EQ(reply_registry_register(registry, "req-timed-out", timed_out.get()), Status::ok);
  // A 1 ms wait with nothing sent returns would_block and leaves the entry registered without
  // abandoning it; the loop below still expects it to be dropped as late.
  EXPECT_EQ(wait_slot(timed_out.get(), 1).status, Status::would_block);
  for (const char* id : {"req-abandoned", "req-timed-out"}) {
    SCOPED_TRACE(id);
    const uint64_t late = fx.counter(Counter::late_remote_replies_dropped);
    const std::string bytes = response_to(id).SerializeAsString();
    ASSERT_EQ(ingress_submit_envelope(&fx.rt->engine, bytes.data(), bytes.size()), Status::ok);
    // The drop happens on the dispatcher's thread, so the counter is polled for up to 1000 × 5 ms
    // = 5 s.
    for (int i = 0; i < 1000 && fx.counter(Counter::late_remote_replies_dropped) == late; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(fx.counter(Counter::late_remote_replies_dropped), late + 1);
    const MonitorEvent last = fx.events().back();
    // The last recorded event's kind and detail are checked as the step records them.
    EXPECT_EQ(last.kind, 10u);
    EXPECT_EQ(last.detail, 0u);
    bool was_abandoned = true;
    // take finding nothing and leaving was_abandoned false shows the entry was removed, not merely
    // marked.
    EXPECT_EQ(reply_registry_take(registry, id, &was_abandoned), nullptr);
    EXPECT_FALSE(was_abandoned);  // the entry is gone
  }
  // The late response never reached the abandoned slot.
  EXPECT_FALSE(abandoned->completed);

  ASSERT_EQ(fx.stop(), Status::ok);
  std::vector<FrameBytes> frames;
  // frames is shared by both reads, so once the first is empty the second check covers only the
  // deadletter pipe.
  ASSERT_EQ(fx.read_until_eof(HostPipe::response, &frames), Status::ok);
  EXPECT_TRUE(frames.empty());  // none of them reached the host
  ASSERT_EQ(fx.read_until_eof(HostPipe::deadletter, &frames), Status::ok);
  EXPECT_TRUE(frames.empty());
}

// A host's response that comes just as its remote requester's wait gives
// up, raced many thousand times through the step the dispatcher and the
// request pipe reader take for it: every response has exactly one outcome.
// It is sent to the waiter, or it is dropped as late, raising
// late_remote_replies_dropped by one and recording one
// late_remote_reply_dropped event; either way the caller's frame is gone.
// The waiter does what the inbound handler does after a timeout: it
// abandons the registry entry. A wait of 0 ms gives up the moment it looks;
// one of 1 ms sleeps to its deadline first.
TEST(Dispatcher, AResponseRacingItsRequestersTimeoutIsSentOrDroppedAsLateOnce) {
  // The runtime is not brought up: the race calls dispatcher_answer_requester directly, so no
  // pipes or dispatcher thread take part.
  TestRuntime fx;
  Engine* eng = &fx.rt->engine;
  ReplyRegistry* registry = &eng->reply_registry.get();
  // 8000 rounds with a 0 ms wait and 800 with a 1 ms wait.
  const struct Mode {
    const char* name;
    uint32_t timeout_ms;
    uint64_t rounds;
  } modes[] = {{"a wait of 0 ms", 0, 8000}, {"a wait of 1 ms", 1, 800}};
  // Shared by both modes, so ids run race-1 to race-8800 and never repeat in the registry.
  uint64_t n = 0;
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    std::string id;
    std::string bytes;
    ReplySlotRef slot;
    FrameBuffer frame;
    uint64_t late_before = 0;
    uint64_t events_before = 0;
    Status waited = Status::io;
    ReplyKind kind = ReplyKind::none;
    void* got = nullptr;
    uint64_t length = 0;
    int32_t reason = 0;
    RequesterAnswer answer = RequesterAnswer::none;
    uint64_t sent = 0, late = 0, both = 0, neither = 0;
    test::MomentRace race;
    // Runs before each round: a fresh id, response bytes, slot, registry entry and frame, plus
    // baselines for the late counter and event count.
    race.prepare = [&] {
      id = "race-" + std::to_string(++n);
      bytes = response_to(id).SerializeAsString();
      slot.reset(reply_slot_create());
      ASSERT_EQ(reply_registry_register(registry, id.c_str(), slot.get()), Status::ok);
      ASSERT_EQ(frame_copy_from_bytes(bytes.data(), bytes.size(), &frame), Status::ok);
      late_before = fx.counter(Counter::late_remote_replies_dropped);
      events_before = test::event_count(fx.rt);
      got = nullptr;
    };
    // The waiter side. On would_block it abandons its entry, as the inbound handler does after a
    // timeout.
    race.first = [&] {
      waited = reply_slot_wait(slot.get(), m.timeout_ms, &kind, &got, &length, &reason, nullptr, 0);
      if (waited == Status::would_block) reply_registry_abandon(registry, slot.get());
    };
    // The responder side: the step takes the frame and the byte length and answers the requester
    // registered under id.
    race.second = [&] { answer = dispatcher_answer_requester(eng, &frame, bytes.size(), id.c_str()); };
    // Checks a round once both sides have run, and returns whether the response reached the
    // waiter.
    race.second_came_first = [&] {
      // Counts as sent only if the wait returned ok with a response whose bytes equal those sent.
      const bool to_waiter = waited == Status::ok && kind == ReplyKind::response &&
                             std::string(static_cast<const char*>(got), length) == bytes;
      EXPECT_TRUE(to_waiter || waited == Status::would_block);
      const uint64_t dropped = fx.counter(Counter::late_remote_replies_dropped) - late_before;
      const uint64_t recorded = test::event_count(fx.rt) - events_before;
      // A drop without its event, or an event without a drop, fails here.
      EXPECT_EQ(dropped, recorded);
      if (recorded == 1) {
        EXPECT_EQ(test::recorded_events(fx.rt).back().kind, 10u);
      }
      const bool dropped_late = dropped == 1;
      // Tallies the four combinations; both and neither must stay zero.
      sent += to_waiter && !dropped_late ? 1 : 0;
      late += !to_waiter && dropped_late ? 1 : 0;
      both += to_waiter && dropped_late ? 1 : 0;
      neither += !to_waiter && dropped == 0 ? 1 : 0;
      // What the step reported is what happened.
      EXPECT_EQ(answer, to_waiter ? RequesterAnswer::answered : RequesterAnswer::late);
      // Whether or not the response was delivered, the caller's frame has been taken.
      EXPECT_EQ(frame.get(), nullptr);  // the slot's, or released
      {
        // The mutex is held so count is read consistently with any thread still touching the
        // registry.
        MutexLock hold(&registry->mutex);
        EXPECT_EQ(registry->count, 0u);  // taken, or abandoned and then taken
      }
      // Released by kind; got stays null when nothing arrived.
      reply_payload_release(kind, got);
      // Per-round state is cleared before the next prepare.
      frame.reset();
      slot.reset();
      return to_waiter;
    };
    // The offset is the wait's timeout in nanoseconds: 1 ms gives 1000000 and 0 ms gives 0,
    // matching the moment the wait gives up.
    race.start_offset_ns = static_cast<int64_t>(m.timeout_ms) * 1000000;
    test::run_moment_race(race, m.rounds);
    std::printf("%s: %llu responses, %llu sent to the waiter, %llu dropped as late, %llu both, %llu neither\n", m.name,
                static_cast<unsigned long long>(m.rounds), static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(late), static_cast<unsigned long long>(both),
                static_cast<unsigned long long>(neither));
    EXPECT_EQ(both, 0u);
    EXPECT_EQ(neither, 0u);
    EXPECT_EQ(sent + late, m.rounds);
    // Both outcomes must occur at least once, so each mode really hits both sides of the race.
    EXPECT_GT(sent, 0u);
    EXPECT_GT(late, 0u);
  }
}

// A request a peer relayed with REQUIRE_REMOTE is routed like any other, so
// the local endpoint it resolves to delivers it to this host.
TEST(Dispatcher, ARelayedRequireRemoteRequestIsDeliveredLocally) {
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  transport::Envelope env = request("relayed");
  // The request targets kLocalTarget, whose endpoint is local, yet carries REQUIRE_REMOTE.
  env.set_delivery_hint(transport::DELIVERY_HINT_REQUIRE_REMOTE);
  const std::string bytes = env.SerializeAsString();
  ReplySlotRef slot(reply_slot_create());
  // Registering under the message id "relayed" lets the test see that delivery leaves the
  // requester pending.
  ASSERT_EQ(reply_registry_register(&fx.rt->engine.reply_registry.get(), "relayed", slot.get()), Status::ok);
  // An extra reference for the item, which carries the slot into the ingress queue.
  reply_slot_retain(slot.get());
  FrameBuffer frame;
  ASSERT_EQ(frame_copy_from_bytes(bytes.data(), bytes.size(), &frame), Status::ok);
  // Fields in order: frame, length, origin, reply slot.
  const IngressItem item{frame.get(), bytes.size(), IngressOrigin::remote, slot.get()};
  ASSERT_EQ(ingress_enqueue(&fx.rt->engine, &item), Status::ok);
  (void)frame.release();
  FrameBytes got;
  ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got), Status::ok);
  EXPECT_EQ(str(got), bytes);
  // Still pending: the host's response will complete it.
  EXPECT_EQ(fx.rt->engine.reply_registry->count, 1u);
  ASSERT_EQ(fx.stop(), Status::ok);
  // A 0 ms wait after stop finds no reply but the message "runtime stopped": stop finishes pending
  // slots without a response.
  const SlotResult r = wait_slot(slot.get(), 0);
  EXPECT_EQ(r.kind, ReplyKind::none);
  EXPECT_EQ(r.message, "runtime stopped");
}

// A full local delivery queue refuses the job: reason 4 with the endpoint,
// counted, announced, and everything the item held given back.
TEST(Dispatcher, AFullLocalQueueDeadlettersTheEnvelope) {
  // Capacity 1 gives rings of 2, as noted.
  test::TestRuntime created(1);  // rings of 2
  Runtime* rt = created.rt;
  FlatSnapshot snapshot(3);
  test::add_local_route(&snapshot, 7100);
  ASSERT_EQ(control_apply_snapshot(&rt->engine, snapshot.desc(), nullptr), Status::ok);
  // Two filler jobs fill the local ring of 2, and the runtime is never started, so nothing drains
  // it.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(local_delivery_enqueue(&rt->engine, test::make_local_job(test::envelope_bytes("filler")).release()),
              Status::ok);
  }
  ReplySlotRef slot(reply_slot_create());
  // Registered so the test can check that the refusal takes the entry out.
  ASSERT_EQ(reply_registry_register(&rt->engine.reply_registry.get(), "overflow", slot.get()), Status::ok);
  dispatch_with_slot(rt, request("overflow").SerializeAsString(), slot.get());
  const SlotResult r = wait_slot(slot.get());
  ASSERT_EQ(r.kind, ReplyKind::deadletter);
  const transport::Deadletter dl = parse_deadletter(r.payload);
  EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_QUEUE_REJECTED);
  EXPECT_EQ(dl.detail(), "local delivery queue rejected envelope");
  EXPECT_EQ(dl.active_generation(), 3u);
  EXPECT_EQ(dl.resolved_host(), "127.0.0.1");
  EXPECT_EQ(dl.resolved_port(), 7100u);
  EXPECT_EQ(rt->engine.counters.load(Counter::queue_rejections), 1u);
  const std::vector<MonitorEvent> events = test::recorded_events(rt);
  ASSERT_FALSE(events.empty());
  // The last event's kind, detail and value1 are checked as the refusal records them.
  EXPECT_EQ(events.back().kind, 5u);
  EXPECT_EQ(events.back().detail, 2u);
  EXPECT_EQ(events.back().value1, 1u);
  EXPECT_EQ(rt->engine.reply_registry->count, 0u);  // removed before the deadletter
  // Every reference the step took has been given back.
  EXPECT_EQ(slot->refs.load(), 1);           // only ours is left
}

// Remote admission's refusals become the dispatcher's deadletters, with the
// endpoint, the counters and the queue_rejected event.
TEST(Dispatcher, RemoteAdmissionRefusalsBecomeDeadletters) {
  // reserve is the overload policy's first field after its size; queued is how many jobs are
  // preloaded into remote admission.
  struct Case {
    const char* what;
    bool one_way;
    uint64_t reserve;
    int queued;
    const char* detail;
    uint64_t reject_detail;
  };
  const Case cases[] = {
      {"reply reserve", true, 1, 1, "remote outbound reply reservation rejected one-way envelope", 2},
      {"queue full", false, 0, 2, "remote outbound queue rejected envelope", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestRuntime created(1);  // rings of 2
    Runtime* rt = created.rt;
    // The descriptor starts with its own size; every other limit is zero.
    const OverloadPolicyDesc policy{sizeof(OverloadPolicyDesc), c.reserve, 0, 0, 0, 0};
    ASSERT_EQ(control_apply_overload_policy(&rt->engine, &policy), Status::ok);
    FlatSnapshot snapshot(6);
    snapshot.route("svc.remote", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, {{"10.0.0.5", 7300, 1, 0}});
    ASSERT_EQ(control_apply_snapshot(&rt->engine, snapshot.desc(), nullptr), Status::ok);
    // One queued job is enough for the reserve case; two fill the ring of 2 for the queue-full
    // case.
    for (int i = 0; i < c.queued; ++i) {
      ASSERT_EQ(remote_admission_enqueue(&rt->engine, test::make_remote_job(test::envelope_bytes("queued")).release(),
                                         nullptr),
                Status::ok);
    }
    transport::Envelope env = request("refused", "svc.remote");
    // A one-way request has no correlation_id, which the first test shows is accepted.
    if (c.one_way) {
      env.set_one_way(true);
      env.clear_correlation_id();
    }
    ReplySlotRef slot(reply_slot_create());
    dispatch_with_slot(rt, env.SerializeAsString(), slot.get());
    const SlotResult r = wait_slot(slot.get());
    ASSERT_EQ(r.kind, ReplyKind::deadletter);
    const transport::Deadletter dl = parse_deadletter(r.payload);
    EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_QUEUE_REJECTED);
    EXPECT_EQ(dl.detail(), c.detail);
    EXPECT_EQ(dl.active_generation(), 6u);
    EXPECT_EQ(dl.resolved_host(), "10.0.0.5");
    EXPECT_EQ(dl.resolved_port(), 7300u);
    EXPECT_EQ(rt->engine.counters.load(Counter::queue_rejections), 1u);
    EXPECT_EQ(rt->engine.counters.load(Counter::remote_outbound_rejections), 1u);
    // Only the reserve case raises reply_reserve_rejections; both cases raise the other two
    // counters.
    EXPECT_EQ(rt->engine.counters.load(Counter::reply_reserve_rejections), c.reserve != 0 ? 1u : 0u);
    const MonitorEvent last = test::recorded_events(rt).back();
    EXPECT_EQ(last.kind, 5u);
    EXPECT_EQ(last.detail, 3u);
    // value1 tells the refusals apart: 2 for the reply reserve and 1 for the full queue.
    EXPECT_EQ(last.value1, c.reject_detail);
  }
}

// Producers submit, and the host writes bursts into the request pipe, while
// stop runs: every envelope submit accepted, and every frame that left the
// request pipe (those the request reader holds when stop comes among
// them), comes out exactly once, delivered to the host or deadlettered
// (misses and envelopes that meet the stop); those left in the pipe do not.
TEST(Dispatcher, EveryAcceptedEnvelopeComesOutOnceAcrossStop) {
  // Four producers run alongside the host's pipe writer.
  constexpr int kProducers = 4;
  uint64_t from_pipe = 0, held_at_stop = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A larger capacity than the other tests.
    TestRuntime fx(64);
    ASSERT_TRUE(fx.bring_up());
    test::DeliveryLedger ledger;
    // The drain reads the delivered and response pipes and the deadletter pipe into the ledger
    // until they close.
    test::HostPipeDrain drain(&ledger, {fx.handles.delivered_read_fd, fx.handles.response_read_fd},
                              fx.handles.deadletter_read_fd);
    // Every third frame targets svc.none, which adds route-miss deadletters to the mix.
    test::RequestPipeFeeder feeder(fx.handles.request_write_fd, [](uint64_t n, std::string* id) {
      *id = "pipe-" + std::to_string(n);
      return request(*id, n % 3 == 0 ? "svc.none" : kLocalTarget).SerializeAsString();
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0;; ++i) {
          const std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
          // The same one-in-three pattern for submitted envelopes.
          const std::string bytes = request(id, i % 3 == 0 ? "svc.none" : kLocalTarget).SerializeAsString();
          Status s;
          // would_block is retried after a yield; any other failure means stop has begun and ends
          // the producer. Only accepted ids enter the ledger, so refused submits are not expected
          // to come out.
          while ((s = ingress_submit_envelope(&fx.rt->engine, bytes.data(), bytes.size())) == Status::would_block) {
            std::this_thread::yield();
          }
          if (s != Status::ok) return;  // stopping
          ledger.accepted(id);
        }
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stop only once the local road has delivered something, so that the
    // stop falls on a runtime in full flow whatever the scheduling.
    while ((ledger.accepted_count() < 400 || ledger.delivered_count() == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A final burst of 300 frames is written just before stop.
    feeder.last_burst(300);  // the request reader has it in hand at stop
    ASSERT_EQ(fx.stop(), Status::ok);
    for (auto& t : producers) t.join();
    // settle reports the frames that left the pipe and adds them to the ledger; their count is
    // summed over the rounds.
    from_pipe += feeder.settle(&ledger).size();
    ASSERT_TRUE(drain.wait());
    // The ledger reports any id seen twice or not accounted for.
    for (const std::string& problem : ledger.problems()) ADD_FAILURE() << problem;
    EXPECT_GT(ledger.delivered_count(), 0u);
    EXPECT_GT(ledger.deadletter_details()["target not present in active snapshot"], 0u);
    // Every accepted id is either delivered or deadlettered.
    EXPECT_EQ(ledger.delivered_count() + ledger.deadlettered_count(), ledger.accepted_count());
    // Sums the frames deadlettered with "runtime stopped before enqueue" over all rounds, for the
    // summary line.
    held_at_stop += ledger.deadletter_details()["runtime stopped before enqueue"];
  }
  std::printf("frames that left the request pipe: %llu, of them held by its reader at stop: %llu\n",
              static_cast<unsigned long long>(from_pipe), static_cast<unsigned long long>(held_at_stop));
  // Across three rounds, at least some frames must have left the request pipe.
  EXPECT_GT(from_pipe, 0u);
}

}  // namespace
}  // namespace vorlet::v2
