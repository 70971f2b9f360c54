#!/bin/sh
# A C++ host with classes of its own generated from the installed schemas,
# unchanged, beside the library's (tests/host/): built with find_package
# against a prefix that holds the shared and the static library, it links
# and runs against each. Then the static archive defines no symbol that the
# host's generated classes define, so that neither a link clash nor the
# archive taking the host's classes for its own can happen.
# Usage: check_cxx_host.sh SOURCE_DIR CXX_COMPILER PREFIX
set -eu
source=$1
cxx=$2
prefix=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "C++ host: $*" >&2; exit 1; }

cmake -S "$source/v2/tests/host" -B "$tmp/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; fail "configure failed"; }
cmake --build "$tmp/build" >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; fail "build failed"; }
[ -f "$tmp/build/vorlet/v2/transport.pb.h" ] && [ -f "$tmp/build/vorlet/v2/control.pb.h" ] ||
  fail "protobuf_generate did not write vorlet/v2/*.pb.h into the host's build folder"

links_shared() { readelf -d "$1" | grep -q 'NEEDED.*libvorlet_v2\.so'; }
[ -x "$tmp/build/host_static" ] || fail "no static library in $prefix: vorlet_v2::vorlet_v2_static is missing"
links_shared "$tmp/build/host_shared" || fail "host_shared does not link the shared library"
! links_shared "$tmp/build/host_static" || fail "host_static needs the shared library"
for host in host_shared host_static; do
  "$tmp/build/$host" >"$tmp/run.log" 2>&1 || { cat "$tmp/run.log" >&2; fail "$host failed (exit $?)"; }
done

# The global symbols both define. Weak definitions that name nothing of the
# schemas are instances of protobuf's and the standard library's templates
# on their own types, the same code in both by the one-definition rule.
archive=$(find "$prefix" -name libvorlet_v2.a)
defined() { nm --defined-only "$1" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[A-Zu]$/ {print $2, $3}' | sort -u -k2,2; }
defined "$archive" >"$tmp/library"
defined "$tmp/build/libvorlet_classes.a" >"$tmp/host"
grep -q 'descriptor_table_vorlet_2fv2_2ftransport_2eproto' "$tmp/host" || fail "the host's classes define no descriptor table"
join -1 2 -2 2 "$tmp/library" "$tmp/host" >"$tmp/both"
awk '$2 !~ /^[VW]$/ || $3 !~ /^[VW]$/ || $1 ~ /vorlet/' "$tmp/both" >"$tmp/clashes"
if [ -s "$tmp/clashes" ]; then
  c++filt <"$tmp/clashes" | head -20 >&2
  fail "the static library defines $(wc -l <"$tmp/clashes") symbols of the host's generated classes"
fi
echo "the C++ host runs against the shared and the static library; $(wc -l <"$tmp/both") weak symbols in common, none of the schemas'"
