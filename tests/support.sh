# What the scripts beside the suite build on, as its GoogleTest cases build on support.hpp:
# one run of a binary of the program, judged as a normal run is, and the processes that run
# a binary, so that a script can say that none outlived it.
#   normal_run WHAT LINE BINARY TRACER...
#                                 runs BINARY once as a user does (under the emulator, if any),
#                                 which must print LINE and exit 0; then once under TRACER...
#                                 (a tracer of the same build, and its emulator): the tracer's
#                                 normal run, nothing on standard error, the exit 2 s after the
#                                 start; or says why, naming WHAT (the binary), and returns 1
#   processes_running BINARY      the PIDs, one a line, whose executable is BINARY
#   processes_of BINARY           the same, after a moment for those just ended to go

# Longer than a traced run takes, even under qemu-user; a tracer still going is then ended,
# its whole process group (timeout's own).
normal_run_timeout=30

# The judge of a run: the tracer's JSON on standard input, WHAT and LINE as its arguments.
normal_run_judge=$(cat <<'EOF'
import json, sys
what, line = sys.argv[1], sys.argv[2] + "\n"
run = json.load(sys.stdin)
out, err, outcome = run["output"], run["error_output"], run["outcome"]
if not run["normal"]:
    said = (f"standard output: expected {line!r}, printed {out!r} (the expected line is made by "
            f"cmake/expected_line.cmake: the build's expected-line file)") if out != line else f"the line {out!r}"
    sys.exit(f"{what}: not a normal run, as the tracer judges it: {said}; {outcome}")
if err:
    sys.exit(f"{what}: standard error: expected nothing, printed {err!r}")
# From the fork to the reaping, as the tracer timed them: the printer's two-second wait, with
# time to spare for a loaded machine or an emulator.
took = next(e["us"] for e in run["timeline"] if e["kind"] == "reaped") / 1e6
if not 1.9 <= took <= 6:
    sys.exit(f"{what}: the run took {took:.2f} s, expected 1.9 to 6 s (the printer's two-second wait)")
print(f"{what}: {out!r}, {outcome}, {took:.2f} s, under the tracer")
EOF
)

normal_run() {
    local what=$1 line=$2 binary=$3 json out printed status=0
    shift 3
    # Without the interposer first, under the tracer's emulator if it has one: byte for byte,
    # the final newline included.
    out=$(mktemp)
    timeout --kill-after=2 "$normal_run_timeout" "${@:1:$#-1}" "$binary" >"$out" || status=$?
    printed=$(cat "$out" && printf x)
    printed=${printed%x}
    rm -f "$out"
    if [[ $printed != "$line"$'\n' || $status -ne 0 ]]; then
        printf '%s: run as a user does: expected %q, printed %q (the expected line is made by cmake/expected_line.cmake: the build'"'"'s expected-line file); exit status %s, expected 0\n' \
            "$what" "$line"$'\n' "$printed" "$status" >&2
        return 1
    fi
    json=$(SIGEXIT_PROGRAM=$binary timeout --kill-after=2 "$normal_run_timeout" "$@" --json) ||
        { echo "$what: the tracer failed (status $?): $*" >&2; return 1; }
    python3 -c "$normal_run_judge" "$what" "$line" <<<"$json"
}

# The processes whose executable is this file, by their ids: one find over /proc, quick
# enough to see a run that lasts a few milliseconds.
processes_running() {
    local binary
    binary=$(readlink -f "$1")
    find /proc/[0-9]*/exe -maxdepth 0 -lname "$binary" 2>/dev/null | cut -d/ -f3
    return 0
}

processes_of() {
    local tries left
    for tries in $(seq 10); do
        left=$(processes_running "$1")
        [[ -z $left ]] && return 0
        sleep 0.3
    done
    echo "$left"
}

# The premise of a deliberate break's test: the unmodified program passes the tests that
# catch the break. Prints those of the tests (GoogleTest names) that the program as it is,
# the build's own, fails. What a test says of the unmodified program is kept in the build
# tree for as long as the program and the suite are the same, so that the rows that share a
# test run it once.
#   unmodified_fails BUILD_DIR SUITE TEST...
#   unmodified_says BUILD_DIR SUITE TEST   why the unmodified program failed TEST, as the
#                                          test said it (its "failed: " line), once asked above
unmodified_cache() {
    echo "$1/breaks/unmodified-$(cat "$1/sigexit" "$2" | sha256sum | cut -c1-16)"
}

unmodified_says() {
    local file
    file=$(unmodified_cache "$1" "$2")/${3//\//%}.out
    sed -n 's/^failed: //p' "$file" 2>/dev/null | head -n 1
}

unmodified_fails() {
    local build=$1 suite=$2 cache test
    shift 2
    cache=$(unmodified_cache "$build" "$suite")
    mkdir -p "$cache"
    for test in "$@"; do
        local file=$cache/${test//\//%}
        if [[ ! -f $file ]]; then
            local verdict=passes
            env -u SIGEXIT_PROGRAM "$suite" --gtest_filter="$test" >"$file.out" 2>&1 || verdict=fails
            echo "$verdict" >"$file.$$" && mv "$file.$$" "$file"
        fi
        [[ $(cat "$file") == fails ]] && echo "$test"
    done
    return 0
}
