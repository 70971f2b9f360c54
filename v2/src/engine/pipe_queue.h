// The bounded queue in front of one host-bound pipe: many producers (the
// dispatcher, the workers, the hand-offs), one writer thread that writes
// the frames out. A full queue makes producers wait for room, so a slow
// host slows the runtime down instead of losing frames.
//
// A small frame that finds the queue empty and its writer idle skips the
// hand-off: the producer writes it on the pipe itself, under the queue's
// mutex, in one write that does not wait (the runtime's write end is
// non-blocking). Nothing can be ahead of it then, so order is kept; when the
// pipe has no room the frame is queued as any other. A producer with a run
// of frames of any size may likewise take the idle pipe for the while and
// write them itself, waiting for room in the pipe (write_own_run), while
// everything else waits in the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "base/mutex.h"
#include "base/status.h"
#include "platform/pipe.h"

namespace vorlet::v2 {

// How a queued buffer is given back once written (or dropped).
enum class BufferKind : int32_t {
  heap = 0,   // rt_free
  frame = 1,  // a frame buffer, frame_buffer_release
};

// A plain record, copied as bytes: it lives in the queue's ring (an
// rt_calloc array) and moves between the producer's hand, the ring and the
// writer's batch by copies under the queue's mutex. Its buffer has one
// owner all the same, the holder of the item: a push that takes it clears
// the caller's item (the hand-over; a refused push leaves it as it was, or
// gives the buffer back, as each push says), the writer clears each slot it
// copies out of the ring, and whoever holds the item last gives the buffer
// back with pipe_item_release.
struct PipeItem {
  void* buffer;
  uint64_t length;
  BufferKind kind;
  // Bytes of the frame, prefix counted, already on the pipe: only ever set
  // on the frame at the head of the queue, whose start a direct run wrote.
  uint64_t sent = 0;
};

static_assert(std::is_trivially_copyable_v<PipeItem>);

// Gives the item's buffer back by its kind and clears the item. An item
// already cleared is left alone, so a caller may call it after any push.
void pipe_item_release(PipeItem* item) noexcept;

// The runtime gauges one queue keeps up to date. A frame written directly
// never enters the queue: it raises neither depth nor peak, and it is never
// a push that waited.
struct PipeGauges {
  std::atomic<uint64_t>* depth;    // count after the last push or batch
  std::atomic<uint64_t>* peak;     // highest depth seen
  std::atomic<uint64_t>* blocked;  // pushes that had to wait for room
  // Frames written whole straight on the pipe by their producer. May be
  // left null: such a queue writes nothing directly, every frame goes
  // through the writer.
  std::atomic<uint64_t>* direct_writes = nullptr;
};

class PipeQueue {
 public:
  PipeQueue() = default;
  PipeQueue(const PipeQueue&) = delete;
  PipeQueue& operator=(const PipeQueue&) = delete;
  // Gives back every buffer still queued.
  ~PipeQueue();

  // capacity is rounded up to a power of two, at least 2. invalid_arg when
  // the gauges are missing or the capacity is beyond 2^32; nomem when the
  // ring cannot be had.
  Status init(uint64_t requested_capacity, PipeGauges gauges) noexcept;

  // Queues an item for the pipe whose runtime write end is fd, waiting
  // while the queue is full; or writes it straight on the pipe (above) when
  // it is a frame of at most platform::kPipeAtomicWriteBytes, prefix
  // included, the queue is empty, the writer waits with no batch in hand
  // and the pipe has room.
  //  ok:          the queue owns the buffer (or the frame is written, or
  //               dropped as the writer drops a frame the host can no
  //               longer take, and the buffer given back); *item is
  //               cleared. *blocked_out is true when the push had to wait
  //               (counted in the blocked gauge).
  //  bad_state:   the queue is closed; the buffer was given back by its
  //               kind and *item is cleared, unless keep_if_closed, when
  //               *item is untouched and the buffer is still the caller's.
  //  invalid_arg: fd < 0, no buffer or a length of 0; *item is untouched
  //               and the buffer is still the caller's.
  Status push(int32_t fd, PipeItem* item, bool* blocked_out, bool keep_if_closed = false) noexcept;

  // The leading frames of items[0..count) that go straight on the pipe
  // together in one write, when push would write one of them that way (the
  // queue is open and empty, the writer waits with no batch in hand, the
  // pipe has room): as many as fit in platform::kPipeAtomicWriteBytes,
  // prefixes included, and at least two. Returns how many went, written or
  // dropped as the writer drops frames the host can no longer take; their
  // buffers are given back and their items cleared. 0 when none went: the
  // caller pushes them one by one.
  //
  // With most_bytes above platform::kPipeAtomicWriteBytes the run may be
  // that long (each frame still within kPipeAtomicWriteBytes, prefix
  // included): the pipe takes what it has room for, and when that ends
  // inside the run the rest, from the byte where the write stopped, is
  // queued for the writer at once, so that nothing comes between, as far
  // as the queue holds them. Those count as queued, not as direct writes,
  // and are among the frames that went; the caller pushes the ones after
  // them.
  uint64_t push_direct_run(PipeItem* items, uint64_t count,
                           uint64_t most_bytes = platform::kPipeAtomicWriteBytes) noexcept;

  // Outcome of write_own_run: how many frames went, and how many waits for
  // room in the pipe held the caller back (see below).
  struct OwnRun {
    uint64_t went = 0;
    uint64_t waited = 0;
  };
  // Before a frame not yet begun, once the run has waited for room: whether
  // the run goes on with it.
  using RunGoesOn = bool (*)(void* arg) noexcept;

  // items[0..count) written on the pipe by the caller itself, in order and
  // of any size, when the queue is open and empty, its writer waits with no
  // batch in hand and no one else writes so: the caller then holds the pipe
  // for the while, outside the mutex, and waits for room in the pipe as
  // often as it needs (a host that does not read holds it there, as a full
  // queue would hold a push). Meanwhile nothing else is written on the pipe:
  // pushes queue (and wait while the queue is full), direct writes are
  // refused and the writer waits for the pipe to be given back; what was
  // queued goes out after the run. Once the run has waited, a frame not yet
  // begun goes only while goes_on(arg) says so (NULL: always); a frame begun is always
  // finished, so the pipe never holds a part of one.
  //
  // went: the leading frames that went, written or dropped as the writer
  // drops frames the host can no longer take; their buffers are given back
  // and their items cleared. The others stay the caller's. 0 when the pipe
  // could not be had: the caller pushes them one by one. waited: the
  // frames whose write waited for room, and the one it was waiting for when
  // goes_on said no or the host went, counted in the blocked gauge as a
  // push that waited is, whatever became of it. A frame of at most platform::kPipeAtomicWriteBytes
  // (prefix included) that went whole without a wait counts as a direct
  // write; a larger one counts as neither, and no frame of a run raises
  // depth or peak.
  OwnRun write_own_run(PipeItem* items, uint64_t count, RunGoesOn goes_on, void* arg) noexcept;

  // The one frame of *item straight on the pipe, only when push would write
  // it that way (above): ok when it went, written or dropped as the writer
  // drops a frame the host can no longer take (the buffer given back and
  // *item cleared); would_block when it cannot go that way now (closed,
  // queued frames, a busy writer, a pipe without room, too large), with
  // *item untouched. Never waits and never queues.
  Status push_direct(PipeItem* item) noexcept;

  // Holds room for one frame, for a push that must not wait: ok when the
  // queue is open and has room beyond the frames queued and the room held
  // already; would_block otherwise. Pushes without room held wait while
  // only held room is left. The room is the caller's until it pushes with
  // it (push_reserved) or gives it back (unreserve).
  Status reserve() noexcept;
  void unreserve() noexcept;
  // push, in the room reserve held, so that it never waits; the room is
  // used up whatever the outcome (ok or bad_state, as push).
  Status push_reserved(int32_t fd, PipeItem* item) noexcept;

  // Wakes the writer and every waiting producer; later pushes are refused.
  void close() noexcept;
  // Accepts pushes again. Only for a queue whose writer has ended (so it is
  // empty) and that no producer uses meanwhile: a start that fails after
  // its writers ran undoes their close with it. Stop's close is final.
  void reopen() noexcept;

  // The writer thread's body: writes every queued frame to fd in arrival
  // order, outside the mutex, and gives each buffer back. A failed write
  // drops that frame. Returns once the queue is closed and empty. While it
  // waits for work, producers may write small frames to fd directly.
  void writer_loop(int32_t fd) noexcept;

  uint64_t capacity() const noexcept { return capacity_; }
  // True while a writer waits for work with no batch in hand and no run of
  // write_own_run holds the pipe: a push now may write its frame directly.
  bool writer_idle() noexcept;

 private:
  static constexpr uint64_t kWriterBatch = 8;

  // The direct write of push and push_direct: true when the frame went (or
  // was dropped) and the caller gives its buffer back; false when it must
  // be queued or kept. A frame too large for one write never goes.
  bool write_direct(const PipeItem& item) noexcept REQUIRES(mutex_);
  // Queues the item or writes it directly: push's step once room is there.
  // Returns whether it went directly (the caller gives the buffer back
  // outside the mutex); *depth is the count after a queued one.
  bool place(PipeItem* item, uint64_t* depth) noexcept REQUIRES(mutex_);
  // After place, outside the mutex: gives a frame written directly back,
  // or clears the item the queue took and raises the peak to its depth.
  void placed(PipeItem* item, bool direct, uint64_t depth) noexcept EXCLUDES(mutex_);
  // No room for a push without room held.
  bool full() const noexcept REQUIRES(mutex_) { return count_ + reserved_ >= capacity_; }
  // Nothing queued, the writer waiting with no batch in hand and no run
  // holding the pipe: a frame written on the pipe now comes after every
  // frame handed before it.
  bool pipe_free() const noexcept REQUIRES(mutex_) { return count_ == 0 && idle_writer_fd_ >= 0 && !held_by_run_; }
  // pipe_free, for a producer that writes on the pipe itself: only a queue
  // that counts direct writes lets one.
  bool producer_may_write() const noexcept REQUIRES(mutex_) {
    return pipe_free() && gauges_.direct_writes != nullptr;
  }
  // After room came back (the writer took frames, held room was given back
  // or used by a direct write): wakes every push waiting for room.
  void room_came_back() noexcept REQUIRES(mutex_);

  Mutex mutex_;
  CondVar not_empty_;  // both waited on with mutex_
  CondVar not_full_;
  // The ring, its size and the gauges are set by init and fixed after it.
  PipeItem* ring_ PT_GUARDED_BY(mutex_) = nullptr;
  uint64_t capacity_ = 0;
  uint64_t mask_ = 0;
  uint64_t write_index_ GUARDED_BY(mutex_) = 0;  // free-running; the slot is index & mask
  uint64_t read_index_ GUARDED_BY(mutex_) = 0;
  uint64_t count_ GUARDED_BY(mutex_) = 0;
  uint64_t reserved_ GUARDED_BY(mutex_) = 0;  // room held by reserve, not yet used
  uint64_t waiting_ GUARDED_BY(mutex_) = 0;   // pushes waiting on not_full_
  bool closed_ GUARDED_BY(mutex_) = false;
  // The write end of a writer that waits for work with no batch in hand, -1
  // while it writes one or no writer runs: only then is a direct write
  // sure to come after every frame queued before it.
  int32_t idle_writer_fd_ GUARDED_BY(mutex_) = -1;
  // A run of write_own_run holds the pipe: nobody else writes on it, the
  // writer included, until it is given back.
  bool held_by_run_ GUARDED_BY(mutex_) = false;
  PipeGauges gauges_{};
};

}  // namespace vorlet::v2
