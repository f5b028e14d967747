#!/usr/bin/env bash
# The samples of the tools' output in docs/ are what the tools print today: each sample of
# TARGET (trace, bench or verify) matches a fresh run, event for event on each thread and
# line for line, its figures aside. For trace, copies of the documents made stale on purpose
# (an event of the victim gone, two of the printer's events swapped, a field changed, a lane
# of the picture gone) must each fail, naming what differs.
#   samples_test.sh SOURCE_DIR BUILD_DIR TARGET
set -euo pipefail
source=$1
build=$2
target=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
command -v python3 >/dev/null || fail "python3 not found: apt-get install python3"
samples=(python3 -u "$source/cmake/samples.py" check --build "$build" --musl "$source/build/musl" --only "$target")

# Its last line says why it failed, in one line: the first stale sample, the line of the
# document that differs and the fresh run's, and the command that makes them again.
status=0
"${samples[@]}" >"$work/check.out" 2>&1 || status=$?
cat "$work/check.out"
((status == 77)) && exit 77
((status == 0)) || fail "$(tail -n 1 "$work/check.out")"
[[ $target == trace ]] || exit 0

# A copy of the documents with one thing changed; the check must fail, and say WORDS.
stale() {
    local name=$1 words=$2 script=$3 copy="$work/$1/docs"
    mkdir -p "$copy"
    cp "$source"/docs/*.md "$source"/docs/*.svg "$copy"/
    python3 - "$copy" <<<"$script"
    if "${samples[@]}" --docs "$copy" >"$work/$name.out" 2>&1; then
        fail "$name: the check passed a stale sample"
    fi
    grep -qF -- "$words" "$work/$name.out" || fail "$name: the check did not say \"$words\": $(cat "$work/$name.out")"
}

stale victim_event_gone "the victim's event" '
import sys
p = sys.argv[1] + "/tracing.md"
s = open(p).read().split("\n")
s = [l for l in s if not l.endswith("victim   open     sched_yield() = 0")]
open(p, "w").write("\n".join(s))' &
stale printer_order "the printer's event" '
import sys, re
p = sys.argv[1] + "/tracing.md"
s = open(p).read().split("\n")
i = [n for n, l in enumerate(s) if re.search(r"printer +blocked  (starts|pthread_sigmask)", l)]
s[i[0]], s[i[1]] = s[i[1]], s[i[0]]
open(p, "w").write("\n".join(s))' &
stale field_changed "size 4096" '
import sys
p = sys.argv[1] + "/tracing.md"
s = open(p).read()
open(p, "w").write(s.replace("line-buffered, size 8192", "line-buffered, size 4096"))' &
stale lane_gone "the picture docs/trace.svg" '
import sys, re
p = sys.argv[1] + "/trace.svg"
s = open(p).read()
open(p, "w").write(re.sub(r"<g class=\"lane\" id=\"lane-victim\">.*?</g>", "", s, count=1, flags=re.S))' &
for job in $(jobs -p); do wait "$job" || exit 1; done
echo "samples: the samples of make $target match a fresh run, and stale copies of them fail"
