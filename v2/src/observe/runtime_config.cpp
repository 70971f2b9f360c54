/*
 * Builds the configuration record a host reads: the creation options, the engine's limits and run
 * state, the active route table's generation and listen address, and both the configured and the
 * live overload policies. runtime_config_get takes runtime_lock and retains the published table.
 * It passes that table to runtime_config_collect, which fills a full local record, and
 * runtime_config_copy_out then writes that record into the caller's through kConfigFields. collect
 * must run under runtime_lock, as its declaration requires.
 */
#include "observe/runtime_config.h"

#include <cstddef>

#include "base/record.h"
#include "engine/engine.h"

namespace vorlet::v2 {

// The configuration record, one row per field in the order of the public
// header and at its offsets; runtime_config_collect sets each written one.
constexpr FieldSpan kConfigFields[] = {
    VORLET_FIELD_AT(RuntimeConfig, struct_size, 0),
    VORLET_FIELD_AT(RuntimeConfig, option_text_a, 8),
    VORLET_FIELD_AT(RuntimeConfig, option_text_b, 16),
    VORLET_FIELD_AT(RuntimeConfig, option_flag, 24),
    VORLET_FIELD_AT(RuntimeConfig, queue_capacity, 28),
    VORLET_FIELD_AT(RuntimeConfig, max_frame_bytes, 32),
    VORLET_FIELD_AT(RuntimeConfig, aux_batch, 40),
    VORLET_FIELD_AT(RuntimeConfig, state, 48),
    VORLET_FIELD_AT(RuntimeConfig, snapshot_present, 52),
    VORLET_FIELD_AT(RuntimeConfig, active_generation, 56),
    VORLET_FIELD_AT(RuntimeConfig, route_count, 64),
    VORLET_FIELD_AT(RuntimeConfig, local_listen_host, 72),
    VORLET_FIELD_AT(RuntimeConfig, local_listen_port, 80),
    VORLET_RESERVED_AT(RuntimeConfig, reserved0, 82),
    VORLET_FIELD_AT(RuntimeConfig, configured_ingress_mode, 84),
    VORLET_FIELD_AT(RuntimeConfig, configured_local_delivery_mode, 88),
    VORLET_FIELD_AT(RuntimeConfig, configured_remote_outbound_mode, 92),
    VORLET_FIELD_AT(RuntimeConfig, configured_reply_reserve_slots, 96),
    VORLET_FIELD_AT(RuntimeConfig, ingress_mode, 104),
    VORLET_FIELD_AT(RuntimeConfig, local_delivery_mode, 108),
    VORLET_FIELD_AT(RuntimeConfig, remote_outbound_mode, 112),
    VORLET_RESERVED_AT(RuntimeConfig, reserved1, 116),
    VORLET_FIELD_AT(RuntimeConfig, reply_reserve_slots, 120),
};
// Fails to compile unless the rows, the reserved ones included, cover the record's 128 bytes.
static_assert(record_table_covers<RuntimeConfig>(kConfigFields, 128));

RuntimeConfig runtime_config_collect(const Engine* eng, const CreateOptions& options,
                                     const RouteTableRef* active) noexcept {
  RuntimeConfig c{};
  // The full size is set here; the table used in copy_out decides how much of the record reaches
  // the caller.
  c.struct_size = sizeof(RuntimeConfig);
  // These copy the option pointers, not the texts they point at.
  c.option_text_a = options.option_text_a;
  c.option_text_b = options.option_text_b;
  c.option_flag = options.option_flag;
  c.queue_capacity = eng->limits.queue_capacity;
  c.max_frame_bytes = eng->limits.max_frame_bytes;
  c.aux_batch = eng->limits.aux_batch;
  c.state = static_cast<uint32_t>(eng->run.state.load(std::memory_order_acquire));
  // With no published table, every snapshot field reads as zero or NULL: snapshot_present 0,
  // generation 0, no routes, no host and port 0.
  c.snapshot_present = active != nullptr ? 1 : 0;
  c.active_generation = active != nullptr ? active->generation : 0;
  c.route_count = active != nullptr ? active->count : 0;
  c.local_listen_host = active != nullptr ? active->listen_host : nullptr;
  c.local_listen_port = active != nullptr ? active->listen_port : 0;
  // The configured_ fields come from plain engine members, while the four live ones below are
  // atomics read now, so the record can show a policy different from the one it was set up with.
  c.configured_ingress_mode = eng->configured_ingress_mode;
  c.configured_local_delivery_mode = eng->configured_local_delivery_mode;
  c.configured_remote_outbound_mode = eng->configured_remote_outbound_mode;
  c.configured_reply_reserve_slots = eng->configured_reply_reserve_slots;
  // Each of these is a separate relaxed load, so the four live values need not come from one
  // instant.
  c.ingress_mode = eng->ingress_mode.load(std::memory_order_relaxed);
  c.local_delivery_mode = eng->local_delivery_mode.load(std::memory_order_relaxed);
  c.remote_outbound_mode = eng->remote_outbound_mode.load(std::memory_order_relaxed);
  c.reply_reserve_slots = eng->reply_reserve_slots.load(std::memory_order_relaxed);
  return c;
}

Status runtime_config_copy_out(const RuntimeConfig& source, RuntimeConfig* out) noexcept {
  if (out == nullptr) return Status::invalid_arg;
  record_write(out, source, kConfigFields);
  return Status::ok;
}

void runtime_config_get(Engine* eng, const CreateOptions& options, RuntimeConfig* out) noexcept {
  MutexLock hold(&eng->runtime_lock);
  // The table is retained while runtime_lock is held, so the table and the run state that collect
  // reads come from the same locked section.
  const RouteTableRefPtr active = eng->routes.acquire_for_host();
  runtime_config_copy_out(runtime_config_collect(eng, options, active.get()), out);
}

}  // namespace vorlet::v2
