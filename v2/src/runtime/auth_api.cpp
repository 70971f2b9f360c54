// Exported entry points of the security calls.
#include "auth/auth_policy.h"
#include "auth/auth_records.h"
#include "auth/authentication.h"
#include "auth/authorization.h"
#include "engine/control_apply.h"
#include "runtime/gated_read.h"
#include "runtime/runtime.h"
#include "vorlet_v2.h"

using namespace vorlet::v2;

namespace {

// Writes a verdict the core produced when it returned ok.
int32_t write_verdict(Status s, const AuthVerdict& verdict, AuthResult* out) noexcept {
  // The verdict reaches out only when the core answered ok; on any other status out is left
  // untouched and only the converted status tells the caller what happened.
  if (s == Status::ok) auth_result_write(out, verdict);
  return to_c(s);
}

}  // namespace

extern "C" {

// Needs no runtime: config goes unchecked to auth_config_validate, so its answer, for a null
// pointer too, is the result.
int32_t vorlet_v2_runtime_validate_auth_config(const vorlet_v2_AuthConfig* config) {
  return to_c(auth_config_validate(config));
}

int32_t vorlet_v2_runtime_apply_auth_config(vorlet_v2_Runtime* runtime, const vorlet_v2_AuthConfig* config) {
  // Both pointers are refused here before the runtime's auth state is touched through from_handle.
  if (runtime == nullptr || config == nullptr) return to_c(Status::invalid_arg);
  return to_c(authentication_apply_config(&from_handle(runtime)->auth, config));
}

int32_t vorlet_v2_runtime_get_auth_config_summary(vorlet_v2_Runtime* runtime, vorlet_v2_AuthConfigSummary* out) {
  if (runtime == nullptr || out == nullptr) return to_c(Status::invalid_arg);
  // The summary call returns nothing to check, so once the pointers pass the answer is always ok.
  authentication_config_summary(&from_handle(runtime)->auth, out);
  return to_c(Status::ok);
}

int32_t vorlet_v2_runtime_get_auth_config_summary_with_auth_context(vorlet_v2_Runtime* runtime,
                                                                    const vorlet_v2_AuthContext* context,
                                                                    vorlet_v2_AuthConfigSummary* out,
                                                                    vorlet_v2_AuthResult* result) {
  // Observe access gates the read; a denied caller gets a summary copied out from a
  // default-constructed AuthConfigSummary rather than whatever out held.
  return auth_gated_read(
      runtime, context, out, result,
      [](Runtime* rt, vorlet_v2_AuthConfigSummary* o) {
        authentication_config_summary(&rt->auth, o);
        return Status::ok;
      },
      [](vorlet_v2_AuthConfigSummary* o) { auth_config_summary_copy_out(AuthConfigSummary{}, o); });
}

int32_t vorlet_v2_runtime_authenticate(vorlet_v2_Runtime* runtime, const char* principal, const char* secret,
                                       vorlet_v2_AuthResult* out) {
  if (runtime == nullptr || principal == nullptr || secret == nullptr || out == nullptr) {
    return to_c(Status::invalid_arg);
  }
  // The status is ok whatever the verdict: whether the credentials were accepted is told only
  // through out.
  auth_result_write(out, authentication_authenticate(&from_handle(runtime)->auth, principal, secret));
  return to_c(Status::ok);
}

int32_t vorlet_v2_runtime_login(vorlet_v2_Runtime* runtime, const char* principal, const char* secret,
                                vorlet_v2_AuthContext* context_out, vorlet_v2_AuthResult* result_out) {
  if (runtime == nullptr || principal == nullptr || secret == nullptr || context_out == nullptr ||
      result_out == nullptr) {
    return to_c(Status::invalid_arg);
  }
  // All five pointers are required; the status and both outs come from authentication_login.
  return to_c(authentication_login(&from_handle(runtime)->auth, principal, secret, context_out, result_out));
}

int32_t vorlet_v2_runtime_clear_auth_context(vorlet_v2_AuthContext* context) {
  // No runtime is involved; context is passed on unchecked.
  return to_c(auth_context_clear(context));
}

int32_t vorlet_v2_runtime_validate_auth_policy(const vorlet_v2_AuthPolicy* policy) {
  // Like the config validation, this needs no runtime and leaves a null policy to
  // auth_policy_validate.
  return to_c(auth_policy_validate(policy));
}

int32_t vorlet_v2_runtime_apply_auth_policy(vorlet_v2_Runtime* runtime, const vorlet_v2_AuthPolicy* policy) {
  // Only the runtime is checked here; policy, null included, is judged by auth_policy_apply.
  if (runtime == nullptr) return to_c(Status::invalid_arg);
  return to_c(auth_policy_apply(&from_handle(runtime)->auth, policy));
}

int32_t vorlet_v2_runtime_get_auth_policy(vorlet_v2_Runtime* runtime, vorlet_v2_AuthPolicy* out) {
  if (runtime == nullptr || out == nullptr) return to_c(Status::invalid_arg);
  // The minima are taken by value, so both roles written out come from one reading of the policy.
  const AuthMinima minima = auth_policy_get(&from_handle(runtime)->auth);
  auth_policy_write(out, minima.observe_min_role, minima.control_min_role);
  return to_c(Status::ok);
}

int32_t vorlet_v2_runtime_get_auth_policy_with_auth_context(vorlet_v2_Runtime* runtime,
                                                            const vorlet_v2_AuthContext* context,
                                                            vorlet_v2_AuthPolicy* out, vorlet_v2_AuthResult* result) {
  // On denial both roles are written as 0, so out never keeps the caller's earlier contents.
  return auth_gated_read(
      runtime, context, out, result,
      [](Runtime* rt, vorlet_v2_AuthPolicy* o) {
        const AuthMinima minima = auth_policy_get(&rt->auth);
        auth_policy_write(o, minima.observe_min_role, minima.control_min_role);
        return Status::ok;
      },
      [](vorlet_v2_AuthPolicy* o) { auth_policy_write(o, 0, 0); });
}

int32_t vorlet_v2_runtime_authorize_scope(uint32_t role, uint32_t scope, vorlet_v2_AuthResult* out) {
  if (out == nullptr) return to_c(Status::invalid_arg);
  // Zero-initialised, since write_verdict copies it out only on ok; this check uses no runtime
  // state.
  AuthVerdict verdict{};
  return write_verdict(auth_authorize_scope(role, scope, &verdict), verdict, out);
}

int32_t vorlet_v2_runtime_authorize_access(vorlet_v2_Runtime* runtime, uint32_t role, uint32_t access,
                                           vorlet_v2_AuthResult* out) {
  if (runtime == nullptr || out == nullptr) return to_c(Status::invalid_arg);
  AuthVerdict verdict{};
  // Unlike authorize_scope, this checks access against the runtime's own auth state.
  return write_verdict(authorization_check_access(&from_handle(runtime)->auth, role, access, &verdict), verdict, out);
}

int32_t vorlet_v2_runtime_authorize(vorlet_v2_Runtime* runtime, uint32_t role, uint32_t scope,
                                    vorlet_v2_AuthResult* out) {
  if (runtime == nullptr || out == nullptr) return to_c(Status::invalid_arg);
  AuthVerdict verdict{};
  // Scope checked against the runtime's auth state; the verdict is written only on ok.
  return write_verdict(authorization_check_scope(&from_handle(runtime)->auth, role, scope, &verdict), verdict, out);
}

int32_t vorlet_v2_runtime_authorize_context_access(vorlet_v2_Runtime* runtime, const vorlet_v2_AuthContext* context,
                                                   uint32_t access, vorlet_v2_AuthResult* out) {
  if (runtime == nullptr || context == nullptr || out == nullptr) return to_c(Status::invalid_arg);
  AuthVerdict verdict{};
  // The role comes from the context, not from the caller, and is checked for the requested access.
  return write_verdict(auth_context_check(&from_handle(runtime)->auth, context, access, &verdict), verdict, out);
}

int32_t vorlet_v2_runtime_apply_control_envelope_with_auth_context(vorlet_v2_Runtime* runtime,
                                                                   const vorlet_v2_AuthContext* context,
                                                                   const void* bytes, uint64_t length,
                                                                   vorlet_v2_AuthResult* result) {
  // An empty envelope is refused here, before any auth check runs.
  if (runtime == nullptr || context == nullptr || bytes == nullptr || length == 0 || result == nullptr) {
    return to_c(Status::invalid_arg);
  }
  Runtime* rt = from_handle(runtime);
  // Control access is required; the denial callback does nothing, since there is no out record to
  // blank, and the returned status is the gate's.
  return to_c(auth_gated_call(
      &rt->auth, context, AuthAccessKind::control, result,
      [&] { return control_apply_envelope(&rt->engine, bytes, length); }, [] {}));
}

int32_t vorlet_v2_runtime_apply_control_snapshot_with_auth_context(vorlet_v2_Runtime* runtime,
                                                                   const vorlet_v2_AuthContext* context,
                                                                   const vorlet_v2_RouteSnapshotDesc* snapshot,
                                                                   vorlet_v2_AuthResult* result) {
  if (runtime == nullptr || context == nullptr || snapshot == nullptr || result == nullptr) {
    return to_c(Status::invalid_arg);
  }
  Runtime* rt = from_handle(runtime);
  // Same gate as the envelope; no overload policy is passed with the snapshot.
  return to_c(auth_gated_call(
      &rt->auth, context, AuthAccessKind::control, result,
      [&] { return control_apply_snapshot(&rt->engine, snapshot, nullptr); }, [] {}));
}

}  // extern "C"
