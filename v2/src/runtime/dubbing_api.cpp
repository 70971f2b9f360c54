// Exported entry points of the dubbing-job registry.
#include "observe/dubbing_registry.h"
#include "runtime/runtime.h"
#include "vorlet_v2.h"

using namespace vorlet::v2;

extern "C" {

int32_t vorlet_v2_runtime_submit_dubbing_job(vorlet_v2_Runtime* runtime, const vorlet_v2_DubbingJobRequest* request,
                                             uint64_t* handle_out) {
  // Each dubbing call goes straight to the runtime's registry through dubbing_of, with no check of
  // its own.
  return to_c(dubbing_registry_submit_job(dubbing_of(runtime), request, handle_out));
}

int32_t vorlet_v2_runtime_publish_dubbing_job_update(vorlet_v2_Runtime* runtime,
                                                     const vorlet_v2_DubbingJobUpdate* update) {
  // Updates are judged by the registry.
  return to_c(dubbing_registry_publish_update(dubbing_of(runtime), update));
}

int32_t vorlet_v2_runtime_cancel_dubbing_job(vorlet_v2_Runtime* runtime, uint64_t handle) {
  // Cancelling takes only the handle.
  return to_c(dubbing_registry_cancel_job(dubbing_of(runtime), handle));
}

int32_t vorlet_v2_runtime_get_dubbing_job(vorlet_v2_Runtime* runtime, uint64_t handle,
                                          vorlet_v2_DubbingJobRecord* out) {
  // The job record is written to out by the registry.
  return to_c(dubbing_registry_get_job(dubbing_of(runtime), handle, out));
}

int32_t vorlet_v2_runtime_list_dubbing_jobs(vorlet_v2_Runtime* runtime, uint64_t* handles, uint64_t capacity,
                                            uint64_t* count_out) {
  // At most capacity handles are written; count_out comes from the registry.
  return to_c(dubbing_registry_list_jobs(dubbing_of(runtime), handles, capacity, count_out));
}

}  // extern "C"
