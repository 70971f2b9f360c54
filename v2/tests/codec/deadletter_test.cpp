/*
 * Tests the deadletter codec: building a deadletter from an envelope's bytes plus reason, detail,
 * generation, resolved host, port and attempt count; peeking at the reason, attempts, a bounded
 * NUL-terminated detail and whether the original envelope names a given id; and restamping the
 * attempt count or adding a missing original envelope. Every output buffer comes from the codec
 * and is released with rt_free, through take. Results are checked by parsing them back with the
 * generated Deadletter class. The last two tests hold the build's output to that of
 * transport_build_deadletter_rebuilt byte for byte, over hand-made wire bytes and over a long
 * seeded run of mutated envelopes.
 */
#include "codec/deadletter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/alloc.h"
#include "codec/schemas.h"

namespace vorlet::v2 {
namespace {

// Bytes that neither parse accepts: as a deadletter, peek and restamp return io on them, and as an
// envelope the build carries no original for them.
const std::string kMalformed("\x0A\x05" "a", 3);

// Takes a buffer of the codec and hands back its bytes.
std::string take(void* out, uint64_t len) {
  // Works for a zero length as well; the codec hands back a non-null buffer even for an empty
  // encoding, and that buffer still has to be freed.
  std::string bytes(static_cast<const char*>(out), len);
  rt_free(out);
  return bytes;
}

// EXPECT rather than ASSERT, so a failed parse is recorded but the test goes on with whatever was
// parsed.
transport::Deadletter parsed(const std::string& bytes) {
  transport::Deadletter dl;
  EXPECT_TRUE(dl.ParseFromString(bytes));
  return dl;
}

std::string sample_envelope() {
  transport::Envelope env;
  env.set_message_id("m-9");
  env.set_target("svc");
  // The payload holds a NUL byte, so any handling that stopped at a NUL would change the carried
  // envelope and fail the byte comparisons.
  env.set_payload(std::string("\0\1", 2));
  return env.SerializeAsString();
}

TEST(BuildDeadletter, CarriesTheEnvelopeOnlyWhenItParses) {
  const std::string env = sample_envelope();
  struct Case {
    const char* name;
    const void* bytes;
    uint64_t len;
    bool has_original;
  };
  // A null pointer with length 0 means no envelope, while a non-null empty string with length 0 is
  // an envelope with no fields: only the second yields an original.
  const Case cases[] = {
      {"envelope", env.data(), env.size(), true},
      {"null bytes", nullptr, 0, false},
      {"malformed", kMalformed.data(), kMalformed.size(), false},
      {"too long", env.data(), 2147483648ull, false},
      {"present but empty", "", 0, true},
  };
  for (const Case& c : cases) {
    // Sentinel values, so the test sees that both outputs are overwritten rather than left as they
    // were.
    void* out = reinterpret_cast<void*>(1);
    uint64_t out_len = 99;
    // Arguments after the envelope: reason 4, detail, generation 12, host, port 7001 and 2
    // attempts; the detail and host are passed as C strings without a length.
    ASSERT_EQ(transport_build_deadletter(c.bytes, c.len, 4, "queue full", 12, "h1", 7001, 2, &out, &out_len),
              Status::ok)
        << c.name;
    const transport::Deadletter dl = parsed(take(out, out_len));
    EXPECT_EQ(dl.has_original_envelope(), c.has_original) << c.name;
    if (c.has_original) {
      // An envelope with no fields serializes to nothing, so the empty case expects an empty
      // string rather than the sample.
      EXPECT_EQ(dl.original_envelope().SerializeAsString(), c.len == 0 ? "" : env) << c.name;
    }
    EXPECT_EQ(dl.reason(), 4);
    EXPECT_EQ(dl.detail(), "queue full");
    EXPECT_EQ(dl.active_generation(), 12u);
    EXPECT_EQ(dl.resolved_host(), "h1");
    EXPECT_EQ(dl.resolved_port(), 7001u);
    EXPECT_EQ(dl.endpoint_attempt_count(), 2u);
  }
}

TEST(BuildDeadletter, DefaultsEncodeToNothing) {
  void* out = nullptr;
  uint64_t out_len = 99;
  ASSERT_EQ(transport_build_deadletter(nullptr, 0, 0, nullptr, 0, nullptr, 0, 0, &out, &out_len), Status::ok);
  // Even when every field is at its default and the encoding is zero bytes long, the buffer is
  // non-null and must be freed.
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(out_len, 0u);
  rt_free(out);
  // Non-NULL bytes of length 0: only the empty original envelope is written.
  ASSERT_EQ(transport_build_deadletter("", 0, 0, nullptr, 0, nullptr, 0, 0, &out, &out_len), Status::ok);
  EXPECT_EQ(take(out, out_len), std::string("\x0A\x00", 2));

  uint64_t len = 5;
  // A null output pointer or null length is refused with invalid_arg, and the length already in
  // the caller's variable is left as it was.
  EXPECT_EQ(transport_build_deadletter(nullptr, 0, 1, "x", 0, nullptr, 0, 0, nullptr, &len), Status::invalid_arg);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(transport_build_deadletter(nullptr, 0, 1, "x", 0, nullptr, 0, 0, &out, nullptr), Status::invalid_arg);
}

std::string deadletter_with(int32_t reason, const std::string& detail, uint32_t attempts) {
  transport::Deadletter dl;
  dl.set_reason(static_cast<transport::DeadletterReason>(reason));
  dl.set_detail(detail);
  dl.set_endpoint_attempt_count(attempts);
  return dl.SerializeAsString();
}

// The detail is copied into the caller's buffer and cut to leave room for the NUL: a size of 1
// yields an empty string and a size of 8 yields the first 7 bytes. A null buffer with size 0 is
// accepted and the other fields are still filled in.
TEST(PeekDeadletter, ReadsReasonAttemptsAndABoundedDetail) {
  DeadletterSummary s{};
  const std::string bytes = deadletter_with(7, "connect refused", 3);
  ASSERT_EQ(transport_peek_deadletter(bytes.data(), bytes.size(), &s.reason, &s.endpoint_attempt_count, s.detail,
                                      sizeof s.detail),
            Status::ok);
  EXPECT_EQ(s.reason, 7);
  EXPECT_EQ(s.endpoint_attempt_count, 3u);
  EXPECT_STREQ(s.detail, "connect refused");

  char detail[8];
  int32_t reason = -1;
  uint32_t attempts = 9;
  ASSERT_EQ(transport_peek_deadletter(bytes.data(), bytes.size(), &reason, &attempts, detail, 1), Status::ok);
  EXPECT_STREQ(detail, "");
  ASSERT_EQ(transport_peek_deadletter(bytes.data(), bytes.size(), &reason, &attempts, detail, sizeof detail),
            Status::ok);
  EXPECT_STREQ(detail, "connect");
  ASSERT_EQ(transport_peek_deadletter(bytes.data(), bytes.size(), &reason, &attempts, nullptr, 0), Status::ok);
  EXPECT_EQ(reason, 7);

  // The detail stops at its first NUL.
  const std::string with_nul = deadletter_with(2, std::string("ab\0cd", 5), 0);
  ASSERT_EQ(transport_peek_deadletter(with_nul.data(), with_nul.size(), &reason, &attempts, detail, sizeof detail),
            Status::ok);
  // The copy ends at the detail's first NUL, so of five stored bytes only two come out.
  EXPECT_STREQ(detail, "ab");
  // Attempts is overwritten with 0 rather than keeping the earlier 3, so a peek always sets every
  // output it is given.
  EXPECT_EQ(attempts, 0u);
}

TEST(PeekDeadletter, ACutDetailCanBeSentOnAgain) {
  // 158 ASCII bytes and then a two-byte character straddling the 159-byte cut.
  const std::string detail = std::string(158, 'a') + "\xC3\xA9" + "tail";
  const std::string bytes = deadletter_with(7, detail, 1);
  DeadletterSummary s{};
  ASSERT_EQ(transport_peek_deadletter(bytes.data(), bytes.size(), &s.reason, &s.endpoint_attempt_count, s.detail,
                                      sizeof s.detail),
            Status::ok);
  EXPECT_EQ(std::strlen(s.detail), 158u);

  void* out = nullptr;
  uint64_t out_len = 0;
  // The cut detail is fed back into a new build, and it parses back as the same 158 bytes.
  ASSERT_EQ(transport_build_deadletter(nullptr, 0, s.reason, s.detail, 0, nullptr, 0, 0, &out, &out_len), Status::ok);
  EXPECT_EQ(parsed(take(out, out_len)).detail(), std::string(158, 'a'));
}

TEST(PeekDeadletter, Refusals) {
  int32_t reason = 5;
  uint32_t attempts = 5;
  char detail[160];
  // On a parse failure the status is io, reason and attempts are reset to 0, and the detail buffer
  // holds an error text instead of a detail.
  ASSERT_EQ(transport_peek_deadletter(kMalformed.data(), kMalformed.size(), &reason, &attempts, detail, sizeof detail),
            Status::io);
  EXPECT_STREQ(detail, "deadletter protobuf parse failed");
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(attempts, 0u);

  const std::string bytes = deadletter_with(7, "x", 3);
  reason = 5;
  // The 2^31 length is refused as io before the bytes are read, and reason is reset again.
  EXPECT_EQ(transport_peek_deadletter(bytes.data(), 2147483648ull, &reason, &attempts, detail, sizeof detail),
            Status::io);
  EXPECT_EQ(reason, 0);

  // Round i makes one argument null: the bytes, the reason output, then the attempts output. Each
  // gives invalid_arg with its own text in the detail buffer.
  for (int i = 0; i < 3; ++i) {
    std::strcpy(detail, "untouched");
    const Status status = transport_peek_deadletter(i == 0 ? nullptr : bytes.data(), bytes.size(),
                                                    i == 1 ? nullptr : &reason, i == 2 ? nullptr : &attempts,
                                                    detail, sizeof detail);
    EXPECT_EQ(status, Status::invalid_arg) << i;
    EXPECT_STREQ(detail, "invalid arguments") << i;
  }
}

TEST(RestampDeadletter, ChangesOnlyTheAttemptCount) {
  transport::Deadletter dl;
  dl.mutable_original_envelope()->set_message_id("m");
  dl.set_reason(transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
  dl.set_detail("d");
  dl.set_active_generation(4);
  dl.set_resolved_host("h");
  dl.set_resolved_port(9);
  dl.set_endpoint_attempt_count(7);
  // Undeclared fields 20 (varint) and 21 (bytes) travel with it.
  const std::string unknown("\xA0\x01\x2A\xAA\x01\x02zz", 8);
  const std::string input = dl.SerializeAsString() + unknown;
  const std::string kept = input;

  void* out = nullptr;
  uint64_t out_len = 0;
  ASSERT_EQ(transport_restamp_deadletter_attempts(input.data(), input.size(), 3, &out, &out_len), Status::ok);
  // The input is compared with its copy to show the restamp writes only to its own output and
  // leaves the caller's bytes alone.
  EXPECT_EQ(input, kept);
  dl.set_endpoint_attempt_count(3);
  EXPECT_EQ(take(out, out_len), dl.SerializeAsString() + unknown);

  ASSERT_EQ(transport_restamp_deadletter_attempts(input.data(), input.size(), 0, &out, &out_len), Status::ok);
  // Restamping to 0 drops the field from the output, the same bytes as clearing it, because a zero
  // scalar field is not written.
  dl.clear_endpoint_attempt_count();
  EXPECT_EQ(take(out, out_len), dl.SerializeAsString() + unknown);
}

// The id is compared whole: a longer id, a prefix, or one that goes on past
// a NUL byte names another request.
TEST(PeekDeadletter, TellsWhomItsOriginalEnvelopeIsAbout) {
  // Builds a deadletter whose original envelope, when an id is given, has exactly id_length bytes
  // of id, so an id with an embedded NUL keeps everything after it.
  auto about = [](const char* original_id, size_t id_length) {
    transport::Deadletter dl;
    dl.set_reason(transport::DEADLETTER_REASON_ROUTE_MISS);
    dl.set_detail("why");
    if (original_id != nullptr) dl.mutable_original_envelope()->set_message_id(std::string(original_id, id_length));
    return dl.SerializeAsString();
  };
  const struct Case {
    const char* name;
    std::string bytes;
    const char* asked;
    DeadletterOriginal want;
  } cases[] = {
      {"no original", about(nullptr, 0), "m-9", DeadletterOriginal::absent},
      {"the same id", about("m-9", 3), "m-9", DeadletterOriginal::same},
      {"a longer id", about("m-90", 4), "m-9", DeadletterOriginal::other},
      {"a prefix", about("m-", 2), "m-9", DeadletterOriginal::other},
      {"past a NUL byte", about("m-9\0x", 5), "m-9", DeadletterOriginal::other},
      {"an empty id asked as NULL", about("", 0), nullptr, DeadletterOriginal::same},
      {"an empty id asked as m-9", about("", 0), "m-9", DeadletterOriginal::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeadletterSummary s{};
    // Preset to other, so an absent or same result shows that the peek really wrote the field.
    s.original = DeadletterOriginal::other;
    ASSERT_EQ(transport_peek_deadletter_about(c.bytes.data(), c.bytes.size(), c.asked, &s.reason,
                                              &s.endpoint_attempt_count, &s.original, s.detail, sizeof s.detail),
              Status::ok);
    EXPECT_EQ(s.original, c.want);
    // ROUTE_MISS, as set in the lambda, reads back as 2.
    EXPECT_EQ(s.reason, 2);
    EXPECT_STREQ(s.detail, "why");
  }
  DeadletterSummary s{};
  s.original = DeadletterOriginal::other;
  EXPECT_EQ(transport_peek_deadletter_about(kMalformed.data(), kMalformed.size(), "m-9", &s.reason,
                                            &s.endpoint_attempt_count, &s.original, s.detail, sizeof s.detail),
            Status::io);
  // A parse failure also sets original to absent; passing a null for the original output is
  // refused with invalid_arg instead of being skipped.
  EXPECT_EQ(s.original, DeadletterOriginal::absent);
  EXPECT_EQ(transport_peek_deadletter_about(kMalformed.data(), kMalformed.size(), "m-9", &s.reason,
                                            &s.endpoint_attempt_count, nullptr, s.detail, sizeof s.detail),
            Status::invalid_arg);
}

// A deadletter that names no envelope takes the one given; one that names
// its own keeps it; bytes that are no envelope add nothing.
TEST(RestampDeadletter, GivesAnOriginalEnvelopeOnlyWhereThereIsNone) {
  const std::string env = sample_envelope();
  transport::Deadletter without;
  without.set_reason(transport::DEADLETTER_REASON_EXPIRED_BEFORE_DELIVERY);
  without.set_detail("d");
  transport::Deadletter with = without;
  with.mutable_original_envelope()->set_message_id("theirs");
  const struct Case {
    const char* name;
    std::string input;
    std::string envelope;
    bool has_original;
    const char* original_id;
  } cases[] = {
      {"none: the given one", without.SerializeAsString(), env, true, "m-9"},
      {"its own: kept", with.SerializeAsString(), env, true, "theirs"},
      {"none, given bytes that are no envelope", without.SerializeAsString(), kMalformed, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = nullptr;
    uint64_t out_len = 0;
    // Every case asks for 2 attempts; the given envelope counts only when the input deadletter has
    // none of its own.
    ASSERT_EQ(transport_restamp_deadletter(c.input.data(), c.input.size(), 2, c.envelope.data(), c.envelope.size(),
                                           &out, &out_len),
              Status::ok);
    const transport::Deadletter dl = parsed(take(out, out_len));
    EXPECT_EQ(dl.endpoint_attempt_count(), 2u);
    EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_EXPIRED_BEFORE_DELIVERY);
    // With malformed bytes given, the output has no original at all, and its message id reads as
    // empty.
    ASSERT_EQ(dl.has_original_envelope(), c.has_original);
    EXPECT_EQ(dl.original_envelope().message_id(), c.original_id);
    // The byte-for-byte check only applies where the given envelope was the one attached.
    if (c.original_id == std::string("m-9")) {
      EXPECT_EQ(dl.original_envelope().SerializeAsString(), env);
    }
  }
}

TEST(RestampDeadletter, Refusals) {
  void* out = reinterpret_cast<void*>(1);
  uint64_t out_len = 5;
  // On io the outputs are reset to null and 0, so the caller never holds a stale pointer it might
  // free.
  EXPECT_EQ(transport_restamp_deadletter_attempts(kMalformed.data(), kMalformed.size(), 1, &out, &out_len), Status::io);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_len, 0u);
  EXPECT_EQ(transport_restamp_deadletter_attempts("", 2147483648ull, 1, &out, &out_len), Status::io);
  out_len = 5;
  // A null input is refused with invalid_arg and leaves out_len untouched, unlike the io path
  // above.
  EXPECT_EQ(transport_restamp_deadletter_attempts(nullptr, 0, 1, &out, &out_len), Status::invalid_arg);
  EXPECT_EQ(out_len, 5u);
  EXPECT_EQ(transport_restamp_deadletter_attempts("", 0, 1, nullptr, &out_len), Status::invalid_arg);
  EXPECT_EQ(transport_restamp_deadletter_attempts("", 0, 1, &out, nullptr), Status::invalid_arg);
}

// ---- a deadletter that carries the envelope's bytes as they came ----

// Raw wire pieces, for envelopes protobuf would not write as they are.
std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// The field number shifted left by three, joined with the wire type: field 4 with wire type 2
// gives 34, one byte. The cases below use wire type 0 for numbers, 2 for text and 1 for a fixed
// 64-bit value.
std::string tag(uint32_t field, uint32_t wire_type) { return varint(field << 3 | wire_type); }
std::string text_field(uint32_t field, const std::string& text) {
  return tag(field, 2) + varint(text.size()) + text;
}
std::string varint_field(uint32_t field, uint64_t v) { return tag(field, 0) + varint(v); }

std::string full_envelope() {
  // Every field is set, some at awkward values: a negative timeout, a 300-byte payload whose
  // length takes two varint bytes, a uint32 past INT32_MAX and a payload format no enum value
  // names.
  transport::Envelope env;
  env.set_message_id("m-full");
  env.set_correlation_id("c-1");
  env.set_source("src");
  env.set_target("svc.target");
  env.set_reply_to("back");
  env.set_kind(transport::MESSAGE_KIND_RESPONSE);
  env.set_one_way(true);
  env.set_timeout_ms(-5);
  env.set_payload(std::string(300, '\xff'));
  (*env.mutable_headers())["trace"] = "t-1";
  env.set_status(transport::BUSINESS_STATUS_ERROR);
  env.set_error_code("E42");
  env.set_error_message("went wrong \xc3\xa9");
  env.set_delivery_hint(static_cast<transport::DeliveryHint>(2));
  env.set_message_type("type.v1");
  env.set_payload_schema_version(4000000000u);
  env.set_payload_format(static_cast<transport::PayloadFormat>(77));  // outside the enum: kept as it is
  return env.SerializeAsString();
}

std::string with_header(const std::string& key, const std::string& value) {
  transport::Envelope env;
  env.set_message_id("m-h");
  env.set_target("svc");
  (*env.mutable_headers())[key] = value;
  return env.SerializeAsString();
}

// The deadletter the rebuild (protobuf's parse and new encoding) makes and
// the one the build makes, for the same arguments.
struct TwoBuilds {
  Status rebuilt_status, built_status;
  std::string rebuilt, built;
};
// Runs the rebuild and the build with the same arguments and keeps each one's bytes only when its
// status is ok; one output pointer and length are reused for both calls, each emptied by take
// before the next call.
TwoBuilds build_both(const std::string& envelope, int32_t reason, const char* detail, uint64_t generation,
                     const char* host, uint32_t port, uint32_t attempts) {
  TwoBuilds b;
  void* out = nullptr;
  uint64_t len = 0;
  b.rebuilt_status = transport_build_deadletter_rebuilt(envelope.data(), envelope.size(), reason, detail, generation,
                                                        host, port, attempts, &out, &len);
  if (b.rebuilt_status == Status::ok) b.rebuilt = take(out, len);
  b.built_status =
      transport_build_deadletter(envelope.data(), envelope.size(), reason, detail, generation, host, port, attempts,
                                 &out, &len);
  if (b.built_status == Status::ok) b.built = take(out, len);
  return b;
}

// For every envelope, canonical or not, and every set of the other fields,
// the deadletter's bytes are those protobuf's rebuild gives, byte for byte.
// Only an envelope protobuf would write back unchanged is carried as it
// came; every other one is parsed and written anew, as before.
TEST(BuildDeadletter, CarryingTheEnvelopeAsItCameGivesTheRebuildsBytes) {
  const std::string typical = sample_envelope();
  // Hand-written fields: field 1 is the message id and field 4 the target, as in these encodings.
  const std::string message_id = text_field(1, "m-1");
  const std::string target = text_field(4, "svc");
  const struct {
    const char* name;
    std::string envelope;
    bool as_is;
  } envelopes[] = {
      {"typical", typical, true},
      {"every field set", full_envelope(), true},
      {"one header", with_header("k", "v"), true},
      {"one header with an empty value", with_header("k", ""), true},
      {"one header with an empty key", with_header("", "v"), true},
      {"present but empty", "", true},
      {"non-ASCII text", text_field(1, "m-\xe2\x82\xac") + target, true},
      {"int32 at its least", message_id + tag(8, 0) + varint(static_cast<uint64_t>(int64_t{INT32_MIN})), true},
      {"int32 at its most", message_id + varint_field(8, INT32_MAX), true},
      {"uint32 at its most", message_id + varint_field(16, UINT32_MAX), true},
      {"fields out of order", target + message_id, false},
      {"a field twice", message_id + text_field(1, "m-2"), false},
      {"an empty text present", text_field(1, "") + target, false},
      {"an empty payload present", message_id + text_field(9, ""), false},
      {"a zero number present", message_id + varint_field(6, 0), false},
      {"a bool written as 2", message_id + varint_field(7, 2), false},
      {"a length in a longer form", tag(1, 2) + "\x83\x00" "m-1" + target, false},
      {"a number in a longer form", message_id + tag(6, 0) + "\x81\x00", false},
      {"a tag in a longer form", "\x8a\x00\x03" "m-1" + target, false},
      {"an int32 past its range", message_id + varint_field(8, 0xffffffffull), false},
      {"a ten-byte number with bits past 64", message_id + tag(8, 0) + std::string(9, '\xff') + "\x0d", false},
      {"a uint32 past its range", message_id + varint_field(16, 0x100000000ull), false},
      {"an unknown field", message_id + text_field(40, "x"), false},
      {"a text with the wrong wire type", message_id + varint_field(4, 3), false},
      {"a number with the wrong wire type", message_id + text_field(6, "x"), false},
      {"a fixed64 field", message_id + tag(3, 1) + std::string(8, 'a'), false},
      {"invalid UTF-8", text_field(1, "m-\xff") + target, false},
      {"a surrogate in UTF-8", text_field(1, "\xed\xa0\x80") + target, false},
      {"an overlong UTF-8", text_field(1, "\xc0\xaf") + target, false},
      {"invalid UTF-8 in a header", message_id + text_field(10, "\x0a\x01\xff\x12\x01v"), false},
      {"a header without its value", message_id + text_field(10, "\x0a\x01k"), false},
      {"a header with its fields swapped", message_id + text_field(10, "\x12\x01v\x0a\x01k"), false},
      {"two headers", with_header("a", "1") + text_field(10, "\x0a\x01" "b\x12\x01" "2"), false},
      {"cut inside a field", typical.substr(0, typical.size() - 1), false},
      {"a length past the end", tag(1, 2) + varint(50) + "m-1", false},
      {"a zero tag", message_id + std::string(1, '\0'), false},
      {"not an envelope", kMalformed, false},
  };
  // Five sets of the other fields: a typical one, all null or zero, empty strings, every number at
  // its maximum, and a negative reason.
  const struct {
    int32_t reason;
    const char* detail;
    uint64_t generation;
    const char* host;
    uint32_t port;
    uint32_t attempts;
  } rests[] = {
      {4, "local delivery queue rejected envelope", 12, "127.0.0.1", 7001, 0},
      {0, nullptr, 0, nullptr, 0, 0},
      {8, "", 0, "", 0, 0},
      {11, "d\xc3\xa9tail", UINT64_MAX, "host.example", 65535, UINT32_MAX},
      {-1, "negative", 1, "h", 1, 1},
  };
  for (const auto& e : envelopes) {
    SCOPED_TRACE(e.name);
    // The classifier must agree with the expected flag; for envelopes it rejects, the build's
    // bytes are still required to match the rebuild's.
    EXPECT_EQ(deadletter_carries_envelope_as_is(e.envelope.data(), e.envelope.size()), e.as_is);
    for (const auto& r : rests) {
      SCOPED_TRACE(testing::Message() << "reason " << r.reason);
      const TwoBuilds b = build_both(e.envelope, r.reason, r.detail, r.generation, r.host, r.port, r.attempts);
      // Both must succeed or fail alike, including the cases that are no envelope at all.
      ASSERT_EQ(b.built_status, b.rebuilt_status);
      // With two headers, the two builds may order the map's entries differently, so only the
      // count is compared.
      if (std::string(e.name) == "two headers") {
        // Two entries come out in an order of the map's own: only what they
        // say can be compared.
        EXPECT_EQ(parsed(b.built).original_envelope().headers_size(), 2);
        continue;
      }
      // Compared with == and printed in full, so a mismatch shows both encodings' bytes.
      EXPECT_TRUE(b.built == b.rebuilt) << testing::PrintToString(b.built) << "\n"
                                        << testing::PrintToString(b.rebuilt);
    }
  }
}

// Envelopes a few bytes away from canonical ones, many of them: wherever the
// build carries the bytes as they came, they are what the rebuild writes.
TEST(BuildDeadletter, EveryEnvelopeCarriedAsItCameIsWhatTheRebuildWrites) {
  // Fifty thousand rounds over three seeds in turn, each round making one to three edits: a byte
  // dropped, a byte added, or, in half the draws, a byte overwritten.
  constexpr int kRounds = 50000;
  const std::string seeds[] = {sample_envelope(), full_envelope(), with_header("key", "value")};
  uint32_t x = 12345;
  // A linear congruential step from a fixed seed, so every run makes the same envelopes and a
  // failure reported with its round number can be repeated.
  const auto next = [&] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  uint64_t carried = 0, rebuilt = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::string env = seeds[i % 3];
    const uint32_t edits = 1 + next() % 3;
    for (uint32_t k = 0; k < edits; ++k) {
      const size_t at = next() % env.size();
      switch (next() % 4) {
        case 0:  // a byte dropped
          env.erase(at, 1);
          break;
        case 1:  // a byte added
          env.insert(at, 1, static_cast<char>(next()));
          break;
        default:
          env[at] = static_cast<char>(next());
      }
      // An edit can empty a short envelope; without this reset the next position draw would take a
      // remainder by zero.
      if (env.empty()) env = seeds[0];
    }
    // Only envelopes the classifier would carry as they came are compared; the rest are counted
    // and skipped.
    if (!deadletter_carries_envelope_as_is(env.data(), env.size())) {
      ++rebuilt;
      continue;
    }
    ++carried;
    const TwoBuilds b = build_both(env, 4, "queue full", 3, "h", 9, 0);
    ASSERT_EQ(b.built_status, Status::ok);
    ASSERT_EQ(b.rebuilt_status, Status::ok);
    ASSERT_TRUE(b.built == b.rebuilt) << i << ": " << testing::PrintToString(env);
  }
  // The counts show how much of the run was a real comparison.
  std::printf("%llu envelopes carried as they came, %llu parsed and written anew\n",
              static_cast<unsigned long long>(carried), static_cast<unsigned long long>(rebuilt));
  // Guards against a mutation scheme that almost never keeps an envelope carryable as it came,
  // which would let the test pass without checking anything.
  EXPECT_GT(carried, 1000u);
}

}  // namespace
}  // namespace vorlet::v2
