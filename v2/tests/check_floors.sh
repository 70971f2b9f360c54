#!/bin/sh
# The floors of the library's sources (v2/src), from the ground up:
#
#   base platform sync pool codec routing tcp engine auth observe client runtime
#
# A folder's files include only the files of their own folder and of the
# folders below it (the public header, vorlet_v2.h, and the code generated
# from the schemas, *.pb.h, stand outside the floors). Every folder of src/
# is on a floor, so that a new one has to be placed before it builds.
#
# Within engine/, the stages take the whole engine: a stage is a module
# (a file pair, foo.h with foo.cpp) one of whose files includes
# engine/engine.h. Every other module is a part the stages use, and a part
# never includes up: neither engine.h (which holds the parts) nor a stage's
# header.
#
# Usage: check_floors.sh <v2/src>. Prints each include that breaks a rule
# and fails, or prints nothing and passes.
set -eu

src=${1:?usage: check_floors.sh <v2/src>}
floors="base platform sync pool codec routing tcp engine auth observe client runtime"

cd "$src"
found=0
for dir in */; do
  dir=${dir%/}
  case " $floors " in
    *" $dir "*) ;;
    *)
      echo "src/$dir/ stands on no floor: place it in the list of $0"
      found=1
      ;;
  esac
done

# file:line:#include "folder/name.h", one line per include of a folder's
# header, for every source under src/.
includes=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_0-9]+/' --include='*.h' --include='*.cpp' --include='*.c' . |
  sed 's#^\./##') || true

printf '%s\n' "$includes" | awk -v floors="$floors" '
  BEGIN {
    n = split(floors, list, " ")
    for (i = 1; i <= n; i++) floor[list[i]] = i
    bad = 0
  }
  $0 == "" { next }
  {
    split($0, at, ":")
    file = at[1]
    line = at[2]
    path = $0
    sub(/^[^"]*"/, "", path)
    sub(/".*$/, "", path)
    split(file, fparts, "/")
    split(path, iparts, "/")
    own = fparts[1]
    target = iparts[1]
    if (path ~ /\.pb\.h$/) next  # generated from the schemas
    if (!(target in floor)) {
      printf "src/%s:%s: includes %s, which is in no folder of src/\n", file, line, path
      bad = 1
      next
    }
    if ((own in floor) && floor[target] > floor[own]) {
      printf "src/%s:%s: includes %s: %s/ is a floor above %s/\n", file, line, path, target, own
      bad = 1
    }
    if (own == "engine" && target == "engine") {
      module = fparts[2]
      sub(/\.[a-z]+$/, "", module)
      name = iparts[2]
      sub(/\.h$/, "", name)
      count++
      from[count] = module
      to[count] = name
      where[count] = "src/" file ":" line
      if (name == "engine" && module != "engine" && !(module in stage)) stage[module] = "src/" file ":" line
    }
  }
  END {
    for (i = 1; i <= count; i++) {
      # A part that included engine.h would be a stage itself: what breaks
      # the rule then is the part that includes it.
      if (from[i] in stage || from[i] == to[i]) continue
      if (to[i] in stage) {
        printf "%s: engine/%s is a part, and includes engine/%s.h, a stage (it includes engine.h at %s)\n",
               where[i], from[i], to[i], stage[to[i]]
        bad = 1
      }
    }
    exit bad
  }
' || found=1

exit "$found"
