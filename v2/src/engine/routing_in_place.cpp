#include "engine/routing_in_place.h"

#include "base/clock.h"
#include "codec/codes.h"
#include "engine/dispatcher.h"
#include "engine/engine.h"
#include "engine/ingress.h"
#include "engine/reply_registry.h"

namespace vorlet::v2 {

bool router_may_stand_in(Engine* eng, Router who) noexcept {
  const RouterRule& rule = router_rule(who);
  if (!rule.stands_in) return false;
  // Not while a start or a stop is under way: then every envelope takes
  // the ring, to be drained with the rest.
  if (eng->run.accepting.load(std::memory_order_acquire) == 0) return false;
  if (eng->run.stopping.load(std::memory_order_acquire) != 0) return false;
  if (rule.needs_dispatcher_asleep && eng->ingress.wake.sleeping.load(std::memory_order_relaxed) == 0) return false;
  if (rule.needs_reject_mode &&
      eng->remote_outbound_mode.load(std::memory_order_relaxed) != VORLET_V2_OVERLOAD_MODE_REJECT) {
    return false;
  }
  if (rule.needs_waiting_requester && !reply_registry_holds_any(&eng->reply_registry.get())) return false;
  if (rule.spaced) {
    uint64_t now = 0;
    if (clock_monotonic_ns(&now) != 0) return false;
    // Another router's dispatch may have ended after this clock read.
    const uint64_t last_end = eng->stand_ins.last_spaced_end_ns.load(std::memory_order_relaxed);
    if (now < last_end || now - last_end < kStandInSpacingNs) return false;
  }
  return true;
}

StandIn::StandIn(Engine* eng, Router who) noexcept : eng_(eng), who_(who) {
  // The order of the guard (the header says why it holds): count, then
  // read the flag.
  eng->stand_ins.inside.fetch_add(1, std::memory_order_seq_cst);
  entered_ = eng->run.stopping.load(std::memory_order_seq_cst) == 0 &&
             (!router_rule(who).needs_nothing_ahead || ingress_all_dispatched(eng));
}

StandIn::~StandIn() {
  run_.reset();
  room_.reset();
  if (routed_ && router_rule(who_).spaced) {
    uint64_t now = 0;
    if (clock_monotonic_ns(&now) == 0) eng_->stand_ins.last_spaced_end_ns.store(now, std::memory_order_relaxed);
  }
  if (eng_->stand_ins.inside.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      eng_->run.stopping.load(std::memory_order_seq_cst) != 0) {
    eng_->stand_ins.inside.notify_all();
  }
}

bool StandIn::take(const ParsedEnvelope& pe) noexcept {
  const RouterRule& rule = router_rule(who_);
  if (!entered_ || !router_routes_kind(who_, pe.kind)) return false;
  if (rule.holds_deadletter_room) {
    room_.emplace(eng_, HostPipe::deadletter);
    if (!room_->held()) return false;
  }
  if (rule.batches_deadletters) run_.emplace(eng_, room_ ? &*room_ : nullptr);
  return true;
}

bool route_in_place(Engine* eng, Router who, DispatchItem* item, ParsedEnvelope* pe, bool* admitted) noexcept {
  if (!router_may_stand_in(eng, who)) return false;
  StandIn scope(eng, who);
  if (!scope.entered()) return false;
  if (!*admitted) {
    // An envelope that fails the checks is the dispatcher's to refuse,
    // with its texts.
    char text[kDispatchTextCapacity];
    if (envelope_admit(item->frame.get(), item->length, pe, text, sizeof text, nullptr) != Status::ok) return false;
    *admitted = true;
  }
  if (!scope.take(*pe)) return false;
  // One envelope with nothing ahead of it.
  if (dispatch_envelope(eng, who, item, pe, true) == Dispatched::declined) return false;
  scope.routed();
  return true;
}

void stand_ins_await(Engine* eng) noexcept {
  // A sequentially consistent read-modify-write of the flag the caller has
  // set, before the count is read (StandIn).
  (void)eng->run.stopping.fetch_or(0, std::memory_order_seq_cst);
  for (;;) {
    const uint32_t n = eng->stand_ins.inside.load(std::memory_order_seq_cst);
    if (n == 0) return;
    eng->stand_ins.inside.wait(n, std::memory_order_seq_cst);
  }
}

}  // namespace vorlet::v2
