# Writes the library's private copy of one schema: the published file with
# its package, and every name under the published package, moved under
# PRIVATE_PACKAGE, and its imports of the other published files pointed at
# their private copies in PRIVATE_DIR. Nothing else changes, so the
# messages, their field numbers and their JSON names stay the published
# ones.
#
# protobuf registers generated code process-wide by file path and by full
# type name, and a host compiles its own classes from the published files:
# the library's copy must differ in both, or the two abort the process (a
# shared library) or clash at link time (a static one).
#
# cmake -DINPUT=<published .proto> -DOUTPUT=<private .proto>
#       -DPUBLIC_DIR=vorlet/v2 -DPUBLIC_PACKAGE=vorlet.v2
#       -DPRIVATE_DIR=<dir> -DPRIVATE_PACKAGE=<package> -P private_schema.cmake
cmake_minimum_required(VERSION 3.24)
foreach(var INPUT OUTPUT PUBLIC_DIR PUBLIC_PACKAGE PRIVATE_DIR PRIVATE_PACKAGE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "private_schema.cmake: ${var} is not set")
  endif()
endforeach()
string(REPLACE "." "\\." public_package "${PUBLIC_PACKAGE}")
string(REPLACE "." "\\." public_dir "${PUBLIC_DIR}")
string(REPLACE "." "\\." private_package "${PRIVATE_PACKAGE}")

file(READ "${INPUT}" text)
# The published file: one package line, under the published package.
string(REGEX MATCHALL "(^|\n)[ \t]*package[ \t]+[^;\n]*" packages "${text}")
list(LENGTH packages package_count)
if(NOT package_count EQUAL 1 OR NOT packages MATCHES "package[ \t]+${public_package}\\.[A-Za-z_]")
  message(FATAL_ERROR "${INPUT}: expected one package line under ${PUBLIC_PACKAGE}, found: ${packages}")
endif()

# Imports of the other published files: "vorlet/v2/x.proto" becomes
# "<PRIVATE_DIR>/x.proto"; protobuf's own files stay as they are.
string(REGEX REPLACE "\"${public_dir}/" "\"${PRIVATE_DIR}/" text "${text}")
# The package line and every name under the published package, named in
# full with or without its leading dot (a field's type, the options that
# repeat the package); a longer name that merely ends so is left alone.
string(REGEX REPLACE "(^|[^A-Za-z0-9_.])(\\.?)${public_package}\\." "\\1\\2${PRIVATE_PACKAGE}." text "${text}")

string(REGEX MATCHALL "(^|\n)[ \t]*package[ \t]+[^;\n]*" packages "${text}")
if(NOT packages MATCHES "package[ \t]+${private_package}\\.[A-Za-z_]")
  message(FATAL_ERROR "${INPUT}: the copy's package line is not under ${PRIVATE_PACKAGE}: ${packages}")
endif()

# Written only when it changes, so that a rerun recompiles nothing.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
