#!/usr/bin/env bash
# Nothing of a program that hangs outlives what gave up on it: the suite, the tracer, the
# benchmark and make verify's runs, each killed while the program hangs, as CTest kills a test at its
# timeout. (A test that gives up on the program itself ends it too: break_test.sh checks
# that after every break, this program's among them.)
#   left_running_test.sh SOURCE_DIR BUILD_DIR SUITE TRACER [BENCH]
set -uo pipefail
source=$1
build=$2
suite=$3
tracer=$4
bench=${5:-}
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
source "$source/tests/support.sh"

# The victim never opens SIGUSR1: the run hangs for good. A copy of its own, so that what is
# left is told by its path from the runs of the row's own test (break/NAME). Where the row no
# longer applies to the program, that test fails and says why; this one has nothing to run.
if ! made=$(bash "$source/breaks/build.sh" "$build" victim_never_opens_sigusr1 2>/dev/null); then
    echo "skipped: the hanging program cannot be made from the program as it is" \
        "(break/victim_never_opens_sigusr1 says why)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
program=$work/sigexit
cp "$made" "$program"
export SIGEXIT_PROGRAM=$program

# Starts a command, waits until the program runs under it, kills the command alone, with
# SIGKILL, so that it can clean nothing up, and says what of the program is left.
killed_while_it_hangs() {
    local what=$1 pid
    shift
    "$@" >/dev/null 2>&1 &
    pid=$!
    # Until the program runs, or the command has ended without it: make verify's runs draw
    # the model's first (seconds; a minute is generous on two busy cores).
    local until=$((SECONDS + 120))
    while ((SECONDS < until)); do
        [[ -n $(processes_running "$program") ]] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    [[ -n $(processes_running "$program") ]] || fail "$what: the program never started under it"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    local left
    left=$(processes_of "$program")
    [[ -z $left ]] || fail "$what, killed while the program hung: processes of the program are left:" $left
    echo "left_running: $what, killed while the program hung: nothing of the program is left"
}
killed_while_it_hangs "the suite" "$suite" --gtest_filter='NormalRun.on_a_pipe_writes_the_line_at_once_and_exits_0_2_s_later'
killed_while_it_hangs "the tracer" "$tracer"
# The benchmark starts the program with the runner, as the suite and the tracer do.
[[ -z $bench ]] || killed_while_it_hangs "the benchmark" "$bench" --runs 1
if command -v spin >/dev/null; then
    killed_while_it_hangs "make verify's runs" python3 "$source/model/verify.py" --made-only --tracer "$tracer" --seed 1
fi
