// An own run races pushes, direct writes and direct runs of
// other producers on one pipe; every frame must arrive exactly once, whole,
// and in each producer's order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "codec/frame_io.h"
#include "engine/pipe_queue.h"
#include "platform/pipe.h"
#include "support/pipe_support.h"

namespace vorlet::v2 {
namespace {

using Bytes = std::vector<unsigned char>;

// Builds a heap body of size bytes, with size at least 9. Byte 0 names the producer, bytes 1 to 8
// hold seq, and the rest follow a pattern of position, seq and producer, so the host can detect
// reordering, loss, doubling and torn or interleaved bytes.
PipeItem tagged(uint8_t producer, uint64_t seq, uint64_t size) {
  auto* p = static_cast<unsigned char*>(rt_malloc(size));
  p[0] = producer;
  std::memcpy(p + 1, &seq, 8);
  for (uint64_t i = 9; i < size; ++i) p[i] = static_cast<unsigned char>((i * 31 + seq + producer) & 0xff);
  return PipeItem{p, size, BufferKind::heap};
}

TEST(OwnRunRace, EveryFrameOnceWholeAndInOrder) {
  test::TestPipe pipe;
  // The write end is non-blocking, like the runtime's end of a host pipe.
  ASSERT_EQ(platform::fd_set_nonblocking(pipe.write_fd), Status::ok);
  std::atomic<uint64_t> depth{0}, peak{0}, blocked{0}, direct{0};
  PipeQueue queue;
  // The queue holds 8; depth must be back to 0 at the end, showing that every queued frame was
  // written out.
  ASSERT_EQ(queue.init(8, PipeGauges{&depth, &peak, &blocked, &direct}), Status::ok);
  std::thread writer([&] { queue.writer_loop(pipe.write_fd); });

  constexpr int kProducers = 3;
  std::atomic<uint64_t> sent[kProducers] = {};
  std::atomic<bool> bad{false};
  std::atomic<uint64_t> got_total{0};
  uint64_t next_seq[kProducers] = {};
  // The host rebuilds frames from whatever chunks arrive and checks each one against the next
  // expected seq of its producer. About one read in three asks for only 512 bytes, so frame
  // boundaries fall at varied points within the chunks.
  std::thread host([&] {
    Bytes held;
    std::vector<unsigned char> chunk(65536);
    uint64_t n = 0;
    std::mt19937 rng(7);
    while (platform::pipe_read(pipe.read_fd, chunk.data(), rng() % 3 == 0 ? 512 : chunk.size(), &n) == Status::ok) {
      if (bad) continue;  // drains, so that the producers end
      held.insert(held.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      size_t at = 0;
      while (held.size() - at >= kFramePrefixBytes) {
        const uint64_t length = frame_prefix_decode(held.data() + at);
        // No tagged body here is shorter than 9 or longer than 70,008 bytes, so a length outside
        // these bounds means the stream lost its place.
        if (length < 9 || length > (1u << 20)) { bad = true; break; }
        // The frame is not complete yet; its bytes stay in held for the next read.
        if (held.size() - at - kFramePrefixBytes < length) break;
        const unsigned char* b = held.data() + at + kFramePrefixBytes;
        const uint8_t producer = b[0];
        uint64_t seq;
        std::memcpy(&seq, b + 1, 8);
        if (producer >= kProducers || seq != next_seq[producer]) { bad = true; break; }
        for (uint64_t i = 9; i < length; ++i) {
          if (b[i] != static_cast<unsigned char>((i * 31 + seq + producer) & 0xff)) { bad = true; break; }
        }
        if (bad) break;
        ++next_seq[producer];
        got_total.fetch_add(1);
        at += kFramePrefixBytes + length;
      }
      // The parsed frames are dropped, leaving any partial frame at the front of held.
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
    }
  });

  constexpr uint64_t kEach = 20000;
  auto runner = [&] {  // producer 0: own runs of mixed sizes, the rest pushed
    std::mt19937 rng(1);
    uint64_t seq = 0;
    while (seq < kEach) {
      PipeItem items[6];
      const uint64_t n = 1 + rng() % 6;
      uint64_t k = 0;
      for (; k < n && seq + k < kEach; ++k) {
        const uint64_t size = rng() % 4 == 0 ? 9 + rng() % 70000 : 9 + rng() % 4000;
        items[k] = tagged(0, seq + k, size);
      }
      // Items from went onward did not go and still belong to this producer; pushing them in order
      // after the run keeps producer 0's sequence unbroken.
      const uint64_t went = queue.write_own_run(items, k, nullptr, nullptr).went;
      for (uint64_t i = went; i < k; ++i) {
        bool b = false;
        EXPECT_EQ(queue.push(pipe.write_fd, &items[i], &b), Status::ok);
      }
      seq += k;
      sent[0].fetch_add(k);
    }
  };
  auto pusher = [&] {  // producer 1: pushes (direct when idle)
    std::mt19937 rng(2);
    for (uint64_t seq = 0; seq < kEach; ++seq) {
      PipeItem item = tagged(1, seq, 9 + rng() % 3000);
      bool b = false;
      EXPECT_EQ(queue.push(pipe.write_fd, &item, &b), Status::ok);
      sent[1].fetch_add(1);
    }
  };
  auto direct_runner = [&] {  // producer 2: direct runs, else push_direct, else push
    std::mt19937 rng(3);
    uint64_t seq = 0;
    while (seq < kEach) {
      PipeItem items[4];
      uint64_t k = 0;
      for (; k < 4 && seq + k < kEach; ++k) items[k] = tagged(2, seq + k, 9 + rng() % 1000);
      // The limit alternates between the pipe's buffer size and its atomic write size. Items from
      // the returned index onward fall back, one at a time, to push_direct and then to push, in
      // order.
      uint64_t i = queue.push_direct_run(items, k, rng() % 2 ? platform::kPipeBufferBytes : platform::kPipeAtomicWriteBytes);
      for (; i < k; ++i) {
        if (queue.push_direct(&items[i]) == Status::ok) continue;
        bool b = false;
        EXPECT_EQ(queue.push(pipe.write_fd, &items[i], &b), Status::ok);
      }
      seq += k;
      sent[2].fetch_add(k);
    }
  };
  std::thread a(runner), b(pusher), c(direct_runner);
  a.join();
  b.join();
  c.join();
  // Shutdown runs in order. The producers finish, then closing the queue lets the writer drain and
  // exit. Closing the write end then gives the host end of file so it stops.
  queue.close();
  writer.join();
  pipe.close_write();
  host.join();
  EXPECT_FALSE(bad.load()) << "a frame out of order, doubled, lost or torn";
  // Three producers send kEach frames each.
  EXPECT_EQ(got_total.load(), 3 * kEach);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next_seq[p], kEach) << p;
  EXPECT_EQ(depth.load(), 0u);
}

}  // namespace
}  // namespace vorlet::v2
