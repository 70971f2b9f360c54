/*
 * Gives tests pipes they own and ways to watch them: TestPipe creates both ends and closes them
 * when it goes, pipe_full and wait_until_pipe_full poll the write end for room, read_frame retries
 * a frame reader until data, an error or a timeout, and pattern makes seeded bodies for frames.
 */
#include "support/pipe_support.h"

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "platform/pipe.h"
#include "platform/sleep.h"
#include "pool/frame_buffer.h"

namespace vorlet::v2::test {

TestPipe::TestPipe() { platform::pipe_create(&read_fd, &write_fd); }

TestPipe::~TestPipe() {
  close_read();
  close_write();
}

// Setting -1 after each close means a later close, the destructor's included, passes -1 rather
// than a number the process may have reused.
void TestPipe::close_read() {
  platform::fd_close(read_fd);
  read_fd = -1;
}

void TestPipe::close_write() {
  platform::fd_close(write_fd);
  write_fd = -1;
}

size_t open_fd_count() {
  size_t n = 0;
  // The directory iterator's own descriptor is listed and counted too.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool pipe_full(int32_t write_fd) {
  // Not the bytes it holds: a write fills the last page only when what it
  // brings fits there, so a full pipe may hold a little less than its size.
  pollfd p{write_fd, POLLOUT, 0};
  // A zero timeout makes poll return at once; 0 means the write end is not writable now, while a
  // poll error of -1 counts as not full.
  return ::poll(&p, 1, 0) == 0;
}

bool wait_until_pipe_full(int32_t write_fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pipe_full(write_fd)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

Status read_frame(FrameReader* reader, std::vector<unsigned char>* body, uint32_t timeout_ms) {
  uint64_t start = 0;
  clock_monotonic_ns(&start);
  for (;;) {
    void* frame = nullptr;
    uint64_t length = 0;
    const Status s = frame_read_try(reader, &frame, &length);
    if (s == Status::ok) {
      const auto* bytes = static_cast<const unsigned char*>(frame);
      body->assign(bytes, bytes + length);
      frame_buffer_release(frame);
      return s;
    }
    if (s != Status::would_block) return s;
    uint64_t now = 0;
    clock_monotonic_ns(&now);
    // Elapsed time is compared in nanoseconds: the default 10000 ms is 10,000,000,000 ns, after
    // which would_block is returned.
    if (now - start > static_cast<uint64_t>(timeout_ms) * 1000000ull) return s;
    platform::sleep_ms(1);
  }
}

std::vector<unsigned char> pattern(uint64_t n, uint32_t seed) {
  std::vector<unsigned char> out(n);
  // Each byte is bits 16 to 23 of a state stepped by a multiply-add, so the same seed and n always
  // give the same bytes, and different seeds differ.
  uint32_t x = seed * 2654435761u + 1;
  for (uint64_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<unsigned char>(x >> 16);
  }
  return out;
}

}  // namespace vorlet::v2::test
