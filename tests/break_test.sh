#!/usr/bin/env bash
# A deliberate break of the program must fail the tests that are there to catch it.
#   break_test.sh SUITE BROKEN_PROGRAM FILTER
# Passes when the suite, run against the broken program with the GoogleTest FILTER, has a
# test that fails (and not because it found no test to run, or crashed).
set -uo pipefail
suite=$1
program=$2
filter=$3
name=$(basename "$(dirname "$program")")

out=$(SIGEXIT_PROGRAM=$program "$suite" --gtest_filter="$filter" 2>&1)
status=$?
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
echo "break $name: caught by:"
grep '^\[  FAILED  \] [A-Za-z]' <<<"$out" | sed 's/^\[  FAILED  \] /  /; s/, where GetParam() = .*//; s/ ([0-9]* ms)$//' | sort -u
