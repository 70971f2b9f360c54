#include "codec/deadletter.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/wire_format_lite.h>

#include "base/alloc.h"
#include "base/status.h"
#include "base/text.h"
#include "codec/codes.h"
#include "codec/message_buffer.h"
#include "codec/schemas.h"
#include "codec/scratch_arena.h"

namespace vorlet::v2 {

namespace {

// ---- the envelope's own encoding, as protobuf writes one ----

// The envelope's fields by number (index 0 unused), by how protobuf
// writes their values.
enum class FieldForm : uint8_t { none, text, bytes, int32, boolean, uint32, header };
constexpr FieldForm kEnvelopeFields[] = {
    FieldForm::none,
    FieldForm::text,    // 1 message_id
    FieldForm::text,    // 2 correlation_id
    FieldForm::text,    // 3 source
    FieldForm::text,    // 4 target
    FieldForm::text,    // 5 reply_to
    FieldForm::int32,   // 6 kind (an enum: an int32 on the wire)
    FieldForm::boolean, // 7 one_way
    FieldForm::int32,   // 8 timeout_ms
    FieldForm::bytes,   // 9 payload
    FieldForm::header,  // 10 headers (one map entry)
    FieldForm::int32,   // 11 status
    FieldForm::text,    // 12 error_code
    FieldForm::text,    // 13 error_message
    FieldForm::int32,   // 14 delivery_hint
    FieldForm::text,    // 15 message_type
    FieldForm::uint32,  // 16 payload_schema_version
    FieldForm::int32,   // 17 payload_format
};
constexpr uint32_t kEnvelopeLastField = sizeof kEnvelopeFields / sizeof kEnvelopeFields[0] - 1;
static_assert(kEnvelopeLastField == transport::Envelope::kPayloadFormatFieldNumber,
              "a field added to the envelope is placed in kEnvelopeFields");

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

// Where the stream stands in the bytes it reads.
const uint8_t* cursor(CodedInputStream& in) {
  const void* at = nullptr;
  int left = 0;
  in.GetDirectBufferPointerInline(&at, &left);
  return static_cast<const uint8_t*>(at);
}

// Reads a varint that protobuf would write just so for its value: in its
// fewest bytes and, in a tenth byte, with nothing but the value's top bit
// (a parse drops the others, and a new encoding would not write them).
bool read_varint_as_written(CodedInputStream& in, uint64_t* value) {
  const uint8_t* const from = cursor(in);
  if (!in.ReadVarint64(value)) return false;
  const size_t read = static_cast<size_t>(cursor(in) - from);
  if (read != CodedOutputStream::VarintSize64(*value)) return false;
  // Only a value with its top bit set takes the longest form.
  constexpr size_t kLongest = 10;
  if (read < kLongest) return true;
  uint8_t written[kLongest];
  (void)CodedOutputStream::WriteVarint64ToArray(*value, written);
  return std::memcmp(written, from, read) == 0;
}

// A tag in the fewest bytes; 0 at the end of the input, for a zero tag or
// one written longer.
uint32_t read_tag_as_written(CodedInputStream& in) {
  const uint8_t* const from = cursor(in);
  const uint32_t tag = in.ReadTag();
  return static_cast<size_t>(cursor(in) - from) == CodedOutputStream::VarintSize32(tag) ? tag : 0;
}

// A length in the fewest bytes, below 2 GiB as protobuf reads one.
bool read_length(CodedInputStream& in, int* length) {
  uint64_t value = 0;
  if (!read_varint_as_written(in, &value) || value > static_cast<uint64_t>(INT32_MAX)) return false;
  *length = static_cast<int>(value);
  return true;
}

// Steps over a text of that length: false where the input (or the entry)
// ends before it, or it is no valid UTF-8.
bool skip_text(CodedInputStream& in, int length) {
  const uint8_t* const text = cursor(in);
  return in.Skip(length) &&
         google::protobuf::internal::IsStructurallyValidUTF8(reinterpret_cast<const char*>(text), length);
}

// A text field of a map entry, present even when empty (as an entry is
// written), its tag in one byte.
bool read_entry_text(CodedInputStream& in, int number) {
  int length = 0;
  return in.ExpectTag(WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) &&
         read_length(in, &length) && skip_text(in, length);
}

// One header entry of that length, as an entry is written: its key, then
// its value, and nothing else.
bool read_header_entry(CodedInputStream& in, int length) {
  const uint8_t* const entry = cursor(in);
  if (!in.Skip(length)) return false;
  CodedInputStream fields(entry, length);
  return read_entry_text(fields, 1) && read_entry_text(fields, 2) && fields.ExpectAtEnd();
}

// A varint value as protobuf writes one of its form, never the default.
bool varint_value_as_written(FieldForm form, uint64_t value) noexcept {
  switch (form) {
    case FieldForm::boolean:
      return value == 1;
    case FieldForm::int32:
      // An int32 (an enum too) goes as its 64-bit sign extension.
      return value != 0 && value == static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
    case FieldForm::uint32:
      return value != 0 && value <= UINT32_MAX;
    default:
      return false;
  }
}

}  // namespace

bool deadletter_carries_envelope_as_is(const void* envelope_bytes, uint64_t envelope_len) noexcept {
  if (envelope_bytes == nullptr || envelope_len > kMaxMessageBytes) return false;
  CodedInputStream in(static_cast<const uint8_t*>(envelope_bytes), static_cast<int>(envelope_len));
  int last = 0;
  for (;;) {
    const uint32_t tag = read_tag_as_written(in);
    // The end of the input, or a zero, broken or overlong tag.
    if (tag == 0) return in.ConsumedEntireMessage();
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    // In order, once each: protobuf writes the fields so, and merges or
    // reorders anything else.
    if (field <= last || field > static_cast<int>(kEnvelopeLastField)) return false;
    last = field;
    const FieldForm form = kEnvelopeFields[field];
    const bool length_delimited = form == FieldForm::text || form == FieldForm::bytes || form == FieldForm::header;
    if (WireFormatLite::GetTagWireType(tag) !=
        (length_delimited ? WireFormatLite::WIRETYPE_LENGTH_DELIMITED : WireFormatLite::WIRETYPE_VARINT)) {
      return false;
    }
    if (length_delimited) {
      int length = 0;
      // An empty text or payload is the default, which protobuf leaves out.
      if (!read_length(in, &length) || length == 0) return false;
      switch (form) {
        case FieldForm::text:
          if (!skip_text(in, length)) return false;
          break;
        case FieldForm::header:
          if (!read_header_entry(in, length)) return false;
          break;
        default:
          if (!in.Skip(length)) return false;
          break;
      }
      continue;
    }
    uint64_t value = 0;
    if (!read_varint_as_written(in, &value) || !varint_value_as_written(form, value)) return false;
  }
}

namespace {

// ---- a deadletter written around the envelope's bytes ----

uint64_t text_length(const char* text) noexcept { return text == nullptr ? 0 : std::string_view(text).size(); }

// Writes (at non-NULL) or sizes the deadletter, its fields in order of
// number as protobuf writes them, each left out at its default value. It is
// written only once its size is known to be within kMaxMessageBytes.
uint64_t deadletter_encode(uint8_t* at, const void* envelope_bytes, uint64_t envelope_len, int32_t reason,
                           const char* detail, uint64_t active_generation, const char* resolved_host,
                           uint32_t resolved_port, uint32_t endpoint_attempt_count) noexcept {
  uint64_t size = 0;
  const auto varint_field = [&](int number, uint64_t v) {
    if (v == 0) return;
    size += WireFormatLite::TagSize(number, WireFormatLite::TYPE_UINT64) + CodedOutputStream::VarintSize64(v);
    if (at != nullptr) at = WireFormatLite::WriteUInt64ToArray(number, v, at);
  };
  const auto bytes_field = [&](int number, const void* data, uint64_t length, bool even_empty) {
    if (length == 0 && !even_empty) return;
    size += WireFormatLite::TagSize(number, WireFormatLite::TYPE_BYTES) + CodedOutputStream::VarintSize64(length) +
            length;
    if (at == nullptr) return;
    at = WireFormatLite::WriteTagToArray(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, at);
    at = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(length), at);
    at = CodedOutputStream::WriteRawToArray(data, static_cast<int>(length), at);
  };
  // An envelope is present, empty or not.
  bytes_field(transport::Deadletter::kOriginalEnvelopeFieldNumber, envelope_bytes, envelope_len, true);
  // An enum is an int32: a negative one goes as its 64-bit extension.
  varint_field(transport::Deadletter::kReasonFieldNumber, static_cast<uint64_t>(static_cast<int64_t>(reason)));
  bytes_field(transport::Deadletter::kDetailFieldNumber, detail, text_length(detail), false);
  varint_field(transport::Deadletter::kActiveGenerationFieldNumber, active_generation);
  bytes_field(transport::Deadletter::kResolvedHostFieldNumber, resolved_host, text_length(resolved_host), false);
  varint_field(transport::Deadletter::kResolvedPortFieldNumber, resolved_port);
  varint_field(transport::Deadletter::kEndpointAttemptCountFieldNumber, endpoint_attempt_count);
  return size;
}

static_assert(transport::Deadletter::kOriginalEnvelopeFieldNumber < transport::Deadletter::kReasonFieldNumber &&
                  transport::Deadletter::kReasonFieldNumber < transport::Deadletter::kDetailFieldNumber &&
                  transport::Deadletter::kDetailFieldNumber < transport::Deadletter::kActiveGenerationFieldNumber &&
                  transport::Deadletter::kActiveGenerationFieldNumber <
                      transport::Deadletter::kResolvedHostFieldNumber &&
                  transport::Deadletter::kResolvedHostFieldNumber < transport::Deadletter::kResolvedPortFieldNumber &&
                  transport::Deadletter::kResolvedPortFieldNumber <
                      transport::Deadletter::kEndpointAttemptCountFieldNumber,
              "deadletter_encode writes the deadletter's fields in order of number, as protobuf does");

}  // namespace

Status transport_build_deadletter(const void* envelope_bytes, uint64_t envelope_len, int32_t reason,
                                  const char* detail, uint64_t active_generation, const char* resolved_host,
                                  uint32_t resolved_port, uint32_t endpoint_attempt_count, void** out,
                                  uint64_t* out_len) noexcept {
  if (out == nullptr || out_len == nullptr) return Status::invalid_arg;
  // Parsing the envelope only to write it again, byte for byte, is most of
  // what a deadletter costs: where that is what would come out, its bytes
  // go as they came.
  if (!deadletter_carries_envelope_as_is(envelope_bytes, envelope_len)) {
    return transport_build_deadletter_rebuilt(envelope_bytes, envelope_len, reason, detail, active_generation,
                                              resolved_host, resolved_port, endpoint_attempt_count, out, out_len);
  }
  *out = nullptr;
  *out_len = 0;
  const uint64_t size = deadletter_encode(nullptr, envelope_bytes, envelope_len, reason, detail, active_generation,
                                          resolved_host, resolved_port, endpoint_attempt_count);
  if (size > kMaxMessageBytes) return Status::io;
  auto* block = static_cast<uint8_t*>(rt_malloc(size));
  if (block == nullptr) return Status::nomem;
  (void)deadletter_encode(block, envelope_bytes, envelope_len, reason, detail, active_generation, resolved_host,
                          resolved_port, endpoint_attempt_count);
  *out = block;
  *out_len = size;
  return Status::ok;
}

Status transport_build_deadletter_rebuilt(const void* envelope_bytes, uint64_t envelope_len, int32_t reason,
                                          const char* detail, uint64_t active_generation, const char* resolved_host,
                                          uint32_t resolved_port, uint32_t endpoint_attempt_count, void** out,
                                          uint64_t* out_len) noexcept {
  if (out == nullptr || out_len == nullptr) return Status::invalid_arg;
  *out = nullptr;
  *out_len = 0;
  try {
    ScratchArena arena;
    auto* dl = arena.make<transport::Deadletter>();
    // Parsed straight into place; bytes that are no envelope leave the field
    // absent rather than failing the deadletter.
    if (envelope_bytes != nullptr &&
        !message_parse_bounded(envelope_bytes, envelope_len, *dl->mutable_original_envelope())) {
      dl->clear_original_envelope();
    }
    dl->set_reason(static_cast<transport::DeadletterReason>(reason));
    if (detail != nullptr) dl->set_detail(detail);
    dl->set_active_generation(active_generation);
    if (resolved_host != nullptr) dl->set_resolved_host(resolved_host);
    if (resolved_port != 0) dl->set_resolved_port(resolved_port);
    if (endpoint_attempt_count != 0) dl->set_endpoint_attempt_count(endpoint_attempt_count);
    return message_serialize_to_buffer(*dl, out, out_len);
  } catch (...) {
    return Status::nomem;
  }
}

Status transport_peek_deadletter(const void* bytes, uint64_t len, int32_t* reason_out, uint32_t* attempts_out,
                                 char* detail, uint64_t detail_cap) noexcept {
  DeadletterOriginal ignored = DeadletterOriginal::absent;
  return transport_peek_deadletter_about(bytes, len, nullptr, reason_out, attempts_out, &ignored, detail, detail_cap);
}

Status transport_peek_deadletter_about(const void* bytes, uint64_t len, const char* message_id, int32_t* reason_out,
                                       uint32_t* attempts_out, DeadletterOriginal* original_out, char* detail,
                                       uint64_t detail_cap) noexcept {
  if (bytes == nullptr || reason_out == nullptr || attempts_out == nullptr || original_out == nullptr) {
    text_copy_bounded(detail, detail_cap, "invalid arguments");
    return Status::invalid_arg;
  }
  *reason_out = wire(DeadletterReason::unspecified);
  *attempts_out = 0;
  *original_out = DeadletterOriginal::absent;
  try {
    ScratchArena arena;
    auto* dl = arena.make<transport::Deadletter>();
    if (!message_parse_bounded(bytes, len, *dl)) {
      text_copy_bounded(detail, detail_cap, "deadletter protobuf parse failed");
      return Status::io;
    }
    *reason_out = dl->reason();
    *attempts_out = dl->endpoint_attempt_count();
    if (dl->has_original_envelope()) {
      const bool same =
          dl->original_envelope().message_id() == std::string_view(message_id != nullptr ? message_id : "");
      *original_out = same ? DeadletterOriginal::same : DeadletterOriginal::other;
    }
    // Up to the first NUL, and never ending inside a UTF-8 sequence: the
    // detail is re-emitted in deadletters of our own, which must parse.
    text_copy_bounded(detail, detail_cap, dl->detail().c_str());
    return Status::ok;
  } catch (...) {
    text_copy_bounded(detail, detail_cap, "memory allocation failed");
    return Status::nomem;
  }
}

Status transport_restamp_deadletter_attempts(const void* bytes, uint64_t len, uint32_t attempts, void** out,
                                             uint64_t* out_len) noexcept {
  return transport_restamp_deadletter(bytes, len, attempts, nullptr, 0, out, out_len);
}

Status transport_restamp_deadletter(const void* bytes, uint64_t len, uint32_t attempts, const void* envelope_bytes,
                                    uint64_t envelope_len, void** out, uint64_t* out_len) noexcept {
  if (bytes == nullptr || out == nullptr || out_len == nullptr) return Status::invalid_arg;
  *out = nullptr;
  *out_len = 0;
  try {
    ScratchArena arena;
    auto* dl = arena.make<transport::Deadletter>();
    if (!message_parse_bounded(bytes, len, *dl)) return Status::io;
    dl->set_endpoint_attempt_count(attempts);
    if (envelope_bytes != nullptr && !dl->has_original_envelope() &&
        !message_parse_bounded(envelope_bytes, envelope_len, *dl->mutable_original_envelope())) {
      dl->clear_original_envelope();
    }
    return message_serialize_to_buffer(*dl, out, out_len);
  } catch (...) {
    return Status::nomem;
  }
}

Status deadletter_summary_decode(const void* bytes, uint64_t length, DeadletterSummary* out,
                                 const char* message_id) noexcept {
  if (bytes == nullptr || out == nullptr || length == 0) return Status::invalid_arg;
  *out = DeadletterSummary{};
  const Status s = transport_peek_deadletter_about(bytes, length, message_id, &out->reason,
                                                   &out->endpoint_attempt_count, &out->original, out->detail,
                                                   sizeof out->detail);
  if (s != Status::ok) out->reason = wire(DeadletterReason::unspecified);
  // The detail is re-emitted in deadletters and replies of our own.
  utf8_sanitize(out->detail);
  return s;
}

bool deadletter_is_pre_ownership(const DeadletterSummary& summary) noexcept {
  // Each reason named, so that a reason added fails to compile until it is
  // placed on one side.
  static_assert(kLastDeadletterReason == DeadletterReason::one_way_dropped_by_policy,
                "a new reason is placed on one side here");
  switch (static_cast<DeadletterReason>(summary.reason)) {
    case DeadletterReason::queue_rejected:
    case DeadletterReason::local_handoff_failed:
    case DeadletterReason::runtime_stopped:
      return true;
    case DeadletterReason::unspecified:
    case DeadletterReason::no_active_snapshot:
    case DeadletterReason::route_miss:
    case DeadletterReason::no_responsible_host:
    case DeadletterReason::delivery_failed:
    case DeadletterReason::remote_transport_failed:
    case DeadletterReason::invalid_envelope:
    case DeadletterReason::endpoint_unavailable:
    case DeadletterReason::remote_reply_timeout:
    case DeadletterReason::locality_mismatch:
    case DeadletterReason::expired_before_delivery:
    case DeadletterReason::one_way_dropped_by_policy:
      return false;
  }
  return false;  // outside the schema
}

Status deadletter_set_attempt_count(void** bytes, uint64_t* length, uint32_t attempts, const void* original,
                                    uint64_t original_length) noexcept {
  if (bytes == nullptr || *bytes == nullptr || length == nullptr || *length == 0) return Status::invalid_arg;
  if (attempts == 0 && original == nullptr) return Status::ok;
  void* restamped = nullptr;
  uint64_t restamped_length = 0;
  const Status s =
      transport_restamp_deadletter(*bytes, *length, attempts, original, original_length, &restamped, &restamped_length);
  if (s != Status::ok) {
    rt_free(restamped);
    return s;
  }
  rt_free(*bytes);
  *bytes = restamped;
  *length = restamped_length;
  return Status::ok;
}

}  // namespace vorlet::v2
