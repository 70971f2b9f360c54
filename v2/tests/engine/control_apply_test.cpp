/*
 * Drives the control-plane entry points (snapshot, envelope and overload-policy applies) against
 * fresh test runtimes and checks what each outcome leaves behind: the active route table, the
 * committed generation, the active and configured overload policy, the reject counters and the
 * monitor events. Small helpers build policy records, flat snapshots and control envelopes whose
 * payload is either binary protobuf or JSON text. Each case applies a known baseline first, then
 * one apply under test, and compares state before and after. Later tests cover a running TCP
 * adapter's listen port, the keeping of listen-host texts, the cost of applies with many kept
 * hosts, and concurrent applies.
 */
#include "engine/control_apply.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "codec/schemas.h"
#include "runtime/lifecycle.h"
#include "support/runtime_probe.h"
#include "support/scripted_peer.h"
#include "support/test_runtime.h"

namespace vorlet::v2 {
namespace {

namespace ctl = vorlet::v2::control;
using test::EndpointSpec;
using test::FlatSnapshot;
using test::TestRuntime;

// Event kinds widened to uint64_t so they compare directly with MonitorEvent::kind.
constexpr uint64_t kRejected = static_cast<uint64_t>(MonitorEventKind::control_rejected);
constexpr uint64_t kApplied = static_cast<uint64_t>(MonitorEventKind::control_applied);

// struct_size is passed through unchanged so cases can vary it. The resolution table shows its
// effect: 16 reads only the reserve, 20 also the ingress mode, and 0 or any size above 32 counts
// as the whole record.
OverloadPolicyDesc policy(uint64_t size, uint64_t reserve, uint32_t ingress, uint32_t local, uint32_t remote) {
  OverloadPolicyDesc p{};
  p.struct_size = size;
  p.remote_outbound_reply_reserve_slots = reserve;
  p.ingress_mode = ingress;
  p.local_delivery_mode = local;
  p.remote_outbound_mode = remote;
  return p;
}

// The active policy as one text, so that a case shows what differs.
std::string active_policy(const Runtime* rt) {
  // Reads the four atomics one by one, as "ingress,local,remote reserve N", e.g. "0,0,2 reserve
  // 5". The format lets an expected string show which field moved.
  return std::to_string(rt->engine.ingress_mode.load()) + "," + std::to_string(rt->engine.local_delivery_mode.load()) +
         "," + std::to_string(rt->engine.remote_outbound_mode.load()) + " reserve " +
         std::to_string(rt->engine.reply_reserve_slots.load());
}

// The configured fields are set only by control_apply_overload_policy. A snapshot's own policy
// changes the active ones, and the tests check that these stay as they were.
std::string configured_policy(const Runtime* rt) {
  return std::to_string(rt->engine.configured_ingress_mode) + "," +
         std::to_string(rt->engine.configured_local_delivery_mode) + "," +
         std::to_string(rt->engine.configured_remote_outbound_mode) + " reserve " +
         std::to_string(rt->engine.configured_reply_reserve_slots);
}

// Two routes, neither local.
void add_two_routes(FlatSnapshot* s) {
  // Every table built from these holds "audit", which is why the table checks below look it up.
  s->route("orders", VORLET_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN, {{"10.0.0.1", 7000}, {"10.0.0.2", 7000}});
  s->route("audit", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, {{"10.0.0.3", 7001}});
}

// The envelope itself is always binary protobuf. Only its payload is JSON text or binary, chosen
// by format. The envelope generation and the payload generation are set separately, so callers
// pass the same number to both. kind is overridable so a non-apply kind such as ACK can be sent.
std::string envelope_bytes(uint64_t generation, ctl::ConfigFormat format, const ctl::RouteSnapshotPayload& payload,
                           ctl::ControlKind kind = ctl::CONTROL_KIND_APPLY_SNAPSHOT) {
  ctl::ControlEnvelope env;
  env.set_generation(generation);
  env.set_kind(kind);
  env.set_payload_format(format);
  env.set_payload_type(ctl::CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT);
  if (format == ctl::CONFIG_FORMAT_JSON) {
    std::string json;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(payload, &json).ok());
    env.set_payload(json);
  } else {
    env.set_payload(payload.SerializeAsString());
  }
  return env.SerializeAsString();
}

// One single-owner route to "svc.remote" with one non-local endpoint, stamped with the given
// payload generation.
ctl::RouteSnapshotPayload one_route_payload(uint64_t generation) {
  ctl::RouteSnapshotPayload p;
  p.set_generation(generation);
  ctl::Route* r = p.add_routes();
  r->set_target("svc.remote");
  r->set_strategy(ctl::ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER);
  ctl::Endpoint* e = r->add_endpoints();
  e->set_host("10.1.0.1");
  e->set_port(7100);
  return p;
}

// Trace: 5 commits; 5 again is stale because a generation must be above the active one, not equal;
// 4 is stale; 6 commits. Each apply, accepted or not, adds exactly one event. An applied event's
// value2 is the route count of the new table (2 here, 0 for the empty snapshot).
TEST(ControlApply, GenerationsOnlyGrowAndEachOutcomeIsCountedWithOneEvent) {
  TestRuntime fx;
  ASSERT_NE(fx.rt, nullptr);
  struct Step {
    uint64_t generation;
    Status expected;
    uint64_t value1;  // of the one event
    uint64_t value2;
  };
  const Step steps[] = {
      {5, Status::ok, 0, 2},
      {5, Status::stale_generation, 0xFFFFFFFFFFFFFFFCull, 0},
      {4, Status::stale_generation, 0xFFFFFFFFFFFFFFFCull, 0},
      {6, Status::ok, 0, 2},
  };
  uint64_t rejects = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.generation);
    const size_t events_before = fx.events().size();
    FlatSnapshot s(step.generation);
    add_two_routes(&s);
    // A commit swaps in a new routes array, so an unchanged pointer shows a rejection left the
    // table untouched.
    const RouteRecord* table_before = test::active_table(fx.rt).routes;
    EXPECT_EQ(fx.apply(s), step.expected);
    const std::vector<MonitorEvent> events = fx.events();
    ASSERT_EQ(events.size(), events_before + 1);
    const MonitorEvent& ev = events.back();
    EXPECT_EQ(ev.kind, step.expected == Status::ok ? kApplied : kRejected);
    EXPECT_EQ(ev.detail, 0u);
    EXPECT_EQ(ev.value1, step.value1);
    EXPECT_EQ(ev.value2, step.value2);
    if (step.expected == Status::ok) {
      EXPECT_EQ(ev.generation, step.generation);  // stamped with the new generation
      EXPECT_NE(test::active_table(fx.rt).routes, table_before);
    } else {
      ++rejects;
      EXPECT_EQ(test::active_table(fx.rt).routes, table_before);
    }
    // Only stale rejections happen here, so the total and the stale counter move together.
    EXPECT_EQ(fx.counter(Counter::control_rejects), rejects);
    EXPECT_EQ(fx.counter(Counter::control_rejects_stale), rejects);
  }
  EXPECT_EQ(fx.rt->engine.routes.generation(), 6u);
  // The event_generation counter follows the last committed generation, not the number of applies.
  EXPECT_EQ(fx.counter(Counter::event_generation), 6u);
  EXPECT_EQ(test::active_table(fx.rt).route_count, 2u);
  ASSERT_NE(route_table_find(test::active_table(fx.rt).routes, test::active_table(fx.rt).route_count, "audit"), nullptr);

  // An empty snapshot commits too and empties the table.
  FlatSnapshot empty(7);
  // Generation 7 is above 6, so the empty snapshot commits and leaves route_count 0.
  EXPECT_EQ(fx.apply(empty), Status::ok);
  EXPECT_EQ(test::active_table(fx.rt).route_count, 0u);
  EXPECT_EQ(fx.events().back().value2, 0u);
}

// Each case gets its own runtime, set up at generation 3 with two routes and the policy "0,0,2
// reserve 5". After the one failing apply, exactly one category counter and the total read 1, a
// single rejected event is added, and the table, generation and policy are all unchanged.
TEST(ControlApply, EveryRejectionIsCountedByItsStatusAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<Status(Runtime*)> apply;
    Status expected;
    Counter counter;  // besides control_rejects
  };
  // Also passed as the runtime's queue-capacity hint at creation, so q + 1 is just over the limit.
  const uint64_t q = 64;  // the queue capacity of the runtime below
  const Case cases[] = {
      {"NULL snapshot", [](Runtime* rt) { return control_apply_snapshot(&rt->engine, nullptr, nullptr); },
       Status::invalid_arg, Counter::control_rejects_invalid},
      {"generation 0, which is not above the active one",
       [](Runtime* rt) {
         // 0 is below the baseline's 3, so it fails as stale rather than invalid.
         FlatSnapshot s(0);
         return control_apply_snapshot(&rt->engine, s.desc(), nullptr);
       },
       Status::stale_generation, Counter::control_rejects_stale},
      {"a route the build refuses",
       [](Runtime* rt) {
         FlatSnapshot s(9);
         s.route("bad", 4, {{"10.0.0.1", 7000}});
         return control_apply_snapshot(&rt->engine, s.desc(), nullptr);
       },
       Status::invalid_arg, Counter::control_rejects_invalid},
      {"a policy with ingress mode 1",
       [](Runtime* rt) {
         FlatSnapshot s(9);
         const OverloadPolicyDesc p = policy(32, 0, 1, 0, 0);
         return control_apply_snapshot(&rt->engine, s.desc(), &p);
       },
       Status::invalid_arg, Counter::control_rejects_invalid},
      {"a reserve above the queue capacity",
       [](Runtime* rt) {
         FlatSnapshot s(9);
         const OverloadPolicyDesc p = policy(32, q + 1, 0, 0, 0);
         return control_apply_snapshot(&rt->engine, s.desc(), &p);
       },
       Status::invalid_arg, Counter::control_rejects_invalid},
      {"a stale generation",
       [](Runtime* rt) {
         // Equal to the active generation 3, which counts as stale.
         FlatSnapshot s(3);
         return control_apply_snapshot(&rt->engine, s.desc(), nullptr);
       },
       Status::stale_generation, Counter::control_rejects_stale},
      {"an envelope of length 0", [](Runtime* rt) { return control_apply_envelope(&rt->engine, "x", 0); },
       Status::invalid_arg, Counter::control_rejects_invalid},
      {"NULL envelope bytes", [](Runtime* rt) { return control_apply_envelope(&rt->engine, nullptr, 4); },
       Status::invalid_arg, Counter::control_rejects_invalid},
      {"bytes that do not decode", [](Runtime* rt) { return control_apply_envelope(&rt->engine, "\xFF\xFF\xFF", 3); },
       Status::io, Counter::control_rejects_io},
      {"an acknowledgement envelope",
       [](Runtime* rt) {
         // The payload alone would commit; the refusal comes from the ACK kind.
         const std::string b =
             envelope_bytes(9, ctl::CONFIG_FORMAT_PROTOBUF, one_route_payload(9), ctl::CONTROL_KIND_ACK);
         return control_apply_envelope(&rt->engine, b.data(), b.size());
       },
       Status::invalid_arg, Counter::control_rejects_invalid},
      {"an endpoint port above 65535 (7000 in its low bits)",
       [](Runtime* rt) {
         ctl::RouteSnapshotPayload p = one_route_payload(9);
         p.mutable_routes(0)->mutable_endpoints(0)->set_port(72536);
         const std::string b = envelope_bytes(9, ctl::CONFIG_FORMAT_PROTOBUF, p);
         return control_apply_envelope(&rt->engine, b.data(), b.size());
       },
       Status::invalid_arg, Counter::control_rejects_invalid},
      {"a JSON strategy that names no value",
       [](Runtime* rt) {
         ctl::ControlEnvelope env;
         env.set_generation(9);
         env.set_kind(ctl::CONTROL_KIND_APPLY_SNAPSHOT);
         env.set_payload_format(ctl::CONFIG_FORMAT_JSON);
         env.set_payload_type(ctl::CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT);
         // "rendezvous_hash" names no strategy value, so the JSON payload fails to parse. The case
         // shows that a payload parse failure counts as io, like bytes that do not decode.
         env.set_payload(R"({"generation": 9, "routes": [{"target": "svc", "strategy": "rendezvous_hash",
             "routeKeyHint": "tenant", "endpoints": [{"host": "10.1.0.1", "port": 7100}]}]})");
         const std::string b = env.SerializeAsString();
         return control_apply_envelope(&rt->engine, b.data(), b.size());
       },
       Status::io, Counter::control_rejects_io},
      {"an envelope with a stale generation",
       [](Runtime* rt) {
         // This payload is JSON and decodes, so the stale check is reached after parsing;
         // generation 2 is below 3.
         const std::string b = envelope_bytes(2, ctl::CONFIG_FORMAT_JSON, one_route_payload(2));
         return control_apply_envelope(&rt->engine, b.data(), b.size());
       },
       Status::stale_generation, Counter::control_rejects_stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRuntime fx(static_cast<int32_t>(q));
    FlatSnapshot s(3);
    add_two_routes(&s);
    const OverloadPolicyDesc p = policy(32, 5, 0, 0, 2);
    ASSERT_EQ(control_apply_snapshot(&fx.rt->engine, s.desc(), &p), Status::ok);
    const RouteRecord* table = test::active_table(fx.rt).routes;
    const size_t events_before = fx.events().size();

    EXPECT_EQ(c.apply(fx.rt), c.expected);
    EXPECT_EQ(fx.counter(Counter::control_rejects), 1u);
    // The four categories are exclusive: only the status's own counter reads 1, the rest 0.
    for (Counter each : {Counter::control_rejects_invalid, Counter::control_rejects_stale,
                         Counter::control_rejects_bad_state, Counter::control_rejects_io}) {
      EXPECT_EQ(fx.counter(each), each == c.counter ? 1u : 0u) << static_cast<int>(each);
    }
    const std::vector<MonitorEvent> events = fx.events();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().kind, kRejected);
    // A rejected event's value1 is the status's C code, converted through int64_t and then to
    // uint64_t. That is where the large value1 of the stale steps in the first test comes from.
    EXPECT_EQ(events.back().value1, static_cast<uint64_t>(static_cast<int64_t>(to_c(c.expected))));
    EXPECT_EQ(events.back().value2, 0u);
    EXPECT_EQ(test::active_table(fx.rt).routes, table);
    EXPECT_EQ(test::active_table(fx.rt).route_count, 2u);
    EXPECT_EQ(fx.rt->engine.routes.generation(), 3u);
    EXPECT_EQ(active_policy(fx.rt), "0,0,2 reserve 5");
  }
  // A NULL runtime is refused and has nothing to count on.
  EXPECT_EQ(control_apply_snapshot(nullptr, nullptr, nullptr), Status::invalid_arg);
  // With no engine there are no counters to update, so nothing is checked beyond the status.
  EXPECT_EQ(control_apply_envelope(nullptr, "x", 1), Status::invalid_arg);
}

// The protobuf envelope commits generation 4. The JSON one carries a policy: it becomes active
// (remote mode 1, reserve 12), while the configured policy stays all zero.
TEST(ControlApply, ControlEnvelopesInEitherFormatCommitTheirSnapshotAndPolicy) {
  TestRuntime fx;
  ctl::RouteSnapshotPayload payload = one_route_payload(4);
  std::string b = envelope_bytes(4, ctl::CONFIG_FORMAT_PROTOBUF, payload);
  ASSERT_EQ(control_apply_envelope(&fx.rt->engine, b.data(), b.size()), Status::ok);
  EXPECT_EQ(fx.rt->engine.routes.generation(), 4u);
  EXPECT_NE(route_table_find(test::active_table(fx.rt).routes, test::active_table(fx.rt).route_count, "svc.remote"), nullptr);

  payload = one_route_payload(5);
  payload.mutable_overload_policy()->set_remote_outbound_mode(ctl::OVERLOAD_MODE_DROP_EXPIRED_FIRST);
  payload.mutable_overload_policy()->set_remote_outbound_reply_reserve_slots(12);
  b = envelope_bytes(5, ctl::CONFIG_FORMAT_JSON, payload);
  ASSERT_EQ(control_apply_envelope(&fx.rt->engine, b.data(), b.size()), Status::ok);
  EXPECT_EQ(fx.rt->engine.routes.generation(), 5u);
  EXPECT_EQ(active_policy(fx.rt), "0,0,1 reserve 12");
  EXPECT_EQ(configured_policy(fx.rt), "0,0,0 reserve 0");
  EXPECT_EQ(fx.counter(Counter::control_rejects), 0u);
}

// Each policy is applied two ways. Directly, it sets both active and configured on success and
// leaves both at zero on failure. Inside a snapshot, it goes to a runtime configured with remote
// mode 1 and reserve 9, whose configured policy never changes.
TEST(OverloadPolicy, ResolutionTable) {
  struct Case {
    const char* what;
    OverloadPolicyDesc policy;
    Status expected;
    const char* active;  // after an accepted apply of the configured policy
  };
  constexpr uint64_t kQ = 4096;  // capacity of a runtime made with hint 0
  const Case cases[] = {
      {"size 16 sets only the reserve", policy(16, 7, 1, 2, 3), Status::ok, "0,0,0 reserve 7"},
      {"size 0 means the whole record", policy(0, 3, 0, 0, 1), Status::ok, "0,0,1 reserve 3"},
      {"a size above 32 means 32", policy(1000, 3, 0, 0, 2), Status::ok, "0,0,2 reserve 3"},
      {"size 20 reads the ingress mode", policy(20, 0, 1, 0, 0), Status::invalid_arg, nullptr},
      {"ingress mode 1", policy(32, 0, 1, 0, 0), Status::invalid_arg, nullptr},
      {"local delivery mode 2", policy(32, 0, 0, 2, 0), Status::invalid_arg, nullptr},
      {"remote outbound mode 2", policy(32, 0, 0, 0, 2), Status::ok, "0,0,2 reserve 0"},
      {"remote outbound mode 3", policy(32, 0, 0, 0, 3), Status::invalid_arg, nullptr},
      {"a reserve of the whole queue", policy(32, kQ, 0, 0, 0), Status::ok, "0,0,0 reserve 4096"},
      {"a reserve above the queue", policy(32, kQ + 1, 0, 0, 0), Status::invalid_arg, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRuntime fx;
    EXPECT_EQ(control_apply_overload_policy(&fx.rt->engine, &c.policy), c.expected);
    if (c.expected == Status::ok) {
      EXPECT_EQ(active_policy(fx.rt), c.active);
      EXPECT_EQ(configured_policy(fx.rt), c.active);
    } else {
      EXPECT_EQ(active_policy(fx.rt), "0,0,0 reserve 0");
      EXPECT_EQ(configured_policy(fx.rt), "0,0,0 reserve 0");
    }
    // The same policy with a snapshot: what it leaves out comes from the
    // configured policy.
    TestRuntime other;
    // This is the fallback: fields a short policy leaves out are taken from it.
    const OverloadPolicyDesc configured = policy(32, 9, 0, 0, 1);
    ASSERT_EQ(control_apply_overload_policy(&other.rt->engine, &configured), Status::ok);
    FlatSnapshot s(1);
    EXPECT_EQ(control_apply_snapshot(&other.rt->engine, s.desc(), &c.policy), c.expected);
    // Size 16 carries only the reserve (7), so the three modes come from the configured "0,0,1".
    if (c.policy.struct_size == 16) {
      EXPECT_EQ(active_policy(other.rt), "0,0,1 reserve 7");
    }
    EXPECT_EQ(configured_policy(other.rt), "0,0,1 reserve 9");
    // Only the snapshot path counts rejections; the direct policy call counts nothing.
    EXPECT_EQ(other.counter(Counter::control_rejects), c.expected == Status::ok ? 0u : 1u);
  }
  TestRuntime fx;
  const OverloadPolicyDesc p = policy(32, 0, 0, 0, 0);
  EXPECT_EQ(control_apply_overload_policy(nullptr, &p), Status::invalid_arg);
  EXPECT_EQ(control_apply_overload_policy(&fx.rt->engine, nullptr), Status::invalid_arg);
  OverloadModes out{};
  // A null output is refused.
  EXPECT_EQ(overload_policy_resolve(&p, OverloadModes{}, nullptr), Status::invalid_arg);
  // A null policy resolves to the fallback modes passed in, unchanged: remote mode 2, reserve 5.
  EXPECT_EQ(overload_policy_resolve(nullptr, OverloadModes{0, 0, 2, 5}, &out), Status::ok);
  EXPECT_EQ(out.remote_outbound_mode, 2u);
  EXPECT_EQ(out.reply_reserve_slots, 5u);
}

// The configured policy is remote mode 1, reserve 4. A snapshot with its own policy overrides it
// only until a snapshot without one commits.
TEST(OverloadPolicy, ASnapshotWithoutAPolicyMakesTheConfiguredOneActiveAgain) {
  TestRuntime fx;
  const OverloadPolicyDesc configured = policy(32, 4, 0, 0, 1);
  ASSERT_EQ(control_apply_overload_policy(&fx.rt->engine, &configured), Status::ok);
  FlatSnapshot s(1);
  const OverloadPolicyDesc own = policy(32, 8, 0, 0, 2);
  ASSERT_EQ(control_apply_snapshot(&fx.rt->engine, s.desc(), &own), Status::ok);
  EXPECT_EQ(active_policy(fx.rt), "0,0,2 reserve 8");
  ASSERT_EQ(control_apply_snapshot(&fx.rt->engine, s.generation(2).desc(), nullptr), Status::ok);
  EXPECT_EQ(active_policy(fx.rt), "0,0,1 reserve 4");

  // An envelope whose payload carries a policy with every field at its
  // default makes every mode reject and the reserve 0.
  ctl::RouteSnapshotPayload payload = one_route_payload(3);
  // Calling the mutable accessor marks the field present even with nothing set, so the policy is
  // applied as all defaults and is not treated as absent.
  payload.mutable_overload_policy();
  const std::string b = envelope_bytes(3, ctl::CONFIG_FORMAT_PROTOBUF, payload);
  ASSERT_EQ(control_apply_envelope(&fx.rt->engine, b.data(), b.size()), Status::ok);
  EXPECT_EQ(active_policy(fx.rt), "0,0,0 reserve 0");
  EXPECT_EQ(configured_policy(fx.rt), "0,0,1 reserve 4");
}

// Once bring_up starts the adapter, a direct policy apply is refused as bad_state, without
// counting. Snapshots may keep the adapter's port on any host. Trace: another port is refused. The
// same port commits, even on another host. No local endpoint commits and records port 0. After
// that even the first port is refused.
TEST(ControlApply, AfterStartTheListenPortCannotMoveWhileTheAdapterRuns) {
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  const uint16_t port = fx.listen_port();
  // A neighbouring port that cannot overflow when port is 65535.
  const uint16_t other = static_cast<uint16_t>(port == 65535 ? port - 1 : port + 1);
  ASSERT_FALSE(tcp_adapter_is_stopped(fx.rt->engine.tcp_adapter));
  const OverloadPolicyDesc p = policy(32, 0, 0, 0, 0);
  EXPECT_EQ(control_apply_overload_policy(&fx.rt->engine, &p), Status::bad_state);
  EXPECT_EQ(fx.counter(Counter::control_rejects), 0u);  // the policy call counts nothing

  struct Step {
    const char* what;
    std::vector<EndpointSpec> local;  // the local endpoints of the snapshot
    Status expected;
    uint16_t recorded_port;
  };
  const Step steps[] = {
      {"another port", {{"127.0.0.1", other, 1, VORLET_V2_ENDPOINT_FLAG_LOCAL}}, Status::bad_state, port},
      {"the same port", {{"127.0.0.1", port, 1, VORLET_V2_ENDPOINT_FLAG_LOCAL}}, Status::ok, port},
      {"the same port on another host", {{"127.0.0.2", port, 1, VORLET_V2_ENDPOINT_FLAG_LOCAL}}, Status::ok, port},
      {"no local endpoint", {}, Status::ok, 0},
      {"the first port again", {{"127.0.0.1", port, 1, VORLET_V2_ENDPOINT_FLAG_LOCAL}}, Status::bad_state, 0},
  };
  uint64_t generation = 1;
  uint64_t refused = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Pre-increment, so the steps use generations 2 to 6.
    FlatSnapshot s(++generation);
    s.route("remote", VORLET_V2_ROUTE_STRATEGY_UNSPECIFIED, {{"10.0.0.9", 7000}});
    if (!step.local.empty()) s.route("mine", VORLET_V2_ROUTE_STRATEGY_UNSPECIFIED, step.local);
    EXPECT_EQ(fx.apply(s), step.expected);
    if (step.expected != Status::ok) ++refused;
    EXPECT_EQ(fx.counter(Counter::control_rejects_bad_state), refused);
    EXPECT_EQ(test::active_table(fx.rt).listen_port, step.recorded_port);
  }
  // The last committed snapshot had no local endpoint, so no host is recorded.
  EXPECT_EQ(test::active_table(fx.rt).listen_host, nullptr);

  ASSERT_EQ(fx.stop(), Status::ok);
  FlatSnapshot late(100);
  // After stop, applies are refused as bad_state even with generations above the active one.
  EXPECT_EQ(fx.apply(late), Status::bad_state);
  const std::string parses = envelope_bytes(101, ctl::CONFIG_FORMAT_PROTOBUF, one_route_payload(101));
  EXPECT_EQ(control_apply_envelope(&fx.rt->engine, parses.data(), parses.size()), Status::bad_state);
  // The parse comes first: undecodable bytes are io even when stopped.
  EXPECT_EQ(control_apply_envelope(&fx.rt->engine, "\xFF\xFF", 2), Status::io);
  EXPECT_EQ(fx.counter(Counter::control_rejects_bad_state), refused + 2);
  EXPECT_EQ(fx.counter(Counter::control_rejects_io), 1u);
  // Generations 3 to 5 committed, while 6, 100 and 101 were refused, so the active generation is
  // generation - 1 (5).
  EXPECT_EQ(fx.rt->engine.routes.generation(), generation - 1);
}

// A listen host handed out stays readable after later commits replace it;
// each distinct text is kept once.
TEST(ControlApply, ReplacedListenHostsStayValidUntilDestroy) {
  TestRuntime fx;
  // Returns the listen-host pointer the table holds after the commit, or null when the snapshot
  // has no local endpoint.
  auto apply_local = [&](uint64_t generation, const char* host) {
    FlatSnapshot s(generation);
    if (host != nullptr) s.route("mine", VORLET_V2_ROUTE_STRATEGY_UNSPECIFIED, {{host, 7000, 1, VORLET_V2_ENDPOINT_FLAG_LOCAL}});
    EXPECT_EQ(fx.apply(s), Status::ok);
    return test::active_table(fx.rt).listen_host;
  };
  const char* first = apply_local(1, "10.0.0.1");
  const char* second = apply_local(2, "10.0.0.2");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(apply_local(3, nullptr), nullptr);
  // Applying the same text again gives the pointer kept the first time, not a new copy.
  EXPECT_EQ(apply_local(4, "10.0.0.1"), first);
  // Twenty more commits alternating the same two texts add nothing to what is kept.
  for (uint64_t g = 5; g < 25; ++g) apply_local(g, g % 2 == 0 ? "10.0.0.2" : "10.0.0.1");
  EXPECT_STREQ(first, "10.0.0.1");
  EXPECT_STREQ(second, "10.0.0.2");
  const size_t kept = test::kept_listen_hosts(fx.rt);
  EXPECT_EQ(kept, 2u);
}

// A commit finds its listen host among those kept without going through
// them all: with 50,000 distinct hosts kept an apply costs what it does
// with a few. The batches of the two runtimes alternate, so that a load
// that comes and goes slows both alike. The listen host get_config handed
// out at the start is still readable at the end, and the same text applied
// again is the same pointer.
TEST(ControlApply, AppliesStayAsFastAfterManyDistinctListenHosts) {
  // 50,000 distinct hosts are kept on one runtime before timing starts.
  constexpr uint64_t kHosts = 50000;
  constexpr uint64_t kBatch = 500;
  constexpr int kBatches = 5;
  // A runtime with its own run of host texts, none applied twice.
  struct Applier {
    // Different first octets (11 and 10) keep the two runtimes' host texts apart.
    explicit Applier(int first_octet) : octet(std::to_string(first_octet) + ".") {}
    std::string host(uint64_t n) const {
      return octet + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
             std::to_string(n & 255);
    }
    Status apply(const std::string& host) {
      // The descriptors point into host and the locals here, and they live only for this call.
      const EndpointDesc endpoint{host.c_str(), 7000, 1, VORLET_V2_ENDPOINT_FLAG_LOCAL};
      const RouteDesc route{"mine", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, nullptr, 0, &endpoint, 1};
      // Pre-increment, so each apply is above the last one and commits.
      const RouteSnapshotDesc snapshot{++generation, &route, 1};
      return control_apply_snapshot(&runtime.rt->engine, &snapshot, nullptr);
    }
    Status apply_next() { return apply(host(next++)); }
    double batch_us() {
      std::vector<std::string> hosts;
      // The texts are built before the clock starts, so only the applies are timed.
      for (uint64_t i = 0; i < kBatch; ++i) hosts.push_back(host(next++));
      const auto start = std::chrono::steady_clock::now();
      for (const std::string& h : hosts) EXPECT_EQ(apply(h), Status::ok);
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    size_t kept() const { return test::kept_listen_hosts(runtime.rt); }
    test::TestRuntime runtime;
    const std::string octet;
    uint64_t generation = 0;
    uint64_t next = 0;
  };
  Applier few(11);
  Applier many(10);

  ASSERT_EQ(many.apply_next(), Status::ok);
  vorlet_v2_RuntimeConfig config{};
  config.struct_size = sizeof config;
  ASSERT_EQ(vorlet_v2_runtime_get_config(many.runtime.handle(), &config), VORLET_V2_OK);
  const char* first = config.local_listen_host;
  ASSERT_STREQ(first, many.host(0).c_str());
  while (many.next < kHosts) ASSERT_EQ(many.apply_next(), Status::ok);

  // The quickest of a few batches on each.
  double with_few = 0, with_many = 0;
  // Batches alternate between the runtimes, and the quickest of five is kept for each, which
  // smooths out passing load.
  for (int b = 0; b < kBatches; ++b) {
    const double f = few.batch_us();
    const double m = many.batch_us();
    if (b == 0 || f < with_few) with_few = f;
    if (b == 0 || m < with_many) with_many = m;
  }
  std::printf("control apply: %llu applies in %.0f us with up to %zu hosts kept, in %.0f us with %zu kept\n",
              static_cast<unsigned long long>(kBatch), with_few, few.kept(), with_many, many.kept());
  // With 50,000 hosts kept, an apply may cost under three times what it does with a few.
  EXPECT_LT(with_many, 3 * with_few);
  // Each applied host was new, so the kept count equals the number applied.
  EXPECT_EQ(many.kept(), many.next);

  EXPECT_STREQ(first, many.host(0).c_str());
  // Applying host(0) again reuses its kept text: the count stays the same and get_config returns
  // the first pointer.
  ASSERT_EQ(many.apply(many.host(0)), Status::ok);
  ASSERT_EQ(vorlet_v2_runtime_get_config(many.runtime.handle(), &config), VORLET_V2_OK);
  EXPECT_EQ(config.local_listen_host, first);
  EXPECT_EQ(many.kept(), many.next);
}

// Thread t applies generations 1 + t, 5 + t, 9 + t and so on. For example thread 2's fourth apply
// is 1 + 12 + 2 = 15. Together the threads cover 1 to 240 once each. An apply that arrives after a
// higher one is stale, and 240 has nothing above it, so it always commits.
TEST(ControlApply, ConcurrentAppliesCommitOnlyGrowingGenerations) {
  constexpr int kThreads = 4;
  constexpr uint64_t kEach = 60;
  TestRuntime fx;
  std::atomic<uint64_t> applied{0}, stale{0}, other{0};
  std::vector<std::thread> appliers;
  for (int t = 0; t < kThreads; ++t) {
    appliers.emplace_back([&, t] {
      for (uint64_t i = 0; i < kEach; ++i) {
        FlatSnapshot s(1 + i * kThreads + static_cast<uint64_t>(t));
        add_two_routes(&s);
        const Status st = fx.apply(s);
        (st == Status::ok ? applied : st == Status::stale_generation ? stale : other).fetch_add(1);
      }
    });
  }
  // A reader resolving under the lock sees either table whole.
  std::atomic<bool> done{false};
  // Every committed table holds "audit". Finding it under runtime_lock on each pass shows a reader
  // never sees a half-replaced table.
  std::thread reader([&] {
    while (!done.load()) {
      MutexLock hold(&fx.rt->engine.runtime_lock);
      if (test::active_table(fx.rt).routes != nullptr) {
        EXPECT_NE(route_table_find(test::active_table(fx.rt).routes, test::active_table(fx.rt).route_count, "audit"), nullptr);
      }
    }
  });
  for (auto& a : appliers) a.join();
  done = true;
  reader.join();

  EXPECT_EQ(other.load(), 0u);
  // Every apply is either committed or stale; other outcomes must not occur.
  EXPECT_EQ(applied.load() + stale.load(), kThreads * kEach);
  EXPECT_EQ(fx.rt->engine.routes.generation(), kThreads * kEach);
  EXPECT_EQ(fx.counter(Counter::control_rejects_stale), stale.load());
  EXPECT_EQ(fx.counter(Counter::control_rejects), stale.load());
  // monitor_seq advances once per event, and each apply, accepted or rejected, emits one.
  EXPECT_EQ(fx.counter(Counter::monitor_seq), kThreads * kEach);  // one event each
}

}  // namespace
}  // namespace vorlet::v2
