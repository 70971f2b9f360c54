/*
 * Derives the health record from a HealthSource. health_source_collect reads the run state, the
 * retained route table, the host handles, the TCP adapter and the remote-outbound ring under
 * runtime_lock. health_flags_from_source turns those facts into flag bits, and health_copy_out
 * writes state, flags and generation through kHealthFields. Because collection and flag derivation
 * are separate, the monitor snapshot gathers the same source and gets the same flags.
 */
#include "observe/runtime_health.h"

#include <cstddef>

#include "base/record.h"
#include "engine/engine.h"
#include "engine/host_pipes.h"
#include "engine/limits.h"
#include "tcp/tcp_adapter.h"

namespace vorlet::v2 {

namespace {

// The record's four fields at their public offsets; write_health copies through these rows only.
constexpr FieldSpan kHealthFields[] = {
    VORLET_FIELD_AT(RuntimeHealth, struct_size, 0),
    VORLET_FIELD_AT(RuntimeHealth, state, 8),
    VORLET_FIELD_AT(RuntimeHealth, flags, 12),
    VORLET_FIELD_AT(RuntimeHealth, generation, 16),
};
static_assert(record_table_covers<RuntimeHealth>(kHealthFields, 24));

void write_health(const RuntimeHealth& full, RuntimeHealth* out) noexcept { record_write(out, full, kHealthFields); }

}  // namespace

HealthSource health_source_collect(const Engine* eng, const RouteTableRef* active) noexcept {
  HealthSource h{};
  h.state = static_cast<uint32_t>(eng->run.state.load(std::memory_order_acquire));
  h.generation = active != nullptr ? active->generation : 0;
  h.snapshot_present = active != nullptr ? 1 : 0;
  h.handles_open = host_handles_is_open(&eng->host_handles) ? 1 : 0;
  h.transport_probe_only = tcp_adapter_is_stopped(eng->tcp_adapter) ? 1 : 0;
  // Capacity uses the same ring-slot rule as the statistics record, so saturation is judged
  // against the capacity that record reports.
  h.remote_outbound_capacity = limit_ring_slots(eng->limits.queue_capacity);
  h.remote_outbound_depth = eng->counters.load(Counter::remote_outbound_depth);
  h.drained_route_present = active != nullptr && active->drained > 0 ? 1 : 0;
  return h;
}

uint32_t health_flags_from_source(const HealthSource* source) noexcept {
  if (source == nullptr) return 0;
  const bool started = source->state == static_cast<uint32_t>(RuntimeState::started);
  // PROCESS_ALIVE is set for every non-NULL source; every other bit depends on the source.
  uint32_t flags = VORLET_V2_HEALTH_PROCESS_ALIVE;
  if (started) flags |= VORLET_V2_HEALTH_RUNTIME_STARTED;
  if (source->snapshot_present != 0) flags |= VORLET_V2_HEALTH_CONTROL_SNAPSHOT_PRESENT;
  // Example: a started runtime with a snapshot but with handles not yet taken gets RUNTIME_STARTED
  // and CONTROL_SNAPSHOT_PRESENT but not DATAPLANE_READY.
  if (started && source->snapshot_present != 0 && source->handles_open != 0) {
    flags |= VORLET_V2_HEALTH_DATAPLANE_READY;
  }
  if (source->transport_probe_only != 0) flags |= VORLET_V2_HEALTH_TRANSPORT_PROBE_ONLY;
  // A zero capacity never counts as saturated. Otherwise a depth of 8 against a capacity of 8
  // already sets the flag, since the test is >=.
  if (source->remote_outbound_capacity != 0 && source->remote_outbound_depth >= source->remote_outbound_capacity) {
    flags |= VORLET_V2_HEALTH_REMOTE_OUTBOUND_SATURATED;
  }
  if (source->drained_route_present != 0) flags |= VORLET_V2_HEALTH_DRAINED_ROUTE_PRESENT;
  return flags;
}

Status health_copy_out(const HealthSource* source, RuntimeHealth* out) noexcept {
  if (source == nullptr || out == nullptr) return Status::invalid_arg;
  RuntimeHealth full{};
  full.struct_size = sizeof(RuntimeHealth);
  full.state = source->state;
  full.flags = health_flags_from_source(source);
  full.generation = source->generation;
  write_health(full, out);
  return Status::ok;
}

// RuntimeHealth{} has struct_size 0 as well, so every field written is zero.
void health_copy_out_empty(RuntimeHealth* out) noexcept { write_health(RuntimeHealth{}, out); }

void runtime_health_get(Engine* eng, RuntimeHealth* out) noexcept {
  MutexLock hold(&eng->runtime_lock);
  const RouteTableRefPtr active = eng->routes.acquire_for_host();
  const HealthSource source = health_source_collect(eng, active.get());
  health_copy_out(&source, out);
}

}  // namespace vorlet::v2
