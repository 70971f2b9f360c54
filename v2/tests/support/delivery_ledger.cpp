/*
 * Checks that each envelope the runtime accepted comes out at the host exactly once.
 * DeliveryLedger keeps, under one mutex, the ids reported as accepted and the ids seen coming out
 * as delivered, answered or deadlettered, and problems() compares the two sides. HostPipeDrain
 * fills the coming-out side from the host's pipes on its own thread. RequestPipeFeeder fills the
 * accepted side: it streams framed requests into the request pipe and, once the runtime has
 * stopped, uses the count of bytes still in the pipe to tell which frames left it whole.
 */
#include "support/delivery_ledger.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>

#include "codec/frame_io.h"
#include "codec/frame_reader.h"
#include "codec/parsed_envelope.h"
#include "codec/schemas.h"
#include "platform/pipe.h"
#include "pool/frame_buffer.h"

namespace vorlet::v2::test {
void DeliveryLedger::accepted(const std::string& message_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  ++accepted_[message_id];
}

void DeliveryLedger::delivered(const void* envelope, uint64_t length) {
  ParsedEnvelope pe{};
  // The envelope is parsed, and cleared, before the lock is taken, so only the bookkeeping is
  // serialised.
  const bool ok = parsed_envelope_parse(envelope, length, &pe, nullptr, 0) == Status::ok;
  const bool response = ok && pe.kind == transport::MESSAGE_KIND_RESPONSE;
  // A response is filed under the correlation id of the request it answers, so a request and its
  // answer count as the same id coming out.
  const std::string id = !ok ? "" : response ? pe.correlation_id : pe.message_id;
  parsed_envelope_clear(&pe);
  std::lock_guard<std::mutex> hold(mutex_);
  ++delivered_;
  // A frame that does not parse still counts in delivered_ but joins no id, so problems() reports
  // it on a line of its own.
  if (!ok) {
    unreadable_.push_back("an envelope frame that does not parse");
    return;
  }
  out_[id].push_back({response ? LedgerOutcome::answered : LedgerOutcome::delivered, 0});
}

void DeliveryLedger::deadlettered(const void* deadletter, uint64_t length) {
  transport::Deadletter dl;
  const bool ok = dl.ParseFromArray(deadletter, static_cast<int>(length)) && dl.has_original_envelope();
  std::lock_guard<std::mutex> hold(mutex_);
  ++deadlettered_;
  if (!ok) {
    unreadable_.push_back("a deadletter without a readable original envelope");
    return;
  }
  // The entry is filed under the original envelope's message id, so a deadletter stands for that
  // envelope coming out.
  out_[dl.original_envelope().message_id()].push_back({LedgerOutcome::deadlettered, dl.reason(), dl.detail()});
  ++details_[dl.detail()];
}

std::vector<std::string> DeliveryLedger::problems() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> found = unreadable_;
  // Each accepted id must be accepted once and come out once: an id accepted twice and delivered
  // once gives a single "accepted 2 times" line.
  for (const auto& [id, n] : accepted_) {
    if (n != 1) found.push_back("accepted " + std::to_string(n) + " times: " + id);
    const auto it = out_.find(id);
    const uint64_t seen = it == out_.end() ? 0 : it->second.size();
    if (seen != 1) found.push_back("came out " + std::to_string(seen) + " times: " + id);
  }
  // This second pass finds ids that came out without ever being accepted, which the first pass
  // cannot see.
  for (const auto& [id, ways] : out_) {
    if (accepted_.count(id) == 0) {
      found.push_back("came out " + std::to_string(ways.size()) + " times, never accepted: " + id);
    }
  }
  return found;
}

uint64_t DeliveryLedger::accepted_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  uint64_t n = 0;
  for (const auto& entry : accepted_) n += entry.second;
  return n;
}

uint64_t DeliveryLedger::delivered_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return delivered_;
}

uint64_t DeliveryLedger::deadlettered_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return deadlettered_;
}

std::map<std::string, uint64_t> DeliveryLedger::deadletter_details() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return details_;
}

std::vector<std::string> DeliveryLedger::accepted_ids() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> ids;
  for (const auto& entry : accepted_) ids.push_back(entry.first);
  return ids;
}

std::map<std::string, std::vector<LedgerOutcome>> DeliveryLedger::outcomes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return out_;
}

HostPipeDrain::HostPipeDrain(DeliveryLedger* ledger, std::vector<int32_t> envelope_fds, int32_t deadletter_fd)
    : ledger_(ledger), envelope_fds_(std::move(envelope_fds)), deadletter_fd_(deadletter_fd) {
  thread_ = std::thread([this] { run(); });
}

HostPipeDrain::~HostPipeDrain() {
  // Joining blocks until run() has seen the end of every pipe.
  if (thread_.joinable()) thread_.join();
}

bool HostPipeDrain::wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> hold(mutex_);
  // On timeout done_ is still false, so the call returns false while run() keeps going.
  done_cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return done_; });
  return done_ && !failed_;
}

void HostPipeDrain::run() {
  struct Source {
    FrameReader* reader;
    bool deadletters;
    bool open;
  };
  std::vector<Source> sources;
  // The deadletter pipe is added last; each source records whether its frames are deadletters and
  // whether it is still open.
  for (int32_t fd : envelope_fds_) sources.push_back({frame_reader_create(fd, 0), false, true});
  sources.push_back({frame_reader_create(deadletter_fd_, 0), true, true});
  bool failed = false;
  for (size_t open = sources.size(); open > 0;) {
    bool progressed = false;
    for (Source& src : sources) {
      if (!src.open) continue;
      void* frame = nullptr;
      uint64_t length = 0;
      // A reader that could not be created reads as an I/O failure, which closes that source and
      // marks the drain failed.
      const Status s = src.reader == nullptr ? Status::io : frame_read_try(src.reader, &frame, &length);
      if (s == Status::ok) {
        progressed = true;
        if (src.deadletters) {
          ledger_->deadlettered(frame, length);
        } else {
          ledger_->delivered(frame, length);
        }
        frame_buffer_release(frame);
      } else if (s != Status::would_block) {
        // closed is a plain end of file; any other status both ends the source and marks the drain
        // failed.
        failed = failed || s != Status::closed;
        src.open = false;
        --open;
      }
    }
    // Sleeping 1 ms only when no source yielded a frame keeps the loop from spinning on empty
    // pipes.
    if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (Source& src : sources) frame_reader_destroy(src.reader);
  std::lock_guard<std::mutex> hold(mutex_);
  done_ = true;
  failed_ = failed;
  done_cv_.notify_all();
}

RequestPipeFeeder::RequestPipeFeeder(int32_t request_write_fd, Make make, uint32_t burst,
                                     std::chrono::microseconds pause)
    : fd_(request_write_fd), make_(std::move(make)), burst_(burst), pause_(pause) {
  (void)platform::fd_set_nonblocking(fd_);
  thread_ = std::thread([this] { run(); });
}

RequestPipeFeeder::~RequestPipeFeeder() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
}

void RequestPipeFeeder::run() {
  std::string burst;
  uint64_t sent = 0;  // bytes of burst written
  bool last = false;  // burst is the last one
  while (!quit_.load()) {
    // A new burst is built only once the previous one is fully written, so bytes_written_ then
    // equals the stream offset where the new burst starts.
    if (sent == burst.size()) {
      if (last) break;
      burst.clear();
      sent = 0;
      const auto until = std::chrono::steady_clock::now() + pause_;
      // A call to last_burst cuts the pause short, so its frames follow at once.
      while (std::chrono::steady_clock::now() < until && last_frames_.load() == 0 && !quit_.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      const uint32_t last_frames = last_frames_.load();
      last = last_frames != 0;
      // A last burst uses the requested frame count instead of burst_, and no burst follows it.
      for (uint32_t i = 0; i < (last ? last_frames : burst_); ++i) {
        std::string id;
        const std::string body = make_(frames_.size(), &id);
        unsigned char prefix[kFramePrefixBytes];
        frame_prefix_encode(body.size(), prefix);
        burst.append(reinterpret_cast<const char*>(prefix), sizeof prefix);
        burst += body;
        // The end offset is the stream position just past this frame: with 1000 bytes already
        // written and this the first frame of its burst, it is 1000 plus the prefix and body
        // length.
        frames_.push_back({id, bytes_written_ + burst.size()});
      }
    }
    uint64_t wrote = 0;
    const Status s = platform::pipe_write(fd_, burst.data() + sent, burst.size() - sent, nullptr, 0, &wrote);
    if (s == Status::ok) {
      sent += wrote;
      bytes_written_ += wrote;
    } else if (s == Status::would_block) {
      // When the pipe is full, the thread waits up to 20 ms for room and then retries, so quit_ is
      // checked regularly.
      struct pollfd p{fd_, POLLOUT, 0};
      (void)poll(&p, 1, 20);
    } else {
      break;  // the read end is closed: the runtime has stopped
    }
  }
  // Frames of the last burst of which no byte went out were never written.
  while (!frames_.empty()) {
    // A frame starts where the one before it ends; one that starts at or past bytes_written_ had
    // no byte written and is dropped, trimming back from the end.
    const uint64_t start = frames_.size() > 1 ? frames_[frames_.size() - 2].end : 0;
    if (start < bytes_written_) break;
    frames_.pop_back();
  }
  finished_.store(true);
}

void RequestPipeFeeder::last_burst(uint32_t frames) {
  // Zero would read as no request at all, so it is raised to one frame.
  last_frames_.store(frames == 0 ? 1 : frames);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits up to 30 s for run() to end; on timeout it returns while the burst may still be going
  // out.
  while (!finished_.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

bool RequestPipeFeeder::taken_any() const {
  // Read the count first: bytes written after it can only add to those
  // still waiting, never make a byte look taken.
  const uint64_t written = bytes_written_.load();
  int waiting = 0;
  // A failed ioctl answers false.
  if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) return false;
  return written > static_cast<uint64_t>(waiting);
}

std::vector<std::string> RequestPipeFeeder::settle(DeliveryLedger* ledger) {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
  int waiting = 0;
  // A failed ioctl counts as an empty pipe, so every written byte is taken as read.
  if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
  const uint64_t taken = bytes_written_ - static_cast<uint64_t>(waiting);
  std::vector<std::string> left_pipe;
  for (const Frame& f : frames_) {
    // Frames are in stream order, so the first frame that ends past the taken bytes, and every
    // frame after it, stayed in the pipe wholly or in part: with 250 bytes taken and frames ending
    // at 100, 200 and 300, two are accepted and left_ is 1.
    if (f.end > taken) break;
    left_pipe.push_back(f.id);
    if (ledger != nullptr) ledger->accepted(f.id);
  }
  left_ = frames_.size() - left_pipe.size();
  return left_pipe;
}

}  // namespace vorlet::v2::test
