/*
 * Builds the inputs that ring and worker tests hand the engine: serialized request envelopes,
 * local and remote jobs, ingress items, heap pipe items, and a one-route table for a job's host.
 * Each job and item gets its own frame copy of the bytes through frame_copy and retains the reply
 * slot itself, so the caller's slot reference stays the caller's. read_all_frames drains the
 * host's end of a pipe by retrying a frame reader until it reports something other than
 * would_block.
 */
#include "support/job_support.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "base/alloc.h"
#include "base/text.h"
#include "codec/frame_reader.h"
#include "codec/schemas.h"

namespace vorlet::v2::test {
namespace {

// Copies the bytes into a frame buffer and hands ownership out as a raw pointer; nullptr when the
// copy fails, and the job or item then carries that null frame.
void* frame_copy(const std::string& bytes) {
  FrameBuffer frame;
  if (frame_copy_from_bytes(bytes.data(), bytes.size(), &frame) != Status::ok) return nullptr;
  return frame.release();
}

// Points the job at host:port in a table of its own.
void name_host(JobHead* job, const char* host, uint16_t port) {
  job->host_table = host_table_for(host, port);
  // The host string points into the table's first route and first endpoint, so it lives as long as
  // job->host_table does; nullptr when the table could not be built.
  job->host = job->host_table != nullptr ? job->host_table->table[0].endpoints[0].host : nullptr;
  job->port = port;
}

}  // namespace

RouteTableRef* host_table_for(const char* host, uint16_t port) {
  EndpointDesc endpoint{host, port, 1, 0};
  RouteDesc route{"svc", VORLET_V2_ROUTE_STRATEGY_SINGLE_OWNER, nullptr, 0, &endpoint, 1};
  const RouteSnapshotDesc snapshot{1, &route, 1};
  RouteRecord* table = nullptr;
  uint64_t count = 0;
  // The snapshot has generation 1 and the one route "svc"; on a build failure nothing was
  // allocated for the caller, so nullptr is returned.
  if (route_table_build(&snapshot, &table, &count) != Status::ok) return nullptr;
  RouteTableRef* ref = route_table_ref_adopt(table, count, snapshot.generation);
  // When adopting fails, the built records are still owned here and are freed; on success the
  // reference owns them.
  if (ref == nullptr) route_table_free(table, count);
  return ref;
}

std::string envelope_bytes(const std::string& message_id, uint64_t payload_bytes) {
  transport::Envelope env;
  env.set_message_id(message_id);
  // The correlation id follows the message id, e.g. "m-1" gives "corr-m-1", and the payload is
  // payload_bytes copies of 'p'.
  env.set_correlation_id("corr-" + message_id);
  env.set_kind(transport::MESSAGE_KIND_REQUEST);
  env.set_target("svc");
  env.set_payload(std::string(payload_bytes, 'p'));
  return env.SerializeAsString();
}

LocalJobPtr make_local_job(const std::string& bytes, uint64_t generation, const char* host, uint16_t port,
                           ReplySlot* slot) {
  LocalJobPtr job(local_job_new());
  job->frame = frame_copy(bytes);
  job->length = bytes.size();
  job->generation = generation;
  name_host(job.get(), host, port);
  job->timeout_ms = 1000;
  reply_slot_retain(slot);
  job->reply_slot = slot;
  return job;
}

RemoteJobPtr make_remote_job(const std::string& bytes, uint64_t generation, const char* host, uint16_t port,
                             ReplySlot* slot) {
  RemoteJobPtr job(remote_job_new());
  job->frame = frame_copy(bytes);
  job->length = bytes.size();
  job->generation = generation;
  name_host(job.get(), host, port);
  job->expects_reply = 1;
  job->timeout_ms = 1000;
  reply_slot_retain(slot);
  job->reply_slot = slot;
  // As the dispatcher keeps it from its parse.
  transport::Envelope env;
  // The id is empty when the bytes do not parse as an envelope.
  job->message_id = text_dup(env.ParseFromString(bytes) ? env.message_id().c_str() : "");
  return job;
}

IngressItem make_item(const std::string& bytes, ReplySlot* slot) {
  reply_slot_retain(slot);
  // The origin follows the slot: remote when a slot is given, host when it is null.
  return IngressItem{frame_copy(bytes), bytes.size(), slot != nullptr ? IngressOrigin::remote : IngressOrigin::host,
                     slot};
}

PipeItem heap_item(const std::vector<unsigned char>& body) {
  void* copy = rt_malloc(body.size());
  std::memcpy(copy, body.data(), body.size());
  return PipeItem{copy, body.size(), BufferKind::heap};
}

Status read_all_frames(int32_t fd, std::vector<std::string>* frames, uint32_t timeout_ms) {
  FrameReader* reader = frame_reader_create(fd, 0);
  if (reader == nullptr) return Status::invalid_arg;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Status s;
  for (;;) {
    void* frame = nullptr;
    uint64_t length = 0;
    // A frame that arrives is copied out and released, and the next is tried at once; would_block
    // sleeps 1 ms and retries until the deadline.
    s = frame_read_try(reader, &frame, &length);
    if (s == Status::ok) {
      frames->emplace_back(static_cast<const char*>(frame), length);
      frame_buffer_release(frame);
      continue;
    }
    // Any other status, end of file included, stops the loop and is returned; past the deadline
    // the result is would_block.
    if (s != Status::would_block || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The reader is destroyed on every path once it was created.
  frame_reader_destroy(reader);
  return s;
}

}  // namespace vorlet::v2::test
