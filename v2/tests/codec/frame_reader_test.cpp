/*
 * Tests a reader that pulls length-prefixed frames from a pipe, where each frame is an 8-byte
 * length from frame_prefix_encode followed by that many body bytes. Each test writes raw or framed
 * bytes into a TestPipe, then calls frame_read_try or the read_frame helper and checks the status,
 * length and body. Bodies that come back are given up with frame_buffer_release. The cases cover
 * bytes arriving piecemeal, end of file at each point in a frame, the length limit set at
 * creation, destroy with a body half read, and frame_write on a non-blocking write end.
 */
#include "codec/frame_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "codec/frame_io.h"
#include "platform/pipe.h"
#include "pool/frame_buffer.h"
#include "support/pipe_support.h"

namespace vorlet::v2 {
namespace {

using test::pattern;
using test::read_frame;
using test::Reader;
using test::TestPipe;
using Bytes = std::vector<unsigned char>;

// Builds the wire form: 8 prefix bytes, then the body, so a 3-byte body gives 11 bytes.
Bytes framed(const Bytes& body) {
  Bytes out(8);
  frame_prefix_encode(body.size(), out.data());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Loops because pipe_write reports how many bytes it took, which may be fewer than asked; a failed
// write stops the test.
void put(int32_t fd, const Bytes& bytes) {
  uint64_t done = 0;
  while (done < bytes.size()) {
    uint64_t n = 0;
    ASSERT_EQ(platform::pipe_write(fd, bytes.data() + done, bytes.size() - done, nullptr, 0, &n), Status::ok);
    done += n;
  }
}

TEST(FrameReader, BytesArrivingOneAtATimeGiveWouldBlockUntilEachFrameIsWhole) {
  TestPipe p;
  Reader reader(frame_reader_create(p.read_fd, 0));
  ASSERT_NE(reader, nullptr);
  const std::vector<Bytes> bodies = {pattern(300, 1), Bytes{}, pattern(3, 2)};
  for (const Bytes& body : bodies) {
    const Bytes wire = framed(body);
    for (size_t i = 0; i < wire.size(); ++i) {
      // One byte goes in before each try, so every try before the last byte must give would_block,
      // and only the last byte completes the frame.
      put(p.write_fd, Bytes{wire[i]});
      void* frame = nullptr;
      uint64_t length = 99;
      const Status s = frame_read_try(reader.get(), &frame, &length);
      if (i + 1 < wire.size()) {
        ASSERT_EQ(s, Status::would_block) << "byte " << i << " of a " << body.size() << "-byte body";
        EXPECT_EQ(frame, nullptr);
        continue;
      }
      ASSERT_EQ(s, Status::ok);
      ASSERT_EQ(length, body.size());
      if (body.empty()) {
        // An empty body comes back as ok with length 0 and no buffer.
        EXPECT_EQ(frame, nullptr);
      } else {
        EXPECT_EQ(std::memcmp(frame, body.data(), body.size()), 0);
      }
      frame_buffer_release(frame);
    }
  }
}

TEST(FrameReader, CloseBetweenFramesIsClosedAndInsideAFrameIsIoOnce) {
  const Bytes whole = framed(Bytes{'h', 'e', 'l', 'l', 'o'});
  struct Case {
    const char* where;
    size_t bytes_before_close;
    std::vector<Status> reads;
  };
  // For the 13-byte frame, 3 cuts the prefix, 8 ends just after it, and 10 is two bytes into the
  // body. A cut frame gives io once and closed after that, while a clean end gives closed every
  // time.
  const Case cases[] = {
      {"before any frame", 0, {Status::closed, Status::closed}},
      {"after a whole frame", whole.size(), {Status::ok, Status::closed, Status::closed}},
      {"after 3 length bytes", 3, {Status::io, Status::closed, Status::closed}},
      {"after the length", 8, {Status::io, Status::closed}},
      {"inside the body", 10, {Status::io, Status::closed}},
  };
  for (const Case& c : cases) {
    TestPipe p;
    Reader reader(frame_reader_create(p.read_fd, 0));
    put(p.write_fd, Bytes(whole.begin(), whole.begin() + static_cast<long>(c.bytes_before_close)));
    p.close_write();
    for (size_t i = 0; i < c.reads.size(); ++i) {
      void* frame = nullptr;
      uint64_t length = 0;
      EXPECT_EQ(frame_read_try(reader.get(), &frame, &length), c.reads[i]) << c.where << ", read " << i;
      frame_buffer_release(frame);
    }
  }
}

TEST(FrameReader, LengthOverTheLimitIsRefusedAndWhatFollowsIsReadAsTheNextLength) {
  TestPipe p;
  Reader reader(frame_reader_create(p.read_fd, 16));
  // A 19-byte body whose first bytes happen to form a 3-byte frame and an
  // empty frame.
  Bytes body(19, 0);
  // The body layout is a prefix of 3 at offset 0, "abc" at 8 to 10, and a prefix of 0 at 11 to 18,
  // filling all 19 bytes. The outer length of 19 is over the limit of 16, so only its 8 prefix
  // bytes are dropped, and these inner bytes then read as two frames.
  frame_prefix_encode(3, body.data());
  std::memcpy(body.data() + 8, "abc", 3);
  frame_prefix_encode(0, body.data() + 11);
  put(p.write_fd, framed(body));

  Bytes got;
  EXPECT_EQ(read_frame(reader.get(), &got), Status::io);
  ASSERT_EQ(read_frame(reader.get(), &got), Status::ok);
  EXPECT_EQ(got, (Bytes{'a', 'b', 'c'}));
  ASSERT_EQ(read_frame(reader.get(), &got), Status::ok);
  EXPECT_TRUE(got.empty());

  // Lengths that cannot get a buffer header are refused without a limit.
  Reader unlimited(frame_reader_create(p.read_fd, 0));
  Bytes prefix(8);
  frame_prefix_encode(UINT64_MAX - 15, prefix.data());
  put(p.write_fd, prefix);
  EXPECT_EQ(read_frame(unlimited.get(), &got), Status::io);
}

TEST(FrameReader, AFrameOfExactlyTheLimitIsAcceptedAndOneByteMoreIsNot) {
  constexpr uint64_t kLimit = 1048576;
  TestPipe p;
  Reader reader(frame_reader_create(p.read_fd, kLimit));
  const Bytes body = pattern(kLimit, 3);
  Status written = Status::io;
  // The writer runs on its own thread because the 1048576-byte frame is more than the pipe is
  // expected to hold at once, so writing and reading must overlap; the join comes before written
  // is checked.
  std::thread writer([&] { written = frame_write(p.write_fd, body.data(), body.size()); });
  Bytes got;
  EXPECT_EQ(read_frame(reader.get(), &got), Status::ok);
  writer.join();
  EXPECT_EQ(written, Status::ok);
  EXPECT_TRUE(got == body);

  Bytes prefix(8);
  frame_prefix_encode(kLimit + 1, prefix.data());
  // Only the prefix is sent, so the refusal must come from the length alone.
  put(p.write_fd, prefix);
  EXPECT_EQ(read_frame(reader.get(), &got), Status::io);
}

TEST(FrameReader, DestroyReleasesAPartlyReadBody) {
  TestPipe p;
  FrameReader* reader = frame_reader_create(p.read_fd, 0);
  const Bytes wire = framed(pattern(100000, 4));
  // Sends 5000 of the 100008 wire bytes: the 8-byte prefix plus 4992 body bytes.
  put(p.write_fd, Bytes(wire.begin(), wire.begin() + 5000));
  void* frame = nullptr;
  uint64_t length = 0;
  EXPECT_EQ(frame_read_try(reader, &frame, &length), Status::would_block);
  frame_reader_destroy(reader);  // the leak checker sees the body go
  // A negative descriptor gets no reader, and a null reader gives invalid_arg.
  EXPECT_EQ(frame_reader_create(-1, 0), nullptr);
  EXPECT_EQ(frame_read_try(nullptr, &frame, &length), Status::invalid_arg);
}

// A non-blocking write end that fills up is retried, not reported.
TEST(FrameWrite, WaitsForRoomOnANonBlockingDescriptor) {
  TestPipe p;
  // The write end is non-blocking, so frame_write meets a full pipe and must keep retrying for the
  // 300000-byte body to arrive whole.
  ASSERT_EQ(platform::fd_set_nonblocking(p.write_fd), Status::ok);
  Reader reader(frame_reader_create(p.read_fd, 0));
  const Bytes body = pattern(300000, 5);
  Status written = Status::io;
  std::thread writer([&] { written = frame_write(p.write_fd, body.data(), body.size()); });
  Bytes got;
  EXPECT_EQ(read_frame(reader.get(), &got), Status::ok);
  writer.join();
  EXPECT_EQ(written, Status::ok);
  EXPECT_TRUE(got == body);
}

}  // namespace
}  // namespace vorlet::v2
