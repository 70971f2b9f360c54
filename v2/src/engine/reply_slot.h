// Reply slots: where a thread that waits for a remote request's terminal
// result meets the thread that produces it.
//
// A request from a remote peer is answered on the TCP listener thread, which
// waits on the request's slot until the runtime has produced its terminal
// result: the host's response, or a deadletter from whichever stage failed.
// Whoever has the result completes the slot; the first completion wins.
// The reply registry (reply_registry.h) finds a slot by its request's
// message_id.
//
// Lock order: a slot's mutex may be taken while the registry's is held
// (reply_registry_fail_all completes slots under it), never the other way
// round; no other lock is taken while a slot's is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "base/status.h"
#include "codec/codes.h"
#include "platform/event.h"
#include "platform/socket.h"

namespace vorlet::v2 {

inline constexpr uint64_t kReplyMessageCapacity = 160;

// Gives a slot payload back: a response's frame buffer with
// frame_buffer_release, anything else with rt_free. NULL is ignored.
void reply_payload_release(ReplyKind kind, void* payload) noexcept;

// One pending remote request. Counted references: the creator (the inbound
// handler), the registry while an entry points at it, and the ingress item
// or job carrying the request. The last release gives back the payload the
// slot still owns and frees the slot.
struct ReplySlot {
  std::atomic<int32_t> refs{1};
  Mutex mutex;
  CondVar completion;  // waited on with mutex
  uint32_t completed GUARDED_BY(mutex) = 0;
  // completed, for the waiter's spin to read without the mutex: stored
  // (release) under it once the result is in place.
  std::atomic<uint32_t> answered{0};
  uint32_t timed_out GUARDED_BY(mutex) = 0;
  ReplyKind kind GUARDED_BY(mutex) = ReplyKind::none;
  int32_t reason GUARDED_BY(mutex) = wire(DeadletterReason::delivery_failed);  // until completed
  void* payload GUARDED_BY(mutex) = nullptr;                                   // owned until the waiter takes it
  uint64_t payload_length GUARDED_BY(mutex) = 0;
  char message[kReplyMessageCapacity] GUARDED_BY(mutex) = {};
  // Set by the completion beside the condition variable, while a waiter
  // that also watches its peer's connection sleeps on it (reply_slot_wait).
  // Borrowed from that waiter, which clears it before it returns.
  platform::Event* waiter_wake GUARDED_BY(mutex) = nullptr;
  // Set when the waiter gives up (a timeout, or its peer left), while a
  // relay of the request to another runtime is in flight: its exchange
  // watches it and ends. Borrowed from the relaying worker, which clears it
  // when the exchange is over (reply_slot_relay_begin, _end).
  platform::Event* relay_cut GUARDED_BY(mutex) = nullptr;
  // When the waiter gives up, on the monotonic clock; 0: not recorded.
  // Written by the inbound handler before the request travels (the ring's
  // hand-over publishes it), read-only afterwards: no lock.
  uint64_t deadline_ns = 0;
};

// A new slot holding the creator's reference; nullptr on exhaustion.
ReplySlot* reply_slot_create() noexcept;
// NULL-safe.
void reply_slot_retain(ReplySlot* slot) noexcept;
void reply_slot_release(ReplySlot* slot) noexcept;

// The first completion wins: it stores kind, reason, payload (ownership
// passes to the slot) and the message (cut to 159 bytes, "" for NULL) and
// wakes the waiter. A later completion, or a NULL slot, gives its payload
// back by its kind and changes nothing. The result says whether the waiter
// takes this completion's result: true when it won and the waiter had not
// given up (timed out or lost its peer); the waiter decides under the same
// mutex, so true is a result taken and false one nobody takes. The first
// completion after a give-up is still stored, for the last release to give
// back.
bool reply_slot_complete(ReplySlot* slot, ReplyKind kind, int32_t reason, void* payload, uint64_t payload_length,
                         const char* message) noexcept;

// The timed_out flag; false for NULL.
bool reply_slot_timed_out(ReplySlot* slot) noexcept;

// Whether nobody waits for a result any more: the slot is completed, or its
// wait timed out or lost its peer. false for NULL.
bool reply_slot_settled(ReplySlot* slot) noexcept;

// A relay of the slot's request is about to go out: cut (reset by the
// caller) is set if the waiter gives up while it is in flight. false, and
// nothing armed, when the slot is settled already: nobody would take the
// relay's result. true for NULL (nothing to watch).
bool reply_slot_relay_begin(ReplySlot* slot, platform::Event* cut) noexcept;
// The relay is over: the waiter no longer sets cut. NULL-safe.
void reply_slot_relay_end(ReplySlot* slot) noexcept;

// What a waiter watches beside the slot: the connection of the peer that
// asked (platform::kWantHangUp), and an event the completion sets so that
// one poll sleeps on both. Both borrowed for the wait.
struct ReplyWatch {
  platform::SocketHandle peer;
  platform::Event* wake;
};

// Waits up to timeout_ms (on the monotonic clock) for the completion.
//  ok:          kind, reason, payload (now the caller's) and length copied
//               out; a non-empty message copied into text.
//  would_block: no completion in time; timed_out is set and text holds
//               "remote reply timed out".
//  closed:      with a watch, the peer closed or shut down its sending side
//               or its connection failed first; timed_out is set, as for a
//               timeout, and text stays "".
//  io:          the clock cannot be read (nothing waited).
//  invalid_arg: NULL slot or output.
// A wait that gives up also cuts a relay in flight (reply_slot_relay_begin).
// The outputs start as none, delivery_failed, NULL, 0 and "" (text may be
// NULL with a capacity of 0). watch NULL: the slot alone; a watch whose
// poll fails goes on without watching.
Status reply_slot_wait(ReplySlot* slot, uint32_t timeout_ms, ReplyKind* kind_out, void** payload_out,
                       uint64_t* length_out, int32_t* reason_out, char* text, uint64_t text_capacity,
                       const ReplyWatch* watch = nullptr) noexcept;

struct ReplySlotRelease {
  void operator()(ReplySlot* slot) const noexcept { reply_slot_release(slot); }
};

// Holds one counted reference until release() hands it on (to an item, a
// job or the registry's caller).
using ReplySlotRef = std::unique_ptr<ReplySlot, ReplySlotRelease>;

}  // namespace vorlet::v2
