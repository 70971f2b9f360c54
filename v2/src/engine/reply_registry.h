// The reply registry: the pending remote requests of one runtime.
//
// The registry maps a pending request's message_id to its reply slot
// (reply_slot.h), so that the host's response finds it by correlation_id,
// and it remembers the ids of requests whose waiter gave up, so that late
// replies are recognised and dropped.
//
// Lock order: the registry mutex may be held while a slot's mutex is taken
// (fail_all completes slots under it), never the other way round.
#pragma once

#include <cstdint>

#include "base/mutex.h"
#include "base/status.h"
#include "engine/reply_slot.h"

namespace vorlet::v2 {

// Abandoned entries kept at most; older ones are purged first.
inline constexpr uint64_t kMaxAbandonedReplies = 64;

struct ReplyEntry {
  char* message_id;  // owned; kept after an abandon
  ReplySlot* slot;   // the registry's reference; NULL once abandoned
  int32_t abandoned;
};

// The pending remote requests of one runtime, oldest first. Fails what is
// left with "remote reply registry destroyed" when it goes.
struct ReplyRegistry {
  ReplyRegistry() = default;
  ReplyRegistry(const ReplyRegistry&) = delete;
  ReplyRegistry& operator=(const ReplyRegistry&) = delete;
  ~ReplyRegistry();

  Mutex mutex ACQUIRED_BEFORE(ReplySlot::mutex);
  ReplyEntry* entries GUARDED_BY(mutex) = nullptr;
  uint64_t count GUARDED_BY(mutex) = 0;
  uint64_t capacity GUARDED_BY(mutex) = 0;  // 0, then 4, doubling when full; never shrinks
};

// Registers slot under message_id and takes a reference for the registry.
// invalid_arg for NULL arguments or an empty id; bad_state when the id is
// pending or abandoned; nomem with the entries unchanged.
Status reply_registry_register(ReplyRegistry* registry, const char* message_id, ReplySlot* slot) noexcept;

// Removes the entry registered under correlation_id and hands its reference
// to the caller. An abandoned entry yields nullptr with *abandoned_out true;
// no entry yields nullptr with false. abandoned_out may be NULL.
ReplySlot* reply_registry_take(ReplyRegistry* registry, const char* correlation_id, bool* abandoned_out) noexcept;

// Whether any entry is registered, pending or abandoned: when none is, no
// response can answer or be late for a remote request. A snapshot.
bool reply_registry_holds_any(ReplyRegistry* registry) noexcept;

// Marks the slot's entry abandoned (its id stays, to recognise a late
// reply) and drops the registry's reference. false when not found.
bool reply_registry_abandon(ReplyRegistry* registry, ReplySlot* slot) noexcept;

// Removes the slot's entry and drops the registry's reference, so that a
// late response no longer finds it. Nothing when not found.
void reply_registry_remove(ReplyRegistry* registry, ReplySlot* slot) noexcept;

// Completes every pending slot as failed (kind none, runtime_stopped, the
// message) and empties the registry; the capacity stays.
void reply_registry_fail_all(ReplyRegistry* registry, const char* message) noexcept;

// fail_all with "remote reply registry destroyed", then frees the entries.
void reply_registry_destroy(ReplyRegistry* registry) noexcept;

}  // namespace vorlet::v2
