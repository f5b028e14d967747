#!/usr/bin/env bash
# Makes the program with one row of breaks.toml applied, in a configured build tree, and
# prints the path of the binary:
#   build.sh BUILD_DIR NAME
# A row that no longer applies, or whose change no longer compiles, says so, naming the row,
# and the status is 1; so does a tree configured without the breaks. One build at a time in a
# tree: two would race on its logs.
set -uo pipefail
build=$1
name=$2
if [[ ! -d $build/breaks ]]; then
    echo "break $name: $build is configured without the breaks (SIGEXIT_BREAKS is OFF, as in the cross presets)" >&2
    exit 1
fi
if ! out=$(flock "$build/breaks/build.lock" cmake --build "$build" --target "break_$name" 2>&1); then
    # What the row's change and the compiler said, without the build tool's progress and
    # command lines; then the first error, on the last line, which make test's summary shows.
    sed -E '/^FAILED: /{N;d}; /^\[[0-9]+\/[0-9]+\] |^ninja: /d' <<<"$out" >&2
    first=$(grep -m 1 -E 'error:|^break ' <<<"$out" | sed -E 's/^(break )?[^ ]*: //')
    echo "break $name: its program cannot be made from the program's source as it is now${first:+: $first}" >&2
    exit 1
fi
echo "$build/breaks/$name/sigexit"
