// Frames a producer writes on a host-bound pipe itself, waiting for room
// in the pipe rather than handing what the pipe cannot take yet to the
// writer thread (PipeQueue::write_own_run): every frame arrives whole and
// in order whatever its size, nothing else is written on the pipe while the
// run holds it, and a run that waited goes on with a frame not yet begun
// only while its caller says so, finishing the one it began.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "codec/frame_io.h"
#include "codec/frame_reader.h"
#include "engine/pipe_queue.h"
#include "platform/pipe.h"
#include "support/job_support.h"
#include "support/pipe_support.h"
#include "support/waiting.h"

namespace vorlet::v2 {
namespace {

using test::eventually;
using test::heap_item;
using test::pattern;
using test::read_frame;
using test::Reader;
using Bytes = std::vector<unsigned char>;

constexpr uint64_t kLargestDirectBody = platform::kPipeAtomicWriteBytes - kFramePrefixBytes;  // 4,088

// One pipe queue of 4 in front of a pipe of its own (the runtime's end
// non-blocking, as the runtime makes it), with its writer running.
struct OwnRoad {
  test::TestPipe pipe;
  std::atomic<uint64_t> depth{0}, peak{0}, blocked{0}, direct{0};
  PipeQueue queue;
  std::thread writer;
  bool finished = false;

  OwnRoad() {
    EXPECT_EQ(platform::fd_set_nonblocking(pipe.write_fd), Status::ok);
    EXPECT_EQ(queue.init(4, PipeGauges{&depth, &peak, &blocked, &direct}), Status::ok);
    writer = std::thread([this] { queue.writer_loop(pipe.write_fd); });
    // The writer is idle at once: yielding rather than sleeping keeps a
    // round of the race short.
    const auto deadline = test::Clock::now() + std::chrono::seconds(10);
    while (!queue.writer_idle() && test::Clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(queue.writer_idle());
  }
  // The writer writes out what is queued and ends; then the write end
  // closes, so a reader reads end of file after the last frame.
  void finish() {
    if (finished) return;
    finished = true;
    queue.close();
    writer.join();
    pipe.close_write();
  }
  // A test that failed may leave the writer on a full pipe: the read end
  // goes first, so its writes fail and it ends.
  ~OwnRoad() {
    if (finished) return;
    pipe.close_read();
    finish();
  }
};

bool always(void*) noexcept { return true; }

bool while_set(void* flag) noexcept { return static_cast<std::atomic<bool>*>(flag)->load(); }

// A write that resumes a frame the pipe cut: from any byte of the first
// frame, its prefix included, only the rest of it and the frames after it
// go, and *written counts from there; an offset beyond the first frame is
// refused.
TEST(OwnRun, AWriteFromInsideAFrameSendsOnlyItsRest) {
  const Bytes a = pattern(100, 1), b = pattern(60, 2);
  Bytes framed;  // both frames as the pipe carries them
  for (const Bytes* body : {&a, &b}) {
    unsigned char prefix[kFramePrefixBytes];
    frame_prefix_encode(body->size(), prefix);
    framed.insert(framed.end(), prefix, prefix + kFramePrefixBytes);
    framed.insert(framed.end(), body->begin(), body->end());
  }
  const FrameOut frames[] = {{a.data(), a.size()}, {b.data(), b.size()}};
  for (const uint64_t offset : {0ull, 3ull, 8ull, 58ull, 107ull}) {
    SCOPED_TRACE(offset);
    test::TestPipe pipe;
    uint64_t written = 0;
    ASSERT_EQ(frames_write_some(pipe.write_fd, frames, 2, &written, offset), Status::ok);
    EXPECT_EQ(written, framed.size() - offset);
    Bytes got(written);
    uint64_t n = 0;
    ASSERT_EQ(platform::pipe_read(pipe.read_fd, got.data(), got.size(), &n), Status::ok);
    EXPECT_EQ(n, written);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), framed.begin() + static_cast<std::ptrdiff_t>(offset)));
  }
  test::TestPipe pipe;
  uint64_t written = 0;
  EXPECT_EQ(frames_write_some(pipe.write_fd, frames, 2, &written, kFramePrefixBytes + a.size()), Status::invalid_arg);
  EXPECT_EQ(written, 0u);
}

// Frames of every size, small ones, ones beyond PIPE_BUF and ones larger
// than the pipe, go out as one run while the host reads slowly: all arrive
// whole and in order, their items cleared, with nothing queued. A small
// frame written before any wait counts as a direct write, a frame whose
// write waited counts as blocked, and a large one that did not wait as
// neither.
TEST(OwnRun, FramesOfEverySizeArriveWholeAndInOrder) {
  const std::vector<uint64_t> sizes = {100, 5000, 70000, 64, kLargestDirectBody, 130000, 2000};
  OwnRoad road;
  std::vector<Bytes> bodies;
  std::vector<PipeItem> items;
  for (size_t i = 0; i < sizes.size(); ++i) {
    bodies.push_back(pattern(sizes[i], static_cast<uint32_t>(i + 1)));
    items.push_back(heap_item(bodies.back()));
  }
  std::vector<Bytes> got;
  // Taken here: the road's descriptor is cleared when it closes.
  const int32_t write_fd = road.pipe.write_fd;
  std::thread host([&] {
    // Late, once the pipe is full, so that the run waits.
    EXPECT_TRUE(test::wait_until_pipe_full(write_fd));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Reader reader(frame_reader_create(road.pipe.read_fd, 0));
    Bytes frame;
    while (read_frame(reader.get(), &frame, 5000) == Status::ok) got.push_back(frame);
  });
  const PipeQueue::OwnRun run = road.queue.write_own_run(items.data(), items.size(), always, nullptr);
  road.finish();
  host.join();
  EXPECT_EQ(run.went, sizes.size());
  for (const PipeItem& item : items) EXPECT_EQ(item.buffer, nullptr);
  ASSERT_EQ(got.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_TRUE(got[i] == bodies[i]) << i;
  // The first frame went before the pipe filled; the third, larger than
  // the pipe, cannot go without a wait.
  EXPECT_GE(road.direct.load(), 1u);
  EXPECT_LE(road.direct.load(), 4u);
  EXPECT_GE(run.waited, 1u);
  EXPECT_EQ(road.blocked.load(), run.waited);
  EXPECT_EQ(road.peak.load(), 0u);
  EXPECT_EQ(road.depth.load(), 0u);
}

// While a run holds the pipe (waiting for a host that does not read),
// nothing else is written on it: a small push that would have gone straight
// to an idle pipe is queued, a direct run is refused, the writer is not
// idle and does not write, even once the queue is closed. When the host
// reads, the run's frame comes first, then what was queued, whole.
TEST(OwnRun, NothingElseIsWrittenWhileARunHoldsThePipe) {
  OwnRoad road;
  const Bytes large = pattern(3 * platform::kPipeBufferBytes + 17, 1);
  PipeItem run_item = heap_item(large);
  PipeQueue::OwnRun run;
  std::thread runner([&] { run = road.queue.write_own_run(&run_item, 1, always, nullptr); });
  // The run has filled the pipe and waits.
  ASSERT_TRUE(eventually([&] { return !road.queue.writer_idle(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const Bytes small = pattern(100, 2);
  PipeItem pushed = heap_item(small);
  bool blocked = false;
  ASSERT_EQ(road.queue.push(road.pipe.write_fd, &pushed, &blocked), Status::ok);
  EXPECT_EQ(road.direct.load(), 0u) << "a frame was written into the middle of the run's";
  EXPECT_EQ(road.peak.load(), 1u);
  PipeItem pair[2] = {heap_item(pattern(50, 3)), heap_item(pattern(50, 4))};
  EXPECT_EQ(road.queue.push_direct_run(pair, 2), 0u);
  EXPECT_EQ(road.queue.push_direct(&pair[0]), Status::would_block);
  PipeItem second = heap_item(pattern(50, 5));
  EXPECT_EQ(road.queue.write_own_run(&second, 1, always, nullptr).went, 0u) << "two runs held the pipe";
  for (PipeItem* item : {&pair[0], &pair[1], &second}) pipe_item_release(item);
  road.queue.close();  // the writer must still wait for the run

  Reader reader(frame_reader_create(road.pipe.read_fd, 0));
  Bytes got;
  ASSERT_EQ(read_frame(reader.get(), &got), Status::ok);
  EXPECT_TRUE(got == large);
  ASSERT_EQ(read_frame(reader.get(), &got), Status::ok);
  EXPECT_TRUE(got == small);
  runner.join();
  EXPECT_EQ(run.went, 1u);
  EXPECT_EQ(run.waited, 1u);
  EXPECT_EQ(road.blocked.load(), 1u);
  road.finish();
  EXPECT_EQ(read_frame(reader.get(), &got), Status::closed);
}

// A run is refused, and takes nothing, while the queue holds frames (they
// would be overtaken), once the queue is closed, and for an item without a
// buffer; its frames stay the caller's, to push. With a queue emptied
// again it goes.
TEST(OwnRun, ARunIsRefusedWhereItWouldOvertakeOrAfterClose) {
  OwnRoad road;
  // The host reads nothing yet: the writer sticks on a frame larger than
  // the pipe, and the next push stays queued.
  PipeItem stuck = heap_item(pattern(2 * platform::kPipeBufferBytes, 1));
  PipeItem queued = heap_item(pattern(100, 2));
  bool blocked = false;
  ASSERT_EQ(road.queue.push(road.pipe.write_fd, &stuck, &blocked), Status::ok);
  ASSERT_TRUE(eventually([&] { return !road.queue.writer_idle(); }));
  ASSERT_EQ(road.queue.push(road.pipe.write_fd, &queued, &blocked), Status::ok);
  PipeItem mine[2] = {heap_item(pattern(100, 3)), heap_item(pattern(100, 4))};
  EXPECT_EQ(road.queue.write_own_run(mine, 2, always, nullptr).went, 0u);
  PipeItem empty{nullptr, 0, BufferKind::heap};
  PipeItem with_empty[2] = {mine[0], empty};
  EXPECT_EQ(road.queue.write_own_run(with_empty, 2, always, nullptr).went, 0u);
  for (const PipeItem& item : mine) EXPECT_NE(item.buffer, nullptr);

  Reader reader(frame_reader_create(road.pipe.read_fd, 0));
  Bytes got;
  ASSERT_EQ(read_frame(reader.get(), &got), Status::ok);
  ASSERT_EQ(read_frame(reader.get(), &got), Status::ok);
  EXPECT_TRUE(got == pattern(100, 2));
  ASSERT_TRUE(eventually([&] { return road.queue.writer_idle(); }));
  EXPECT_EQ(road.queue.write_own_run(mine, 2, always, nullptr).went, 2u);
  for (uint32_t i = 3; i <= 4; ++i) {
    ASSERT_EQ(read_frame(reader.get(), &got), Status::ok);
    EXPECT_TRUE(got == pattern(100, i));
  }
  road.queue.close();
  PipeItem late = heap_item(pattern(100, 5));
  EXPECT_EQ(road.queue.write_own_run(&late, 1, always, nullptr).went, 0u);
  EXPECT_NE(late.buffer, nullptr);
  pipe_item_release(&late);
  road.finish();
}

// A host that closed its read end: the run's frames are dropped as the
// writer drops them (all went, their buffers given back, none counted).
TEST(OwnRun, AClosedReadEndDropsTheFramesAsTheWriterWould) {
  OwnRoad road;
  road.pipe.close_read();
  PipeItem items[3] = {heap_item(pattern(100, 1)), heap_item(pattern(90000, 2)), heap_item(pattern(100, 3))};
  const PipeQueue::OwnRun run = road.queue.write_own_run(items, 3, always, nullptr);
  EXPECT_EQ(run.went, 3u);
  EXPECT_EQ(run.waited, 0u);
  for (const PipeItem& item : items) EXPECT_EQ(item.buffer, nullptr);
  EXPECT_EQ(road.direct.load(), 0u);
  road.finish();
}

// The caller's say (a stop beginning) races a run that waits for room
// while the host reads: the frames that went are exactly the leading ones,
// each read whole and in order, the frame begun when the stop came is
// finished (the pipe stays whole from one round to the next), and the
// frames not begun stay with the caller untouched. Raced many times; both
// endings must occur.
TEST(OwnRun, AStopRacingARunThatWaitsLeavesEveryFrameOneOutcome) {
  constexpr int kRounds = 4000;
  constexpr size_t kFrames = 5;
  constexpr uint64_t kBody = 30000;  // five of them are more than the pipe holds
  std::vector<Bytes> bodies;
  for (size_t i = 0; i < kFrames; ++i) bodies.push_back(pattern(kBody, static_cast<uint32_t>(i + 7)));
  OwnRoad road;
  std::mutex got_lock;
  std::vector<Bytes> got;
  bool whole = false;
  std::atomic<uint64_t> read_count{0};
  std::thread host([&] {
    // Blocking reads as fast as frames come (no polling), each frame handed
    // over as it is whole.
    Bytes held;
    std::vector<unsigned char> chunk(65536);
    uint64_t n = 0;
    while (platform::pipe_read(road.pipe.read_fd, chunk.data(), chunk.size(), &n) == Status::ok) {
      held.insert(held.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      size_t at = 0;
      while (held.size() - at >= kFramePrefixBytes) {
        const uint64_t length = frame_prefix_decode(held.data() + at);
        if (held.size() - at - kFramePrefixBytes < length) break;
        {
          std::lock_guard<std::mutex> hold(got_lock);
          got.emplace_back(held.begin() + static_cast<std::ptrdiff_t>(at + kFramePrefixBytes),
                           held.begin() + static_cast<std::ptrdiff_t>(at + kFramePrefixBytes + length));
        }
        read_count.fetch_add(1);
        at += kFramePrefixBytes + length;
      }
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
    }
    whole = held.empty();
  });
  std::mt19937 rng(42);
  uint64_t went_total = 0, all_went = 0, cut_short = 0, waited_total = 0;
  uint64_t ended_at[kFrames + 1] = {};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> going{true};
    const auto delay = std::chrono::nanoseconds(std::uniform_int_distribution<uint32_t>(0, 60000)(rng));
    std::thread stopper([&] {
      // A spin, not a sleep: a sleep this short lasts what the timer
      // allows, not what was asked.
      const auto until = test::Clock::now() + delay;
      while (test::Clock::now() < until) {
      }
      going.store(false);
    });
    PipeItem items[kFrames];
    void* buffers[kFrames];
    for (size_t i = 0; i < kFrames; ++i) {
      items[i] = heap_item(bodies[i]);
      buffers[i] = items[i].buffer;
    }
    const PipeQueue::OwnRun run = road.queue.write_own_run(items, kFrames, while_set, &going);
    stopper.join();
    ASSERT_LE(run.went, kFrames);
    ++ended_at[run.went];
    (run.went == kFrames ? all_went : cut_short) += 1;
    went_total += run.went;
    waited_total += run.waited;
    for (size_t i = 0; i < run.went; ++i) EXPECT_EQ(items[i].buffer, nullptr) << i;
    for (size_t i = run.went; i < kFrames; ++i) {
      EXPECT_EQ(items[i].buffer, buffers[i]) << i;
      EXPECT_EQ(items[i].length, kBody) << i;
      pipe_item_release(&items[i]);
    }
    // The host has every frame of this round before the next begins.
    const auto deadline = test::Clock::now() + std::chrono::seconds(10);
    while (read_count.load() < went_total && test::Clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(read_count.load(), went_total);
    {
      std::lock_guard<std::mutex> hold(got_lock);
      ASSERT_EQ(got.size(), run.went);
      for (size_t i = 0; i < run.went; ++i) EXPECT_TRUE(got[i] == bodies[i]) << i;
      got.clear();
    }
    if (HasFailure()) break;
  }
  road.finish();
  host.join();
  EXPECT_TRUE(whole) << "the pipe ended inside a frame";
  EXPECT_EQ(read_count.load(), went_total);
  EXPECT_EQ(road.blocked.load(), waited_total);
  EXPECT_EQ(road.depth.load() + road.peak.load(), 0u);
  std::printf("%d rounds: %llu ran to the end, %llu stopped short (after 0..5 frames: %llu %llu %llu %llu %llu %llu)\n",
              kRounds, static_cast<unsigned long long>(all_went), static_cast<unsigned long long>(cut_short),
              static_cast<unsigned long long>(ended_at[0]), static_cast<unsigned long long>(ended_at[1]),
              static_cast<unsigned long long>(ended_at[2]), static_cast<unsigned long long>(ended_at[3]),
              static_cast<unsigned long long>(ended_at[4]), static_cast<unsigned long long>(ended_at[5]));
  EXPECT_GT(all_went, 0u);
  EXPECT_GT(cut_short, 0u);
}

}  // namespace
}  // namespace vorlet::v2
