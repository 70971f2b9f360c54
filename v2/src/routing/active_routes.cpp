/*
 * Keeps the active route table: engine threads retain it under swap_, host reads under
 * host_readers_, and publish and clear swap the pointer with both held, host readers' first, so a
 * retain under either lock never races the drop of the reference it copies. publish files the
 * listen-host text under texts_mutex_ before the swap and returns the replaced reference.
 */
#include "routing/active_routes.h"

#include <utility>

namespace vorlet::v2 {

ActiveRoutes::ActiveRoutes() noexcept {
  const MutexLock hold(&texts_mutex_);
  listen_host_texts_.construct();
}

RouteTableRefPtr ActiveRoutes::acquire() const noexcept {
  const SpinLockHold hold(&swap_);
  return RouteTableRefPtr(route_table_ref_retain(active()));
}

RouteTableRefPtr ActiveRoutes::acquire_for_host() const noexcept {
  const MutexLock hold(&host_readers_);
  return RouteTableRefPtr(route_table_ref_retain(active()));
}

RouteTableRefPtr ActiveRoutes::publish(RouteTableRefPtr next, ListenHostTexts::node_type* host) noexcept {
  if (!host->empty()) {
    const MutexLock hold(&texts_mutex_);
    // When an equal text is kept already, insert refuses the node and hands it back in kept.node;
    // position names the kept text either way.
    auto kept = listen_host_texts_->insert(std::move(*host));
    *host = std::move(kept.node);  // the refused duplicate, if any
    next->listen_host = kept.position->c_str();
  }
  RouteTableRef* replaced;
  {
    const MutexLock readers(&host_readers_);
    const SpinLockHold hold(&swap_);
    replaced = active();
    const uint64_t generation = next->generation;
    active_.store(next.release(), std::memory_order_relaxed);  // the runtime's reference now
    generation_.store(generation, std::memory_order_release);
    present_.store(true, std::memory_order_release);
  }
  return RouteTableRefPtr(replaced);
}

size_t ActiveRoutes::kept_listen_hosts() const noexcept {
  const MutexLock hold(&texts_mutex_);
  return listen_host_texts_.live() ? listen_host_texts_->size() : 0;
}

void ActiveRoutes::clear() noexcept {
  RouteTableRef* dropped;
  {
    const MutexLock readers(&host_readers_);
    const SpinLockHold hold(&swap_);
    dropped = active();
    active_.store(nullptr, std::memory_order_relaxed);
  }
  // Released only after both locks are let go, since the last release frees a whole table.
  route_table_ref_release(dropped);
  const MutexLock hold(&texts_mutex_);
  listen_host_texts_.destroy();
}

}  // namespace vorlet::v2
