#include "engine/inbound_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "codec/schemas.h"
#include "engine/control_apply.h"
#include "engine/ingress.h"
#include "runtime/runtime.h"
#include "support/envelopes.h"
#include "support/job_support.h"
#include "support/proc_probe.h"
#include "support/remote_request.h"
#include "support/runtime_probe.h"
#include "support/scripted_peer.h"
#include "support/test_runtime.h"

namespace vorlet::v2 {
namespace {

using test::FrameBytes;
using test::kLocalTarget;
using test::str;
using test::TestRuntime;
using Clock = std::chrono::steady_clock;

transport::Envelope request(const std::string& id, const std::string& target = kLocalTarget) {
  return test::envelope({.message_id = id, .correlation_id = "c-" + id, .target = target, .payload = "from a peer"});
}

std::string response_bytes(const std::string& request_id) {
  return test::envelope({.message_id = "r-" + request_id,
                         .correlation_id = request_id,
                         .target = "peer",
                         .kind = transport::MESSAGE_KIND_RESPONSE,
                         .payload = "answered"})
      .SerializeAsString();
}

using Answer = test::RemoteAnswer;

// One call of the handler as the listener makes it.
Answer handle(Runtime* rt, const std::string& bytes, uint32_t timeout_ms) {
  return test::handle_remote_request(rt, bytes, timeout_ms);
}

transport::Deadletter deadletter_of(const Answer& a) {
  transport::Deadletter dl;
  EXPECT_EQ(a.kind, 2);
  EXPECT_TRUE(dl.ParseFromString(a.reply));
  return dl;
}

void submit(Runtime* rt, const std::string& bytes) {
  ASSERT_EQ(ingress_submit_envelope(&rt->engine, bytes.data(), bytes.size()), Status::ok);
}

TEST(InboundRequests, RequestsItCannotTakeAreAnsweredWithADeadletter) {
  transport::Envelope no_kind = request("no-kind");
  no_kind.set_kind(transport::MESSAGE_KIND_UNSPECIFIED);
  transport::Envelope event = request("event");
  event.set_kind(transport::MESSAGE_KIND_EVENT);
  transport::Envelope no_id = request("");
  struct Case {
    const char* what;
    std::string bytes;
    transport::DeadletterReason reason;
    const char* detail;
    uint64_t generation;
  };
  const Case cases[] = {
      {"undecodable", std::string("\xff\xff\xff", 3), transport::DEADLETTER_REASON_INVALID_ENVELOPE,
       "protobuf parse failed", 0},
      {"kind unspecified", no_kind.SerializeAsString(), transport::DEADLETTER_REASON_INVALID_ENVELOPE,
       "envelope kind is unspecified", 0},
      {"an event", event.SerializeAsString(), transport::DEADLETTER_REASON_INVALID_ENVELOPE,
       "remote transport accepts request envelopes only", 0},
      {"no message_id", no_id.SerializeAsString(), transport::DEADLETTER_REASON_INVALID_ENVELOPE,
       "remote request missing message_id", 0},
      // Refused inside the runtime: the dispatcher's deadletter comes back.
      {"no route", request("lost", "svc.none").SerializeAsString(), transport::DEADLETTER_REASON_ROUTE_MISS,
       "target not present in active snapshot", 1},
  };
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = handle(fx.rt, c.bytes, 5000);
    EXPECT_EQ(a.status, Status::ok);
    const transport::Deadletter dl = deadletter_of(a);
    EXPECT_EQ(dl.reason(), c.reason);
    EXPECT_EQ(dl.detail(), c.detail);
    EXPECT_EQ(dl.active_generation(), c.generation);
    EXPECT_EQ(dl.endpoint_attempt_count(), 0u);
  }
  EXPECT_EQ(fx.rt->engine.reply_registry->count, 0u);

  // Missing arguments: nothing written.
  const std::string bytes = request("args").SerializeAsString();
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t kind = 99, reason = 99;
  uint8_t* reply = nullptr;
  uint64_t length = 0;
  EXPECT_EQ(inbound_requests_handle(nullptr, p, bytes.size(), 0, &kind, &reply, &length, &reason, nullptr, 0),
            Status::invalid_arg);
  EXPECT_EQ(inbound_requests_handle(&fx.rt->engine, p, 0, 0, &kind, &reply, &length, &reason, nullptr, 0),
            Status::invalid_arg);
  EXPECT_EQ(inbound_requests_handle(&fx.rt->engine, p, bytes.size(), 0, &kind, nullptr, &length, &reason, nullptr, 0),
            Status::invalid_arg);
  EXPECT_EQ(kind, 99);
  EXPECT_EQ(reason, 99);
  ASSERT_EQ(fx.stop(), Status::ok);
}

// The host reads the request from its pipe and answers it; the peer gets
// the host's response bytes.
TEST(InboundRequests, TheHostsResponseIsThePeersReply) {
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  const std::string bytes = request("ask-1").SerializeAsString();
  auto pending = std::async(std::launch::async, [&] { return handle(fx.rt, bytes, 10000); });
  FrameBytes got;
  ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got), Status::ok);
  EXPECT_EQ(str(got), bytes);
  const std::string answer = response_bytes("ask-1");
  submit(fx.rt, answer);
  const Answer a = pending.get();
  EXPECT_EQ(a.status, Status::ok);
  EXPECT_EQ(a.kind, 1);
  EXPECT_EQ(a.reply, answer);
  EXPECT_EQ(fx.rt->engine.reply_registry->count, 0u);
  ASSERT_EQ(fx.stop(), Status::ok);
}

// A one-way request is answered as delivered once the host has it; a
// response the host writes for it anyway goes to the host's own pipe.
TEST(InboundRequests, AOneWayRequestIsAnsweredOnceHandedToTheHost) {
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  transport::Envelope env = request("fire");
  env.set_one_way(true);
  const std::string bytes = env.SerializeAsString();
  const auto start = Clock::now();
  const Answer a = handle(fx.rt, bytes, 10000);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(a.status, Status::ok);
  EXPECT_EQ(a.kind, 1);
  EXPECT_TRUE(a.reply.empty());
  EXPECT_EQ(fx.rt->engine.reply_registry->count, 0u);
  FrameBytes got;
  ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got), Status::ok);
  EXPECT_EQ(str(got), bytes);
  const std::string answer = response_bytes("fire");
  submit(fx.rt, answer);
  ASSERT_EQ(fx.read_frame(HostPipe::response, &got), Status::ok);
  EXPECT_EQ(str(got), answer);
  EXPECT_EQ(fx.counter(Counter::late_remote_replies_dropped), 0u);
  ASSERT_EQ(fx.stop(), Status::ok);
}

// No answer in time: the peer learns of the timeout, a retry of the same id
// is refused while the abandoned entry stays, and the answer that comes
// after all is dropped as late.
TEST(InboundRequests, ATimedOutRequestRefusesItsRetryAndDropsItsLateAnswer) {
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  const std::string bytes = request("slow").SerializeAsString();
  Answer a = handle(fx.rt, bytes, 50);
  EXPECT_EQ(a.status, Status::io);
  EXPECT_EQ(a.kind, 0);
  EXPECT_EQ(a.reason, 11);
  EXPECT_EQ(a.text, "remote reply timed out");
  EXPECT_EQ(fx.counter(Counter::remote_reply_timeouts), 1u);
  MonitorEvent last = fx.events().back();
  EXPECT_EQ(last.kind, 9u);
  EXPECT_EQ(last.value2, 1u);

  a = handle(fx.rt, bytes, 50);
  EXPECT_EQ(a.status, Status::bad_state);
  EXPECT_EQ(a.kind, 0);
  EXPECT_EQ(a.text, "duplicate pending remote message_id");

  FrameBytes got;
  ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got), Status::ok);  // delivered once
  submit(fx.rt, response_bytes("slow"));
  for (int i = 0; i < 2000 && fx.counter(Counter::late_remote_replies_dropped) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(fx.counter(Counter::late_remote_replies_dropped), 1u);
  last = fx.events().back();
  EXPECT_EQ(last.kind, 10u);
  ASSERT_EQ(fx.stop(), Status::ok);
  std::vector<FrameBytes> frames;
  ASSERT_EQ(fx.read_until_eof(HostPipe::response, &frames), Status::ok);
  EXPECT_TRUE(frames.empty());
}

TEST(InboundRequests, ATimeoutOfZeroWaitsOneSecond) {
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  const auto start = Clock::now();
  const Answer a = handle(fx.rt, request("default-wait").SerializeAsString(), 0);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(a.reason, 11);
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::seconds(5));
  ASSERT_EQ(fx.stop(), Status::ok);
}

TEST(InboundRequests, StopFailsARequestThatIsWaiting) {
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  auto pending = std::async(std::launch::async, [&] { return handle(fx.rt, request("held").SerializeAsString(), 30000); });
  FrameBytes got;
  ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got), Status::ok);  // it waits for the host now
  ASSERT_EQ(fx.stop(), Status::ok);
  const Answer a = pending.get();
  EXPECT_EQ(a.status, Status::bad_state);
  EXPECT_EQ(a.kind, 0);
  EXPECT_EQ(a.reason, 8);
  EXPECT_EQ(a.text, "runtime stopped");
}

// A peer relays a request with a budget of weeks through this runtime to a
// next hop that never answers, and gives up after 300 ms. The relay gets no
// budget past the peer's wait, so the host's own request on that route
// afterwards is not held behind it. With the remote worker free, the
// relay's exchange ends with the peer's wait; with the worker busy, the
// relay is dropped unsent when its turn comes (expired, no attempt).
TEST(InboundRequests, ARelayEndsWithItsRequestersWait) {
  constexpr uint32_t kPeerWaitMs = 300;
  constexpr int32_t kBusyMs = 800;
  constexpr auto kMargin = std::chrono::milliseconds(1000);
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "remote worker busy" : "remote worker free");
    TestRuntime fx;
    auto next_hop = std::make_unique<test::ScriptedServer>(std::vector<test::PeerStep>{test::PeerStep::stay_silent()});
    ASSERT_TRUE(next_hop->listening());
    ASSERT_EQ(fx.take_handles(), Status::ok);
    test::FlatSnapshot snapshot(1);
    const uint16_t listen_port = test::free_loopback_port();
    test::add_local_route(&snapshot, listen_port);
    snapshot.route("svc.next", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, {{"127.0.0.1", next_hop->port()}});
    ASSERT_EQ(fx.apply(snapshot), Status::ok);
    ASSERT_EQ(fx.start(), Status::ok);

    auto submit_to_next_hop = [&](const std::string& id, int32_t timeout_ms) {
      transport::Envelope env = request(id, "svc.next");
      env.set_timeout_ms(timeout_ms);
      submit(fx.rt, env.SerializeAsString());
    };
    auto reached_next_hop = [&](const std::string& id, std::chrono::milliseconds within) {
      const auto until = Clock::now() + within;
      do {
        for (const test::Bytes& body : next_hop->requests()) {
          if (std::search(body.begin(), body.end(), id.begin(), id.end()) != body.end()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } while (Clock::now() < until);
      return false;
    };

    if (busy) {
      submit_to_next_hop("host-before", kBusyMs);
      ASSERT_TRUE(reached_next_hop("host-before", std::chrono::seconds(5)));
    }
    transport::Envelope relayed = request("relayed", "svc.next");
    relayed.set_timeout_ms(2147483647);
    const auto asked = Clock::now();
    const test::ClientOutcome out = test::client_exchange(
        listen_port, test::wire_frame(test::wire_request_body(kPeerWaitMs, relayed.SerializeAsString())), 5000);
    const auto peer_waited = Clock::now() - asked;
    ASSERT_EQ(out.status, Status::ok);
    const test::WireReply reply = test::wire_parse_reply(out.body);
    ASSERT_TRUE(reply.valid);
    // The peer is told of a timeout: its own wait's, or (racing it) the
    // relay's exchange, which ended at the same deadline.
    const bool relay_answered = reply.kind == 2;
    if (relay_answered) {
      ASSERT_FALSE(busy);
      transport::Deadletter dl;
      ASSERT_TRUE(dl.ParseFromString(reply.payload));
      EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_REMOTE_REPLY_TIMEOUT);
      EXPECT_EQ(dl.detail(), "tcp reply timed out");
    } else {
      EXPECT_EQ(reply.kind, 0u);
      EXPECT_EQ(reply.reason, 11u);
      EXPECT_EQ(reply.text, "remote reply timed out");
    }
    EXPECT_GE(peer_waited, std::chrono::milliseconds(kPeerWaitMs - 10));
    EXPECT_LT(peer_waited, std::chrono::milliseconds(kPeerWaitMs) + kMargin);

    // The host's request after it: held at most by the host's own earlier
    // one, never by the relay.
    submit_to_next_hop("host-after", 1000);
    const auto submitted = Clock::now();
    const bool reached = reached_next_hop("host-after", std::chrono::seconds(12));
    const auto held = Clock::now() - submitted;
    EXPECT_TRUE(reached);
    EXPECT_LT(held, std::chrono::milliseconds(busy ? kBusyMs : 0) + kMargin);
    std::printf("relay %s: peer answered after %lld ms (%s); the host's next request waited %lld ms\n",
                busy ? "behind a busy worker" : "with a free worker",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(peer_waited).count()),
                relay_answered ? "the relay's timeout" : "its own wait's timeout",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));

    // The next hop saw the relay only when the worker was free for it.
    EXPECT_EQ(reached_next_hop("relayed", std::chrono::milliseconds(0)), !busy);
    // The host's own requests end at their deadlines, told so by a
    // deadletter each; nothing else reaches the host.
    std::vector<FrameBytes> frames(busy ? 2 : 1);
    for (FrameBytes& frame : frames) ASSERT_EQ(fx.read_frame(HostPipe::deadletter, &frame, 15000), Status::ok);
    next_hop.reset();  // whatever exchange is still held ends now
    ASSERT_EQ(fx.stop(), Status::ok);
    std::vector<FrameBytes> more;
    ASSERT_EQ(fx.read_until_eof(HostPipe::deadletter, &more), Status::ok);
    EXPECT_TRUE(more.empty());
    for (const FrameBytes& frame : frames) {
      transport::Deadletter dl;
      ASSERT_TRUE(dl.ParseFromArray(frame.data(), static_cast<int>(frame.size())));
      EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_REMOTE_REPLY_TIMEOUT);
      EXPECT_EQ(dl.detail(), "tcp reply timed out");
      EXPECT_EQ(dl.endpoint_attempt_count(), 1u);
      EXPECT_NE(dl.original_envelope().message_id(), "relayed");
    }
    // The relay's end went to its requester's slot: a timeout of its own
    // exchange (free worker) or expired unsent (busy worker, which counts
    // only the deadletter). The peer's wait counts one more unless the
    // relay's timeout answered it.
    EXPECT_EQ(fx.counter(Counter::deadletters_emitted), frames.size() + 1);
    EXPECT_EQ(fx.counter(Counter::remote_reply_timeouts), frames.size() + 1 + (busy ? 0 : 1) - (relay_answered ? 1 : 0));
    EXPECT_EQ(fx.counter(Counter::failover_exhausted), 0u);
    EXPECT_EQ(fx.counter(Counter::remote_transport_failures), 0u);
  }
}

// The ingress ring refuses the item: full (counted, announced) or stopping.
// The deadletter carries the active generation; the slot's entry is gone.
TEST(InboundRequests, ARefusedPushIsAnsweredWithItsReason) {
  test::TestRuntime created(1);  // rings of 2
  Runtime* rt = created.rt;
  test::FlatSnapshot snapshot(4);
  test::add_local_route(&snapshot, 7200);
  ASSERT_EQ(control_apply_snapshot(&rt->engine, snapshot.desc(), nullptr), Status::ok);
  for (int i = 0; i < 2; ++i) {
    IngressItem filler = test::make_item(test::envelope_bytes("filler"));
    ASSERT_EQ(ingress_enqueue(&rt->engine, &filler), Status::ok);
  }
  Answer a = handle(rt, request("full").SerializeAsString(), 5000);
  EXPECT_EQ(a.status, Status::ok);
  transport::Deadletter dl = deadletter_of(a);
  EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_QUEUE_REJECTED);
  EXPECT_EQ(dl.detail(), "ingress queue rejected remote envelope");
  EXPECT_EQ(dl.active_generation(), 4u);
  EXPECT_EQ(dl.original_envelope().message_id(), "full");
  EXPECT_EQ(rt->engine.counters.load(Counter::queue_rejections), 1u);
  const MonitorEvent last = test::recorded_events(rt).back();
  EXPECT_EQ(last.kind, 5u);
  EXPECT_EQ(last.detail, 1u);
  EXPECT_EQ(last.value1, 1u);
  EXPECT_EQ(rt->engine.reply_registry->count, 0u);

  rt->engine.run.stopping.store(1);
  a = handle(rt, request("late").SerializeAsString(), 5000);
  dl = deadletter_of(a);
  EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_RUNTIME_STOPPED);
  EXPECT_EQ(dl.detail(), "runtime stopped before enqueue");
  EXPECT_EQ(dl.active_generation(), 4u);
  EXPECT_EQ(rt->engine.counters.load(Counter::queue_rejections), 1u);
  EXPECT_EQ(rt->engine.reply_registry->count, 0u);
}

// Peers keep connecting and sending requests that the host never answers
// while the runtime stops: stop fails the waiting ones, turns the later ones
// away and returns in bounded time.
TEST(InboundRequests, StopReturnsWhilePeersKeepSendingRequests) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TestRuntime fx;
    ASSERT_TRUE(fx.bring_up());
    const uint16_t port = fx.listen_port();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> peers;
    for (int p = 0; p < 3; ++p) {
      peers.emplace_back([&, p] {
        for (int i = 0; !done.load(); ++i) {
          const std::string body = request("peer" + std::to_string(p) + "-" + std::to_string(i)).SerializeAsString();
          const test::ClientOutcome out =
              test::client_exchange(port, test::wire_frame(test::wire_request_body(20000, body)), 3000);
          if (out.status == Status::ok) answered.fetch_add(1);
          if (out.status != Status::ok) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    // Let one request be held by the listener, waiting on the host.
    FrameBytes got;
    ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got), Status::ok);
    const auto start = Clock::now();
    ASSERT_EQ(fx.stop(), Status::ok);
    const auto took = Clock::now() - start;
    done.store(true);
    for (auto& t : peers) t.join();
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_GE(answered.load(), 1);  // at least the held one was told
  }
}

// A request whose frame is still arriving when stop ends the listener is
// answered with a failure, and stop returns: neither waits for the other.
TEST(InboundRequests, ARequestArrivingWhileStopEndsTheListenerIsTurnedAway) {
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  const std::string body = request("straggler").SerializeAsString();
  const test::Bytes frame = test::wire_frame(test::wire_request_body(5000, body));
  const size_t half = frame.size() / 2;
  const size_t descriptors_before = test::open_descriptor_count();
  test::PeerClient peer;
  ASSERT_TRUE(peer.connect(fx.listen_port()));
  ASSERT_TRUE(peer.send(test::Bytes(frame.begin(), frame.begin() + half)));
  // Stop must find the listener inside this exchange, not with the
  // connection still in its backlog (which a stop resets): wait for the
  // accepted socket to appear beside the peer's own.
  const auto accepted_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (test::open_descriptor_count() < descriptors_before + 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), accepted_by);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto stopped = std::async(std::launch::async, [&] { return fx.stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // stop is ending the listener by now
  // Stop cuts the listener's wait for the rest at once: by now it may have
  // answered and closed, and the rest may then be refused.
  (void)peer.send(test::Bytes(frame.begin() + half, frame.end()));
  const test::ClientOutcome out = peer.read_frame(5000);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), Status::ok);
  ASSERT_EQ(out.status, Status::ok);
  const test::WireReply reply = test::wire_parse_reply(out.body);
  ASSERT_TRUE(reply.valid);
  EXPECT_EQ(reply.kind, 0u);
  EXPECT_NE(reply.reason, 0u);
  EXPECT_EQ(fx.counter(Counter::deadletters_emitted), 0u);  // it never entered the runtime
}

}  // namespace
}  // namespace vorlet::v2
