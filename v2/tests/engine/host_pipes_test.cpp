/*
 * Tests the pipes the runtime hands to its host, chiefly the monitor doorbell. A change notice
 * writes one byte only when none is pending, and later notices are counted skipped until
 * monitor_consume drains the pipe and re-arms it. Other tests cover a missing or closed monitor
 * end and a full pipe. They also check that lifecycle_get_host_handles succeeds only once and only
 * before start, and that each runtime-side descriptor is closed exactly once across
 * close_write_ends, close_read_ends and runtime_destroy.
 */
#include "engine/host_pipes.h"

#include <gtest/gtest.h>

#include "engine/host_pipe_writers.h"
#include "platform/pipe.h"
#include "runtime/lifecycle.h"
#include "support/pipe_support.h"
#include "support/test_runtime.h"

namespace vorlet::v2 {
namespace {

using test::TakeHandles;
using test::TestPipe;
using test::TestRuntime;

// Returns the bytes currently readable from fd; a failed query fails the test and yields 0.
uint64_t waiting(int32_t fd) {
  uint64_t n = 0;
  EXPECT_EQ(platform::pipe_available(fd, &n), Status::ok);
  return n;
}

uint64_t counter(Runtime* rt, Counter c) { return rt->engine.counters.load(c); }

TEST(Doorbell, ChangesCoalesceIntoOneByteUntilConsumed) {
  TestRuntime host(0, TakeHandles{VORLET_V2_HOST_HANDLE_MONITOR_PIPE});
  ASSERT_EQ(host.opened, Status::ok);
  Runtime* rt = host.rt;
  const int32_t monitor = host.handles.monitor_read_fd;
  ASSERT_GE(monitor, 0);

  // Preset to 99 to prove that monitor_consume writes 0 on an empty pipe instead of leaving the
  // output untouched.
  uint64_t drained = 99;
  EXPECT_EQ(monitor_consume(monitor, &drained), Status::would_block);
  EXPECT_EQ(drained, 0u);

  // Two notices give one byte: the first writes and arms the doorbell, the second finds it armed
  // and is counted skipped, while monitor_seq counts both.
  event_log_change_notice(&rt->engine.event_log.get());
  event_log_change_notice(&rt->engine.event_log.get());
  EXPECT_EQ(waiting(monitor), 1u);
  EXPECT_EQ(counter(rt, Counter::monitor_seq), 2u);
  EXPECT_EQ(counter(rt, Counter::monitor_signals_written), 1u);
  EXPECT_EQ(counter(rt, Counter::monitor_signals_skipped), 1u);
  EXPECT_EQ(counter(rt, Counter::monitor_signals_written_total), 1u);
  EXPECT_EQ(counter(rt, Counter::monitor_signals_skipped_total), 1u);

  // Draining reports how many bytes it took and re-arms the doorbell; a null count is accepted,
  // and an empty pipe gives would_block again.
  EXPECT_EQ(monitor_consume(monitor, &drained), Status::ok);
  EXPECT_EQ(drained, 1u);
  EXPECT_EQ(monitor_consume(monitor, nullptr), Status::would_block);

  event_log_change_notice(&rt->engine.event_log.get());  // re-armed: a byte again
  EXPECT_EQ(waiting(monitor), 1u);
  EXPECT_EQ(counter(rt, Counter::monitor_signals_written), 2u);
  // A negative descriptor gives invalid_arg.
  EXPECT_EQ(monitor_consume(-1, &drained), Status::invalid_arg);
}

TEST(Doorbell, WithoutAMonitorPipeNothingIsCounted) {
  TestRuntime host(0, TakeHandles{0});
  ASSERT_EQ(host.opened, Status::ok);
  // Without the flag no monitor pipe is made, so the host gets -1.
  EXPECT_EQ(host.handles.monitor_read_fd, -1);
  event_log_change_notice(&host.rt->engine.event_log.get());
  // monitor_seq still advances, but with no pipe the notice is counted as neither written nor
  // skipped.
  EXPECT_EQ(counter(host.rt, Counter::monitor_seq), 1u);
  EXPECT_EQ(counter(host.rt, Counter::monitor_signals_written), 0u);
  EXPECT_EQ(counter(host.rt, Counter::monitor_signals_skipped), 0u);
  int32_t written = 5;
  // Ringing directly reports bad_state and sets the written count to zero.
  EXPECT_EQ(host_handles_signal_monitor(&host.rt->engine.host_handles, &written), Status::bad_state);
  EXPECT_EQ(written, 0);
}

// The host's thread rings here; SIGPIPE must not end the process, and a
// failed byte must not leave the doorbell looking armed.
TEST(Doorbell, AHostThatClosedItsMonitorEndIsSkippedAndTriedAgain) {
  TestRuntime host(0, TakeHandles{VORLET_V2_HOST_HANDLE_MONITOR_PIPE});
  // Closing the host's read end makes writes on the runtime end fail as a broken pipe.
  host.close_host_end(&host.handles.monitor_read_fd);
  int32_t written = 5;
  // Each attempt returns closed and writes 0. An armed doorbell would report ok instead, so the
  // second try shows the failed first one did not arm it.
  EXPECT_EQ(host_handles_signal_monitor(&host.rt->engine.host_handles, &written), Status::closed);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(host_handles_signal_monitor(&host.rt->engine.host_handles, &written), Status::closed);
  // Through the event log, a closed pipe is counted as skipped rather than written.
  event_log_change_notice(&host.rt->engine.event_log.get());
  EXPECT_EQ(counter(host.rt, Counter::monitor_signals_skipped), 1u);
  EXPECT_EQ(counter(host.rt, Counter::monitor_signals_written), 0u);
}

// The runtime's monitor end never blocks a runtime thread: a full pipe
// gives would_block, and the doorbell stays armed, since the bytes in the
// pipe still wake the host.
TEST(Doorbell, AFullMonitorPipeGivesWouldBlockAndStaysArmed) {
  TestRuntime host(0, TakeHandles{VORLET_V2_HOST_HANDLE_MONITOR_PIPE});
  ASSERT_EQ(host.opened, Status::ok);
  Runtime* rt = host.rt;
  const int32_t runtime_end = rt->engine.host_handles.monitor_write_fd.load();
  const unsigned char fill[4096] = {};
  uint64_t filled = 0;
  // Fills the runtime end with 4096-byte non-blocking writes until one is refused; the total must
  // equal the platform's pipe buffer size.
  for (;;) {
    uint64_t n = 0;
    const Status s = platform::pipe_write(runtime_end, fill, sizeof fill, nullptr, 0, &n);
    if (s == Status::would_block) break;
    ASSERT_EQ(s, Status::ok);
    filled += n;
  }
  ASSERT_EQ(filled, platform::kPipeBufferBytes);

  int32_t written = 5;
  // The doorbell byte cannot fit, giving would_block and 0 written, yet the doorbell now counts as
  // armed.
  EXPECT_EQ(host_handles_signal_monitor(&rt->engine.host_handles, &written), Status::would_block);
  EXPECT_EQ(written, 0);
  // Still pending: the next change writes nothing and is counted skipped.
  EXPECT_EQ(host_handles_signal_monitor(&rt->engine.host_handles, &written), Status::ok);
  EXPECT_EQ(written, 0);
  event_log_change_notice(&rt->engine.event_log.get());
  EXPECT_EQ(counter(rt, Counter::monitor_signals_skipped), 1u);

  uint64_t drained = 0;
  // Draining takes every fill byte and re-arms the doorbell, so the next notice writes a fresh
  // byte.
  EXPECT_EQ(monitor_consume(host.handles.monitor_read_fd, &drained), Status::ok);
  EXPECT_EQ(drained, filled);
  event_log_change_notice(&rt->engine.event_log.get());
  EXPECT_EQ(counter(rt, Counter::monitor_signals_written), 1u);
  EXPECT_EQ(waiting(host.handles.monitor_read_fd), 1u);
}

TEST(HostHandles, TakenOnceAndOnlyInStateCreated) {
  TestRuntime host(0, TakeHandles{VORLET_V2_HOST_HANDLE_MONITOR_PIPE});
  ASSERT_EQ(host.opened, Status::ok);
  EXPECT_TRUE(host_handles_is_open(&host.rt->engine.host_handles));
  vorlet_v2_HostHandles again{};
  // The fixture already took the handles, so a second take is bad_state; a null runtime or a null
  // output is invalid_arg.
  EXPECT_EQ(lifecycle_get_host_handles(host.rt, &again), Status::bad_state);
  EXPECT_EQ(lifecycle_get_host_handles(host.rt, nullptr), Status::invalid_arg);
  EXPECT_EQ(lifecycle_get_host_handles(nullptr, &again), Status::invalid_arg);

  const vorlet_v2_RuntimeOptions options{nullptr, nullptr, 0, 0};
  Runtime* started = runtime_create(&options);
  // A runtime forced into the started state refuses the take even though its handles were never
  // taken, and opens none.
  started->engine.run.state = RuntimeState::started;
  EXPECT_EQ(lifecycle_get_host_handles(started, &again), Status::bad_state);
  EXPECT_FALSE(host_handles_is_open(&started->engine.host_handles));
  runtime_destroy(started);
}

// Stop closes the write ends, destroy closes what is left; a descriptor
// closed twice would take down a pipe opened in between.
TEST(HostHandles, EveryRuntimeSideDescriptorIsClosedOnce) {
  const size_t baseline = test::open_fd_count();
  {
    TestRuntime host(0, TakeHandles{VORLET_V2_HOST_HANDLE_MONITOR_PIPE | VORLET_V2_HOST_HANDLE_DELIVERED_PIPE});
    ASSERT_EQ(host.opened, Status::ok);
    // Taking both pipes adds twelve descriptors. Closing the write and read ends drops five,
    // leaving seven, and the monitor end stays open until destroy.
    EXPECT_EQ(test::open_fd_count(), baseline + 12);
    HostHandleSet* set = &host.rt->engine.host_handles;
    host_handles_close_write_ends(set);
    host_handles_close_read_ends(set);
    EXPECT_EQ(host_handles_response_write_fd(set), -1);
    EXPECT_EQ(host_handles_request_read_fd(set), -1);
    EXPECT_FALSE(host_handles_delivered_write_fd(set) >= 0);
    EXPECT_TRUE(host_handles_monitor_enabled(set));  // stays until destroy
    EXPECT_EQ(test::open_fd_count(), baseline + 7);

    // If destroy closed a descriptor number the bystander now holds, this write or the readable
    // count below would fail.
    TestPipe bystander;  // takes descriptors the runtime just closed
    runtime_destroy(host.rt);
    host.rt = nullptr;
    const unsigned char byte = 7;
    uint64_t n = 0;
    EXPECT_EQ(platform::pipe_write(bystander.write_fd, &byte, 1, nullptr, 0, &n), Status::ok);
    EXPECT_EQ(waiting(bystander.read_fd), 1u);
  }
  // Leaving the scope must bring the count back to the baseline, so nothing opened in it outlives
  // the runtime and the fixture.
  EXPECT_EQ(test::open_fd_count(), baseline);
}

// A runtime whose handles were never taken must close no descriptor, which the unchanged count and
// the empty bystander pipe show.
TEST(HostHandles, DestroyWithoutHandlesClosesNothing) {
  TestPipe bystander;
  const size_t baseline = test::open_fd_count();
  const vorlet_v2_RuntimeOptions options{nullptr, nullptr, 0, 0};
  runtime_destroy(runtime_create(&options));
  EXPECT_EQ(test::open_fd_count(), baseline);
  EXPECT_EQ(waiting(bystander.read_fd), 0u);
}

}  // namespace
}  // namespace vorlet::v2
