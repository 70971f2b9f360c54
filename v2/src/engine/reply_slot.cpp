#include "engine/reply_slot.h"

#include <chrono>
#include <new>
#include <optional>

#include "base/alloc.h"
#include "base/clock.h"
#include "base/text.h"
#include "codec/codes.h"
#include "pool/frame_buffer.h"
#include "sync/spin_wait.h"

namespace vorlet::v2 {
namespace {

// What the waits of this thread (a listener, as a rule) show about how soon
// a reply slot is answered.
constinit thread_local SpinGovernor t_reply_wait{SpinGovernor::Waits::for_answer};

}  // namespace

void reply_payload_release(ReplyKind kind, void* payload) noexcept {
  if (payload == nullptr) return;
  if (kind == ReplyKind::response) {
    frame_buffer_release(payload);
  } else {
    rt_free(payload);
  }
}

ReplySlot* reply_slot_create() noexcept { return new (std::nothrow) ReplySlot(); }

void reply_slot_retain(ReplySlot* slot) noexcept {
  if (slot != nullptr) slot->refs.fetch_add(1, std::memory_order_relaxed);
}

void reply_slot_release(ReplySlot* slot) noexcept {
  if (slot == nullptr) return;
  if (slot->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The last reference: nobody else can take the lock any more, which is
  // taken all the same, as for every read of the slot.
  ReplyKind kind;
  void* payload;
  {
    MutexLock hold(&slot->mutex);
    kind = slot->kind;
    payload = slot->payload;
  }
  reply_payload_release(kind, payload);
  delete slot;
}

bool reply_slot_complete(ReplySlot* slot, ReplyKind kind, int32_t reason, void* payload, uint64_t payload_length,
                         const char* message) noexcept {
  if (slot != nullptr) {
    MutexLock hold(&slot->mutex);
    if (slot->completed == 0) {
      slot->completed = 1;
      slot->kind = kind;
      slot->reason = reason;
      slot->payload = payload;
      slot->payload_length = payload_length;
      text_copy_bounded(slot->message, sizeof slot->message, message);
      slot->answered.store(1, std::memory_order_release);
      slot->completion.notify_one();
      if (slot->waiter_wake != nullptr) slot->waiter_wake->set();
      // The waiter looks for a completion and gives up in one hold of this
      // mutex (give_up), so this is the one moment that tells whether the
      // result will be taken.
      return slot->timed_out == 0;
    }
  }
  reply_payload_release(kind, payload);
  return false;
}

bool reply_slot_timed_out(ReplySlot* slot) noexcept {
  if (slot == nullptr) return false;
  MutexLock hold(&slot->mutex);
  return slot->timed_out != 0;
}

bool reply_slot_settled(ReplySlot* slot) noexcept {
  if (slot == nullptr) return false;
  MutexLock hold(&slot->mutex);
  return slot->completed != 0 || slot->timed_out != 0;
}

bool reply_slot_relay_begin(ReplySlot* slot, platform::Event* cut) noexcept {
  if (slot == nullptr) return true;
  MutexLock hold(&slot->mutex);
  if (slot->completed != 0 || slot->timed_out != 0) return false;
  slot->relay_cut = cut;
  return true;
}

void reply_slot_relay_end(ReplySlot* slot) noexcept {
  if (slot == nullptr) return;
  MutexLock hold(&slot->mutex);
  slot->relay_cut = nullptr;
}

namespace {

// The waiter gives up: nobody takes a result from now on, and a relay in
// flight is cut.
void give_up(ReplySlot* slot) noexcept REQUIRES(slot->mutex) {
  slot->timed_out = 1;
  if (slot->relay_cut != nullptr) slot->relay_cut->set();
}

// Sleeps on the peer's connection and the wake event at once until the
// slot completes, the deadline passes or the peer leaves: true when the
// peer left. The event is reset before every look at the slot, so a
// completion between the look and the poll leaves it readable. A
// connection that cannot be polled ends the watch too, and the caller's
// plain wait takes over. Returns with the mutex held and waiter_wake set.
bool peer_left_while_waiting(ReplySlot* slot, uint64_t deadline, const ReplyWatch& watch) noexcept
    REQUIRES(slot->mutex) {
  watch.wake->reset();  // a completion of the previous wait may have left it set
  slot->waiter_wake = watch.wake;
  for (;;) {
    if (slot->completed != 0) return false;
    uint64_t now = 0;
    if (clock_monotonic_ns(&now) != 0 || now >= deadline) return false;
    slot->mutex.unlock();
    const uint64_t left_ms = (deadline - now + 999999) / 1000000;
    const uint32_t slice =
        left_ms >= platform::kPollForever ? platform::kPollForever - 1 : static_cast<uint32_t>(left_ms);
    platform::SocketError err;
    const platform::PollResult r =
        platform::socket_poll(watch.peer, platform::kWantHangUp, slice, &err, watch.wake->descriptor());
    if (r == platform::PollResult::cancelled) watch.wake->reset();
    slot->mutex.lock();
    if (r == platform::PollResult::ready && slot->completed == 0) return true;
    if (r == platform::PollResult::failed && err != platform::SocketError::interrupted) return false;
  }
}

}  // namespace

Status reply_slot_wait(ReplySlot* slot, uint32_t timeout_ms, ReplyKind* kind_out, void** payload_out,
                       uint64_t* length_out, int32_t* reason_out, char* text, uint64_t text_capacity,
                       const ReplyWatch* watch) noexcept {
  if (slot == nullptr || kind_out == nullptr || payload_out == nullptr || length_out == nullptr ||
      reason_out == nullptr) {
    return Status::invalid_arg;
  }
  *kind_out = ReplyKind::none;
  *reason_out = wire(DeadletterReason::delivery_failed);
  *payload_out = nullptr;
  *length_out = 0;
  text_copy_bounded(text, text_capacity, "");

  uint64_t now = 0;
  if (clock_monotonic_ns(&now) != 0) return Status::io;
  const uint64_t deadline = deadline_add_ms(now, timeout_ms);

  // A result that comes within about a host's answer is taken without
  // sleeping, so whoever completes the slot (the request pipe reader, as a
  // rule) has no one to wake; the waiting thread's governor spins only
  // while its recent answers came soon enough for that to pay, and while it
  // waits the ring consumers value their spins as it does. Whatever the
  // spin saw, the locked look below decides. A wait of 0 ms does not spin.
  std::optional<SpinWaitedScope> waiting;
  if (timeout_ms != 0) {
    waiting.emplace();
    t_reply_wait.worked();  // one spin per wait
    (void)governed_spin(&t_reply_wait, [slot] { return slot->answered.load(std::memory_order_acquire) != 0; });
  }
  // Ends the governor's measure of a wait that slept, however it returns.
  struct MeasureEnd {
    ~MeasureEnd() { t_reply_wait.worked(); }
  } measure_end;
  MutexLock hold(&slot->mutex);
  const bool watching = watch != nullptr && watch->wake != nullptr && watch->peer != platform::kNoSocket;
  if (watching) {
    const bool peer_left = peer_left_while_waiting(slot, deadline, *watch);
    slot->waiter_wake = nullptr;
    if (peer_left) {
      give_up(slot);
      return Status::closed;
    }
  }
  // The deadline is kept in nanoseconds of the monotonic clock and each wait
  // gets what is left of it, so a spurious wake-up waits again for the rest
  // and no malformed absolute time can end the wait early.
  while (slot->completed == 0) {
    if (clock_monotonic_ns(&now) != 0 || now >= deadline) break;
    slot->completion.wait_for(slot->mutex, std::chrono::nanoseconds(deadline - now));
  }
  if (slot->completed == 0) {
    give_up(slot);
    hold.unlock();
    text_copy_bounded(text, text_capacity, "remote reply timed out");
    return Status::would_block;
  }
  *kind_out = slot->kind;
  *reason_out = slot->reason;
  *payload_out = slot->payload;
  *length_out = slot->payload_length;
  slot->payload = nullptr;
  slot->payload_length = 0;
  if (slot->message[0] != '\0') text_copy_bounded(text, text_capacity, slot->message);
  return Status::ok;
}

}  // namespace vorlet::v2
