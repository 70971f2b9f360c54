// The hand-overs an exchange skips when the thread it would wake has
// nothing else to do: the dispatcher writes a lone local delivery on the
// host's pipe itself, the submit call and the listener's handler dispatch
// an envelope themselves, and the request pipe reader answers a waiting
// peer with the host's response itself. Each must come out exactly as the longer road
// makes it come out, in the same order, and nothing may be lost at stop;
// only the gauges of the queues skipped no longer see the envelope.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "codec/deadletter.h"
#include "codec/frame_io.h"
#include "codec/schemas.h"
#include "engine/control_apply.h"
#include "engine/deadletter_emit.h"
#include "engine/ingress.h"
#include "engine/pipe_queue.h"
#include "runtime/runtime.h"
#include "support/deadline_answers.h"
#include "support/delivery_ledger.h"
#include "support/envelopes.h"
#include "support/remote_request.h"
#include "support/test_runtime.h"
#include "support/waiting.h"

namespace vorlet::v2 {
namespace {

using test::FrameBytes;
using test::kLocalTarget;
using test::str;
using test::TestRuntime;

std::string request(const std::string& id, uint64_t payload_bytes = 16) {
  return test::request_envelope({.message_id = id, .target = kLocalTarget, .payload_bytes = payload_bytes});
}

// The host's answer to a peer's request id, or any response it writes.
std::string response(const std::string& correlation_id, bool one_way = false) {
  return test::envelope({.message_id = "r-" + correlation_id,
                         .correlation_id = correlation_id,
                         .target = "peer",
                         .kind = transport::MESSAGE_KIND_RESPONSE,
                         .one_way = one_way,
                         .payload = "answered"})
      .SerializeAsString();
}

void submit(Runtime* rt, const std::string& bytes) {
  ASSERT_EQ(ingress_submit_envelope(&rt->engine, bytes.data(), bytes.size()), Status::ok);
}

// What the host writes on its request pipe, as a host does.
void host_writes(TestRuntime& fx, const std::string& bytes) {
  ASSERT_EQ(frame_write(fx.handles.request_write_fd, bytes.data(), bytes.size()), Status::ok);
}

// The dispatcher asleep on its empty ring: the thread a submit would wake.
bool dispatcher_asleep(TestRuntime& fx) {
  return test::eventually([&] { return fx.rt->engine.ingress.wake.sleeping.load() != 0; });
}

// Whether any submit call has dispatched its envelope itself.
bool a_submit_dispatched(TestRuntime& fx) { return fx.rt->engine.stand_ins.last_spaced_end_ns.load() != 0; }

transport::Deadletter deadletter_of(const FrameBytes& body) {
  transport::Deadletter dl;
  EXPECT_TRUE(dl.ParseFromString(str(body)));
  return dl;
}

bool writer_idle(TestRuntime& fx, HostPipe pipe) {
  return test::eventually([&] { return fx.rt->engine.pipe_queues[static_cast<uint32_t>(pipe)]->writer_idle(); });
}

// The local worker asleep on its empty ring: the one it would be woken
// from to make a delivery's write.
bool worker_asleep(TestRuntime& fx) {
  return test::eventually([&] { return fx.rt->engine.local.wake.sleeping.load() != 0; });
}

void set_remote_mode(TestRuntime& fx, uint32_t mode) {
  OverloadPolicyDesc p{};
  p.struct_size = sizeof p;
  p.remote_outbound_mode = mode;
  ASSERT_EQ(control_apply_overload_policy(&fx.rt->engine, &p), Status::ok);
}

// A local request with nothing queued, a sleeping worker and an idle
// writer goes straight from the dispatcher to the host's pipe, the delivered-request
// pipe or, without it, the response pipe: the bytes are those submitted,
// the write counts as direct and the local delivery queue never held it.
TEST(DirectHandoffs, ALoneLocalDeliveryIsWrittenByTheDispatcher) {
  struct Case {
    const char* what;
    uint32_t flags;
    HostPipe pipe;
    Counter direct;
  };
  const Case cases[] = {
      {"delivered-request pipe", TestRuntime::kAllPipes, HostPipe::delivered, Counter::delivered_pipe_direct_writes},
      {"response pipe", VORLET_V2_HOST_HANDLE_MONITOR_PIPE, HostPipe::response, Counter::response_pipe_direct_writes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRuntime fx;
    ASSERT_TRUE(fx.bring_up(c.flags));
    ASSERT_TRUE(writer_idle(fx, c.pipe));
    ASSERT_TRUE(worker_asleep(fx));
    const std::string bytes = request("alone");
    // By the request pipe: a submit call on an idle runtime dispatches the
    // envelope itself (below).
    host_writes(fx, bytes);
    FrameBytes got;
    ASSERT_EQ(fx.read_frame(c.pipe, &got), Status::ok);
    EXPECT_EQ(str(got), bytes);
    EXPECT_EQ(fx.counter(c.direct), 1u);
    EXPECT_EQ(fx.counter(Counter::local_delivery_peak), 0u);
    EXPECT_EQ(fx.counter(Counter::ingress_peak), 1u);
    EXPECT_EQ(fx.counter(Counter::deadletters_emitted), 0u);
    ASSERT_EQ(fx.stop(), Status::ok);
  }
}

// A submit on an idle runtime does the sleeping dispatcher's part itself:
// what comes out is what the dispatcher makes of the envelope (a delivery
// written straight on the pipe, a deadletter with its reason and detail),
// and the ingress never holds it. What it leaves to the dispatcher goes
// through the ring, with the same outcome: a response (which may wait for
// room on the response pipe), an envelope that fails the checks (the
// dispatcher says why), and anything while remote admission may drop
// queued jobs.
TEST(DirectHandoffs, ASubmitOnAnIdleRuntimeDispatchesItsEnvelopeItself) {
  const std::string garbage = "\xff\xff\xff not an envelope";
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t remote_mode;
    HostPipe out;
    int32_t reason;  // of the deadletter; 0: the bytes come out unchanged
    const char* detail;
    bool by_the_call;
  };
  const Case cases[] = {
      {"a local request", request("local"), VORLET_V2_OVERLOAD_MODE_REJECT, HostPipe::delivered, 0, nullptr, true},
      {"an unknown target",
       test::request_envelope({.message_id = "miss", .target = "svc.nowhere"}),
       VORLET_V2_OVERLOAD_MODE_REJECT,
       HostPipe::deadletter,
       transport::DEADLETTER_REASON_ROUTE_MISS,
       "target not present in active snapshot",
       true},
      {"a response for nobody", response("nobody"), VORLET_V2_OVERLOAD_MODE_REJECT, HostPipe::response, 0, nullptr,
       false},
      {"bytes that are no envelope", garbage, VORLET_V2_OVERLOAD_MODE_REJECT, HostPipe::deadletter,
       transport::DEADLETTER_REASON_INVALID_ENVELOPE, nullptr, false},
      {"a local request while admission may drop", request("drop"), VORLET_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST,
       HostPipe::delivered, 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRuntime fx;
    set_remote_mode(fx, c.remote_mode);
    ASSERT_TRUE(fx.bring_up());
    ASSERT_TRUE(writer_idle(fx, c.out));
    ASSERT_TRUE(worker_asleep(fx));
    ASSERT_TRUE(dispatcher_asleep(fx));
    submit(fx.rt, c.bytes);
    FrameBytes got;
    ASSERT_EQ(fx.read_frame(c.out, &got), Status::ok);
    if (c.reason == 0) {
      EXPECT_EQ(str(got), c.bytes);
    } else {
      const transport::Deadletter dl = deadletter_of(got);
      EXPECT_EQ(dl.reason(), c.reason);
      if (c.detail != nullptr) {
        EXPECT_EQ(dl.detail(), c.detail);
      }
    }
    EXPECT_EQ(fx.counter(Counter::ingress_peak), c.by_the_call ? 0u : 1u);
    EXPECT_EQ(a_submit_dispatched(fx), c.by_the_call);
    EXPECT_EQ(fx.counter(Counter::local_delivery_peak), 0u);
    EXPECT_EQ(fx.counter(Counter::deadletters_emitted), c.reason != 0 ? 1u : 0u);
    ASSERT_EQ(fx.stop(), Status::ok);
  }
}

// A host that reads nothing of its deadletter pipe while it submits
// envelopes nobody routes: once the pipe and its queue are full, a submit
// finds no room to hold for its deadletter and leaves the envelope to the
// dispatcher, which waits for the host, until the ingress is full and
// submit answers would_block. No call waits for the host. Read at last,
// every accepted envelope comes out as its deadletter (of the stop, for
// those still in the ingress then).
TEST(DirectHandoffs, ASubmitNeverWaitsForAHostThatDoesNotReadItsDeadletters) {
  TestRuntime fx(1);  // small queues
  ASSERT_TRUE(fx.bring_up());
  ASSERT_TRUE(dispatcher_asleep(fx));
  auto submitted = std::async(std::launch::async, [&] {
    uint64_t accepted = 0;
    for (int i = 0; i < 3000; ++i) {
      const std::string bytes = test::request_envelope({.message_id = "m-" + std::to_string(i), .target = "svc.nowhere"});
      const Status s = ingress_submit_envelope(&fx.rt->engine, bytes.data(), bytes.size());
      if (s == Status::ok) {
        ++accepted;
      } else if (s != Status::would_block) {
        ADD_FAILURE() << "submit " << i << " answered " << static_cast<int>(s);
        break;
      }
      // Long enough apart for a submit to dispatch itself again.
      std::this_thread::sleep_for(std::chrono::microseconds(40));
    }
    return accepted;
  });
  ASSERT_EQ(submitted.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a submit waited for the host";
  const uint64_t accepted = submitted.get();
  EXPECT_TRUE(a_submit_dispatched(fx));
  EXPECT_GT(fx.counter(Counter::queue_rejections), 0u);
  // The host reads at last, which lets the waiting dispatcher go, and stops.
  std::vector<FrameBytes> frames;
  auto reading = std::async(std::launch::async, [&] { return fx.read_until_eof(HostPipe::deadletter, &frames); });
  ASSERT_EQ(fx.stop(), Status::ok);
  ASSERT_EQ(reading.get(), Status::ok);
  EXPECT_GT(fx.counter(Counter::deadletter_pipe_blocked), 0u);  // the dispatcher waited, as it does
  EXPECT_EQ(frames.size(), accepted);
  // Those still in the ingress at the stop are refused by it.
  for (const FrameBytes& f : frames) {
    const int32_t reason = deadletter_of(f).reason();
    EXPECT_TRUE(reason == transport::DEADLETTER_REASON_ROUTE_MISS ||
                reason == transport::DEADLETTER_REASON_RUNTIME_STOPPED)
        << reason;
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

// A stop that comes while a submit call is dispatching its envelope (held
// as it builds the deadletter) waits for it, so the deadletter reaches the
// host before its pipe closes, as one from the ring would.
TEST(DirectHandoffs, StopWaitsForASubmitThatIsDispatchingItsEnvelope) {
  g_builds_entered.store(0);
  g_builds_released.store(false);
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  ASSERT_TRUE(dispatcher_asleep(fx));
  deadletter_set_builder_for_tests(held_builder);
  const test::AtScopeEnd restore([] {
    g_builds_released.store(true);
    deadletter_set_builder_for_tests(nullptr);
  });
  const std::string bytes = test::request_envelope({.message_id = "held", .target = "svc.nowhere"});
  auto submitting = std::async(std::launch::async,
                               [&] { return ingress_submit_envelope(&fx.rt->engine, bytes.data(), bytes.size()); });
  ASSERT_TRUE(test::eventually([] { return g_builds_entered.load() == 1; }));
  auto stopping = std::async(std::launch::async, [&] { return fx.stop(); });
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "stop ended while a submit was dispatching";
  g_builds_released.store(true);
  EXPECT_EQ(submitting.get(), Status::ok);
  EXPECT_EQ(stopping.get(), Status::ok);
  FrameBytes got;
  ASSERT_EQ(fx.read_frame(HostPipe::deadletter, &got), Status::ok);
  EXPECT_EQ(deadletter_of(got).reason(), transport::DEADLETTER_REASON_ROUTE_MISS);
  EXPECT_TRUE(a_submit_dispatched(fx));
}

// One producer's envelopes in bursts: the first of each burst, on an idle
// runtime, is dispatched by its submit call, the rest, close behind it,
// through the ring. None overtakes another: every frame comes out whole
// and in submit order. On a loaded machine a whole burst may find the
// dispatcher asleep each time, so bursts go on (read as they go, so that
// the pipe never fills) until both roads have been taken.
TEST(DirectHandoffs, ASubmittersEnvelopesKeepTheirOrderAcrossBothRoads) {
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  std::vector<std::string> sent;
  size_t read = 0;
  const auto both_roads = [&] { return a_submit_dispatched(fx) && fx.counter(Counter::ingress_peak) > 0; };
  for (int burst = 0; burst < 40 || (!both_roads() && burst < 2000); ++burst) {
    for (int i = 0; i <= burst % 5; ++i) {
      sent.push_back(request("b-" + std::to_string(sent.size()), burst % 3 == 0 ? 3000 : 16));
      submit(fx.rt, sent.back());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(burst % 2 == 0 ? 50 : 400));
    for (; read < sent.size(); ++read) {
      FrameBytes got;
      ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got), Status::ok) << read;
      EXPECT_EQ(str(got), sent[read]) << read;
    }
  }
  EXPECT_TRUE(a_submit_dispatched(fx));
  EXPECT_GT(fx.counter(Counter::ingress_peak), 0u);
  ASSERT_EQ(fx.stop(), Status::ok);
}

// Requests submitted one at a time while the host does not read: some go
// straight to the pipe, the rest (frames too large for one write, or
// behind a worker still holding one) through the worker. None overtakes
// another: read back, every frame is whole and in submit order.
TEST(DirectHandoffs, LocalDeliveriesKeepTheirOrderWhicheverRoadEachTakes) {
  TestRuntime fx;
  ASSERT_TRUE(fx.bring_up());
  const uint64_t sizes[] = {16, 9000, 16, 16, 3000, 70000, 16};
  std::vector<std::string> sent;
  for (int i = 0; i < 35; ++i) {
    // The first few find the worker asleep and the writer idle, however
    // slowly a loaded machine runs them, so that some go straight to the
    // pipe; the 70,000-byte frame then fills it, and the rest take the
    // worker's road behind it.
    if (i < 5) {
      ASSERT_TRUE(worker_asleep(fx));
      ASSERT_TRUE(writer_idle(fx, HostPipe::delivered));
    }
    sent.push_back(request("o-" + std::to_string(i), sizes[i % 7]));
    submit(fx.rt, sent.back());
    // Mostly alone: the dispatcher is done with one before the next.
    ASSERT_TRUE(test::eventually([&] { return ingress_all_dispatched(&fx.rt->engine); }));
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    FrameBytes got;
    ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got), Status::ok) << i;
    EXPECT_EQ(str(got), sent[i]) << i;
  }
  EXPECT_GT(fx.counter(Counter::delivered_pipe_direct_writes), 0u);
  EXPECT_GT(fx.counter(Counter::local_delivery_peak), 0u);
  ASSERT_EQ(fx.stop(), Status::ok);
}

// Producers submit while the host reads and stop runs: one that pauses now
// and then, so that the dispatcher writes many deliveries itself, and four
// paced so that their calls dispatch their envelopes themselves, up to the
// stop and across it. Every envelope submit accepted comes out exactly
// once, delivered or deadlettered (by the stop, or by a local queue the
// host did not drain fast enough).
TEST(DirectHandoffs, EveryAcceptedEnvelopeComesOutOnceAcrossStop) {
  struct Case {
    const char* what;
    int producers;
    bool paced;  // else a pause after every eighth
  };
  const Case cases[] = {{"one producer, pausing now and then", 1, false}, {"four paced producers", 4, true}};
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      TestRuntime fx(64);
      ASSERT_TRUE(fx.bring_up());
      test::DeliveryLedger ledger;
      test::HostPipeDrain drain(&ledger, {fx.handles.delivered_read_fd, fx.handles.response_read_fd},
                                fx.handles.deadletter_read_fd);
      std::vector<std::jthread> producers;
      for (int p = 0; p < c.producers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0;; ++i) {
            const std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
            const std::string bytes = request(id);
            Status s;
            while ((s = ingress_submit_envelope(&fx.rt->engine, bytes.data(), bytes.size())) ==
                   Status::would_block) {
              std::this_thread::yield();
            }
            if (s != Status::ok) return;  // stopping
            ledger.accepted(id);
            if (c.paced) {
              // Apart enough for the next call to dispatch itself.
              std::this_thread::sleep_for(std::chrono::microseconds(30 + 20 * p));
            } else if (i % 8 == 0) {
              // Now and then long enough for the worker to fall asleep.
              std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
          }
        });
      }
      ASSERT_TRUE(test::eventually([&] {
        return c.paced ? ledger.accepted_count() > 400 && a_submit_dispatched(fx)
                       : fx.counter(Counter::delivered_pipe_direct_writes) > 20;
      }));
      ASSERT_EQ(fx.stop(), Status::ok);
      producers.clear();  // joined
      ASSERT_TRUE(drain.wait());
      for (const std::string& problem : ledger.problems()) ADD_FAILURE() << problem;
      EXPECT_EQ(ledger.delivered_count() + ledger.deadlettered_count(), ledger.accepted_count());
      for (const auto& [detail, n] : ledger.deadletter_details()) {
        EXPECT_TRUE(detail == "runtime stopped before delivery" || detail == "runtime stopped before local enqueue" ||
                    detail == "runtime stopped before local delivery" ||
                    detail == "runtime stopped before local host handoff" ||
                    detail == "local delivery queue rejected envelope")
            << detail << " x" << n;
      }
    }
  }
}

// Peers whose requests the host answers at about the moment each peer gives
// up, on its request pipe (the reader answers, or the dispatcher) and
// through submit (the dispatcher): every response the host wrote has
// exactly one outcome. Its peer got it, or it was dropped as late, counted
// in late_remote_replies_dropped with its event; none is lost between the
// two, none counted twice, none reaches the host's response pipe.
TEST(DirectHandoffs, EveryHostResponseRacingItsPeersTimeoutIsSentOrDroppedAsLateOnce) {
  using PeerGot = test::ResponseRaceLedger::PeerGot;
  constexpr int kPeers = 4;
  constexpr int kRequestsPerPeer = 400;
  TestRuntime fx(64);
  ASSERT_TRUE(fx.bring_up());
  test::ResponseRaceLedger ledger;
  std::vector<FrameBytes> elsewhere;  // responses that reached the response or deadletter pipe
  uint64_t refused = 0;               // of those, the deadletters
  {
    test::DeadlineHost host(&fx, &ledger, 150);
    std::vector<std::jthread> peers;
    for (int p = 0; p < kPeers; ++p) {
      peers.emplace_back([&, p] {
        for (int i = 0; i < kRequestsPerPeer; ++i) {
          const std::string id = "peer" + std::to_string(p) + "-" + std::to_string(i);
          const uint32_t wait_ms = 1 + static_cast<uint32_t>((i + p) % 3);
          const std::string bytes = test::race_request(id, wait_ms);
          const test::RemoteAnswer a = test::handle_remote_request(fx.rt, bytes, wait_ms);
          PeerGot got = PeerGot::other;
          if (a.status == Status::ok && a.kind == 1 && a.reply == test::response_for(bytes)) {
            got = PeerGot::response;
          } else if (a.status == Status::io && a.reason == 11) {
            got = PeerGot::timeout;
          }
          ledger.peer(id, got);
        }
      });
    }
    peers.clear();  // joined
    // Requests still on their way to the host are read and answered; then
    // the host writes no more, and what it wrote is taken care of.
    ASSERT_TRUE(test::eventually([&] { return test::ms_since(host.last_read()) > 100; }));
    host.finish();
    // On a loaded machine the host may fall far behind, and a response
    // meets one of two more outcomes: so late that its request's id was no
    // longer kept (the registry keeps the last 64 given up), it matches
    // nothing and goes to the host's response pipe; or the ingress queue,
    // full, refuses it with a deadletter. Each is one outcome, counted as
    // one.
    const auto read_others = [&] {
      FrameBytes frame;
      while (fx.read_frame(HostPipe::response, &frame, 0) == Status::ok) elsewhere.push_back(frame);
      while (fx.read_frame(HostPipe::deadletter, &frame, 0) == Status::ok) {
        elsewhere.push_back(frame);
        ++refused;
      }
    };
    ASSERT_TRUE(test::eventually([&] {
      read_others();
      return ledger.balanced(fx.counter(Counter::late_remote_replies_dropped), elsewhere.size());
    })) << ledger.after_timeout_count()
        << " responses came after their peer's wait, " << fx.counter(Counter::late_remote_replies_dropped)
        << " were dropped as late, " << elsewhere.size() << " reached the response or deadletter pipe";
  }
  const uint64_t late = fx.counter(Counter::late_remote_replies_dropped);
  ASSERT_EQ(fx.stop(), Status::ok);
  ASSERT_EQ(fx.read_until_eof(HostPipe::response, &elsewhere), Status::ok);
  const uint64_t before_eof = elsewhere.size();
  ASSERT_EQ(fx.read_until_eof(HostPipe::deadletter, &elsewhere), Status::ok);
  refused += elsewhere.size() - before_eof;
  for (const std::string& problem : ledger.problems(late, elsewhere.size())) ADD_FAILURE() << problem;
  uint64_t late_events = 0;
  for (const MonitorEvent& e : fx.events()) late_events += e.kind == 10 ? 1 : 0;
  if (late <= 60) {
    EXPECT_EQ(late_events, late);  // the log keeps the last 64 events
  }
  std::printf("%d requests: the host answered %llu, %llu sent to their peer, %llu dropped as late, %llu on the "
              "response pipe, %llu refused by the ingress; %llu peers timed out, %llu were refused\n",
              kPeers * kRequestsPerPeer, static_cast<unsigned long long>(ledger.answered_count()),
              static_cast<unsigned long long>(ledger.sent_count()), static_cast<unsigned long long>(late),
              static_cast<unsigned long long>(elsewhere.size() - refused), static_cast<unsigned long long>(refused),
              static_cast<unsigned long long>(ledger.peer_count(PeerGot::timeout)),
              static_cast<unsigned long long>(ledger.peer_count(PeerGot::other)));
  EXPECT_GT(ledger.sent_count(), 0u);
  EXPECT_GT(late, 0u);
}

// A peer's request on an idle runtime and the host's answer on its request
// pipe: the listener's handler dispatches the request and the request pipe
// reader answers the peer, so neither passes through the ingress, and the
// delivery is written straight on the pipe. Where remote admission may drop
// queued jobs, the request takes the dispatcher's road (whose gauges may or
// may not catch it in the ring); the peer's answer is the same.
TEST(DirectHandoffs, APeersRequestAndTheHostsAnswerSkipTheDispatcherWhenItIsIdle) {
  struct Case {
    const char* what;
    uint32_t remote_mode;
    bool skips_the_ingress;
  };
  const Case cases[] = {
      {"reject", VORLET_V2_OVERLOAD_MODE_REJECT, true},
      {"drop expired first", VORLET_V2_OVERLOAD_MODE_DROP_EXPIRED_FIRST, false},
      {"drop one-way first", VORLET_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRuntime fx;
    set_remote_mode(fx, c.remote_mode);  // before start: the configured policy
    ASSERT_TRUE(fx.bring_up());
    ASSERT_TRUE(writer_idle(fx, HostPipe::delivered));
    ASSERT_TRUE(worker_asleep(fx));
    const std::string bytes = request("ask-1");
    auto pending = std::async(std::launch::async, [&] { return test::handle_remote_request(fx.rt, bytes, 10000); });
    FrameBytes got;
    ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got), Status::ok);
    EXPECT_EQ(str(got), bytes);
    const std::string answer = test::response_for(bytes);
    host_writes(fx, answer);
    const test::RemoteAnswer a = pending.get();
    EXPECT_EQ(a.status, Status::ok);
    EXPECT_EQ(a.kind, 1);
    EXPECT_EQ(a.reply, answer);
    EXPECT_EQ(fx.rt->engine.reply_registry->count, 0u);
    if (c.skips_the_ingress) {
      EXPECT_EQ(fx.counter(Counter::ingress_peak), 0u);
    }
    EXPECT_EQ(fx.counter(Counter::local_delivery_peak), 0u);
    EXPECT_EQ(fx.counter(Counter::delivered_pipe_direct_writes), 1u);
    EXPECT_EQ(fx.counter(Counter::deadletters_emitted), 0u);
    ASSERT_EQ(fx.stop(), Status::ok);
    std::vector<FrameBytes> frames;
    ASSERT_EQ(fx.read_until_eof(HostPipe::response, &frames), Status::ok);
    EXPECT_TRUE(frames.empty());
  }
}

// What the host writes on its request pipe while a peer waits, answered by
// the reader as the dispatcher answers it: the first valid response with
// the peer's id answers the peer, a second one, or one for no pending
// request, reaches the host's response pipe unchanged, one that breaks the
// envelope's rules is deadlettered and answers nobody, and one that comes
// after the peer gave up is dropped as late.
TEST(DirectHandoffs, TheRequestPipeReaderAnswersAPeerAsTheDispatcherWould) {
  const std::string answer = response("ask-2");
  const std::string stranger = response("nobody");
  const std::string broken = response("ask-2", true);
  struct Case {
    const char* what;
    std::vector<std::string> writes;  // after the host read the request
    uint32_t peer_wait_ms;
    bool after_the_peer_gave_up;
    Status status;
    std::string reply;
    std::vector<std::string> on_response_pipe;
    const char* deadletter_detail;  // NULL: none
    uint64_t late;
  };
  const Case cases[] = {
      {"the answer", {answer}, 10000, false, Status::ok, answer, {}, nullptr, 0},
      {"the answer twice", {answer, answer}, 10000, false, Status::ok, answer, {answer}, nullptr, 0},
      {"one for nobody, then the answer", {stranger, answer}, 10000, false, Status::ok, answer, {stranger}, nullptr,
       0},
      {"one that breaks a rule", {broken}, 300, false, Status::io, "", {}, "response envelope must not be one_way", 0},
      {"the answer after the peer gave up", {answer}, 50, true, Status::io, "", {}, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRuntime fx;
    ASSERT_TRUE(fx.bring_up());
    const std::string bytes = request("ask-2");
    auto pending =
        std::async(std::launch::async, [&] { return test::handle_remote_request(fx.rt, bytes, c.peer_wait_ms); });
    FrameBytes got;
    ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got), Status::ok);
    test::RemoteAnswer a{};
    if (c.after_the_peer_gave_up) a = pending.get();
    for (const std::string& w : c.writes) host_writes(fx, w);
    if (!c.after_the_peer_gave_up) a = pending.get();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.reply, c.reply);
    if (c.status == Status::io) {
      EXPECT_EQ(a.reason, 11);
    }
    ASSERT_TRUE(test::eventually([&] {
      return fx.counter(Counter::late_remote_replies_dropped) == c.late &&
             fx.counter(Counter::deadletters_emitted) == (c.deadletter_detail != nullptr ? 1u : 0u);
    }));
    if (c.late != 0) {
      EXPECT_EQ(fx.events().back().kind, 10u);
    }
    // Everything the host wrote comes out before the stop, and nothing else
    // after it.
    for (const std::string& expected : c.on_response_pipe) {
      ASSERT_EQ(fx.read_frame(HostPipe::response, &got), Status::ok);
      EXPECT_EQ(str(got), expected);
    }
    if (c.deadletter_detail != nullptr) {
      ASSERT_EQ(fx.read_frame(HostPipe::deadletter, &got), Status::ok);
      transport::Deadletter dl;
      ASSERT_TRUE(dl.ParseFromString(str(got)));
      EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_INVALID_ENVELOPE);
      EXPECT_EQ(dl.detail(), c.deadletter_detail);
    }
    ASSERT_EQ(fx.stop(), Status::ok);
    std::vector<FrameBytes> frames;
    ASSERT_EQ(fx.read_until_eof(HostPipe::response, &frames), Status::ok);
    EXPECT_TRUE(frames.empty());
    ASSERT_EQ(fx.read_until_eof(HostPipe::deadletter, &frames), Status::ok);
    EXPECT_TRUE(frames.empty());
  }
}

}  // namespace
}  // namespace vorlet::v2
