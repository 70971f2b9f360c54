// The three rings between the data path's threads, each with the wake pair
// of its consumer and, for the job rings, the idle jobs their producer
// reuses:
//  - the ingress ring: items from the submit call, the request pipe reader
//    and the inbound remote request handler to the dispatcher;
//  - the local delivery ring: jobs from whoever routes an envelope to the
//    local worker;
//  - the remote outbound ring: jobs from remote admission to the remote
//    worker (both under the remote queue's lock, since admission may take
//    queued jobs out).
// The first two are SlotRings, which producers push onto without a lock;
// the third is a Ring, whose producers serialise on the queue's lock
// (sync/rings.h). Each ring's own module pushes and takes (ingress.h,
// local_delivery.h, remote_admission.h, remote_outbound.h) through
// queue_wait.h; create sizes them and destroy frees them.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/mutex.h"
#include "engine/jobs.h"
#include "sync/rings.h"
#include "sync/wake_pair.h"

namespace vorlet::v2 {

// A slot a producer gave up after its claim: an empty value (a SlotRing's
// vacancy, or an empty slot a Ring's owner left).
inline bool ring_vacancy(const IngressItem& item) noexcept { return item.frame == nullptr; }
template <class Job>
bool ring_vacancy(const Job* job) noexcept {
  return job == nullptr;
}

// The ingress ring holds its items by value; the job rings hold pointers,
// so that admission can move a job without copying it. Every producer of
// the runtime pushes onto the ingress ring, from any core, so each of its
// slots has a cache line of its own. The local ring is pushed by whoever
// routes an envelope: the dispatcher, or a thread routing in its place (a
// submit call's own dispatch, the TCP listener's inbound handler), which
// stands in only while the dispatcher is idle; its pushes seldom come from
// two cores at once, so its slots are packed.
using IngressRing = SlotRing<IngressItem, 64>;
using LocalRing = SlotRing<LocalJob*>;
template <class Job>
using JobRing = Ring<Job*>;

// Items from the submit call, the request pipe reader and the inbound
// remote request handler to the dispatcher. Pushed and taken without a
// lock (sync/consumer_wait.h).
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
