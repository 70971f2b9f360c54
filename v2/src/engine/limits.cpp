/*
 * Derives every runtime limit from one queue-capacity hint. The hint is clamped and rounded up to
 * a power of two, and each other limit is computed from that rounded capacity, so limits_init sets
 * queue_capacity before the rest.
 */
#include "engine/limits.h"

namespace vorlet::v2 {

int32_t limit_queue_capacity(int32_t hint) noexcept {
  if (hint <= 0) return 4096;
  if (hint > 65536) return 65536;
  // A hint of 1000 doubles its way to 1024. The 65536 clamp above keeps the shift within int32.
  int32_t q = 1;
  while (q < hint) q <<= 1;
  return q;
}

uint64_t limit_max_frame_bytes(int32_t capacity) noexcept {
  const uint64_t q = static_cast<uint64_t>(capacity);
  uint64_t bytes = q <= 256 ? (1ull << 20) : q <= 4096 ? (4ull << 20) : (8ull << 20);
  // At least 1 KiB per slot: a capacity of 16384 gives 16 MiB, above the 8 MiB tier, and 65536
  // gives 64 MiB, exactly the cap.
  if (q * 1024 > bytes) bytes = q * 1024;
  return bytes > 67108864ull ? 67108864ull : bytes;
}

uint64_t limit_peer_frame_bytes(int32_t capacity) noexcept {
  const uint64_t per_slot = static_cast<uint64_t>(capacity) * 16384;
  const uint64_t frame = limit_max_frame_bytes(capacity);
  return per_slot > frame ? per_slot : frame;
}

uint64_t limit_aux_batch(int32_t capacity) noexcept {
  if (capacity < 1152) return 8;
  const uint64_t batch = static_cast<uint64_t>(capacity) / 128;
  return batch > 64 ? 64 : batch;
}

uint64_t limit_pipe_queue_capacity(int32_t capacity) noexcept {
  if (capacity < 40) return 4;
  const uint64_t n = static_cast<uint64_t>(capacity) / 8;
  return n > 16 ? 16 : n;
}

void limits_init(Limits* limits, int32_t queue_capacity_hint) noexcept {
  limits->queue_capacity = limit_queue_capacity(queue_capacity_hint);
  limits->max_frame_bytes = limit_max_frame_bytes(limits->queue_capacity);
  limits->aux_batch = limit_aux_batch(limits->queue_capacity);
  limits->pipe_queue_capacity = limit_pipe_queue_capacity(limits->queue_capacity);
  limits->peer_frames.limit = limit_peer_frame_bytes(limits->queue_capacity);
}

uint64_t limits_max_frame_bytes(const Limits* limits) noexcept { return limits->max_frame_bytes; }

}  // namespace vorlet::v2
