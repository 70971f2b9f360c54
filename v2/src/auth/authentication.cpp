/*
 * Loads, summarizes and checks credentials. Validate and apply both build a checked copy with
 * auth_config_copy_validated. Validate frees that copy, while apply swaps it in under the lock so
 * the table and count change as one. authenticate matches principal and secret under the lock and
 * records the outcome afterwards. login turns that verdict into a context and a result.
 */
#include "auth/authentication.h"

#include <utility>

#include "auth/auth_state.h"
#include "auth/credentials.h"
#include "engine/event_log.h"
#include "engine/run_state.h"

namespace vorlet::v2 {

Status auth_config_validate(const AuthConfig* config) noexcept {
  CredentialEntry* table = nullptr;
  uint64_t count = 0;
  const Status s = auth_config_copy_validated(config, &table, &count);
  // The trial copy is freed whatever the status, so validation never keeps a table.
  credential_table_free(table, count);
  return s;
}

Status authentication_apply_config(AuthState* auth, const AuthConfig* config) noexcept {
  CredentialEntry* table = nullptr;
  uint64_t count = 0;
  const Status s = auth_config_copy_validated(config, &table, &count);
  if (s != Status::ok) return s;
  // The count is captured before the swap, because after the swap count holds the old table's
  // size.
  const uint64_t applied = count;
  bool stopped = false;
  {
    MutexLock hold(&auth->mutex);
    stopped = auth->run->now() == RuntimeState::stopped;
    if (!stopped) {
      // Afterwards table and count hold the old table, freed below.
      std::swap(table, auth->credentials);
      std::swap(count, auth->credential_count);
    }
  }
  // When stopped, table is still the new copy and is dropped here; otherwise it is the old table.
  credential_table_free(table, count);
  if (stopped) return Status::bad_state;
  event_log_record(auth->events, MonitorEventKind::auth_config_applied, 0, 0, applied);
  return Status::ok;
}

namespace {

// Byte offsets of the 48-byte summary, with bytes 12 to 15 reserved; the static_assert fails the
// build if the fields stop covering the struct.
constexpr FieldSpan kSummaryFields[] = {
    VORLET_FIELD_AT(AuthConfigSummary, struct_size, 0),
    VORLET_FIELD_AT(AuthConfigSummary, configured, 8),
    VORLET_RESERVED_AT(AuthConfigSummary, reserved, 12),
    VORLET_FIELD_AT(AuthConfigSummary, entries, 16),
    VORLET_FIELD_AT(AuthConfigSummary, viewers, 24),
    VORLET_FIELD_AT(AuthConfigSummary, operators, 32),
    VORLET_FIELD_AT(AuthConfigSummary, admins, 40),
};
static_assert(record_table_covers<AuthConfigSummary>(kSummaryFields, 48));

}  // namespace

void auth_config_summary_copy_out(const AuthConfigSummary& summary, AuthConfigSummary* out) noexcept {
  record_write(out, summary, kSummaryFields);
}

void authentication_config_summary(AuthState* auth, AuthConfigSummary* out) noexcept {
  MutexLock hold(&auth->mutex);
  auth_config_summary_copy_out(credential_table_summary(auth->credentials, auth->credential_count), out);
}

AuthVerdict authentication_authenticate(AuthState* auth, const char* principal, const char* secret) noexcept {
  uint32_t role = static_cast<uint32_t>(AuthRole::none);
  {
    MutexLock hold(&auth->mutex);
    // Returns before any match, so no event is recorded.
    if (auth->run->now() == RuntimeState::stopped) return kVerdictBadState;
    role = credential_table_match(auth->credentials, auth->credential_count, principal, secret);
  }
  if (role == static_cast<uint32_t>(AuthRole::none)) {
    // A denial records value1 1 and value2 0, while an acceptance records the matched role in
    // value1.
    event_log_record(auth->events, MonitorEventKind::authentication_denied, 0, 1, 0);
    return kVerdictUnauthorized;
  }
  event_log_record(auth->events, MonitorEventKind::authentication_accepted, 0, role, 0);
  return AuthVerdict{AuthResultCode::ok, role};
}

Status authentication_login(AuthState* auth, const char* principal, const char* secret, AuthContext* context_out,
                            AuthResult* result_out) noexcept {
  // The context is checked before authenticating, so a bad context leaves no authentication event.
  if (!auth_context_writable(context_out)) return Status::invalid_arg;
  const AuthVerdict verdict = authentication_authenticate(auth, principal, secret);
  // Both conditions are needed: a bad_state verdict, or a role that is not held, writes {0, 0}.
  const bool in = verdict.code == AuthResultCode::ok && auth_role_held(verdict.role);
  auth_context_write(context_out, in ? 1 : 0, in ? verdict.role : 0);
  auth_result_write(result_out, verdict);
  return Status::ok;
}

Status auth_context_clear(AuthContext* context) noexcept {
  if (context == nullptr || !auth_context_writable(context)) return Status::invalid_arg;
  auth_context_write(context, 0, 0);
  return Status::ok;
}

}  // namespace vorlet::v2
