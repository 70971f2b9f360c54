/*
 * Holds the logic shared by both bench programs. It parses the command line into Options, with
 * defaults, a --tiny preset and lower bounds. It derives run sizes from those options, times the
 * paced light-load windows and turns measured OneWay, Latency and Paced results into Report rows.
 * Rows whose figures cannot be measured carry NaN, so the table prints n/a and leaves out the
 * ratio. A paced run needs a fixed order: take paced_start, build the threads, open a PacedWindow,
 * wait on a FinishLine, close the window, then add the rows.
 */
#include "bench_scenarios.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace bench {

// add_latency_rows adds this through note_once, so it appears a single time however many latency
// scenarios a report holds.
const char* const kWakeUpsNote =
    "  wake-ups: the voluntary context switches of the whole process (getrusage), per operation: each is a "
    "thread going to sleep (poll, read, accept, a futex, a sleep) and being woken again, so it counts the "
    "times a sleeping thread is woken; a thread that spins or yields adds none, and involuntary switches "
    "(preemption by other work on a shared machine) are left out; ctx switches/op counts both kinds";

namespace {

// Splits on commas and skips empty items, so "1,,2" gives {1, 2}. A non-numeric item turns into 0
// through strtoull, and callers clamp it where 0 is not allowed.
std::vector<uint64_t> parse_list(const char* text) {
  std::vector<uint64_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
  }
  return out;
}

// Exit status 2 is the same status that die uses, so a bad command line and a failed run look
// alike to a script.
[[noreturn]] void usage_exit(const char* usage) {
  std::fputs(usage, stderr);
  std::exit(2);
}

}  // namespace

// Options are applied left to right, so a later flag overrides an earlier one. For example,
// "--tiny --oneway 500" keeps 500, while "--oneway 500 --tiny" ends with 200.
Options parse_options(int argc, char** argv, const char* usage) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument as this flag's value by advancing i. A flag with no value after
    // it exits with the usage text.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage_exit(usage);
      return argv[++i];
    };
    auto number = [&]() { return std::strtoull(value(), nullptr, 10); };
    if (arg == "--tiny") {
      o.oneway = o.pipe = o.producers = 200;
      o.roundtrip = o.remote = 20;
      o.memory = 2000;
      o.allocs = 200;
      o.routes = 1000;
      o.idle_ms = 200;
      o.readers = 100;
      o.reader_routes = {100, 1000};
      o.fanin = 32;
      o.light_ms = 20;
      o.relay_samples = 1;
    } else if (arg == "--no-baseline") {
      o.baselines = false;
    } else if (arg == "--json") {
      o.json = value();
    } else if (arg == "--oneway") {
      o.oneway = number();
    } else if (arg == "--bytes") {
      o.bytes = number();
    } else if (arg == "--pipe") {
      o.pipe = number();
    } else if (arg == "--producers") {
      o.producers = number();
    } else if (arg == "--roundtrip") {
      o.roundtrip = number();
    } else if (arg == "--remote") {
      o.remote = number();
    } else if (arg == "--memory") {
      o.memory = number();
    } else if (arg == "--allocs") {
      o.allocs = number();
    } else if (arg == "--routes") {
      o.routes = number();
    } else if (arg == "--idle-ms") {
      o.idle_ms = number();
    } else if (arg == "--readers") {
      o.readers = number();
    } else if (arg == "--reader-routes") {
      o.reader_routes = parse_list(value());
    } else if (arg == "--fanin") {
      o.fanin = number();
    } else if (arg == "--peers") {
      // A peer count of 0 becomes 1 here; the other counts are raised to 1 after the loop instead.
      o.peers = static_cast<uint32_t>(std::max<uint64_t>(number(), 1));
    } else if (arg == "--light-ms") {
      o.light_ms = number();
    } else if (arg == "--light-rates") {
      o.light_rates = parse_list(value());
    } else if (arg == "--light-runtimes") {
      o.light_runtimes = parse_list(value());
    } else if (arg == "--relay-payloads") {
      o.relay_payloads = parse_list(value());
    } else if (arg == "--payloads") {
      o.payloads = parse_list(value());
    } else if (arg == "--threads") {
      o.threads.clear();
      for (uint64_t t : parse_list(value())) o.threads.push_back(static_cast<uint32_t>(std::max<uint64_t>(t, 1)));
    } else if (arg == "--relay-samples") {
      o.relay_samples = std::max<uint64_t>(number(), 1);
    } else if (arg == "--inflight") {
      o.inflight.clear();
      // Each inflight depth is held to 1..4096, so "--inflight 0,10000" gives {1, 4096}.
      for (uint64_t t : parse_list(value())) o.inflight.push_back(static_cast<uint32_t>(std::clamp<uint64_t>(t, 1, 4096)));
    } else if (arg == "--only") {
      // Walks the comma-separated scenario names, adding each to the set that Options::runs
      // checks. A trailing comma ends the walk without adding an empty name.
      for (const char* p = value(); *p != '\0';) {
        const char* comma = std::strchr(p, ',');
        const size_t len = comma == nullptr ? std::strlen(p) : static_cast<size_t>(comma - p);
        o.only.insert(std::string(p, len));
        p += len + (comma == nullptr ? 0 : 1);
      }
    } else {
      usage_exit(usage);
    }
  }
  // A list flag whose items were all empty leaves its list empty. Every scenario iterates these
  // lists, so this is treated as a usage error.
  if (o.payloads.empty() || o.threads.empty() || o.inflight.empty()) usage_exit(usage);
  // Each count is at least 1 so the divisions by it in per_op and the rate rows never see a zero.
  // An unparsable number, which strtoull reads as 0, ends up as 1.
  o.oneway = std::max<uint64_t>(o.oneway, 1);
  o.pipe = std::max<uint64_t>(o.pipe, 1);
  o.producers = std::max<uint64_t>(o.producers, 1);
  o.roundtrip = std::max<uint64_t>(o.roundtrip, 1);
  o.remote = std::max<uint64_t>(o.remote, 1);
  o.memory = std::max<uint64_t>(o.memory, 1);
  o.allocs = std::max<uint64_t>(o.allocs, 1);
  o.routes = std::max<uint64_t>(o.routes, 1);
  o.readers = std::max<uint64_t>(o.readers, 1);
  for (uint64_t& r : o.reader_routes) r = std::max<uint64_t>(r, 1);
  o.fanin = std::max<uint64_t>(o.fanin, 1);
  o.light_ms = std::max<uint64_t>(o.light_ms, 1);
  for (uint64_t& r : o.light_runtimes) r = std::clamp<uint64_t>(r, 1, 1024);
  return o;
}

// Both values come from now_ns, and b is expected to be the later one, because the difference is
// unsigned.
double seconds_between(uint64_t a, uint64_t b) { return static_cast<double>(b - a) / 1e9; }

// A count of zero also gives NaN instead of dividing by zero, so an empty run prints n/a like an
// unmeasured one.
double per_op(uint64_t total, uint64_t count, bool measured) {
  return measured && count != 0 ? static_cast<double>(total) / static_cast<double>(count) : NAN;
}

// The byte budget caps a run, but the floor of 200 wins over it, and cap wins over the floor. With
// 1 GiB and cap 200000: payload 64 gives 200000, 16384 gives 65536, 61440 gives 17476, and a 16
// MiB payload gives 200. A cap of 0 still gives 1.
uint64_t runs_for(const Options& o, uint64_t cap, uint64_t payload) {
  const uint64_t by_bytes = o.bytes / std::max<uint64_t>(payload, 1);
  return std::max<uint64_t>(1, std::min(cap, std::max<uint64_t>(by_bytes, 200)));
}

void add_oneway_rows(Report& report, const char* scenario, uint64_t payload, uint32_t threads, const OneWay& rt,
                     const OneWay& base) {
  // An empty base (0 delivered over 0 seconds) gives 0/0, which is NaN. It prints as n/a and has
  // no ratio.
  const double rt_rate = static_cast<double>(rt.delivered) / rt.seconds;
  const double base_rate = static_cast<double>(base.delivered) / base.seconds;
  report.add({scenario, payload, threads, rt_rate, base_rate, "envelopes/s", true});
  report.add({scenario, payload, threads, rt_rate * static_cast<double>(rt.frame_bytes) / kMiB,
              base_rate * static_cast<double>(base.frame_bytes) / kMiB, "MiB/s", true});
}

void note_uncounted(Report& report, const std::string& why) {
  if (!why.empty()) report.note_once("  syscalls: n/a: " + why);
}

void add_latency_rows(Report& report, const std::string& scenario, uint64_t payload, uint32_t inflight,
                      const Latency& rt, const Latency& base, bool baselines) {
  // Only the rate row is marked higher-is-better; the latency and cost rows that follow are better
  // when lower.
  report.add({scenario, payload, inflight, static_cast<double>(rt.count) / rt.seconds,
              static_cast<double>(base.count) / base.seconds, "round trips/s", true});
  report.add({scenario, payload, inflight, percentile_us(rt.samples, 50), percentile_us(base.samples, 50), "p50 us",
              false});
  report.add({scenario, payload, inflight, percentile_us(rt.samples, 99), percentile_us(base.samples, 99), "p99 us",
              false});
  // Syscall figures use each side's own syscalls_counted flag, because the perf counter may be
  // unavailable even when baselines run. Switch and CPU figures use the baselines flag, since
  // getrusage always works.
  report.add({scenario, payload, inflight, per_op(rt.cost.syscalls, rt.count, rt.cost.syscalls_counted),
              per_op(base.cost.syscalls, base.count, base.cost.syscalls_counted), "syscalls/op", false});
  report.add({scenario, payload, inflight, per_op(rt.cost.context_switches, rt.count),
              per_op(base.cost.context_switches, base.count, baselines), "ctx switches/op", false});
  report.add({scenario, payload, inflight, per_op(rt.cost.voluntary_switches, rt.count),
              per_op(base.cost.voluntary_switches, base.count, baselines), "wake-ups/op", false});
  report.add({scenario, payload, inflight, per_op(rt.cost.cpu_ns, rt.count) / 1000.0,
              per_op(base.cost.cpu_ns, base.count, baselines) / 1000.0, "cpu us/op", false});
  note_uncounted(report, rt.uncounted);
  note_uncounted(report, base.uncounted);
  report.note_once(kWakeUpsNote);
}

void FinishLine::add(uint64_t frames) {
  // fetch_add returns the count before this call. Only the one call whose frames move the total
  // from below the target to at or above it takes the branch, so the waiter is notified once. For
  // example, with target 100, adds of 60 and 50 notify on the second add, and a later add does not
  // notify again.
  const uint64_t before = count_.fetch_add(frames, std::memory_order_acq_rel);
  if (before < target_ && before + frames >= target_) {
    // Setting reached_ under the lock closes the gap in which wait could test the predicate, find
    // it false and then miss the notify.
    std::lock_guard<std::mutex> hold(lock_);
    reached_ = true;
    crossed_.notify_all();
  }
}

void FinishLine::wait(const char* what) {
  std::unique_lock<std::mutex> hold(lock_);
  // The 300-second limit turns a run that never finishes into a fatal error, which reports how
  // many frames did arrive.
  if (!crossed_.wait_for(hold, std::chrono::seconds(300), [&] { return reached_; })) {
    die(what, static_cast<long>(count_.load()));
  }
}

// Leaves 20 ms (20,000,000 ns) between now and the first slot for the threads created in the
// meantime to reach their waits.
uint64_t paced_start() { return now_ns() + 20000000ull; }

PacedWindow::PacedWindow(uint64_t start) {
  // Waking 1 ms before the first slot means this thread's own sleep and wake-up happen before
  // begin_ is sampled. They therefore stay out of the window's wake-up count.
  sleep_until(start - 1000000ull);
  begin_ = process_usage();
  begin_ns_ = now_ns();
}

// CPU and wake-ups cover the whole process over the window, including every producer and runtime
// thread.
void PacedWindow::close(Paced* out) const {
  const ProcessUsage end = process_usage();
  out->seconds = seconds_between(begin_ns_, now_ns());
  out->cpu_ns = end.cpu_ns - begin_.cpu_ns;
  out->wakeups = end.voluntary_switches - begin_.voluntary_switches;
}

// The product gap * p is taken before the division by producers so sub-gap offsets are not lost.
// With rate 1000 the gap is 1,000,000 ns, and with 4 producers p = 1 starts 250,000 ns in. Its
// envelope i = 3 falls at start + 3,250,000.
uint64_t paced_slot(uint64_t start, uint64_t rate, uint64_t i, uint32_t p, uint32_t producers) {
  if (rate == 0) return start;
  const uint64_t gap = 1000000000ull / rate;
  return start + gap * p / producers + i * gap;
}

uint64_t light_count(const Options& o, uint64_t rate) {
  // A flat-out run uses the one-way count. A paced run lasts light_ms: 1000/s over 2000 ms gives
  // 2000 envelopes, and 100/s over 5 ms rounds down to 0, then rises to 1.
  return rate == 0 ? o.oneway : std::max<uint64_t>(1, rate * o.light_ms / 1000);
}

std::string light_name(const char* prefix, const char* unit, uint32_t producers, uint64_t rate) {
  // With prefix "light ", unit "runtime", 16 producers and rate 1000, the name is "light 16
  // runtimes, 1000/s each". With 1 producer flat out, it is "light 1 runtime, flat out".
  std::string name = prefix + std::to_string(producers) + " " + unit + (producers == 1 ? ", " : "s, ");
  name += rate == 0 ? "flat out" : std::to_string(rate) + "/s" + (producers == 1 ? "" : " each");
  return name;
}

// CPU time as a share of wall time. For example, 500,000,000 ns of CPU over a 2 s window is 25%,
// and more than one busy thread can push it above 100.
double core_share(const Paced& p) { return 100.0 * static_cast<double>(p.cpu_ns) / (p.seconds * 1e9); }

void add_light_rows(Report& report, const std::string& name, uint64_t payload, uint32_t producers, const Paced& rt,
                    const Paced& base, bool baselines, bool flat_out) {
  const bool b = baselines;
  report.add({name, payload, producers, per_op(rt.cpu_ns, rt.delivered) / 1000.0,
              per_op(base.cpu_ns, base.delivered, b) / 1000.0, "cpu us/envelope", false});
  // core_share has no measured flag of its own, so the baseline column is set to NaN here when
  // baselines did not run.
  report.add({name, payload, producers, core_share(rt), b ? core_share(base) : NAN, "% of a core", false});
  report.add({name, payload, producers, per_op(rt.wakeups, rt.delivered), per_op(base.wakeups, base.delivered, b),
              "wake-ups/envelope", false});
  // Only a flat-out run has a meaningful rate; a paced run's rate is set by its slots.
  if (flat_out) {
    report.add({name, payload, producers, static_cast<double>(rt.delivered) / rt.seconds,
                b ? static_cast<double>(base.delivered) / base.seconds : NAN, "envelopes/s", true});
  }
}

int finish(Report& report, const Options& o, uint64_t start_ns, const char* program, const std::string& prefix) {
  char line[96];
  std::snprintf(line, sizeof line, "total %.1f s", seconds_between(start_ns, now_ns()));
  // The total time is noted last, after the scenario notes, so it prints at the foot of the table.
  report.note(prefix + line);
  report.print(stdout);
  // The JSON file is written only when --json named a path. A failure to write it still leaves the
  // table printed and makes the exit status 1.
  if (!o.json.empty() && !report.write_json(o.json)) {
    std::fprintf(stderr, "%s: cannot write %s\n", program, o.json.c_str());
    return 1;
  }
  return 0;
}

}  // namespace bench
