// The routes of a runtime: the active route table, published.
//
// A snapshot commit builds a RouteTableRef (route_table_ref.h) and
// publishes it here at once; the dispatcher, failover and every getter
// retain the one they find and read it for as long as they like, without
// runtime_lock. A retain holds a lock for a few instructions, never over a
// call, so no reader can hold up a commit, the dispatcher or another
// reader for longer than that, whatever it does with the table it took.
//
// The engine's threads and the host's readers retain under two locks:
// a host thread that reads in a loop holds its lock often, and when it is
// preempted while it holds it, whoever waits for that lock waits until it
// runs again, which on a busy machine can be milliseconds. The engine's
// threads never take the host readers' lock, so a routing envelope never
// waits for a host's read. A commit takes both, the host readers' first.
//
// Commits are serialized by runtime_lock (control_apply.cpp); the locks
// here come after it and after every other lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "base/in_place.h"
#include "base/mutex.h"
#include "routing/route_table_ref.h"

namespace vorlet::v2 {

// Every listen-host text a commit installed. Kept until destroy, so that a
// pointer to the active listen host that was handed out never dangles when
// a later commit replaces it; a text is kept once however often it comes
// back. A node-based set: a text never moves once in it, a commit finds its
// text without scanning them all, and the node it links in was allocated
// before the commit took runtime_lock.
using ListenHostTexts = std::set<std::string, std::less<>>;

namespace test {
struct ActiveRoutesProbe;
}

class ActiveRoutes {
 public:
  ActiveRoutes() noexcept;
  ActiveRoutes(const ActiveRoutes&) = delete;
  ActiveRoutes& operator=(const ActiveRoutes&) = delete;
  ~ActiveRoutes() { clear(); }

  // The active table, retained; NULL before the first commit. For the
  // engine's threads.
  RouteTableRefPtr acquire() const noexcept;

  // The same, for a host's read (statistics, health, configuration,
  // snapshots): under the host readers' lock, never the engine's.
  RouteTableRefPtr acquire_for_host() const noexcept;

  // Makes `next` (not NULL, its listen port set) the active table, its
  // listen host the kept text equal to the one in `host` (none for an
  // empty node; a node whose text is kept already is left in `host`, to be
  // freed with it), and hands back the reference to the table it replaces
  // (NULL the first time): the caller releases it once it holds no lock,
  // for the last release frees a whole table. Allocates nothing.
  RouteTableRefPtr publish(RouteTableRefPtr next, ListenHostTexts::node_type* host) noexcept;

  // Whether a commit has published a table, and the active generation (0
  // before the first commit); each is one atomic load.
  bool present() const noexcept { return present_.load(std::memory_order_acquire); }
  uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  // How many listen-host texts are kept.
  size_t kept_listen_hosts() const noexcept;

  // Drops the active table and the kept texts (destroy).
  void clear() noexcept;

 private:
  // The tests hold a lock as a holder that lost its core would.
  friend struct test::ActiveRoutesProbe;

  // Loaded under either lock and stored with both held, so that the
  // reference it holds outlasts any retain made under one of them. Atomic
  // only because no single lock guards it.
  RouteTableRef* active() const noexcept { return active_.load(std::memory_order_relaxed); }

  // The host readers': held for one retain, or a commit's swap. A waiter
  // sleeps: its holder may be a host thread that has lost its core. On a
  // cache line of its own, so that taking it writes nothing the engine's
  // threads read.
  alignas(64) mutable Mutex host_readers_ ACQUIRED_BEFORE(swap_);
  // The engine's threads': held for the swap or one retain; a spinning
  // waiter never waits long, since only the engine's threads and commits
  // take it.
  alignas(64) mutable SpinLock swap_;
  std::atomic<RouteTableRef*> active_{nullptr};  // holds one reference
  std::atomic<bool> present_{false};
  std::atomic<uint64_t> generation_{0};
  // Taken by commits and destroy only, never with swap_ held: the readers
  // read the texts through their table, not the set.
  // In a slot of its own, so that the runtime object keeps a standard
  // layout.
  mutable Mutex texts_mutex_;
  InPlace<ListenHostTexts> listen_host_texts_ GUARDED_BY(texts_mutex_);
};

}  // namespace vorlet::v2
