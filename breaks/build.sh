#!/usr/bin/env bash
# Makes the program with one row of breaks.toml applied, in a configured build tree, and
# prints the path of the binary:
#   build.sh BUILD_DIR NAME
# A row that no longer applies, or whose change no longer compiles, says so, naming the row,
# and the status is 1. One build at a time in a tree: the tests that need a copy run at once,
# and two builds in one tree would race on its logs.
set -uo pipefail
build=$1
name=$2
out=$(flock "$build/breaks/build.lock" cmake --build "$build" --target "break_$name" 2>&1)
status=$?
if ((status != 0)); then
    # What the row's change and the compiler said, without the build tool's progress and
    # the command lines that it ran.
    awk '/^\[[0-9]+\/[0-9]+\] / || /^ninja: / { next } /^FAILED: / { skip = 1; next } skip { skip = 0; next } { print }' \
        <<<"$out" >&2
    # The first error, on the last line: the line that make test's summary shows.
    first=$(grep -m 1 -E 'error:|^break ' <<<"$out" | sed -E 's/^(break )?[^ ]*: //')
    echo "break $name: its program cannot be made from the program's source as it is now${first:+: $first}" >&2
    exit 1
fi
echo "$build/breaks/$name/sigexit"
