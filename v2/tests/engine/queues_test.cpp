/*
 * Exercises the engine's three bounded rings (ingress, local delivery and remote outbound) through
 * a real runtime: how capacity is rounded, fill, refusal and in-order drain across wraps, argument
 * and stop refusals, the order of checks in host submit, wake-ups of sleeping consumers, races
 * between producers and stop, and what destroy does with queued work. Each test builds a runtime
 * with a ring-size hint and then reads or sets shared engine state directly, mainly the counters
 * and the run.accepting and run.stopping flags. Ownership follows one rule: a job or item passes
 * to the ring only when its push returns ok.
 */
#include "engine/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "codec/parsed_envelope.h"
#include "codec/schemas.h"
#include "engine/host_pipe_writers.h"
#include "engine/ingress.h"
#include "engine/local_delivery.h"
#include "engine/remote_outbound.h"
#include "pool/frame_buffer.h"
#include "runtime/lifecycle.h"
#include "runtime/runtime.h"
#include "support/job_support.h"
#include "support/test_runtime.h"
#include "sync/consumer_wait.h"

namespace vorlet::v2 {
namespace {

using test::envelope_bytes;
using test::make_item;
using test::make_local_job;
using test::make_remote_job;

// The hint is the fourth option field; the capacity test below shows hint 1 giving rings of 2,
// hint 0 giving 4096 and hint 300 giving 512.
Runtime* create(int32_t hint) {
  const vorlet_v2_RuntimeOptions options{"test", "rings", 0, hint};
  return runtime_create(&options);
}

// Lets RuntimePtr destroy the runtime however a test returns, including an early return from an
// ASSERT.
struct RuntimeDeleter {
  void operator()(Runtime* rt) const { runtime_destroy(rt); }
};
using RuntimePtr = std::unique_ptr<Runtime, RuntimeDeleter>;

// Returns "?" when parsing fails, so a bad frame shows up as an id mismatch. The parse state is
// cleared on both paths.
std::string id_of(const void* bytes, uint64_t length) {
  ParsedEnvelope pe{};
  std::string id = parsed_envelope_parse(bytes, length, &pe, nullptr, 0) == Status::ok ? pe.message_id : "?";
  parsed_envelope_clear(&pe);
  return id;
}

// Pushes a job onto the remote ring the way admission does, for tests of
// the remote worker's pop.
Status push_remote(Runtime* rt, RemoteJob* job) {
  {
    // The lock covers the push and both counter updates, so depth and peak record the count this
    // push produced.
    MutexLock hold(&rt->engine.remote.lock);
    // On a full ring the job stays with the caller, which frees it because it releases only on ok.
    if (!rt->engine.remote.ring.push(job)) return Status::would_block;
    rt->engine.counters.store(Counter::remote_outbound_depth, rt->engine.remote.ring.count());
    rt->engine.counters.raise_peak(Counter::remote_outbound_peak, rt->engine.remote.ring.count());
  }
  // The remote worker's wake happens after the lock scope has closed.
  wake_after_push(&rt->engine.remote.wake);
  return Status::ok;
}

TEST(Rings, CapacityIsThePowerOfTwoAtOrAboveTheRequestAndAtLeastTwo) {
  // Each request rounds up to a power of two, with a floor of 2: 3 becomes 4 and 5000 becomes
  // 8192.
  const struct { uint64_t requested, capacity; } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {4096, 4096}, {5000, 8192}};
  for (const auto& c : cases) {
    IngressRing ingress{};
    JobRing<LocalJob> jobs{};
    ASSERT_EQ(ring_init(&ingress, c.requested), Status::ok);
    ASSERT_EQ(ring_init(&jobs, c.requested), Status::ok);
    EXPECT_EQ(ingress.capacity, c.capacity) << c.requested;
    EXPECT_EQ(jobs.capacity(), c.capacity) << c.requested;
    // The mask is capacity minus one, for example 8191 for 8192. Masking a free-running index
    // equals taking the remainder only because capacity is a power of two.
    EXPECT_EQ(jobs.mask(), c.capacity - 1);
    ring_free(&ingress);
    ring_free(&jobs);
  }
  // A runtime's three rings share its capacity, with 2 as the least.
  for (const auto& [hint, slots] : {std::pair{1, 2u}, std::pair{0, 4096u}, std::pair{300, 512u}}) {
    // A hint of 300 rounds up to 512, the same rule as direct ring_init.
    RuntimePtr rt(create(hint));
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->engine.ingress.ring.capacity, slots);
    EXPECT_EQ(rt->engine.local.ring.capacity, slots);
    EXPECT_EQ(rt->engine.remote.ring.capacity(), slots);
  }
}

// A ring no array could hold is refused as exhaustion, before anything is
// allocated, and leaves the ring without one (empty and full alike).
TEST(Rings, InitBeyondAnyArrayIsOutOfMemory) {
  // 2^40+1 rounds up to 2^41 slots, a size ring_init turns down with nomem.
  constexpr uint64_t kBeyond = (1ull << 40) + 1;
  IngressRing ingress{};
  JobRing<RemoteJob> jobs{};
  EXPECT_EQ(ring_init(&ingress, kBeyond), Status::nomem);
  EXPECT_EQ(ring_init(&jobs, kBeyond), Status::nomem);
  EXPECT_EQ(ingress.items, nullptr);
  EXPECT_FALSE(jobs.has_array());
  // With no array, the ring reports full and empty at once, so the push below is refused rather
  // than writing through a null array.
  EXPECT_TRUE(jobs.full());
  EXPECT_TRUE(jobs.observed_empty());
  EXPECT_FALSE(jobs.push(nullptr));
}

// Each ring fills to its capacity, refuses the next push without change,
// and hands everything back in order, round after round, while the
// free-running indices cycle through the slots.
TEST(Rings, FillRefuseAndDrainInOrderAcrossWraps) {
  // Three rounds of four pushes take the write index past 4 and 8, so each slot is reused twice
  // and the final write index is 12.
  constexpr uint64_t kCapacity = 4;
  constexpr int kRounds = 3;
  // Adapts each ring's push, pop, write index and depth and peak counters so that one loop checks
  // all three rings alike.
  struct Ring {
    const char* name;
    std::function<Status(Runtime*, const std::string&)> push;
    std::function<std::string(Runtime*)> pop;
    std::function<uint64_t(Runtime*)> write_index;
    Counter depth, peak;
  };
  const Ring rings[] = {
      {"ingress",
       [](Runtime* rt, const std::string& bytes) {
         IngressItem item = make_item(bytes);
         const Status s = ingress_enqueue(&rt->engine, &item);
         // A refused item still owns its frame, so the test discards it; on ok the ring owns it.
         if (s != Status::ok) ingress_item_discard(&item);
         return s;
       },
       [](Runtime* rt) {
         IngressItem item{};
         // Returning "(empty)" makes a missing item fail the id comparison instead of crashing.
         if (!ingress_try_pop(&rt->engine, &item)) return std::string("(empty)");
         const std::string id = id_of(item.frame, item.length);
         ingress_item_discard(&item);
         return id;
       },
       [](Runtime* rt) { return rt->engine.ingress.ring.write_index.load(); }, Counter::ingress_depth,
       Counter::ingress_peak},
      {"local",
       [](Runtime* rt, const std::string& bytes) {
         LocalJobPtr job = make_local_job(bytes);
         const Status s = local_delivery_enqueue(&rt->engine, job.get());
         // Released only on ok; a refused job is freed when LocalJobPtr goes out of scope.
         if (s == Status::ok) (void)job.release();
         return s;
       },
       [](Runtime* rt) {
         LocalJobPtr job(local_delivery_pop(&rt->engine));
         // The job is dereferenced directly because every pop in this test follows pushes that
         // returned ok.
         return id_of(job->frame, job->length);
       },
       [](Runtime* rt) { return rt->engine.local.ring.write_index.load(); }, Counter::local_delivery_depth,
       Counter::local_delivery_peak},
      {"remote",
       [](Runtime* rt, const std::string& bytes) {
         RemoteJobPtr job = make_remote_job(bytes);
         const Status s = push_remote(rt, job.get());
         if (s == Status::ok) (void)job.release();
         return s;
       },
       [](Runtime* rt) {
         RemoteJobPtr job(remote_outbound_pop(&rt->engine));
         return id_of(job->frame, job->length);
       },
       [](Runtime* rt) { return rt->engine.remote.ring.write_index(); }, Counter::remote_outbound_depth,
       Counter::remote_outbound_peak},
  };
  for (const Ring& ring : rings) {
    SCOPED_TRACE(ring.name);
    RuntimePtr rt(create(kCapacity));
    int next = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (uint64_t i = 0; i < kCapacity; ++i) {
        // Ids continue across rounds: round 1 pushes "4" to "7".
        ASSERT_EQ(ring.push(rt.get(), envelope_bytes(std::to_string(next + i))), Status::ok);
      }
      // The overflow push must not move the write index or change the depth.
      const uint64_t before = ring.write_index(rt.get());
      EXPECT_EQ(ring.push(rt.get(), envelope_bytes("overflow")), Status::would_block);
      EXPECT_EQ(ring.write_index(rt.get()), before);
      EXPECT_EQ(rt->engine.counters.load(ring.depth), kCapacity);
      // The next counter advances with each pop, so order is checked against the push order of
      // this round.
      for (uint64_t i = 0; i < kCapacity; ++i) EXPECT_EQ(ring.pop(rt.get()), std::to_string(next++));
      EXPECT_EQ(rt->engine.counters.load(ring.depth), 0u);
    }
    EXPECT_EQ(ring.write_index(rt.get()), kCapacity * kRounds);
    // Peak stays at 4 because every fifth push was refused.
    EXPECT_EQ(rt->engine.counters.load(ring.peak), kCapacity);
  }
}

TEST(Rings, PushesRefuseMalformedJobsAndAStoppingRuntime) {
  RuntimePtr rt(create(8));
  const std::string bytes = envelope_bytes("m");
  // Has a length but a null frame, so it tests the frame check apart from the length check.
  IngressItem no_frame{nullptr, 10, IngressOrigin::host, nullptr};
  IngressItem item = make_item(bytes);
  // Shares the frame of item, so only item is discarded at the end and the frame is released once.
  IngressItem no_length = item;
  no_length.length = 0;
  EXPECT_EQ(ingress_enqueue(nullptr, &item), Status::invalid_arg);
  EXPECT_EQ(ingress_enqueue(&rt->engine, &no_frame), Status::invalid_arg);
  EXPECT_EQ(ingress_enqueue(&rt->engine, &no_length), Status::invalid_arg);

  LocalJobPtr job = make_local_job(bytes);
  EXPECT_EQ(local_delivery_enqueue(nullptr, job.get()), Status::invalid_arg);
  EXPECT_EQ(local_delivery_enqueue(&rt->engine, nullptr), Status::invalid_arg);
  job->length = 0;
  EXPECT_EQ(local_delivery_enqueue(&rt->engine, job.get()), Status::invalid_arg);
  job->length = bytes.size();

  // The flag is set directly, without the lifecycle. Both write indices staying 0 shows that no
  // call in this test pushed anything.
  rt->engine.run.stopping.store(1);
  EXPECT_EQ(ingress_enqueue(&rt->engine, &item), Status::closed);
  EXPECT_EQ(local_delivery_enqueue(&rt->engine, job.get()), Status::closed);
  EXPECT_EQ(rt->engine.ingress.ring.write_index.load(), 0u);
  EXPECT_EQ(rt->engine.local.ring.write_index.load(), 0u);
  // The item was never accepted, so the test still owns its frame.
  ingress_item_discard(&item);
}

// Checks run in this order: a null engine, then the lifecycle state, then the bytes.
TEST(Submit, StatusFollowsTheLifecycleBeforeTheBytes) {
  RuntimePtr rt(create(2));
  const std::string bytes = envelope_bytes("s");
  const void* none = nullptr;
  EXPECT_EQ(ingress_submit_envelope(nullptr, bytes.data(), bytes.size()), Status::invalid_arg);
  // Created: not accepting, not stopping.
  EXPECT_EQ(ingress_submit_envelope(&rt->engine, none, 0), Status::bad_state);
  // Started.
  rt->engine.run.accepting.store(1);
  // Once accepting, null bytes and zero length are argument errors.
  EXPECT_EQ(ingress_submit_envelope(&rt->engine, none, bytes.size()), Status::invalid_arg);
  EXPECT_EQ(ingress_submit_envelope(&rt->engine, bytes.data(), 0), Status::invalid_arg);
  // Stopping between the accepting test and the push.
  rt->engine.run.stopping.store(1);
  // Accepting and stopping both set gives closed, covering a stop that lands after the accepting
  // check.
  EXPECT_EQ(ingress_submit_envelope(&rt->engine, bytes.data(), bytes.size()), Status::closed);
  // Stopped: closed, whatever the bytes.
  rt->engine.run.accepting.store(0);
  // Stopped outranks bad bytes: null with zero length still gives closed.
  EXPECT_EQ(ingress_submit_envelope(&rt->engine, none, 0), Status::closed);
  EXPECT_EQ(rt->engine.ingress.ring.write_index.load(), 0u);
}

TEST(Submit, AcceptsAnyBytesUntilTheRingIsFullThenOnlyCounts) {
  RuntimePtr rt(create(1));  // rings of 2; a 1 MiB frame limit for the pipe reader
  rt->engine.run.accepting.store(1);
  // Submit copies the bytes as they are without parsing them, so this string is accepted.
  const std::string not_an_envelope =
      "\x0A\x05"
      "a";
  // One byte over max_frame_bytes is still accepted; that limit belongs to the pipe reader, not to
  // submit.
  const std::string beyond_pipe_limit(rt->engine.limits.max_frame_bytes + 1, 'x');
  ASSERT_EQ(ingress_submit_envelope(&rt->engine, not_an_envelope.data(), not_an_envelope.size()), Status::ok);
  ASSERT_EQ(ingress_submit_envelope(&rt->engine, beyond_pipe_limit.data(), beyond_pipe_limit.size()), Status::ok);

  // Taken as a baseline to show that a refusal emits no monitor event.
  const uint64_t monitor_seq = rt->engine.counters.load(Counter::monitor_seq);
  // A third submit on a ring of 2 gives would_block. It is counted once in queue_rejections and
  // produces no deadletter and no event log entry.
  EXPECT_EQ(ingress_submit_envelope(&rt->engine, not_an_envelope.data(), not_an_envelope.size()), Status::would_block);
  EXPECT_EQ(rt->engine.counters.load(Counter::queue_rejections), 1u);
  EXPECT_EQ(rt->engine.counters.load(Counter::deadletters_emitted), 0u);
  EXPECT_EQ(rt->engine.counters.load(Counter::monitor_seq), monitor_seq);
  EXPECT_EQ(rt->engine.event_log->count, 0u);

  // The ring holds copies of exactly what was submitted.
  for (const std::string* expected : {&not_an_envelope, &beyond_pipe_limit}) {
    IngressItem item{};
    ASSERT_TRUE(ingress_try_pop(&rt->engine, &item));
    EXPECT_EQ(item.origin, IngressOrigin::host);
    EXPECT_EQ(item.reply_slot, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(item.frame), item.length), *expected);
    ingress_item_discard(&item);
  }
  EXPECT_EQ(rt->engine.counters.load(Counter::ingress_depth), 0u);
  // Peak is 2, from the two accepted submits.
  EXPECT_EQ(rt->engine.counters.load(Counter::ingress_peak), 2u);
}

// On a full ring a refusal comes before the copy: no frame buffer is
// taken, so producers that outrun the dispatcher cause no pool traffic.
// The pool is emptied first, so a buffer taken and given back would wait
// in this thread's cache. Bad bytes and stop still answer as before.
TEST(Submit, AFullRingRefusesBeforeTakingAFrameBuffer) {
  RuntimePtr rt(create(1));  // rings of 2
  rt->engine.run.accepting.store(1);
  const std::string bytes = envelope_bytes("s");
  ASSERT_EQ(ingress_submit_envelope(&rt->engine, bytes.data(), bytes.size()), Status::ok);
  ASSERT_EQ(ingress_submit_envelope(&rt->engine, bytes.data(), bytes.size()), Status::ok);
  // Emptying the pool means frame_pool_thread_cached below counts any buffer taken by the refused
  // calls.
  frame_pool_trim();

  const struct {
    const char* name;
    const void* bytes;
    uint64_t length;
    Status expected;
  } cases[] = {
      {"refused", bytes.data(), bytes.size(), Status::would_block},
      {"again", bytes.data(), bytes.size(), Status::would_block},
      {"no bytes", nullptr, bytes.size(), Status::invalid_arg},
      {"length 0", bytes.data(), 0, Status::invalid_arg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ingress_submit_envelope(&rt->engine, c.bytes, c.length), c.expected);
  }
  EXPECT_EQ(frame_pool_thread_cached(), 0u) << "a refused submit took a frame buffer";
  // Only the two would_block cases count; the invalid_arg cases do not.
  EXPECT_EQ(rt->engine.counters.load(Counter::queue_rejections), 2u);
  EXPECT_EQ(rt->engine.ingress.ring.write_index.load(), 2u);

  // Stopping: closed, not would_block, and not counted.
  rt->engine.run.stopping.store(1);
  EXPECT_EQ(ingress_submit_envelope(&rt->engine, bytes.data(), bytes.size()), Status::closed);
  EXPECT_EQ(rt->engine.counters.load(Counter::queue_rejections), 2u);
  // Clearing stopping restores normal submits for the recovery check below.
  rt->engine.run.stopping.store(0);

  // A slot freed by the consumer takes the next submit.
  IngressItem item{};
  ASSERT_TRUE(ingress_try_pop(&rt->engine, &item));
  ingress_item_discard(&item);
  EXPECT_EQ(ingress_submit_envelope(&rt->engine, bytes.data(), bytes.size()), Status::ok);
  while (ingress_try_pop(&rt->engine, &item)) ingress_item_discard(&item);
}

// A consumer that sleeps whenever its ring is empty is woken by every push:
// strict ping-pong would hang on a single lost wake-up.
TEST(Rings, ASleepingConsumerIsWokenByEveryPush) {
  // Each of the 2000 pushes waits until the consumer has taken it, so every push lands on an empty
  // ring whose consumer is likely asleep.
  constexpr int kExchanges = 2000;
  struct Consumer {
    const char* name;
    std::function<bool(Runtime*)> pop;  // false: ended
    std::function<Status(Runtime*, const std::string&)> push;
  };
  const Consumer consumers[] = {
      {"dispatcher",
       [](Runtime* rt) {
         IngressItem item{};
         if (!ingress_pop(&rt->engine, &item)) return false;
         ingress_item_discard(&item);
         return true;
       },
       [](Runtime* rt, const std::string& bytes) {
         IngressItem item = make_item(bytes);
         return ingress_enqueue(&rt->engine, &item);
       }},
      {"local worker", [](Runtime* rt) { return LocalJobPtr(local_delivery_pop(&rt->engine)) != nullptr; },
       [](Runtime* rt, const std::string& bytes) {
         return local_delivery_enqueue(&rt->engine, make_local_job(bytes).release());
       }},
      {"remote worker", [](Runtime* rt) { return RemoteJobPtr(remote_outbound_pop(&rt->engine)) != nullptr; },
       [](Runtime* rt, const std::string& bytes) { return push_remote(rt, make_remote_job(bytes).release()); }},
  };
  const std::string bytes = envelope_bytes("ping");
  for (const Consumer& c : consumers) {
    SCOPED_TRACE(c.name);
    RuntimePtr rt(create(4));
    std::atomic<int> taken{0};
    // Pops until the pop reports an end, which follows the stop and wake at the bottom of the
    // loop.
    std::thread consumer([&] {
      while (c.pop(rt.get())) taken.fetch_add(1);
    });
    for (int i = 0; i < kExchanges; ++i) {
      ASSERT_EQ(c.push(rt.get(), bytes), Status::ok);
      // A ten-second deadline per exchange turns a lost wake-up into a failed assertion instead of
      // a hang.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (taken.load() != i + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      ASSERT_EQ(taken.load(), i + 1) << "a wake-up was lost at push " << i;
    }
    // The stop flag alone does not end a blocked pop; lifecycle_wake_threads wakes the consumer so
    // it can see the flag and return.
    rt->engine.run.stopping.store(1);
    lifecycle_wake_threads(rt.get());
    consumer.join();
  }
}

// Producers race the stopping flag; the consumer ends only after taking
// every item a producer was told it had pushed.
TEST(Rings, ConsumersEndOnlyAfterEverythingPushedBeforeStop) {
  // Each of the 20 rounds uses a fresh runtime of 16 slots with four producers, so stop lands at a
  // different point each time.
  constexpr int kProducers = 4;
  constexpr int kRounds = 20;
  const std::string bytes = envelope_bytes("race");
  for (const bool ingress : {true, false}) {
    SCOPED_TRACE(ingress ? "dispatcher" : "local worker");
    for (int round = 0; round < kRounds; ++round) {
      RuntimePtr rt(create(16));
      std::atomic<uint64_t> accepted{0}, taken{0};
      std::thread consumer([&] {
        for (;;) {
          if (ingress) {
            IngressItem item{};
            if (!ingress_pop(&rt->engine, &item)) return;
            ingress_item_discard(&item);
          } else {
            if (LocalJobPtr(local_delivery_pop(&rt->engine)) == nullptr) return;
          }
          taken.fetch_add(1);
        }
      });
      std::vector<std::thread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
          for (;;) {
            Status s;
            if (ingress) {
              IngressItem item = make_item(bytes);
              s = ingress_enqueue(&rt->engine, &item);
              if (s != Status::ok) ingress_item_discard(&item);
            } else {
              LocalJobPtr job = make_local_job(bytes);
              s = local_delivery_enqueue(&rt->engine, job.get());
              if (s == Status::ok) (void)job.release();
            }
            // Only ok pushes count as accepted. Closed or bad_state ends the producer; would_block
            // yields and retries.
            if (s == Status::ok) accepted.fetch_add(1);
            if (s == Status::closed || s == Status::bad_state) return;
            if (s == Status::would_block) std::this_thread::yield();
          }
        });
      }
      // Stop while the producers are busy.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (accepted.load() < 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      rt->engine.run.stopping.store(1);
      lifecycle_wake_threads(rt.get());
      // If the consumer stopped at the flag without emptying the ring, taken would fall short of
      // accepted below.
      for (auto& t : producers) t.join();
      consumer.join();
      ASSERT_EQ(taken.load(), accepted.load()) << "round " << round;
      ASSERT_GT(accepted.load(), 0u);
    }
  }
}

// What destroy finds still queued ends as a failure for its requester or a
// deadletter for the host, never silently.
TEST(RuntimeDestroy, DrainsEveryRingIntoAStoppedOutcome) {
  // Hint 0 gives rings of 4096, and the test keeps the deadletter read end for reading.
  test::TestRuntime host(0, test::TakeHandles{0});
  ASSERT_EQ(host.opened, Status::ok);
  Runtime* rt = host.rt;
  // The deadletter writer must be running so that destroy's deadletters reach the pipe.
  ASSERT_TRUE(lifecycle_writer_start(rt, HostPipe::deadletter));
  ReplySlot* registered = reply_slot_create();
  ReplySlot* unregistered = reply_slot_create();
  ReplySlot* inbound = reply_slot_create();
  // Registered under "pending", the message id of the first local job, which therefore fails
  // through the registry.
  ASSERT_EQ(reply_registry_register(&rt->engine.reply_registry.get(), "pending", registered), Status::ok);

  // The inbound item carries a reply slot; the host item has none.
  IngressItem remote_item = make_item(envelope_bytes("inbound"), inbound);
  IngressItem host_item = make_item(envelope_bytes("from-host"));
  ASSERT_EQ(ingress_enqueue(&rt->engine, &remote_item), Status::ok);
  ASSERT_EQ(ingress_enqueue(&rt->engine, &host_item), Status::ok);
  // Generation, host and port here are echoed in the expected deadletter or slot fields, so each
  // outcome can be traced to its job.
  ASSERT_EQ(
      local_delivery_enqueue(&rt->engine, make_local_job(envelope_bytes("pending"), 3, "l", 31, registered).release()),
      Status::ok);
  ASSERT_EQ(
      local_delivery_enqueue(&rt->engine, make_local_job(envelope_bytes("unreg"), 3, "l", 32, unregistered).release()),
      Status::ok);
  ASSERT_EQ(local_delivery_enqueue(&rt->engine, make_local_job(envelope_bytes("local"), 3, "l", 33).release()),
            Status::ok);
  ASSERT_EQ(push_remote(rt, make_remote_job(envelope_bytes("remote"), 4, "r", 44).release()), Status::ok);

  // Destroy drains the rings itself; host.rt is cleared so TestRuntime does not destroy the
  // runtime a second time.
  runtime_destroy(rt);
  host.rt = nullptr;

  std::vector<std::string> frames;
  // Reading until closed collects every frame written before destroy closed the write end.
  EXPECT_EQ(test::read_all_frames(host.handles.deadletter_read_fd, &frames), Status::closed);
  // Only the two jobs without a reply slot become host deadletters; the slot-bearing jobs answer
  // through their slots, and the host ingress item produces no frame.
  ASSERT_EQ(frames.size(), 2u);
  const struct {
    const char* id;
    const char* detail;
    uint64_t generation;
    const char* host;
    uint32_t port;
  } expected[] = {{"local", "runtime destroyed before local delivery", 3, "l", 33},
                  {"remote", "runtime destroyed before remote delivery", 4, "r", 44}};
  for (size_t i = 0; i < frames.size(); ++i) {
    transport::Deadletter dl;
    ASSERT_TRUE(dl.ParseFromString(frames[i]));
    EXPECT_EQ(dl.reason(), 8);
    EXPECT_EQ(dl.detail(), expected[i].detail);
    EXPECT_EQ(dl.original_envelope().message_id(), expected[i].id);
    EXPECT_EQ(dl.active_generation(), expected[i].generation);
    EXPECT_EQ(dl.resolved_host(), expected[i].host);
    EXPECT_EQ(dl.resolved_port(), expected[i].port);
  }

  const struct {
    ReplySlot* slot;
    ReplyKind kind;
    const char* text;
  } slots[] = {
      {registered, ReplyKind::none, "runtime destroyed"},  // pending replies fail first
      {unregistered, ReplyKind::deadletter, "runtime destroyed before local delivery"},
      {inbound, ReplyKind::none, "runtime destroyed before remote request processing"},
  };
  for (const auto& s : slots) {
    SCOPED_TRACE(s.text);
    ReplyKind kind;
    void* payload;
    uint64_t length;
    int32_t reason;
    char text[kReplyMessageCapacity];
    // A timeout of 0 is enough because destroy has already filled every slot.
    ASSERT_EQ(reply_slot_wait(s.slot, 0, &kind, &payload, &length, &reason, text, sizeof text), Status::ok);
    EXPECT_EQ(kind, s.kind);
    EXPECT_EQ(reason, 8);
    EXPECT_STREQ(text, s.text);
    // The payload belongs to the reader once the wait returns, whatever the kind.
    rt_free(payload);
    EXPECT_EQ(s.slot->refs.load(), 1);  // every other reference was given back
    reply_slot_release(s.slot);
  }
}

}  // namespace
}  // namespace vorlet::v2
