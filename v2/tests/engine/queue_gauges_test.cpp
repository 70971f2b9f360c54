// The depth and peak gauges of the runtime's queues, and the counts they
// come from, under many producers on few slots: each is a count the queue
// really held, so none ever exceeds the queue's capacity. A count taken from
// a read index older than the write index it is paired with would: a
// producer delayed between the two loads pairs an old read index with the
// claims made since.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "engine/host_pipe_writers.h"
#include "engine/ingress.h"
#include "engine/local_delivery.h"
#include "engine/remote_admission.h"
#include "engine/remote_outbound.h"
#include "platform/pipe.h"
#include "runtime/lifecycle.h"
#include "support/job_support.h"
#include "support/test_runtime.h"
#include "sync/consumer_wait.h"
#include "sync/rings.h"

namespace vorlet::v2 {
namespace {

using test::envelope_bytes;
using test::make_item;
using test::make_local_job;
using test::make_remote_job;
using test::TakeHandles;
using test::TestRuntime;
using Clock = std::chrono::steady_clock;

// More producers than the machine has cores, so that some are preempted
// between any two of their steps, on the fewest slots a queue can have.
constexpr int kProducers = 16;
constexpr auto kRunFor = std::chrono::milliseconds(600);

// The largest value a thread saw, kept across threads.
void keep_max(std::atomic<uint64_t>* most, uint64_t v) {
  uint64_t seen = most->load(std::memory_order_relaxed);
  while (seen < v && !most->compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

// One queue of the runtime, driven through its own ends. push hands one
// value to the queue (a refused value is given back); consume is the
// consumer's loop, which returns once the queue is drained after finish;
// finish ends the run (after the producers are joined).
struct QueueRig {
  const char* name;
  Counter depth;
  Counter peak;
  std::function<uint64_t(Runtime*)> capacity;
  std::function<void(Runtime*)> push;
  std::function<void(TestRuntime*)> consume;
  std::function<void(TestRuntime*)> finish;
  // The queue's consumer is the response pipe's writer thread.
  bool writer = false;
};

void stop_consumers(TestRuntime* fx) {
  fx->rt->engine.run.stopping.store(1, std::memory_order_seq_cst);
  lifecycle_wake_threads(fx->rt);
}

const QueueRig kQueues[] = {
    {"ingress ring", Counter::ingress_depth, Counter::ingress_peak,
     [](Runtime* rt) { return rt->engine.ingress.ring.capacity; },
     [](Runtime* rt) {
       IngressItem item = make_item(envelope_bytes("i"));
       if (ingress_enqueue(&rt->engine, &item) != Status::ok) ingress_item_discard(&item);
     },
     [](TestRuntime* fx) {
       IngressItem batch[4];
       while (const uint64_t n = ingress_take(&fx->rt->engine, batch, 4)) {
         for (uint64_t i = 0; i < n; ++i) ingress_item_discard(&batch[i]);
       }
     },
     stop_consumers},
    {"local delivery ring", Counter::local_delivery_depth, Counter::local_delivery_peak,
     [](Runtime* rt) { return rt->engine.local.ring.capacity; },
     [](Runtime* rt) {
       LocalJobPtr job = make_local_job(envelope_bytes("l"));
       if (local_delivery_enqueue(&rt->engine, job.get()) == Status::ok) (void)job.release();
     },
     [](TestRuntime* fx) {
       while (LocalJob* job = local_delivery_pop(&fx->rt->engine)) {
         const LocalJobPtr done(job);
         fx->rt->engine.local.jobs_outstanding.fetch_sub(1, std::memory_order_relaxed);
       }
     },
     stop_consumers},
    {"remote outbound ring", Counter::remote_outbound_depth, Counter::remote_outbound_peak,
     [](Runtime* rt) { return rt->engine.remote.ring.capacity(); },
     [](Runtime* rt) {
       RemoteJobPtr job = make_remote_job(envelope_bytes("r"));
       if (remote_admission_enqueue(&rt->engine, job.get(), nullptr, clock_monotonic_ns, AdmissionDrops::none) ==
           Status::ok) {
         (void)job.release();
       }
     },
     [](TestRuntime* fx) {
       while (RemoteJob* job = remote_outbound_pop(&fx->rt->engine)) const RemoteJobPtr done(job);
     },
     stop_consumers},
    {"response pipe queue", Counter::response_pipe_depth, Counter::response_pipe_peak,
     [](Runtime* rt) { return rt->engine.pipe_queues[static_cast<uint32_t>(HostPipe::response)]->capacity(); },
     // Frames too large to be written past the queue.
     [](Runtime* rt) {
       constexpr uint64_t kBytes = 2 * platform::kPipeAtomicWriteBytes;
       auto* bytes = static_cast<unsigned char*>(rt_malloc(kBytes));
       std::fill(bytes, bytes + kBytes, 0x5a);
       PipeItem item{bytes, kBytes, BufferKind::heap};
       (void)host_pipe_writers_push(&rt->engine, HostPipe::response, &item);
       pipe_item_release(&item);
     },
     // The host reads its end until the runtime closes its own; the writer
     // thread is the queue's consumer.
     [](TestRuntime* fx) {
       char sink[4096];
       const int32_t fd = fx->handles.response_read_fd;
       for (;;) {
         uint64_t got = 0;
         const Status s = platform::pipe_read(fd, sink, sizeof sink, &got);
         if (s == Status::would_block) {
           (void)platform::pipe_wait_readable(fd, 100);
         } else if (s != Status::ok) {
           return;  // end of file
         }
       }
     },
     [](TestRuntime* fx) {
       lifecycle_writers_finish(fx->rt);
       host_handles_close_write_ends(&fx->rt->engine.host_handles);
     },
     true},
};

// Sixteen producers on a queue of two slots (a pipe queue of four), a
// consumer taking as it can, and a watcher reading the depth gauge the
// whole time: no depth stored and no peak raised may exceed the capacity.
TEST(QueueGauges, NoDepthOrPeakOfAnyQueueExceedsItsCapacity) {
  for (const QueueRig& q : kQueues) {
    SCOPED_TRACE(q.name);
    TestRuntime fx(2, TakeHandles{0});
    ASSERT_EQ(fx.opened, Status::ok);
    Runtime* rt = fx.rt;
    const uint64_t capacity = q.capacity(rt);
    ASSERT_LE(capacity, 4u);
    if (q.writer) {
      ASSERT_TRUE(lifecycle_writer_start(rt, HostPipe::response));
    }

    std::thread consumer([&] { q.consume(&fx); });
    std::atomic<bool> running{true};
    std::atomic<uint64_t> most_depth{0};
    std::thread watcher([&] {
      while (running.load(std::memory_order_relaxed)) keep_max(&most_depth, fx.counter(q.depth));
    });
    std::atomic<uint64_t> pushes{0};
    const auto until = Clock::now() + kRunFor;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        uint64_t n = 0;
        for (; Clock::now() < until; ++n) q.push(rt);
        pushes.fetch_add(n);
      });
    }
    for (auto& t : producers) t.join();
    q.finish(&fx);
    consumer.join();
    running.store(false);
    watcher.join();

    const uint64_t peak = fx.counter(q.peak);
    std::printf("%s: capacity %llu, %llu pushes, largest depth seen %llu, peak %llu\n", q.name,
                static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(pushes.load()),
                static_cast<unsigned long long>(most_depth.load()), static_cast<unsigned long long>(peak));
    EXPECT_LE(most_depth.load(), capacity);
    EXPECT_LE(peak, capacity);
    EXPECT_GT(peak, 0u);
  }
}

// The rings' own counts, read by anyone while producers and the consumer
// run: a lock-free SlotRing (producers claim and publish, the consumer
// takes in batches) and a Ring whose producers and consumer take its lock
// (the remote ring's way), with the depth each push and pop reports.
TEST(QueueGauges, TheRingsCountsNeverExceedTheirCapacity) {
  constexpr uint64_t kSlots = 2;
  std::atomic<bool> producing{true};
  std::atomic<bool> running{true};
  std::atomic<uint64_t> most{0};

  {
    SCOPED_TRACE("SlotRing");
    SlotRing<uint64_t> ring{};
    ASSERT_EQ(ring_init(&ring, kSlots), Status::ok);
    std::thread consumer([&] {
      uint64_t out[4];
      uint64_t depth = 0;
      while (producing.load(std::memory_order_relaxed) || !ring.drained()) {
        if (ring.take(out, 4, &depth) != 0) keep_max(&most, depth);
      }
    });
    std::vector<std::thread> threads;
    for (int o = 0; o < 2; ++o) {
      threads.emplace_back([&] {
        while (running.load(std::memory_order_relaxed)) keep_max(&most, ring.count());
      });
    }
    const auto until = Clock::now() + kRunFor;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        while (Clock::now() < until) {
          SlotRing<uint64_t>::Slot* slot = nullptr;
          uint64_t position = 0;
          uint64_t depth = 0;
          if (!ring.claim(&slot, &position, &depth)) continue;
          keep_max(&most, depth);
          SlotRing<uint64_t>::publish(slot, position, position);
          keep_max(&most, ring.count());
        }
      });
    }
    for (auto& t : producers) t.join();
    producing.store(false);
    consumer.join();
    running.store(false);
    for (auto& t : threads) t.join();
    std::printf("SlotRing of %llu slots: largest count %llu\n", static_cast<unsigned long long>(kSlots),
                static_cast<unsigned long long>(most.load()));
    EXPECT_LE(most.load(), kSlots);
    ring_free(&ring);
  }

  producing.store(true);
  running.store(true);
  most.store(0);
  {
    SCOPED_TRACE("Ring");
    Ring<uint64_t> ring{};
    ASSERT_EQ(ring_init(&ring, kSlots), Status::ok);
    std::mutex lock;
    std::thread consumer([&] {
      uint64_t out = 0;
      uint64_t depth = 0;
      for (;;) {
        const std::lock_guard<std::mutex> hold(lock);
        if (ring.try_pop(&out, &depth)) {
          keep_max(&most, depth);
        } else if (!producing.load(std::memory_order_relaxed)) {
          return;
        }
      }
    });
    std::thread observer([&] {
      while (running.load(std::memory_order_relaxed)) {
        const std::lock_guard<std::mutex> hold(lock);
        keep_max(&most, ring.count());
      }
    });
    const auto until = Clock::now() + kRunFor;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (uint64_t n = 1; Clock::now() < until; ++n) {
          uint64_t depth = 0;
          const std::lock_guard<std::mutex> hold(lock);
          if (ring.push(n, &depth)) keep_max(&most, depth);
        }
      });
    }
    for (auto& t : producers) t.join();
    producing.store(false);
    consumer.join();
    running.store(false);
    observer.join();
    std::printf("Ring of %llu slots: largest count %llu\n", static_cast<unsigned long long>(kSlots),
                static_cast<unsigned long long>(most.load()));
    EXPECT_LE(most.load(), kSlots);
    ring_free(&ring);
  }
}

}  // namespace
}  // namespace vorlet::v2
