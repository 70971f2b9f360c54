// What the runtime's bench and the ZeroMQ bench share of a scenario: the
// options and the counts they give, the rows each scenario prints and the
// pacing of the light-load runs. The two programs run the same shapes with
// the same envelopes, so their tables line up row by row.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

struct Options {
  uint64_t oneway = 200000;         // envelopes per one-way run (at most)
  uint64_t bytes = 1ull << 30;      // payload bytes per one-way run (at most)
  uint64_t pipe = 200000;           // envelopes through the request pipe
  uint64_t producers = 400000;      // envelopes per producer-scaling run
  uint64_t roundtrip = 5000;        // local round trips per run
  uint64_t remote = 1500;           // remote round trips (each one connection)
  uint64_t fanin = 8000;            // exchanges of the fan-in run, over all its peers
  uint32_t peers = 16;              // peers of the fan-in run
  uint64_t memory = 1000000;        // envelopes of the memory run
  uint64_t allocs = 20000;          // envelopes of each counted run
  uint64_t routes = 10000;          // routes of the scaling run (the apply also runs 10 times as many)
  uint64_t idle_ms = 2000;          // length of the idle window
  uint64_t readers = 2000;          // paced envelopes per run of the readers scenario
  std::vector<uint64_t> reader_routes{1000, 100000};
  uint64_t light_ms = 2000;                        // length of each paced run of the light-load scenario
  std::vector<uint64_t> light_rates{100, 1000, 10000, 0};  // envelopes/s per runtime; 0: flat out
  std::vector<uint64_t> light_runtimes{1, 16};
  std::vector<uint64_t> relay_payloads{64, 1024, 16384};  // the parsing relay scenario's
  uint64_t relay_samples = 5;                              // runs of each side per payload there (the median counts)
  std::vector<uint64_t> payloads{64, 1024, 16384, 61440};
  std::vector<uint32_t> threads{1, 2, 4, 8};
  std::vector<uint32_t> inflight{1, 16};  // requests kept outstanding by a round trip's host
  std::set<std::string> only;
  std::string json;
  bool baselines = true;  // off: the runtime alone, for a profiler

  bool runs(const char* name) const { return only.empty() || only.count(name) != 0; }
};

// The options of a command line; prints `usage` and exits on one it does
// not know.
Options parse_options(int argc, char** argv, const char* usage);

constexpr uint64_t kMiB = 1ull << 20;

// What the wake-up rows count.
extern const char* const kWakeUpsNote;

double seconds_between(uint64_t a, uint64_t b);

// Per operation; NaN when nothing was measured.
double per_op(uint64_t total, uint64_t count, bool measured = true);

// Envelopes of one run at that payload: at most `cap`, at most the
// options' byte budget, and at least 200.
uint64_t runs_for(const Options& o, uint64_t cap, uint64_t payload);

// ---- one-way ----

struct OneWay {
  double seconds = 0;
  uint64_t frame_bytes = 0;  // body bytes of one frame
  uint64_t delivered = 0;
  uint64_t deadlettered = 0;
  uint64_t refusals = 0;  // submit answered -6
  uint64_t allocations = 0;
  vorlet_v2_RuntimeStats stats{};
};

// The rate rows of a one-way run (envelopes/s and MiB/s); only what
// reached the host counts. An empty `base` (no run) gives n/a.
void add_oneway_rows(Report& report, const char* scenario, uint64_t payload, uint32_t threads, const OneWay& rt,
                     const OneWay& base);

// ---- round trips ----

struct Latency {
  double seconds = 0;
  uint64_t count = 0;
  std::vector<uint64_t> samples;  // ns
  Cost cost;                      // the whole process's, over the timed loop
  std::string uncounted;          // why system calls were not counted
  uint64_t deadletters = 0;       // the runtimes' deadletters_emitted
  uint64_t refusals = 0;          // begins answered -6
};

void note_uncounted(Report& report, const std::string& why);

// n exchanges with at most `inflight` outstanding: issue(i) sends the i-th
// request, complete(answered) takes the oldest one's answer (answers come
// back in order) and calls answered() once it has it, before any clean-up.
// Each is timed from just before its issue to that call; the process's
// cost is metered over the loop, so every thread of the run should be up
// before the call.
template <typename Issue, typename Complete>
Latency timed_exchanges(uint64_t n, uint32_t inflight, Issue issue, Complete complete) {
  std::deque<uint64_t> began;
  Latency out;
  out.samples.reserve(n);
  uint64_t issued = 0;
  CostMeter meter;
  meter.start();
  const uint64_t start = now_ns();
  while (out.count < n) {
    while (began.size() < inflight && issued < n) {
      began.push_back(now_ns());
      issue(issued);
      ++issued;
    }
    bool answered = false;
    complete([&] {
      out.samples.push_back(now_ns() - began.front());
      answered = true;
    });
    if (!answered) die("an exchange completed without its answer");
    began.pop_front();
    ++out.count;
  }
  out.seconds = seconds_between(start, now_ns());
  out.cost = meter.stop();
  out.uncounted = meter.why();
  return out;
}

// Round trips/s, p50, p99, and the system calls, context switches,
// wake-ups and CPU of each round trip.
void add_latency_rows(Report& report, const std::string& scenario, uint64_t payload, uint32_t inflight,
                      const Latency& rt, const Latency& base, bool baselines);

// ---- light load ----

// Wakes the thread that waits for the end of a run once, when the frame
// that completes the run has been read: a waiter that polled would add its
// own wake-ups and CPU to what the run measures.
class FinishLine {
 public:
  explicit FinishLine(uint64_t target) : target_(target) {}

  void add(uint64_t frames);
  void wait(const char* what);

 private:
  const uint64_t target_;
  std::atomic<uint64_t> count_{0};
  std::mutex lock_;
  std::condition_variable crossed_;
  bool reached_ = false;
};

struct Paced {
  double seconds = 0;  // from the first submit to the last frame read
  uint64_t submitted = 0;
  uint64_t delivered = 0;
  uint64_t deadletters = 0;  // the runtimes' deadletters_emitted
  uint64_t refusals = 0;     // submits answered -6 (each retried)
  uint64_t cpu_ns = 0;       // the whole process's, over the same window
  uint64_t wakeups = 0;      // its voluntary context switches
};

// Threads made before a paced run start together at this time, long enough
// after it for the runtimes' threads to reach their waits.
uint64_t paced_start();

// Opens the run's window just before the producers' first slot; the
// caller closes it once the last frame is read.
class PacedWindow {
 public:
  explicit PacedWindow(uint64_t start);
  void close(Paced* out) const;

 private:
  ProcessUsage begin_;
  uint64_t begin_ns_ = 0;
};

// The slot of envelope i of producer p of `producers` at `rate` a second
// (0: flat out, every slot the start): the producers' slots are spread
// evenly over the gap, as independent sources' would fall.
uint64_t paced_slot(uint64_t start, uint64_t rate, uint64_t i, uint32_t p, uint32_t producers);

// Envelopes per producer of a light-load run at `rate` (0: flat out).
uint64_t light_count(const Options& o, uint64_t rate);

// The light-load scenario's name for `producers` sources at `rate`, each
// source called `unit` (one word, made plural after "s").
std::string light_name(const char* prefix, const char* unit, uint32_t producers, uint64_t rate);

// CPU per delivered envelope, share of a core, wake-ups per envelope, and
// for a flat-out run the rate.
void add_light_rows(Report& report, const std::string& name, uint64_t payload, uint32_t producers, const Paced& rt,
                    const Paced& base, bool baselines, bool flat_out);

double core_share(const Paced& p);

// Ends a bench's run: notes the total time after `prefix`, prints the
// table, writes the JSON the options ask for; the process's exit status.
int finish(Report& report, const Options& o, uint64_t start_ns, const char* program, const std::string& prefix);

}  // namespace bench
