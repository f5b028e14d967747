#!/usr/bin/env bash
# make verify's checks: every property of the model holds; each broken variant gives its
# counterexample and the property it breaks, and its program, run in that counterexample,
# fails for real; traced runs of the real program are accepted, and a doctored one is
# rejected at the event where it parts from the model; runs drawn from the model are made
# by the program, print every line that the model's runs can print and take every transition
# that its search reaches, and are not made by a broken variant of it, nor by a victim that
# makes a call in its spin.
#   verify_test.sh SOURCE_DIR TRACER CXX LIBC
set -euo pipefail
source=$1
tracer=$2
cxx=$3
libc=$4
build=$(dirname "$(dirname "$tracer")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
if ! command -v spin >/dev/null; then
    echo "skipped: spin not found (make deps, or apt-get install spin)"
    exit 77
fi
command -v python3 >/dev/null || fail "python3 not found: apt-get install python3"
verify=("python3" "$source/model/verify.py")

# The suite draws the model's runs with one seed: the same runs each time, so that only the
# first check draws them, and the rest, of every build tree, read them from build/model-runs.
# make verify itself draws with a seed of its own each time, and prints it.
status=0
"${verify[@]}" --tracer "$tracer" --runs 3 --simulations 40 --seed 1 >"$work/verify.txt" || status=$?
# The premise of what follows, the broken variants' checks among it: the program as it is
# makes the model's runs.
made=$(grep -E '^  [a-z]+: [0-9]+ of [0-9]+ runs of the model made by the program' "$work/verify.txt") || made=
if [[ -n $made ]] && read -r _ n _ of _ <<<"$made" && ((n < of)); then
    fail "the unmodified program is itself not made by the model: $made: $(cat "$work/verify.txt")"
fi
((status == 0)) || fail "make verify failed: $(cat "$work/verify.txt")"
properties=$("${verify[@]}" --properties) && [[ -n $properties ]] || fail "verify.py lists no properties"
for property in $properties; do
    grep -Eq "^  $property +holds +[0-9]+ states" "$work/verify.txt" || fail "$property does not hold: $(cat "$work/verify.txt")"
done
grep -q "3 of 3 runs accepted" "$work/verify.txt" || fail "not every traced run was accepted: $(cat "$work/verify.txt")"
[[ $(grep -Ec '^  SIGUSR1 .* accepted ' "$work/verify.txt") -eq 3 ]] || fail "not every traced environment was accepted: $(cat "$work/verify.txt")"
seed=$(sed -n 's/^runs drawn from the model (seed \([0-9]*\): [0-9]* simulations, .*/\1/p' "$work/verify.txt")
[[ -n $seed ]] || fail "no seed of the runs drawn from the model: $(cat "$work/verify.txt")"
covered=$(grep -E '^  the runs print [0-9]+ of the [0-9]+ lines that the model.s runs can print in its 60 environments' "$work/verify.txt") ||
    fail "no coverage of the model by its runs: $(cat "$work/verify.txt")"
read -r _ _ _ n _ _ of _ <<<"$covered"
[[ $n -eq $of && $n -ge 40 ]] || fail "the runs made do not cover the model (seed $seed): $covered"
made=$(grep -E '^  [a-z]+: [0-9]+ of [0-9]+ runs of the model made by the program \([0-9]+ distinct runs seen in [0-9]+ drawn and searched' "$work/verify.txt") ||
    fail "no count of the model's runs made by the program: $(cat "$work/verify.txt")"
read -r _ n _ of _ <<<"$made"
[[ $n -eq $of && $n -ge 100 ]] || fail "the unmodified program is itself not made by the model (seed $seed): $made"
# ... and the runs that it made take every transition that the model's searches reach.
taken=$(grep -E '^  the runs made take [0-9]+ of the [0-9]+ transitions that the model.s search reaches in each of its 60 environments' "$work/verify.txt") ||
    fail "no count of the model's transitions taken by the runs made: $(cat "$work/verify.txt")"
read -r _ _ _ _ n _ _ of _ <<<"$taken"
[[ $n -eq $of && $n -ge 10000 ]] || fail "the runs made do not take every transition of the model (seed $seed): $taken"

# A variant's program is made from the program's source as it is now. One that can no longer be
# made fails its own test (variant/NAME), which says why; here its real runs are left out.
made() {
    bash "$source/breaks/build.sh" "$build" "$1" 2>/dev/null ||
        { echo "verify: the program of the variant $1 cannot be made (its test variant/$1 says why): its real runs are not checked" >&2; false; }
}

# The same runs, with a broken variant in the program's place: the program no longer makes
# them, and the first run that it does not make is shown where it parts from the model
# (--made-only: what --runs 0 checks after the properties, which hold whatever the program).
if broken=$(made no-ready-wait); then
    status=0
    SIGEXIT_PROGRAM=$broken "${verify[@]}" --tracer "$tracer" --made-only --simulations 40 --seed 1 >"$work/broken.txt" 2>&1 || status=$?
    [[ $status -eq 1 ]] || fail "the model's runs on a broken program gave status $status, not 1: $(cat "$work/broken.txt")"
    # A run that SIGUSR1's default action ends before the killer exists is made by the
    # broken program too: the runs that it made are fewer than those it was given, not none.
    made=$(grep -E '^  [a-z]+: [0-9]+ of [0-9]+ runs of the model made by the program' "$work/broken.txt") ||
        fail "no count of the model's runs made by the broken program: $(cat "$work/broken.txt")"
    read -r _ n _ of _ <<<"$made"
    ((n < of)) || fail "a broken program made every run of the model that it was given: $made"
    grep -q "a run that the program did not make: they part at the model's event [0-9]*: the model: killer call function=sem_wait sem=ready waits=true" \
        "$work/broken.txt" || fail "no parting shown at the killer's wait, which the variant leaves out: $(cat "$work/broken.txt")"
fi

# Programs that make the model's events in its order and differ elsewhere are rejected by
# the made runs alone: a victim that makes a call in its spin, where the model makes none
# (one that yields on every turn, one that blocks SIGUSR1 again after its yield), a program
# that writes to standard error, one whose status is 2 when its output is a pipe, one whose
# signal set is every signal, and two that go their own way after a call that the model's
# run makes fail (a killer that ends with 0 when its send fails, a printer that waits after
# a failed clock read). Each is the program's source with the code TEXT replaced (\n:
# a newline), found by its tokens as a row of breaks/breaks.toml is, so that the layout and
# the comments of the program make no difference; made here; its made runs show WORDS where
# they part from the model's.
broken_copy() {  # NAME TEXT REPLACEMENT
    python3 - "$source/breaks" "$source/src/main.cpp" "$work/$1.cpp" "$1" "$2" "$3" <<'PY'
import sys

sys.path.insert(0, sys.argv[1])
import breaks  # noqa: E402

source, copy, name, text, replacement = sys.argv[2:]
row = {"name": name, "changes": [[text.replace("\\n", "\n"), replacement.replace("\\n", "\n")]]}
try:
    program = breaks.apply_text(row, "main.cpp", open(source).read())
except breaks.Unapplied as e:
    sys.exit(f"{e} (here: the broken copies of tests/verify_test.sh)")
open(copy, "w").write(program)
PY
    "$cxx" -std=c++20 -O2 -pthread -fasynchronous-unwind-tables -o "$work/$1" "$work/$1.cpp" \
        -Wl,--push-state,--no-as-needed -lgcc_s -Wl,--pop-state
}
if [[ $libc == glibc ]]; then
    while IFS='|' read -r name text replacement words; do
        broken_copy "$name" "$text" "$replacement" || fail "the program $name cannot be made"
        status=0
        SIGEXIT_PROGRAM=$work/$name "${verify[@]}" --tracer "$tracer" --made-only --simulations 40 --seed 1 >"$work/$name.txt" 2>&1 ||
            status=$?
        [[ $status -eq 1 ]] || fail "the model's runs on the program $name gave status $status, not 1: $(cat "$work/$name.txt")"
        { grep -qF "a run that the program did not make: they part at the model's event" "$work/$name.txt" &&
            grep -qF "$words" "$work/$name.txt"; } || fail "the program $name was not rejected for: $words: $(cat "$work/$name.txt")"
    done <<'BROKEN'
yielding_in_its_spin|(void)sched_yield(); while (run.load(std::memory_order_relaxed)) {|(void)sched_yield();\n    while (run.load(std::memory_order_relaxed)) {\n        (void)sched_yield();|the program: victim unexpected: call sched_yield, where the schedule's next step for this thread is victim handler
blocking_again|(void)sched_yield();|(void)sched_yield();\n    (void)mask_sigusr1(SIG_BLOCK);|the program: victim unexpected: call pthread_sigmask, where the schedule's next step for this thread is victim handler
writing_to_stderr|return EXIT_SUCCESS; }|(void)std::fputc('x', stderr);\n    return EXIT_SUCCESS;\n}|the standard error: the model's run writes nothing there, the program wrote 'x'
status_2_on_a_pipe|int main() {|#include <sys/stat.h>\nint main()\n{\n    struct stat st;\n    if (fstat(1, &st) == 0 && S_ISFIFO(st.st_mode))\n        return 2;|the program: main unexpected: end, where the schedule's next step for this thread is main call pthread_sigmask
every_signal_in_the_set|(void)sigaddset(&set, SIGUSR1);|(void)sigfillset(&set);|the argument set of main's call function=pthread_sigmask how=block: the model's 10, the program's 1,2,3
killer_exits_0_when_its_send_fails|s = pthread_kill(victim_id, SIGUSR1); exit_thread(s);|s = pthread_kill(victim_id, SIGUSR1);\n    (void)s;\n    exit_thread(0);|the killer's status at killer's exit in_handler=false: the model's 11, the program's 0
printer_ignores_a_failed_clock_read|if (std::timespec_get(&deadline, TIME_UTC) != TIME_UTC) exit_thread(failure_status);|(void)std::timespec_get(&deadline, TIME_UTC);|the program: printer unexpected: call sem_timedwait, where the schedule's next step for this thread is printer exit
BROKEN
else
    echo "verify: the broken programs of the made runs are made for glibc builds only; this is $libc"
fi

# A search held to fewer steps than the model's runs take has not seen every interleaving:
# it fails, and says so, and no property is said to hold.
status=0
"${verify[@]}" --depth 50 >"$work/shallow.txt" 2>&1 || status=$?
[[ $status -eq 1 ]] || fail "a search cut short gave status $status, not 1: $(cat "$work/shallow.txt")"
grep -q "a search was cut short at depth 50" "$work/shallow.txt" || fail "no word of the cut search: $(cat "$work/shallow.txt")"
! grep -q " holds " "$work/shallow.txt" || fail "a cut search was said to hold: $(cat "$work/shallow.txt")"

# Each variant breaks the property that the step it changes is there for, and its program,
# made to follow the counterexample, fails the way that the model says.
while IFS='|' read -r variant property last real; do
    status=0
    real_run=(--real --tracer "$tracer")
    made "$variant" >/dev/null || real_run=()
    "${verify[@]}" --variant "$variant" "${real_run[@]}" >"$work/$variant.txt" || status=$?
    [[ $status -eq 1 ]] || fail "--variant $variant: status $status, not 1"
    grep -q "^breaks $property:" "$work/$variant.txt" || fail "--variant $variant does not break $property: $(cat "$work/$variant.txt")"
    grep -q "^counterexample" "$work/$variant.txt" || fail "--variant $variant: no counterexample"
    grep -Eq "^ +[0-9]+  [a-z]+: +(blocked|open) +" "$work/$variant.txt" || fail "--variant $variant: no timeline"
    grep -qF "$last" "$work/$variant.txt" || fail "--variant $variant: the counterexample does not show: $last"
    ((${#real_run[@]} == 0)) || sed -n '/^what really happened/,$p' "$work/$variant.txt" | grep -qF "$real" ||
        fail "--variant $variant --real: the real run does not show: $real: $(cat "$work/$variant.txt")"
done <<'VARIANTS'
main-open|handler_on_victim_only|main:    blocked  handler|the handler ran on main, not on the victim
open-before-post|every_run_ends|the run never ends|killer waits in sem_wait(ready)
slot-order-joins|live_identifier|killer: sends to the identifier of a thread already joined|a crash: SIGSEGV ended the process inside killer's pthread_kill(victim, 10)
id-from-create|live_identifier|killer: sends to an identifier that is not there yet|the killer sent to an identifier that is no thread's
no-ready-wait|live_identifier|killer: sends to an identifier that is not there yet|the killer sent to an identifier that is no thread's
killer_status_unread|every_run_ends|the run never ends|main waits in pthread_join(victim)
post-before-format|one_untorn_line|printer: blocked  puts pending=0 text=empty|the program printed '\n', not the message
store-after-post|live_identifier|killer: sends to an identifier that is not there yet|the killer sent to an identifier that is no thread's
VARIANTS

# A traced run is accepted; the same run with the handler's entry moved before the killer's
# send, which the program cannot do with no signal from outside, is rejected there.
"$tracer" --json >"$work/run.json"
python3 - "$work/run.json" "$work/doctored.json" <<'PY'
import json
import sys

run = json.load(open(sys.argv[1]))
t = run["timeline"]
handler = next(i for i, e in enumerate(t) if e["kind"] == "handler")
send = next(i for i, e in enumerate(t) if e.get("function") == "pthread_kill")
assert send < handler, "the handler came before the send in a real run"
t.insert(send, t.pop(handler))
json.dump(run, open(sys.argv[2], "w"))
PY
"${verify[@]}" --replay "$work/run.json" >"$work/replay.txt" || fail "a real run was rejected: $(cat "$work/replay.txt")"
status=0
"${verify[@]}" --replay "$work/doctored.json" >"$work/doctored.txt" || status=$?
[[ $status -eq 1 ]] || fail "the doctored run gave status $status, not 1: $(cat "$work/doctored.txt")"
grep -q "they part at .*: victim (blocked) enters sig_handler" "$work/doctored.txt" ||
    fail "the doctored run was not rejected at the handler's entry: $(cat "$work/doctored.txt")"
# The same run with its exit status 3, or with the line written twice, is rejected at its end.
python3 - "$work/run.json" "$work" <<'PY'
import json
import sys

run = json.load(open(sys.argv[1]))
json.dump({**run, "exit_status": 3}, open(sys.argv[2] + "/status.json", "w"))
json.dump({**run, "output": run["output"] * 2}, open(sys.argv[2] + "/twice.json", "w"))
PY
for doctored in status twice; do
    status=0
    "${verify[@]}" --replay "$work/$doctored.json" >"$work/$doctored.txt" || status=$?
    [[ $status -eq 1 ]] || fail "the run doctored ($doctored) gave status $status, not 1: $(cat "$work/$doctored.txt")"
    grep -q "the model produces every event of this run, but not its end" "$work/$doctored.txt" ||
        fail "the run doctored ($doctored) was not rejected at its end: $(cat "$work/$doctored.txt")"
done
echo "verify: every property holds, each variant gives its counterexample and fails for real in it, real runs are accepted, a doctored one is not, the model's runs cover it and are made by the program and not by a broken one"
