#!/usr/bin/env bash
# The benchmark, run as people run it: its JSON reads as JSON whatever the program's path,
# its peak memory is the program's (GNU time's figure, whatever the program writes on standard
# error), a run that is not the normal one ends it, and a bad option is a usage error. No time
# is judged here: timing is the benchmark's to report, not a test's.
#   bench_tool_test.sh BENCH PROGRAM LINE
set -euo pipefail
bench=$1
program=$2
line=$3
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
if grep -n ' $' "$work/built.txt" >&2; then
    fail "lines of the benchmark's table end in spaces"
fi
# The same program under a path that JSON must escape: a quote, a backslash, a space.
odd="$work/a \"quoted\" \\ folder"
mkdir "$odd"
cp "$program" "$odd/sigexit"
SIGEXIT_PROGRAM=$odd/sigexit "$bench" --runs 1 --json >"$work/odd.json" 2>"$work/odd.err" ||
    fail "the benchmark of a copy of the program failed: $(why "$work/odd.err")"
# A normal run that writes a number on standard error: GNU time's figure still comes after it.
printf '#!/bin/sh\necho "3 warnings" >&2\necho "%s"\n' "$line" >"$work/warns"
chmod +x "$work/warns"
SIGEXIT_PROGRAM=$work/warns "$bench" --runs 1 --json >"$work/warns.json" 2>"$work/warns.err" ||
    fail "the benchmark of a normal run that writes on standard error failed: $(why "$work/warns.err")"

# Three runs' peak memory by GNU time, started from here, at once (memory is not timed).
gnu_time=/usr/bin/time
[[ -x $gnu_time ]] || fail "$gnu_time not found: apt-get install time"
for i in 1 2 3; do
    "$gnu_time" -f %M -o "$work/rss.$i" "$program" >/dev/null &
done
wait
cat "$work"/rss.? >"$work/rss"

python3 - "$work/built.json" "$work/odd.json" "$program" "$odd/sigexit" "$work/rss" "$work/warns.json" <<'PY'
import json
import statistics
import sys

built_path, odd_path, program, odd_program, rss_path, warns_path = sys.argv[1:]
built = json.load(open(built_path))
odd = json.load(open(odd_path))
# No process here runs in 100 KiB: a smaller figure is the 3 that the program wrote.
warns = json.load(open(warns_path))["peak_rss_kib"]["median"]
assert warns >= 100, f"peak RSS of a run that writes \"3 warnings\" on standard error: expected GNU time's figure, got {warns}"
assert built["program"] == program, built["program"]
assert odd["program"] == odd_program, odd["program"]
for run in (built, odd):
    assert run["runs"] == 1, run["runs"]
    for key in ("start_to_line_ms", "line_to_exit_ms", "cpu_ms", "peak_rss_kib", "floor_start_to_line_ms"):
        s = run[key]
        assert s["min"] <= s["median"] <= s["p95"] <= s["max"], (key, s)
        assert s["min"] > 0, (key, s)
# Peak memory is the program's own, as GNU time gives it for runs started from here: a child
# of the benchmark would count what it shares with it up to its exec, which on musl is more
# than the whole program.
gnu = statistics.median(int(line) for line in open(rss_path))
rss = built["peak_rss_kib"]["median"]
assert built["peak_rss_by"] == "/usr/bin/time -f %M", built["peak_rss_by"]
assert gnu / 1.5 <= rss <= 1.5 * gnu, (f"median peak RSS of a run: expected within 1.5 times the {gnu} KiB "
                                       f"of /usr/bin/time -f %M run from the test, the benchmark says {rss} KiB")
PY

# A run that is not the normal one (the line, then exit status 0) ends the benchmark with
# status 1, saying what the run printed beside the line expected, then how it ended.
# name|what it prints|its exit status
for case in "another-line|another line|0" "exits-3|$line|3"; do
    IFS='|' read -r name prints exits <<<"$case"
    printf '#!/bin/sh\necho "%s"\nexit %s\n' "$prints" "$exits" >"$work/$name"
    chmod +x "$work/$name"
    status=0
    SIGEXIT_PROGRAM=$work/$name "$bench" --runs 1 >/dev/null 2>"$work/err" || status=$?
    said=$(why "$work/err")
    [ "$status" -eq 1 ] || fail "$name: expected status 1 for a run that is not normal, got $status: $said"
    [[ $said == *"expected \"$line\\n\", printed \"$prints\\n\""*"; exit status $exits" ]] ||
        fail "$name: expected what it printed (\"$prints\") beside the line expected, then exit status $exits; the benchmark said: $said"
done

for args in "--runs 0" "--runs x" "--runs" "--bogus" "stray" "--runs=0"; do
    status=0
    # shellcheck disable=SC2086 # the options are words on purpose
    "$bench" $args >/dev/null 2>"$work/err" || status=$?
    [ "$status" -eq 2 ] || fail "sigexit_bench $args: status $status, not 2"
    grep -q "^usage: sigexit_bench" "$work/err" || fail "sigexit_bench $args: no usage message"
done
echo "the benchmark's JSON reads as JSON, its peak memory the program's"
