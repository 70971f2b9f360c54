/*
 * Test-only accessors into a runtime's engine. They copy the event log under its mutex and take
 * one counted look at the active route table. They also publish an empty table or set the run
 * state under the runtime lock, without a full commit.
 */
#include "support/runtime_probe.h"

#include <mutex>

namespace vorlet::v2::test {

std::vector<MonitorEvent> recorded_events(Runtime* rt) {
  EventLog& log = *rt->engine.event_log;
  MutexLock hold(&log.mutex);
  std::vector<MonitorEvent> out;
  for (uint64_t i = 0; i < log.count; ++i) {
    // The newest entry sits just before head, so the oldest is count slots back. Adding
    // kEventLogEntries first keeps the unsigned sum from wrapping. If it were 8, with head 2 and
    // count 5, this reads slots 5, 6, 7, 0, 1.
    out.push_back(log.entries[(log.head + kEventLogEntries - log.count + i) % kEventLogEntries]);
  }
  return out;
}

uint64_t event_count(Runtime* rt) {
  EventLog& log = *rt->engine.event_log;
  MutexLock hold(&log.mutex);
  return log.last_seq;
}

ActiveTable active_table(Runtime* rt) {
  ActiveTable t;
  const RouteTableRefPtr ref = rt->engine.routes.acquire();
  t.present = rt->engine.routes.present();
  if (!ref) return t;
  t.ref = ref.get();
  t.routes = ref->table;
  t.route_count = ref->count;
  t.generation = ref->generation;
  t.listen_host = ref->listen_host;
  t.listen_port = ref->listen_port;
  t.refs = ref->refs.load() - 1;
  return t;
}

void publish_empty_table(Runtime* rt, uint64_t generation) {
  MutexLock hold(&rt->engine.runtime_lock);
  ListenHostTexts::node_type no_host;
  (void)rt->engine.routes.publish(RouteTableRefPtr(route_table_ref_adopt(nullptr, 0, generation)), &no_host);
}

size_t kept_listen_hosts(Runtime* rt) { return rt->engine.routes.kept_listen_hosts(); }

void set_state(Runtime* rt, RuntimeState state) {
  MutexLock hold(&rt->engine.runtime_lock);
  rt->engine.run.state = state;
}

}  // namespace vorlet::v2::test
