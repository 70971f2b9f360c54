// The rings themselves, on values of the test's own: what a Ring's owner
// takes out under its lock, and a SlotRing's stop, raced by its producers.
#include "sync/rings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sync/consumer_wait.h"
#include "sync/wake_pair.h"

namespace vorlet::v2 {
namespace {

// The operations admission drops queued jobs with, on a ring of letters:
// the capital ones match. Each case runs from index 0 and again with the
// indices moved on so that the queue wraps past the end of the array; the
// ring must then hold exactly the rest in their order, with every freed
// slot free again.
TEST(Rings, RemovingMatchesKeepsTheRestInOrder) {
  constexpr uint64_t kCapacity = 8;
  constexpr uint64_t kAll = kCapacity;
  const struct {
    const char* name;
    const char* queued;  // oldest first
    uint64_t max;        // 1 through take_first_matching
    const char* removed;
    const char* left;
  } cases[] = {
      {"at the front", "Abcde", kAll, "A", "bcde"},
      {"in the middle", "abCde", kAll, "C", "abde"},
      {"at the back", "abcdE", kAll, "E", "abcd"},
      {"none", "abcde", kAll, "", "abcde"},
      {"all", "ABCDE", kAll, "ABCDE", ""},
      {"empty", "", kAll, "", ""},
      {"scattered, a full ring", "aBcDefGH", kAll, "BDGH", "acef"},
      {"runs of them", "ABcdEFg", kAll, "ABEF", "cdg"},
      {"at most two, the oldest", "aBcDeF", 2, "BD", "aceF"},
      {"the first only", "aBcDe", 1, "B", "acDe"},
      {"the first only, at the back", "abcdE", 1, "E", "abcd"},
      {"the first only, none", "abcde", 1, "", "abcde"},
  };
  auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto capitals = [&](const char* text) {
    return static_cast<uint64_t>(std::count_if(text, text + std::strlen(text), capital));
  };
  for (const auto& c : cases) {
    for (const uint64_t offset : {uint64_t{0}, uint64_t{6}}) {
      SCOPED_TRACE(std::string(c.name) + (offset != 0 ? ", wrapped" : ""));
      Ring<char> ring{};
      ASSERT_EQ(ring_init(&ring, kCapacity), Status::ok);
      char out[kCapacity] = {};
      for (uint64_t i = 0; i < offset; ++i) {
        ASSERT_TRUE(ring.push('x'));
        ASSERT_TRUE(ring.try_pop(&out[0]));
      }
      for (const char* q = c.queued; *q != '\0'; ++q) ASSERT_TRUE(ring.push(*q));
      const uint64_t before = ring.write_index();

      EXPECT_EQ(ring.count_matching(capital), capitals(c.queued));
      std::memset(out, 0, sizeof out);
      uint64_t n = 0;
      if (c.max == 1) {
        n = ring.take_first_matching(capital, &out[0]) ? 1 : 0;
      } else {
        n = ring.remove_matching(capital, out, c.max);
      }
      EXPECT_EQ(std::string(out, n), c.removed);
      EXPECT_EQ(ring.write_index(), before - n);
      EXPECT_EQ(ring.count(), std::strlen(c.left));
      EXPECT_EQ(ring.count_matching(capital), capitals(c.left));

      // The slots given back take new pushes up to the capacity, behind
      // the rest.
      std::string expected = c.left;
      while (ring.push('z')) expected += 'z';
      EXPECT_EQ(expected.size(), kCapacity);
      std::string drained;
      char item = 0;
      while (ring.try_pop(&item)) drained += item;
      EXPECT_EQ(drained, expected);
      ring_free(&ring);
    }
  }
  // A ring without an array has nothing to give.
  Ring<char> none{};
  char out = 'q';
  EXPECT_EQ(none.count_matching(capital), 0u);
  EXPECT_EQ(none.remove_matching(capital, &out, 1), 0u);
  EXPECT_FALSE(none.take_first_matching(capital, &out));
  EXPECT_EQ(out, 'q');
}

// Producers push onto a small SlotRing while another thread sets its stop
// flag; the consumer takes until it ends. Every push answered ok is taken
// exactly once and every refused one is not, whatever the moment of the
// stop, and no count the ring reports is above its capacity.
TEST(SlotRingStop, EveryAcceptedPushIsTakenOnceAndTheConsumerEnds) {
  constexpr int kRounds = 100;
  constexpr uint64_t kProducers = 4;
  constexpr uint64_t kPushes = 64;  // per producer
  constexpr uint64_t kCapacity = 8;
  for (int round = 0; round < kRounds; ++round) {
    SlotRing<uint64_t, 64> ring{};
    ASSERT_EQ(ring_init(&ring, kCapacity), Status::ok);
    WakePair wake{};
    StopFlag stopping{0};
    std::atomic<uint64_t> deepest{0};
    auto on_depth = [&deepest](uint64_t count) {
      uint64_t seen = deepest.load(std::memory_order_relaxed);
      while (seen < count && !deepest.compare_exchange_weak(seen, count, std::memory_order_relaxed)) {
      }
    };
    // Values are 1 + producer * kPushes + i; 0 is the vacancy.
    std::vector<int> taken(kProducers * kPushes + 1, 0);
    std::vector<int> accepted(kProducers * kPushes + 1, 0);
    std::atomic<int> closed{0};
    std::thread consumer([&] {
      uint64_t out[4];
      for (;;) {
        const uint64_t n =
            slot_ring_take(&stopping, &ring, &wake, out, 4, [](uint64_t v) { return v == 0; }, on_depth);
        if (n == 0) return;
        for (uint64_t i = 0; i < n; ++i) ++taken[out[i]];
      }
    });
    std::vector<std::thread> producers;
    for (uint64_t p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (uint64_t i = 0; i < kPushes; ++i) {
          const uint64_t value = 1 + p * kPushes + i;
          Status s = Status::would_block;
          while (s == Status::would_block) {
            s = slot_ring_push(&stopping, &ring, &wake, value, on_depth);
            if (s == Status::would_block) std::this_thread::yield();
          }
          if (s == Status::ok) {
            accepted[value] = 1;
          } else {
            EXPECT_EQ(s, Status::closed);
            closed.fetch_add(1);
          }
        }
      });
    }
    // The stop lands anywhere from before the first push to after the last.
    for (int i = 0; i < round * 7; ++i) std::this_thread::yield();
    stopping.store(1, std::memory_order_seq_cst);
    {
      MutexLock hold(&wake.mutex);
      wake.cv.notify_all();
    }
    for (std::thread& t : producers) t.join();
    consumer.join();

    uint64_t accepted_count = 0;
    for (uint64_t v = 1; v < taken.size(); ++v) {
      ASSERT_EQ(taken[v], accepted[v]) << "round " << round << ", value " << v;
      accepted_count += static_cast<uint64_t>(accepted[v]);
    }
    EXPECT_EQ(accepted_count + static_cast<uint64_t>(closed.load()), kProducers * kPushes);
    EXPECT_LE(deepest.load(), ring.capacity);
    // A push that claimed its slot after the consumer ended left a vacancy
    // there; nothing accepted is left behind.
    uint64_t left[kCapacity];
    EXPECT_EQ(slot_ring_try_take(&ring, left, kCapacity, [](uint64_t v) { return v == 0; }, on_depth), 0u)
        << "round " << round;
    ring_free(&ring);
  }
}

}  // namespace
}  // namespace vorlet::v2
