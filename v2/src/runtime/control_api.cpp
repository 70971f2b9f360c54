// Exported control entry points: route snapshots and the overload policy.
#include "engine/control_apply.h"
#include "runtime/runtime.h"
#include "vorlet_v2.h"

using namespace vorlet::v2;

extern "C" {

// No pointer check here: the runtime goes through engine_of and the envelope straight to the
// control core.
int32_t vorlet_v2_runtime_apply_control_envelope(vorlet_v2_Runtime* runtime, const void* bytes, uint64_t length) {
  return to_c(control_apply_envelope(engine_of(runtime), bytes, length));
}

int32_t vorlet_v2_runtime_apply_control_snapshot(vorlet_v2_Runtime* runtime,
                                                 const vorlet_v2_RouteSnapshotDesc* snapshot) {
  // A null policy means the snapshot is applied with no overload policy.
  return to_c(control_apply_snapshot(engine_of(runtime), snapshot, nullptr));
}

int32_t vorlet_v2_runtime_apply_control_snapshot_with_policy(vorlet_v2_Runtime* runtime,
                                                             const vorlet_v2_RouteSnapshotDesc* snapshot,
                                                             const vorlet_v2_OverloadPolicyDesc* policy) {
  // Snapshot and overload policy go to the core in one call.
  return to_c(control_apply_snapshot(engine_of(runtime), snapshot, policy));
}

int32_t vorlet_v2_runtime_apply_overload_policy(vorlet_v2_Runtime* runtime,
                                                const vorlet_v2_OverloadPolicyDesc* policy) {
  // Only the overload policy changes; the routes stay.
  return to_c(control_apply_overload_policy(engine_of(runtime), policy));
}

}  // extern "C"
