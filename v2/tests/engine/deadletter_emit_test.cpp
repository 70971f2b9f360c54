/*
 * Tests deadletter_emit: it counts each deadletter and its reason, logs monitor events for some
 * reasons, and builds a transport::Deadletter. Depending on the call, the result goes to the
 * host's deadletter pipe, waits in an open DeadletterRun, or goes into a waiting ReplySlot.
 * Builders swapped in with deadletter_set_builder_for_tests make the build fail, to show the
 * outcome is still reported. Buffers that a refused host handoff gives back are checked by their
 * kind. A host that does not read must make the emitter block, without losing any deadletter.
 */
#include "engine/deadletter_emit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "codec/deadletter.h"
#include "codec/schemas.h"
#include "engine/host_pipe_writers.h"
#include "pool/frame_buffer.h"
#include "runtime/lifecycle.h"
#include "runtime/runtime.h"
#include "support/job_support.h"
#include "support/test_runtime.h"
#include "support/waiting.h"

namespace vorlet::v2 {
namespace {

using test::envelope_bytes;
using test::read_all_frames;
using test::TakeHandles;
using test::TestRuntime;

// Ends the runtime's writers and write ends, then reads every deadletter
// the host was sent.
std::vector<transport::Deadletter> host_deadletters(TestRuntime* host) {
  // The writers finish first so that what they hold reaches the pipe before the write ends close;
  // that close gives the reader end of file, which read_all_frames reports as Status::closed.
  lifecycle_writers_finish(host->rt);
  host_handles_close_write_ends(&host->rt->engine.host_handles);
  std::vector<std::string> frames;
  EXPECT_EQ(read_all_frames(host->handles.deadletter_read_fd, &frames), Status::closed);
  // Each frame is parsed in place; a frame that fails to parse leaves a default Deadletter and a
  // failed expectation.
  std::vector<transport::Deadletter> out(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(out[i].ParseFromString(frames[i]));
  return out;
}

// The length is narrowed to int because ParseFromArray takes an int size.
transport::Deadletter parse_deadletter(const void* bytes, uint64_t length) {
  transport::Deadletter dl;
  EXPECT_TRUE(dl.ParseFromArray(bytes, static_cast<int>(length)));
  return dl;
}

// Takes the out-parameters of reply_slot_wait, with a text buffer whose size is passed as its
// capacity.
struct Taken {
  ReplyKind kind;
  void* payload;
  uint64_t length;
  int32_t reason;
  char text[kReplyMessageCapacity];
};

Taken take(ReplySlot* slot) {
  // Zero-initialised, so a field the slot does not fill reads as zero or null, as the null-payload
  // check below expects.
  Taken t{};
  EXPECT_EQ(reply_slot_wait(slot, 0, &t.kind, &t.payload, &t.length, &t.reason, t.text, sizeof t.text), Status::ok);
  return t;
}

TEST(DeadletterEmission, CountsRecordsAndCarriesWhatTheCallerGave) {
  TestRuntime host(0, TakeHandles{VORLET_V2_HOST_HANDLE_MONITOR_PIPE});
  ASSERT_EQ(host.opened, Status::ok);
  Runtime* rt = host.rt;
  // The deadletter writer must run so that emits without a slot reach the host's pipe.
  ASSERT_TRUE(lifecycle_writer_start(rt, HostPipe::deadletter));
  const std::string envelope = envelope_bytes("env-1");
  const std::string not_an_envelope =
      "\x0A\x05"
      "a";

  // A case's also counter is the reason's own counter, or deadletters_emitted when there is none;
  // an event of 0 means no monitor event is expected. For remote_transport_failed, the expected
  // event is 11 with value2 equal to its 3 attempts.
  const struct Case {
    DeadletterReason reason;
    const std::string* bytes;
    const char* host;
    uint16_t port;
    uint32_t attempts;
    Counter also;  // deadletters_emitted when nothing more
    uint32_t event;
  } cases[] = {
      {DeadletterReason::route_miss, &envelope, "h", 1, 0, Counter::route_misses, 0},
      {DeadletterReason::delivery_failed, &envelope, "h", 2, 0, Counter::delivery_failures, 0},
      {DeadletterReason::remote_transport_failed, &envelope, "h", 3, 3, Counter::remote_transport_failures, 11},
      {DeadletterReason::remote_reply_timeout, &envelope, "h", 4, 2, Counter::remote_reply_timeouts, 9},
      {DeadletterReason::runtime_stopped, &not_an_envelope, "h", 5, 0, Counter::deadletters_emitted, 0},
      {DeadletterReason::queue_rejected, &envelope, nullptr, 0, 0, Counter::deadletters_emitted, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    // Counters and the log's last_seq are read before each emit, so each case checks only its own
    // increments.
    const uint64_t emitted = rt->engine.counters.load(Counter::deadletters_emitted);
    const uint64_t also = rt->engine.counters.load(c.also);
    const uint64_t events = rt->engine.event_log->last_seq;
    deadletter_emit(&rt->engine, c.bytes->data(), c.bytes->size(), c.reason, "what happened", 42, c.host, c.port,
                    c.attempts, nullptr);
    EXPECT_EQ(rt->engine.counters.load(Counter::deadletters_emitted), emitted + 1);
    if (c.also != Counter::deadletters_emitted) {
      EXPECT_EQ(rt->engine.counters.load(c.also), also + 1);
    }
    if (c.event == 0) {
      EXPECT_EQ(rt->engine.event_log->last_seq, events);
    } else {
      ASSERT_EQ(rt->engine.event_log->last_seq, events + 1);
      // The entry before head, wrapped, is read as the newest: with head 0 it is index
      // kEventLogEntries - 1.
      const MonitorEvent& ev =
          rt->engine.event_log->entries[(rt->engine.event_log->head + kEventLogEntries - 1) % kEventLogEntries];
      EXPECT_EQ(ev.kind, c.event);
      EXPECT_EQ(ev.value1, 0u);
      EXPECT_EQ(ev.value2, c.attempts);
    }
  }
  // Each of these reasons appears once in the table, so each of their counters is exactly 1.
  EXPECT_EQ(rt->engine.counters.load(Counter::route_misses), 1u);
  EXPECT_EQ(rt->engine.counters.load(Counter::delivery_failures), 1u);

  const std::vector<transport::Deadletter> got = host_deadletters(&host);
  // One frame per case, in emit order, so got[i] matches cases[i].
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    const Case& c = cases[i];
    const transport::Deadletter& dl = got[i];
    EXPECT_EQ(dl.reason(), static_cast<int>(c.reason));
    EXPECT_EQ(dl.detail(), "what happened");
    EXPECT_EQ(dl.active_generation(), 42u);
    // A null host comes out as the empty string.
    EXPECT_EQ(dl.resolved_host(), c.host != nullptr ? c.host : "");
    EXPECT_EQ(dl.resolved_port(), c.port);
    EXPECT_EQ(dl.endpoint_attempt_count(), c.attempts);
    // Only cases given the real envelope bytes carry original_envelope; the not_an_envelope case
    // is still emitted, but without it.
    EXPECT_EQ(dl.has_original_envelope(), c.bytes == &envelope) << i;
    if (dl.has_original_envelope()) {
      EXPECT_EQ(dl.original_envelope().message_id(), "env-1");
    }
  }
}

// While a run is open, deadletters bound for the pipe are counted at once
// and wait in it; a flush, a full run or its end hands them over, several
// in one write to an idle pipe, and the host reads every one in the order
// emitted. Without a run a deadletter goes straight to the pipe.
TEST(DeadletterEmission, ARunHoldsItsDeadlettersAndHandsThemOverInOrder) {
  TestRuntime host(0, TakeHandles{VORLET_V2_HOST_HANDLE_MONITOR_PIPE});
  ASSERT_EQ(host.opened, Status::ok);
  Runtime* rt = host.rt;
  ASSERT_TRUE(lifecycle_writer_start(rt, HostPipe::deadletter));
  // The deadletter pipe's queue, indexed by the HostPipe value.
  PipeQueue& queue = *rt->engine.pipe_queues[static_cast<uint32_t>(HostPipe::deadletter)];
  const auto direct = [&] { return rt->engine.counters.load(Counter::deadletter_pipe_direct_writes); };
  uint32_t next = 0;
  const auto emit = [&] {
    const std::string envelope = envelope_bytes("dl-" + std::to_string(next++));
    deadletter_emit(&rt->engine, envelope.data(), envelope.size(), DeadletterReason::queue_rejected, "full", 3,
                    nullptr, 0, 0, nullptr);
  };
  // The writer must be idle so that the flush below goes to the pipe as one direct write.
  ASSERT_TRUE(test::eventually([&] { return queue.writer_idle(); }));
  {
    // The run holds emits until a flush, until it is full, or until it goes out of scope.
    DeadletterRun run(&rt->engine);
    for (int i = 0; i < 5; ++i) emit();
    EXPECT_EQ(rt->engine.counters.load(Counter::deadletters_emitted), 5u);
    EXPECT_EQ(direct(), 0u) << "held by the run";
    // The direct-write counter rises by 5, one per deadletter, even though they go out in one
    // write.
    deadletter_run_flush();
    EXPECT_EQ(direct(), 5u) << "in one write to the idle pipe";
    for (int i = 0; i < 40; ++i) emit();  // the run fills once on the way
  }
  // 5 before the flush plus 40 after it.
  EXPECT_EQ(rt->engine.counters.load(Counter::deadletters_emitted), 45u);
  deadletter_run_flush();  // no run open: nothing to do
  // With no run open this 46th deadletter goes straight to the pipe, as dl-45.
  emit();
  const std::vector<transport::Deadletter> got = host_deadletters(&host);
  ASSERT_EQ(got.size(), 46u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].original_envelope().message_id(), "dl-" + std::to_string(i));
    EXPECT_EQ(got[i].detail(), "full");
  }
}

TEST(DeadletterEmission, AWaitingReplySlotTakesTheDeadletterInsteadOfThePipe) {
  TestRuntime host(0, TakeHandles{0});
  ASSERT_EQ(host.opened, Status::ok);
  ASSERT_TRUE(lifecycle_writer_start(host.rt, HostPipe::deadletter));
  ReplySlot* slot = reply_slot_create();
  const std::string envelope = envelope_bytes("remote-req");
  // Because a slot is given, the deadletter goes into it and not to the pipe; the pipe stays
  // empty, yet deadletters_emitted still rises.
  deadletter_emit(&host.rt->engine, envelope.data(), envelope.size(), DeadletterReason::local_handoff_failed,
                  "local delivery adapter failed", 3, "h", 9, 0, slot);
  Taken t = take(slot);
  EXPECT_EQ(t.kind, ReplyKind::deadletter);
  EXPECT_EQ(t.reason, 5);
  EXPECT_STREQ(t.text, "local delivery adapter failed");
  const transport::Deadletter dl = parse_deadletter(t.payload, t.length);
  EXPECT_EQ(dl.reason(), 5);
  EXPECT_EQ(dl.original_envelope().message_id(), "remote-req");
  // After take the payload belongs to the test, which frees it with rt_free and then releases the
  // slot.
  rt_free(t.payload);
  reply_slot_release(slot);
  EXPECT_TRUE(host_deadletters(&host).empty());
  EXPECT_EQ(host.rt->engine.counters.load(Counter::deadletters_emitted), 1u);
}

// Fails the build of every deadletter that would carry an envelope.
Status fail_with_envelope(const void* envelope_bytes, uint64_t envelope_len, int32_t reason, const char* detail,
                          uint64_t generation, const char* host, uint32_t port, uint32_t attempts, void** out,
                          uint64_t* out_len) noexcept {
  // Only builds given an envelope fail, so a retry without the envelope succeeds through the real
  // builder.
  if (envelope_bytes != nullptr) return Status::nomem;
  return transport_build_deadletter(envelope_bytes, envelope_len, reason, detail, generation, host, port, attempts, out,
                                    out_len);
}

// Every build fails, so no Deadletter bytes ever exist.
Status fail_always(const void*, uint64_t, int32_t, const char*, uint64_t, const char*, uint32_t, uint32_t, void**,
                   uint64_t*) noexcept {
  return Status::nomem;
}

// A deadletter that cannot be built with its envelope still goes out
// without it; one that cannot be built at all still answers a waiting slot.
TEST(DeadletterEmission, AFailedBuildStillReportsTheOutcome) {
  // slot_kind is checked only when with_slot is set; on_pipe is the frame count the host reads,
  // which is 0 whenever a slot takes the outcome.
  const struct {
    const char* name;
    DeadletterBuilder builder;
    bool with_slot;
    ReplyKind slot_kind;  // with a slot
    size_t on_pipe;       // without one
  } cases[] = {
      {"retried without the envelope, to the pipe", fail_with_envelope, false, ReplyKind::none, 1},
      {"retried without the envelope, to the slot", fail_with_envelope, true, ReplyKind::deadletter, 0},
      {"never built, to the pipe", fail_always, false, ReplyKind::none, 0},
      {"never built, the slot fails", fail_always, true, ReplyKind::none, 0},
  };
  const std::string envelope = envelope_bytes("lost");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime for each case, since each case expects its counters to be exactly 1.
    TestRuntime host(0, TakeHandles{0});
    ASSERT_EQ(host.opened, Status::ok);
    ASSERT_TRUE(lifecycle_writer_start(host.rt, HostPipe::deadletter));
    ReplySlot* slot = c.with_slot ? reply_slot_create() : nullptr;
    // The builder is set just around the emit and reset to nullptr, so later cases use the default
    // builder.
    deadletter_set_builder_for_tests(c.builder);
    deadletter_emit(&host.rt->engine, envelope.data(), envelope.size(), DeadletterReason::remote_reply_timeout,
                    "peer too slow", 5, "peer", 7100, 1, slot);
    deadletter_set_builder_for_tests(nullptr);
    EXPECT_EQ(host.rt->engine.counters.load(Counter::deadletters_emitted), 1u);
    EXPECT_EQ(host.rt->engine.counters.load(Counter::remote_reply_timeouts), 1u);
    if (slot != nullptr) {
      Taken t = take(slot);
      EXPECT_EQ(t.kind, c.slot_kind);
      // The slot gets the reason and the detail even when no deadletter could be built.
      EXPECT_EQ(t.reason, 11);
      EXPECT_STREQ(t.text, "peer too slow");
      if (c.slot_kind == ReplyKind::deadletter) {
        const transport::Deadletter dl = parse_deadletter(t.payload, t.length);
        EXPECT_EQ(dl.reason(), 11);
        EXPECT_FALSE(dl.has_original_envelope());
      } else {
        EXPECT_EQ(t.payload, nullptr);
      }
      rt_free(t.payload);
      reply_slot_release(slot);
    }
    const std::vector<transport::Deadletter> got = host_deadletters(&host);
    ASSERT_EQ(got.size(), c.on_pipe);
    if (c.on_pipe == 1) {
      EXPECT_EQ(got[0].reason(), 11);
      EXPECT_EQ(got[0].detail(), "peer too slow");
      EXPECT_EQ(got[0].resolved_host(), "peer");
      EXPECT_FALSE(got[0].has_original_envelope());
    }
  }
}

// One owner, one release: whatever the queue refuses goes back by its kind.
TEST(HostHandoff, RefusedBuffersAreGivenBackByTheirKind) {
  // Two ways to refuse a handoff: closed queues answer bad_state, closed write ends answer
  // invalid_arg.
  for (const bool closed_queue : {false, true}) {
    SCOPED_TRACE(closed_queue ? "closed queue" : "no write end");
    TestRuntime host(0, TakeHandles{VORLET_V2_HOST_HANDLE_DELIVERED_PIPE});
    ASSERT_EQ(host.opened, Status::ok);
    Runtime* rt = host.rt;
    if (closed_queue) {
      host_pipe_writers_close_queues(&rt->engine);
    } else {
      host_handles_close_write_ends(&rt->engine.host_handles);
    }
    const Status refusal = closed_queue ? Status::bad_state : Status::invalid_arg;

    // A pooled frame given back on refusal raises the pool's idle count by one.
    void* frame = frame_buffer_acquire(64);
    const uint64_t idle = frame_pool_idle();
    EXPECT_EQ(host_pipe_writers_handoff_response(&rt->engine, frame, 64, BufferKind::frame), refusal);
    EXPECT_EQ(frame_pool_idle(), idle + 1);
    // Heap blocks: ASan reports one that is not freed.
    EXPECT_EQ(host_pipe_writers_handoff_response(&rt->engine, rt_malloc(64), 64, BufferKind::heap), refusal);
    // This handoff returns no status, but the heap block must still be released.
    host_pipe_writers_handoff_deadletter(&rt->engine, rt_malloc(64), 64);
    EXPECT_EQ(host_pipe_writers_handoff(&rt->engine, HostPipe::delivered, rt_malloc(64), 64, BufferKind::heap),
              refusal);
  }
}

// A host that does not read its deadletter pipe makes the emitting thread
// wait; nothing is lost, and each wait is counted and announced.
TEST(DeadletterEmission, ASlowHostHoldsTheEmitterAndHearsOfIt) {
  constexpr int kDeadletters = 12;
  TestRuntime host(1, TakeHandles{VORLET_V2_HOST_HANDLE_MONITOR_PIPE});  // pipe queues of 4
  ASSERT_EQ(host.opened, Status::ok);
  Runtime* rt = host.rt;
  ASSERT_TRUE(lifecycle_writer_start(rt, HostPipe::deadletter));
  const std::string big = envelope_bytes("big", 60000);  // one deadletter nearly fills the pipe

  std::atomic<int> done{0};
  std::thread emitter([&] {
    for (int i = 0; i < kDeadletters; ++i) {
      deadletter_emit(&rt->engine, big.data(), big.size(), DeadletterReason::runtime_stopped, "held", 1, "h", 1, 0,
                      nullptr);
      // Counts finished emits so the main thread can see when progress stops.
      done.store(i + 1);
    }
  });
  // The emitter gets stuck behind the full pipe and queue.
  int seen = -1;
  // The loop ends once done has stayed the same for 50 polls 2 ms apart, about 100 ms, taken as
  // the emitter being stuck.
  for (int stable = 0; stable < 50; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    stable = done.load() == seen ? stable + 1 : 0;
    seen = done.load();
  }
  // Fewer than all 12 finished shows that the emitter blocked.
  EXPECT_LT(seen, kDeadletters);

  std::vector<std::string> frames;
  // Joining and closing run on another thread because the emitter can only finish once the main
  // thread reads the pipe.
  std::thread closer([&] {
    emitter.join();
    lifecycle_writers_finish(rt);
    host_handles_close_write_ends(&rt->engine.host_handles);
  });
  EXPECT_EQ(read_all_frames(host.handles.deadletter_read_fd, &frames), Status::closed);
  closer.join();
  // Every deadletter arrives, none lost while the emitter waited.
  EXPECT_EQ(frames.size(), static_cast<size_t>(kDeadletters));

  const uint64_t blocked = rt->engine.counters.load(Counter::deadletter_pipe_blocked);
  EXPECT_GE(blocked, 1u);
  // Each blocked wait adds one monitor_seq and either one signal written or one skipped.
  EXPECT_EQ(rt->engine.counters.load(Counter::monitor_seq), blocked);
  EXPECT_EQ(rt->engine.counters.load(Counter::monitor_signals_written) +
                rt->engine.counters.load(Counter::monitor_signals_skipped),
            blocked);
}

}  // namespace
}  // namespace vorlet::v2
