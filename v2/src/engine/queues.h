// The three rings between the data path's threads, each with the wake pair
// of its consumer and, for the job rings, the idle jobs their producer
// reuses. Each ring's own module pushes and takes (ingress.h,
// local_delivery.h, remote_admission.h, remote_outbound.h); create sizes
// them and destroy frees them.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/mutex.h"
#include "engine/jobs.h"
#include "engine/rings.h"
#include "engine/wake_pair.h"

namespace vorlet::v2 {

// Items from the submit call, the request pipe reader and the inbound
// remote request handler to the dispatcher. Pushed and taken without a
// lock (consumer_wait.h).
struct IngressQueue {
  IngressRing ring;
  WakePair wake;  // the dispatcher's
  // The ring position up to which every item has been taken and dispatched
  // to its end: stored (release) by the dispatcher after each batch. Equal
  // to the ring's write_index: nothing pushed so far is still on its way
  // (ingress_all_dispatched).
  alignas(64) std::atomic<uint64_t> dispatched_through;
};

// Jobs from the routers (the dispatcher, or one in its place:
// routing_in_place.h) to the local worker, without a lock.
struct LocalQueue {
  LocalRing ring;
  WakePair wake;  // the local worker's
  // Jobs pushed and not yet done with by the worker: raised before each
  // push (and lowered again when it is refused), lowered (release) once the
  // worker is done with a job. 0 means no job is queued or in the worker's
  // hands, so a frame a router writes to the pipe itself comes after every
  // one delivered before it (local_delivery_try_direct).
  alignas(64) std::atomic<uint64_t> jobs_outstanding;
  // Idle jobs for the routers to reuse, under the list's own (leaf) mutex.
  JobFreeList jobs;
};

// Jobs from the routers to the remote worker, under the queue's lock:
// admission and the remote worker's pop. Only leaves are taken under it:
// admission fails the jobs it drops once it has let go of it.
struct RemoteQueue {
  Mutex lock;
  JobRing<RemoteJob> ring GUARDED_BY(lock);
  WakePair wake;  // the remote worker's
  JobFreeList jobs;
};

}  // namespace vorlet::v2
