/*
 * Runs a test body once per allocation number, first failing only that allocation and then failing
 * it and every later one, and stops each pass at the first run whose failure never fired; leaks
 * are checked once both passes end. An observer hooked through alloc_faults either prints the
 * stack of each failed allocation when tracing, or records which allocations happen under
 * functions with given name prefixes, using two file-level pointers that are set only for that one
 * run. wait_quiet polls a runtime's three queues until all are empty and their consumers sleep,
 * and EmptyFramePool trims the frame pool when it is built.
 */
#include "sweep/sweep_support.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "pool/frame_buffer.h"

namespace vorlet::v2::test {
namespace {

// A bound on k, so a callback that always reports its failure as fired cannot loop forever;
// reaching it fails the check after the pass.
constexpr uint64_t kMostPoints = 100000;  // a path that never ends its sweep

// Used only when VORLET_SWEEP_TRACE is "1"; it prints a stack for the failed allocation and
// nothing for the others.
void print_failed_allocation(uint64_t number, bool failed) {
  if (!failed) return;
  std::fprintf(stderr, "sweep: allocation %llu fails here:\n", static_cast<unsigned long long>(number));
  __sanitizer_print_stack_trace();
}

// What allocations_within looks for, and what it found. Only its counting
// run touches these, on the allocating thread.
const std::vector<const char*>* g_prefixes = nullptr;
std::set<uint64_t>* g_within = nullptr;

// Walks up to 64 frames and resolves each to a symbol with dladdr, skipping frames without one. An
// allocation number is recorded once, as soon as any frame's name, as dladdr reports it, starts
// with any prefix.
void note_if_within(uint64_t number, bool) {
  void* frames[64];
  const int depth = backtrace(frames, 64);
  for (int i = 0; i < depth; ++i) {
    Dl_info info;
    if (dladdr(frames[i], &info) == 0 || info.dli_sname == nullptr) continue;
    for (const char* prefix : *g_prefixes) {
      if (std::strncmp(info.dli_sname, prefix, std::strlen(prefix)) == 0) {
        g_within->insert(number);
        return;
      }
    }
  }
}

}  // namespace

// Fault{3, true} prints as "allocation 3 and later".
std::ostream& operator<<(std::ostream& out, const Fault& fault) {
  return out << "allocation " << fault.fail_at << (fault.from_then_on ? " and later" : "");
}

// The single-failure pass runs k = 1, 2, ... until a run's failure does not fire, so it counts
// allocation points. A path of six allocations fires for k = 1 to 6 and stops at 7, returning 6.
// Only that pass's count is returned.
uint64_t sweep(const char* path, const std::function<bool(const Fault&)>& one, const std::set<uint64_t>& skip) {
  const char* trace = std::getenv("VORLET_SWEEP_TRACE");
  const bool tracing = trace != nullptr && std::strcmp(trace, "1") == 0;
  alloc_faults::set_observer(tracing ? print_failed_allocation : nullptr);
  // With skip {3, 5}, the first pass leaves out 3 and 5, and the second leaves out 1 through 5.
  const uint64_t last_skipped = skip.empty() ? 0 : *skip.rbegin();
  uint64_t points[2] = {0, 0};
  uint64_t skipped = 0;
  for (bool from_then_on : {false, true}) {
    uint64_t k = 1;
    for (; k < kMostPoints; ++k) {
      // Failing from k on also fails the allocations to be left alone.
      if (from_then_on ? k <= last_skipped : skip.count(k) != 0) {
        if (!from_then_on) ++skipped;
        continue;
      }
      if (!one(Fault{k, from_then_on})) break;
      ++points[from_then_on];
      // A per-point leak check, only when tracing, names the allocation after which memory leaked;
      // the check after both passes covers every run anyway.
      if (tracing && __lsan_do_recoverable_leak_check() != 0) {
        std::fprintf(stderr, "sweep: %s: leak after failing allocation %llu%s\n", path,
                     static_cast<unsigned long long>(k), from_then_on ? " and later" : "");
      }
    }
    EXPECT_LT(k, kMostPoints) << path << ": every run had its failure fire";
  }
  alloc_faults::set_observer(nullptr);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << path << ": memory leaked (report above)";
  std::printf("sweep: %s: %llu allocation points failed once, %llu failed from then on", path,
              static_cast<unsigned long long>(points[0]), static_cast<unsigned long long>(points[1]));
  if (skipped > 0) std::printf(" (%llu more left alone)", static_cast<unsigned long long>(skipped));
  std::printf("\n");
  return points[0];
}

// note_if_within reads g_prefixes and g_within, so they point at this call's locals only while the
// observer is set. They are cleared after it is removed.
std::set<uint64_t> allocations_within(const std::vector<const char*>& prefixes, const std::function<void()>& run) {
  void* warm[1];
  (void)backtrace(warm, 1);  // its first call loads the unwinder
  std::set<uint64_t> within;
  g_prefixes = &prefixes;
  g_within = &within;
  alloc_faults::set_observer(note_if_within);
  run();
  alloc_faults::set_observer(nullptr);
  g_prefixes = nullptr;
  g_within = nullptr;
  return within;
}

// ADD_FAILURE marks the test failed and lets it go on.
void report_exception_crossed() { ADD_FAILURE() << "an exception crossed the C interface"; }

// Looks at the queues in the order work flows: the ingress ring first, then the local ring, then
// the remote ring. Each is quiet only when it is empty and its consumer's sleeping flag is 1. It
// polls every 200 us and returns false if the deadline passes first.
bool wait_quiet(Runtime* rt, uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Work only flows from the dispatcher to the workers, so a dispatcher
    // seen idle stays idle while the workers are looked at. Each consumer
    // raises its sleeping flag only after its last item ended.
    const IngressRing& in = rt->engine.ingress.ring;
    bool quiet = in.write_index.load() == in.read_index.load() && rt->engine.ingress.wake.sleeping.load() == 1;
    if (quiet) quiet = rt->engine.local.ring.count() == 0 && rt->engine.local.wake.sleeping.load() == 1;
    if (quiet) {
      // The remote ring's count is read under its lock.
      MutexLock hold(&rt->engine.remote.lock);
      quiet = rt->engine.remote.ring.count() == 0 && rt->engine.remote.wake.sleeping.load() == 1;
    }
    if (quiet) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// The pool is trimmed at construction, so the sweep's failure window opens with the pool emptied.
EmptyFramePool::EmptyFramePool() { frame_pool_trim(); }

}  // namespace vorlet::v2::test
