/*
 * Sets up and tears down an AuthState. Init binds the log and run state, then installs an empty
 * table and the default minima under the lock. Clear frees the table and leaves it empty.
 */
#include "auth/auth_state.h"

#include "auth/auth_records.h"
#include "auth/credentials.h"

namespace vorlet::v2 {

void auth_state_init(AuthState* state, EventLog* events, const RunState* run) noexcept {
  state->events = events;
  state->run = run;
  // events and run are written before the lock because they are not guarded by it.
  MutexLock hold(&state->mutex);
  state->credentials = nullptr;
  state->credential_count = 0;
  state->observe_min_role = static_cast<uint32_t>(AuthRole::none);
  state->control_min_role = static_cast<uint32_t>(AuthRole::operator_);
}

void auth_state_clear(AuthState* state) noexcept {
  // Each secret is wiped before it is freed.
  MutexLock hold(&state->mutex);
  credential_table_free(state->credentials, state->credential_count);
  state->credentials = nullptr;
  state->credential_count = 0;
}

}  // namespace vorlet::v2
