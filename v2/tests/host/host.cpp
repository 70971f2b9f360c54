// A C++ host as a host writer makes one: classes of its own, generated from
// the installed schemas as they are, and protobuf's JSON util, in the
// process of the library (shared or static), which compiles its own copy
// of the same schemas. It writes its route snapshot as JSON with its own
// classes, applies it, submits an envelope of its own classes, reads the
// delivery back through them and checks it is what it sent. Exits 0 when
// every step worked; says which failed otherwise.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "vorlet/v2/control.pb.h"
#include "vorlet/v2/transport.pb.h"
#include "vorlet_v2.h"

namespace {

namespace control = vorlet::v2::control;
namespace transport = vorlet::v2::transport;

int fail(const std::string& what) {
  std::fprintf(stderr, "host: %s\n", what.c_str());
  return 1;
}

// A loopback port below 32768, out of the system's range for outgoing
// connections; another one for each attempt.
uint16_t pick_port(uint64_t attempt) {
  return static_cast<uint16_t>(20000 + (static_cast<uint64_t>(getpid()) * 7 + attempt * 113 + 3000) % 12000);
}

// The snapshot: one local route, as JSON made by the host's classes and
// protobuf's JSON util, in a control envelope of the host's classes.
int32_t apply_snapshot(vorlet_v2_Runtime* runtime, uint64_t generation, uint16_t port) {
  control::RouteSnapshotPayload snapshot;
  snapshot.set_generation(generation);
  control::Route* route = snapshot.add_routes();
  route->set_target("svc.local");
  route->set_strategy(control::ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER);
  control::Endpoint* endpoint = route->add_endpoints();
  endpoint->set_host("127.0.0.1");
  endpoint->set_port(port);
  endpoint->set_weight(1);
  endpoint->set_flags(VORLET_V2_ENDPOINT_FLAG_LOCAL);
  control::ControlEnvelope envelope;
  envelope.set_generation(generation);
  envelope.set_kind(control::CONTROL_KIND_APPLY_SNAPSHOT);
  envelope.set_payload_format(control::CONFIG_FORMAT_JSON);
  envelope.set_payload_type(control::CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT);
  if (!google::protobuf::util::MessageToJsonString(snapshot, envelope.mutable_payload()).ok()) {
    return VORLET_V2_IO;
  }
  const std::string bytes = envelope.SerializeAsString();
  return vorlet_v2_runtime_apply_control_envelope(runtime, bytes.data(), bytes.size());
}

// One frame of the pipe, waiting up to five seconds for it.
bool read_frame(int fd, std::string* out) {
  vorlet_v2_FrameReader* reader = vorlet_v2_frame_reader_create(fd, 0);
  if (reader == nullptr) return false;
  bool got = false;
  for (int waits = 0; waits < 50 && !got; ++waits) {
    void* frame = nullptr;
    uint64_t length = 0;
    const int32_t status = vorlet_v2_frame_read_try(reader, &frame, &length);
    if (status == VORLET_V2_OK) {
      out->assign(static_cast<const char*>(frame), length);
      vorlet_v2_frame_release(frame);
      got = true;
    } else if (status == VORLET_V2_WOULD_BLOCK) {
      pollfd p{fd, POLLIN, 0};
      (void)poll(&p, 1, 100);
    } else {
      break;
    }
  }
  vorlet_v2_frame_reader_destroy(reader);
  return got;
}

int run(vorlet_v2_Runtime* runtime, const vorlet_v2_HostHandles& handles) {
  int32_t status = VORLET_V2_IO;
  for (uint64_t generation = 1; generation <= 8 && status != VORLET_V2_OK; ++generation) {
    status = apply_snapshot(runtime, generation, pick_port(generation));
    if (status != VORLET_V2_OK) {
      return fail(std::string("the JSON snapshot was refused: ") + vorlet_v2_status_name(status));
    }
    status = vorlet_v2_runtime_start(runtime);  // -5 when the listen port is taken
  }
  if (status != VORLET_V2_OK) return fail("no free loopback port to start on");

  transport::Envelope sent;
  sent.set_message_id("cxx-host-1");
  sent.set_source("cxx.host");
  sent.set_target("svc.local");
  sent.set_kind(transport::MESSAGE_KIND_REQUEST);
  sent.set_one_way(true);
  sent.set_payload(std::string("\x00\x01\x02 payload", 11));
  (*sent.mutable_headers())["trace"] = "t-1";
  sent.set_payload_format(transport::PAYLOAD_FORMAT_BINARY);
  const std::string bytes = sent.SerializeAsString();
  status = vorlet_v2_runtime_submit_envelope(runtime, bytes.data(), bytes.size());
  if (status != VORLET_V2_OK) return fail(std::string("submit: ") + vorlet_v2_status_name(status));

  std::string delivered;
  if (!read_frame(handles.delivered_read_fd, &delivered)) return fail("no delivery on the delivered-request pipe");
  transport::Envelope got;
  if (!got.ParseFromString(delivered)) return fail("the delivery does not parse as the host's Envelope");
  if (!google::protobuf::util::MessageDifferencer::Equals(sent, got)) {
    return fail("the delivery differs from what was sent: " + got.ShortDebugString());
  }
  return 0;
}

}  // namespace

int main() {
  // The host's classes are the installed schemas', under their own names.
  const google::protobuf::FileDescriptor* file = transport::Envelope::descriptor()->file();
  if (file->name() != "vorlet/v2/transport.proto" ||
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("vorlet/v2/control.proto") !=
          control::ControlEnvelope::descriptor()->file()) {
    return fail("the host's classes are not registered under the installed schemas' names");
  }
  vorlet_v2_RuntimeOptions options = {"cxx-host", "", 0, 64};
  vorlet_v2_Runtime* runtime = vorlet_v2_runtime_create(&options);
  if (runtime == nullptr) return fail("create");
  vorlet_v2_HostHandles handles{};
  handles.struct_size = sizeof handles;
  handles.flags = VORLET_V2_HOST_HANDLE_DELIVERED_PIPE;
  if (vorlet_v2_runtime_get_host_handles(runtime, &handles) != VORLET_V2_OK) {
    vorlet_v2_runtime_destroy(runtime);
    return fail("host handles");
  }
  const int rc = run(runtime, handles);
  (void)vorlet_v2_runtime_stop(runtime);
  vorlet_v2_runtime_destroy(runtime);
  for (int fd : {handles.request_write_fd, handles.response_read_fd, handles.deadletter_read_fd,
                 handles.control_write_fd, handles.delivered_read_fd}) {
    if (fd >= 0) close(fd);
  }
  if (rc == 0) std::printf("host: the delivery came back through the host's own classes\n");
  return rc;
}
