#!/usr/bin/env bash
# A deliberate break of the program must fail the tests that are there to catch it.
#   break_test.sh SOURCE_DIR BUILD_DIR NAME SUITE FILTER
# Makes the program with the row NAME of breaks/breaks.toml applied (a row that no longer
# applies to the program's source fails here, and says why), then passes when the suite, run
# against that program with the GoogleTest FILTER, has a test that fails (and not because it
# found no test to run, or crashed).
set -uo pipefail
source=$1
build=$2
name=$3
suite=$4
filter=$5

made=$(bash "$source/breaks/build.sh" "$build" "$name") || exit 1
# A copy of its own, so that what is left of it is told by its path from the runs of the
# same row's program by tests that run beside this one (make verify's variants among them).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
program=$work/sigexit
cp "$made" "$program" || exit 1
out=$(SIGEXIT_PROGRAM=$program "$suite" --gtest_filter="$filter" 2>&1)
status=$?
source "$source/tests/support.sh"
# A test that gave up on a run of the program ended it, all of it.
left=$(processes_of "$program")
if [[ -n $left ]]; then
    echo "break $name: processes of its program outlived the suite:" $left >&2
    exit 1
fi
if ((status == 0)); then
    printf '%s\n' "$out"
    echo "break $name: every test of $filter passed against it: the suite no longer catches this break" >&2
    exit 1
fi
if ((status != 1)) || ! grep -q '^\[  FAILED  \] [0-9]* tests\?, listed below:' <<<"$out"; then
    printf '%s\n' "$out"
    echo "break $name: the suite ended with status $status, not with failed tests" >&2
    exit 1
fi
caught=$(grep '^\[  FAILED  \] [A-Za-z]' <<<"$out" | sed 's/^\[  FAILED  \] //; s/, where GetParam() = .*//; s/ ([0-9]* ms)$//' | sort -u)
# A catch means something only if the program as it is passes those tests.
# shellcheck disable=SC2086
premise=$(unmodified_fails "$build" "$suite" $caught)
if [[ -n $premise ]]; then
    # The first of them says why, in its own words: the cause, said first.
    first=$(head -n 1 <<<"$premise")
    echo "break $name: the unmodified program itself fails $first: $(unmodified_says "$build" "$suite" "$first");" \
        "so the tests that are to catch this break tell nothing of it (the premise: the unmodified program passes" \
        "them). Those that it fails:" $premise >&2
    exit 1
fi
echo "break $name: caught by:"
sed 's/^/  /' <<<"$caught"
