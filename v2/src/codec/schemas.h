// The library's generated classes of the transport and control schemas.
//
// They are compiled from a private copy of v2/proto/ that the build derives
// (v2/cmake/private_schema.cmake): a file path and a package of the
// library's own, so that a host's classes generated from the published
// files live beside them in one process. The wire and the JSON forms are
// the published schema's. The sources name the classes by the published
// packages, vorlet::v2::transport and vorlet::v2::control, through the
// aliases below: no other source spells the private names, which the build
// sets (VORLET_PRIVATE_SCHEMA_DIR and _PACKAGE in v2/CMakeLists.txt).
#pragma once

#include "vorlet_v2_internal_schema/control.pb.h"
#include "vorlet_v2_internal_schema/transport.pb.h"

namespace vorlet::v2 {

namespace transport = internal_schema::transport;
namespace control = internal_schema::control;

}  // namespace vorlet::v2
