// What remote peers can make a runtime hold: each request at most
// max_frame_bytes, refused at its length prefix when it declares more, and
// all of their requests together at most the peers' budget
// (limit_peer_frame_bytes), wherever the requests wait. The budget's bytes
// come back whatever way a request ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "codec/schemas.h"
#include "engine/inbound_requests.h"
#include "engine/ingress.h"
#include "engine/limits.h"
#include "platform/pipe.h"
#include "runtime/runtime.h"
#include "support/envelopes.h"
#include "support/proc_probe.h"
#include "support/remote_request.h"
#include "support/runtime_probe.h"
#include "support/scripted_peer.h"
#include "support/test_runtime.h"
#include "support/waiting.h"

namespace vorlet::v2 {
namespace {

using test::Bytes;
using test::eventually;
using test::FrameBytes;
using test::kLocalTarget;
using test::PeerClient;
using test::TestRuntime;
using test::wire_frame;
using test::wire_request_body;
using test::wire_u64;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint32_t kReasonTransportFailed = 7;
const char kDecodeFailed[] = "tcp request decode failed";
const char kBudgetRefusal[] = "ingress queue rejected remote envelope";

// A request envelope of exactly `size` serialized bytes.
std::string request_of_size(const std::string& id, uint64_t size, const std::string& target = kLocalTarget,
                            bool one_way = false) {
  transport::Envelope env = test::envelope({.message_id = id,
                                            .correlation_id = one_way ? "" : "c-" + id,
                                            .source = "peer",
                                            .target = target,
                                            .one_way = one_way,
                                            .timeout_ms = 5000});
  uint64_t payload = size > 64 ? size - 64 : 0;
  for (int i = 0; i < 8; ++i) {
    env.set_payload(std::string(payload, 'x'));
    const uint64_t got = env.ByteSizeLong();
    if (got == size) break;
    payload = got > size ? payload - (got - size) : payload + (size - got);
  }
  EXPECT_EQ(env.ByteSizeLong(), size);
  return env.SerializeAsString();
}

// The host's answer to a request it read.
std::string response_to(const FrameBytes& request) {
  transport::Envelope req;
  EXPECT_TRUE(req.ParseFromArray(request.data(), static_cast<int>(request.size())));
  return test::envelope({.message_id = "r-" + req.message_id(),
                         .correlation_id = req.message_id(),
                         .target = req.source(),
                         .kind = transport::MESSAGE_KIND_RESPONSE,
                         .payload = "answered"})
      .SerializeAsString();
}

// One request as a peer sends it, and what came back.
test::WireReply ask(uint16_t port, const std::string& envelope, uint32_t timeout_ms, uint32_t wait_ms = 10000) {
  const test::ClientOutcome out =
      test::client_exchange(port, wire_frame(wire_request_body(timeout_ms, envelope)), wait_ms);
  EXPECT_EQ(out.status, Status::ok);
  return test::wire_parse_reply(out.body);
}

transport::Deadletter deadletter_in(const test::WireReply& r) {
  transport::Deadletter dl;
  EXPECT_EQ(r.kind, 2u);
  EXPECT_TRUE(dl.ParseFromString(r.payload));
  return dl;
}

uint64_t held(const Runtime* rt) { return rt->engine.limits.peer_frames.held.load(); }

// The listener takes an envelope of exactly max_frame_bytes and refuses one
// that declares more as soon as its length prefix arrives, with the reply
// of a request that does not decode, before any body byte is sent.
TEST(PeerRequests, AreHeldToMaxFrameBytesAndRefusedAtTheirPrefix) {
  for (int32_t hint : {1, 0}) {
    SCOPED_TRACE(hint);
    TestRuntime fx(hint);
    ASSERT_TRUE(fx.bring_up());
    const uint64_t limit = fx.rt->engine.limits.max_frame_bytes;
    ASSERT_EQ(limit, hint == 1 ? 1 * MiB : 4 * MiB);

    PeerClient client;
    ASSERT_TRUE(client.connect(fx.listen_port()));
    ASSERT_TRUE(client.send(wire_u64(16 + limit + 1)));  // the request header and one byte too many
    const test::ClientOutcome out = client.read_frame(3000);
    ASSERT_EQ(out.status, Status::ok);
    EXPECT_LT(out.elapsed_ms, 900u);  // not the one second a missing body gets
    const test::WireReply refused = test::wire_parse_reply(out.body);
    EXPECT_EQ(refused.kind, 0u);
    EXPECT_EQ(refused.reason, kReasonTransportFailed);
    EXPECT_EQ(refused.text, kDecodeFailed);
    EXPECT_EQ(client.read_frame(3000).status, Status::closed);

    // Exactly the limit reaches the handler, which answers it (a target
    // nobody routes).
    const test::WireReply taken = ask(fx.listen_port(), request_of_size("at-limit", limit, "svc.nowhere"), 2000);
    const transport::Deadletter dl = deadletter_in(taken);
    EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_ROUTE_MISS);
    EXPECT_EQ(dl.original_envelope().message_id(), "at-limit");

    ASSERT_EQ(fx.stop(), Status::ok);
    EXPECT_EQ(fx.counter(Counter::queue_rejections), 0u);
    EXPECT_EQ(held(fx.rt), 0u);
  }
}

// One call of the handler as the listener makes it, waiting at most 1 ms.
test::RemoteAnswer handle(Runtime* rt, const std::string& bytes) { return test::handle_remote_request(rt, bytes, 1); }

// Requests that stay queued (here nothing takes them from the ingress ring)
// hold their bytes against the budget; one that would take it past its
// limit is answered at once as a full ingress ring answers it, and every
// byte comes back when the queued requests go.
TEST(PeerRequests, TheBudgetBoundsTheBytesHeldAtOnce) {
  test::TestRuntime created(64);  // 64 ring slots, a budget of 1 MiB
  Runtime* rt = created.rt;
  ASSERT_EQ(rt->engine.limits.peer_frames.limit, 1 * MiB);
  test::publish_empty_table(rt, 5);

  const uint64_t piece = 300 * 1024;
  const uint64_t rest = 1 * MiB - 3 * piece;
  const struct Step {
    const char* id;
    uint64_t size;
    bool taken;
    uint64_t held_after;
  } steps[] = {
      {"p1", piece, true, piece},
      {"p2", piece, true, 2 * piece},
      {"p3", piece, true, 3 * piece},
      {"over-by-one", rest + 1, false, 3 * piece},
      {"exactly-the-rest", rest, true, 1 * MiB},
      {"small", 100, false, 1 * MiB},
  };
  uint64_t refusals = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    const std::string bytes = request_of_size(step.id, step.size);
    const test::RemoteAnswer a = handle(rt, bytes);
    if (step.taken) {
      // Queued; its requester's wait of 1 ms ends first.
      EXPECT_EQ(a.status, Status::io);
      EXPECT_EQ(a.reason, 11);
    } else {
      ++refusals;
      EXPECT_EQ(a.status, Status::ok);
      const transport::Deadletter dl = [&] {
        transport::Deadletter d;
        EXPECT_EQ(a.kind, 2);
        EXPECT_TRUE(d.ParseFromString(a.reply));
        return d;
      }();
      EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_QUEUE_REJECTED);
      EXPECT_EQ(dl.detail(), kBudgetRefusal);
      EXPECT_EQ(dl.active_generation(), 5u);
      EXPECT_EQ(dl.endpoint_attempt_count(), 0u);
      EXPECT_EQ(dl.original_envelope().message_id(), step.id);
      EXPECT_EQ(rt->engine.counters.load(Counter::queue_rejections), refusals);
      const std::vector<MonitorEvent> events = test::recorded_events(rt);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().kind, 5u);  // queue_rejected
      EXPECT_EQ(events.back().detail, 1u);  // ingress
      EXPECT_EQ(events.back().value1, 1u);  // queue_full
    }
    EXPECT_EQ(held(rt), step.held_after);
  }
  // A refused request left nothing registered: its id may come again.
  EXPECT_EQ(handle(rt, request_of_size("small", 100)).kind, 2);

  // Each request gives its bytes back as it goes.
  IngressItem item{};
  uint64_t expected = held(rt);
  int popped = 0;
  while (ingress_try_pop(&rt->engine, &item)) {
    expected -= item.length;
    ingress_item_discard(&item);
    EXPECT_EQ(held(rt), expected);
    ++popped;
  }
  EXPECT_EQ(popped, 4);
  EXPECT_EQ(held(rt), 0u);
}

// Every way a peer's request ends gives its bytes back exactly once:
// delivered to the host and answered, delivered one-way, relayed to
// another runtime, failed in transport, not routed, and still queued for
// the host when the runtime stops.
TEST(PeerRequests, EveryWayARequestEndsGivesItsBytesBack) {
  TestRuntime fx(0);
  ASSERT_EQ(fx.take_handles(), Status::ok);
  transport::Envelope next_answer;
  next_answer.set_message_id("r-relayed");
  next_answer.set_correlation_id("relayed");
  next_answer.set_kind(transport::MESSAGE_KIND_RESPONSE);
  next_answer.set_target("peer");
  test::ScriptedServer relay_peer({test::PeerStep::reply(1, 0, "", next_answer.SerializeAsString())});
  ASSERT_TRUE(relay_peer.listening());
  const uint16_t listen_port = test::free_loopback_port();
  const uint16_t closed_port = test::free_loopback_port();
  test::FlatSnapshot snapshot(1);
  test::add_local_route(&snapshot, listen_port);
  snapshot.route("svc.relay", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, {{"127.0.0.1", relay_peer.port()}});
  snapshot.route("svc.closed", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, {{"127.0.0.1", closed_port}});
  ASSERT_EQ(fx.apply(snapshot), Status::ok);
  ASSERT_EQ(fx.start(), Status::ok);
  const uint64_t size = 200 * 1024;  // more than a pooled block

  // Delivered, then answered by the host.
  std::thread host([&] {
    FrameBytes got;
    ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got), Status::ok);
    const std::string answer = response_to(got);
    EXPECT_EQ(ingress_submit_envelope(&fx.rt->engine, answer.data(), answer.size()), Status::ok);
  });
  const test::WireReply answered = ask(listen_port, request_of_size("answered", size), 5000);
  host.join();
  EXPECT_EQ(answered.kind, 1u) << answered.reason << " " << answered.text;
  EXPECT_TRUE(eventually([&] { return held(fx.rt) == 0; })) << held(fx.rt);

  // One-way: answered once handed to the host.
  const test::WireReply one_way = ask(listen_port, request_of_size("one-way", size, kLocalTarget, true), 5000);
  EXPECT_EQ(one_way.kind, 1u);
  FrameBytes got;
  ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got), Status::ok);
  EXPECT_EQ(got.size(), size);
  EXPECT_TRUE(eventually([&] { return held(fx.rt) == 0; })) << held(fx.rt);

  // Relayed to another runtime, and its answer passed back.
  const test::WireReply relayed = ask(listen_port, request_of_size("relayed", size, "svc.relay"), 5000);
  EXPECT_EQ(relayed.kind, 1u);
  EXPECT_EQ(relayed.payload, next_answer.SerializeAsString());
  EXPECT_TRUE(eventually([&] { return held(fx.rt) == 0; })) << held(fx.rt);

  // Failed in transport, and not routed at all.
  EXPECT_EQ(deadletter_in(ask(listen_port, request_of_size("closed", size, "svc.closed"), 5000)).reason(),
            transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
  EXPECT_EQ(deadletter_in(ask(listen_port, request_of_size("nowhere", size, "svc.nowhere"), 5000)).reason(),
            transport::DEADLETTER_REASON_ROUTE_MISS);
  EXPECT_TRUE(eventually([&] { return held(fx.rt) == 0; })) << held(fx.rt);

  // Requests whose requesters gave up, delivered while the host reads
  // nothing: the writer holds the first, the pipe queue the next ones, the
  // local worker waits with one more, the rest wait in the rings. Stop
  // writes out what was handed to the host and turns the rest into
  // deadletters; either way every byte comes back.
  const uint64_t emitted = fx.counter(Counter::deadletters_emitted);
  const uint64_t unread = fx.rt->engine.limits.pipe_queue_capacity + 4;
  for (uint64_t i = 0; i < unread; ++i) {
    EXPECT_EQ(ask(listen_port, request_of_size("unread-" + std::to_string(i), size), 1).reason, 11u) << i;
    // The writer takes the first request alone and stays in its write
    // (the frame is larger than the pipe) before the next one comes.
    if (i == 0) {
      ASSERT_EQ(platform::pipe_wait_readable(fx.host_read_fd(HostPipe::delivered), 5000), Status::ok);
    }
  }
  EXPECT_EQ(held(fx.rt), unread * size);
  ASSERT_EQ(platform::pipe_wait_readable(fx.host_read_fd(HostPipe::delivered), 5000), Status::ok);
  // The host starts reading only once stop is under way, so that what the
  // workers had not handed on yet is still queued when stop finds it.
  auto stopped = std::async(std::launch::async, [&] { return fx.stop(); });
  EXPECT_TRUE(eventually([&] { return fx.rt->engine.run.stopping.load() != 0; }));
  std::vector<FrameBytes> frames;
  std::thread reader([&] { EXPECT_EQ(fx.read_until_eof(HostPipe::delivered, &frames), Status::ok); });
  ASSERT_EQ(stopped.get(), Status::ok);
  reader.join();
  const uint64_t drained = fx.counter(Counter::deadletters_emitted) - emitted;
  EXPECT_GE(frames.size(), 1u);
  EXPECT_GE(drained, 2u);
  EXPECT_EQ(frames.size() + drained, unread);
  EXPECT_EQ(held(fx.rt), 0u);
  EXPECT_EQ(fx.counter(Counter::queue_rejections), 0u);
}

// The reply kind of a reply body, read from its header without copying the
// payload (which here carries a 16 MiB envelope).
uint32_t reply_kind(const std::vector<uint8_t>& body) {
  if (body.size() < 16) return UINT32_MAX;
  return static_cast<uint32_t>(body[4]) | static_cast<uint32_t>(body[5]) << 8 | static_cast<uint32_t>(body[6]) << 16 |
         static_cast<uint32_t>(body[7]) << 24;
}

// Sixty requests of about 16 MiB from a peer whose wait ends soon, with a
// host that reads nothing: the listener moves on after each wait while the
// requests stay queued for the host. The budget (256 MiB at this hint)
// takes the first sixteen and refuses the rest, so the process grows by
// about the budget, not by the sixty requests (close to 1 GiB). The peer's
// wait ends soon for the sixteen the host holds; the others' peer waits
// long enough for the listener to send back a refusal, which carries the
// 16 MiB request as the deadletter's original envelope. The peer builds its
// request once and keeps only the last refusal, so that what the process
// holds is the runtime's.
TEST(PeerRequests, SixtyLargeRequestsWithASlowHostStayWithinTheBudget) {
#if defined(_GLIBCXX_TSAN)
  // The refusal's build and send of its 16 MiB take 150 to 250 ms under
  // ThreadSanitizer on a quiet machine and more on a busy one, where 300 ms
  // cut the send short and the peer saw the close instead.
  constexpr uint32_t kWaitMs = 2000;
#else
  constexpr uint32_t kWaitMs = 300;
#endif
  TestRuntime fx(16384);
  ASSERT_TRUE(fx.bring_up());
  const uint64_t budget = fx.rt->engine.limits.peer_frames.limit;
  ASSERT_EQ(budget, 256 * MiB);
  const uint64_t size = fx.rt->engine.limits.max_frame_bytes - 4096;  // under max_frame_bytes, so the budget decides
  const uint64_t fit = budget / size;
  ASSERT_EQ(fit, 16u);

  // One request frame; each request gets its own id, written in place.
  Bytes frame = wire_frame(wire_request_body(kWaitMs, request_of_size("big-00", size)));
  const std::string id = "big-00";
  const auto at = std::search(frame.begin(), frame.end(), id.begin(), id.end());
  ASSERT_NE(at, frame.end());
  const size_t digits = static_cast<size_t>(at - frame.begin()) + 4;
  // Those beyond the budget are refused at once: their peer waits long, so
  // that however slowly the 16 MiB refusal is built and sent on a busy
  // machine, it is not cut short. The wait follows the frame's length and
  // the body's tag.
  constexpr size_t kWaitAt = 8 + 4;
  const Bytes short_wait = test::wire_u32(kWaitMs);
  ASSERT_TRUE(std::equal(short_wait.begin(), short_wait.end(), frame.begin() + kWaitAt));
  const Bytes long_wait = test::wire_u32(20000);

  ASSERT_TRUE(test::reset_peak_resident());
  const uint64_t before = test::resident_bytes();
  uint64_t timed_out = 0;
  uint64_t refused = 0;
  Bytes last_refusal;
  for (int i = 0; i < 60; ++i) {
    frame[digits] = static_cast<uint8_t>('0' + i / 10);
    frame[digits + 1] = static_cast<uint8_t>('0' + i % 10);
    if (static_cast<uint64_t>(i) == fit) std::copy(long_wait.begin(), long_wait.end(), frame.begin() + kWaitAt);
    test::ClientOutcome out = test::client_exchange(fx.listen_port(), frame, 30000);
    ASSERT_EQ(out.status, Status::ok) << i;
    const uint32_t kind = reply_kind(out.body);
    if (kind == 0) {
      const test::WireReply r = test::wire_parse_reply(out.body);
      EXPECT_EQ(r.reason, 11u) << i;
      EXPECT_EQ(r.text, "remote reply timed out") << i;
      ++timed_out;
    } else {
      EXPECT_EQ(kind, 2u) << i;
      ++refused;
      last_refusal = std::move(out.body);
    }
  }
  const uint64_t grown = test::peak_resident_bytes() - before;
  const uint64_t held_at_peak = held(fx.rt);
  RecordProperty("peak_rss_growth_bytes", std::to_string(grown));
  std::printf("peer memory: peak RSS growth %llu MiB (budget %llu MiB), held %llu bytes, the peer got %llu timeouts "
              "and %llu refusals\n",
              static_cast<unsigned long long>(grown / MiB), static_cast<unsigned long long>(budget / MiB),
              static_cast<unsigned long long>(held_at_peak), static_cast<unsigned long long>(timed_out),
              static_cast<unsigned long long>(refused));
  EXPECT_EQ(timed_out, fit);
  EXPECT_EQ(refused, 60 - fit);
  EXPECT_EQ(held_at_peak, fit * size);
  EXPECT_EQ(fx.counter(Counter::queue_rejections), 60 - fit);
  EXPECT_EQ(fx.counter(Counter::remote_reply_timeouts), fit);
#if !defined(__SANITIZE_ADDRESS__) && !defined(_GLIBCXX_TSAN)
  // The budget, plus what one request takes on its way through the
  // listener and the dispatcher (received, parsed, answered with its
  // deadletter) and what each thread's allocator arena keeps of that: about
  // 140 MiB over the budget here. Twice the budget still tells it from the
  // sixty requests held (over 1 GiB). A sanitizer's allocator keeps freed
  // blocks for a while, so the figure there measures the sanitizer.
  EXPECT_LT(grown, 2 * budget);
#endif
  const transport::Deadletter dl = deadletter_in(test::wire_parse_reply(last_refusal));
  EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_QUEUE_REJECTED);
  EXPECT_EQ(dl.detail(), kBudgetRefusal);
  EXPECT_EQ(dl.original_envelope().message_id(), "big-59");
  EXPECT_EQ(dl.original_envelope().ByteSizeLong(), size);

  // The host reads what was delivered; every byte comes back, before and
  // after stop.
  for (uint64_t i = 0; i < fit; ++i) {
    FrameBytes got;
    ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got, 20000), Status::ok) << i;
    EXPECT_EQ(got.size(), size);
  }
  EXPECT_TRUE(eventually([&] { return held(fx.rt) == 0; })) << held(fx.rt);
  ASSERT_EQ(fx.stop(), Status::ok);
  EXPECT_EQ(held(fx.rt), 0u);
  std::vector<FrameBytes> rest;
  EXPECT_EQ(fx.read_until_eof(HostPipe::delivered, &rest), Status::ok);
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace vorlet::v2
