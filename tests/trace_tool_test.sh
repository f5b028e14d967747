#!/bin/bash
# The tracer as people run it: its report of one run, its JSON, its picture, the faults that
# it hands on, its errors.
#   trace_tool_test.sh TRACER LINE
set -euo pipefail
tracer=$1
line=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v python3 >/dev/null || fail "python3 not found: apt-get install python3"

# One run: the timeline of all four threads, then the measured stretches; and the picture.
"$tracer" --svg "$work/run.svg" >"$work/run.txt"
made_by="(the expected line is made by cmake/expected_line.cmake: the build's expected-line file)"
outcome="sigexit under the tracer: exit status 0, printed"
report=$(head -n 1 "$work/run.txt")
if [[ $report != "$outcome \"$line\"" ]]; then
    # A normal run that printed another line: the two lines, in the form that the suite's tests use.
    printed=${report#"$outcome \""}
    [[ $printed != "$report" && $printed == *\" ]] &&
        fail "the report's first line: expected \"$line\", printed \"${printed%\"}\" $made_by"
    fail "the report's first line: expected the run's outcome, $outcome \"$line\" $made_by; the report says: $report"
fi
for thread in main killer printer victim; do
    grep -Eq "^ +[0-9]+\.[0-9]  $thread +(blocked|open) " "$work/run.txt" || fail "no event of the $thread"
done
grep -q "enters sig_handler for signal" "$work/run.txt" || fail "no handler entry in the timeline"
grep -qx "where the time goes, measured (us):" "$work/run.txt" || fail "no measured stretches after the timeline"
if grep -A20 "where the time goes" "$work/run.txt" | grep -Eq ' -$'; then
    fail "a normal run left a stretch unmeasured"
fi

python3 - "$work/run.svg" <<'PY'
import sys
import xml.etree.ElementTree as ET

svg = "{http://www.w3.org/2000/svg}"
root = ET.parse(sys.argv[1]).getroot()  # fails on a picture that is not well-formed XML
assert root.tag == svg + "svg", root.tag
lanes = [g for g in root.iter(svg + "g") if g.get("class") == "lane"]
ids = [g.get("id") for g in lanes]
assert ids == ["lane-main", "lane-killer", "lane-printer", "lane-victim"], ids
for g in lanes:
    assert g.findall(svg + "rect"), g.get("id") + " has nothing drawn in it"
lines = list(root.iter(svg + "line"))
handoffs = [l for l in lines if l.get("class") == "handoff"]
assert len(handoffs) == 6, f"{len(handoffs)} hand-off arrows: three, drawn whole and magnified"
assert all(l.get("marker-end") for l in handoffs), "a hand-off arrow without its head"
deadlines = [l for l in lines if l.get("class") == "deadline"]
assert len(deadlines) == 3, f"{len(deadlines)} deadline marks: the printer's two, and the legend's"
assert not [l for l in lines if l.get("class") == "send"], "a send from outside drawn in a run with none"
PY

# One run as JSON, and several.
"$tracer" --json >"$work/run.json"
"$tracer" --runs=2 --json >"$work/runs.json" 2>/dev/null  # getopt_long's --option=value
python3 - "$work/run.json" "$work/runs.json" "$line" <<'PY'
import json
import sys

one = json.load(open(sys.argv[1]))
assert one["outcome"] == "exit status 0" and one["output"] == sys.argv[3] + "\n", one["outcome"]
assert one["normal"] is True
assert one["exit_status"] == 0 and one["signal"] is None and one["timed_out"] is False, one
threads = {e["thread"] for e in one["timeline"]}
assert threads == {"-", "main", "killer", "printer", "victim"}, threads
times = [e["us"] for e in one["timeline"]]
assert times == sorted(times), "the timeline is not in time order"
assert all(v is not None and v >= 0 for v in one["stretches_us"].values()), one["stretches_us"]
# Every event is data: its kind in the log's words, the thread by role, the mask, the time; a
# call its function, its call number, whether it waits, its arguments and its result, the
# semaphore by role where it names one. Each fact is in one place: the semaphore and the
# thread that a call names are not among its arguments too.
log_kinds = {"call", "done", "start", "handler", "exit", "return", "puts", "end"}
for e in one["timeline"]:
    assert {"us", "thread", "sigusr1", "kind", "event"} <= e.keys(), e
    if e["thread"] == "-":
        assert e["kind"] in ("begin", "reaped"), e
    else:
        assert e["kind"] in log_kinds, e
        assert e["sigusr1"] in ("blocked", "open") and isinstance(e["in_handler"], bool), e
    if e["kind"] in ("call", "done"):
        assert isinstance(e["function"], str) and e["call_number"] >= 1, e
        assert not {"function", "call_number", "sem", "target", "calendar_ns", "result"} & e.get("args", {}).keys(), e
        # A signal that lands while the victim opens SIGUSR1, or yields, ends it before that call returns.
        never_returned = e["thread"] == "victim" and e["function"] in ("pthread_sigmask", "sched_yield")
        assert e.get("waits") is True or isinstance(e.get("result"), int) or never_returned, e
        if e["function"].startswith("sem_"):
            assert e["sem"] in ("ready", "message"), e
waits = [(e["thread"], e["function"]) for e in one["timeline"] if e.get("waits")]
dones = [(e["thread"], e["function"]) for e in one["timeline"] if e["kind"] == "done"]
assert sorted(waits) == sorted(dones) and ("killer", "sem_wait") in waits, (waits, dones)
kinds = [(e["thread"], e["kind"], e.get("function")) for e in one["timeline"]]
assert ("victim", "handler", None) in kinds and ("killer", "call", "pthread_kill") in kinds, kinds
assert ("printer", "puts", None) in kinds, kinds
exits = {e["thread"]: (e["kind"], e["result"], e["in_handler"]) for e in one["timeline"] if e["kind"] == "exit"}
# The printer gives up once its second wait times out: the status that the JSON names for it.
assert isinstance(one["failure_status"], int) and one["failure_status"] not in (0, -1), one["failure_status"]
assert exits == {"killer": ("exit", 0, False), "victim": ("exit", 0, True),
                 "printer": ("exit", one["failure_status"], False)}, exits

many = json.load(open(sys.argv[2]))
assert many["runs"] == 2 and many["normal_runs"] == 2, many
assert many["stretches_us"].keys() == one["stretches_us"].keys()
for key, s in many["stretches_us"].items():
    assert s["runs"] == 2, key
    assert 0 <= s["min"] <= s["median"] <= s["p95"] <= s["max"], (key, s)
PY

# A SIGUSR1 sent from outside, once the victim has ended: the timeline shows the tracer's send
# and when it was made, in words, as data and in the picture.
"$tracer" --send-sigusr1 0.3 --svg "$work/sent.svg" >"$work/sent.txt"
grep -Eq '^ +[0-9]{6,}\.[0-9]  -        -        the tracer sends SIGUSR1 to the process, as from outside$' \
    "$work/sent.txt" || fail "no send from outside in the timeline: $(cat "$work/sent.txt")"
"$tracer" --send-sigusr1 0.3 --json >"$work/sent.json"
# The signal's number is the target's, the one in the line.
python3 - "$work/sent.json" "$work/sent.svg" "$work/run.json" "${line//[^0-9]/}" <<'PY'
import json
import sys
import xml.etree.ElementTree as ET

sent = json.load(open(sys.argv[1]))
sends = [e for e in sent["timeline"] if e["kind"] == "send"]
assert len(sends) == 1, sends
assert sends[0]["thread"] == "-" and sends[0]["args"] == {"sig": sys.argv[4]}, sends
assert 300000 <= sends[0]["us"] < sent["timeline"][-1]["us"], (sends, sent["timeline"][-1])
assert not [e for e in json.load(open(sys.argv[3]))["timeline"] if e["kind"] == "send"], "a send in a run with none"
svg = "{http://www.w3.org/2000/svg}"
marks = [l for l in ET.parse(sys.argv[2]).getroot().iter(svg + "line") if l.get("class") == "send"]
assert marks, "no send drawn in the picture"
PY

# Standard output a pipe: the line is read from it, as from the terminal, and nothing is
# written to standard error.
"$tracer" --stdout pipe --json >"$work/pipe.json"
python3 - "$work/pipe.json" "$line" <<'PY'
import json
import sys

run = json.load(open(sys.argv[1]))
assert run["output"] == sys.argv[2] + "\n" and run["error_output"] == "" and run["exit_status"] == 0, run
PY

# Standard output on /dev/full: the line cannot be written, so nothing is captured, and the
# program exits 1 once every thread is joined, with its puts reporting the failed write.
"$tracer" --stdout full --json >"$work/full.json"
python3 - "$work/full.json" <<'PY'
import json
import sys

run = json.load(open(sys.argv[1]))
assert run["output"] == "" and run["exit_status"] == 1 and run["signal"] is None, run
puts = [e for e in run["timeline"] if e["kind"] == "puts"]
assert len(puts) == 1 and puts[0]["result"] == -1, puts
joins = [e for e in run["timeline"] if e["kind"] == "done" and e.get("function") == "pthread_join"]
assert len(joins) == 3, joins
PY

# The interposer's settings in the tracer's environment: a fault row is made in the run, and a
# variable for the interposer that is no setting is refused, in the interposer's words on the
# tracer's standard error.
INTERPOSE_FAULTS=fail:sem_post:2 "$tracer" --json >"$work/fault.json"
python3 - "$work/fault.json" <<'PY'
import json
import sys

run = json.load(open(sys.argv[1]))
failed = [(e["thread"], e["function"], e["call_number"]) for e in run["timeline"] if e.get("failed")]
assert failed == [("victim", "sem_post", 2)], failed
assert run["output"] == "" and run["exit_status"] == 1, run
PY
INTERPOSE_FAIL=sem_post:2 "$tracer" >/dev/null 2>"$work/err"
grep -qx "interpose: INTERPOSE_FAIL is no setting: INTERPOSE_LOG INTERPOSE_FAULTS INTERPOSE_SCHEDULE" "$work/err" ||
    fail "a variable that is no setting was not refused by name: $(cat "$work/err")"

# Errors: a bad option is a usage error, and a picture that cannot be written fails at once.
for args in "--runs 0" "--runs x" "--svg" "--bogus" "stray" "-j" "--sigusr1 sometimes" "--sigusr1" \
    "--send-sigusr1 x" "--send-sigusr1 -1" "--send-sigusr1 nan" "--send-sigusr1 inf" \
    "--stdout" "--stdout socket"; do
    status=0
    # shellcheck disable=SC2086 # the options are words on purpose
    "$tracer" $args >/dev/null 2>"$work/err" || status=$?
    [ "$status" -eq 2 ] || fail "sigexit_trace $args: status $status, not 2"
    grep -q "^usage: sigexit_trace" "$work/err" || fail "sigexit_trace $args: no usage message"
done
status=0
start=$SECONDS
"$tracer" --svg "$work/no/such/dir/run.svg" >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "an unwritable picture gave status $status, not 1"
grep -q "cannot write $work/no/such/dir/run.svg" "$work/err" || fail "no message for an unwritable picture"
[ $((SECONDS - start)) -lt 2 ] || fail "the tracer ran the program before finding that it cannot write the picture"
echo "the tracer's report, JSON and picture are as expected"
