#include "codec/parsed_envelope.h"

#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "base/alloc.h"
#include "base/text.h"
#include "codec/codes.h"
#include "codec/envelope_copy.h"
#include "codec/message_buffer.h"
#include "codec/scratch_arena.h"

namespace vorlet::v2 {
namespace {

Status fail(Status status, char* err, uint64_t err_cap, const char* text) noexcept {
  text_copy_bounded(err, err_cap, text);
  return status;
}

bool missing(const char* text) noexcept { return text == nullptr || text[0] == '\0'; }

Status refuse(char* text, uint64_t capacity, const char* message) noexcept {
  text_copy_bounded(text, capacity, message);
  return Status::invalid_arg;
}

// Copies what the core routes on; never the payload, status or error texts.
Status fill(const transport::Envelope& env, ParsedEnvelope* pe, char* err, uint64_t err_cap) noexcept {
  const std::string* const texts[] = {&env.message_id(), &env.source(),   &env.target(),
                                      &env.reply_to(),   &env.correlation_id(), &env.message_type()};
  char** const slots[] = {&pe->message_id, &pe->source,         &pe->target,
                          &pe->reply_to,   &pe->correlation_id, &pe->message_type};
  uint64_t total = 0;
  for (const std::string* t : texts) total += t->size() + 1;  // the message is below 2 GiB
  char* block = static_cast<char*>(rt_malloc(total));
  if (block == nullptr) {
    parsed_envelope_clear(pe);
    return fail(Status::nomem, err, err_cap, "memory allocation failed");
  }
  pe->text_block = block;
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
    std::memcpy(block, texts[i]->data(), texts[i]->size());
    block[texts[i]->size()] = '\0';
    *slots[i] = block;
    block += texts[i]->size() + 1;
  }
  switch (header_array_copy(env, &pe->headers, &pe->header_count)) {
    case HeaderCopy::ok:
      break;
    case HeaderCopy::array_failed:
      parsed_envelope_clear(pe);
      return fail(Status::nomem, err, err_cap, "header allocation failed");
    case HeaderCopy::string_failed:
      parsed_envelope_clear(pe);
      return fail(Status::nomem, err, err_cap, "header string allocation failed");
  }
  pe->kind = env.kind();
  pe->one_way = env.one_way() ? 1 : 0;
  pe->timeout_ms = env.timeout_ms();
  pe->payload_schema_version = env.payload_schema_version();
  pe->payload_format = static_cast<uint32_t>(env.payload_format());
  pe->delivery_hint = static_cast<uint32_t>(env.delivery_hint());
  // The copies stay: callers clear the record whatever the outcome.
  if (pe->target[0] == '\0') return fail(Status::invalid_arg, err, err_cap, "target is required");
  return Status::ok;
}

// The payload is bytes: protobuf copies it on a parse and never checks it.
// Routing never reads it, so from this length on a parse leaves it out;
// below it, walking the fields first costs more than the copy it saves.
constexpr uint64_t kSkipPayloadFrom = 4096;
// The most bytes of the other fields such a parse gathers, on the stack.
constexpr uint64_t kRestMostBytes = 1024;

// Gathers the bytes of every top-level field but the payload's, in order,
// into rest; false when the bytes are not a plain run of whole fields, as
// protobuf's own reader skips them, to the last byte (a parse of the whole
// is then left to protobuf itself), or when the rest is longer than
// kRestMostBytes.
//
// Why a parse of the rest gives the same outcome and the same fields but
// the payload as a parse of the whole: an encoding is a run of fields
// parsed one after another, and what is parsed of a run is the merge of
// what is parsed of its fields, so leaving whole fields out changes
// nothing of the others; a payload field of the length-delimited type is
// taken as it is, with no check of its bytes, so it cannot make a parse
// fail that a parse without it passes. Its length is read as protobuf's
// parser reads a length (at most five bytes, within the input); anything
// else goes to the parse of the whole. A payload field with another wire
// type is no payload to protobuf and stays in the rest.
bool gather_all_but_payload(const unsigned char* bytes, int len, unsigned char* rest, uint64_t* rest_len) {
  using google::protobuf::internal::WireFormatLite;
  constexpr int kMostLengthBytes = 5;
  google::protobuf::io::CodedInputStream in(bytes, len);
  uint64_t kept = 0;
  int from = 0;  // the start of the fields kept since the last payload
  const auto keep = [&](int end) {
    const uint64_t n = static_cast<uint64_t>(end - from);
    if (n > kRestMostBytes - kept) return false;
    std::memcpy(rest + kept, bytes + from, n);
    kept += n;
    return true;
  };
  for (;;) {
    const int at = in.CurrentPosition();
    const uint32_t tag = in.ReadTag();
    if (tag == 0) {
      if (at != len) return false;  // a zero or broken tag, not the end
      break;
    }
    if (WireFormatLite::GetTagFieldNumber(tag) != transport::Envelope::kPayloadFieldNumber ||
        WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::SkipField(&in, tag)) return false;
      continue;
    }
    const int length_at = in.CurrentPosition();
    uint32_t size = 0;
    if (!in.ReadVarint32(&size) || in.CurrentPosition() - length_at > kMostLengthBytes ||
        size > static_cast<uint32_t>(len - in.CurrentPosition()) || !in.Skip(static_cast<int>(size))) {
      return false;
    }
    if (!keep(at)) return false;
    from = in.CurrentPosition();
  }
  if (!keep(len)) return false;
  *rest_len = kept;
  return true;
}

// The message that bytes shorter than kSkipPayloadFrom are parsed into, one
// per thread and kept from one parse to the next: its strings keep their
// buffers instead of allocating them again for every envelope, and none
// of them grows beyond those bytes. A parse clears it first. It lives on
// an arena of its own, which is emptied (and a new message made) once it
// holds more than kShortArenaMostBytes (header entries take new room on
// each parse), and after a parse that threw: protobuf leaves such a
// message unfit to be used, or destroyed, again; its arena only frees it.
constexpr uint64_t kShortArenaMostBytes = 64 * 1024;

class ShortEnvelope {
 public:
  transport::Envelope& get() {
    if (env_ == nullptr) env_ = google::protobuf::Arena::CreateMessage<transport::Envelope>(&arena_);
    return *env_;
  }
  // After each use; thrown: the use ended in an exception.
  void done(bool thrown) noexcept {
    if (!thrown && arena_.SpaceAllocated() <= kShortArenaMostBytes) return;
    env_ = nullptr;
    arena_.Reset();
  }

 private:
  google::protobuf::Arena arena_;
  transport::Envelope* env_ = nullptr;
};

thread_local ShortEnvelope t_short;

// Parses the envelope as message_parse_bounded does and fills pe from it,
// except that a long one may be parsed without its payload.
Status parse_and_fill(const void* bytes, uint64_t len, ParsedEnvelope* pe, char* err, uint64_t err_cap) {
  const void* parsed = bytes;
  uint64_t parsed_len = len;
  unsigned char rest[kRestMostBytes];
  if (len >= kSkipPayloadFrom && len <= kMaxMessageBytes) {
    uint64_t rest_len = 0;
    if (gather_all_but_payload(static_cast<const unsigned char*>(bytes), static_cast<int>(len), rest, &rest_len)) {
      parsed = rest;
      parsed_len = rest_len;
    }
  }
  if (parsed_len < kSkipPayloadFrom) {
    bool ok = false;
    try {
      ok = message_parse_bounded(parsed, parsed_len, t_short.get());
    } catch (...) {
      t_short.done(true);
      throw;
    }
    const Status s = ok ? fill(t_short.get(), pe, err, err_cap) : fail(Status::io, err, err_cap, "protobuf parse failed");
    t_short.done(false);
    return s;
  }
  ScratchArena arena;
  auto* env = arena.make<transport::Envelope>();
  if (!message_parse_bounded(parsed, parsed_len, *env)) return fail(Status::io, err, err_cap, "protobuf parse failed");
  return fill(*env, pe, err, err_cap);
}

}  // namespace

ParsedEnvelope::~ParsedEnvelope() {
  header_array_free(headers, header_count);
  rt_free(text_block);
}

ParsedEnvelope::ParsedEnvelope(ParsedEnvelope&& from) noexcept { swap(from); }

ParsedEnvelope& ParsedEnvelope::operator=(ParsedEnvelope&& from) noexcept {
  ParsedEnvelope taken(std::move(from));
  swap(taken);  // what this record held goes with `taken`
  return *this;
}

void ParsedEnvelope::swap(ParsedEnvelope& other) noexcept {
  std::swap(headers, other.headers);
  std::swap(header_count, other.header_count);
  std::swap(message_id, other.message_id);
  std::swap(correlation_id, other.correlation_id);
  std::swap(source, other.source);
  std::swap(target, other.target);
  std::swap(reply_to, other.reply_to);
  std::swap(message_type, other.message_type);
  std::swap(kind, other.kind);
  std::swap(one_way, other.one_way);
  std::swap(timeout_ms, other.timeout_ms);
  std::swap(payload_schema_version, other.payload_schema_version);
  std::swap(payload_format, other.payload_format);
  std::swap(delivery_hint, other.delivery_hint);
  std::swap(text_block, other.text_block);
}

void parsed_envelope_init(ParsedEnvelope* pe) noexcept {
  if (pe != nullptr) new (pe) ParsedEnvelope();
}

void parsed_envelope_clear(ParsedEnvelope* pe) noexcept {
  if (pe == nullptr) return;
  ParsedEnvelope gone(std::move(*pe));  // frees it on the way out
}

ParsedEnvelope* parsed_envelope_move_to_heap(ParsedEnvelope* from) noexcept {
  if (from == nullptr) return nullptr;
  void* block = rt_malloc(sizeof(ParsedEnvelope));
  if (block == nullptr) return nullptr;
  return new (block) ParsedEnvelope(std::move(*from));
}

void parsed_envelope_free(ParsedEnvelope* pe) noexcept {
  if (pe == nullptr) return;
  pe->~ParsedEnvelope();
  rt_free(pe);
}

Status parsed_envelope_parse(const void* bytes, uint64_t len, ParsedEnvelope* pe, char* err,
                             uint64_t err_cap) noexcept {
  if (bytes == nullptr || pe == nullptr) return fail(Status::invalid_arg, err, err_cap, "invalid arguments");
  parsed_envelope_clear(pe);
  try {
    return parse_and_fill(bytes, len, pe, err, err_cap);
  } catch (...) {
    // Only the message library allocates by throwing; fill() never throws.
    parsed_envelope_clear(pe);
    return fail(Status::nomem, err, err_cap, "memory allocation failed");
  }
}

Status parsed_envelope_validate_semantics(const ParsedEnvelope* pe, char* text, uint64_t capacity) noexcept {
  if (pe == nullptr) return Status::invalid_arg;
  // Every kind up to the last has its rules here: the switch names each,
  // so a kind added fails to compile until it does.
  static_assert(kLastMessageKind == MessageKind::event, "a new message kind needs its rules here");
  switch (static_cast<MessageKind>(pe->kind)) {
    case MessageKind::response:
      if (missing(pe->correlation_id)) return refuse(text, capacity, "response envelope missing correlation_id");
      if (pe->one_way != 0) return refuse(text, capacity, "response envelope must not be one_way");
      if (!missing(pe->reply_to)) return refuse(text, capacity, "response envelope must not carry reply_to");
      if (pe->delivery_hint > wire(DeliveryHint::router_default)) {
        return refuse(text, capacity, "response envelope must not override delivery_hint");
      }
      return Status::ok;
    case MessageKind::request:
      if (pe->one_way != 0) {
        if (!missing(pe->reply_to)) return refuse(text, capacity, "one-way request must not carry reply_to");
        return Status::ok;
      }
      if (missing(pe->correlation_id)) return refuse(text, capacity, "request envelope missing correlation_id");
      return Status::ok;
    case MessageKind::unspecified:
      return refuse(text, capacity, "envelope kind is unspecified");
    case MessageKind::event:
      return Status::ok;
  }
  return Status::ok;  // kinds a newer schema may add
}

Status envelope_peek_correlation(const void* bytes, uint64_t len, const char* message_id, int32_t* kind,
                                 bool* correlated) noexcept {
  if (bytes == nullptr || kind == nullptr || correlated == nullptr) return Status::invalid_arg;
  try {
    ScratchArena arena;
    auto* env = arena.make<transport::Envelope>();
    if (!message_parse_bounded(bytes, len, *env)) return Status::io;
    *kind = env->kind();
    // Compared whole: a correlation_id that only begins with the id, or
    // goes on past a NUL byte, names another request.
    *correlated = env->correlation_id() == std::string_view(message_id != nullptr ? message_id : "");
    return Status::ok;
  } catch (...) {
    return Status::nomem;
  }
}

}  // namespace vorlet::v2
