/*
 * Checks that one queue-capacity hint fixes every engine limit. Each row of the table is checked
 * first through the limit_ functions, applied to the clamped capacity, then again in the limits a
 * created runtime stores and in the sizes of its rings and pipe queues. A last test checks the
 * envelope timeout default.
 */
#include "engine/limits.h"

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace vorlet::v2 {
namespace {

constexpr uint64_t MiB = 1ull << 20;

struct LimitCase {
  int32_t hint;
  int32_t capacity;
  uint64_t ring_slots;
  uint64_t max_frame_bytes;
  uint64_t aux_batch;
  uint64_t pipe_queue_capacity;
  uint64_t peer_frame_bytes;  // 16 KiB a slot, at least one max_frame_bytes
};

// The rows show the rules. A hint of zero or below takes 4096, and one above 65536 is held at
// 65536. Other hints round up to a power of two (300 to 512, 5000 to 8192). A capacity of 1 still
// gets 2 ring slots. Peer bytes are 16 KiB per slot (512 × 16 KiB = 8 MiB) but never below
// max_frame_bytes, so a capacity of 1 gets 1 MiB.
constexpr LimitCase kLimitCases[] = {
    {0, 4096, 4096, 4 * MiB, 32, 16, 64 * MiB},
    {-5, 4096, 4096, 4 * MiB, 32, 16, 64 * MiB},
    {1, 1, 2, 1 * MiB, 8, 4, 1 * MiB},
    {3, 4, 4, 1 * MiB, 8, 4, 1 * MiB},
    {32, 32, 32, 1 * MiB, 8, 4, 1 * MiB},
    {64, 64, 64, 1 * MiB, 8, 8, 1 * MiB},
    {300, 512, 512, 4 * MiB, 8, 16, 8 * MiB},
    {2048, 2048, 2048, 4 * MiB, 16, 16, 32 * MiB},
    {5000, 8192, 8192, 8 * MiB, 64, 16, 128 * MiB},
    {16384, 16384, 16384, 16 * MiB, 64, 16, 256 * MiB},
    {65536, 65536, 65536, 64 * MiB, 64, 16, 1024 * MiB},
    {70000, 65536, 65536, 64 * MiB, 64, 16, 1024 * MiB},
};

// Only the capacity comes from the raw hint; every other limit is derived from that capacity.
TEST(Limits, DerivedFromTheQueueCapacityHint) {
  for (const LimitCase& c : kLimitCases) {
    const int32_t q = limit_queue_capacity(c.hint);
    EXPECT_EQ(q, c.capacity) << c.hint;
    EXPECT_EQ(limit_ring_slots(q), c.ring_slots) << c.hint;
    EXPECT_EQ(limit_max_frame_bytes(q), c.max_frame_bytes) << c.hint;
    EXPECT_EQ(limit_aux_batch(q), c.aux_batch) << c.hint;
    EXPECT_EQ(limit_pipe_queue_capacity(q), c.pipe_queue_capacity) << c.hint;
    EXPECT_EQ(limit_peer_frame_bytes(q), c.peer_frame_bytes) << c.hint;
  }
}

TEST(Limits, CreateStoresTheDerivedLimits) {
  for (const LimitCase& c : kLimitCases) {
    vorlet_v2_RuntimeOptions options{nullptr, nullptr, 0, c.hint};
    Runtime* rt = runtime_create(&options);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->engine.limits.queue_capacity, c.capacity);
    EXPECT_EQ(rt->engine.limits.max_frame_bytes, c.max_frame_bytes);
    EXPECT_EQ(rt->engine.limits.aux_batch, c.aux_batch);
    EXPECT_EQ(rt->engine.limits.pipe_queue_capacity, c.pipe_queue_capacity);
    EXPECT_EQ(rt->engine.limits.peer_frames.limit, c.peer_frame_bytes) << c.hint;
    EXPECT_EQ(rt->engine.limits.peer_frames.held.load(), 0u) << c.hint;
    // The queues are made with them (every pipe queue size here is already
    // a power of two).
    EXPECT_EQ(rt->engine.ingress.ring.capacity, c.ring_slots) << c.hint;
    EXPECT_EQ(rt->engine.local.ring.capacity, c.ring_slots) << c.hint;
    EXPECT_EQ(rt->engine.remote.ring.capacity(), c.ring_slots) << c.hint;
    for (auto& queue : rt->engine.pipe_queues) EXPECT_EQ(queue->capacity(), c.pipe_queue_capacity) << c.hint;
    runtime_destroy(rt);
  }
}

// A timeout of zero or below takes the 1000 default; any positive value is kept as given.
TEST(Limits, EnvelopeTimeoutDefault) {
  EXPECT_EQ(envelope_timeout_or_default(0), 1000);
  EXPECT_EQ(envelope_timeout_or_default(-3), 1000);
  EXPECT_EQ(envelope_timeout_or_default(1), 1);
  EXPECT_EQ(envelope_timeout_or_default(250000), 250000);
}

}  // namespace
}  // namespace vorlet::v2
