#include "engine/pipe_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "codec/frame_io.h"
#include "codec/frame_reader.h"
#include "engine/host_pipe_writers.h"
#include "platform/pipe.h"
#include "pool/frame_buffer.h"
#include "runtime/lifecycle.h"
#include "support/job_support.h"
#include "support/pipe_support.h"
#include "support/proc_probe.h"
#include "support/test_runtime.h"

namespace vorlet::v2 {
namespace {

using test::heap_item;
using test::pattern;
using test::read_frame;
using test::Reader;
using test::TakeHandles;
using test::TestRuntime;
using Bytes = std::vector<unsigned char>;

PipeItem frame_item(const Bytes& body) {
  void* copy = frame_buffer_acquire(body.size());
  std::memcpy(copy, body.data(), body.size());
  return PipeItem{copy, body.size(), BufferKind::frame};
}

uint64_t counter(Runtime* rt, Counter c) { return rt->engine.counters.load(c); }

// The host reads nothing while its 64 KiB pipe is full and the queue fills
// behind it; then every frame still arrives, in order, and each push that
// had to wait is counted and announced.
TEST(PipeWriters, ASlowHostLosesNothingAndTheWaitsAreCounted) {
  constexpr int kFrames = 20;
  constexpr uint64_t kBody = 65536 - 8;  // one frame fills the pipe
  TestRuntime host(1, TakeHandles{VORLET_V2_HOST_HANDLE_MONITOR_PIPE});  // pipe queues of 4
  ASSERT_EQ(host.opened, Status::ok);
  Runtime* rt = host.rt;
  ASSERT_EQ(rt->engine.pipe_queues[1]->capacity(), 4u);
  // Earlier traffic the host has not read yet fills the pipe.
  const Bytes earlier = pattern(kBody, 999);
  ASSERT_EQ(frame_write(host_handles_response_write_fd(&rt->engine.host_handles), earlier.data(), kBody), Status::ok);

  std::atomic<int> entered{0}, done{0}, refused{0};
  std::thread producer([&] {
    for (int i = 0; i < kFrames; ++i) {
      PipeItem item = heap_item(pattern(kBody, i));
      entered.store(i + 1);
      if (host_pipe_writers_push(&rt->engine, HostPipe::response, &item) != Status::ok) refused.fetch_add(1);
      done.store(i + 1);
      pipe_item_release(&item);
    }
  });
  // Waits until the producer sits in push number n with n - 1 done, and
  // gives it a moment to reach the full queue.
  auto wait_inside_push = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((done.load() != n - 1 || entered.load() != n) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done.load() == n - 1 && entered.load() == n;
  };
  // No writer yet: four pushes fill the queue, the fifth waits.
  ASSERT_TRUE(wait_inside_push(5));
  ASSERT_TRUE(lifecycle_writer_start(rt, HostPipe::response));
  // The writer takes those four and sticks on the full pipe; four more fill
  // the queue again and the ninth waits.
  ASSERT_TRUE(wait_inside_push(9));
  EXPECT_EQ(counter(rt, Counter::response_pipe_peak), 4u);

  Reader reader(frame_reader_create(host.handles.response_read_fd, 0));
  Bytes got;
  ASSERT_EQ(read_frame(reader.get(), &got), Status::ok);
  ASSERT_TRUE(got == earlier);
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(read_frame(reader.get(), &got), Status::ok) << "frame " << i;
    ASSERT_TRUE(got == pattern(kBody, i)) << "frame " << i;
  }
  producer.join();
  EXPECT_EQ(refused.load(), 0);

  lifecycle_writers_finish(rt);
  host_handles_close_write_ends(&rt->engine.host_handles);
  EXPECT_EQ(read_frame(reader.get(), &got), Status::closed);

  const uint64_t blocked = counter(rt, Counter::response_pipe_blocked);
  EXPECT_GE(blocked, 2u);
  EXPECT_EQ(counter(rt, Counter::response_pipe_peak), 4u);
  // One change notice per wait; the host never consumed, so one byte.
  EXPECT_EQ(counter(rt, Counter::monitor_seq), blocked);
  EXPECT_EQ(counter(rt, Counter::monitor_signals_written), 1u);
  EXPECT_EQ(counter(rt, Counter::monitor_signals_skipped), blocked - 1);
}

TEST(PipeWriters, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 200;
  TestRuntime host(1, TakeHandles{0});
  Runtime* rt = host.rt;
  ASSERT_TRUE(lifecycle_writer_start(rt, HostPipe::deadletter));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([rt, p] {
      for (int i = 0; i < kEach; ++i) {
        PipeItem item = (i % 2 == 0) ? heap_item(Bytes{static_cast<unsigned char>(p), static_cast<unsigned char>(i)})
                                     : frame_item(Bytes{static_cast<unsigned char>(p), static_cast<unsigned char>(i)});
        EXPECT_EQ(host_pipe_writers_push(&rt->engine, HostPipe::deadletter, &item), Status::ok);
      }
    });
  }
  Reader reader(frame_reader_create(host.handles.deadletter_read_fd, 0));
  int next[kProducers] = {};
  for (int n = 0; n < kProducers * kEach; ++n) {
    Bytes got;
    ASSERT_EQ(read_frame(reader.get(), &got), Status::ok);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_LT(got[0], kProducers);
    EXPECT_EQ(got[1], static_cast<unsigned char>(next[got[0]]++));
  }
  for (auto& t : producers) t.join();
  lifecycle_writers_finish(rt);
}

TEST(PipeWriters, ClosingAQueueWritesOutEveryQueuedFrameThenEndOfFile) {
  TestRuntime host(0, TakeHandles{VORLET_V2_HOST_HANDLE_DELIVERED_PIPE});
  Runtime* rt = host.rt;
  ASSERT_EQ(host.opened, Status::ok);
  for (int i = 0; i < 10; ++i) {
    PipeItem item = frame_item(pattern(100 + i, i));
    ASSERT_EQ(host_pipe_writers_push(&rt->engine, HostPipe::delivered, &item), Status::ok);
    EXPECT_EQ(item.buffer, nullptr);
  }
  EXPECT_EQ(counter(rt, Counter::delivered_pipe_depth), 10u);
  host_pipe_writers_close_queue(&rt->engine, HostPipe::delivered);
  ASSERT_TRUE(lifecycle_writer_start(rt, HostPipe::delivered));
  lifecycle_writers_finish(rt);
  host_handles_close_write_ends(&rt->engine.host_handles);

  Reader reader(frame_reader_create(host.handles.delivered_read_fd, 0));
  for (int i = 0; i < 10; ++i) {
    Bytes got;
    ASSERT_EQ(read_frame(reader.get(), &got), Status::ok);
    EXPECT_TRUE(got == pattern(100 + i, i));
  }
  Bytes got;
  EXPECT_EQ(read_frame(reader.get(), &got), Status::closed);
  EXPECT_EQ(counter(rt, Counter::delivered_pipe_depth), 0u);
  EXPECT_EQ(counter(rt, Counter::delivered_pipe_blocked), 0u);
}

// A refused item stays the caller's; a closed queue gives the buffer back.
TEST(PipeQueue, RefusalsSayWhoOwnsTheBuffer) {
  std::atomic<uint64_t> depth{0}, peak{0}, blocked{0};
  PipeQueue queue;
  ASSERT_EQ(queue.init(3, {&depth, &peak, &blocked}), Status::ok);
  EXPECT_EQ(queue.capacity(), 4u);
  EXPECT_EQ(PipeQueue().init(4, {&depth, nullptr, &blocked}), Status::invalid_arg);
  bool waited = true;

  PipeItem item = heap_item(Bytes{1, 2, 3});
  void* const buffer = item.buffer;
  EXPECT_EQ(queue.push(-1, &item, &waited), Status::invalid_arg);
  EXPECT_EQ(item.buffer, buffer);
  PipeItem empty{buffer, 0, BufferKind::heap};
  EXPECT_EQ(queue.push(5, &empty, &waited), Status::invalid_arg);
  PipeItem none{nullptr, 3, BufferKind::heap};
  EXPECT_EQ(queue.push(5, &none, &waited), Status::invalid_arg);

  ASSERT_EQ(queue.push(5, &item, &waited), Status::ok);  // kept until the queue goes
  EXPECT_FALSE(waited);
  EXPECT_EQ(item.buffer, nullptr);
  EXPECT_EQ(depth.load(), 1u);

  queue.close();
  PipeItem late = frame_item(Bytes{4});
  EXPECT_EQ(queue.push(5, &late, &waited), Status::bad_state);
  EXPECT_EQ(late.buffer, nullptr);  // given back by the queue
}

// A producer waiting for room is let go with bad_state when the queue closes.
TEST(PipeQueue, CloseReleasesAWaitingProducer) {
  std::atomic<uint64_t> depth{0}, peak{0}, blocked{0};
  PipeQueue queue;
  ASSERT_EQ(queue.init(2, {&depth, &peak, &blocked}), Status::ok);
  bool waited = false;
  for (int i = 0; i < 2; ++i) {
    PipeItem item = heap_item(Bytes{1});
    ASSERT_EQ(queue.push(5, &item, &waited), Status::ok);
  }
  Status late_status = Status::ok;
  std::thread producer([&] {
    PipeItem item = heap_item(Bytes{2});
    bool w = false;
    late_status = queue.push(5, &item, &w);
    pipe_item_release(&item);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.close();
  producer.join();
  EXPECT_EQ(late_status, Status::bad_state);
  EXPECT_EQ(blocked.load(), 0u);
}

// Waits until each of these threads sleeps (in a wait, as a rule); false
// when one does not within 20 s.
bool all_asleep(const std::vector<std::atomic<int32_t>>& tids) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const auto& tid : tids) {
    while (tid.load() == 0 || !test::thread_sleeps(tid.load())) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
  }
  return true;
}

// Room held by reserve is kept from the pushes that hold none: they wait
// once only held room is left, and the one that held it pushes without
// waiting. Given back, the room lets a waiting push go; a closed queue holds
// none, and a push in room held on a queue closed since gives its buffer back.
TEST(PipeQueue, RoomHeldIsKeptForTheOneWhoHoldsIt) {
  std::atomic<uint64_t> depth{0}, peak{0}, blocked{0};
  PipeQueue queue;
  ASSERT_EQ(queue.init(2, {&depth, &peak, &blocked}), Status::ok);
  bool waited = false;
  ASSERT_EQ(queue.reserve(), Status::ok);
  PipeItem first = heap_item(Bytes{1});
  ASSERT_EQ(queue.push(5, &first, &waited), Status::ok);
  EXPECT_FALSE(waited);
  // One frame queued, one slot held: no room for a second reserve, and a
  // push without room held waits.
  EXPECT_EQ(queue.reserve(), Status::would_block);
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    PipeItem item = heap_item(Bytes{2});
    bool w = false;
    // Never given room: let go by the close.
    EXPECT_EQ(queue.push(5, &item, &w), Status::bad_state);
    pushed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pushed.load());
  // The holder's push goes at once, into the room it held.
  PipeItem held = heap_item(Bytes{3});
  EXPECT_EQ(queue.push_reserved(5, &held), Status::ok);
  EXPECT_EQ(held.buffer, nullptr);
  EXPECT_EQ(depth.load(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pushed.load());
  queue.close();
  producer.join();
  pushed.store(false);

  // Given back unused, held room lets a waiting push go.
  PipeQueue second;
  ASSERT_EQ(second.init(2, {&depth, &peak, &blocked}), Status::ok);
  PipeItem one = heap_item(Bytes{4});
  ASSERT_EQ(second.push(5, &one, &waited), Status::ok);
  ASSERT_EQ(second.reserve(), Status::ok);
  std::vector<std::atomic<int32_t>> waiter_tid(1);
  std::thread waiter([&] {
    waiter_tid[0].store(test::current_thread_id());
    PipeItem item = heap_item(Bytes{5});
    bool w = false;
    EXPECT_EQ(second.push(5, &item, &w), Status::ok);
    EXPECT_TRUE(w);
    pushed.store(true);
  });
  // Given back only once the push waits for it.
  EXPECT_TRUE(all_asleep(waiter_tid));
  EXPECT_FALSE(pushed.load());
  second.unreserve();
  waiter.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(depth.load(), 2u);

  // Closed: no room to hold, and room held before the close gives the
  // buffer back.
  PipeQueue third;
  ASSERT_EQ(third.init(4, {&depth, &peak, &blocked}), Status::ok);
  ASSERT_EQ(third.reserve(), Status::ok);
  third.close();
  EXPECT_EQ(third.reserve(), Status::would_block);
  PipeItem late = heap_item(Bytes{6});
  EXPECT_EQ(third.push_reserved(5, &late), Status::bad_state);
  EXPECT_EQ(late.buffer, nullptr);
}

// Room that comes back while several pushes wait lets every one of them go
// that it has room for, however it comes back: held room given back a
// slot at a time, or used by holders whose frames go straight on the pipe.
// Only the first slot finds the queue full; the pushes waiting must not
// depend on it alone.
TEST(PipeQueue, EveryWaitingPushGoesOnceRoomComesBack) {
  enum class Back { given_back, used_directly };
  for (const Back back : {Back::given_back, Back::used_directly}) {
    SCOPED_TRACE(back == Back::given_back ? "held room given back" : "held room used by direct writes");
    constexpr int kWaiting = 2;
    std::atomic<uint64_t> depth{0}, peak{0}, blocked{0}, direct{0};
    PipeQueue queue;
    ASSERT_EQ(queue.init(8, {&depth, &peak, &blocked, &direct}), Status::ok);
    test::TestPipe pipe;
    ASSERT_EQ(platform::fd_set_nonblocking(pipe.write_fd), Status::ok);
    // The writer's thread id comes last in tids: it must be asleep too, or
    // held room would be queued for it rather than written directly.
    std::vector<std::atomic<int32_t>> tids(kWaiting + 1);
    std::thread writer([&] {
      tids[kWaiting].store(test::current_thread_id());
      queue.writer_loop(pipe.write_fd);
    });
    // Every slot held: pushes without room held wait, with the queue empty
    // and its writer idle.
    for (uint64_t i = 0; i < queue.capacity(); ++i) ASSERT_EQ(queue.reserve(), Status::ok);

    std::atomic<int> pushed{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kWaiting; ++p) {
      producers.emplace_back([&, p] {
        tids[p].store(test::current_thread_id());
        PipeItem item = heap_item(Bytes{static_cast<unsigned char>(p)});
        bool waited = false;
        if (queue.push(pipe.write_fd, &item, &waited) == Status::ok) pushed.fetch_add(1);
        pipe_item_release(&item);
      });
    }
    EXPECT_TRUE(all_asleep(tids));
    EXPECT_EQ(pushed.load(), 0);

    for (uint64_t i = 0; i < queue.capacity(); ++i) {
      if (back == Back::given_back) {
        queue.unreserve();
      } else {
        PipeItem held = heap_item(Bytes{0xee});
        EXPECT_EQ(queue.push_reserved(pipe.write_fd, &held), Status::ok);
      }
    }
    const auto pushed_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pushed.load() < kWaiting && std::chrono::steady_clock::now() < pushed_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pushed.load(), kWaiting) << "a push kept waiting with room in the queue";
    if (back == Back::used_directly) {
      EXPECT_GE(direct.load(), 1u);
    }
    queue.close();  // lets a push still waiting go, refused
    for (auto& t : producers) t.join();
    writer.join();
  }
}

// Two pushes wait on a full queue of two (one frame queued, one slot
// held) when the holder gives its room back just as the writer, started at
// that moment, takes the frame: whichever comes first, both pushes go and
// their frames reach the host. Raced many times; a push left waiting with
// the queue no longer full would wait for good once nothing else comes,
// and ends the race.
TEST(PipeQueue, RoomGivenBackRacingTheWriterLetsBothWaitingPushesGo) {
  constexpr int kRounds = 1000;
  int rounds = 0, stranded = 0;
  uint64_t pushes = 0, frames_read = 0;
  for (; rounds < kRounds && stranded == 0; ++rounds) {
    std::atomic<uint64_t> depth{0}, peak{0}, blocked{0};
    PipeQueue queue;
    ASSERT_EQ(queue.init(2, {&depth, &peak, &blocked}), Status::ok);
    test::TestPipe pipe;
    bool waited = false;
    PipeItem first = heap_item(Bytes{9});
    ASSERT_EQ(queue.push(pipe.write_fd, &first, &waited), Status::ok);
    ASSERT_EQ(queue.reserve(), Status::ok);

    std::vector<std::atomic<int32_t>> tids(2);
    std::atomic<int> pushed{0};
    std::vector<std::thread> pushers;
    for (int p = 0; p < 2; ++p) {
      pushers.emplace_back([&, p] {
        tids[p].store(test::current_thread_id());
        PipeItem item = heap_item(Bytes{static_cast<unsigned char>(p)});
        bool w = false;
        if (queue.push(pipe.write_fd, &item, &w) == Status::ok) pushed.fetch_add(1);
        pipe_item_release(&item);
      });
    }
    EXPECT_TRUE(all_asleep(tids));
    std::atomic<bool> go{false};
    std::thread writer([&] {
      while (!go.load()) {
      }
      queue.writer_loop(pipe.write_fd);
    });
    go.store(true);
    queue.unreserve();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pushed.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (pushed.load() < 2) ++stranded;
    pushes += 1 + static_cast<uint64_t>(pushed.load());
    queue.close();  // the writer writes out the rest and ends; a push left waiting goes, refused
    for (auto& t : pushers) t.join();
    writer.join();
    pipe.close_write();
    Reader reader(frame_reader_create(pipe.read_fd, 0));
    Bytes got;
    while (read_frame(reader.get(), &got, 1000) == Status::ok) ++frames_read;
  }
  EXPECT_EQ(stranded, 0) << "round " << rounds << ": a push kept waiting with room in the queue";
  EXPECT_EQ(frames_read, pushes);  // each frame pushed reaches the host once
  std::printf("%d rounds, %d with a push left waiting; %llu frames pushed, %llu read\n", rounds, stranded,
              static_cast<unsigned long long>(pushes), static_cast<unsigned long long>(frames_read));
}

// Frames for a host that closed its end are dropped one by one; the writer
// still ends, and SIGPIPE never reaches the process.
TEST(PipeWriters, AHostThatClosedItsEndMakesTheWriterDropFrames) {
  TestRuntime host(0, TakeHandles{0});
  Runtime* rt = host.rt;
  host.close_host_end(&host.handles.response_read_fd);
  ASSERT_TRUE(lifecycle_writer_start(rt, HostPipe::response));
  for (int i = 0; i < 3; ++i) {
    PipeItem item = heap_item(pattern(1000, i));
    EXPECT_EQ(host_pipe_writers_push(&rt->engine, HostPipe::response, &item), Status::ok);
  }
  lifecycle_writers_finish(rt);
  EXPECT_FALSE(lifecycle_writer_started(rt, HostPipe::response));
  // Once the write end is closed, pushes are refused and the item stays.
  host_handles_close_write_ends(&rt->engine.host_handles);
  PipeItem item = heap_item(Bytes{1});
  EXPECT_EQ(host_pipe_writers_push(&rt->engine, HostPipe::response, &item), Status::invalid_arg);
  EXPECT_NE(item.buffer, nullptr);
  pipe_item_release(&item);
}

}  // namespace
}  // namespace vorlet::v2
