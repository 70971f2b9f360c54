/*
 * Validates, stores and reads the two minimum roles kept in AuthState. auth_policy_apply reuses
 * the validation and then writes both minima together under the auth mutex, so a locked reader
 * never sees one new and one old value. The event is recorded only after the lock is gone.
 */
#include "auth/auth_policy.h"

#include "auth/auth_state.h"
#include "engine/event_log.h"
#include "engine/run_state.h"

namespace vorlet::v2 {

Status auth_policy_validate(const AuthPolicy* policy) noexcept {
  if (policy == nullptr) return Status::invalid_arg;
  if (!auth_input_covers(policy, VORLET_FIELD(AuthPolicy, control_min_role))) return Status::invalid_arg;
  const uint32_t observe = policy->observe_min_role;
  const uint32_t control = policy->control_min_role;
  if (!auth_role_valid(observe)) return Status::invalid_arg;
  // Role none and viewer never reach control.
  if (control != static_cast<uint32_t>(AuthRole::operator_) && control != static_cast<uint32_t>(AuthRole::admin)) {
    return Status::invalid_arg;
  }
  // For example, observe 3 with control 2 is invalid_arg, so control never needs a lower role than
  // observe.
  if (control < observe) return Status::invalid_arg;
  return Status::ok;
}

Status auth_policy_apply(AuthState* auth, const AuthPolicy* policy) noexcept {
  if (auth_policy_validate(policy) != Status::ok) return Status::invalid_arg;
  const uint32_t observe = policy->observe_min_role;
  const uint32_t control = policy->control_min_role;
  {
    MutexLock hold(&auth->mutex);
    // A stopped runtime keeps its old minima and records nothing.
    if (auth->run->now() == RuntimeState::stopped) return Status::bad_state;
    auth->observe_min_role = observe;
    auth->control_min_role = control;
  }
  // value1 carries observe and value2 carries control.
  event_log_record(auth->events, MonitorEventKind::auth_policy_applied, 0, observe, control);
  return Status::ok;
}

AuthMinima auth_policy_get(AuthState* auth) noexcept {
  MutexLock hold(&auth->mutex);
  return AuthMinima{auth->observe_min_role, auth->control_min_role};
}

}  // namespace vorlet::v2
