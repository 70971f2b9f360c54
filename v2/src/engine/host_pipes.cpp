#include "engine/host_pipes.h"

#include <cstddef>
#include <iterator>
#include <new>

#include "base/alloc.h"
#include "base/mutex.h"
#include "base/record.h"
#include "codec/frame_io.h"
#include "platform/pipe.h"

namespace vorlet::v2 {

static_assert(sizeof(vorlet_v2_HostHandles) == 40);
static_assert(offsetof(vorlet_v2_HostHandles, flags) == 8);
static_assert(offsetof(vorlet_v2_HostHandles, request_write_fd) == 12);
static_assert(offsetof(vorlet_v2_HostHandles, response_read_fd) == 16);
static_assert(offsetof(vorlet_v2_HostHandles, deadletter_read_fd) == 20);
static_assert(offsetof(vorlet_v2_HostHandles, control_write_fd) == 24);
static_assert(offsetof(vorlet_v2_HostHandles, monitor_read_fd) == 28);
static_assert(offsetof(vorlet_v2_HostHandles, delivered_read_fd) == 32);

namespace {

constexpr uint64_t kHostHandlesMinSize = 28;
constexpr uint64_t kHostHandlesMonitorSize = 32;
constexpr uint64_t kHostHandlesDeliveredSize = 36;
constexpr unsigned char kWakeByte = 0x01;

struct RegistrationList {
  Mutex mutex;  // also guards every next link; taken by consume to clear pending
  MonitorRegistration* head GUARDED_BY(mutex);
};

constinit RegistrationList g_registrations{};

void registration_link(MonitorRegistration* reg) noexcept {
  MutexLock hold(&g_registrations.mutex);
  reg->next = g_registrations.head;
  g_registrations.head = reg;
}

void registration_unlink(MonitorRegistration* reg) noexcept {
  MutexLock hold(&g_registrations.mutex);
  for (MonitorRegistration** p = &g_registrations.head; *p != nullptr; p = &(*p)->next) {
    if (*p == reg) {
      *p = reg->next;
      return;
    }
  }
}

MonitorRegistration* registration_new(int32_t host_read_fd) noexcept {
  void* block = rt_calloc(1, sizeof(MonitorRegistration));
  if (block == nullptr) return nullptr;
  auto* reg = ::new (block) MonitorRegistration{};
  reg->host_read_fd = host_read_fd;
  reg->pending.store(0, std::memory_order_relaxed);
  reg->next = nullptr;
  return reg;
}

void registration_free(MonitorRegistration* reg) noexcept {
  if (reg == nullptr) return;
  reg->~MonitorRegistration();
  rt_free(reg);
}

// One wake byte on the non-blocking monitor write end.
Status pipe_write_wake_byte(int32_t fd) noexcept {
  uint64_t written = 0;
  return platform::pipe_write(fd, &kWakeByte, 1, nullptr, 0, &written);
}

// Reads everything waiting; the status is that of the read that ended it.
Status pipe_drain(int32_t fd, uint64_t* total) noexcept {
  unsigned char scratch[256];
  *total = 0;
  for (;;) {
    uint64_t got = 0;
    int32_t eof = 0;
    const Status s = pipe_read_nonblocking(fd, scratch, sizeof scratch, &got, &eof);
    if (s != Status::ok) return s;
    *total += got;
  }
}

// The pipes an open makes, in the order it makes them: where the set keeps
// the runtime's end, where the host's end is written back, which end the
// runtime keeps, and when the pipe is made.
enum class PipeWanted { always, delivered, monitor };

struct HostPipeSpec {
  std::atomic<int32_t> HostHandleSet::*runtime_end;
  int32_t vorlet_v2_HostHandles::*host_end;
  bool runtime_reads;  // the host writes into it
  PipeWanted wanted;
};

constexpr HostPipeSpec kHostPipeSpecs[] = {
    {&HostHandleSet::request_read_fd, &vorlet_v2_HostHandles::request_write_fd, true, PipeWanted::always},
    {&HostHandleSet::control_read_fd, &vorlet_v2_HostHandles::control_write_fd, true, PipeWanted::always},
    {&HostHandleSet::delivered_write_fd, &vorlet_v2_HostHandles::delivered_read_fd, false, PipeWanted::delivered},
    {&HostHandleSet::response_write_fd, &vorlet_v2_HostHandles::response_read_fd, false, PipeWanted::always},
    {&HostHandleSet::deadletter_write_fd, &vorlet_v2_HostHandles::deadletter_read_fd, false, PipeWanted::always},
    // Last, so that its descriptor is published last (host_handles_open).
    {&HostHandleSet::monitor_write_fd, &vorlet_v2_HostHandles::monitor_read_fd, false, PipeWanted::monitor},
};
constexpr size_t kHostPipeSpecCount = std::size(kHostPipeSpecs);
constexpr size_t kMonitorPipe = kHostPipeSpecCount - 1;
static_assert(kHostPipeSpecs[kMonitorPipe].runtime_end == &HostHandleSet::monitor_write_fd);

// Both ends of every pipe one open made (-1 where none was), closed all
// together when a later step fails.
struct MadePipes {
  int32_t runtime_ends[kHostPipeSpecCount];
  int32_t host_ends[kHostPipeSpecCount];

  MadePipes() noexcept {
    for (size_t i = 0; i < kHostPipeSpecCount; ++i) runtime_ends[i] = host_ends[i] = -1;
  }
  void close_all() noexcept {
    for (size_t i = 0; i < kHostPipeSpecCount; ++i) {
      platform::fd_close(runtime_ends[i]);
      platform::fd_close(host_ends[i]);
      runtime_ends[i] = host_ends[i] = -1;
    }
  }
};

// Makes one pipe of the table. The runtime's write ends never block: a
// producer can try a frame straight on a host-bound pipe and queue it when
// there is no room (the writer threads wait for room with a poll), and the
// doorbell must never stall a runtime thread (a full monitor pipe gives
// would_block). Each end is its own file description: the host's ends stay
// blocking.
Status make_pipe(const HostPipeSpec& spec, int32_t* runtime_end, int32_t* host_end) noexcept {
  if (host_pipe_create(runtime_end, host_end, spec.runtime_reads) != Status::ok) return Status::io;
  if (!spec.runtime_reads && platform::fd_set_nonblocking(*runtime_end) != Status::ok) return Status::io;
  return Status::ok;
}

}  // namespace

Status host_pipe_create(int32_t* runtime_end, int32_t* host_end, bool runtime_reads) noexcept {
  int32_t r = -1;
  int32_t w = -1;
  *runtime_end = -1;
  *host_end = -1;
  const Status s = platform::pipe_create(&r, &w);
  if (s != Status::ok) return Status::io;
  *runtime_end = runtime_reads ? r : w;
  *host_end = runtime_reads ? w : r;
  return Status::ok;
}

void fd_close_reset(std::atomic<int32_t>* fd) noexcept {
  platform::fd_close(fd->exchange(-1, std::memory_order_acq_rel));
}

void host_handles_init(HostHandleSet* set) noexcept {
  for (const HostPipeSpec& spec : kHostPipeSpecs) (set->*spec.runtime_end).store(-1, std::memory_order_relaxed);
  set->monitor_enabled.store(0, std::memory_order_relaxed);
  set->monitor_registration = nullptr;
  set->delivered_enabled = 0;
  set->opened = 0;
}

Status host_handles_open(HostHandleSet* set, vorlet_v2_HostHandles* handles) noexcept {
  if (set == nullptr || handles == nullptr) return Status::invalid_arg;
  // This record's minimum differs from the general rule: the four
  // always-present descriptors must fit.
  const uint64_t eff = record_effective_size(record_read_declared(handles), sizeof(vorlet_v2_HostHandles));
  if (eff < kHostHandlesMinSize) return Status::invalid_arg;
  const uint32_t flags_in = handles->flags;
  const bool want_monitor = (flags_in & VORLET_V2_HOST_HANDLE_MONITOR_PIPE) != 0 && eff >= kHostHandlesMonitorSize;
  const bool want_delivered = (flags_in & VORLET_V2_HOST_HANDLE_DELIVERED_PIPE) != 0;
  if (want_delivered && eff < kHostHandlesDeliveredSize) return Status::invalid_arg;
  if (set->opened != 0) return Status::bad_state;

  MadePipes made;
  for (size_t i = 0; i < kHostPipeSpecCount; ++i) {
    const HostPipeSpec& spec = kHostPipeSpecs[i];
    if ((spec.wanted == PipeWanted::delivered && !want_delivered) ||
        (spec.wanted == PipeWanted::monitor && !want_monitor)) {
      continue;
    }
    if (make_pipe(spec, &made.runtime_ends[i], &made.host_ends[i]) != Status::ok) {
      made.close_all();
      return Status::io;
    }
  }
  MonitorRegistration* reg = nullptr;
  if (want_monitor) {
    reg = registration_new(made.host_ends[kMonitorPipe]);
    if (reg == nullptr) {
      made.close_all();
      return Status::nomem;
    }
    registration_link(reg);
  }

  set->monitor_registration = reg;
  set->monitor_enabled.store(want_monitor ? 1 : 0, std::memory_order_relaxed);
  set->delivered_enabled = want_delivered ? 1 : 0;
  set->opened = 1;
  // The monitor's end is published last: a doorbell that sees the
  // descriptor sees the registration too.
  vorlet_v2_HostHandles out{};
  for (size_t i = 0; i < kHostPipeSpecCount; ++i) {
    const HostPipeSpec& spec = kHostPipeSpecs[i];
    (set->*spec.runtime_end).store(made.runtime_ends[i], std::memory_order_release);
    out.*spec.host_end = made.host_ends[i];
  }

  out.flags = (want_monitor ? VORLET_V2_HOST_HANDLE_MONITOR_PIPE : 0u) |
              (want_delivered ? VORLET_V2_HOST_HANDLE_DELIVERED_PIPE : 0u);
  record_write(
      handles, out,
      {VORLET_FIELD(vorlet_v2_HostHandles, flags), VORLET_FIELD(vorlet_v2_HostHandles, request_write_fd),
       VORLET_FIELD(vorlet_v2_HostHandles, response_read_fd), VORLET_FIELD(vorlet_v2_HostHandles, deadletter_read_fd),
       VORLET_FIELD(vorlet_v2_HostHandles, control_write_fd), VORLET_FIELD(vorlet_v2_HostHandles, monitor_read_fd),
       VORLET_FIELD(vorlet_v2_HostHandles, delivered_read_fd)});
  return Status::ok;
}

void host_handles_close_all(HostHandleSet* set) noexcept {
  if (set == nullptr) return;
  for (const HostPipeSpec& spec : kHostPipeSpecs) fd_close_reset(&(set->*spec.runtime_end));
  if (set->monitor_registration != nullptr) {
    registration_unlink(set->monitor_registration);
    registration_free(set->monitor_registration);
    set->monitor_registration = nullptr;
  }
  set->monitor_enabled.store(0, std::memory_order_relaxed);
  set->delivered_enabled = 0;
  set->opened = 0;
}

void host_handles_close_write_ends(HostHandleSet* set) noexcept {
  if (set == nullptr) return;
  fd_close_reset(&set->delivered_write_fd);
  fd_close_reset(&set->response_write_fd);
  fd_close_reset(&set->deadletter_write_fd);
}

void host_handles_close_read_ends(HostHandleSet* set) noexcept {
  if (set == nullptr) return;
  fd_close_reset(&set->request_read_fd);
  fd_close_reset(&set->control_read_fd);
}

bool host_handles_is_open(const HostHandleSet* set) noexcept { return set != nullptr && set->opened != 0; }

bool host_handles_monitor_enabled(const HostHandleSet* set) noexcept {
  return set != nullptr && set->monitor_write_fd.load(std::memory_order_acquire) >= 0;
}

bool host_handles_delivered_enabled(const HostHandleSet* set) noexcept {
  return set != nullptr && set->delivered_enabled != 0;
}

namespace {
int32_t load_fd(const HostHandleSet* set, const std::atomic<int32_t> HostHandleSet::*member) noexcept {
  return set == nullptr ? -1 : (set->*member).load(std::memory_order_acquire);
}
}  // namespace

int32_t host_handles_request_read_fd(const HostHandleSet* set) noexcept {
  return load_fd(set, &HostHandleSet::request_read_fd);
}
int32_t host_handles_control_read_fd(const HostHandleSet* set) noexcept {
  return load_fd(set, &HostHandleSet::control_read_fd);
}
int32_t host_handles_delivered_write_fd(const HostHandleSet* set) noexcept {
  return load_fd(set, &HostHandleSet::delivered_write_fd);
}
int32_t host_handles_response_write_fd(const HostHandleSet* set) noexcept {
  return load_fd(set, &HostHandleSet::response_write_fd);
}
int32_t host_handles_deadletter_write_fd(const HostHandleSet* set) noexcept {
  return load_fd(set, &HostHandleSet::deadletter_write_fd);
}

int32_t host_handles_write_fd(const HostHandleSet* set, HostPipe pipe) noexcept {
  switch (pipe) {
    case HostPipe::delivered:
      return host_handles_delivered_write_fd(set);
    case HostPipe::response:
      return host_handles_response_write_fd(set);
    case HostPipe::deadletter:
      return host_handles_deadletter_write_fd(set);
  }
  return -1;
}

Status host_handles_signal_monitor(HostHandleSet* set, int32_t* written) noexcept {
  if (set == nullptr) return Status::invalid_arg;
  if (written != nullptr) *written = 0;
  const int32_t fd = set->monitor_write_fd.load(std::memory_order_acquire);
  if (fd < 0) return Status::bad_state;
  MonitorRegistration* reg = set->monitor_registration;
  // An unconsumed byte already wakes the host; one byte per burst.
  if (reg != nullptr && reg->pending.exchange(1, std::memory_order_acq_rel) == 1) return Status::ok;
  if (set->monitor_enabled.load(std::memory_order_relaxed) == 0) return Status::bad_state;
  const Status s = pipe_write_wake_byte(fd);
  if (s == Status::ok) {
    if (written != nullptr) *written = 1;
    return s;
  }
  // A full pipe still holds bytes for the host; any other failure lets the
  // next change try again.
  if (reg != nullptr && s != Status::would_block) reg->pending.store(0, std::memory_order_release);
  return s;
}

Status monitor_consume(int32_t monitor_read_fd, uint64_t* drained_out) noexcept {
  if (monitor_read_fd < 0) return Status::invalid_arg;
  uint64_t total = 0;
  const Status end = pipe_drain(monitor_read_fd, &total);
  if (drained_out != nullptr) *drained_out = total;
  if (total == 0) return end;
  MutexLock hold(&g_registrations.mutex);
  for (MonitorRegistration* reg = g_registrations.head; reg != nullptr; reg = reg->next) {
    if (reg->host_read_fd == monitor_read_fd) {
      reg->pending.store(0, std::memory_order_release);
      break;
    }
  }
  return Status::ok;
}

}  // namespace vorlet::v2
