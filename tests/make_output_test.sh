#!/usr/bin/env bash
# make's commands as people run them, from the top of the tree: make trace ARGS=--json and
# make bench ARGS=--json into a file, where what they print on standard output is one JSON
# document, make's own lines (the commands it echoes, the build's output) on standard error;
# and make verify ARGS=--help, which prints the usage at once, configuring and building nothing.
#   make_output_test.sh SOURCE_DIR BUILD_DIR TARGET...   TARGET: trace or bench
# The build tree must be the one that make uses, build/PRESET: its preset is its name.
set -uo pipefail
source=$1
build=$2
shift 2
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
preset=$(basename "$build")
if [[ $(realpath "$source/build/$preset") != $(realpath "$build") ]]; then
    echo "skipped: this build tree is not one of make's (build/PRESET): $build"
    exit 77
fi
command -v make >/dev/null || { echo "skipped: make not found (apt-get install make)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# As from a shell: not as a command of the make that may have started this suite, whose
# variables would make this one say which directory it enters.
unset MAKEFLAGS MFLAGS MAKELEVEL
# One build at a time in the tree, as the deliberate breaks' builds take it (breaks/build.sh).
lock=$build/breaks/build.lock
[[ -d $build/breaks ]] || lock=$work/lock
for target in "$@"; do
    status=0
    (cd "$source" && flock "$lock" make "$target" PRESET="$preset" RUNS=2 ARGS=--json) >"$work/out" 2>"$work/err" ||
        status=$?
    ((status == 0)) || fail "make $target ARGS=--json: status $status, not 0: $(tail -n 5 "$work/err")"
    python3 - "$work/out" "$target" <<'PY' || exit 1
import json
import sys

out, target = sys.argv[1:]
text = open(out).read()
try:
    document = json.loads(text)
except ValueError as e:
    sys.exit(f"FAIL: make {target} ARGS=--json: its standard output is not one JSON document ({e}); "
             f"it begins {text[:200]!r}")
if not isinstance(document, dict) or not document:
    sys.exit(f"FAIL: make {target} ARGS=--json: not the tool's report, an object: {text[:200]!r}")
PY
    echo "make $target ARGS=--json: one JSON document on standard output, make's own lines on standard error"
done

# A preset whose tree does not exist: make verify would configure it before anything else.
status=0
(cd "$source" && make verify ARGS=--help PRESET=no_such_preset) >"$work/out" 2>"$work/err" || status=$?
((status == 0)) || fail "make verify ARGS=--help: status $status, not 0: $(tail -n 5 "$work/err")"
[[ $(head -n 1 "$work/out") == "usage: "* ]] ||
    fail "make verify ARGS=--help: not its usage first: $(head -n 3 "$work/out")"
[[ ! -e $source/build/no_such_preset ]] || fail "make verify ARGS=--help configured a build tree: build/no_such_preset"
echo "make verify ARGS=--help: its usage, with nothing configured or built"
