/*
 * Tests runtime_create and the Runtime layout. A null options pointer gives no runtime, and given
 * options become owned copies with defaults filled in. The run flags and counters sit on their own
 * 64-byte lines.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "runtime/runtime.h"

namespace vorlet::v2 {
namespace {

TEST(RuntimeCreate, NullOptionsGiveNull) { EXPECT_EQ(runtime_create(nullptr), nullptr); }

// A null text becomes an owned empty string. Flag 7 is stored as 1 and 0 stays 0, so any nonzero
// flag becomes 1.
TEST(RuntimeCreate, StoresOptionsAndDefaults) {
  const char text_a[] = "alpha";
  vorlet_v2_RuntimeOptions options{text_a, nullptr, 7, 0};
  Runtime* rt = runtime_create(&options);
  ASSERT_NE(rt, nullptr);
  // The runtime is 64-byte aligned, so the offsets checked in the layout test land on real 64-byte
  // boundaries.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(rt) % 64, 0u);
  EXPECT_STREQ(rt->options.option_text_a, "alpha");
  EXPECT_NE(rt->options.option_text_a, text_a);  // an owned copy
  EXPECT_STREQ(rt->options.option_text_b, "");
  EXPECT_EQ(rt->options.option_flag, 1u);
  EXPECT_EQ(rt->engine.run.state, RuntimeState::created);
  EXPECT_EQ(rt->auth.observe_min_role, 0u);
  EXPECT_EQ(rt->auth.control_min_role, 2u);
  EXPECT_EQ(rt->engine.remote_outbound_mode.load(), 0u);
  EXPECT_EQ(rt->engine.reply_reserve_slots.load(), 0u);
  EXPECT_EQ(rt->engine.run.stopping.load(), 0u);
  EXPECT_EQ(rt->engine.run.accepting.load(), 0u);
  for (size_t i = 0; i < kCounterCount; ++i) EXPECT_EQ(rt->engine.counters.load(static_cast<Counter>(i)), 0u) << i;
  runtime_destroy(rt);

  vorlet_v2_RuntimeOptions zero_flag{nullptr, nullptr, 0, 0};
  rt = runtime_create(&zero_flag);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->options.option_flag, 0u);
  EXPECT_STREQ(rt->options.option_text_a, "");
  runtime_destroy(rt);
}

TEST(RuntimeLayout, HotFieldsSitOnTheirOwnLines) {
  // Stopping and accepting each begin a 64-byte line and never share one. The counters begin a
  // line and take 64 bytes per counter.
  EXPECT_EQ(offsetof(Runtime, engine.run.stopping) % 64, 0u);
  EXPECT_EQ(offsetof(Runtime, engine.run.accepting) % 64, 0u);
  EXPECT_NE(offsetof(Runtime, engine.run.stopping) / 64, offsetof(Runtime, engine.run.accepting) / 64);
  EXPECT_EQ(offsetof(Runtime, engine.counters) % 64, 0u);
  EXPECT_EQ(sizeof(Counters), kCounterCount * 64);
}

}  // namespace
}  // namespace vorlet::v2
