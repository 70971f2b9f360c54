// The auth state a runtime holds: its credential table and the least role
// for each access kind, under a lock of its own, with the event log its
// decisions are recorded in and the run state that refuses them once the
// runtime has stopped. The runtime object keeps it, but only auth/ reads
// or changes its fields; the runtime's create and destroy call the two
// functions below.
#pragma once

#include <cstdint>

#include "base/mutex.h"

namespace vorlet::v2 {

struct EventLog;
struct RunState;

struct CredentialEntry;

struct AuthState {
  EventLog* events;     // bound by init; outlives the state
  const RunState* run;  // bound by init; outlives the state
  // A leaf: nothing else is taken while it is held (events are recorded
  // after it is released).
  Mutex mutex;
  CredentialEntry* credentials GUARDED_BY(mutex);  // owned; NULL when empty; replaced whole
  uint64_t credential_count GUARDED_BY(mutex);
  uint32_t observe_min_role GUARDED_BY(mutex);
  uint32_t control_min_role GUARDED_BY(mutex);
};

// A new runtime's state: no credentials, observe open to role none,
// control needing an operator; its events go to events.
void auth_state_init(AuthState* state, EventLog* events, const RunState* run) noexcept;

// Wipes and frees the credential table and leaves the table empty. Safe on
// a state that was never given a table.
void auth_state_clear(AuthState* state) noexcept;

}  // namespace vorlet::v2
