// The published schema files of v2/proto/ as a host's protoc reads them
// (the build has protoc write them out as a descriptor set), in a pool of
// their own: what a host compiles, beside the library's private copy that
// the library itself is compiled from.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vorlet::v2::test {

class PublishedSchema {
 public:
  PublishedSchema() {
    std::ifstream in(VORLET_PUBLISHED_SCHEMA, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    google::protobuf::FileDescriptorSet set;
    EXPECT_TRUE(set.ParseFromString(bytes.str())) << VORLET_PUBLISHED_SCHEMA;
    // protoc writes each file after the files it imports.
    for (const google::protobuf::FileDescriptorProto& file : set.file()) {
      EXPECT_NE(pool_.BuildFile(file), nullptr) << file.name();
    }
  }

  // The file at `path` under v2/proto/ (vorlet/v2/transport.proto), or
  // nullptr with a test failure.
  const google::protobuf::FileDescriptor* file(const std::string& path) const {
    const google::protobuf::FileDescriptor* f = pool_.FindFileByName(path);
    EXPECT_NE(f, nullptr) << path << " is not in " << VORLET_PUBLISHED_SCHEMA;
    return f;
  }

 private:
  google::protobuf::DescriptorPool pool_;
};

}  // namespace vorlet::v2::test
