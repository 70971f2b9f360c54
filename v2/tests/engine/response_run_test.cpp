// The dispatcher's responses for the host leave a batch at a time
// (ResponseRun): held until the run flushes, then in order, in one write
// where the pipe is idle. Nothing the host reads may change for it: the
// same frames, in the same order beside local deliveries on the response
// pipe, every one of them across a stop, and neither the response nor the
// deadletter pipe held behind a host that does not read the other.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "codec/frame_io.h"
#include "codec/schemas.h"
#include "engine/deadletter_emit.h"
#include "engine/host_pipe_writers.h"
#include "engine/host_pipes.h"
#include "engine/ingress.h"
#include "runtime/lifecycle.h"
#include "runtime/runtime.h"
#include "support/delivery_ledger.h"
#include "support/envelopes.h"
#include "support/job_support.h"
#include "support/test_runtime.h"
#include "support/waiting.h"

namespace vorlet::v2 {
namespace {

using test::FrameBytes;
using test::kLocalTarget;
using test::read_all_frames;
using test::str;
using test::TakeHandles;
using test::TestRuntime;

// A response the host reads by its correlation id, and a deadletter by
// its original's message id: the same id for both, for the ledger.
std::string response(const std::string& id) {
  return test::envelope({.message_id = id,
                         .correlation_id = id,
                         .target = "caller",
                         .kind = transport::MESSAGE_KIND_RESPONSE,
                         .payload = "answered"})
      .SerializeAsString();
}

std::string request(const std::string& id) {
  return test::request_envelope({.message_id = id, .target = kLocalTarget, .payload_bytes = 16});
}

// A copy of bytes in a heap block, as a producer hands one on.
void* heap_copy(const std::string& bytes) {
  void* block = rt_malloc(bytes.size());
  std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

PipeQueue& queue_of(TestRuntime& fx, HostPipe pipe) { return *fx.rt->engine.pipe_queues[static_cast<uint32_t>(pipe)]; }

// Frames the host writes into its request pipe in one go.
bool write_burst(int32_t fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

bool readable_now(int32_t fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Big frames into one pipe until its queue has no room left and its
// writer is stuck on the full pipe: the next push waits for the host.
uint64_t fill_pipe(TestRuntime& fx, HostPipe pipe) {
  PipeQueue& queue = queue_of(fx, pipe);
  const int32_t write_fd = host_handles_write_fd(&fx.rt->engine.host_handles, pipe);
  const std::string big(60000, 'f');
  uint64_t n = 0;
  // Room only comes back while the writer writes, so a push made after
  // room was seen never waits. Full once the queue has no room and the
  // pipe no page of room: the writer is stuck on it with a batch in hand.
  // (A queue full while its writer has not yet run is not: the writer
  // would take the queue's frames the moment it runs.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int stable = 0; stable < 5;) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the pipe never filled";
      break;
    }
    if (queue.reserve() != Status::ok) {
      if (test::pipe_full(write_fd)) ++stable;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    queue.unreserve();
    EXPECT_EQ(host_pipe_writers_handoff(&fx.rt->engine, pipe, heap_copy(big), big.size(), BufferKind::heap),
              Status::ok);
    ++n;
    stable = 0;
  }
  return n;
}

// Ends the writers and write ends; every frame each pipe got, in order.
// A producer thread still waiting for the host (when given) is joined
// first, while the host reads.
void finish_and_read(TestRuntime& fx, std::vector<std::string>* responses, std::vector<std::string>* deadletters,
                     std::thread* producer = nullptr) {
  std::thread closer([&] {
    if (producer != nullptr) producer->join();
    lifecycle_writers_finish(fx.rt);
    host_handles_close_write_ends(&fx.rt->engine.host_handles);
  });
  std::thread other([&] { EXPECT_EQ(read_all_frames(fx.handles.deadletter_read_fd, deadletters), Status::closed); });
  EXPECT_EQ(read_all_frames(fx.handles.response_read_fd, responses), Status::closed);
  other.join();
  closer.join();
}

TEST(ResponseRun, HoldsItsResponsesAndHandsThemOverInOrder) {
  TestRuntime fx(0, TakeHandles{VORLET_V2_HOST_HANDLE_MONITOR_PIPE});
  ASSERT_EQ(fx.opened, Status::ok);
  Engine* eng = &fx.rt->engine;
  ASSERT_TRUE(lifecycle_writer_start(fx.rt, HostPipe::response));
  ASSERT_TRUE(lifecycle_writer_start(fx.rt, HostPipe::deadletter));
  ASSERT_TRUE(test::eventually([&] { return queue_of(fx, HostPipe::response).writer_idle(); }));
  const auto direct = [&] { return eng->counters.load(Counter::response_pipe_direct_writes); };
  std::vector<std::string> sent;
  const auto hand = [&] {
    sent.push_back(response("r-" + std::to_string(sent.size())));
    response_run_handoff(eng, heap_copy(sent.back()), sent.back().size(), BufferKind::heap);
  };
  {
    ResponseRun run(eng);
    for (int i = 0; i < 5; ++i) hand();
    EXPECT_EQ(direct(), 0u) << "held by the run";
    EXPECT_FALSE(readable_now(fx.handles.response_read_fd));
    response_run_flush();
    EXPECT_EQ(direct(), 5u) << "in one write to the idle pipe";
    for (int i = 0; i < 40; ++i) hand();  // the run fills once on the way
  }
  response_run_flush();  // no run open: nothing to do
  hand();                // and with none, straight to the queue
  std::vector<std::string> got, deadletters;
  finish_and_read(fx, &got, &deadletters);
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(deadletters.empty());
}

// Either pipe full, its host not reading it: the thread never waits for it
// with the other pipe's frames in its hands, since that host may be waiting
// for just those before it reads again. Adding to either run hands over
// what the other holds: a response run closed while its pipe is full has
// passed the deadletters held before it; a deadletter run flushed
// mid-batch while its pipe is full has passed the responses held.
TEST(ResponseRun, NeitherRunHoldsTheOtherPipesFramesWhileItWaitsForTheHost) {
  struct Case {
    const char* what;
    HostPipe full;
  };
  const Case cases[] = {{"response pipe full", HostPipe::response}, {"deadletter pipe full", HostPipe::deadletter}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRuntime fx(1, TakeHandles{VORLET_V2_HOST_HANDLE_MONITOR_PIPE});  // pipe queues of 4
    ASSERT_EQ(fx.opened, Status::ok);
    Engine* eng = &fx.rt->engine;
    ASSERT_TRUE(lifecycle_writer_start(fx.rt, HostPipe::response));
    ASSERT_TRUE(lifecycle_writer_start(fx.rt, HostPipe::deadletter));
    const uint64_t fillers = fill_pipe(fx, c.full);
    ASSERT_GT(fillers, 0u);

    const std::string held_response = response("held");
    const std::string refused = request("refused");
    std::atomic<bool> done{false};
    std::thread dispatcher([&] {
      {
        DeadletterRun deadletters(eng);
        ResponseRun responses(eng);
        const auto refuse = [&] {
          deadletter_emit(eng, refused.data(), refused.size(), DeadletterReason::route_miss, "held", 1, nullptr, 0,
                          0, nullptr);
        };
        const auto respond = [&] {
          response_run_handoff(eng, heap_copy(held_response), held_response.size(), BufferKind::heap);
        };
        // The frame for the pipe that is not full is handed first, so that
        // it is held while the other is added: adding to one run hands the
        // other's frames over, and only then may the thread wait.
        if (c.full == HostPipe::response) {
          refuse();
          respond();
        } else {
          respond();
          refuse();
          deadletter_run_flush();  // mid-batch, as when a run of deadletters fills
        }
      }
      done.store(true);
    });
    // The other pipe gets its frame while the thread waits for the full one.
    // (Expected, not asserted: the thread must be let go below either way.)
    FrameBytes got;
    if (c.full == HostPipe::response) {
      EXPECT_EQ(fx.read_frame(HostPipe::deadletter, &got, 2000), Status::ok);
      transport::Deadletter dl;
      EXPECT_TRUE(dl.ParseFromString(str(got)));
      EXPECT_EQ(dl.original_envelope().message_id(), "refused");
    } else {
      EXPECT_EQ(fx.read_frame(HostPipe::response, &got, 2000), Status::ok);
      EXPECT_EQ(str(got), held_response);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load()) << "still waiting for the host";

    std::vector<std::string> responses, deadletters;
    finish_and_read(fx, &responses, &deadletters, &dispatcher);
    const std::vector<std::string>& full = c.full == HostPipe::response ? responses : deadletters;
    EXPECT_EQ(responses.size() + deadletters.size(), fillers + 1) << "the other pipe's frame was read above";
    ASSERT_EQ(full.size(), fillers + 1);
    if (c.full == HostPipe::response) {
      EXPECT_EQ(full.back(), held_response);
    } else {
      transport::Deadletter dl;
      ASSERT_TRUE(dl.ParseFromString(full.back()));
      EXPECT_EQ(dl.original_envelope().message_id(), "refused");
    }
  }
}

// The response pipe full, a deadletter held when a response is added, and
// then a deadletter run flushed mid-batch (as when it fills): the
// deadletter held reaches the host while the thread waits for the response
// pipe, not after it.
TEST(ResponseRun, ADeadletterHeldBeforeAResponseIsNotKeptWhileTheResponsePipeIsFull) {
  TestRuntime fx(1, TakeHandles{VORLET_V2_HOST_HANDLE_MONITOR_PIPE});
  ASSERT_EQ(fx.opened, Status::ok);
  Engine* eng = &fx.rt->engine;
  ASSERT_TRUE(lifecycle_writer_start(fx.rt, HostPipe::response));
  ASSERT_TRUE(lifecycle_writer_start(fx.rt, HostPipe::deadletter));
  const uint64_t fillers = fill_pipe(fx, HostPipe::response);
  ASSERT_GT(fillers, 0u);
  const std::string held_response = response("held");
  const std::string refused = request("refused");
  std::atomic<bool> done{false};
  std::thread dispatcher([&] {
    {
      DeadletterRun deadletters(eng);
      ResponseRun responses(eng);
      // A deadletter gathered before the response, then the deadletter run
      // flushed mid-batch (as its 33rd deadletter does).
      deadletter_emit(eng, refused.data(), refused.size(), DeadletterReason::route_miss, "held", 1, nullptr, 0, 0,
                      nullptr);
      response_run_handoff(eng, heap_copy(held_response), held_response.size(), BufferKind::heap);
      deadletter_run_flush();
    }
    done.store(true);
  });
  FrameBytes got;
  EXPECT_EQ(fx.read_frame(HostPipe::deadletter, &got, 2000), Status::ok) << "deadletter held behind the full response pipe";
  EXPECT_FALSE(done.load());
  std::vector<std::string> responses, deadletters;
  finish_and_read(fx, &responses, &deadletters, &dispatcher);
  EXPECT_EQ(responses.size(), fillers + 1);
}

// The host writes responses and local requests mixed, each burst in one
// write, so that the dispatcher takes them in batches. With the delivered
// pipe the responses keep their order among themselves; without it the
// local deliveries go among the responses (by the dispatcher, or by the
// local worker), and the host reads the whole sequence as it wrote it.
TEST(ResponseRun, ResponsesKeepTheirPlaceBesideLocalDeliveries) {
  struct Case {
    const char* what;
    uint32_t flags;
  };
  const Case cases[] = {{"delivered pipe apart", TestRuntime::kAllPipes},
                        {"local deliveries among the responses", VORLET_V2_HOST_HANDLE_MONITOR_PIPE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRuntime fx;
    ASSERT_TRUE(fx.bring_up(c.flags));
    const bool apart = c.flags == TestRuntime::kAllPipes;
    // What the host wrote, in order: the response pipe's frames, and
    // whether each is a local delivery.
    std::vector<std::string> written, on_delivered_pipe;
    std::vector<bool> local_at;
    int n = 0;
    for (int burst = 0; burst < 60; ++burst) {
      std::string bytes;
      for (int i = 0; i < 1 + burst % 12; ++i, ++n) {
        // Runs of responses with a request now and then.
        const bool local = n % 5 == 3 || (burst % 4 == 0 && i % 2 == 1);
        const std::string envelope = local ? request("q-" + std::to_string(n)) : response("r-" + std::to_string(n));
        if (local && apart) {
          on_delivered_pipe.push_back(envelope);
        } else {
          written.push_back(envelope);
          local_at.push_back(local);
        }
        unsigned char prefix[kFramePrefixBytes];
        frame_prefix_encode(envelope.size(), prefix);
        bytes.append(reinterpret_cast<const char*>(prefix), sizeof prefix).append(envelope);
      }
      ASSERT_TRUE(write_burst(fx.handles.request_write_fd, bytes));
      if (burst % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Read back: where each written frame came out.
    std::map<std::string, size_t> place;
    for (size_t i = 0; i < written.size(); ++i) {
      FrameBytes got;
      ASSERT_EQ(fx.read_frame(HostPipe::response, &got), Status::ok) << i;
      place[str(got)] = i;
    }
    ASSERT_EQ(place.size(), written.size());
    // The dispatcher's responses in their order, the local deliveries in
    // theirs, and no local delivery ahead of a response written before it.
    // (One written before a response may come out after it: the local
    // worker writes it, beside the dispatcher, as it always has.)
    size_t last_response = 0, last_local = 0, responses_so_far_end = 0;
    bool any_response = false, any_local = false;
    for (size_t i = 0; i < written.size(); ++i) {
      ASSERT_EQ(place.count(written[i]), 1u) << i;
      const size_t at = place[written[i]];
      if (local_at[i]) {
        EXPECT_TRUE(!any_local || at > last_local) << i;
        EXPECT_TRUE(!any_response || at > responses_so_far_end) << "a local delivery overtook a response, " << i;
        last_local = at;
        any_local = true;
      } else {
        EXPECT_TRUE(!any_response || at > last_response) << i;
        last_response = at;
        responses_so_far_end = std::max(responses_so_far_end, at);
        any_response = true;
      }
    }
    for (size_t i = 0; i < on_delivered_pipe.size(); ++i) {
      FrameBytes got;
      ASSERT_EQ(fx.read_frame(HostPipe::delivered, &got), Status::ok) << i;
      ASSERT_EQ(str(got), on_delivered_pipe[i]) << i;
    }
    EXPECT_EQ(fx.counter(Counter::deadletters_emitted), 0u);
    ASSERT_EQ(fx.stop(), Status::ok);
  }
}

// Responses submitted and written into the request pipe while stop runs,
// many rounds over: every one the runtime took comes out exactly once, on
// the response pipe or as a deadletter of the stop, whatever batch it was
// gathered in when the stop came.
TEST(ResponseRun, EveryResponseTakenComesOutOnceAcrossStop) {
  constexpr int kRounds = 40;
  constexpr int kProducers = 2;
  uint64_t accepted = 0, stopped = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TestRuntime fx(64);
    ASSERT_TRUE(fx.bring_up(VORLET_V2_HOST_HANDLE_MONITOR_PIPE));
    test::DeliveryLedger ledger;
    test::HostPipeDrain drain(&ledger, {fx.handles.response_read_fd}, fx.handles.deadletter_read_fd);
    test::RequestPipeFeeder feeder(fx.handles.request_write_fd, [](uint64_t n, std::string* id) {
      *id = "pipe-" + std::to_string(n);
      return response(*id);
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0;; ++i) {
          const std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
          const std::string bytes = response(id);
          Status s;
          while ((s = ingress_submit_envelope(&fx.rt->engine, bytes.data(), bytes.size())) == Status::would_block) {
            std::this_thread::yield();
          }
          if (s != Status::ok) return;  // stopping
          ledger.accepted(id);
        }
      });
    }
    // Stop at a different moment of the flow each round.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((ledger.accepted_count() < 200u + 100u * (round % 12) || ledger.delivered_count() == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (round % 2 == 0) feeder.last_burst(200);
    ASSERT_EQ(fx.stop(), Status::ok);
    for (auto& t : producers) t.join();
    (void)feeder.settle(&ledger);
    ASSERT_TRUE(drain.wait());
    for (const std::string& problem : ledger.problems()) ADD_FAILURE() << problem;
    EXPECT_GT(ledger.delivered_count(), 0u);
    EXPECT_EQ(ledger.delivered_count() + ledger.deadlettered_count(), ledger.accepted_count());
    for (const auto& [detail, count] : ledger.deadletter_details()) {
      EXPECT_TRUE(detail == "runtime stopped before delivery" || detail == "runtime stopped before enqueue" ||
                  detail == "ingress queue rejected envelope")
          << detail << " x" << count;
    }
    accepted += ledger.accepted_count();
    stopped += ledger.deadlettered_count();
  }
  std::printf("responses taken: %llu, of them deadlettered by the stop: %llu\n",
              static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(stopped));
}

}  // namespace
}  // namespace vorlet::v2
