# What the scripts beside the suite build on, as its GoogleTest cases build on support.hpp:
# one run of a binary of the program, judged as a normal run is, and the processes that run
# a binary, so that a script can say that none outlived it.
#   normal_run WHAT LINE BINARY   runs BINARY once; on a run that is not a normal one, says
#                                 so on standard error, naming WHAT (the installed binary),
#                                 the line first, expected and printed, and returns 1
#   processes_running BINARY      the PIDs, one a line, whose executable is BINARY
#   processes_of BINARY           the same, after a moment for those just ended to go

# Longer than a normal run takes, even on a loaded machine; a run still going then is ended,
# its whole process group (timeout's own), and judged as it stood.
normal_run_timeout=20

normal_run() {
    local what=$1 line=$2 binary=$3 out printed status=0
    out=$(mktemp)
    timeout --kill-after=2 "$normal_run_timeout" "$binary" >"$out" || status=$?
    printed=$(cat "$out" && printf x)
    printed=${printed%x}
    rm -f "$out"
    # Byte for byte, the final newline included: the line first, then the status.
    if [[ $printed != "$line"$'\n' ]]; then
        printf '%s: standard output: expected %q, printed %q (the expected line is made by cmake/expected_line.cmake: the build'"'"'s expected-line file); exit status %s\n' \
            "$what" "$line"$'\n' "$printed" "$status" >&2
        return 1
    fi
    if ((status != 0)); then
        printf '%s: exit status %s, not 0%s\n' "$what" "$status" "$( ((status == 124)) && echo ": it was still running after $normal_run_timeout s, and was ended")" >&2
        return 1
    fi
    return 0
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
