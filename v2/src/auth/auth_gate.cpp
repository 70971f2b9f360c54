/*
 * Turns a caller's AuthContext into a verdict for one access kind. auth_context_check validates
 * the access kind and the context, and answers an unauthenticated context directly. Otherwise it
 * asks authorization_check_access and records the outcome. auth_gate_pass writes that verdict into
 * the caller's result and reduces it to a yes or no.
 */
#include "auth/auth_gate.h"

#include "auth/authorization.h"

namespace vorlet::v2 {

Status auth_context_check(AuthState* auth, const AuthContext* context, uint32_t access, AuthVerdict* out) noexcept {
  if (!auth_access_valid(access)) return Status::invalid_arg;
  if (!auth_input_covers(context, VORLET_FIELD(AuthContext, role))) return Status::invalid_arg;
  const uint32_t authenticated = context->authenticated;
  const uint32_t role = context->role;
  // Only 0 and 1 are accepted, so a value of 2 is invalid_arg rather than being treated as true.
  if (authenticated > 1) return Status::invalid_arg;
  if (authenticated == 0) {
    *out = kVerdictUnauthorized;
    return Status::ok;
  }
  // The role is checked only once authenticated is 1, so an unauthenticated context with any role
  // still gets unauthorized.
  if (!auth_role_held(role)) return Status::invalid_arg;
  const Status s = authorization_check_access(auth, role, access, out);
  if (s != Status::ok) return s;
  // A bad_state verdict reaches this point too; auth_record_authorization skips it.
  auth_record_authorization(auth, *out, access);
  return Status::ok;
}

Status auth_gate_pass(AuthState* auth, const AuthContext* context, AuthAccessKind access, AuthResult* result,
                      bool* allowed) noexcept {
  *allowed = false;
  // allowed was cleared first, so every early return leaves the call denied.
  AuthVerdict verdict{};
  const Status s = auth_context_check(auth, context, static_cast<uint32_t>(access), &verdict);
  if (s != Status::ok) return s;
  auth_result_write(result, verdict);
  *allowed = verdict.code == AuthResultCode::ok;
  return Status::ok;
}

}  // namespace vorlet::v2
