// Who may route an envelope in the dispatcher's place, and when: each
// router stands in only under the conditions of its row, takes only the
// kinds of its row, and stop waits for every one that entered its scope
// before the flag, whichever router it is.
#include "engine/routing_in_place.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "base/clock.h"
#include "codec/codes.h"
#include "codec/deadletter.h"
#include "codec/parsed_envelope.h"
#include "codec/schemas.h"
#include "engine/deadletter_emit.h"
#include "engine/dispatcher.h"
#include "engine/ingress.h"
#include "engine/reply_registry.h"
#include "runtime/runtime.h"
#include "support/envelopes.h"
#include "support/job_support.h"
#include "support/moment_race.h"
#include "support/remote_request.h"
#include "support/test_runtime.h"
#include "support/waiting.h"

namespace vorlet::v2 {
namespace {

using test::TestRuntime;

constexpr uint32_t kReject = VORLET_V2_OVERLOAD_MODE_REJECT;
constexpr uint32_t kDrop = VORLET_V2_OVERLOAD_MODE_DROP_EXPIRED_FIRST;

const char* name_of(Router who) {
  switch (who) {
    case Router::dispatcher:
      return "the dispatcher";
    case Router::submit:
      return "a submit call";
    case Router::listener:
      return "the listener";
    case Router::request_reader:
      return "the request reader";
  }
  return "?";
}

// The state a router's entry tests read, set by hand on a runtime that was
// never started, so that no thread of its own changes it meanwhile.
struct World {
  bool accepting = true;
  bool stopping = false;
  bool dispatcher_asleep = true;
  uint32_t remote_mode = kReject;
  bool requester_waiting = true;
  bool just_routed_in_place = false;  // a spaced router's last own dispatch ended a moment ago
};

void set_world(Engine* eng, const World& w, ReplySlot* waiting) {
  eng->run.accepting.store(w.accepting ? 1 : 0);
  eng->run.stopping.store(w.stopping ? 1 : 0);
  eng->ingress.wake.sleeping.store(w.dispatcher_asleep ? 1 : 0);
  eng->remote_outbound_mode.store(w.remote_mode);
  reply_registry_remove(&eng->reply_registry.get(), waiting);
  if (w.requester_waiting) {
    ASSERT_EQ(reply_registry_register(&eng->reply_registry.get(), "waiting", waiting), Status::ok);
  }
  uint64_t now = 0;
  ASSERT_EQ(clock_monotonic_ns(&now), 0);
  eng->stand_ins.last_spaced_end_ns.store(w.just_routed_in_place ? now : 0);
}

// Each row says, in its own words, when a router may stand in: the
// dispatcher never (it is the one stood in for); a submit call only while
// the dispatcher sleeps, the mode is reject and it did not just route one
// itself; the listener while the mode is reject; the request reader while
// a requester waits. None while a start or a stop is under way.
TEST(RoutingInPlace, EachRouterStandsInOnlyUnderTheConditionsOfItsRow) {
  struct Case {
    const char* world;
    World w;
    bool dispatcher, submit, listener, reader;
  };
  const Case cases[] = {
      {"everything in favour", {}, false, true, true, true},
      {"not accepting (a start under way)", {.accepting = false}, false, false, false, false},
      {"stopping", {.stopping = true}, false, false, false, false},
      {"the dispatcher awake", {.dispatcher_asleep = false}, false, false, true, true},
      {"admission may drop", {.remote_mode = kDrop}, false, false, false, true},
      {"no requester waits", {.requester_waiting = false}, false, true, true, false},
      {"a submit just routed one itself", {.just_routed_in_place = true}, false, false, true, true},
      {"the dispatcher awake and admission may drop", {.dispatcher_asleep = false, .remote_mode = kDrop}, false,
       false, false, true},
  };
  TestRuntime fx;
  Engine* eng = &fx.rt->engine;
  ReplySlotRef waiting(reply_slot_create());
  ASSERT_TRUE(waiting);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.world);
    set_world(eng, c.w, waiting.get());
    EXPECT_EQ(router_may_stand_in(eng, Router::dispatcher), c.dispatcher);
    EXPECT_EQ(router_may_stand_in(eng, Router::submit), c.submit);
    EXPECT_EQ(router_may_stand_in(eng, Router::listener), c.listener);
    EXPECT_EQ(router_may_stand_in(eng, Router::request_reader), c.reader);
  }
  set_world(eng, {.accepting = false, .requester_waiting = false}, waiting.get());
}

// The kinds each router takes, and the hand-offs the rule leaves it: only
// the dispatcher may wait for the host (admission's drops, a response for
// nobody on the response pipe), and a lone local delivery goes straight to
// the pipe from a router in its place, but from the dispatcher only with
// nothing behind it.
TEST(RoutingInPlace, EachRouterTakesTheKindsAndHandOffsOfItsRow) {
  const int32_t request = wire(MessageKind::request);
  const int32_t response = wire(MessageKind::response);
  const int32_t event = wire(MessageKind::event);
  const int32_t outside = 99;  // a kind outside the schema
  struct Case {
    Router who;
    bool request, response, event, outside;
    AdmissionDrops drops;
    bool direct_alone, direct_with_more_behind;
  };
  const Case cases[] = {
      {Router::dispatcher, true, true, true, true, AdmissionDrops::as_configured, true, false},
      {Router::submit, true, false, true, true, AdmissionDrops::none, true, true},
      {Router::listener, true, false, false, false, AdmissionDrops::none, true, true},
      {Router::request_reader, false, true, false, false, AdmissionDrops::none, false, false},
  };
  static_assert(sizeof cases / sizeof cases[0] == kRouterCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.who));
    EXPECT_EQ(router_routes_kind(c.who, request), c.request);
    EXPECT_EQ(router_routes_kind(c.who, response), c.response);
    EXPECT_EQ(router_routes_kind(c.who, event), c.event);
    EXPECT_EQ(router_routes_kind(c.who, outside), c.outside);
    EXPECT_EQ(router_admission_drops(c.who), c.drops);
    EXPECT_EQ(router_may_write_to_pipe(c.who, true), c.direct_alone);
    EXPECT_EQ(router_may_write_to_pipe(c.who, false), c.direct_with_more_behind);
  }
}

// A scope is entered only while no stop is under way and nothing pushed
// before is still on its way through the dispatcher; it takes an envelope
// only of its row's kinds, and a submit only with room held for its
// deadletter.
TEST(RoutingInPlace, AScopeTakesAnEnvelopeOnlyWithNothingAheadAndWhatItsRowNeeds) {
  TestRuntime fx(2, test::TakeHandles{0});
  ASSERT_EQ(fx.opened, Status::ok);
  Engine* eng = &fx.rt->engine;
  ParsedEnvelope request_pe;
  ParsedEnvelope response_pe;
  const std::string request = test::request_envelope({.message_id = "q", .target = test::kLocalTarget});
  const std::string response = test::envelope({.message_id = "r",
                                               .correlation_id = "q",
                                               .target = "peer",
                                               .kind = transport::MESSAGE_KIND_RESPONSE,
                                               .payload = "answered"})
                                   .SerializeAsString();
  ASSERT_EQ(envelope_admit(request.data(), request.size(), &request_pe, nullptr, 0, nullptr), Status::ok);
  ASSERT_EQ(envelope_admit(response.data(), response.size(), &response_pe, nullptr, 0, nullptr), Status::ok);

  {
    const StandIn reader(eng, Router::request_reader);
    StandIn submit(eng, Router::submit);
    ASSERT_TRUE(reader.entered());
    ASSERT_TRUE(submit.entered());
    EXPECT_EQ(eng->stand_ins.inside.load(), 2u);
    EXPECT_FALSE(submit.take(response_pe));
    EXPECT_TRUE(submit.take(request_pe));  // with room held on the deadletter pipe
  }
  EXPECT_EQ(eng->stand_ins.inside.load(), 0u);

  // The deadletter pipe's queue full to its last slot (its writer never
  // ran): no room to hold.
  const uint64_t slots = eng->pipe_queues[static_cast<uint32_t>(HostPipe::deadletter)]->capacity();
  for (uint64_t i = 0; i < slots; ++i) {
    ASSERT_EQ(fx.push_frame(HostPipe::deadletter, test::FrameBytes(8, 'd')), Status::ok);
  }
  {
    StandIn submit(eng, Router::submit);
    StandIn listener(eng, Router::listener);
    ASSERT_TRUE(submit.entered());
    EXPECT_FALSE(submit.take(request_pe)) << "no room for its deadletter";
    EXPECT_TRUE(listener.take(request_pe)) << "its deadletters go to its peer";
  }

  // An item still in the ring: nobody stands in until it is dispatched.
  IngressItem queued = test::make_item(request);
  ASSERT_EQ(ingress_enqueue(eng, &queued), Status::ok);
  for (Router who : {Router::submit, Router::listener, Router::request_reader}) {
    SCOPED_TRACE(name_of(who));
    const StandIn scope(eng, who);
    EXPECT_FALSE(scope.entered());
  }
  IngressItem taken{};
  ASSERT_TRUE(ingress_try_pop(eng, &taken));
  ingress_item_discard(&taken);
  ingress_mark_dispatched(eng);
  EXPECT_TRUE(StandIn(eng, Router::listener).entered());

  eng->run.stopping.store(1);
  EXPECT_FALSE(StandIn(eng, Router::listener).entered());
  eng->run.stopping.store(0);
}

// A stop waits for every router inside its scope, whichever it is, and
// lets none in once its flag is set.
TEST(RoutingInPlace, StopWaitsForEveryRouterInTheDispatchersPlace) {
  for (Router who : {Router::submit, Router::listener, Router::request_reader}) {
    SCOPED_TRACE(name_of(who));
    TestRuntime fx;
    ASSERT_TRUE(fx.bring_up());
    Engine* eng = &fx.rt->engine;
    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    std::thread router([&] {
      const StandIn scope(eng, who);
      inside.store(scope.entered());
      while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    test::AtScopeEnd end([&] {
      leave.store(true);
      router.join();
    });
    ASSERT_TRUE(test::eventually([&] { return inside.load(); }));
    auto stopping = std::async(std::launch::async, [&] { return fx.stop(); });
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "stop went on while a router was in the dispatcher's place";
    // However late the stopping thread ran, its flag is up before it waits.
    EXPECT_TRUE(test::eventually([&] { return eng->run.stopping.load() != 0; }));
    EXPECT_FALSE(StandIn(eng, who).entered()) << "a router let in after the flag";
    leave.store(true);
    EXPECT_EQ(stopping.get(), Status::ok);
    end.end_now();
  }
}

// A deadletter builder that holds whoever builds until the test lets go.
std::atomic<int> g_builds_entered{0};
std::atomic<bool> g_builds_released{false};

Status held_builder(const void* envelope_bytes, uint64_t envelope_len, int32_t reason, const char* detail,
                    uint64_t active_generation, const char* resolved_host, uint32_t resolved_port,
                    uint32_t attempt_count, void** out, uint64_t* out_len) noexcept {
  g_builds_entered.fetch_add(1);
  while (!g_builds_released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return transport_build_deadletter(envelope_bytes, envelope_len, reason, detail, active_generation, resolved_host,
                                    resolved_port, attempt_count, out, out_len);
}

// The listener routing a peer's request in place (held as it builds the
// request's deadletter) is waited for by a stop, so the peer gets the
// deadletter its request earned, not stop's failure.
TEST(RoutingInPlace, StopWaitsForTheListenerRoutingAPeersRequest) {
  g_builds_entered.store(0);
  g_builds_released.store(false);
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  deadletter_set_builder_for_tests(held_builder);
  const test::AtScopeEnd restore([] {
    g_builds_released.store(true);
    deadletter_set_builder_for_tests(nullptr);
  });
  const std::string bytes = test::request_envelope({.message_id = "held", .target = "svc.nowhere"});
  auto asking = std::async(std::launch::async, [&] { return test::handle_remote_request(fx.rt, bytes, 10000); });
  ASSERT_TRUE(test::eventually([] { return g_builds_entered.load() == 1; }));
  EXPECT_EQ(fx.counter(Counter::ingress_peak), 0u);  // routed by the listener
  auto stopping = std::async(std::launch::async, [&] { return fx.stop(); });
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "stop went on while the listener was routing";
  g_builds_released.store(true);
  EXPECT_EQ(stopping.get(), Status::ok);
  const test::RemoteAnswer a = asking.get();
  EXPECT_EQ(a.status, Status::ok);
  ASSERT_EQ(a.kind, wire(ReplyKind::deadletter));
  transport::Deadletter dl;
  ASSERT_TRUE(dl.ParseFromString(a.reply));
  EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_ROUTE_MISS);
}

// A router entering its scope and a stop setting its flag, at the moment
// that decides between them: the router is let in and the stop waits for
// it to leave, or the router sees the flag and stays out. Never both
// missed (a router inside while the stop goes on), never both refused.
TEST(RoutingInPlace, ARouterEnteringAndAStopBeginningAgreeOnWhoWaits) {
  constexpr uint64_t kRounds = 4000;
  TestRuntime fx;
  Engine* eng = &fx.rt->engine;
  bool entered = false;
  std::atomic<bool> left{false};
  bool left_when_stop_went_on = false;
  uint64_t waited_for = 0, kept_out = 0, missed = 0;
  test::MomentRace race;
  race.prepare = [&] {
    eng->run.stopping.store(0);
    left.store(false);
  };
  race.first = [&] {
    {
      const StandIn scope(eng, Router::listener);
      entered = scope.entered();
      left.store(true);  // before the scope counts itself out
    }
  };
  race.second = [&] {
    eng->run.stopping.store(1, std::memory_order_release);
    stand_ins_await(eng);
    left_when_stop_went_on = left.load();
  };
  race.second_came_first = [&] {
    if (entered && left_when_stop_went_on) ++waited_for;
    if (!entered) ++kept_out;
    if (entered && !left_when_stop_went_on) ++missed;
    EXPECT_EQ(eng->stand_ins.inside.load(), 0u);
    return !entered;
  };
  test::run_moment_race(race, kRounds);
  eng->run.stopping.store(0);
  std::printf("%llu rounds: %llu routers let in and waited for, %llu kept out, %llu missed\n",
              static_cast<unsigned long long>(kRounds), static_cast<unsigned long long>(waited_for),
              static_cast<unsigned long long>(kept_out), static_cast<unsigned long long>(missed));
  EXPECT_EQ(missed, 0u);
  EXPECT_EQ(waited_for + kept_out, kRounds);
  EXPECT_GT(waited_for, 0u);
  EXPECT_GT(kept_out, 0u);
}

}  // namespace
}  // namespace vorlet::v2
