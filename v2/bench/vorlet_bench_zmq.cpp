// ZeroMQ doing the work of vorlet_bench's local scenarios, as the yardstick
// the runtime's local road is held against: the same envelopes (built by
// the library, so both carry the same bytes), the same counts and the same
// producer and consumer threads, over ipc sockets of one process. Its table
// has vorlet_bench's layout with ZeroMQ's figure in the first column and
// no floor; scripts/bench_compare sets its rows beside the runtime's.
//
//   vorlet_bench_zmq [--tiny] [--json FILE] [--oneway N] [--bytes B] [--payloads a,b,...] [--roundtrip N]
//                    [--light-ms MS] [--light-rates a,b,...] [--light-runtimes a,b,...]
//                    [--only oneway,roundtrip,light]
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_scenarios.h"
#include "bench_support.h"

namespace bench {
namespace {

constexpr const char* kUsage =
    "usage: vorlet_bench_zmq [--tiny] [--json FILE] [--oneway N] [--bytes B] [--payloads a,b,...] [--roundtrip N]\n"
    "                        [--inflight a,b,...]\n"
    "                        [--light-ms MS] [--light-rates a,b,...] (0: flat out) [--light-runtimes a,b,...]\n"
    "                        [--only oneway,roundtrip,light]\n"
    "  (vorlet_bench's other options are taken and have no effect here)\n";

// How long a receive waits before the run is taken as broken (a message
// the run expected is missing).
constexpr int kReceiveTimeoutMs = 20000;

[[noreturn]] void zmq_die(const char* what) { die((std::string(what) + ": " + zmq_strerror(zmq_errno())).c_str(), zmq_errno()); }

// The folder the ipc endpoints live in, made once per process and removed
// at exit; each endpoint gets a name of its own.
class IpcFolder {
 public:
  IpcFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vorlet-zmq-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp", errno);
    path_ = pattern;
  }
  // ZeroMQ leaves a bound endpoint's file behind when its socket closes.
  ~IpcFolder() {
    for (uint64_t i = 0; i < next_; ++i) unlink((path_ + "/" + std::to_string(i)).c_str());
    rmdir(path_.c_str());
  }
  IpcFolder(const IpcFolder&) = delete;
  IpcFolder& operator=(const IpcFolder&) = delete;

  std::string endpoint() { return "ipc://" + path_ + "/" + std::to_string(next_++); }

 private:
  std::string path_;
  uint64_t next_ = 0;
};

// One ZeroMQ context (its I/O thread and reaper), as one runtime is one
// set of threads; terminated once its sockets are closed.
class Context {
 public:
  Context() : context_(zmq_ctx_new()) {
    if (context_ == nullptr) zmq_die("zmq_ctx_new");
  }
  ~Context() {
    while (zmq_ctx_term(context_) != 0 && zmq_errno() == EINTR) {
    }
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void* get() const { return context_; }

 private:
  void* context_;
};

// A socket, closed when it goes; the thread that uses it may change only
// where a thread's start or join orders the two.
class Socket {
 public:
  Socket(const Context& context, int type) : socket_(zmq_socket(context.get(), type)) {
    if (socket_ == nullptr) zmq_die("zmq_socket");
    const int zero = 0;
    const int timeout = kReceiveTimeoutMs;
    // Nothing is left unread when a run closes its sockets.
    if (zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero) != 0) zmq_die("ZMQ_LINGER");
    if (zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeout, sizeof timeout) != 0) zmq_die("ZMQ_RCVTIMEO");
  }
  ~Socket() { zmq_close(socket_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void bind(const std::string& where) {
    if (zmq_bind(socket_, where.c_str()) != 0) zmq_die("zmq_bind");
  }
  void connect(const std::string& where) {
    if (zmq_connect(socket_, where.c_str()) != 0) zmq_die("zmq_connect");
  }
  // Copies the bytes into a message and queues it, waiting while the
  // high-water mark is reached.
  void send(const void* bytes, size_t length, int flags = 0) {
    while (zmq_send(socket_, bytes, length, flags) < 0) {
      if (zmq_errno() != EINTR) zmq_die("zmq_send");
    }
  }
  // The next message part into *message; dies when none comes in time.
  void receive(zmq_msg_t* message) {
    while (zmq_msg_recv(message, socket_, 0) < 0) {
      if (zmq_errno() == EAGAIN) die("zmq: no message arrived in time");
      if (zmq_errno() != EINTR) zmq_die("zmq_msg_recv");
    }
  }

 private:
  void* socket_;
};

// A message part received and released.
class Message {
 public:
  Message() { zmq_msg_init(&message_); }
  ~Message() { zmq_msg_close(&message_); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  zmq_msg_t* get() { return &message_; }
  const uint8_t* data() { return static_cast<const uint8_t*>(zmq_msg_data(&message_)); }
  size_t size() { return zmq_msg_size(&message_); }
  bool more() { return zmq_msg_more(&message_) != 0; }

 private:
  zmq_msg_t message_;
};

// ---------------------------------------------------------------------
// One-way: PUSH to PULL, as the runtime's submit to its delivered pipe.
// ---------------------------------------------------------------------

// One producer (the calling thread) sends n copies of the envelope; a
// consumer thread receives and counts them, the last one noting the time.
OneWay zmq_oneway(IpcFolder& ipc, uint64_t payload, uint64_t n) {
  Context context;
  const std::string where = ipc.endpoint();
  Socket pull(context, ZMQ_PULL);
  pull.bind(where);
  Socket push(context, ZMQ_PUSH);
  push.connect(where);
  const std::vector<uint8_t> envelope = build_request("one-way", "bench.local", payload, true);
  OneWay out;
  out.frame_bytes = envelope.size();

  std::atomic<uint64_t> end_ns{0};
  std::thread consumer([&] {
    Message message;
    for (uint64_t i = 0; i < n; ++i) {
      pull.receive(message.get());
      if (message.size() != envelope.size()) die("delivered message has the wrong length", static_cast<long>(message.size()));
      ++out.delivered;
    }
    end_ns.store(now_ns(), std::memory_order_release);
  });
  const uint64_t start = now_ns();
  for (uint64_t i = 0; i < n; ++i) push.send(envelope.data(), envelope.size());
  consumer.join();
  out.seconds = seconds_between(start, end_ns.load(std::memory_order_acquire));
  return out;
}

void scenario_oneway(const Options& o, Report& report, IpcFolder& ipc) {
  for (uint64_t payload : o.payloads) {
    const OneWay zmq = zmq_oneway(ipc, payload, runs_for(o, o.oneway, payload));
    add_oneway_rows(report, "zeromq push/pull (ipc)", payload, 1, zmq, OneWay{});
  }
  report.note("  zeromq push/pull (ipc): vorlet_bench's \"local one-way (submit)\": the same counts and serialised "
              "envelopes, one producer thread sending each (zmq_send, which copies it) on a PUSH socket connected "
              "over ipc to a PULL socket that a consumer thread reads every message from and counts; default "
              "high-water marks (a full queue makes the producer wait, where the runtime's full ring makes "
              "deadletters: only deliveries count on both sides)");
}

// ---------------------------------------------------------------------
// Round trips: REQ/REP with one in flight, DEALER/ROUTER with more.
// ---------------------------------------------------------------------

// The answering thread: n requests, each answered at once with the raw
// reply the runtime's bench host builds for it. A ROUTER's request comes
// behind the peer's identity, which the reply goes back behind.
void answer_requests(Socket* server, bool routed, uint64_t n, uint64_t payload) {
  Message identity, request;
  for (uint64_t i = 0; i < n; ++i) {
    if (routed) {
      server->receive(identity.get());
      if (!identity.more()) die("zmq: a ROUTER request without its body");
    }
    server->receive(request.get());
    const std::vector<uint8_t> reply = build_reply(request.data(), request.size(), payload);
    if (routed) server->send(identity.data(), identity.size(), ZMQ_SNDMORE);
    server->send(reply.data(), reply.size());
  }
}

// n requests of their own ids, at most `inflight` outstanding, each timed
// from its send to its reply's receipt; replies come back in order.
Latency zmq_roundtrip(IpcFolder& ipc, uint64_t payload, uint64_t n, uint32_t inflight) {
  const bool routed = inflight > 1;
  Context context;
  const std::string where = ipc.endpoint();
  Socket server(context, routed ? ZMQ_ROUTER : ZMQ_REP);
  server.bind(where);
  Socket client(context, routed ? ZMQ_DEALER : ZMQ_REQ);
  client.connect(where);
  std::vector<std::vector<uint8_t>> requests;
  requests.reserve(n);
  for (uint64_t i = 0; i < n; ++i) requests.push_back(build_request("ask-" + std::to_string(i), "bench.local", payload, false));
  std::thread responder(answer_requests, &server, routed, n, payload);

  Message reply;
  // Timed once every thread runs: ZeroMQ's I/O thread and the responder.
  const Latency out = timed_exchanges(
      n, inflight, [&](uint64_t i) { client.send(requests[i].data(), requests[i].size()); },
      [&](auto answered) {
        client.receive(reply.get());
        if (reply.size() == 0) die("zmq: an empty reply");
        answered();
      });
  responder.join();
  return out;
}

void scenario_roundtrip(const Options& o, Report& report, IpcFolder& ipc) {
  const uint64_t payload = 64;
  for (const uint32_t inflight : o.inflight) {
    const Latency zmq = zmq_roundtrip(ipc, payload, o.roundtrip, inflight);
    const char* name = inflight == 1 ? "zeromq req/rep (ipc)" : "zeromq dealer/router (ipc)";
    add_latency_rows(report, name, payload, inflight, zmq, Latency{}, false);
  }
  report.note("  zeromq req/rep (ipc), 1 in flight, and zeromq dealer/router (ipc), 16 in flight: vorlet_bench's "
              "\"local round trip (ask client)\" at 1 and 16: the same count of two-way envelopes with ids of "
              "their own, sent by the main thread (REQ, or DEALER keeping 16 outstanding) over ipc to a responder "
              "thread (REP, or ROUTER) that answers each at once with the raw reply the runtime's bench host "
              "builds; each timed from its send to its reply's receipt; system calls, switches and CPU are the "
              "whole process's (ZeroMQ's I/O thread included) over the timed loop");
}

// ---------------------------------------------------------------------
// Light load: PUSH/PULL pairs at a steady rate.
// ---------------------------------------------------------------------

// `pairs` PUSH/PULL pairs, each in a context of its own as each runtime is
// a set of threads of its own. Per pair, a producer thread sends
// `per_pair` envelopes at `rate` a second (0: flat out), sleeping until
// each one's slot, and a consumer thread waits in a blocking receive and
// counts every message.
Paced zmq_paced(IpcFolder& ipc, uint32_t pairs, uint64_t rate, uint64_t per_pair, uint64_t payload) {
  struct Pair {
    Context context;
    Socket pull{context, ZMQ_PULL};
    Socket push{context, ZMQ_PUSH};
  };
  std::vector<std::unique_ptr<Pair>> set;
  for (uint32_t p = 0; p < pairs; ++p) {
    set.push_back(std::make_unique<Pair>());
    const std::string where = ipc.endpoint();
    set.back()->pull.bind(where);
    set.back()->push.connect(where);
  }
  const std::vector<uint8_t> envelope = build_request("paced", "bench.local", payload, true);
  FinishLine line(pairs * per_pair);
  std::vector<std::thread> threads;
  for (uint32_t p = 0; p < pairs; ++p) {
    threads.emplace_back([&, p] {
      Message message;
      for (uint64_t i = 0; i < per_pair; ++i) {
        set[p]->pull.receive(message.get());
        line.add(1);
      }
    });
  }
  const uint64_t start = paced_start();
  for (uint32_t p = 0; p < pairs; ++p) {
    threads.emplace_back([&, p] {
      for (uint64_t i = 0; i < per_pair; ++i) {
        sleep_until(paced_slot(start, rate, i, p, pairs));
        set[p]->push.send(envelope.data(), envelope.size());
      }
    });
  }
  Paced out;
  const PacedWindow window(start);
  line.wait("messages missing on the paced pairs");
  window.close(&out);
  for (std::thread& t : threads) t.join();
  out.submitted = out.delivered = pairs * per_pair;
  return out;
}

void scenario_light(const Options& o, Report& report, IpcFolder& ipc) {
  const uint64_t payload = 64;
  for (const uint64_t pairs_wide : o.light_runtimes) {
    const uint32_t pairs = static_cast<uint32_t>(pairs_wide);
    for (const uint64_t rate : o.light_rates) {
      const Paced zmq = zmq_paced(ipc, pairs, rate, light_count(o, rate), payload);
      add_light_rows(report, light_name("zeromq light load: ", "pair", pairs, rate), payload, pairs, zmq, Paced{},
                     false, rate == 0);
    }
  }
  report.note("  zeromq light load: vorlet_bench's \"light load\" with a PUSH/PULL pair over ipc (a context of its "
              "own) in the place of each runtime: one-way envelopes of " +
              std::to_string(payload) + " B, per pair a producer thread pacing its sends on the same absolute "
              "slots for " + std::to_string(o.light_ms) + " ms, or " + std::to_string(o.oneway) +
              " envelopes flat out, and a consumer thread in a blocking receive counting every message; CPU and "
              "wake-ups are the whole process's (ZeroMQ's I/O threads included) from the first slot to the last "
              "message read");
  report.note_once(kWakeUpsNote);
}

// Every scenario the options name, in vorlet_bench's order.
int run_all(const Options& o) {
  Report report("zeromq");
  const uint64_t start = now_ns();
  IpcFolder ipc;
  if (o.runs("oneway")) scenario_oneway(o, report, ipc);
  if (o.runs("roundtrip")) scenario_roundtrip(o, report, ipc);
  if (o.runs("light")) scenario_light(o, report, ipc);
  int major = 0, minor = 0, patch = 0;
  zmq_version(&major, &minor, &patch);
  report.note("  no floor here: the baseline column is empty; vorlet_bench has the plain floors");
  return finish(report, o, start, "vorlet_bench_zmq",
                "libzmq " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "; ");
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::run_all(bench::parse_options(argc, argv, bench::kUsage)); }
