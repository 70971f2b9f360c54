/*
 * Tests the dubbing job registry through its submit, update, cancel, get and list calls on a test
 * runtime that has a monitor pipe and whose lifecycle state each test sets directly. Every test
 * builds a Jobs fixture, adds jobs, changes them and reads back records, list order and the
 * monitor sequence counter. Together they pin down the order in which refusals are chosen, how
 * texts are cut to their fields, when a job becomes terminal and unchangeable, how a full registry
 * makes room, and which calls count as changes that raise monitor_seq.
 */
#include "observe/dubbing_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "support/test_runtime.h"

namespace vorlet::v2 {
namespace {

// Passed as the optional clock argument to make the clock read fail; the out value is never
// written, so the calls that reach the clock must refuse with Status::io before using a time.
uint32_t failing_clock(uint64_t*) noexcept { return 2; }

// A runtime (with a monitor pipe) whose state the test sets directly.
struct Jobs {
  // Starts in the started state so submits and updates are accepted; tests that need another state
  // call set_state per case.
  Jobs() { set_state(RuntimeState::started); }

  Runtime* rt() const { return host.rt; }
  void set_state(RuntimeState state) {
    // The state is written under runtime_lock, the same lock the registry calls take, so a change
    // is never seen half-made.
    MutexLock hold(&rt()->engine.runtime_lock);
    rt()->engine.run.state = state;
  }
  // Every accepted change raises this counter by one and every refused one leaves it alone, so
  // tests compare it before and after a call.
  uint64_t monitor_seq() const { return rt()->engine.counters.load(Counter::monitor_seq); }

  uint64_t submit(const char* label = "label") {
    // Full declared size, so every text field is read; the label varies so callers can tell jobs
    // apart.
    const DubbingJobRequest request{sizeof(DubbingJobRequest), label, "source.mp4", "voice", "de"};
    uint64_t handle = 0;
    EXPECT_EQ(dubbing_registry_submit_job(&rt()->dubbing, &request, &handle), Status::ok);
    return handle;
  }
  Status update(uint64_t handle, uint32_t state, const char* reason = nullptr, const char* text_1 = nullptr) {
    // Stage ASR and progress 500 go into every update made through this helper, which the cancel
    // test checks are kept after a cancel.
    const DubbingJobUpdate update{sizeof(DubbingJobUpdate), handle, state, VORLET_V2_DUBBING_STAGE_ASR, 500,
                                  reason, text_1, nullptr};
    return dubbing_registry_publish_update(&rt()->dubbing, &update);
  }
  DubbingJobRecord get(uint64_t handle) {
    DubbingJobRecord record{};
    EXPECT_EQ(dubbing_registry_get_job(&rt()->dubbing, handle, &record), Status::ok);
    return record;
  }
  std::vector<uint64_t> list(uint64_t capacity, uint64_t* count = nullptr) {
    // Unused slots stay 0, so a list shorter than capacity shows as trailing zeros in the compared
    // vector.
    std::vector<uint64_t> handles(capacity, 0);
    EXPECT_EQ(dubbing_registry_list_jobs(&rt()->dubbing, handles.data(), capacity, count), Status::ok);
    return handles;
  }

  // The monitor pipe handle is taken so changes have a doorbell to ring; the signal counters in
  // the sequence test depend on it.
  test::TestRuntime host{0, test::TakeHandles{VORLET_V2_HOST_HANDLE_MONITOR_PIPE}};
};

// Checks that every byte after the first terminator up to the end of the field is zero, which
// shows a shorter text left nothing of a longer earlier one.
bool tail_is_zero(const char* field, size_t size) {
  for (size_t i = std::strlen(field); i < size; ++i) {
    if (field[i] != 0) return false;
  }
  return true;
}

// NULL arguments first, then the clock, then the runtime state, then the
// registry's own checks. No refused call changes anything.
TEST(DubbingJobs, StatusesComeInTheirOrder) {
  Jobs jobs;
  const uint64_t live = jobs.submit();
  // A declared size of 0 is accepted as the full size, while 39 is refused and 40 accepted, so 40
  // is the smallest request size taken.
  const DubbingJobRequest valid{0, nullptr, "a", "b", "c"};
  const DubbingJobRequest short_size{39, nullptr, "a", "b", "c"};
  const DubbingJobRequest no_text_2{40, "l", "a", nullptr, "c"};
  // Update sizes 27 and 28 split the same way: 27 is refused, and 28 is taken in the update test.
  const DubbingJobUpdate good{0, live, 2, 2, 1, nullptr, nullptr, nullptr};
  DubbingJobUpdate size_27 = good;
  size_27.struct_size = 27;
  DubbingJobUpdate handle_0 = good;
  handle_0.handle = 0;
  DubbingJobUpdate progress_1001 = good;
  progress_1001.progress = 1001;
  DubbingJobUpdate unknown = good;
  unknown.handle = 999;
  uint64_t handle = 0;
  DubbingJobRecord record{};
  Runtime* rt = jobs.rt();

  struct Case {
    const char* what;
    RuntimeState state;
    std::function<Status()> call;
    Status expected;
  };
  // Each row pairs a state with a call that fails on exactly one check; for example size 39 gives
  // bad_state when not started but invalid_arg when started, which shows the state is checked
  // before the size.
  const Case cases[] = {
      {"submit NULL request, failing clock", RuntimeState::created,
       [&] { return dubbing_registry_submit_job(&rt->dubbing, nullptr, &handle, failing_clock); }, Status::invalid_arg},
      {"submit NULL handle out", RuntimeState::started,
       [&] { return dubbing_registry_submit_job(&rt->dubbing, &valid, nullptr); }, Status::invalid_arg},
      {"submit, failing clock, not started", RuntimeState::created,
       [&] { return dubbing_registry_submit_job(&rt->dubbing, &valid, &handle, failing_clock); }, Status::io},
      {"submit size 39, not started", RuntimeState::created,
       [&] { return dubbing_registry_submit_job(&rt->dubbing, &short_size, &handle); }, Status::bad_state},
      {"submit size 39, started", RuntimeState::started,
       [&] { return dubbing_registry_submit_job(&rt->dubbing, &short_size, &handle); }, Status::invalid_arg},
      {"submit without text 2", RuntimeState::started,
       [&] { return dubbing_registry_submit_job(&rt->dubbing, &no_text_2, &handle); }, Status::invalid_arg},
      {"submit after stop", RuntimeState::stopped,
       [&] { return dubbing_registry_submit_job(&rt->dubbing, &valid, &handle); }, Status::bad_state},
      {"update NULL, failing clock", RuntimeState::started,
       [&] { return dubbing_registry_publish_update(&rt->dubbing, nullptr, failing_clock); }, Status::invalid_arg},
      {"update, failing clock", RuntimeState::started,
       [&] { return dubbing_registry_publish_update(&rt->dubbing, &good, failing_clock); }, Status::io},
      {"update size 27, not started", RuntimeState::created,
       [&] { return dubbing_registry_publish_update(&rt->dubbing, &size_27); }, Status::bad_state},
      {"update size 27, started", RuntimeState::started,
       [&] { return dubbing_registry_publish_update(&rt->dubbing, &size_27); }, Status::invalid_arg},
      {"update handle 0", RuntimeState::started,
       [&] { return dubbing_registry_publish_update(&rt->dubbing, &handle_0); }, Status::invalid_arg},
      {"update progress 1001", RuntimeState::started,
       [&] { return dubbing_registry_publish_update(&rt->dubbing, &progress_1001); }, Status::invalid_arg},
      {"update unknown handle", RuntimeState::started,
       [&] { return dubbing_registry_publish_update(&rt->dubbing, &unknown); }, Status::bad_state},
      {"update after stop", RuntimeState::stopped, [&] { return dubbing_registry_publish_update(&rt->dubbing, &good); },
       Status::bad_state},
      {"cancel handle 0, failing clock", RuntimeState::started,
       [&] { return dubbing_registry_cancel_job(&rt->dubbing, 0, failing_clock); }, Status::invalid_arg},
      {"cancel NULL runtime", RuntimeState::started, [&] { return dubbing_registry_cancel_job(nullptr, live); },
       Status::invalid_arg},
      {"cancel, failing clock", RuntimeState::stopped,
       [&] { return dubbing_registry_cancel_job(&rt->dubbing, live, failing_clock); }, Status::io},
      {"cancel unknown handle", RuntimeState::stopped, [&] { return dubbing_registry_cancel_job(&rt->dubbing, 999); },
       Status::bad_state},
      {"get NULL out", RuntimeState::started, [&] { return dubbing_registry_get_job(&rt->dubbing, live, nullptr); },
       Status::invalid_arg},
      {"get handle 0", RuntimeState::started, [&] { return dubbing_registry_get_job(&rt->dubbing, 0, &record); },
       Status::invalid_arg},
      {"get unknown handle", RuntimeState::stopped,
       [&] { return dubbing_registry_get_job(&rt->dubbing, 999, &record); }, Status::bad_state},
      {"list NULL runtime", RuntimeState::started,
       [&] { return dubbing_registry_list_jobs(nullptr, nullptr, 0, nullptr); }, Status::invalid_arg},
  };
  // The record of the one live job is captured so that the refused calls below can be shown not to
  // touch it byte for byte.
  const DubbingJobRecord before = jobs.get(live);
  for (const Case& c : cases) {
    jobs.set_state(c.state);
    const uint64_t seq = jobs.monitor_seq();
    // The monitor sequence staying put shows a refused call rings no doorbell and counts as no
    // change.
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(jobs.monitor_seq(), seq) << c.what;
  }
  const DubbingJobRecord after = jobs.get(live);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  // Only the fixture's one submit was accepted, so handle 1 was given out and the next is 2; that
  // job's revision is 1, so the next revision is 2.
  EXPECT_EQ(rt->dubbing.next_handle, 2u);
  EXPECT_EQ(rt->dubbing.next_revision, 2u);
}

TEST(DubbingJobs, ANewJobIsQueuedInPreflightWithItsTextsCut) {
  Jobs jobs;
  const std::string text_3(100, 'x');
  const std::string label(300, 'l');
  // A source exactly as long as its field and not terminated within it:
  // only the field's worth is read.
  char* unterminated = static_cast<char*>(std::malloc(512));
  // Filled with no terminator anywhere in the 512 bytes, the record still ends up with 511 bytes
  // and a terminator, so the source is read only for the field's length.
  std::memset(unterminated, 'u', 512);
  const DubbingJobRequest request{0, label.c_str(), unterminated, "caf\xC3\xA9", text_3.c_str()};
  uint64_t handle = 0;
  ASSERT_EQ(dubbing_registry_submit_job(&jobs.rt()->dubbing, &request, &handle), Status::ok);
  // Freed before the record is read back: the record must already hold its own copy of the texts.
  std::free(unterminated);
  EXPECT_EQ(handle, 1u);

  const DubbingJobRecord job = jobs.get(handle);
  EXPECT_EQ(job.struct_size, sizeof(DubbingJobRecord));
  EXPECT_EQ(job.handle, 1u);
  EXPECT_EQ(job.state, VORLET_V2_DUBBING_JOB_QUEUED);
  EXPECT_EQ(job.stage, VORLET_V2_DUBBING_STAGE_PREFLIGHT);
  EXPECT_EQ(job.progress, 0u);
  EXPECT_EQ(job.cancel_requested, 0u);
  EXPECT_EQ(job.revision, 1u);
  EXPECT_GT(job.created_ns, 0u);
  EXPECT_EQ(job.updated_ns, job.created_ns);
  // The 300-byte label is cut to 127 bytes, and the 100-byte third text to 63, one byte short of
  // each field for the terminator.
  EXPECT_EQ(std::string(job.submit_label), std::string(127, 'l'));
  EXPECT_EQ(std::string(job.submit_text_1), std::string(511, 'u'));
  // A two-byte UTF-8 character is kept whole when it fits.
  EXPECT_STREQ(job.submit_text_2, "caf\xC3\xA9");
  EXPECT_EQ(std::string(job.submit_text_3), std::string(63, 'x'));
  EXPECT_STREQ(job.status_reason, "");

  const DubbingJobRequest no_label{40, nullptr, "a", "b", "c"};
  ASSERT_EQ(dubbing_registry_submit_job(&jobs.rt()->dubbing, &no_label, &handle), Status::ok);
  EXPECT_STREQ(jobs.get(handle).submit_label, "");
}

TEST(DubbingJobs, UpdatesStoreWhatTheyCarryAndClearTheRest) {
  Jobs jobs;
  const uint64_t h = jobs.submit();
  const uint64_t created = jobs.get(h).created_ns;

  // Values outside the named ranges are kept, and such a job is not terminal.
  DubbingJobUpdate odd{0, h, 99, 42, 1000, "r", "one", "two"};
  ASSERT_EQ(dubbing_registry_publish_update(&jobs.rt()->dubbing, &odd), Status::ok);
  DubbingJobRecord job = jobs.get(h);
  // State 99, stage 42 and progress 1000 are all stored as given; progress 1001 was refused in the
  // status test, so 1000 is the highest accepted.
  EXPECT_EQ(job.state, 99u);
  EXPECT_EQ(job.stage, 42u);
  EXPECT_EQ(job.progress, 1000u);
  // Each accepted update takes the next revision, here 2 after the submit's 1, while created_ns
  // stays fixed.
  EXPECT_EQ(job.revision, 2u);
  EXPECT_EQ(job.created_ns, created);
  EXPECT_GE(job.updated_ns, created);
  EXPECT_STREQ(job.status_reason, "r");
  EXPECT_STREQ(job.status_text_1, "one");
  EXPECT_STREQ(job.status_text_2, "two");
  EXPECT_STREQ(job.submit_text_1, "source.mp4");

  // Declared size 28 reaches only progress: the texts count as NULL.
  DubbingJobUpdate minimal{28, h, 2, 5, 10, "ignored", "ignored", "ignored"};
  ASSERT_EQ(dubbing_registry_publish_update(&jobs.rt()->dubbing, &minimal), Status::ok);
  job = jobs.get(h);
  // The state and stage constants compared here are the values 2 and 5 sent in the minimal update.
  EXPECT_EQ(job.state, VORLET_V2_DUBBING_JOB_RUNNING);
  EXPECT_EQ(job.stage, VORLET_V2_DUBBING_STAGE_MUX);
  EXPECT_EQ(job.progress, 10u);
  for (const char* field : {job.status_reason, job.status_text_1, job.status_text_2}) EXPECT_STREQ(field, "");

  // A long text, then a short one: nothing of the long one is left.
  const std::string long_reason(300, 'r');
  ASSERT_EQ(jobs.update(h, 2, long_reason.c_str()), Status::ok);
  // A 300-byte reason is cut to 191 bytes, the width of the reason field less its terminator.
  EXPECT_EQ(std::string(jobs.get(h).status_reason), std::string(191, 'r'));
  ASSERT_EQ(jobs.update(h, 2, "short"), Status::ok);
  job = jobs.get(h);
  EXPECT_STREQ(job.status_reason, "short");
  EXPECT_TRUE(tail_is_zero(job.status_reason, sizeof job.status_reason));

  // A terminal job takes no more updates.
  ASSERT_EQ(jobs.update(h, VORLET_V2_DUBBING_JOB_FAILED), Status::ok);
  // After a job reaches a terminal state, the next update is refused with bad_state.
  EXPECT_EQ(jobs.update(h, VORLET_V2_DUBBING_JOB_RUNNING), Status::bad_state);
}

// The stale-text regression: a cancel over a longer earlier reason leaves
// only its own text in the field.
TEST(DubbingJobs, CancelMarksTheJobAndMovesItToTheFrontOfTheList) {
  Jobs jobs;
  uint64_t h[6] = {};
  for (int i = 1; i <= 5; ++i) h[i] = jobs.submit();
  uint64_t count = 0;
  // The list runs from the job changed most recently to the one changed longest ago, and count
  // gives the full total even when capacity is smaller.
  EXPECT_EQ(jobs.list(2, &count), (std::vector<uint64_t>{h[5], h[4]}));
  EXPECT_EQ(count, 5u);

  const std::string long_reason(150, 'z');
  ASSERT_EQ(jobs.update(h[2], VORLET_V2_DUBBING_JOB_RUNNING, long_reason.c_str(), "progressing"), Status::ok);
  ASSERT_EQ(jobs.update(h[3], VORLET_V2_DUBBING_JOB_SUCCEEDED), Status::ok);

  struct Step {
    const char* what;
    uint64_t handle;
    Status expected;
    std::vector<uint64_t> list_after;
  };
  // Before the cancels the order is h3, h2, h5, h4, h1; each accepted cancel moves its job to the
  // front, a repeated cancel is accepted again and raises the sequence again, and a succeeded job
  // refuses it.
  const Step steps[] = {
      {"cancel a running job", h[2], Status::ok, {h[2], h[3], h[5], h[4], h[1], 0}},
      {"cancel it again", h[2], Status::ok, {h[2], h[3], h[5], h[4], h[1], 0}},
      {"cancel a succeeded job", h[3], Status::bad_state, {h[2], h[3], h[5], h[4], h[1], 0}},
      {"cancel a queued job", h[1], Status::ok, {h[1], h[2], h[3], h[5], h[4], 0}},
  };
  for (const Step& s : steps) {
    const uint64_t seq = jobs.monitor_seq();
    EXPECT_EQ(dubbing_registry_cancel_job(&jobs.rt()->dubbing, s.handle), s.expected) << s.what;
    // Only an accepted cancel raises the monitor sequence, by exactly one.
    EXPECT_EQ(jobs.monitor_seq(), seq + (s.expected == Status::ok ? 1 : 0)) << s.what;
    EXPECT_EQ(jobs.list(6, &count), s.list_after) << s.what;
    EXPECT_EQ(count, 5u);
  }

  for (uint64_t handle : {h[1], h[2]}) {
    const DubbingJobRecord job = jobs.get(handle);
    EXPECT_EQ(job.state, VORLET_V2_DUBBING_JOB_CANCELLED);
    EXPECT_EQ(job.cancel_requested, 1u);
    EXPECT_STREQ(job.status_reason, "cancelled_by_host");
    // The 150-byte reason written earlier is fully cleared, not just overwritten at its start.
    EXPECT_TRUE(tail_is_zero(job.status_reason, sizeof job.status_reason));
  }
  const DubbingJobRecord running = jobs.get(h[2]);
  EXPECT_EQ(running.stage, VORLET_V2_DUBBING_STAGE_ASR);  // stage, progress and other texts stay
  EXPECT_EQ(running.progress, 500u);
  EXPECT_STREQ(running.status_text_1, "progressing");
  EXPECT_EQ(jobs.get(h[3]).state, VORLET_V2_DUBBING_JOB_SUCCEEDED);
}

TEST(DubbingJobs, AFullRegistryEvictsTheTerminalJobChangedLongestAgo) {
  Jobs jobs;
  std::vector<uint64_t> h(17, 0);
  // Sixteen jobs, none terminal, fill the registry; a seventeenth submit gets would_block instead
  // of an eviction.
  for (int i = 1; i <= 16; ++i) h[i] = jobs.submit();
  const DubbingJobRequest request{0, nullptr, "a", "b", "c"};
  uint64_t handle = 0;
  EXPECT_EQ(dubbing_registry_submit_job(&jobs.rt()->dubbing, &request, &handle), Status::would_block);

  // Terminal in this order: 2, 9, then 1 (submitted first, changed last).
  ASSERT_EQ(jobs.update(h[2], VORLET_V2_DUBBING_JOB_SUCCEEDED), Status::ok);
  ASSERT_EQ(jobs.update(h[9], VORLET_V2_DUBBING_JOB_FAILED), Status::ok);
  ASSERT_EQ(dubbing_registry_cancel_job(&jobs.rt()->dubbing, h[1]), Status::ok);

  uint64_t next_new = 17;
  // Eviction takes the terminal job changed longest ago, not the oldest submitted: h1 was
  // submitted first but cancelled last, so it goes third.
  for (uint64_t evicted : {h[2], h[9], h[1]}) {
    const uint64_t seq = jobs.monitor_seq();
    ASSERT_EQ(dubbing_registry_submit_job(&jobs.rt()->dubbing, &request, &handle), Status::ok);
    // Handles keep counting past the evicted ones, from 17 up, and evicted handles are never
    // reused.
    EXPECT_EQ(handle, next_new++);
    EXPECT_EQ(jobs.monitor_seq(), seq + 1);
    DubbingJobRecord record{};
    EXPECT_EQ(dubbing_registry_get_job(&jobs.rt()->dubbing, evicted, &record), Status::bad_state) << evicted;
    EXPECT_EQ(dubbing_registry_cancel_job(&jobs.rt()->dubbing, evicted), Status::bad_state) << evicted;
    EXPECT_EQ(jobs.get(handle).state, VORLET_V2_DUBBING_JOB_QUEUED);
  }
  // With no terminal job left, the registry is full again and refuses.
  EXPECT_EQ(dubbing_registry_submit_job(&jobs.rt()->dubbing, &request, &handle), Status::would_block);
  uint64_t count = 0;
  const std::vector<uint64_t> listed = jobs.list(16, &count);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(listed[0], 19u);
  EXPECT_EQ(listed[1], 18u);
  EXPECT_EQ(listed[2], 17u);
}

// Every change raises monitor_seq by one and rings the doorbell, and none
// is written to the event log.
TEST(DubbingJobs, ChangesRaiseTheMonitorSequenceWithoutEvents) {
  Jobs jobs;
  ASSERT_EQ(jobs.host.opened, Status::ok);
  const uint64_t h = jobs.submit();
  ASSERT_EQ(jobs.update(h, VORLET_V2_DUBBING_JOB_RUNNING), Status::ok);
  ASSERT_EQ(dubbing_registry_cancel_job(&jobs.rt()->dubbing, h), Status::ok);
  ASSERT_EQ(dubbing_registry_cancel_job(&jobs.rt()->dubbing, h), Status::ok);
  (void)jobs.get(h);
  (void)jobs.list(4);
  // Two cancels, the update and the submit make four changes; get and list are reads and raise
  // nothing.
  EXPECT_EQ(jobs.monitor_seq(), 4u);
  EXPECT_EQ(jobs.rt()->engine.event_log->last_seq, 0u);
  // Of the four doorbell rings, one was written to the monitor pipe and the other three were
  // counted as skipped.
  EXPECT_EQ(jobs.rt()->engine.counters.load(Counter::monitor_signals_written), 1u);
  EXPECT_EQ(jobs.rt()->engine.counters.load(Counter::monitor_signals_skipped), 3u);
}

TEST(DubbingJobs, GetWritesOnlyWhatTheDeclaredSizeCovers) {
  Jobs jobs;
  const uint64_t h = jobs.submit();
  DubbingJobRecord record;
  std::memset(&record, 0x5A, sizeof record);
  // Declaring only the size up to submit_label limits what get may write; the 0x5A filler past
  // that point must survive.
  record.struct_size = offsetof(DubbingJobRecord, submit_label);
  ASSERT_EQ(dubbing_registry_get_job(&jobs.rt()->dubbing, h, &record), Status::ok);
  // The full record size is written back into struct_size even though the caller declared less.
  EXPECT_EQ(record.struct_size, sizeof(DubbingJobRecord));
  EXPECT_EQ(record.handle, h);
  EXPECT_EQ(record.revision, 1u);
  EXPECT_EQ(static_cast<unsigned char>(record.submit_label[0]), 0x5Au);

  // The list reports the count without an array, and nothing with capacity 0.
  uint64_t count = 0;
  // A NULL array with a nonzero capacity is accepted and reports only the count.
  ASSERT_EQ(dubbing_registry_list_jobs(&jobs.rt()->dubbing, nullptr, 8, &count), Status::ok);
  EXPECT_EQ(count, 1u);
  uint64_t one = 77;
  // Capacity 0 leaves the array untouched, so the 77 is still there.
  ASSERT_EQ(dubbing_registry_list_jobs(&jobs.rt()->dubbing, &one, 0, nullptr), Status::ok);
  EXPECT_EQ(one, 77u);
}

}  // namespace
}  // namespace vorlet::v2
