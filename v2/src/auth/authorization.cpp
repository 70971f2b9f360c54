/*
 * Decides whether a role may act, either by scope, comparing role and scope numbers directly, or
 * by access kind, comparing the role with the policy's minimum. authorization_check_access reads
 * the stopped state and the minimum in one locked section and records nothing; auth_context_check
 * pairs it with auth_record_authorization. authorization_check_scope checks for a stopped runtime
 * first, then consults the table, then records.
 */
#include "auth/authorization.h"

#include "auth/auth_state.h"
#include "engine/event_log.h"
#include "engine/run_state.h"

namespace vorlet::v2 {

// For example, role 2 with scope 3 gives forbidden, and with scope 2 gives ok.
AuthResultCode auth_scope_decision(uint32_t role, uint32_t scope) noexcept {
  // Each scope needs its own rank of role: viewer observes, operator also
  // controls, admin does everything; role none does nothing.
  return role >= scope ? AuthResultCode::ok : AuthResultCode::forbidden;
}

Status auth_authorize_scope(uint32_t role, uint32_t scope, AuthVerdict* out) noexcept {
  if (!auth_scope_valid(scope) || !auth_role_valid(role)) return Status::invalid_arg;
  *out = AuthVerdict{auth_scope_decision(role, scope), role};
  return Status::ok;
}

Status authorization_check_access(AuthState* auth, uint32_t role, uint32_t access, AuthVerdict* out) noexcept {
  if (!auth_role_valid(role) || !auth_access_valid(access)) return Status::invalid_arg;
  bool stopped = false;
  uint32_t minimum = 0;
  {
    MutexLock hold(&auth->mutex);
    stopped = auth->run->now() == RuntimeState::stopped;
    // Access was validated above, so any value other than observe selects the control minimum.
    minimum =
        access == static_cast<uint32_t>(AuthAccessKind::observe) ? auth->observe_min_role : auth->control_min_role;
  }
  // With the defaults (observe 0, control 2), role 1 observing is ok and role 1 controlling is
  // forbidden.
  if (stopped) {
    *out = kVerdictBadState;
  } else {
    *out = AuthVerdict{role >= minimum ? AuthResultCode::ok : AuthResultCode::forbidden, role};
  }
  return Status::ok;
}

void auth_record_authorization(AuthState* auth, AuthVerdict verdict, uint64_t value2) noexcept {
  if (verdict.code == AuthResultCode::ok) {
    event_log_record(auth->events, MonitorEventKind::authorization_accepted, 0, verdict.role, value2);
  } else if (verdict.code == AuthResultCode::forbidden) {
    event_log_record(auth->events, MonitorEventKind::authorization_denied, 0, verdict.role, value2);
  }
}

Status authorization_check_scope(AuthState* auth, uint32_t role, uint32_t scope, AuthVerdict* out) noexcept {
  // The run state is read here without taking the auth mutex.
  if (auth->run->now() == RuntimeState::stopped) {
    *out = kVerdictBadState;
    return Status::ok;
  }
  const Status s = auth_authorize_scope(role, scope, out);
  if (s != Status::ok) return s;
  // value2 carries the scope, where the access path passes the access kind.
  auth_record_authorization(auth, *out, scope);
  return Status::ok;
}

}  // namespace vorlet::v2
