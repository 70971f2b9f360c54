// The library's classes come from a copy of the published schema files that
// the build derives: the same file under a path and a package of the
// library's own. A host's classes generated from the published files then
// register nothing the library's do, in protobuf's process-wide pool or at
// link time (the host checks, tests/host/, run a host of each kind).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/schemas.h"
#include "support/published_schema.h"

namespace vorlet::v2 {
namespace {

namespace pb = google::protobuf;

struct SchemaFile {
  const char* published_path;
  const pb::FileDescriptor* compiled;
};

std::vector<SchemaFile> schema_files() {
  return {{"vorlet/v2/transport.proto", transport::Envelope::descriptor()->file()},
          {"vorlet/v2/control.proto", control::ControlEnvelope::descriptor()->file()}};
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The compiled file as text, with its private folder and package put back
// to the published ones: vorlet/v2 and vorlet.v2.
std::string as_published(const pb::FileDescriptor* compiled) {
  const std::string private_dir = compiled->name().substr(0, compiled->name().rfind('/'));
  const std::string private_package = compiled->package().substr(0, compiled->package().rfind('.'));
  pb::FileDescriptorProto proto;
  compiled->CopyTo(&proto);
  compiled->CopyJsonNameTo(&proto);
  std::string text = proto.DebugString();
  replace_all(text, "\"" + private_dir + "/", "\"vorlet/v2/");
  replace_all(text, private_package + ".", "vorlet.v2.");
  return text;
}

// Every full name a file declares: its messages (nested ones and map
// entries too), enumerations and their values.
void declared_names(const pb::Descriptor* message, std::vector<std::string>* out) {
  out->push_back(message->full_name());
  for (int i = 0; i < message->nested_type_count(); ++i) declared_names(message->nested_type(i), out);
  for (int i = 0; i < message->enum_type_count(); ++i) out->push_back(message->enum_type(i)->full_name());
  for (int i = 0; i < message->field_count(); ++i) out->push_back(message->field(i)->full_name());
}

std::vector<std::string> declared_names(const pb::FileDescriptor* file) {
  std::vector<std::string> names{file->package()};
  for (int i = 0; i < file->message_type_count(); ++i) declared_names(file->message_type(i), &names);
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = file->enum_type(i);
    names.push_back(e->full_name());
    for (int k = 0; k < e->value_count(); ++k) names.push_back(e->value(k)->full_name());
  }
  return names;
}

TEST(PrivateSchema, EachCompiledFileIsThePublishedOneUnderANameOfItsOwn) {
  test::PublishedSchema published;
  for (const SchemaFile& f : schema_files()) {
    SCOPED_TRACE(f.published_path);
    const pb::FileDescriptor* file = published.file(f.published_path);
    ASSERT_NE(file, nullptr);
    EXPECT_NE(f.compiled->name(), file->name());
    EXPECT_NE(f.compiled->name().rfind("vorlet/v2/", 0), 0u) << f.compiled->name();
    EXPECT_NE(f.compiled->package().rfind(file->package(), 0), 0u) << f.compiled->package();
    // Messages, fields, numbers, types, JSON names, enumerations, options,
    // declaration order: all the published file's.
    pb::FileDescriptorProto want;
    file->CopyTo(&want);
    file->CopyJsonNameTo(&want);
    EXPECT_EQ(as_published(f.compiled), want.DebugString());
  }
}

// What a host's classes of the published files register, by file path and
// by full name, the library's classes leave free.
TEST(PrivateSchema, TheGeneratedPoolHoldsNoNameOfThePublishedFiles) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  test::PublishedSchema published;
  for (const SchemaFile& f : schema_files()) {
    SCOPED_TRACE(f.published_path);
    ASSERT_NE(pool->FindFileByName(f.compiled->name()), nullptr);
    EXPECT_EQ(pool->FindFileByName(f.published_path), nullptr);
    const pb::FileDescriptor* file = published.file(f.published_path);
    ASSERT_NE(file, nullptr);
    const std::vector<std::string> names = declared_names(file);
    EXPECT_GT(names.size(), 10u);
    for (const std::string& name : names) {
      EXPECT_EQ(pool->FindFileContainingSymbol(name), nullptr) << name;
    }
  }
}

}  // namespace
}  // namespace vorlet::v2
