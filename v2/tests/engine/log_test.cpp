/*
 * Checks logging through captured stderr: a runtime create-and-destroy cycle writes its lifecycle
 * line only under one exact environment value, and log_emit prints a fallback line on stderr until
 * a sink is set, after which only the sink receives the record and log_emit returns the sink's
 * result.
 */
#include "engine/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/runtime.h"

namespace vorlet::v2 {
namespace {

constexpr const char* kVariable = "VORLET_V2_RUNTIME_LIFECYCLE_LOG";

std::string stderr_of_create_and_destroy() {
  testing::internal::CaptureStderr();
  const vorlet_v2_RuntimeOptions options{nullptr, nullptr, 0, 0};
  runtime_destroy(runtime_create(&options));
  return testing::internal::GetCapturedStderr();
}

TEST(LifecycleLog, CreateWritesItsLineOnlyWhenTheVariableIsExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool prints;
  };
  // Only the exact string "1" prints; a trailing space, a longer string of ones, "0" and the unset
  // case all stay silent.
  const Case cases[] = {{nullptr, false}, {"0", false}, {"1 ", false}, {"11", false}, {"", false}, {"1", true}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv(kVariable);
    } else {
      setenv(kVariable, c.value, 1);
    }
    EXPECT_EQ(stderr_of_create_and_destroy(),
              c.prints ? "vorlet[info] vorlet-runtime-v2: runtime_created (v2\\src\\runtime:4088)\n" : "")
        << (c.value == nullptr ? "(unset)" : c.value);
  }
  // The variable is unset again so later tests in this process do not inherit the last case's "1".
  unsetenv(kVariable);
}

TEST(LogSink, DefaultSinkNamesWhatIsMissingAndASetSinkTakesOver) {
  testing::internal::CaptureStderr();
  // Level 9 and null pointers show the fallbacks: the level prints as unknown, a null component
  // and file as unknown, and a null message as nothing, leaving two spaces after the colon.
  log_emit(9, nullptr, nullptr, nullptr, 12);
  log_emit(3, "comp", "text", "file.cpp", 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vorlet[unknown] unknown:  (unknown:12)\nvorlet[warn] comp: text (file.cpp:5)\n");

  struct Seen {
    LogRecord record;
    int calls;
  } seen{};
  log_set_sink(
      [](const LogRecord* r, void* ctx) {
        auto* s = static_cast<Seen*>(ctx);
        s->record = *r;
        ++s->calls;
        return 42;
      },
      &seen);
  testing::internal::CaptureStderr();
  EXPECT_EQ(log_emit(1, "c", "m", "f", 7), 42);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The sink is reset before the checks, so a failing expectation cannot leave it pointing at this
  // test's stack-held Seen.
  log_set_sink(nullptr, nullptr);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.record.record_size, 48u);
  EXPECT_EQ(seen.record.level, 1u);
  EXPECT_STREQ(seen.record.message, "m");
  EXPECT_EQ(seen.record.line, 7u);
  EXPECT_GT(seen.record.timestamp_ns, 0u);
}

}  // namespace
}  // namespace vorlet::v2
