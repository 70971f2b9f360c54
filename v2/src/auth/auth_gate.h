// The auth gate: the one check in front of every ..._with_auth_context
// call. The gate trusts the role a context carries; it does not look the
// role up in the credential table again.
#pragma once

#include <cstdint>

#include "auth/auth_records.h"
#include "base/status.h"

namespace vorlet::v2 {

struct AuthState;

// The check behind vorlet_v2_runtime_authorize_context_access, in its
// order: invalid_arg for a bad access kind or a malformed context (declared
// 1 to 15 bytes, authenticated above 1, or authenticated with a role
// outside 1 to 3); an unauthenticated context gives {unauthorized, 0} and
// no event; otherwise the role against the policy for access, recorded as
// authorization_accepted or _denied (value1 role, value2 access), except a
// stopped runtime's {bad_state, 0}, which records nothing. auth and context
// must not be NULL.
Status auth_context_check(AuthState* auth, const AuthContext* context, uint32_t access, AuthVerdict* out) noexcept;

// The gate of a ..._with_auth_context call. invalid_arg leaves result
// untouched; otherwise the verdict is written into result and *allowed says
// whether the call may run. Every pointer must be present.
Status auth_gate_pass(AuthState* auth, const AuthContext* context, AuthAccessKind access, AuthResult* result,
                      bool* allowed) noexcept;

// A whole gated call: the gate, then run() when allowed (its status is
// returned) or deny() when not (0 is returned; deny empties the output of a
// reader and does nothing for an apply). The caller has checked every
// pointer.
template <class Run, class Deny>
Status auth_gated_call(AuthState* auth, const AuthContext* context, AuthAccessKind access, AuthResult* result, Run run,
                       Deny deny) noexcept {
  bool allowed = false;
  const Status s = auth_gate_pass(auth, context, access, result, &allowed);
  if (s != Status::ok) return s;
  if (!allowed) {
    deny();
    return Status::ok;
  }
  return run();
}

}  // namespace vorlet::v2
