/*
 * Tests the C-style parsed envelope record: parsed_envelope_parse fills it from wire bytes,
 * parsed_envelope_validate_semantics checks rules that depend on the kind of a filled record, and
 * parsed_envelope_clear frees what it owns. The fixture inits one record before each test and
 * clears it after, so a test may parse into it several times. A failed parse must leave the record
 * all-zero even when an earlier parse had filled it. Long inputs take a path that skips the
 * payload, so a table of well-formed and broken inputs compares that path with protobuf's parse of
 * the whole bytes. Moves, null arguments and cut error texts are checked as well.
 */
#include "codec/parsed_envelope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "codec/schemas.h"
#include "support/envelopes.h"

namespace vorlet::v2 {
namespace {

// Bytes that are no protobuf at all: field 1 claims 5 bytes, one follows.
const std::string kMalformed("\x0A\x05" "a", 3);

class ParsedEnvelopeTest : public ::testing::Test {
 protected:
  // Init gives the record a known empty state before the first parse; the clear in TearDown frees
  // whatever the last parse left behind.
  void SetUp() override { parsed_envelope_init(&pe_); }
  void TearDown() override { parsed_envelope_clear(&pe_); }

  // Hands over the full 128-byte error buffer. err_ starts as "untouched", so a test can tell
  // whether the call wrote any text at all.
  Status parse(const std::string& bytes) {
    return parsed_envelope_parse(bytes.data(), bytes.size(), &pe_, err_, sizeof err_);
  }

  // True only when every byte equals a value-initialized record: all text pointers null and all
  // counts and numbers zero.
  static bool empty(const ParsedEnvelope& pe) {
    ParsedEnvelope zero{};
    return std::memcmp(&pe, &zero, sizeof pe) == 0;
  }

  ParsedEnvelope pe_;
  char err_[128] = "untouched";
};

// Every routing field is set, including a negative timeout and a format the schema does not
// declare, and each must reach the record unchanged.
TEST_F(ParsedEnvelopeTest, CopiesTheRoutingFields) {
  transport::Envelope env;
  env.set_message_id("m-1");
  env.set_correlation_id("c-1");
  env.set_source("src");
  env.set_target("svc.orders");
  env.set_reply_to("back");
  env.set_message_type("Order");
  env.set_kind(transport::MESSAGE_KIND_EVENT);
  env.set_one_way(true);
  env.set_timeout_ms(-25);
  env.set_payload_schema_version(7);
  // 99 is no declared PayloadFormat; the record keeps the raw number instead of refusing it, as
  // checked below.
  env.set_payload_format(static_cast<transport::PayloadFormat>(99));
  env.set_delivery_hint(transport::DELIVERY_HINT_REQUIRE_LOCAL);
  // The payload holds an embedded NUL; it only has to survive the parse without disturbing the
  // routing fields.
  env.set_payload(std::string("p\0q", 3));
  (*env.mutable_headers())["tenant"] = "t1";
  (*env.mutable_headers())["region"] = "";
  (*env.mutable_headers())[""] = "anon";

  // A successful parse writes no error text, so err_ keeps its seed.
  ASSERT_EQ(parse(env.SerializeAsString()), Status::ok);
  EXPECT_STREQ(err_, "untouched");
  EXPECT_STREQ(pe_.message_id, "m-1");
  EXPECT_STREQ(pe_.correlation_id, "c-1");
  EXPECT_STREQ(pe_.source, "src");
  EXPECT_STREQ(pe_.target, "svc.orders");
  EXPECT_STREQ(pe_.reply_to, "back");
  EXPECT_STREQ(pe_.message_type, "Order");
  // Enum fields arrive as their wire numbers: MESSAGE_KIND_EVENT as 3, and
  // DELIVERY_HINT_REQUIRE_LOCAL also as 3.
  EXPECT_EQ(pe_.kind, 3);
  EXPECT_EQ(pe_.one_way, 1u);
  EXPECT_EQ(pe_.timeout_ms, -25);
  EXPECT_EQ(pe_.payload_schema_version, 7u);
  EXPECT_EQ(pe_.payload_format, 99u);
  EXPECT_EQ(pe_.delivery_hint, 3u);

  // None of the three headers is dropped, not even the one with an empty value or the one with an
  // empty key. Protobuf map order is unspecified, so they are compared through a std::map.
  ASSERT_EQ(pe_.header_count, 3u);
  std::map<std::string, std::string> headers;
  // Collected as addresses: if any two of the six texts shared storage, the empty ones included,
  // the set would hold fewer than six.
  std::set<const void*> blocks;
  for (uint64_t i = 0; i < pe_.header_count; ++i) {
    headers[pe_.headers[i].key] = pe_.headers[i].value;
    blocks.insert(pe_.headers[i].key);
    blocks.insert(pe_.headers[i].value);
  }
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"tenant", "t1"}, {"region", ""}, {"", "anon"}}));
  EXPECT_EQ(blocks.size(), 6u) << "every key and value is a copy of its own";
}

// Only target is set. Every other text must come back as a non-null empty string, so callers can
// read it without a null check, while headers stay null with a count of zero.
TEST_F(ParsedEnvelopeTest, AbsentFieldsBecomeEmptyTexts) {
  transport::Envelope env;
  env.set_target("t");
  ASSERT_EQ(parse(env.SerializeAsString()), Status::ok);
  for (const char* text : {pe_.message_id, pe_.correlation_id, pe_.source, pe_.reply_to, pe_.message_type}) {
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
  }
  EXPECT_EQ(pe_.headers, nullptr);
  EXPECT_EQ(pe_.header_count, 0u);
  EXPECT_EQ(pe_.one_way, 0u);
}

// A missing target is refused only after the copy, so the record still holds what was parsed,
// headers included, and TearDown frees it.
TEST_F(ParsedEnvelopeTest, EmptyTargetKeepsTheCopies) {
  transport::Envelope env;
  env.set_message_id("m-2");
  (*env.mutable_headers())["k"] = "v";
  ASSERT_EQ(parse(env.SerializeAsString()), Status::invalid_arg);
  EXPECT_STREQ(err_, "target is required");
  EXPECT_STREQ(pe_.message_id, "m-2");
  EXPECT_STREQ(pe_.target, "");
  EXPECT_EQ(pe_.header_count, 1u);
}

TEST_F(ParsedEnvelopeTest, FailuresLeaveTheRecordEmpty) {
  transport::Envelope env;
  env.set_target("t");
  const std::string good = env.SerializeAsString();
  const std::string bad_utf8 = std::string("\x1A\x01\xFF", 3) + good;  // source = 0xFF

  // Each bad input follows a good parse. That shows a failure frees and zeroes what the earlier
  // parse held, not merely that an untouched record stays empty.
  for (const std::string& bytes : {kMalformed, bad_utf8}) {
    ASSERT_EQ(parse(good), Status::ok);
    EXPECT_EQ(parse(bytes), Status::io);
    // A framing error and invalid UTF-8 in a string field give the same status and the same fixed
    // text.
    EXPECT_STREQ(err_, "protobuf parse failed");
    EXPECT_TRUE(empty(pe_));
  }

  // Too long to be a message: refused before a byte is read, error cut.
  ASSERT_EQ(parse(good), Status::ok);
  char small[10];
  // 2147483648 is 2^31. That length far exceeds the real size of good, so the call must refuse
  // before touching the bytes. The 10-byte buffer takes 9 characters plus the terminator, which
  // gives "protobuf ".
  EXPECT_EQ(parsed_envelope_parse(good.data(), 2147483648ull, &pe_, small, sizeof small), Status::io);
  EXPECT_STREQ(small, "protobuf ");
  EXPECT_TRUE(empty(pe_));
}

// A long envelope is parsed without its payload. Against protobuf's parse
// of the whole bytes, every case, well-formed or not, must give the same
// status, text and fields: the payload's bytes are never checked, and
// whatever is not a plain payload field goes to the parse of the whole.
std::string varint(uint64_t v) {
  std::string out;
  // Groups of seven bits, low group first, with the high bit set on every byte but the last. For
  // example, 5000 = 8 + 39*128 gives 0x88 then 0x27.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}

// 0x4A tags field 9, payload, as length-delimited (9*8+2 = 74). A fill of 0xFF would fail any
// UTF-8 check, so an ok outcome shows the payload is not checked as text.
std::string payload_field(uint64_t n, char fill = '\xFF') { return "\x4A" + varint(n) + std::string(n, fill); }

// Each header value is 24 bytes, so a large header count makes the part before the payload long.
std::string routing_fields(const std::string& target, int headers = 1) {
  transport::Envelope env;
  env.set_message_id("m-7");
  env.set_target(target);
  env.set_kind(transport::MESSAGE_KIND_REQUEST);
  env.set_one_way(true);
  env.set_delivery_hint(transport::DELIVERY_HINT_PREFER_LOCAL);
  for (int i = 0; i < headers; ++i) (*env.mutable_headers())["header-" + std::to_string(i)] = std::string(24, 'h');
  return env.SerializeAsString();
}

// Fields that must still be read when they come after a payload: two texts, a negative timeout and
// a format.
std::string later_fields() {
  transport::Envelope env;
  env.set_source("src");
  env.set_message_type("Order");
  env.set_timeout_ms(-3);
  env.set_payload_format(transport::PAYLOAD_FORMAT_BINARY);
  return env.SerializeAsString();
}

// Joins the six texts, every number and the headers in key order into one '|'-separated string, so
// the two parses compare with a single equality.
template <class Headers>
std::string described(const char* const (&texts)[6], int64_t kind, uint64_t one_way, int64_t timeout,
                      uint64_t version, uint64_t format, uint64_t hint, const Headers& headers) {
  std::string out;
  for (const char* t : texts) out += std::string(t) + "|";
  out += std::to_string(kind) + "|" + std::to_string(one_way) + "|" + std::to_string(timeout) + "|" +
         std::to_string(version) + "|" + std::to_string(format) + "|" + std::to_string(hint);
  for (const auto& [k, v] : headers) out += "|" + k + "=" + v;
  return out;
}

struct Outcome {
  Status status;
  std::string text;
  std::string fields;  // when the status is ok or the target is missing
};

// The reference: protobuf's own parse of the whole bytes, mapped onto the status and text
// parsed_envelope_parse is expected to give.
Outcome whole_parse(const std::string& bytes) {
  transport::Envelope env;
  // Any protobuf failure maps to io with one fixed text, whatever its cause.
  if (!env.ParseFromString(bytes)) return {Status::io, "protobuf parse failed", ""};
  const char* const texts[6] = {env.message_id().c_str(), env.correlation_id().c_str(), env.source().c_str(),
                                env.target().c_str(),     env.reply_to().c_str(),       env.message_type().c_str()};
  const std::map<std::string, std::string> headers(env.headers().begin(), env.headers().end());
  const std::string fields = described(texts, env.kind(), env.one_way() ? 1 : 0, env.timeout_ms(),
                                       env.payload_schema_version(), env.payload_format(), env.delivery_hint(), headers);
  // Fields are described before the target check, matching the record, which keeps its copies on
  // invalid_arg.
  if (env.target().empty()) return {Status::invalid_arg, "target is required", fields};
  return {Status::ok, "", fields};
}

// The code under test on the same bytes. Fields are described only for ok and invalid_arg, since
// every other status leaves the record empty.
Outcome routing_parse(const std::string& bytes) {
  ParsedEnvelope pe;
  char err[128] = "";
  const Status s = parsed_envelope_parse(bytes.data(), bytes.size(), &pe, err, sizeof err);
  if (s != Status::ok && s != Status::invalid_arg) return {s, err, ""};
  const char* const texts[6] = {pe.message_id, pe.correlation_id, pe.source, pe.target, pe.reply_to, pe.message_type};
  std::map<std::string, std::string> headers;
  for (uint64_t i = 0; i < pe.header_count; ++i) headers[pe.headers[i].key] = pe.headers[i].value;
  return {s, err, described(texts, pe.kind, pe.one_way, pe.timeout_ms, pe.payload_schema_version, pe.payload_format,
                            pe.delivery_hint, headers)};
}

// Each case is first checked against the whole parse for the status its name promises. The routing
// parse must then match that whole outcome in status, text and every field.
TEST(ParsedEnvelopeLong, SkippingThePayloadChangesNoOutcome) {
  const std::string head = routing_fields("svc.a");
  const std::string tail = later_fields();
  const std::string pay = payload_field(5000);
  const std::string size_in_five = std::string("\x88\xA7\x80\x80\x00", 5);  // 5000, padded to five bytes
  // The same value with one more continuation byte; the whole parse refuses a six-byte length, as
  // that case's io shows.
  const std::string size_in_six = std::string("\x88\xA7\x80\x80\x80\x00", 6);
  const std::string group_start("\xA3\x01", 2), group_end("\xA4\x01", 2);  // field 20, a group
  // In the varint case, 0x48 is field 9 with the varint wire type, and 0xF2 0x01 tags field 30 as
  // length-delimited (242 = 30*8+2). The 4500 bytes therefore sit in an undeclared field rather
  // than in a plain payload.
  const struct {
    const char* what;
    std::string bytes;
    Status want;
  } cases[] = {
      {"payload between fields", head + pay + tail, Status::ok},
      {"payload first", pay + head + tail, Status::ok},
      {"two payloads, a later target", head + pay + routing_fields("svc.b") + payload_field(4500), Status::ok},
      {"payload alone", pay, Status::invalid_arg},
      {"payload of bytes that are text", head + payload_field(6000, 'x') + tail, Status::ok},
      {"payload cut short", (head + pay).substr(0, head.size() + pay.size() - 10), Status::io},
      {"payload longer than the input", head + "\x4A" + varint(9000) + std::string(5000, 'p'), Status::io},
      {"payload size in five bytes", head + "\x4A" + size_in_five + std::string(5000, 'p') + tail, Status::ok},
      {"payload size in six bytes", head + "\x4A" + size_in_six + std::string(5000, 'p') + tail, Status::io},
      {"payload tag in two bytes", head + std::string("\xCA\x00", 2) + varint(5000) + std::string(5000, 'p'),
       Status::ok},
      {"bad UTF-8 in a text after the payload", head + pay + std::string("\x1A\x01\xFF", 3), Status::io},
      {"a text cut short after the payload", head + pay + std::string("\x22\x05" "ab", 4), Status::io},
      {"payload field as a varint", head + std::string("\x48\x05", 2) + "\xF2\x01" + varint(4500) +
                                        std::string(4500, 'u'),
       Status::ok},
      {"payload inside a group", head + group_start + pay + group_end + tail, Status::ok},
      {"a group left open around the payload", head + group_start + pay, Status::io},
      {"an end-group tag after the payload", head + pay + "\x0C", Status::io},
      {"field number zero after the payload", head + pay + std::string("\x02\x00", 2), Status::io},
      {"a zero byte where a tag belongs", head + pay + std::string(1, '\0') + tail, Status::io},
      {"more header bytes than the stack takes", routing_fields("svc.c", 60) + pay, Status::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.bytes.size(), 4096u) << "too short to be parsed without its payload";
    const Outcome want = whole_parse(c.bytes);
    ASSERT_EQ(want.status, c.want) << "the case does not show what it names";
    const Outcome got = routing_parse(c.bytes);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.fields, want.fields);
  }
}

// A null input with zero length is refused and leaves the record as the earlier parse filled it.
TEST_F(ParsedEnvelopeTest, NullArgumentsTouchNothing) {
  transport::Envelope env;
  env.set_target("t");
  ASSERT_EQ(parse(env.SerializeAsString()), Status::ok);
  EXPECT_EQ(parsed_envelope_parse(nullptr, 0, &pe_, err_, sizeof err_), Status::invalid_arg);
  EXPECT_STREQ(err_, "invalid arguments");
  EXPECT_STREQ(pe_.target, "t");
  char one = 'x';
  // With a null record, a one-byte buffer still gets a terminated text that is cut to nothing.
  EXPECT_EQ(parsed_envelope_parse("", 0, nullptr, &one, 1), Status::invalid_arg);
  EXPECT_EQ(one, '\0');
  // A null record and a null buffer of zero capacity are refused without any write.
  EXPECT_EQ(parsed_envelope_parse("", 0, nullptr, nullptr, 0), Status::invalid_arg);
}

// Clear and init both accept null and may be repeated; clearing a cleared record keeps it
// all-zero.
TEST_F(ParsedEnvelopeTest, ClearIsIdempotent) {
  parsed_envelope_clear(&pe_);
  parsed_envelope_clear(&pe_);
  parsed_envelope_clear(nullptr);
  parsed_envelope_init(nullptr);
  EXPECT_TRUE(empty(pe_));
  // Zero bytes are an envelope without a target.
  EXPECT_EQ(parse(""), Status::invalid_arg);
  EXPECT_STREQ(err_, "target is required");
  parsed_envelope_clear(&pe_);
  parsed_envelope_clear(&pe_);
  EXPECT_TRUE(empty(pe_));
}

// A record is handed over, never copied (the type refuses a copy at compile
// time): a move, constructed or assigned, takes every field byte for byte
// and leaves the source empty; an assignment first frees what the target
// held, and a record moved onto itself keeps what it owns. Each text is
// freed once, by whoever holds it last: ASan and LSan see a second free or
// one missed.
TEST(ParsedEnvelopeMove, TakesEveryFieldAndLeavesTheSourceEmpty) {
  // Copies the whole object representation, pointers included. A moved-to record must therefore
  // hold the very same text blocks, not copies of them.
  auto bytes_of = [](const ParsedEnvelope& pe) {
    std::string raw(sizeof pe, '\0');
    std::memcpy(raw.data(), static_cast<const void*>(&pe), sizeof pe);
    return raw;
  };
  const std::string empty_bytes = bytes_of(ParsedEnvelope{});
  transport::Envelope env = test::envelope({.message_id = "m-1",
                                            .correlation_id = "c-1",
                                            .source = "src",
                                            .target = "svc.orders",
                                            .reply_to = "back",
                                            .kind = transport::MESSAGE_KIND_EVENT,
                                            .one_way = true,
                                            .timeout_ms = 25,
                                            .headers = {{"tenant", "t1"}, {"region", "r1"}}});
  env.set_message_type("Order");
  env.set_payload_schema_version(7);
  env.set_payload_format(static_cast<transport::PayloadFormat>(2));
  env.set_delivery_hint(transport::DELIVERY_HINT_PREFER_LOCAL);
  const std::string wire_bytes = env.SerializeAsString();
  auto parsed = [&] {
    ParsedEnvelope pe;
    EXPECT_EQ(parsed_envelope_parse(wire_bytes.data(), wire_bytes.size(), &pe, nullptr, 0), Status::ok);
    return pe;  // moved out
  };

  // Every field set, so that one a move forgot would show.
  ParsedEnvelope source = parsed();
  ASSERT_STREQ(source.target, "svc.orders");
  ASSERT_EQ(source.header_count, 2u);
  // Every numeric field is nonzero here, so a move that skipped one would leave a zero and differ
  // from held.
  ASSERT_TRUE(source.kind != 0 && source.one_way != 0 && source.timeout_ms != 0 && source.payload_schema_version != 0 &&
              source.payload_format != 0 && source.delivery_hint != 0);
  const std::string held = bytes_of(source);

  // The source becomes all-zero, so its destructor and any later clear free nothing.
  ParsedEnvelope constructed(std::move(source));
  EXPECT_EQ(bytes_of(constructed), held);
  EXPECT_EQ(bytes_of(source), empty_bytes);

  ParsedEnvelope assigned = parsed();  // its own texts, freed by the assignment
  assigned = std::move(constructed);
  EXPECT_EQ(bytes_of(assigned), held);
  EXPECT_EQ(bytes_of(constructed), empty_bytes);

  ParsedEnvelope& same = assigned;
  // The move goes through a reference, so it lands on the record itself; the bytes and texts it
  // held must survive.
  assigned = std::move(same);
  EXPECT_EQ(bytes_of(assigned), held);
  EXPECT_STREQ(assigned.message_id, "m-1");

  // A moved-from record is an empty one: cleared, parsed into, destroyed.
  parsed_envelope_clear(&source);
  // Parsing works on a moved-from record because it is all-zero, the same state init gives.
  EXPECT_EQ(parsed_envelope_parse(wire_bytes.data(), wire_bytes.size(), &constructed, nullptr, 0), Status::ok);
  EXPECT_STREQ(constructed.reply_to, "back");
}

// The size of the text buffer the dispatcher hands the semantic check.
constexpr uint64_t kSemanticTextCapacity = 128;

// The rules are checked in a fixed order and only the first refusal is reported. Cases that break
// two rules at once show which rule wins.
TEST(EnvelopeSemantics, RulesInOrderFirstRefusalWins) {
  struct Case {
    const char* what;
    std::function<void(ParsedEnvelope&)> set;
    const char* refusal;  // nullptr: valid
  };
  // Every case starts from the same parsed base, with correlation_id and reply_to set, and changes
  // only what it names. Cases that leave kind alone treat the base as a two-way request, as their
  // names say. Texts are blanked by writing a NUL into the record's own copy.
  const Case cases[] = {
      {"kind unspecified", [](ParsedEnvelope& pe) { pe.kind = 0; }, "envelope kind is unspecified"},
      {"two-way request without correlation", [](ParsedEnvelope& pe) { pe.correlation_id[0] = 0; },
       "request envelope missing correlation_id"},
      {"two-way request without reply_to", [](ParsedEnvelope& pe) { pe.reply_to[0] = 0; }, nullptr},
      {"one-way request with reply_to",
       [](ParsedEnvelope& pe) {
         // One-way with reply_to still set is refused for reply_to. The correlation_id is blanked
         // as well, since one-way requests need none.
         pe.one_way = 1;
         pe.correlation_id[0] = 0;
       },
       "one-way request must not carry reply_to"},
      {"one-way request without correlation",
       [](ParsedEnvelope& pe) {
         pe.one_way = 1;
         pe.correlation_id[0] = 0;
         pe.reply_to[0] = 0;
       },
       nullptr},
      {"response without correlation, one-way too",
       [](ParsedEnvelope& pe) {
         // A response here is both one-way and missing correlation_id; the correlation refusal
         // wins, so that rule comes first.
         pe.kind = 2;
         pe.one_way = 1;
         pe.correlation_id[0] = 0;
       },
       "response envelope missing correlation_id"},
      {"one-way response",
       [](ParsedEnvelope& pe) {
         pe.kind = 2;
         pe.one_way = 1;
       },
       "response envelope must not be one_way"},
      {"response with reply_to", [](ParsedEnvelope& pe) { pe.kind = 2; }, "response envelope must not carry reply_to"},
      {"response preferring local",
       [](ParsedEnvelope& pe) {
         pe.kind = 2;
         pe.reply_to[0] = 0;
         pe.delivery_hint = 2;
       },
       "response envelope must not override delivery_hint"},
      {"response with the router default",
       [](ParsedEnvelope& pe) {
         pe.kind = 2;
         pe.reply_to[0] = 0;
         pe.delivery_hint = 1;
       },
       nullptr},
      {"event with anything", [](ParsedEnvelope& pe) {
         // Events pass with one_way set, no correlation and hint 4 all at once. Kind 77, outside
         // the schema, passes too.
         pe.kind = 3;
         pe.one_way = 1;
         pe.correlation_id[0] = 0;
         pe.delivery_hint = 4;
       },
       nullptr},
      {"kind outside the schema", [](ParsedEnvelope& pe) { pe.kind = 77; }, nullptr},
  };
  transport::Envelope base = test::envelope({.message_id = "sem",
                                             .correlation_id = "c-sem",
                                             .source = "tester",
                                             .target = "svc.local",
                                             .payload = "payload of sem"});
  base.set_reply_to("tester");
  const std::string bytes = base.SerializeAsString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedEnvelope pe;
    parsed_envelope_init(&pe);
    ASSERT_EQ(parsed_envelope_parse(bytes.data(), bytes.size(), &pe, nullptr, 0), Status::ok);
    c.set(pe);
    // Seeded with "stale" so that a valid record can be shown to leave the buffer unwritten.
    char text[kSemanticTextCapacity] = "stale";
    const Status s = parsed_envelope_validate_semantics(&pe, text, sizeof text);
    if (c.refusal == nullptr) {
      EXPECT_EQ(s, Status::ok);
      EXPECT_STREQ(text, "stale");
    } else {
      EXPECT_EQ(s, Status::invalid_arg);
      EXPECT_STREQ(text, c.refusal);
      char small[8];
      // An 8-byte buffer gets the refusal's first 7 characters and a terminator; the status stays
      // the same.
      EXPECT_EQ(parsed_envelope_validate_semantics(&pe, small, sizeof small), Status::invalid_arg);
      EXPECT_EQ(std::string(small), std::string(c.refusal).substr(0, 7));
      // With no buffer, the status alone still reports the refusal.
      EXPECT_EQ(parsed_envelope_validate_semantics(&pe, nullptr, 0), Status::invalid_arg);
    }
    parsed_envelope_clear(&pe);
  }
  EXPECT_EQ(parsed_envelope_validate_semantics(nullptr, nullptr, 0), Status::invalid_arg);
}

}  // namespace
}  // namespace vorlet::v2
