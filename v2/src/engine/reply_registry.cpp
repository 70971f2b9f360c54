/*
 * Keeps a runtime's pending remote requests in one array of id and slot entries, oldest first,
 * each access under the registry mutex. Register appends a copied id with a new slot reference.
 * Take, remove and abandon find an entry by id or by slot, then either hand that reference to the
 * caller or release it once the mutex is dropped. An abandoned entry keeps its id with a NULL
 * slot, and the oldest such entries are purged.
 */
#include "engine/reply_registry.h"

#include <cstring>

#include "base/alloc.h"
#include "base/text.h"
#include "codec/codes.h"

namespace vorlet::v2 {
namespace {

// Registry helpers, with the registry mutex held.

void remove_at(ReplyRegistry* r, uint64_t i) noexcept REQUIRES(r->mutex) {
  // Frees the id and shifts the later entries down one place, keeping the order; the slot
  // reference is left to the caller.
  rt_free(r->entries[i].message_id);
  std::memmove(&r->entries[i], &r->entries[i + 1], (r->count - i - 1) * sizeof(ReplyEntry));
  --r->count;
}

uint64_t find_slot(const ReplyRegistry* r, const ReplySlot* slot) noexcept REQUIRES(r->mutex) {
  for (uint64_t i = 0; i < r->count; ++i) {
    if (r->entries[i].slot == slot) return i;
  }
  // count means not found.
  return r->count;
}

uint64_t abandoned_count(const ReplyRegistry* r) noexcept REQUIRES(r->mutex) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < r->count; ++i) n += r->entries[i].abandoned != 0 ? 1 : 0;
  return n;
}

// Removes the oldest abandoned entries while more than `keep` remain.
void purge_abandoned(ReplyRegistry* r, uint64_t keep) noexcept REQUIRES(r->mutex) {
  uint64_t abandoned = abandoned_count(r);
  // The index advances only past kept entries, since remove_at moves the next one into place i;
  // with 66 abandoned and keep 64, the first two met, the oldest, go.
  for (uint64_t i = 0; abandoned > keep && i < r->count;) {
    if (r->entries[i].abandoned != 0) {
      remove_at(r, i);
      --abandoned;
    } else {
      ++i;
    }
  }
}

}  // namespace

ReplyRegistry::~ReplyRegistry() { reply_registry_destroy(this); }

Status reply_registry_register(ReplyRegistry* registry, const char* message_id, ReplySlot* slot) noexcept {
  if (registry == nullptr || message_id == nullptr || message_id[0] == '\0' || slot == nullptr) {
    return Status::invalid_arg;
  }
  MutexLock hold(&registry->mutex);
  // Abandoned ids are compared too, so a late reply's id cannot be registered again while it is
  // remembered.
  for (uint64_t i = 0; i < registry->count; ++i) {
    if (std::strcmp(registry->entries[i].message_id, message_id) == 0) return Status::bad_state;
  }
  if (registry->count == registry->capacity) {
    // A full array gives up abandoned ids before it grows: one when 64 are
    // held.
    purge_abandoned(registry, kMaxAbandonedReplies - 1);
  }
  // Still full after the purge: capacity goes 4, 8, 16 and on, and a failed realloc leaves the old
  // array in place.
  if (registry->count == registry->capacity) {
    const uint64_t grown = registry->capacity == 0 ? 4 : registry->capacity * 2;
    if (grown > UINT64_MAX / sizeof(ReplyEntry)) return Status::nomem;
    auto* entries = static_cast<ReplyEntry*>(rt_realloc(registry->entries, grown * sizeof(ReplyEntry)));
    if (entries == nullptr) return Status::nomem;
    registry->entries = entries;
    registry->capacity = grown;
  }
  char* id = text_dup(message_id);
  if (id == nullptr) return Status::nomem;
  // Taken only after the last step that can fail, so a nomem return leaves the slot's count as it
  // was.
  reply_slot_retain(slot);
  registry->entries[registry->count++] = ReplyEntry{id, slot, 0};
  return Status::ok;
}

ReplySlot* reply_registry_take(ReplyRegistry* registry, const char* correlation_id, bool* abandoned_out) noexcept {
  if (abandoned_out != nullptr) *abandoned_out = false;
  if (registry == nullptr || correlation_id == nullptr || correlation_id[0] == '\0') return nullptr;
  MutexLock hold(&registry->mutex);
  for (uint64_t i = 0; i < registry->count; ++i) {
    ReplyEntry& e = registry->entries[i];
    if (std::strcmp(e.message_id, correlation_id) != 0) continue;
    if (abandoned_out != nullptr) *abandoned_out = e.abandoned != 0;
    ReplySlot* slot = e.slot;  // the registry's reference passes to the caller
    // The entry goes in both cases, so a second reply with the same id finds nothing.
    remove_at(registry, i);
    return slot;
  }
  return nullptr;
}

bool reply_registry_holds_any(ReplyRegistry* registry) noexcept {
  if (registry == nullptr) return false;
  MutexLock hold(&registry->mutex);
  return registry->count != 0;
}

bool reply_registry_abandon(ReplyRegistry* registry, ReplySlot* slot) noexcept {
  if (registry == nullptr || slot == nullptr) return false;
  {
    MutexLock hold(&registry->mutex);
    const uint64_t i = find_slot(registry, slot);
    if (i == registry->count) return false;
    registry->entries[i].slot = nullptr;
    registry->entries[i].abandoned = 1;
    // Keeps 64 abandoned ids here, one more than register keeps before it grows.
    purge_abandoned(registry, kMaxAbandonedReplies);
  }
  // Dropped after the mutex is released; if this was the last reference, the slot and its payload
  // are freed here.
  reply_slot_release(slot);
  return true;
}

void reply_registry_remove(ReplyRegistry* registry, ReplySlot* slot) noexcept {
  if (registry == nullptr || slot == nullptr) return;
  {
    MutexLock hold(&registry->mutex);
    const uint64_t i = find_slot(registry, slot);
    if (i == registry->count) return;
    remove_at(registry, i);
  }
  reply_slot_release(slot);
}

void reply_registry_fail_all(ReplyRegistry* registry, const char* message) noexcept {
  if (registry == nullptr) return;
  MutexLock hold(&registry->mutex);
  for (uint64_t i = 0; i < registry->count; ++i) {
    ReplyEntry& e = registry->entries[i];
    rt_free(e.message_id);
    // Abandoned entries hold no slot and only lose their id.
    if (e.slot != nullptr) {
      reply_slot_complete(e.slot, ReplyKind::none, wire(DeadletterReason::runtime_stopped), nullptr, 0, message);
      reply_slot_release(e.slot);
    }
  }
  // The array and its capacity stay for later registrations.
  registry->count = 0;
}

void reply_registry_destroy(ReplyRegistry* registry) noexcept {
  if (registry == nullptr) return;
  reply_registry_fail_all(registry, "remote reply registry destroyed");
  MutexLock hold(&registry->mutex);
  rt_free(registry->entries);
  registry->entries = nullptr;
  registry->capacity = 0;
}

}  // namespace vorlet::v2
