/*
 * Keeps one runtime for the whole process and serves its host-bound pipes for the fuzz targets.
 * The first get builds it, applies four routes over two loopback ports, starts it and launches a
 * serving thread. That thread reads the requests delivered locally and submits an answer to each
 * two-way one. It drains the response and deadletter pipes only when drain_replies was true on
 * that first get. teardown runs at exit: it stops the runtime so the pipes close and the thread
 * ends, then destroys the runtime and closes the host's descriptors.
 */
#include "fuzz_host.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "codec/frame_reader.h"
#include "codec/schemas.h"
#include "fuzz_support.h"
#include "platform/pipe.h"
#include "platform/sleep.h"
#include "pool/frame_buffer.h"

namespace vorlet::v2::fuzz {
namespace {

namespace pb = vorlet::v2::transport;

// Shared by get, serve and teardown: the first get sets it, and teardown deletes and resets it.
FuzzHost* g_host = nullptr;
std::thread g_server;

// The response the host gives to a two-way request, or "" for anything
// else (which needs no answer).
std::string answer(const void* frame, uint64_t length) {
  pb::Envelope request;
  if (!request.ParseFromArray(frame, static_cast<int>(length))) return {};
  // Responses, events, one-way requests and requests without an id end here, and serve submits
  // nothing for an empty result.
  if (request.kind() != pb::MESSAGE_KIND_REQUEST || request.one_way() || request.message_id().empty()) return {};
  pb::Envelope response;
  // For a request "in-1" the answer has message id "in-1.r" and correlation id "in-1", which is
  // the match the inbound target checks.
  response.set_message_id(request.message_id() + ".r");
  response.set_correlation_id(request.message_id());
  response.set_source("fuzz.host");
  // Back to the requester when its name is a text the runtime can route
  // on (not empty, no NUL inside); else to some other name.
  const std::string& source = request.source();
  const bool routable = !source.empty() && source.find('\0') == std::string::npos;
  response.set_target(routable ? source : "fuzz.peer");
  response.set_kind(pb::MESSAGE_KIND_RESPONSE);
  response.set_payload("answer");
  return response.SerializeAsString();
}

}  // namespace

// Only the first call builds the host; later calls return it, and their drain_replies is not used.
FuzzHost& FuzzHost::get(bool drain_replies) {
  if (g_host == nullptr) {
    g_host = new FuzzHost(drain_replies);
    // The thread starts only after the constructor has started the runtime and filled handles_,
    // which serve reads.
    g_server = std::thread([] { g_host->serve(); });
    std::atexit(teardown);
  }
  return *g_host;
}

FuzzHost::FuzzHost(bool drain_replies) : drain_replies_(drain_replies) {
  // Queue capacity 64 is already a power of two and sets the runtime's queue and frame limits.
  vorlet_v2_RuntimeOptions options{"fuzz", "host", 0, 64};
  runtime_ = vorlet_v2_runtime_create(&options);
  FUZZ_CHECK(runtime_ != nullptr);
  handles_.struct_size = sizeof handles_;
  // Asking for the delivered-request pipe keeps local deliveries off the response pipe, so serve's
  // first lane sees only requests.
  handles_.flags = VORLET_V2_HOST_HANDLE_DELIVERED_PIPE;
  FUZZ_CHECK(vorlet_v2_runtime_get_host_handles(runtime_, &handles_) == 0);

  const uint16_t own = free_loopback_port();
  const uint16_t nobody = free_loopback_port();
  // Two distinct nonzero ports: own is the listen port that the local endpoints give, and nobody
  // is the remote endpoints' port.
  FUZZ_CHECK(own != 0 && nobody != 0 && own != nobody);
  const vorlet_v2_EndpointDesc local[] = {{"127.0.0.1", own, 1, VORLET_V2_ENDPOINT_FLAG_LOCAL}};
  const vorlet_v2_EndpointDesc remote[] = {{"127.0.0.1", nobody, 1, 0}};
  const vorlet_v2_EndpointDesc drained[] = {{"127.0.0.1", nobody, 1, VORLET_V2_ENDPOINT_FLAG_UNAVAILABLE}};
  const vorlet_v2_EndpointDesc mixed[] = {{"127.0.0.1", own, 1, VORLET_V2_ENDPOINT_FLAG_LOCAL},
                                          {"127.0.0.1", nobody, 1, 0}};
  const vorlet_v2_RouteDesc routes[] = {
      {"svc.local", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, nullptr, 0, local, 1},
      {"svc.remote", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, nullptr, 0, remote, 1},
      {"svc.drained", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, nullptr, 0, drained, 1},
      {"svc.mixed", VORLET_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN, nullptr, VORLET_V2_ROUTE_FLAG_PREFER_LOCAL, mixed,
       2},
  };
  // Generation 1, since 0 is refused; the route count is 4, taken from the array.
  const vorlet_v2_RouteSnapshotDesc snapshot{1, routes, sizeof routes / sizeof routes[0]};
  // The snapshot goes in before start, because start returns -3 without a snapshot and taken
  // handles.
  FUZZ_CHECK(vorlet_v2_runtime_apply_control_snapshot(runtime_, &snapshot) == 0);
  FUZZ_CHECK(vorlet_v2_runtime_start(runtime_) == 0);
}

void FuzzHost::teardown() {
  // Stop closes the runtime's ends of the host-bound pipes: the host's
  // thread reads end of file and ends.
  vorlet_v2_runtime_stop(g_host->runtime_);
  g_server.join();
  // Destroy comes only after join, because serve calls submit on the runtime and nothing may run
  // during destroy.
  vorlet_v2_runtime_destroy(g_host->runtime_);
  // Destroy leaves the host's descriptors open, so they are closed here; the monitor pipe was
  // never requested.
  const int32_t fds[] = {g_host->handles_.request_write_fd, g_host->handles_.response_read_fd,
                         g_host->handles_.deadletter_read_fd, g_host->handles_.control_write_fd,
                         g_host->handles_.delivered_read_fd};
  for (int32_t fd : fds) platform::fd_close(fd);
  delete g_host;
  g_host = nullptr;
}

void FuzzHost::serve() {
  struct Lane {
    FrameReader* reader;
    bool answers;
    bool open;
  };
  // The readers have no frame limit. With drain_replies false, the response and deadletter lanes
  // start closed and are never read, though their readers are still made and destroyed.
  Lane lanes[3] = {{frame_reader_create(handles_.delivered_read_fd, 0), true, true},
                   {frame_reader_create(handles_.response_read_fd, 0), false, drain_replies_},
                   {frame_reader_create(handles_.deadletter_read_fd, 0), false, drain_replies_}};
  uint32_t idle = 0;
  for (;;) {
    bool any_open = false;
    bool progress = false;
    for (Lane& lane : lanes) {
      if (!lane.open) continue;
      any_open = true;
      void* frame = nullptr;
      uint64_t length = 0;
      // Never blocks; any status other than closed or ok leaves the lane open for the next round.
      const Status s = frame_read_try(lane.reader, &frame, &length);
      if (s == Status::closed) {
        lane.open = false;
      } else if (s == Status::ok) {
        progress = true;
        if (lane.answers) {
          const std::string response = answer(frame, length);
          if (!response.empty()) {
            (void)vorlet_v2_runtime_submit_envelope(runtime_, response.data(), response.size());
          }
        }
        // Every frame that was read is given back, whether it was answered or not.
        frame_buffer_release(frame);
      }
    }
    // The loop ends only once every open lane has read end of file, which stop brings about.
    if (!any_open) break;
    // Stay quick while frames come; back off once it is quiet.
    idle = progress ? 0 : idle + 1;
    if (idle > 2000) {
      platform::sleep_ms(1);
    } else if (idle > 0) {
      std::this_thread::yield();
    }
  }
  // The descriptors stay open here; teardown closes them.
  for (Lane& lane : lanes) frame_reader_destroy(lane.reader);
}

}  // namespace vorlet::v2::fuzz
