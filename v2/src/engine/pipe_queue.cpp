#include "engine/pipe_queue.h"

#include "base/alloc.h"
#include "codec/frame_io.h"
#include "platform/pipe.h"
#include "pool/frame_buffer.h"

namespace vorlet::v2 {
namespace {

void raise_peak(std::atomic<uint64_t>* peak, uint64_t v) noexcept {
  uint64_t seen = peak->load(std::memory_order_relaxed);
  while (seen < v && !peak->compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

void pipe_item_release(PipeItem* item) noexcept {
  if (item == nullptr || item->buffer == nullptr) return;
  if (item->kind == BufferKind::frame) {
    frame_buffer_release(item->buffer);
  } else {
    rt_free(item->buffer);
  }
  *item = PipeItem{nullptr, 0, BufferKind::heap};
}

PipeQueue::~PipeQueue() {
  MutexLock hold(&mutex_);
  for (; count_ > 0; --count_, ++read_index_) pipe_item_release(&ring_[read_index_ & mask_]);
  rt_free(ring_);
}

Status PipeQueue::init(uint64_t requested_capacity, PipeGauges gauges) noexcept {
  if (gauges.depth == nullptr || gauges.peak == nullptr || gauges.blocked == nullptr) return Status::invalid_arg;
  if (requested_capacity > (1ull << 32)) return Status::invalid_arg;
  uint64_t capacity = 2;
  while (capacity < requested_capacity) capacity <<= 1;
  auto* ring = static_cast<PipeItem*>(rt_calloc(capacity, sizeof(PipeItem)));
  if (ring == nullptr) return Status::nomem;
  MutexLock hold(&mutex_);
  ring_ = ring;
  capacity_ = capacity;
  mask_ = capacity - 1;
  gauges_ = gauges;
  return Status::ok;
}

Status PipeQueue::push(int32_t fd, PipeItem* item, bool* blocked_out, bool keep_if_closed) noexcept {
  if (item == nullptr || blocked_out == nullptr || fd < 0 || item->buffer == nullptr || item->length == 0) {
    return Status::invalid_arg;
  }
  *blocked_out = false;
  bool waited = false;
  bool direct = false;
  uint64_t depth = 0;
  {
    MutexLock hold(&mutex_);
    if (full() && !closed_) {
      waited = true;
      ++waiting_;
      while (full() && !closed_) not_full_.wait(mutex_);
      --waiting_;
    }
    if (closed_) {
      hold.unlock();
      if (!keep_if_closed) pipe_item_release(item);
      return Status::bad_state;
    }
    direct = place(item, &depth);
  }
  placed(item, direct, depth);
  if (waited) {
    gauges_.blocked->fetch_add(1, std::memory_order_relaxed);
    *blocked_out = true;
  }
  return Status::ok;
}

Status PipeQueue::reserve() noexcept {
  MutexLock hold(&mutex_);
  if (closed_ || full()) return Status::would_block;
  ++reserved_;
  return Status::ok;
}

void PipeQueue::unreserve() noexcept {
  MutexLock hold(&mutex_);
  if (reserved_ == 0) return;
  --reserved_;
  room_came_back();
}

Status PipeQueue::push_reserved(int32_t fd, PipeItem* item) noexcept {
  if (item == nullptr || fd < 0 || item->buffer == nullptr || item->length == 0) {
    unreserve();
    return Status::invalid_arg;
  }
  bool direct = false;
  uint64_t depth = 0;
  {
    MutexLock hold(&mutex_);
    if (reserved_ > 0) --reserved_;
    if (closed_) {
      hold.unlock();
      pipe_item_release(item);
      return Status::bad_state;
    }
    // The room held is there: count_ stays within capacity_.
    direct = place(item, &depth);
    // Written directly, the frame left the room it held free.
    if (direct) room_came_back();
  }
  placed(item, direct, depth);
  return Status::ok;
}

void PipeQueue::room_came_back() noexcept {
  // Every push that waits looks again. Waking only when the queue was full
  // would strand one: a wake taken by the first of two waiters leaves the
  // second asleep, and room that comes back after that, finding the queue
  // no longer full, would wake nobody.
  if (waiting_ > 0) not_full_.notify_all();
}

bool PipeQueue::place(PipeItem* item, uint64_t* depth) noexcept {
  if (write_direct(*item)) return true;
  ring_[write_index_ & mask_] = *item;
  ++write_index_;
  if (count_++ == 0) not_empty_.notify_one();
  *depth = count_;
  // Under the mutex, so that the last store is always the present depth.
  gauges_.depth->store(*depth, std::memory_order_relaxed);
  return false;
}

void PipeQueue::placed(PipeItem* item, bool direct, uint64_t depth) noexcept {
  if (direct) {
    pipe_item_release(item);  // outside the mutex: the frame pool has a lock of its own
  } else {
    *item = PipeItem{nullptr, 0, BufferKind::heap};  // the queue's now
    raise_peak(gauges_.peak, depth);
  }
}

bool PipeQueue::write_direct(const PipeItem& item) noexcept {
  if (!producer_may_write() || item.length > platform::kPipeAtomicWriteBytes - kFramePrefixBytes) {
    return false;
  }
  const Status written = frame_write_once(idle_writer_fd_, item.buffer, item.length);
  if (written == Status::ok) gauges_.direct_writes->fetch_add(1, std::memory_order_relaxed);
  // A failed write drops the frame, as the writer drops one the host can
  // no longer take; only a pipe with no room sends it to the queue.
  return written != Status::would_block;
}

Status PipeQueue::push_direct(PipeItem* item) noexcept {
  if (item == nullptr || item->buffer == nullptr || item->length == 0) return Status::invalid_arg;
  {
    MutexLock hold(&mutex_);
    if (closed_ || !write_direct(*item)) return Status::would_block;
  }
  pipe_item_release(item);  // outside the mutex: the frame pool has a lock of its own
  return Status::ok;
}

uint64_t PipeQueue::push_direct_run(PipeItem* items, uint64_t count, uint64_t most_bytes) noexcept {
  constexpr uint64_t kMostPerWrite = platform::kPipeSliceMax / 2;
  FrameOut frames[kMostPerWrite];
  uint64_t run = 0;
  uint64_t bytes = 0;  // prefixes included; never over most_bytes
  while (run < count && run < kMostPerWrite && items[run].buffer != nullptr && items[run].length != 0 &&
         kFramePrefixBytes + items[run].length <= platform::kPipeAtomicWriteBytes &&
         kFramePrefixBytes + items[run].length <= most_bytes - bytes) {
    frames[run] = {items[run].buffer, items[run].length};
    bytes += kFramePrefixBytes + items[run].length;
    ++run;
  }
  if (run < 2) return 0;
  // Within PIPE_BUF the pipe takes the run whole or not at all; a longer
  // one it may cut.
  const bool atomic = bytes <= platform::kPipeAtomicWriteBytes;
  uint64_t whole = run;  // the frames written (or dropped) whole
  uint64_t went = run;   // those and the ones queued behind them
  uint64_t depth = 0;
  {
    MutexLock hold(&mutex_);
    if (closed_ || !producer_may_write()) return 0;
    // A write the pipe may cut needs room in the queue for the frame it
    // cuts, whose rest must go out next: not all of it held by reserve.
    if (!atomic && reserved_ == capacity_) return 0;
    uint64_t written = 0;
    const Status s = atomic ? frames_write_once(idle_writer_fd_, frames, run)
                            : frames_write_some(idle_writer_fd_, frames, run, &written);
    if (s == Status::would_block || (s == Status::ok && !atomic && written == 0)) return 0;
    if (s == Status::ok && !atomic && written < bytes) {
      whole = 0;
      while (written >= kFramePrefixBytes + items[whole].length) written -= kFramePrefixBytes + items[whole++].length;
      // The queue is empty and its writer idle: the frame cut goes out
      // next, from where the write stopped, then as many of the rest as the
      // queue holds; the others stay the caller's, to push behind them.
      const uint64_t room = capacity_ - reserved_;
      went = run - whole < room ? run : whole + room;
      for (uint64_t i = whole; i < went; ++i) {
        PipeItem& slot = ring_[write_index_ & mask_];
        slot = items[i];
        slot.sent = i == whole ? written : 0;
        ++write_index_;
      }
      count_ = went - whole;
      not_empty_.notify_one();
      depth = count_;
      gauges_.depth->store(depth, std::memory_order_relaxed);
    }
    if (s == Status::ok) gauges_.direct_writes->fetch_add(whole, std::memory_order_relaxed);
  }
  // Outside the mutex: the frame pool has a lock of its own.
  for (uint64_t i = 0; i < whole; ++i) pipe_item_release(&items[i]);
  for (uint64_t i = whole; i < went; ++i) items[i] = PipeItem{nullptr, 0, BufferKind::heap};
  if (depth != 0) raise_peak(gauges_.peak, depth);
  return went;
}

PipeQueue::OwnRun PipeQueue::write_own_run(PipeItem* items, uint64_t count, RunGoesOn goes_on, void* arg) noexcept {
  constexpr uint64_t kMostPerWrite = platform::kPipeSliceMax / 2;
  OwnRun run;
  if (items == nullptr || count == 0) return run;
  for (uint64_t i = 0; i < count; ++i) {
    if (items[i].buffer == nullptr || items[i].length == 0) return run;
  }
  int32_t fd = -1;
  {
    MutexLock hold(&mutex_);
    if (closed_ || !producer_may_write()) return run;
    held_by_run_ = true;
    fd = idle_writer_fd_;
  }
  uint64_t end = count;    // the frames this run writes; fewer once goes_on says no
  uint64_t done = 0;       // frames fully on the pipe (or dropped)
  uint64_t offset = 0;     // bytes of frame `done` on the pipe, its prefix counted
  bool waited = false;     // frame `done` waited for room
  uint64_t direct = 0;
  FrameOut frames[kMostPerWrite];
  while (done < end) {
    const uint64_t n = end - done < kMostPerWrite ? end - done : kMostPerWrite;
    for (uint64_t i = 0; i < n; ++i) frames[i] = {items[done + i].buffer, items[done + i].length};
    uint64_t written = 0;
    const Status s = frames_write_some(fd, frames, n, &written, offset);
    if (s == Status::would_block) {
      // A failed wait is left to the next write to report.
      (void)platform::pipe_wait_writable(fd);
      waited = true;
      // Told no: only the frame begun, if any, is finished; the next write
      // takes nothing beyond it.
      if (goes_on != nullptr && !goes_on(arg)) end = offset == 0 ? done : done + 1;
      continue;
    }
    if (s != Status::ok) {
      // The host can no longer take it: dropped, as the writer drops it
      // (what of it went stays on the pipe); the next may still go out. A
      // wait before it still counts: the producer was held back.
      if (waited) ++run.waited;
      ++done;
      offset = 0;
      waited = false;
      continue;
    }
    while (written > 0) {
      const uint64_t left = kFramePrefixBytes + items[done].length - offset;
      if (written < left) {
        offset += written;
        break;
      }
      written -= left;
      if (waited) {
        ++run.waited;
      } else if (kFramePrefixBytes + items[done].length <= platform::kPipeAtomicWriteBytes) {
        ++direct;
      }
      ++done;
      offset = 0;
      waited = false;
    }
  }
  // Told no after a wait for a frame it then did not begin: the wait was
  // the host's holding the producer back all the same.
  if (waited && end < count) ++run.waited;
  {
    MutexLock hold(&mutex_);
    held_by_run_ = false;
    // The writer may have work, or a close to finish, that waited for the
    // pipe.
    if (count_ != 0 || closed_) not_empty_.notify_one();
  }
  if (direct != 0) gauges_.direct_writes->fetch_add(direct, std::memory_order_relaxed);
  if (run.waited != 0) gauges_.blocked->fetch_add(run.waited, std::memory_order_relaxed);
  // Outside the mutex: the frame pool has a lock of its own.
  for (uint64_t i = 0; i < done; ++i) pipe_item_release(&items[i]);
  run.went = done;
  return run;
}

void PipeQueue::close() noexcept {
  MutexLock hold(&mutex_);
  closed_ = true;
  not_empty_.notify_all();
  not_full_.notify_all();
}

void PipeQueue::reopen() noexcept {
  MutexLock hold(&mutex_);
  closed_ = false;
}

bool PipeQueue::writer_idle() noexcept {
  MutexLock hold(&mutex_);
  return pipe_free();
}

void PipeQueue::writer_loop(int32_t fd) noexcept {
  PipeItem batch[kWriterBatch];
  for (;;) {
    uint64_t taken = 0;
    uint64_t remaining;
    {
      MutexLock hold(&mutex_);
      // Idle from here until a batch is taken: the last batch is out.
      idle_writer_fd_ = fd;
      // A run that holds the pipe is let finish, even past a close: its
      // frames come before whatever was queued meanwhile.
      while (held_by_run_ || (count_ == 0 && !closed_)) not_empty_.wait(mutex_);
      idle_writer_fd_ = -1;
      if (count_ == 0) return;  // closed and written out
      while (taken < kWriterBatch && count_ > 0) {
        PipeItem& slot = ring_[read_index_ & mask_];
        batch[taken++] = slot;
        slot = PipeItem{nullptr, 0, BufferKind::heap};
        ++read_index_;
        --count_;
      }
      room_came_back();
      remaining = count_;
      gauges_.depth->store(remaining, std::memory_order_relaxed);
    }
    raise_peak(gauges_.peak, remaining);
    // The whole batch in as few writes as the pipe takes; a frame the host
    // can no longer take is dropped, the next one may still go out.
    FrameOut frames[kWriterBatch];
    for (uint64_t i = 0; i < taken; ++i) frames[i] = {batch[i].buffer, batch[i].length};
    // Only the head of the queue may have been begun, by a direct run.
    if (fd >= 0) frames_write_blocking(fd, frames, taken, batch[0].sent);
    for (uint64_t i = 0; i < taken; ++i) pipe_item_release(&batch[i]);
  }
}

}  // namespace vorlet::v2
