/*
 * Keeps one generated protobuf Envelope behind an opaque pointer, so only this file sees the
 * generated code; each check parses into that same message and compares its target.
 */
#include "envelope_parser.h"

#include <climits>

#include "vorlet/v2/transport.pb.h"

namespace bench {

struct EnvelopeParser::Message {
  vorlet::v2::transport::Envelope envelope;
};

EnvelopeParser::EnvelopeParser() : message_(std::make_unique<Message>()) {}

EnvelopeParser::~EnvelopeParser() = default;

bool EnvelopeParser::decodes_for(const uint8_t* bytes, uint64_t length, const std::string& target) {
  // ParseFromArray takes an int length, so a longer body is refused here rather than cut short by
  // the cast.
  if (length > static_cast<uint64_t>(INT_MAX)) return false;
  return message_->envelope.ParseFromArray(bytes, static_cast<int>(length)) && message_->envelope.target() == target;
}

}  // namespace bench
