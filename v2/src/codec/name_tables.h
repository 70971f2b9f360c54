// The lower-case name of every code and flag that crosses the flat
// interface, one table per set. A code table is indexed by the value less
// the set's first value; a single-flag table by the value (route and
// endpoint flags, whose 0 is "none") or by the bit's position (health and
// feature flags). NULL in a table names nothing.
//
// The tables are here, rather than inside names_api.cpp that exports them,
// so that the owner of each enumeration can assert that its table names
// every value up to its last: the codec's own codes are checked beside the
// tables (names_api.cpp), the event log's in event_log.cpp, above the
// codec.
#pragma once

namespace vorlet::v2::names {

inline constexpr const char* kStatus[] = {"closed", "would_block", "io", "stale_generation",
                                          "bad_state", "nomem", "invalid_arg", "ok"};
inline constexpr const char* kRuntimeState[] = {"created", "started", "stopped"};
inline constexpr const char* kOverloadMode[] = {"reject", "drop_expired_first", "drop_one_way_first"};
inline constexpr const char* kRouteStrategy[] = {"unspecified", "single_owner", "weighted_round_robin",
                                                 "rendezvous_hash"};
inline constexpr const char* kQueueScope[] = {"ingress", "local_delivery", "remote_outbound"};
inline constexpr const char* kQueueRejectDetail[] = {"none", "queue_full", "remote_reply_reserve"};
inline constexpr const char* kAuthRole[] = {"none", "viewer", "operator", "admin"};
inline constexpr const char* kAuthScope[] = {"observe", "control", "admin"};
inline constexpr const char* kAuthAccessKind[] = {"observe", "control"};
inline constexpr const char* kAuthResultCode[] = {"ok", "unauthorized", "forbidden", "bad_request", "bad_state"};
inline constexpr const char* kDubbingJobState[] = {"none", "queued", "running", "succeeded", "failed", "cancelled"};
inline constexpr const char* kDubbingJobStage[] = {"none", "preflight", "asr", "translation", "tts", "mux", "publish"};
inline constexpr const char* kMonitorEventKind[] = {
    "started", "stopped", "control_applied", "control_rejected", "queue_rejected",
    "endpoint_unavailable", "remote_response_forwarded", "remote_deadletter_forwarded",
    "remote_reply_timeout", "late_remote_reply_dropped", "remote_transport_failed",
    "auth_config_applied", "authentication_accepted", "authentication_denied",
    "authorization_accepted", "authorization_denied", "auth_policy_applied"};
inline constexpr const char* kDeadletterReason[] = {
    "unspecified", "no_active_snapshot", "route_miss", "no_responsible_host", "queue_rejected",
    "local_handoff_failed", "delivery_failed", "remote_transport_failed", "runtime_stopped",
    "invalid_envelope", "endpoint_unavailable", "remote_reply_timeout", "locality_mismatch",
    "expired_before_delivery", "one_way_dropped_by_policy"};
// By value: 0 is "none", a value of several bits has no name.
inline constexpr const char* kRouteFlag[] = {"none", "prefer_local"};
inline constexpr const char* kEndpointFlag[] = {"none", "local", "unavailable"};

// Index i names bit 1 << i.
inline constexpr const char* kHealthFlag[] = {"process_alive", "runtime_started", "control_snapshot_present",
                                              "dataplane_ready", "transport_probe_only",
                                              "remote_outbound_saturated", "drained_route_present"};
inline constexpr const char* kFeatureFlag[] = {
    "request_pipe", "control_pipe", "monitor", "native_submit", "control_json",
    "remote_transport", "jemalloc", "delivered_request_pipe", "dubbing_jobs",
    "topology_snapshot", "monitor_snapshot", "event_log", "auth_types", "auth_config",
    "auth_gate", "auth_policy", "auth_context", "route_catalog", "auth_control_apply",
    "auth_observe_read", "auth_discovery_read", "auth_status_read", "auth_security_read"};

}  // namespace vorlet::v2::names
