/*
 * Pairs each shared outcome's counter increment with its event-log entry, so a caller raising
 * queue_rejections or late_remote_replies_dropped records the matching event too, with the queue's
 * scope and reason.
 */
#include "engine/outcome_counts.h"

#include "engine/engine.h"

namespace vorlet::v2 {

void count_queue_rejection(Engine* eng, MonitorQueueScope scope, MonitorQueueRejectDetail why) noexcept {
  eng->counters.add(Counter::queue_rejections);
  event_log_record(&eng->event_log.get(), MonitorEventKind::queue_rejected, static_cast<uint32_t>(scope),
                   static_cast<uint64_t>(why), 0);
}

void count_late_reply(Engine* eng) noexcept {
  eng->counters.add(Counter::late_remote_replies_dropped);
  event_log_record(&eng->event_log.get(), MonitorEventKind::late_remote_reply_dropped, 0, 0, 0);
}

}  // namespace vorlet::v2
