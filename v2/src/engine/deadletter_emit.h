// The one path by which every deadletter of the runtime leaves, from
// whatever stage (dispatcher, workers, admission, request pipe reader,
// destroy): it raises the deadletter counters and events, builds the
// deadletter, and hands it to the waiting remote requester's reply slot, or
// else to the host's deadletter pipe.
#pragma once

#include <cstdint>

#include "base/in_place.h"
#include "base/status.h"
#include "codec/codes.h"
#include "engine/host_pipe_writers.h"
#include "engine/reply_registry.h"
#include "engine/reply_slot.h"

namespace vorlet::v2 {

class Counters;

// What the deadletter road works on, borrowed from the engine that holds
// it: the counters and the event log it raises, the reply registry a
// failing job's slot leaves (job_fail, jobs.h), and the host pipes a
// deadletter for the host goes to.
struct DeadletterParts {
  Counters* counters;
  InPlace<EventLog>* event_log;
  InPlace<ReplyRegistry>* reply_registry;
  HostPipeParts pipes;

  // From the engine (engine.h), so that a stage passes its Engine* as it
  // is; a template, as HostPipeParts's.
  template <class Holder>
  DeadletterParts(Holder* holder) noexcept  // NOLINT(google-explicit-constructor): converts by design
      : counters(&holder->counters),
        event_log(&holder->event_log),
        reply_registry(&holder->reply_registry),
        pipes(holder) {}
};

// A serialized deadletter in a new rt_malloc block owned by the caller,
// made by the builder below: the codec's transport_build_deadletter, whose
// contract it keeps (invalid_arg for a NULL out or out_length, both
// cleared first otherwise; the envelope bytes become original_envelope when
// they decode as an envelope).
Status deadletter_bytes_build(const void* envelope_bytes, uint64_t length, DeadletterReason reason, const char* detail,
                              uint64_t active_generation, const char* resolved_host, uint32_t resolved_port,
                              uint32_t attempt_count, void** out, uint64_t* out_length) noexcept;

// The codec's builder behind deadletter_bytes_build. Tests replace it to
// make a build fail; NULL puts the codec's back.
using DeadletterBuilder = Status (*)(const void* envelope_bytes, uint64_t envelope_len, int32_t reason,
                                     const char* detail, uint64_t active_generation, const char* resolved_host,
                                     uint32_t resolved_port, uint32_t endpoint_attempt_count, void** out,
                                     uint64_t* out_len) noexcept;
void deadletter_set_builder_for_tests(DeadletterBuilder builder) noexcept;

// Emits one deadletter. The caller keeps its envelope bytes, texts and
// reply slot reference. A job fails through job_fail (jobs.h), which takes
// the slot out of the reply registry first, so that a late response no
// longer finds it.
//
// Counts deadletters_emitted once, plus, by reason: route_miss raises
// route_misses, delivery_failed delivery_failures, remote_transport_failed
// remote_transport_failures with a remote_transport_failed event, and
// remote_reply_timeout remote_reply_timeouts with a remote_reply_timeout
// event; the events carry the attempt count. A deadletter
// that cannot be built with its envelope is built without it; one that
// cannot be built at all still answers a waiting slot, as a failure of kind
// none with the reason and the detail.
void deadletter_emit(const DeadletterParts& parts, const void* envelope_bytes, uint64_t length, DeadletterReason reason,
                     const char* detail, uint64_t active_generation, const char* resolved_host, uint16_t resolved_port,
                     uint32_t attempt_count, ReplySlot* reply_slot) noexcept;

// While one is open on a thread, the deadletters that thread emits for the
// deadletter pipe wait in it, counted as emitted, and go to the pipe
// together, in the order emitted, when it closes: in one write when the
// pipe is idle, rather than one write (and one wake of the host) each.
// The dispatcher opens one per batch of items, and a router in its place
// one per envelope where its rule says (routing_in_place.h). Not nested.
// Whoever may wait on the host (a hand-off to another pipe) flushes it
// first, so that no deadletter waits behind a host that waits for it; for
// the same reason at most one of a thread's DeadletterRun and ResponseRun
// (host_pipe_writers.h) holds frames at a time: adding to one flushes the
// other, so that a flush that waits for room never has the other pipe's
// frames in its hands. With room held on the
// deadletter pipe, the first deadletter goes in that room, without
// waiting.
class DeadletterRun {
 public:
  explicit DeadletterRun(const DeadletterParts& parts, HostPipeReservation* room = nullptr) noexcept;
  ~DeadletterRun();
  DeadletterRun(const DeadletterRun&) = delete;
  DeadletterRun& operator=(const DeadletterRun&) = delete;

  // Takes the deadletter's block; a full run is flushed first.
  void add(void* bytes, uint64_t length) noexcept;
  // Hands what it holds to the deadletter pipe now.
  void flush() noexcept;

 private:
  static constexpr uint64_t kMost = 32;
  DeadletterParts parts_;
  HostPipeReservation* room_;
  void* bytes_[kMost];
  uint64_t lengths_[kMost];
  uint64_t count_ = 0;
};

// Flushes the run open on the calling thread, if there is one.
void deadletter_run_flush() noexcept;

}  // namespace vorlet::v2
