// Host responses racing their peers' timeouts, and their accounting.
//
// A DeadlineHost plays a host that answers each request delivered to it at
// about the moment the remote peer that asked gives up: on threads of its
// own it reads the delivered-request pipe and writes each request's
// response at the peer's deadline, which the peer wrote into the request
// (race_request), give or take a spread, alternately on the request pipe
// (where the request pipe reader or the dispatcher takes it) and through
// submit (the dispatcher). The
// peers note what each of them got back. A ResponseRaceLedger then holds
// every response the host wrote to exactly one outcome: sent to its peer,
// dropped as late (late_remote_replies_dropped), or, for a response that
// found no pending request, on the host's response pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_runtime.h"

namespace vorlet::v2::test {

// A two-way request for the local route whose peer waits wait_ms from now:
// its deadline on the steady clock travels in a header, for the host to
// aim at.
std::string race_request(const std::string& id, uint32_t wait_ms);

class ResponseRaceLedger {
 public:
  // What a peer got back for its request.
  enum class PeerGot {
    response,  // the host's response to it, byte for byte
    timeout,   // its wait timed out (reason 11)
    other,     // anything else (a refusal, a deadletter): the host never had it
  };

  // Thread-safe.
  void answered(const std::string& id);  // the host wrote a response for it
  void peer(const std::string& id, PeerGot got);

  // Whether every response the host wrote has its outcome, given the
  // runtime's late_remote_replies_dropped and the responses that reached
  // the host's response pipe: the books balance (they may not yet, while
  // responses are on their way).
  bool balanced(uint64_t late_dropped, uint64_t on_response_pipe) const;
  // One line per fault: an id answered twice, a peer that got a response
  // the host never wrote, and totals that do not balance. Empty when every
  // response had exactly one outcome.
  std::vector<std::string> problems(uint64_t late_dropped, uint64_t on_response_pipe) const;

  uint64_t answered_count() const;
  // Of the responses written: those their peer got, and those whose peer
  // had timed out (which must have been dropped as late).
  uint64_t sent_count() const;
  uint64_t after_timeout_count() const;
  uint64_t peer_count(PeerGot got) const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, uint64_t> answered_;
  std::map<std::string, PeerGot> peers_;
};

class DeadlineHost {
 public:
  // Answers the requests delivered to fx's host (whose handles are taken),
  // each at its peer's deadline (a request without one: its timeout_ms
  // after it was read), moved by shift_us and by a uniform pick from
  // [-spread_us, +spread_us]. The shift is for a peer whose own wait starts
  // later than it wrote (one over TCP: after its connection was served).
  DeadlineHost(TestRuntime* fx, ResponseRaceLedger* ledger, uint32_t spread_us, int32_t shift_us = 0);
  // finish(), then the reader ends at the pipe's end of file (the runtime
  // stopped) or when the host goes.
  ~DeadlineHost();
  DeadlineHost(const DeadlineHost&) = delete;
  DeadlineHost& operator=(const DeadlineHost&) = delete;

  // From now on no response is written (requests read later stay
  // unanswered); returns once none is being written.
  void finish();
  // Requests read so far, and when the last one was read.
  uint64_t read_count() const;
  std::chrono::steady_clock::time_point last_read() const;

 private:
  struct Pending {
    std::string id;
    std::string response;
  };
  void read_loop();
  void answer_loop();

  TestRuntime* fx_;
  ResponseRaceLedger* ledger_;
  uint32_t spread_us_;
  int32_t shift_us_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, Pending> due_;
  bool finished_ = false;
  bool gone_ = false;
  bool writing_ = false;  // a response is being written, without the mutex
  uint64_t read_ = 0;
  uint64_t written_ = 0;  // by answer_loop, to alternate the roads
  std::chrono::steady_clock::time_point last_read_{};
  std::thread reader_;
  std::thread answerer_;
};

}  // namespace vorlet::v2::test
