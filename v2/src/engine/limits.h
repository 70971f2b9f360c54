// Every size limit of a runtime derives from the one queue-capacity hint of
// its create options.
#pragma once

#include <cstdint>

#include "pool/frame_buffer.h"

namespace vorlet::v2 {

// The limits of one runtime, fixed at create from its queue capacity, and
// the budget of peer request bytes that one of them sets.
struct Limits {
  int32_t queue_capacity;  // a power of two
  uint64_t max_frame_bytes;
  // A batch size derived from the capacity (limit_aux_batch) that nothing
  // in the runtime batches by: the configuration and the statistics report
  // it under this name, which the public records fix, and that is all.
  uint64_t aux_batch;
  uint64_t pipe_queue_capacity;
  // The request bytes of remote peers held at once, wherever they sit
  // (ingress ring, local ring, pipe queue, remote ring): the inbound
  // handler charges each request's frame buffer to it, and the buffer's
  // release gives the charge back. Its limit is fixed at create.
  FrameBudget peer_frames;
};

// Fills every limit (and the budget's) from the capacity hint.
void limits_init(Limits* limits, int32_t queue_capacity_hint) noexcept;

// 0 or less: 4096; above 65536: 65536; else the next power of two >= hint.
int32_t limit_queue_capacity(int32_t hint) noexcept;
// Frame limit of the request pipe reader, from the capacity.
uint64_t limit_max_frame_bytes(int32_t capacity) noexcept;
// aux_batch from the capacity: 8 below 1152, else capacity / 128, at most
// 64.
uint64_t limit_aux_batch(int32_t capacity) noexcept;
// Bytes of requests from remote peers the runtime holds at once, from the
// capacity: 16 KiB per ring slot, and never less than one request of
// limit_max_frame_bytes.
uint64_t limit_peer_frame_bytes(int32_t capacity) noexcept;
// Capacity of each host-bound pipe queue, before its power-of-two rounding.
uint64_t limit_pipe_queue_capacity(int32_t capacity) noexcept;
// The frame limit a runtime fixed at create (limit_max_frame_bytes of its
// capacity). Never changes afterwards, so it is read without a lock.
uint64_t limits_max_frame_bytes(const Limits* limits) noexcept;
// Slots of each of the three rings.
inline uint64_t limit_ring_slots(int32_t capacity) noexcept {
  return capacity < 2 ? 2 : static_cast<uint64_t>(capacity);
}

// A request timeout of 0 or less means 1000 ms.
inline int64_t envelope_timeout_or_default(int64_t timeout_ms) noexcept { return timeout_ms <= 0 ? 1000 : timeout_ms; }

}  // namespace vorlet::v2
