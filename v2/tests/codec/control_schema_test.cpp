/*
 * Checks the control protocol's schema two ways: the published file, looked up by path through
 * PublishedSchema, for its message name, package and file options, and the library's compiled
 * classes, through their descriptors, for each message's field names, numbers, types and
 * repetition. Enumerations are checked for value names in declaration order, each numbered by its
 * position. Two encoding edges pin behaviour a host's own encoder must match: a present but empty
 * sub-message, and an enum value no declaration names.
 */
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "codec/schemas.h"
#include "support/published_schema.h"
#include "support/schema_fields.h"

namespace vorlet::v2 {
namespace {

namespace ctl = vorlet::v2::control;
using google::protobuf::FieldDescriptor;

using test::expect_fields;

// The published descriptor and the compiled one are checked separately, so a renamed field or
// package on either side fails here even when the other still matches.
TEST(ControlSchema, MessagesHaveTheWireNumbersAndTypes) {
  using T = FieldDescriptor;
  // The names are the published file's, which hosts compile; the library's
  // classes come from a copy of it under a name of its own (PrivateSchema).
  test::PublishedSchema published;
  ASSERT_NE(published.file("vorlet/v2/control.proto"), nullptr);
  const auto* named = published.file("vorlet/v2/control.proto")->FindMessageTypeByName("ControlEnvelope");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->full_name(), "vorlet.v2.control.ControlEnvelope");
  EXPECT_EQ(named->file()->name(), "vorlet/v2/control.proto");
  // No imports: the published control file stands alone, so a host compiles it without any other
  // schema file.
  EXPECT_EQ(named->file()->dependency_count(), 0);
  EXPECT_EQ(named->file()->package(), "vorlet.v2.control");
  EXPECT_EQ(named->file()->options().java_package(), "vorlet.v2.control");
  EXPECT_TRUE(named->file()->options().java_multiple_files());
  const auto* env = ctl::ControlEnvelope::descriptor();
  // Each entry is name, number, wire type and a last flag that is true only for the map and the
  // two lists of messages; any renumbering or retyping breaks decoding of bytes written by the
  // other side.
  expect_fields(env, {{"seq", 1, T::TYPE_UINT64, false},
                      {"generation", 2, T::TYPE_UINT64, false},
                      {"kind", 3, T::TYPE_ENUM, false},
                      {"payload_format", 4, T::TYPE_ENUM, false},
                      {"payload_type", 5, T::TYPE_ENUM, false},
                      {"schema_version", 6, T::TYPE_UINT32, false},
                      {"payload", 7, T::TYPE_BYTES, false},
                      {"metadata", 8, T::TYPE_MESSAGE, true}});
  // A map field is a repeated message whose entry type has key as field 1 and value as field 2;
  // checking that entry type is what pins metadata to string keys and string values.
  const FieldDescriptor* metadata = env->FindFieldByName("metadata");
  ASSERT_TRUE(metadata->is_map());
  expect_fields(metadata->message_type(), {{"key", 1, T::TYPE_STRING, false}, {"value", 2, T::TYPE_STRING, false}});
  expect_fields(ctl::RouteSnapshotPayload::descriptor(), {{"generation", 1, T::TYPE_UINT64, false},
                                                          {"routes", 2, T::TYPE_MESSAGE, true},
                                                          {"overload_policy", 3, T::TYPE_MESSAGE, false}});
  expect_fields(ctl::Route::descriptor(), {{"target", 1, T::TYPE_STRING, false},
                                           {"strategy", 2, T::TYPE_ENUM, false},
                                           {"route_key_hint", 3, T::TYPE_STRING, false},
                                           {"flags", 4, T::TYPE_UINT32, false},
                                           {"endpoints", 5, T::TYPE_MESSAGE, true}});
  expect_fields(ctl::Endpoint::descriptor(), {{"host", 1, T::TYPE_STRING, false},
                                              {"port", 2, T::TYPE_UINT32, false},
                                              {"weight", 3, T::TYPE_UINT32, false},
                                              {"flags", 4, T::TYPE_UINT32, false}});
  expect_fields(ctl::OverloadPolicy::descriptor(), {{"ingress_mode", 1, T::TYPE_ENUM, false},
                                                    {"local_delivery_mode", 2, T::TYPE_ENUM, false},
                                                    {"remote_outbound_mode", 3, T::TYPE_ENUM, false},
                                                    {"remote_outbound_reply_reserve_slots", 4, T::TYPE_UINT32, false}});
}

TEST(ControlSchema, EnumerationsHaveTheirNamesAndNumbers) {
  using Names = std::vector<std::string>;
  // The expected names are listed in declaration order, and the loop below requires each value's
  // number to equal its index, so inserting a value mid-list or skipping a number fails.
  // OverloadMode has no UNSPECIFIED value: REJECT is its zero, the value an unset field reads as.
  const std::pair<const google::protobuf::EnumDescriptor*, Names> cases[] = {
      {ctl::ControlKind_descriptor(),
       {"CONTROL_KIND_UNSPECIFIED", "CONTROL_KIND_APPLY_SNAPSHOT", "CONTROL_KIND_ACK", "CONTROL_KIND_NACK"}},
      {ctl::ConfigFormat_descriptor(), {"CONFIG_FORMAT_UNSPECIFIED", "CONFIG_FORMAT_JSON", "CONFIG_FORMAT_PROTOBUF"}},
      {ctl::ControlPayloadType_descriptor(),
       {"CONTROL_PAYLOAD_TYPE_UNSPECIFIED", "CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT"}},
      {ctl::RouteResolutionStrategy_descriptor(),
       {"ROUTE_RESOLUTION_STRATEGY_UNSPECIFIED", "ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER",
        "ROUTE_RESOLUTION_STRATEGY_WEIGHTED_ROUND_ROBIN", "ROUTE_RESOLUTION_STRATEGY_RENDEZVOUS_HASH"}},
      {ctl::OverloadMode_descriptor(),
       {"OVERLOAD_MODE_REJECT", "OVERLOAD_MODE_DROP_EXPIRED_FIRST", "OVERLOAD_MODE_DROP_ONE_WAY_FIRST"}},
  };
  for (const auto& [d, names] : cases) {
    // Counts are asserted first so that names[i] is never read past the end of a shorter list.
    ASSERT_EQ(d->value_count(), static_cast<int>(names.size())) << d->name();
    for (int i = 0; i < d->value_count(); ++i) {
      EXPECT_EQ(d->value(i)->name(), names[i]) << d->name();
      EXPECT_EQ(d->value(i)->number(), i) << names[i];
    }
  }
}

TEST(ControlSchema, EncodingEdges) {
  // A present policy with every field at its default is still written, and
  // parses back present.
  ctl::RouteSnapshotPayload p;
  p.mutable_overload_policy();
  // Even with none of its own fields set, the sub-message takes two bytes on the wire, which is
  // what lets its presence survive a round trip.
  EXPECT_EQ(p.SerializeAsString(), std::string("\x1A\x00", 2));
  ctl::RouteSnapshotPayload back;
  ASSERT_TRUE(back.ParseFromString(std::string("\x1A\x00", 2)));
  EXPECT_TRUE(back.has_overload_policy());
  // Parsing into the same object replaces its content, so the empty input leaves the policy absent
  // again rather than keeping the earlier parse's.
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_FALSE(back.has_overload_policy());

  // Enumerations are open: strategy 9 survives a parse.
  ctl::Route r;
  ASSERT_TRUE(r.ParseFromString(std::string("\x10\x09", 2)));
  // Only four strategies are declared, yet the accessor returns the raw 9, so any code that
  // switches on strategy must handle an undeclared value.
  EXPECT_EQ(static_cast<int>(r.strategy()), 9);
}

}  // namespace
}  // namespace vorlet::v2
