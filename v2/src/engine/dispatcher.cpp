#include "engine/dispatcher.h"

#include <utility>

#include "base/alloc.h"
#include "base/clock.h"
#include "base/text.h"
#include "codec/codes.h"
#include "codec/parsed_envelope.h"
#include "engine/engine.h"
#include "engine/event_log.h"
#include "engine/host_pipe_writers.h"
#include "engine/ingress.h"
#include "engine/jobs.h"
#include "engine/limits.h"
#include "engine/local_delivery.h"
#include "engine/outcome_counts.h"
#include "engine/remote_admission.h"
#include "pool/frame_buffer.h"
#include "routing/route_table.h"

namespace vorlet::v2 {
namespace {

// At most this many items leave the ingress ring at once. Their slots are
// free for producers as soon as they are taken, and each item still meets
// stop as it would have in the ring: dispatch_envelope tests the flag.
constexpr uint64_t kDispatchBatch = 32;

// The most bytes of an item's frame asked into the cache ahead of its turn:
// the fields routing reads sit near the front, and a long payload is not
// parsed.
constexpr uint64_t kPrefetchMostBytes = 2048;
constexpr uint64_t kCacheLineBytes = 64;

bool missing(const char* text) noexcept { return text == nullptr || text[0] == '\0'; }

// A frame's bytes were just written on the producer's core: the parse
// would wait for each line of them in turn. Asked for while the item before
// it is dispatched, they are there by its turn.
void prefetch_frame(const IngressItem& item) noexcept {
  const auto* bytes = static_cast<const char*>(item.frame);
  const uint64_t n = item.length < kPrefetchMostBytes ? item.length : kPrefetchMostBytes;
  for (uint64_t at = 0; at < n; at += kCacheLineBytes) __builtin_prefetch(bytes + at);
}

const char* or_default(const char* text, const char* fallback) noexcept { return missing(text) ? fallback : text; }

// One envelope on the road, from its entry to its end, with what the rule
// says of the router that routes it.
struct Item {
  Engine* eng;
  DispatchItem* in;
  Router by;
  // A local delivery may go straight to the pipe (local_delivery_try_direct).
  bool may_write_to_pipe;

  // Not a job yet, but it fails like one, slot rule and all.
  void deadletter(DeadletterReason reason, const char* detail, uint64_t generation, const char* host = nullptr,
                  uint16_t port = 0) const noexcept {
    JobHead head{};
    head.frame = in->frame.get();
    head.length = in->length;
    head.generation = generation;
    head.host = host;
    head.port = port;
    head.reply_slot = in->slot.get();
    job_fail(eng, head, reason, detail);
  }
};

// A response goes to the remote requester waiting for it, or, when none is
// pending, to the host unchanged. A requester that gave up makes it late.
// The hand-off to the host may wait for room: only a router that may wait
// for the host makes it.
Dispatched dispatch_response(Item& item, const ParsedEnvelope& pe) noexcept {
  if (dispatcher_answer_requester(item.eng, &item.in->frame, item.in->length, pe.correlation_id) !=
      RequesterAnswer::none) {
    return Dispatched::done;
  }
  if (!router_rule(item.by).may_wait_for_host) return Dispatched::declined;
  // With the batch's other responses, in one write where the pipe takes
  // them; a refused frame is given back by the queue.
  response_run_handoff(item.eng, item.in->frame.release(), item.in->length, BufferKind::frame);
  return Dispatched::done;
}

// Where resolution ended, decided on the retained table and acted on after.
enum class Resolution { resolved, no_snapshot, no_route, no_endpoints, failed };

struct Destination {
  uint64_t generation = 0;
  // The endpoint's host, in the active table, which `table` keeps alive
  // for the job (or the deadletter) that names it.
  const char* host = nullptr;
  RouteTableRefPtr table;
  uint16_t port = 0;
  uint32_t flags = 0;
  Status status = Status::ok;
  RouteFailureKind kind = RouteFailureKind::no_eligible_endpoint;
};

// Resolves against the active table, retained for the while: no lock is
// held over the lookup and the resolution, and the reference goes on with
// the job that names one of its hosts.
Resolution resolve(Engine* eng, const EnvelopeRouting& routing, Destination* out, char* text) noexcept {
  RouteTableRefPtr active = eng->routes.acquire();
  if (!active) {
    out->generation = 0;
    return Resolution::no_snapshot;
  }
  out->generation = active->generation;
  RouteRecord* route = route_table_find(active->table, active->count, routing.target);
  if (route == nullptr) return Resolution::no_route;
  if (route->endpoint_count == 0) return Resolution::no_endpoints;
  text[0] = '\0';
  const EndpointDesc* endpoint = nullptr;
  out->status = route_resolve(route, &routing, &endpoint, &out->kind, text, kDispatchTextCapacity);
  if (out->status != Status::ok || endpoint == nullptr) return Resolution::failed;
  out->table = std::move(active);
  out->host = endpoint->host;
  out->port = endpoint->port;
  out->flags = endpoint->flags;
  return Resolution::resolved;
}

void dispatch_local(Item& item, const ParsedEnvelope& pe, Destination& dest) noexcept {
  Engine* eng = item.eng;
  const char* host = dest.host;
  LocalJobPtr job(local_job_new(&eng->local.jobs));
  if (!job) {
    item.deadletter(DeadletterReason::delivery_failed, "failed to allocate local delivery job", dest.generation, host,
                    dest.port);
    return;
  }
  job->frame = item.in->frame.release();
  job->length = item.in->length;
  job->generation = dest.generation;
  job->host = dest.host;
  job->host_table = dest.table.release();
  job->port = dest.port;
  job->timeout_ms = static_cast<int32_t>(envelope_timeout_or_default(pe.timeout_ms));
  job->reply_slot = item.in->slot.release();
  job->one_way = pe.one_way != 0 ? 1 : 0;

  // Delivered among the responses: those this batch gathered go first.
  if (!host_handles_delivered_enabled(&eng->host_handles)) response_run_flush();
  // A sleeping worker would only be woken to make this one write.
  if (item.may_write_to_pipe && local_delivery_try_direct(eng, job.get())) return;
  const Status pushed = local_delivery_enqueue(eng, job.get());
  if (pushed == Status::ok) {
    (void)job.release();  // the local worker owns it now
    return;
  }
  if (pushed == Status::would_block) {
    count_queue_rejection(eng, MonitorQueueScope::local_delivery, MonitorQueueRejectDetail::queue_full);
    job_fail(eng, *job, DeadletterReason::queue_rejected, "local delivery queue rejected envelope");
  } else {
    job_fail(eng, *job, DeadletterReason::runtime_stopped, "runtime stopped before local enqueue");
  }
}

// Moves `pe` into the job once the job is made (pe is then empty).
void dispatch_remote(Item& item, ParsedEnvelope& pe, Destination& dest) noexcept {
  Engine* eng = item.eng;
  const char* host = dest.host;
  RemoteJobPtr job(remote_job_new(&eng->remote.jobs));
  // The id a peer's reply must name, kept from this parse.
  if (job) job->message_id = text_dup(pe.message_id);
  if (!job || job->message_id == nullptr) {
    item.deadletter(DeadletterReason::delivery_failed, "failed to allocate remote outbound job", dest.generation, host,
                    dest.port);
    return;
  }
  uint64_t now = 0;
  if (clock_now_ns_status(&now) != Status::ok) {
    item.deadletter(DeadletterReason::delivery_failed, "failed to capture monotonic deadline for remote delivery",
                    dest.generation, host, dest.port);
    return;
  }
  const int32_t timeout_ms = static_cast<int32_t>(envelope_timeout_or_default(pe.timeout_ms));
  job->frame = item.in->frame.release();
  job->length = item.in->length;
  job->generation = dest.generation;
  job->deadline_ns = deadline_after_ms(now, timeout_ms);
  // A relayed request is worth nothing once its requester has stopped
  // waiting: it must not hold the remote worker past that.
  const uint64_t requester_deadline = item.in->slot ? item.in->slot->deadline_ns : 0;
  if (requester_deadline != 0 && requester_deadline < job->deadline_ns) job->deadline_ns = requester_deadline;
  job->host = dest.host;
  job->host_table = dest.table.release();
  job->port = dest.port;
  job->expects_reply = pe.one_way != 0 ? 0 : 1;
  job->timeout_ms = timeout_ms;
  job->reply_slot = item.in->slot.release();
  // Failover resolves again from this parse rather than a second one.
  job->parsed = std::move(pe);  // the job owns the parse now; pe is empty
  job->has_parsed = 1;

  // The peer's answer goes to the response pipe: after those this batch
  // gathered.
  response_run_flush();
  MonitorQueueRejectDetail detail = MonitorQueueRejectDetail::none;
  const Status pushed =
      remote_admission_enqueue(eng, job.get(), &detail, clock_monotonic_ns, router_admission_drops(item.by));
  if (pushed == Status::ok) {
    (void)job.release();  // the remote worker owns it now
    return;
  }
  if (pushed == Status::would_block) {
    const bool reserve = detail == MonitorQueueRejectDetail::remote_reply_reserve;
    eng->counters.add(Counter::remote_outbound_rejections);
    count_queue_rejection(
        eng, MonitorQueueScope::remote_outbound,
        reserve ? MonitorQueueRejectDetail::remote_reply_reserve : MonitorQueueRejectDetail::queue_full);
    job_fail(eng, *job, DeadletterReason::queue_rejected,
             reserve ? "remote outbound reply reservation rejected one-way envelope"
                     : "remote outbound queue rejected envelope");
  } else {
    job_fail(eng, *job, DeadletterReason::runtime_stopped, "runtime stopped before remote enqueue");
  }
}

// Requests, events and kinds outside the schema: resolved and handed to a
// worker.
void dispatch_routed(Item& item, ParsedEnvelope& pe, char* text) noexcept {
  Engine* eng = item.eng;
  // A request relayed from a peer that insisted on a remote endpoint is
  // routed like any other: a local endpoint now delivers it to this host
  // instead of sending it back out.
  EnvelopeRouting routing = envelope_routing(pe);  // borrowed: pe outlives it
  if (item.in->origin == IngressOrigin::remote && routing.delivery_hint == wire(DeliveryHint::require_remote)) {
    routing.delivery_hint = wire(DeliveryHint::router_default);
  }

  Destination dest;
  switch (resolve(eng, routing, &dest, text)) {
    case Resolution::resolved:
      break;
    case Resolution::no_snapshot:
      item.deadletter(DeadletterReason::no_active_snapshot, "no active snapshot", dest.generation);
      return;
    case Resolution::no_route:
      item.deadletter(DeadletterReason::route_miss, "target not present in active snapshot", dest.generation);
      return;
    case Resolution::no_endpoints:
      item.deadletter(DeadletterReason::no_responsible_host, "route has no responsible host", dest.generation);
      return;
    case Resolution::failed:
      if (dest.kind == RouteFailureKind::endpoint_unavailable) {
        eng->counters.add(Counter::endpoint_unavailable_refusals);
        event_log_record(&eng->event_log.get(), MonitorEventKind::endpoint_unavailable, 0, 0, 0);
      }
      item.deadletter(route_failure_reason(dest.status, dest.kind), or_default(text, "route resolution failed"),
                      dest.generation);
      return;
  }
  if (dest.host == nullptr || dest.port == 0) {
    item.deadletter(DeadletterReason::delivery_failed, "failed to snapshot resolved destination", dest.generation);
    return;
  }
  // A host's REQUIRE_REMOTE goes out over TCP even to an endpoint flagged
  // local.
  if (routing.delivery_hint == wire(DeliveryHint::require_remote) || (dest.flags & kEndpointFlagLocal) == 0) {
    dispatch_remote(item, pe, dest);
  } else {
    dispatch_local(item, pe, dest);
  }
}

}  // namespace

Status envelope_admit(const void* frame, uint64_t length, ParsedEnvelope* out, char* text, uint64_t capacity,
                      const char** detail) noexcept {
  if (text == nullptr) capacity = 0;
  if (capacity > 0) text[0] = '\0';
  const char* fallback = "invalid envelope";
  Status s = parsed_envelope_parse(frame, length, out, text, capacity);
  if (s == Status::ok) {
    fallback = "invalid envelope semantics";
    s = parsed_envelope_validate_semantics(out, text, capacity);
  }
  if (s != Status::ok && detail != nullptr) *detail = capacity > 0 ? or_default(text, fallback) : fallback;
  return s;
}

RequesterAnswer dispatcher_answer_requester(Engine* eng, FrameBuffer* frame, uint64_t length,
                                            const char* correlation_id) noexcept {
  bool abandoned = false;
  ReplySlotRef pending(reply_registry_take(&eng->reply_registry.get(), correlation_id, &abandoned));
  if (!pending && !abandoned) return RequesterAnswer::none;
  // The response's own frame buffer becomes the reply: no copy. The
  // requester may give up until the completion holds the slot's mutex, so
  // only the completion can tell whether it came in time; one that did not
  // leaves the frame with the slot, which nobody reads and whose last
  // release gives it back.
  if (pending && reply_slot_complete(pending.get(), ReplyKind::response, 0, frame->release(), length, nullptr)) {
    return RequesterAnswer::answered;
  }
  frame->reset();  // an abandoned entry's response, still the caller's
  count_late_reply(eng);
  return RequesterAnswer::late;
}

DeadletterReason route_failure_reason(Status status, RouteFailureKind kind) noexcept {
  if (status == Status::invalid_arg) return DeadletterReason::invalid_envelope;
  switch (kind) {
    case RouteFailureKind::endpoint_unavailable:
      return DeadletterReason::endpoint_unavailable;
    case RouteFailureKind::locality_mismatch:
      return DeadletterReason::locality_mismatch;
    default:
      return DeadletterReason::delivery_failed;
  }
}

namespace {

Dispatched dispatch(Engine* eng, Router by, DispatchItem* in, ParsedEnvelope* pe, bool nothing_behind) noexcept {
  Item item{eng, in, by, router_may_write_to_pipe(by, nothing_behind)};
  // An item that meets a stop under way goes no further, whatever it
  // holds. A router in the dispatcher's place met the flag as it entered
  // its scope, and stop waits for it: its envelope goes on as one the
  // dispatcher took before the flag. The generation is an atomic: no need
  // to contend with stop for the lock.
  if (!router_rule(by).stands_in && eng->run.stopping.load(std::memory_order_acquire) != 0) {
    item.deadletter(DeadletterReason::runtime_stopped, "runtime stopped before delivery", eng->routes.generation());
    return Dispatched::done;
  }
  char text[kDispatchTextCapacity];
  text[0] = '\0';
  ParsedEnvelope own;
  if (pe == nullptr) {
    const char* detail = nullptr;
    if (envelope_admit(in->frame.get(), in->length, &own, text, sizeof text, &detail) != Status::ok) {
      item.deadletter(DeadletterReason::invalid_envelope, detail, 0);
      return Dispatched::done;
    }
    pe = &own;
  }
  if (pe->kind == wire(MessageKind::response)) return dispatch_response(item, *pe);  // never deadlettered, never routed
  dispatch_routed(item, *pe, text);
  return Dispatched::done;
}

}  // namespace

Dispatched dispatch_envelope(Engine* eng, Router by, DispatchItem* in, ParsedEnvelope* pe,
                             bool nothing_behind) noexcept {
  const Dispatched d = dispatch(eng, by, in, pe, nothing_behind);
  if (d == Dispatched::done) {
    // Whatever no job, queue or slot took goes back here, on the router's
    // watch (before a router in the dispatcher's place leaves its scope).
    in->frame.reset();
    in->slot.reset();
  }
  return d;
}

void dispatch_item(Engine* eng, IngressItem* popped, bool nothing_behind) noexcept {
  DispatchItem item{FrameBuffer(popped->frame), popped->length, popped->origin, ReplySlotRef(popped->reply_slot)};
  // A parse that came with the item passed envelope_admit on its
  // producer's thread: these same bytes are not parsed again.
  const ParsedEnvelopePtr parsed(popped->parsed);
  *popped = IngressItem{};
  (void)dispatch_envelope(eng, Router::dispatcher, &item, parsed.get(), nothing_behind);
}

void dispatcher_run(Engine* eng) noexcept {
  // What is queued is taken a batch at a time, so that producers and the
  // dispatcher meet on the ring's indices once per batch, not per item.
  IngressItem batch[kDispatchBatch];
  for (;;) {
    const uint64_t n = ingress_take(eng, batch, kDispatchBatch);
    if (n == 0) return;
    {
      DeadletterRun run(eng);  // this batch's deadletters leave together
      // And its responses for the host; closed first, as they went first
      // when each left on its own.
      ResponseRun responses(eng);
      for (uint64_t i = 0; i < n; ++i) {
        if (i + 1 < n) prefetch_frame(batch[i + 1]);
        dispatch_item(eng, &batch[i], i + 1 == n && eng->ingress.ring.count() == 0);
      }
    }
    // Marked once the batch's deadletters have left too.
    ingress_mark_dispatched(eng);
  }
}

void dispatcher_thread(void* engine) noexcept {
  auto* eng = static_cast<Engine*>(engine);
  // Nothing is dispatched before the start that launched this thread has
  // started the runtime or, failing, set stopping: no job is queued for a
  // worker that a failed start never ran.
  while (eng->run.start_settled.load(std::memory_order_acquire) == 0) {
    eng->run.start_settled.wait(0, std::memory_order_acquire);
  }
  dispatcher_run(eng);
}

}  // namespace vorlet::v2
