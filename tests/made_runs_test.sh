#!/usr/bin/env bash
# A deliberate break that the model's runs, made by the program, must reject (make verify):
#   made_runs_test.sh SOURCE_DIR BUILD_DIR NAME TRACER TEXT
# Makes the program with the row NAME of breaks/breaks.toml applied, runs the model's runs on
# it, and passes when make verify's check of them fails and shows TEXT, what differs in a
# run that the program did not make.
set -uo pipefail
source=$1
build=$2
name=$3
tracer=$4
text=$5
if ! command -v spin >/dev/null; then
    echo "skipped: spin not found (make deps, or apt-get install spin)"
    exit 77
fi
program=$(bash "$source/breaks/build.sh" "$build" "$name") || exit 1
out=$(SIGEXIT_PROGRAM=$program python3 "$source/model/verify.py" --made-only --tracer "$tracer" --simulations 40 --seed 1 2>&1)
status=$?
# The row's check means something only if the program as it is makes the model's runs: when
# the row fails, that premise is asked first, and a failed one is said instead.
premise() {
    local own own_status=0
    own=$(env -u SIGEXIT_PROGRAM python3 "$source/model/verify.py" --made-only --tracer "$tracer" --simulations 40 --seed 1 2>&1) ||
        own_status=$?
    if ((own_status != 0)); then
        printf '%s\n' "$own"
        # The count of the runs made, then the first run that it did not make, where they part.
        local count run
        count=$(grep -m1 -E 'runs of the model made by the program|did not make|failed' <<<"$own" | sed 's/^ *//')
        run=$(grep -m1 -F 'a run that the program did not make: ' <<<"$own" | sed 's/^ *//')
        echo "break $name: the unmodified program is itself not made by the model: $count${run:+; $run}" >&2
        exit 1
    fi
}
if ((status != 1)) || ! grep -q '^  [a-z]*: [0-9]* of [0-9]* runs of the model made by the program' <<<"$out"; then
    premise
    printf '%s\n' "$out"
    echo "break $name: the model's runs on its program gave status $status, not 1 with their count" >&2
    exit 1
fi
if ! grep -qF "a run that the program did not make: they part at the model's event" <<<"$out" ||
    ! grep -qF "$text" <<<"$out"; then
    premise
    printf '%s\n' "$out"
    echo "break $name: no run that the program did not make shows: $text" >&2
    exit 1
fi
echo "break $name: the model's runs reject it:"
grep -F "$text" <<<"$out" | head -1
