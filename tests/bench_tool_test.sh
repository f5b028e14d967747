#!/usr/bin/env bash
# The benchmark, run as people run it: its JSON reads as JSON whatever the program's path,
# it breaks down the time of the program built here alone, and a bad option is a usage
# error. No figure is judged here: timing is the benchmark's to report, not a test's.
#   bench_tool_test.sh BENCH PROGRAM
set -euo pipefail
bench=$1
program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
command -v python3 >/dev/null || fail "python3 not found: apt-get install python3"

# Why the benchmark failed: the last line that it wrote on standard error, after its progress.
why() { tail -n 1 "$1"; }

"$bench" --runs 1 --json >"$work/built.json" 2>"$work/built.err" ||
    fail "the benchmark of the program built here failed: $(why "$work/built.err")"
# The table as people read it: one run said as one, and no line that ends in spaces.
"$bench" --runs 1 >"$work/built.txt" 2>"$work/table.err" ||
    fail "the benchmark's table of the program built here failed: $(why "$work/table.err")"
grep -q '^1 run of sigexit,' "$work/built.txt" || fail "one run not said as one: $(head -1 "$work/built.txt")"
grep -q 'medians of 1 run under the tracer' "$work/built.txt" || fail "the tracer's one run not said as one"
if grep -n ' $' "$work/built.txt" >&2; then
    fail "lines of the benchmark's table end in spaces"
fi
# The same program under a path that JSON must escape: a quote, a backslash, a space.
odd="$work/a \"quoted\" \\ folder"
mkdir "$odd"
cp "$program" "$odd/sigexit"
"$bench" --runs 1 --json --program "$odd/sigexit" >"$work/odd.json" 2>"$work/odd.err" ||
    fail "the benchmark of a copy of the program failed: $(why "$work/odd.err")"

python3 - "$work/built.json" "$work/odd.json" "$program" "$odd/sigexit" <<'PY'
import json
import sys

built_path, odd_path, program, odd_program = sys.argv[1:]
built = json.load(open(built_path))
odd = json.load(open(odd_path))
assert built["program"] == program, built["program"]
assert odd["program"] == odd_program, odd["program"]
for run in (built, odd):
    assert run["runs"] == 1, run["runs"]
    for key in ("start_to_line_ms", "line_to_exit_ms", "cpu_ms", "peak_rss_kib", "floor_start_to_line_ms"):
        s = run[key]
        assert s["min"] <= s["median"] <= s["p95"] <= s["max"], (key, s)
        assert s["min"] > 0, (key, s)
# Only the program built here runs under the interposer built with it.
stretches = built["traced_median_us"]
for key in ("send_to_handler", "message_post_to_printer_wakes", "start_to_line", "line_to_exit"):
    assert key in stretches and stretches[key] >= 0, (key, stretches)
assert odd["traced_median_us"] == {}, odd["traced_median_us"]
PY

for args in "--runs 0" "--runs x" "--program" "--bogus" "stray" "--runs=0"; do
    status=0
    # shellcheck disable=SC2086 # the options are words on purpose
    "$bench" $args >/dev/null 2>"$work/err" || status=$?
    [ "$status" -eq 2 ] || fail "sigexit_bench $args: status $status, not 2"
    grep -q "^usage: sigexit_bench" "$work/err" || fail "sigexit_bench $args: no usage message"
done
echo "the benchmark's JSON reads as JSON, with the stretches of the program built here alone"
