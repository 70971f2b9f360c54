// The data path of one runtime: the parts its threads share, each a type of
// the module that owns it. The runtime object holds one engine beside the
// auth state, the dubbing registry, the create options, the inbound handler
// and the thread table; the data path's threads, control and the observers
// take the engine, or only the part they use (the counters, the event log,
// the limits, a queue).
//
// The locks of a runtime, in the one order they are taken (a lock may be
// taken while those above it are held, never the other way round); the
// clang build checks each against the fields it guards:
//  1. runtime_lock: the lifecycle (start, stop and the state they write),
//     the configured overload policy, the taking of the host handles; it
//     serializes the snapshot commits. Nothing on the data path takes it.
//  2. remote.lock: the remote outbound ring (admission and the remote
//     worker's pop). Only leaves are taken under it: admission fails the
//     jobs it drops once it has let go of it.
//  3. The reply registry's mutex, then a reply slot's (reply_registry.h);
//     stop fails the pending replies under runtime_lock.
//  4. The auth state's mutex (auth/auth_state.h) and the dubbing registry's
//     (observe/dubbing_state.h), each its subsystem's own, held beside the
//     engine in the runtime object.
//  5. Leaves, never held while another lock is taken: a consumer's wake
//     mutex (the ring's lock is let go before it), the event log's, each
//     pipe queue's, each job free list's, the active routes' locks (but
//     that a commit holds their host readers' lock while it takes their
//     swap lock), the TCP adapter's handler lock, and the process-wide
//     ones (frame pool depots, monitor registrations, log sink).
// The ingress and local delivery rings have no lock (sync/rings.h,
// sync/consumer_wait.h). Members that can fail to construct sit in InPlace
// slots so that teardown can run on a half-built object.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/in_place.h"
#include "base/mutex.h"
#include "engine/counters.h"
#include "engine/event_log.h"
#include "engine/host_pipes.h"
#include "engine/limits.h"
#include "engine/pipe_queue.h"
#include "engine/queues.h"
#include "engine/reply_registry.h"
#include "engine/router_rules.h"
#include "engine/run_state.h"
#include "routing/active_routes.h"
#include "sync/pipe_waiter.h"

namespace vorlet::v2 {

struct FrameSplitter;
struct LocalDeliveryAdapter;
struct TcpAdapter;

struct alignas(64) Engine {
  // The lifecycle's, the configured policy's and the host handle set's; it
  // serializes the snapshot commits (the active table itself is read
  // without it). See the lock order above.
  Mutex runtime_lock ACQUIRED_BEFORE(remote.lock);

  // ---- the lifecycle's flags ----
  RunState run;

  // ---- limits, fixed at create ----
  Limits limits;

  // ---- overload policy: configured, then in force ----
  uint32_t configured_ingress_mode GUARDED_BY(runtime_lock);
  uint32_t configured_local_delivery_mode GUARDED_BY(runtime_lock);
  uint32_t configured_remote_outbound_mode GUARDED_BY(runtime_lock);
  uint64_t configured_reply_reserve_slots GUARDED_BY(runtime_lock);
  // Read without runtime_lock by admission, hence atomic.
  std::atomic<uint32_t> ingress_mode;
  std::atomic<uint32_t> local_delivery_mode;
  std::atomic<uint32_t> remote_outbound_mode;
  std::atomic<uint64_t> reply_reserve_slots;

  // ---- host handle set ----
  HostHandleSet host_handles;

  // ---- local delivery adapter and TCP adapter ----
  // Owned; the gate, open only from start to stop.
  LocalDeliveryAdapter* local_adapter;
  TcpAdapter* tcp_adapter;  // owned; created idle with the runtime
  // The remote worker's: set when the requester of the relay in flight
  // gives up, which ends its exchange. Owned; made by start, freed by the
  // stop or the failed start that joined the worker.
  platform::Event* relay_cut;

  // ---- pipe frame readers and their waiters (from start to stop) ----
  // The readers are owned; made by start on the runtime's read ends of the
  // request and control pipes, destroyed by stop (or destroy). Each waiter
  // belongs to its reader thread; start, stop and destroy only start, wake
  // (while armed) and stop them.
  //
  // Each splitter holds what its reader has taken out of the pipe and not
  // handed on yet: up to 64 KiB of whole frames, then at most the start of
  // one more. What stop (and destroy, which ends the readers the same way)
  // does with it:
  //  - request_reader: its thread hands on every whole frame before it
  //    ends, without reading on, and each becomes a reason-8 deadletter
  //    ("runtime stopped before enqueue"), as a frame read while stopping
  //    does; the runtime took it out of the pipe, so it answers for it.
  //  - control_reader: whole frames not applied by then are not applied,
  //    and nothing is counted or recorded for them. A control frame has no
  //    answer to the host but its apply's event and counters, and stop
  //    ends the control reader before it reads on; frames read ahead go as
  //    those still in the pipe go, so a host sees each control frame it
  //    wrote before stop either applied (or rejected) or not at all.
  //  - a frame only partly read, in either: it is no frame without its
  //    rest, which is still in the pipe, so it goes with the pipe too.
  // What either never read stays in the pipe; stop closes the read ends
  // and destroys both splitters, which releases the rest.
  FrameSplitter* request_reader;
  FrameSplitter* control_reader;
  PipeWaiter request_waiter;
  PipeWaiter control_waiter;

  // ---- queues: rings with their wake pairs, host-bound pipe queues ----
  IngressQueue ingress;
  LocalQueue local;
  RemoteQueue remote;
  // Indexed by HostPipe: delivered-request, response, deadletter.
  InPlace<PipeQueue> pipe_queues[kHostPipeCount];

  // ---- routers in the dispatcher's place (routing_in_place.h) ----
  StandIns stand_ins;

  // ---- gauges and counters ----
  alignas(64) Counters counters;

  // ---- event log, with its doorbell ----
  InPlace<EventLog> event_log;

  // ---- active snapshot ----
  // The active route table with its generation and listen address,
  // published by commits (under runtime_lock) and read without it.
  ActiveRoutes routes;

  // ---- reply registry ----
  InPlace<ReplyRegistry> reply_registry;
};

}  // namespace vorlet::v2
