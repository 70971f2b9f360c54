// Exported entry points of the configuration, statistics and health reads.
#include "observe/runtime_config.h"
#include "observe/runtime_health.h"
#include "observe/runtime_stats.h"
#include "runtime/gated_read.h"
#include "runtime/runtime.h"
#include "vorlet_v2.h"

using namespace vorlet::v2;

namespace {

// The plain readers cannot fail; as gated reads they answer ok.
Status config_read(Runtime* rt, RuntimeConfig* out) noexcept {
  // Config needs the create options as well as the engine, so this reader takes the whole Runtime
  // rather than only its engine.
  runtime_config_get(&rt->engine, rt->options, out);
  return Status::ok;
}
Status stats_read(Runtime* rt, RuntimeStats* out) noexcept {
  runtime_stats_get(&rt->engine, out);
  return Status::ok;
}
Status health_read(Runtime* rt, RuntimeHealth* out) noexcept {
  runtime_health_get(&rt->engine, out);
  return Status::ok;
}

}  // namespace

extern "C" {

// A NULL runtime or NULL out is refused before the handle is converted. config_read always answers
// ok, so its status is dropped and ok is returned.
int32_t vorlet_v2_runtime_get_config(vorlet_v2_Runtime* runtime, vorlet_v2_RuntimeConfig* out) {
  if (runtime == nullptr || out == nullptr) return to_c(Status::invalid_arg);
  (void)config_read(from_handle(runtime), out);
  return to_c(Status::ok);
}

int32_t vorlet_v2_runtime_get_stats(vorlet_v2_Runtime* runtime, vorlet_v2_RuntimeStats* out) {
  if (runtime == nullptr || out == nullptr) return to_c(Status::invalid_arg);
  // engine_of yields &rt->engine here, because runtime was already checked to be non-NULL. This is
  // the same read stats_read performs, called directly.
  runtime_stats_get(engine_of(runtime), out);
  return to_c(Status::ok);
}

int32_t vorlet_v2_runtime_get_health(vorlet_v2_Runtime* runtime, vorlet_v2_RuntimeHealth* out) {
  if (runtime == nullptr || out == nullptr) return to_c(Status::invalid_arg);
  runtime_health_get(engine_of(runtime), out);
  return to_c(Status::ok);
}

int32_t vorlet_v2_runtime_get_config_with_auth_context(vorlet_v2_Runtime* runtime, const vorlet_v2_AuthContext* context,
                                                       vorlet_v2_RuntimeConfig* out, vorlet_v2_AuthResult* result) {
  // auth_gated_read gets two callables: config_read, which fills out with the real configuration,
  // and a lambda that copies a value-initialised RuntimeConfig into out, giving the caller an
  // empty configuration.
  return auth_gated_read(runtime, context, out, result, config_read,
                         [](RuntimeConfig* o) { runtime_config_copy_out(RuntimeConfig{}, o); });
}

int32_t vorlet_v2_runtime_get_stats_with_auth_context(vorlet_v2_Runtime* runtime, const vorlet_v2_AuthContext* context,
                                                      vorlet_v2_RuntimeStats* out, vorlet_v2_AuthResult* result) {
  // The same pattern as the gated config read, with an empty RuntimeStats as the fallback
  // contents.
  return auth_gated_read(runtime, context, out, result, stats_read,
                         [](RuntimeStats* o) { stats_copy_out(RuntimeStats{}, o); });
}

int32_t vorlet_v2_runtime_get_health_with_auth_context(vorlet_v2_Runtime* runtime, const vorlet_v2_AuthContext* context,
                                                       vorlet_v2_RuntimeHealth* out, vorlet_v2_AuthResult* result) {
  // Health has a named empty filler, so it is passed directly instead of being wrapped in a
  // lambda.
  return auth_gated_read(runtime, context, out, result, health_read, health_copy_out_empty);
}

}  // extern "C"
