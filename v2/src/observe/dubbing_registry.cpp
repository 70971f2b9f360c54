/*
 * Keeps the host's dubbing-job records in the registry's fixed slots and serves the exported
 * submit, update, cancel, get and list calls. Each exported change first builds a Change, which
 * reads the clock and, for submit and update, checks that the runtime has started, all before the
 * registry's lock is taken. The matching inner operation then runs under the lock, and noticed
 * gives the monitor its change notice whenever that operation returns ok. Updates are read into a
 * local copy through a field table, and job records are written out through another, so callers
 * whose declared sizes are shorter or longer than this build's structs still work.
 */
#include "observe/dubbing_registry.h"

#include <cstddef>
#include <cstring>

#include "base/record.h"
#include "base/text.h"
#include "engine/event_log.h"
#include "engine/run_state.h"

namespace vorlet::v2 {

// The request is read field by field from the caller's memory rather than through a field table,
// so its layout is pinned here: a 40-byte struct with the label and three text pointers at 8, 16,
// 24 and 32.
static_assert(sizeof(DubbingJobRequest) == 40);
static_assert(offsetof(DubbingJobRequest, submit_label) == 8);
static_assert(offsetof(DubbingJobRequest, submit_text_1) == 16);
static_assert(offsetof(DubbingJobRequest, submit_text_2) == 24);
static_assert(offsetof(DubbingJobRequest, submit_text_3) == 32);

// record_read copies only the fields the caller's declared size covers, so the offsets listed here
// must match the exported layout; the assert checks that the table spans all 56 bytes.
constexpr FieldSpan kJobUpdateFields[] = {
    VORLET_FIELD_AT(DubbingJobUpdate, struct_size, 0),
    VORLET_FIELD_AT(DubbingJobUpdate, handle, 8),
    VORLET_FIELD_AT(DubbingJobUpdate, state, 16),
    VORLET_FIELD_AT(DubbingJobUpdate, stage, 20),
    VORLET_FIELD_AT(DubbingJobUpdate, progress, 24),
    VORLET_PADDING_AT(28, 4),  // padding before the texts: never read
    VORLET_FIELD_AT(DubbingJobUpdate, status_reason, 32),
    VORLET_FIELD_AT(DubbingJobUpdate, status_text_1, 40),
    VORLET_FIELD_AT(DubbingJobUpdate, status_text_2, 48),
};
static_assert(record_table_covers<DubbingJobUpdate>(kJobUpdateFields, 56));

// The record's texts are inline arrays whose sizes follow from the offsets: the label takes 128
// bytes, texts 1 and 2 take 512 each, text 3 takes 64, the status reason 192, and the two status
// texts 512 each, which ends at 2488.
constexpr FieldSpan kJobRecordFields[] = {
    VORLET_FIELD_AT(DubbingJobRecord, struct_size, 0),
    VORLET_FIELD_AT(DubbingJobRecord, handle, 8),
    VORLET_FIELD_AT(DubbingJobRecord, state, 16),
    VORLET_FIELD_AT(DubbingJobRecord, stage, 20),
    VORLET_FIELD_AT(DubbingJobRecord, progress, 24),
    VORLET_FIELD_AT(DubbingJobRecord, cancel_requested, 28),
    VORLET_FIELD_AT(DubbingJobRecord, revision, 32),
    VORLET_FIELD_AT(DubbingJobRecord, created_ns, 40),
    VORLET_FIELD_AT(DubbingJobRecord, updated_ns, 48),
    VORLET_FIELD_AT(DubbingJobRecord, submit_label, 56),
    VORLET_FIELD_AT(DubbingJobRecord, submit_text_1, 184),
    VORLET_FIELD_AT(DubbingJobRecord, submit_text_2, 696),
    VORLET_FIELD_AT(DubbingJobRecord, submit_text_3, 1208),
    VORLET_FIELD_AT(DubbingJobRecord, status_reason, 1272),
    VORLET_FIELD_AT(DubbingJobRecord, status_text_1, 1464),
    VORLET_FIELD_AT(DubbingJobRecord, status_text_2, 1976),
};
static_assert(record_table_covers<DubbingJobRecord>(kJobRecordFields, 2488));

namespace {

// The offset of progress is 24, so the minimum is 28: a declared size must reach past handle,
// state, stage and progress.
constexpr uint64_t kUpdateMinSize = offsetof(DubbingJobUpdate, progress) + sizeof(uint32_t);
constexpr uint32_t kMaxProgress = 1000;

// Terminal jobs take no further update, and only terminal jobs may be evicted by take_slot.
bool is_terminal(uint32_t state) noexcept {
  return state == VORLET_V2_DUBBING_JOB_SUCCEEDED || state == VORLET_V2_DUBBING_JOB_FAILED ||
         state == VORLET_V2_DUBBING_JOB_CANCELLED;
}

// The whole field is cleared first, so no byte of an earlier, longer text
// survives behind the new terminator.
template <size_t N>
void set_text(char (&field)[N], const char* text) noexcept {
  std::memset(field, 0, N);
  text_copy_bounded(field, N, text);
}

// A free slot, or the terminal job changed longest ago; NULL when every
// slot holds a live job.
DubbingSlot* take_slot(DubbingRegistry* reg) noexcept REQUIRES(reg->mutex) {
  // Only this first pass counts a slot in; an evicted slot was already in use, so used_slots stays
  // the same.
  for (DubbingSlot& slot : reg->slots) {
    if (slot.in_use == 0) {
      ++reg->used_slots;
      return &slot;
    }
  }
  // Revisions come from one registry-wide counter, so the lowest revision among terminal jobs
  // marks the one changed longest ago.
  DubbingSlot* oldest = nullptr;
  for (DubbingSlot& slot : reg->slots) {
    if (!is_terminal(slot.job.state)) continue;
    if (oldest == nullptr || slot.job.revision < oldest->job.revision) oldest = &slot;
  }
  return oldest;
}

// The frame of every change: the clock and the state check before the
// registry's lock, then the change under it and, when it changed
// something, the monitor notice while the lock is still held.
class Change {
 public:
  Change(const DubbingRegistry* reg, MonotonicClock clock, bool needs_started) noexcept {
    // The clock is read first, so a clock failure is reported as io even when the runtime has not
    // started.
    if (clock(&now_) != 0) {
      refused_ = Status::io;
    } else if (needs_started && reg->run->now() != RuntimeState::started) {
      refused_ = Status::bad_state;
    }
  }
  // ok when the change may go ahead (at time now()), else why not.
  Status refused() const noexcept { return refused_; }
  uint64_t now() const noexcept { return now_; }

 private:
  uint64_t now_ = 0;
  Status refused_ = Status::ok;
};

// A change's outcome, with the monitor notice when it changed something.
Status noticed(DubbingRegistry* reg, Status s) noexcept REQUIRES(reg->mutex) {
  if (s == Status::ok) event_log_change_notice(reg->events);
  return s;
}

}  // namespace

void dubbing_registry_init(DubbingRegistry* reg, EventLog* events, const RunState* run) noexcept {
  if (reg == nullptr) return;
  reg->events = events;
  reg->run = run;
  MutexLock hold(&reg->mutex);
  reg->used_slots = 0;
  for (DubbingSlot& slot : reg->slots) slot = DubbingSlot{};
  reg->next_handle = 1;
  reg->next_revision = 1;
}

Status dubbing_registry_submit(DubbingRegistry* reg, const DubbingJobRequest* request, uint64_t now,
                               uint64_t* handle_out) noexcept {
  // The request has no optional tail: every field up to its full size must be covered.
  if (record_effective_size(record_read_declared(request), sizeof(DubbingJobRequest)) < sizeof(DubbingJobRequest)) {
    return Status::invalid_arg;
  }
  if (request->submit_text_1 == nullptr || request->submit_text_2 == nullptr || request->submit_text_3 == nullptr) {
    return Status::invalid_arg;
  }
  DubbingSlot* slot = take_slot(reg);
  if (slot == nullptr) return Status::would_block;

  // The whole slot is zeroed, so nothing from an evicted job survives in the new record.
  std::memset(slot, 0, sizeof *slot);
  slot->in_use = 1;
  DubbingJobRecord& job = slot->job;
  // next_handle starts at 1, so handle 0 is never issued; dubbing_registry_find relies on this and
  // treats 0 as no handle.
  job.handle = reg->next_handle++;
  job.state = VORLET_V2_DUBBING_JOB_QUEUED;
  job.stage = VORLET_V2_DUBBING_STAGE_PREFLIGHT;
  job.revision = reg->next_revision++;
  job.created_ns = now;
  job.updated_ns = now;
  text_copy_bounded(job.submit_label, sizeof job.submit_label, request->submit_label);
  text_copy_bounded(job.submit_text_1, sizeof job.submit_text_1, request->submit_text_1);
  text_copy_bounded(job.submit_text_2, sizeof job.submit_text_2, request->submit_text_2);
  text_copy_bounded(job.submit_text_3, sizeof job.submit_text_3, request->submit_text_3);
  *handle_out = job.handle;
  return Status::ok;
}

Status dubbing_registry_update(DubbingRegistry* reg, const DubbingJobUpdate* update, uint64_t now) noexcept {
  const uint64_t declared = record_read_declared(update);
  // A declared size of 0 passes this check; any other size below 28 is refused.
  if (declared != 0 && declared < kUpdateMinSize) return Status::invalid_arg;
  DubbingJobUpdate in{};  // uncovered text pointers count as NULL
  record_read(update, in, kJobUpdateFields);
  if (in.handle == 0 || in.progress > kMaxProgress) return Status::invalid_arg;
  DubbingSlot* slot = dubbing_registry_find(reg, in.handle);
  if (slot == nullptr || is_terminal(slot->job.state)) return Status::bad_state;

  DubbingJobRecord& job = slot->job;
  job.state = in.state;
  job.stage = in.stage;
  job.progress = in.progress;
  job.updated_ns = now;
  // Every accepted update takes a new revision, which moves the job to the front of the list
  // order.
  job.revision = reg->next_revision++;
  set_text(job.status_reason, in.status_reason);
  set_text(job.status_text_1, in.status_text_1);
  set_text(job.status_text_2, in.status_text_2);
  return Status::ok;
}

Status dubbing_registry_cancel(DubbingRegistry* reg, uint64_t handle, uint64_t now) noexcept {
  DubbingSlot* slot = dubbing_registry_find(reg, handle);
  if (slot == nullptr) return Status::bad_state;
  DubbingJobRecord& job = slot->job;
  if (job.state == VORLET_V2_DUBBING_JOB_SUCCEEDED || job.state == VORLET_V2_DUBBING_JOB_FAILED) {
    return Status::bad_state;
  }
  // Cancelling a job that is already cancelled returns ok without a new revision or a new time.
  if (job.state == VORLET_V2_DUBBING_JOB_CANCELLED) return Status::ok;
  job.cancel_requested = 1;
  job.state = VORLET_V2_DUBBING_JOB_CANCELLED;
  job.updated_ns = now;
  job.revision = reg->next_revision++;
  set_text(job.status_reason, "cancelled_by_host");
  return Status::ok;
}

DubbingSlot* dubbing_registry_find(DubbingRegistry* reg, uint64_t handle) noexcept {
  if (handle == 0) return nullptr;
  for (DubbingSlot& slot : reg->slots) {
    if (slot.in_use != 0 && slot.job.handle == handle) return &slot;
  }
  return nullptr;
}

Status dubbing_registry_copy_job(DubbingRegistry* reg, uint64_t handle, DubbingJobRecord* out) noexcept {
  const DubbingSlot* slot = dubbing_registry_find(reg, handle);
  if (slot == nullptr) return Status::bad_state;
  // record_write applies the caller's size prefix to out, using the table above to decide which
  // fields fit.
  record_write(out, slot->job, kJobRecordFields);
  return Status::ok;
}

void dubbing_registry_list(const DubbingRegistry* reg, uint64_t* handles, uint64_t capacity,
                           uint64_t* count_out) noexcept {
  // The count is used_slots, which can exceed capacity; only the handles are limited by capacity.
  if (count_out != nullptr) *count_out = reg->used_slots;
  if (handles == nullptr || capacity == 0) return;
  // Each pick takes the largest revision below the previous pick's;
  // revisions are unique, so this walks the jobs newest change first.
  uint64_t below = UINT64_MAX;
  // Each pass scans all the slots, so filling capacity handles costs capacity times the slot
  // count. For example, with revisions 9, 7 and 3 and a capacity of 2, the output is the handles
  // of 9 and then 7.
  for (uint64_t written = 0; written < capacity; ++written) {
    const DubbingSlot* pick = nullptr;
    for (const DubbingSlot& slot : reg->slots) {
      if (slot.in_use == 0 || slot.job.revision >= below) continue;
      if (pick == nullptr || slot.job.revision > pick->job.revision) pick = &slot;
    }
    if (pick == nullptr) return;
    handles[written] = pick->job.handle;
    below = pick->job.revision;
  }
}

Status dubbing_registry_submit_job(DubbingRegistry* reg, const DubbingJobRequest* request, uint64_t* handle_out,
                                   MonotonicClock clock) noexcept {
  if (reg == nullptr || request == nullptr || handle_out == nullptr) return Status::invalid_arg;
  // Submit and update need a started runtime; cancel passes false, so it also works on a created
  // or stopped runtime.
  const Change change(reg, clock, true);
  if (change.refused() != Status::ok) return change.refused();
  MutexLock hold(&reg->mutex);
  return noticed(reg, dubbing_registry_submit(reg, request, change.now(), handle_out));
}

Status dubbing_registry_publish_update(DubbingRegistry* reg, const DubbingJobUpdate* update,
                                       MonotonicClock clock) noexcept {
  if (reg == nullptr || update == nullptr) return Status::invalid_arg;
  const Change change(reg, clock, true);
  if (change.refused() != Status::ok) return change.refused();
  MutexLock hold(&reg->mutex);
  return noticed(reg, dubbing_registry_update(reg, update, change.now()));
}

Status dubbing_registry_cancel_job(DubbingRegistry* reg, uint64_t handle, MonotonicClock clock) noexcept {
  if (reg == nullptr || handle == 0) return Status::invalid_arg;
  const Change change(reg, clock, false);
  if (change.refused() != Status::ok) return change.refused();
  MutexLock hold(&reg->mutex);
  return noticed(reg, dubbing_registry_cancel(reg, handle, change.now()));
}

// Reads take no clock reading and skip the state check, so they work in every runtime state.
Status dubbing_registry_get_job(DubbingRegistry* reg, uint64_t handle, DubbingJobRecord* out) noexcept {
  if (reg == nullptr || out == nullptr || handle == 0) return Status::invalid_arg;
  MutexLock hold(&reg->mutex);
  return dubbing_registry_copy_job(reg, handle, out);
}

Status dubbing_registry_list_jobs(DubbingRegistry* reg, uint64_t* handles, uint64_t capacity,
                                  uint64_t* count_out) noexcept {
  if (reg == nullptr) return Status::invalid_arg;
  MutexLock hold(&reg->mutex);
  dubbing_registry_list(reg, handles, capacity, count_out);
  return Status::ok;
}

}  // namespace vorlet::v2
