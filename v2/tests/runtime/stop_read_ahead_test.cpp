// What stop and destroy do with the frames a host wrote into the request
// pipe, through the public header and the shared library only. The request
// reader takes what the pipe holds in one read, so at stop it may hold many
// whole frames it has not handed on yet; each of them still gets exactly
// one outcome, and what it never read stays in the pipe.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vorlet_v2.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrames = 900;

// "f-<round>-<index>", the same width for every frame, so that every frame
// has the same length and the bytes left in the pipe tell how many frames
// were never taken out whole.
std::string frame_id(int round, int index) {
  char id[32];
  std::snprintf(id, sizeof id, "f-%02d-%04d", round, index);
  return id;
}

// One request pipe frame (length prefix and body) for an unknown target.
std::string request_frame(const std::string& id) {
  const std::string payload(24, 'p');
  vorlet_v2_EnvelopeSpec spec = {};
  spec.struct_size = sizeof spec;
  spec.message_id = id.c_str();
  spec.target = "svc.none";
  spec.kind = VORLET_V2_MESSAGE_KIND_REQUEST;
  spec.one_way = 1;
  spec.payload = payload.data();
  spec.payload_len = payload.size();
  void* body = nullptr;
  uint64_t length = 0;
  EXPECT_EQ(vorlet_v2_transport_build_envelope(&spec, &body, &length), VORLET_V2_OK);
  std::string frame(8, '\0');
  for (int i = 0; i < 8; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  frame.append(static_cast<const char*>(body), length);
  vorlet_v2_transport_buffer_release(body);
  return frame;
}

// A runtime as a host drives it: the smallest queues (queue hint 1: an
// ingress ring of 2 slots, pipe queues of 4 frames), a route to a remote
// endpoint that no frame of the test names, started.
struct SmallRuntime {
  vorlet_v2_Runtime* rt = nullptr;
  vorlet_v2_HostHandles handles = {};
  bool handles_taken = false;

  SmallRuntime() {
    const vorlet_v2_RuntimeOptions options{"host", "stop-read-ahead", 0, 1};
    rt = vorlet_v2_runtime_create(&options);
    if (rt == nullptr) return;
    vorlet_v2_EndpointDesc endpoint = {"10.0.0.1", 7000, 1, 0};
    vorlet_v2_RouteDesc route = {"svc.known", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, nullptr, 0, &endpoint, 1};
    vorlet_v2_RouteSnapshotDesc snapshot = {1, &route, 1};
    handles.struct_size = sizeof handles;
    handles_taken = vorlet_v2_runtime_get_host_handles(rt, &handles) == VORLET_V2_OK;
    if (!handles_taken || vorlet_v2_runtime_apply_control_snapshot(rt, &snapshot) != VORLET_V2_OK ||
        vorlet_v2_runtime_start(rt) != VORLET_V2_OK) {
      vorlet_v2_runtime_destroy(rt);
      rt = nullptr;
    }
  }
  ~SmallRuntime() {
    vorlet_v2_runtime_destroy(rt);
    if (!handles_taken) return;
    for (int fd : {handles.request_write_fd, handles.response_read_fd, handles.deadletter_read_fd,
                   handles.control_write_fd}) {
      close(fd);
    }
  }
  SmallRuntime(const SmallRuntime&) = delete;
  SmallRuntime& operator=(const SmallRuntime&) = delete;
};

// Reads every frame of a host-bound pipe up to end of file.
bool read_until_eof(int32_t fd, std::vector<std::string>* frames) {
  vorlet_v2_FrameReader* reader = vorlet_v2_frame_reader_create(fd, 0);
  if (reader == nullptr) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int32_t s = VORLET_V2_OK;
  while (Clock::now() < deadline) {
    void* frame = nullptr;
    uint64_t length = 0;
    s = vorlet_v2_frame_read_try(reader, &frame, &length);
    if (s == VORLET_V2_OK) {
      frames->emplace_back(static_cast<const char*>(frame), length);
      vorlet_v2_frame_release(frame);
    } else if (s == VORLET_V2_WOULD_BLOCK) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      break;
    }
  }
  vorlet_v2_frame_reader_destroy(reader);
  return s == VORLET_V2_CLOSED;
}

// Bytes still in a pipe, asked of the host's own write end: the runtime's
// read end is closed by then, and what it never read stays in the pipe.
uint64_t left_in_pipe(int32_t write_fd) {
  int n = 0;
  EXPECT_EQ(ioctl(write_fd, FIONREAD, &n), 0);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// What the one write ends with after the whole frames: nothing, or the
// start of one more frame whose rest never comes, small (it fits the
// reader's buffer) or large (a declared 100000 bytes, of which 1000 come).
enum class Cut { none, small, large };

struct Totals {
  uint64_t written = 0;
  uint64_t left_in_pipe = 0;  // frames not taken out whole (a partly read one among them)
  uint64_t outcomes = 0;
  uint64_t lost = 0;  // taken out whole, no outcome
  uint64_t doubled = 0;
  std::map<std::string, uint64_t> by_detail;
};

// The host writes every frame in one write and reads its deadletter pipe
// only once the runtime is ending: the deadletters fill that pipe and its
// queue, the dispatcher and the request reader wait to hand theirs on, and
// the reader holds the rest of what it read. Then every frame that left the
// pipe whole must come out exactly once, and those that did are the first
// ones written (the pipe is read in order).
void run_round(int round, bool destroy, uint32_t end_after_us, uint32_t read_after_us, Cut cut, Totals* totals) {
  SCOPED_TRACE("round " + std::to_string(round) + (destroy ? ", destroy" : ", stop") + " after " +
               std::to_string(end_after_us) + " us, host reads " + std::to_string(read_after_us) +
               " us later, cut frame " + std::to_string(static_cast<int>(cut)));
  SmallRuntime fx;
  ASSERT_NE(fx.rt, nullptr);

  std::string bytes;
  uint64_t frame_bytes = 0;
  for (int i = 0; i < kFrames; ++i) {
    const std::string frame = request_frame(frame_id(round, i));
    if (i == 0) frame_bytes = frame.size();
    ASSERT_EQ(frame.size(), frame_bytes);
    bytes += frame;
  }
  if (cut == Cut::small) {
    bytes += request_frame(frame_id(round, kFrames)).substr(0, frame_bytes / 2);
  } else if (cut == Cut::large) {
    bytes += std::string("\xA0\x86\x01\0\0\0\0\0", 8) + std::string(1000, 'x');  // 100000, little-endian
  }
  // One write that the pipe takes whole, whatever the reader does.
  ASSERT_LE(bytes.size(), 65536u);
  ASSERT_EQ(write(fx.handles.request_write_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  std::this_thread::sleep_for(std::chrono::microseconds(end_after_us));
  std::thread ender([&] {
    if (destroy) {
      vorlet_v2_runtime_destroy(fx.rt);
    } else {
      EXPECT_EQ(vorlet_v2_runtime_stop(fx.rt), VORLET_V2_OK);
    }
  });
  // Stop has begun once a submit is refused as closed; a submit without
  // bytes is refused before that with -1 and leaves nothing behind. No call
  // may run during a destroy: that host only waits.
  if (!destroy) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (vorlet_v2_runtime_submit_envelope(fx.rt, nullptr, 0) != VORLET_V2_CLOSED && Clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  std::this_thread::sleep_for(std::chrono::microseconds(read_after_us));
  std::vector<std::string> deadletters;
  const bool eof = read_until_eof(fx.handles.deadletter_read_fd, &deadletters);
  ender.join();
  if (destroy) fx.rt = nullptr;
  EXPECT_TRUE(eof);
  std::vector<std::string> responses;
  EXPECT_TRUE(read_until_eof(fx.handles.response_read_fd, &responses));
  EXPECT_EQ(responses.size(), 0u);
  if (!destroy) {
    // Every deadletter the runtime emitted reached the host.
    vorlet_v2_RuntimeStats stats = {};
    stats.struct_size = sizeof stats;
    ASSERT_EQ(vorlet_v2_runtime_get_stats(fx.rt, &stats), VORLET_V2_OK);
    EXPECT_EQ(stats.deadletters_emitted, deadletters.size());
  }

  // A frame partly read counts with those left in the pipe: the runtime
  // never took it out whole. So does the cut frame, wherever its start is.
  const uint64_t taken_bytes = bytes.size() - left_in_pipe(fx.handles.request_write_fd);
  const uint64_t taken = std::min<uint64_t>(kFrames, taken_bytes / frame_bytes);
  const uint64_t left = kFrames - taken;

  std::vector<int> seen(kFrames, 0);
  vorlet_v2_DeadletterView view;
  vorlet_v2_transport_deadletter_view_init(&view);
  for (const std::string& dl : deadletters) {
    ASSERT_EQ(vorlet_v2_transport_parse_deadletter(dl.data(), dl.size(), &view), VORLET_V2_OK);
    ASSERT_NE(view.original_envelope.message_id, nullptr);
    const std::string id = view.original_envelope.message_id;
    const int index = id.size() > 5 ? std::atoi(id.c_str() + 5) : -1;
    ASSERT_TRUE(index >= 0 && index < kFrames && id == frame_id(round, index))  // never the cut one
        << "a deadletter for a frame never written: " << id;
    ++seen[index];
    ++totals->by_detail[std::to_string(view.reason) + " \"" + view.detail + "\""];
  }
  vorlet_v2_transport_deadletter_view_cleanup(&view);

  uint64_t outcomes = 0, lost = 0, doubled = 0;
  for (int i = 0; i < kFrames; ++i) {
    outcomes += seen[i] > 0 ? 1 : 0;
    doubled += seen[i] > 1 ? static_cast<uint64_t>(seen[i] - 1) : 0;
    if (static_cast<uint64_t>(i) < taken) {
      if (seen[i] == 0) ++lost;
    } else {
      EXPECT_EQ(seen[i], 0) << "a frame still in the pipe came out: " << i;
    }
  }
  EXPECT_EQ(lost, 0u) << "of " << taken << " frames taken out of the pipe";
  EXPECT_EQ(doubled, 0u);
  EXPECT_EQ(left + outcomes, static_cast<uint64_t>(kFrames));
  totals->written += kFrames;
  totals->left_in_pipe += left;
  totals->outcomes += outcomes;
  totals->lost += lost;
  totals->doubled += doubled;
}

TEST(RequestPipeAtStop, EveryFrameTakenOutOfThePipeComesOutOnceAndTheRestStaysInIt) {
  // When the runtime ends after the write, and how long the host then waits
  // before it reads its deadletters.
  const struct Timing {
    uint32_t end_after_us;
    uint32_t read_after_us;
  } timings[] = {{0, 0}, {0, 2000}, {100, 0}, {300, 1000}, {1000, 0}, {2000, 5000},
                 {5000, 0}, {10000, 2000}, {20000, 0}, {50000, 10000}};
  Totals totals[2];  // by stop, by destroy
  int round = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (const bool destroy : {false, true}) {
      for (const Timing& t : timings) {
        const Cut cut = static_cast<Cut>(round % 3);
        run_round(round++, destroy, t.end_after_us, t.read_after_us, cut, &totals[destroy ? 1 : 0]);
      }
    }
  }
  for (const bool destroy : {false, true}) {
    const Totals& t = totals[destroy ? 1 : 0];
    std::string details;
    for (const auto& [detail, n] : t.by_detail) details += "; " + std::to_string(n) + " of " + detail;
    std::printf("%d rounds ended by %s: %llu frames written, %llu left in the pipe, %llu came out%s; %llu taken out "
                "with no outcome, %llu came out twice\n",
                round / 2, destroy ? "destroy" : "stop", static_cast<unsigned long long>(t.written),
                static_cast<unsigned long long>(t.left_in_pipe), static_cast<unsigned long long>(t.outcomes),
                details.c_str(), static_cast<unsigned long long>(t.lost), static_cast<unsigned long long>(t.doubled));
    EXPECT_EQ(t.lost, 0u) << (destroy ? "destroy" : "stop");
    // The fixture reached the edge: frames the reader held when the
    // runtime ended came back as it answers a frame read while stopping.
    EXPECT_GT(t.by_detail.count("8 \"runtime stopped before enqueue\""), 0u) << (destroy ? "destroy" : "stop");
  }
}

}  // namespace
