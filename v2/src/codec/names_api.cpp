// Exported names of every code and flag set.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "codec/codes.h"
#include "codec/name_tables.h"
#include "codec/names.h"
#include "vorlet_v2.h"

namespace {

// A dense table indexed from `first`; outside it `fallback`.
template <size_t N>
const char* lookup(const char* const (&table)[N], int64_t value, int64_t first, const char* fallback) {
  // Offsets the value by the set's first code, in 64 bits so neither a negative status nor a large
  // unsigned value wraps: for kStatus, first is -7, so -7 gives index 0 ("closed") and 0 gives
  // index 7 ("ok").
  const int64_t index = value - first;
  // A value below first or past the table's end falls back rather than reading outside the array.
  if (index < 0 || index >= static_cast<int64_t>(N)) return fallback;
  return table[index] != nullptr ? table[index] : fallback;
}

// The fallback for code sets; the flag lookups below return NULL instead, so an unnamed flag reads
// as no name rather than as a name.
constexpr const char* kUnknown = "unknown";

using namespace vorlet::v2::names;
using vorlet::v2::kLastDeadletterReason;
using vorlet::v2::kLastEndpointFlag;
using vorlet::v2::kLastRouteFlag;
using vorlet::v2::kLastRouteStrategy;
using vorlet::v2::wire;

// The codec's own codes, each named up to its last value (the event log's
// are checked in event_log.cpp).
static_assert(std::size(kDeadletterReason) == static_cast<size_t>(wire(kLastDeadletterReason)) + 1,
              "every deadletter reason has its name");
// Each table's size must be its last value plus one, so adding a value without its name fails to
// compile.
static_assert(std::size(kRouteStrategy) == static_cast<size_t>(wire(kLastRouteStrategy)) + 1,
              "every route strategy has its name");
static_assert(std::size(kRouteFlag) == static_cast<size_t>(kLastRouteFlag) + 1, "every route flag has its name");
static_assert(std::size(kEndpointFlag) == static_cast<size_t>(kLastEndpointFlag) + 1,
              "every endpoint flag has its name");

// Bits in the order their names are formatted, which is not bit order: 0x20000 comes after 0x400,
// and 0x20 and 0x40 come last.
constexpr uint32_t kFeatureOrder[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x80, 0x100, 0x200,
                                      0x400, 0x20000, 0x800, 0x1000, 0x2000, 0x4000, 0x8000,
                                      0x10000, 0x40000, 0x80000, 0x100000, 0x200000, 0x400000,
                                      0x20, 0x40};
constexpr uint32_t kHealthOrder[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40};

// An order table lists each bit its name table names exactly once, and no
// other: a flag named and left out of its order would never be formatted.
template <size_t kNames, size_t kOrder>
constexpr bool orders_every_name(const char* const (&)[kNames], const uint32_t (&order)[kOrder]) {
  uint32_t seen = 0;
  for (const uint32_t bit : order) {
    // Refuses zero, a value with several bits, a bit at or beyond the table's width (1 << 23 for
    // the feature names) and a bit already seen.
    if (bit == 0 || (bit & (bit - 1)) != 0 || bit >= (uint64_t{1} << kNames) || (seen & bit) != 0) return false;
    seen |= bit;
  }
  // Since every entry is a distinct bit below 1 << kNames, equal counts mean every named bit
  // appears.
  return kOrder == kNames;
}
static_assert(orders_every_name(kFeatureFlag, kFeatureOrder), "the feature order lists every feature flag once");
static_assert(orders_every_name(kHealthFlag, kHealthOrder), "the health order lists every health flag once");

// A single-bit name; NULL for 0, for several bits and for bits past the table.
template <size_t N>
const char* single_bit(const char* const (&table)[N], uint32_t flag) {
  // flag & (flag - 1) clears the lowest set bit, so any remainder means several bits: 0x6 & 0x5 =
  // 0x4, giving NULL.
  if (flag == 0 || (flag & (flag - 1)) != 0) return nullptr;
  // flag is nonzero here, as __builtin_ctz requires; 0x10 gives bit 4.
  const int bit = __builtin_ctz(flag);
  return bit < static_cast<int>(N) ? table[bit] : nullptr;
}

}  // namespace

extern "C" {

const char* vorlet_v2_status_name(int32_t status) { return lookup(kStatus, status, -7, kUnknown); }
const char* vorlet_v2_runtime_state_name(uint32_t state) { return lookup(kRuntimeState, state, 0, kUnknown); }
const char* vorlet_v2_overload_mode_name(uint32_t mode) { return lookup(kOverloadMode, mode, 0, kUnknown); }
const char* vorlet_v2_route_strategy_name(uint32_t strategy) {
  return lookup(kRouteStrategy, strategy, 0, kUnknown);
}
// Scopes start at 1, so 1 names "ingress" and 0 falls back to "unknown"; the auth scope, access
// kind and monitor event kind lookups likewise start at 1.
const char* vorlet_v2_monitor_queue_scope_name(uint32_t scope) { return lookup(kQueueScope, scope, 1, kUnknown); }
const char* vorlet_v2_monitor_queue_reject_detail_name(uint32_t detail) {
  return lookup(kQueueRejectDetail, detail, 0, kUnknown);
}
const char* vorlet_v2_runtime_auth_role_name(uint32_t role) { return lookup(kAuthRole, role, 0, kUnknown); }
const char* vorlet_v2_runtime_auth_scope_name(uint32_t scope) { return lookup(kAuthScope, scope, 1, kUnknown); }
const char* vorlet_v2_runtime_auth_access_kind_name(uint32_t access_kind) {
  return lookup(kAuthAccessKind, access_kind, 1, kUnknown);
}
const char* vorlet_v2_runtime_auth_result_code_name(uint32_t code) {
  return lookup(kAuthResultCode, code, 0, kUnknown);
}
const char* vorlet_v2_dubbing_job_state_name(uint32_t state) { return lookup(kDubbingJobState, state, 0, kUnknown); }
const char* vorlet_v2_dubbing_job_stage_name(uint32_t stage) { return lookup(kDubbingJobStage, stage, 0, kUnknown); }
const char* vorlet_v2_monitor_event_kind_name(uint32_t kind) { return lookup(kMonitorEventKind, kind, 1, kUnknown); }
const char* vorlet_v2_deadletter_reason_name(uint32_t reason) {
  return lookup(kDeadletterReason, reason, 0, kUnknown);
}
// Route and endpoint flags are looked up by value, so a combination such as 3 lies past the table
// and gives NULL.
const char* vorlet_v2_route_flag_name(uint32_t flag) { return lookup(kRouteFlag, flag, 0, nullptr); }
const char* vorlet_v2_endpoint_flag_name(uint32_t flag) { return lookup(kEndpointFlag, flag, 0, nullptr); }
// Health and feature flags are looked up by bit position, through single_bit.
const char* vorlet_v2_health_flag_name(uint32_t flag) { return single_bit(kHealthFlag, flag); }
const char* vorlet_v2_runtime_feature_flag_name(uint32_t flag) { return single_bit(kFeatureFlag, flag); }

// The feature order table and its namer go to format_flag_list together.
uint64_t vorlet_v2_format_runtime_feature_flags(uint32_t flags, char* buffer, uint64_t capacity) {
  return vorlet::v2::format_flag_list(flags, buffer, capacity, kFeatureOrder, std::size(kFeatureOrder),
                                      vorlet_v2_runtime_feature_flag_name);
}

uint64_t vorlet_v2_format_health_flags(uint32_t flags, char* buffer, uint64_t capacity) {
  return vorlet::v2::format_flag_list(flags, buffer, capacity, kHealthOrder, std::size(kHealthOrder),
                                      vorlet_v2_health_flag_name);
}

}  // extern "C"
