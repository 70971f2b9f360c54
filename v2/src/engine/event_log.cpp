/*
 * Implements the runtime's event log. The static asserts pin the internal enums, their name tables
 * and the public event struct's layout to the public header. event_log_record stamps an event from
 * the shared counters and appends it to the 64-slot ring under the log's mutex, then rings the
 * monitor doorbell. event_log_change_notice rings the doorbell without appending an event.
 */
#include "engine/event_log.h"

#include <cstddef>
#include <iterator>

#include "base/clock.h"
#include "codec/name_tables.h"
#include "engine/host_pipes.h"

namespace vorlet::v2 {

// Every kind and every argument code up to the last is named (the tables
// begin at the first value: kinds and scopes at 1, details at 0) and has
// the public header's constant.
static_assert(std::size(names::kMonitorEventKind) == static_cast<size_t>(kLastMonitorEventKind),
              "every monitor event kind has its name");
static_assert(static_cast<uint32_t>(kLastMonitorEventKind) == VORLET_V2_MONITOR_EVENT_AUTH_POLICY_APPLIED,
              "the header names every monitor event kind");
static_assert(std::size(names::kQueueScope) == static_cast<size_t>(kLastMonitorQueueScope),
              "every queue scope has its name");
static_assert(static_cast<uint32_t>(kLastMonitorQueueScope) == VORLET_V2_MONITOR_QUEUE_SCOPE_REMOTE_OUTBOUND,
              "the header names every queue scope");
// The detail table starts at none (0), so it holds one more name than the last detail's value.
static_assert(std::size(names::kQueueRejectDetail) == static_cast<size_t>(kLastMonitorQueueRejectDetail) + 1,
              "every queue reject detail has its name");
static_assert(static_cast<uint32_t>(kLastMonitorQueueRejectDetail) ==
                  VORLET_V2_MONITOR_QUEUE_REJECT_REMOTE_REPLY_RESERVE,
              "the header names every queue reject detail");

// The public event is 56 bytes: four 8-byte fields, kind and detail as 4-byte fields at 32 and 36,
// then two 8-byte values.
static_assert(sizeof(vorlet_v2_MonitorEvent) == 56);
static_assert(offsetof(vorlet_v2_MonitorEvent, seq) == 0);
static_assert(offsetof(vorlet_v2_MonitorEvent, monitor_seq) == 8);
static_assert(offsetof(vorlet_v2_MonitorEvent, timestamp_ns) == 16);
static_assert(offsetof(vorlet_v2_MonitorEvent, generation) == 24);
static_assert(offsetof(vorlet_v2_MonitorEvent, kind) == 32);
static_assert(offsetof(vorlet_v2_MonitorEvent, detail) == 36);
static_assert(offsetof(vorlet_v2_MonitorEvent, value1) == 40);
static_assert(offsetof(vorlet_v2_MonitorEvent, value2) == 48);

void EventLog::append(const MonitorEvent& ev) noexcept {
  MutexLock hold(&mutex);
  ++last_seq;
  entries[head] = ev;
  entries[head].seq = last_seq;
  // head wraps modulo 64: the 65th append lands in slot 0 over the oldest event, while count stays
  // at 64.
  head = (head + 1) % kEventLogEntries;
  if (count < kEventLogEntries) ++count;
}

void event_log_record(EventLog* log, MonitorEventKind kind, uint32_t detail, uint64_t value1,
                      uint64_t value2) noexcept {
  if (log == nullptr) return;
  MonitorEvent ev{};
  // fetch_add returns the prior value, so +1 is the value just stored: a counter at 4 stamps 5.
  ev.monitor_seq = (*log->counters)[Counter::monitor_seq].fetch_add(1, std::memory_order_relaxed) + 1;
  ev.generation = log->counters->load(Counter::event_generation);
  ev.kind = static_cast<uint32_t>(kind);
  ev.detail = detail;
  ev.value1 = value1;
  ev.value2 = value2;
  // A clock failure records a zero timestamp instead of failing the record.
  if (clock_monotonic_ns(&ev.timestamp_ns) != 0) ev.timestamp_ns = 0;
  log->append(ev);
  // The doorbell rings only after append has stored the event, so a woken reader finds it in the
  // log.
  event_log_ring_doorbell(log);
}

void event_log_ring_doorbell(EventLog* log) noexcept {
  if (!host_handles_monitor_enabled(log->doorbell)) return;
  int32_t written = 0;
  const Status s = host_handles_signal_monitor(log->doorbell, &written);
  // bad_state is counted as neither written nor skipped.
  if (s == Status::bad_state) return;
  // Only ok with exactly one byte written counts as written; any other status or count is counted
  // as skipped.
  if (s == Status::ok && written == 1) {
    log->counters->add(Counter::monitor_signals_written);
    log->counters->add(Counter::monitor_signals_written_total);
  } else {
    log->counters->add(Counter::monitor_signals_skipped);
    log->counters->add(Counter::monitor_signals_skipped_total);
  }
}

void event_log_change_notice(EventLog* log) noexcept {
  log->counters->add(Counter::monitor_seq);
  event_log_ring_doorbell(log);
}

}  // namespace vorlet::v2
