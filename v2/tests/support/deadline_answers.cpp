/*
 * Builds two-way requests that carry their peer's deadline, and plays a host that answers each one
 * at about that deadline. read_loop parses each delivered request and queues its response under
 * the time it should go out. answer_loop sleeps until the earliest queued time, then writes that
 * response by the request pipe or by ingress submit, in turn, and notes each one that was written
 * in a ResponseRaceLedger. Both threads share due_, finished_, gone_ and writing_ under one mutex
 * and wake each other through changed_.
 */
#include "support/deadline_answers.h"

#include <random>

#include "codec/frame_io.h"
#include "codec/schemas.h"
#include "engine/ingress.h"
#include "support/envelopes.h"

namespace vorlet::v2::test {

using Clock = std::chrono::steady_clock;

namespace {

constexpr char kDeadlineHeader[] = "race-deadline-ns";

}  // namespace

std::string race_request(const std::string& id, uint32_t wait_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  // The deadline goes out as nanoseconds from the steady clock's epoch, so read_loop can rebuild
  // the same time point from the header.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  return envelope({.message_id = id,
                   .correlation_id = "c-" + id,
                   .source = "peer",
                   .target = kLocalTarget,
                   .timeout_ms = static_cast<int32_t>(wait_ms),
                   .payload = "race",
                   .headers = {{kDeadlineHeader, std::to_string(ns)}}})
      .SerializeAsString();
}

void ResponseRaceLedger::answered(const std::string& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  ++answered_[id];
}

void ResponseRaceLedger::peer(const std::string& id, PeerGot got) {
  std::lock_guard<std::mutex> hold(mutex_);
  peers_[id] = got;
}

uint64_t ResponseRaceLedger::answered_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  uint64_t n = 0;
  for (const auto& entry : answered_) n += entry.second;
  return n;
}

uint64_t ResponseRaceLedger::sent_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  uint64_t n = 0;
  // Counts the ids the host answered whose peer noted the response; an id whose peer got a
  // response the host never wrote is left to problems().
  for (const auto& [id, got] : peers_) n += got == PeerGot::response && answered_.count(id) != 0 ? 1 : 0;
  return n;
}

uint64_t ResponseRaceLedger::after_timeout_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  uint64_t n = 0;
  for (const auto& [id, times] : answered_) {
    const auto it = peers_.find(id);
    // Adds every write for an id whose peer noted no outcome, or one other than a response: with
    // answered_ {a:1, b:2} and peers_ {a: response, b: timeout} this gives 2, while sent_count
    // gives 1.
    if (it == peers_.end() || it->second != PeerGot::response) n += times;
  }
  return n;
}

uint64_t ResponseRaceLedger::peer_count(PeerGot got) const {
  std::lock_guard<std::mutex> hold(mutex_);
  uint64_t n = 0;
  for (const auto& entry : peers_) n += entry.second == got ? 1 : 0;
  return n;
}

// after_timeout_count takes the lock itself, so none is taken here.
bool ResponseRaceLedger::balanced(uint64_t late_dropped, uint64_t on_response_pipe) const {
  return after_timeout_count() == late_dropped + on_response_pipe;
}

std::vector<std::string> ResponseRaceLedger::problems(uint64_t late_dropped, uint64_t on_response_pipe) const {
  std::vector<std::string> found;
  {
    // The lock is held only for this block, because after_timeout_count below locks the same
    // std::mutex, which is not recursive.
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [id, times] : answered_) {
      // Any count other than one is a fault, so an id written twice gives a line here.
      if (times != 1) found.push_back("answered " + std::to_string(times) + " times: " + id);
      const auto it = peers_.find(id);
      if (it != peers_.end() && it->second == PeerGot::other) {
        found.push_back("answered, yet its peer was refused: " + id);
      }
    }
    for (const auto& [id, got] : peers_) {
      if (got == PeerGot::response && answered_.count(id) == 0) {
        found.push_back("its peer got a response the host never wrote: " + id);
      }
    }
  }
  // Each response whose peer did not get it was dropped as late, or found
  // nobody and reached the response pipe: neither more nor fewer.
  const uint64_t missed = after_timeout_count();
  if (missed != late_dropped + on_response_pipe) {
    found.push_back(std::to_string(missed) + " responses came after their peer's wait, but " +
                    std::to_string(late_dropped) + " were dropped as late and " + std::to_string(on_response_pipe) +
                    " reached the response pipe");
  }
  return found;
}

DeadlineHost::DeadlineHost(TestRuntime* fx, ResponseRaceLedger* ledger, uint32_t spread_us, int32_t shift_us)
    : fx_(fx), ledger_(ledger), spread_us_(spread_us), shift_us_(shift_us) {
  reader_ = std::thread([this] { read_loop(); });
  answerer_ = std::thread([this] { answer_loop(); });
}

DeadlineHost::~DeadlineHost() {
  // finish() comes first, so that no response is mid-write when the threads are told to end.
  finish();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    gone_ = true;
  }
  changed_.notify_all();
  reader_.join();
  answerer_.join();
}

void DeadlineHost::finish() {
  std::unique_lock<std::mutex> hold(mutex_);
  finished_ = true;
  // Clearing due_ drops every queued response, so answer_loop finds nothing to write and waits.
  due_.clear();
  changed_.notify_all();
  // Returns only after answer_loop clears writing_, so a write already under way has been noted or
  // has failed by then.
  changed_.wait(hold, [this] { return !writing_; });
}

uint64_t DeadlineHost::read_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return read_;
}

Clock::time_point DeadlineHost::last_read() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return last_read_;
}

void DeadlineHost::read_loop() {
  // A fixed seed gives the same sequence of spread picks on every run.
  std::minstd_rand pick(7);
  std::uniform_int_distribution<int64_t> shift(-static_cast<int64_t>(spread_us_), spread_us_);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (gone_) return;
    }
    FrameBytes got;
    // The short timeout lets the loop recheck gone_ while no request arrives.
    const Status s = fx_->read_frame(HostPipe::delivered, &got, 20);
    if (s == Status::would_block) continue;
    if (s != Status::ok) return;  // end of file: the runtime stopped
    const Clock::time_point now = Clock::now();
    const std::string bytes = str(got);
    transport::Envelope env;
    const bool parsed = env.ParseFromString(bytes);
    std::lock_guard<std::mutex> hold(mutex_);
    // read_ and last_read_ count every frame read, including unparsable ones, one-way ones and
    // those read after finish(), which are then skipped with no answer.
    ++read_;
    last_read_ = now;
    if (!parsed || env.one_way() || finished_) continue;
    const auto it = env.headers().find(kDeadlineHeader);
    const auto deadline = it != env.headers().end()
                              ? Clock::time_point(std::chrono::nanoseconds(std::stoll(it->second)))
                              : now + std::chrono::milliseconds(env.timeout_ms());
    // With spread_us 500 and shift_us 0, a request due at T is answered somewhere in [T - 500 us,
    // T + 500 us]; entries with equal times keep their arrival order in the multimap.
    const auto at = deadline + std::chrono::microseconds(shift_us_ + shift(pick));
    due_.emplace(at, Pending{env.message_id(), response_for(bytes)});
    changed_.notify_all();
  }
}

void DeadlineHost::answer_loop() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    if (gone_) return;
    if (due_.empty()) {
      changed_.wait(hold);
      continue;
    }
    // The multimap keeps times in order, so begin() is the earliest response; waiting on changed_
    // lets a newly queued earlier response or finish() cut the wait short.
    const auto at = due_.begin()->first;
    if (Clock::now() < at) {
      changed_.wait_until(hold, at);
      continue;
    }
    const Pending p = due_.begin()->second;
    due_.erase(due_.begin());
    // The first write goes on the request pipe, the second through submit, and so on alternately.
    const bool on_the_pipe = written_++ % 2 == 0;
    writing_ = true;  // finish() waits for this write
    // The write runs without the mutex so that read_loop can keep queuing; writing_ keeps finish()
    // waiting meanwhile.
    hold.unlock();
    Status s;
    if (on_the_pipe) {
      s = frame_write(fx_->handles.request_write_fd, p.response.data(), p.response.size());
    } else {
      // Submit is retried while it reports would_block, until it takes the response or fails.
      while ((s = ingress_submit_envelope(&fx_->rt->engine, p.response.data(), p.response.size())) ==
             Status::would_block) {
        std::this_thread::yield();
      }
    }
    // Only a write that succeeded counts as answered, so a failed one never enters the ledger.
    if (s == Status::ok) ledger_->answered(p.id);
    hold.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace vorlet::v2::test
