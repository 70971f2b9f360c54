// Outcomes that more than one stage meets, each counted and recorded in
// one call: a queue's refusal of an envelope (by whichever thread pushed
// it: a producer onto the ingress, a router onto a worker's ring), and a
// response that came after its requester gave up (met by the dispatcher's
// road and by the remote worker's relay).
#pragma once

#include "engine/event_log.h"

namespace vorlet::v2 {

struct Engine;

// A queue refused an envelope: queue_rejections is raised and one
// queue_rejected event names the queue and why.
void count_queue_rejection(Engine* eng, MonitorQueueScope scope, MonitorQueueRejectDetail why) noexcept;

// A late response for a remote requester: late_remote_replies_dropped and
// one late_remote_reply_dropped event.
void count_late_reply(Engine* eng) noexcept;

}  // namespace vorlet::v2
