#include "engine/deadletter_emit.h"

#include <atomic>

#include "base/alloc.h"
#include "codec/deadletter.h"
#include "engine/counters.h"
#include "engine/event_log.h"
#include "engine/host_pipe_writers.h"
#include "platform/pipe.h"

namespace vorlet::v2 {
namespace {

std::atomic<DeadletterBuilder> g_builder{transport_build_deadletter};

// The run open on this thread, if any.
thread_local DeadletterRun* t_run = nullptr;

void count_emission(const DeadletterParts& parts, DeadletterReason reason, uint32_t attempt_count) noexcept {
  Counters& counters = *parts.counters;
  counters.add(Counter::deadletters_emitted);
  switch (reason) {
    case DeadletterReason::route_miss:
      counters.add(Counter::route_misses);
      break;
    case DeadletterReason::delivery_failed:
      counters.add(Counter::delivery_failures);
      break;
    case DeadletterReason::remote_transport_failed:
      counters.add(Counter::remote_transport_failures);
      event_log_record(&parts.event_log->get(), MonitorEventKind::remote_transport_failed, 0, 0, attempt_count);
      break;
    case DeadletterReason::remote_reply_timeout:
      counters.add(Counter::remote_reply_timeouts);
      event_log_record(&parts.event_log->get(), MonitorEventKind::remote_reply_timeout, 0, 0, attempt_count);
      break;
    default:
      break;
  }
}

}  // namespace

Status deadletter_bytes_build(const void* envelope_bytes, uint64_t length, DeadletterReason reason, const char* detail,
                              uint64_t active_generation, const char* resolved_host, uint32_t resolved_port,
                              uint32_t attempt_count, void** out, uint64_t* out_length) noexcept {
  const DeadletterBuilder build = g_builder.load(std::memory_order_relaxed);
  return build(envelope_bytes, length, wire(reason), detail, active_generation, resolved_host, resolved_port,
               attempt_count, out, out_length);
}

void deadletter_set_builder_for_tests(DeadletterBuilder builder) noexcept {
  g_builder.store(builder != nullptr ? builder : transport_build_deadletter, std::memory_order_relaxed);
}

void deadletter_emit(const DeadletterParts& parts, const void* envelope_bytes, uint64_t length, DeadletterReason reason,
                     const char* detail, uint64_t active_generation, const char* resolved_host, uint16_t resolved_port,
                     uint32_t attempt_count, ReplySlot* reply_slot) noexcept {
  count_emission(parts, reason, attempt_count);

  void* raw = nullptr;
  uint64_t built_length = 0;
  Status s = deadletter_bytes_build(envelope_bytes, length, reason, detail, active_generation, resolved_host,
                                    resolved_port, attempt_count, &raw, &built_length);
  HeapBlock bytes(raw);
  if (s != Status::ok) {
    // Without the envelope the deadletter is small and made of our own
    // texts: it can still tell the host (or a peer that fails over on its
    // reason) what happened.
    bytes.reset();
    s = deadletter_bytes_build(nullptr, 0, reason, detail, active_generation, resolved_host, resolved_port,
                               attempt_count, &raw, &built_length);
    bytes.reset(raw);
  }
  if (s != Status::ok) {
    // Nothing to send; a waiting requester still learns the outcome rather
    // than timing out.
    if (reply_slot != nullptr) {
      reply_slot_complete(reply_slot, ReplyKind::none, wire(reason), nullptr, 0, detail);
    }
    return;
  }
  if (reply_slot != nullptr) {
    reply_slot_complete(reply_slot, ReplyKind::deadletter, wire(reason), bytes.release(), built_length, detail);
  } else if (t_run != nullptr) {
    t_run->add(bytes.release(), built_length);
  } else {
    host_pipe_writers_handoff_deadletter(parts.pipes, bytes.release(), built_length);
  }
}

DeadletterRun::DeadletterRun(const DeadletterParts& parts, HostPipeReservation* room) noexcept
    : parts_(parts), room_(room) {
  t_run = this;
}

void DeadletterRun::add(void* bytes, uint64_t length) noexcept {
  // At most one of the thread's two runs holds frames at a time: the
  // responses held go first, so that no later flush waits on one pipe with
  // the other's frames in its hands.
  response_run_flush();
  if (count_ == kMost) flush();
  bytes_[count_] = bytes;
  lengths_[count_] = length;
  ++count_;
}

DeadletterRun::~DeadletterRun() {
  flush();
  t_run = nullptr;
}

void deadletter_run_flush() noexcept {
  if (t_run != nullptr) t_run->flush();
}

void DeadletterRun::flush() noexcept {
  // Taken out first: the response run flushed below may flush this one.
  PipeItem items[kMost];
  const uint64_t n = count_;
  for (uint64_t i = 0; i < n; ++i) items[i] = PipeItem{bytes_[i], lengths_[i], BufferKind::heap};
  count_ = 0;
  uint64_t i = n >= 2 ? host_pipe_writers_push_direct_run(parts_.pipes, HostPipe::deadletter, items, n,
                                                          platform::kPipeBufferBytes)
                      : 0;
  if (i < n && room_ != nullptr && room_->held()) {
    (void)room_->handoff(items[i].buffer, items[i].length, BufferKind::heap);
    ++i;
  }
  // What is left may wait for room: the responses held go first.
  if (i < n) response_run_flush();
  for (; i < n; ++i) host_pipe_writers_handoff_deadletter(parts_.pipes, items[i].buffer, items[i].length);
}

}  // namespace vorlet::v2
