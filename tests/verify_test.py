#!/usr/bin/env python3
"""make verify's checks, read from its JSON verdicts (verify.py --json): every property of the
model holds; traced runs of the real program are accepted; the model's runs drawn with the
suite's seed are made by the program; a search cut short proves nothing; and traced runs
doctored one way each are rejected where they part from the model, naming the thread. (Each
broken program that the model must reject is a row of breaks/breaks.toml, with tests of its
own: made/NAME, counterexample/NAME.)

    verify_test.py SOURCE_DIR TRACER
"""
import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile

source, tracer = sys.argv[1:]
VERIFY = [sys.executable, os.path.join(source, "model", "verify.py")]
sys.path.insert(0, os.path.join(source, "model"))
import runs  # noqa: E402
import verify as model_verify  # noqa: E402
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def verify(*args):
    """verify.py's JSON verdicts and its exit status."""
    r = subprocess.run(VERIFY + ["--json", *args], capture_output=True, text=True)
    try:
        return json.loads(r.stdout), r.returncode
    except ValueError:
        sys.exit(f"FAIL: verify.py {' '.join(args)} gave no JSON (status {r.returncode}): {r.stderr.strip()}")


if shutil.which("spin") is None:
    print("skipped: spin not found (make deps, or apt-get install spin)")
    sys.exit(77)
properties = list(model_verify.PROPERTIES)

# The suite's seed: the same draws each time.
doc, status = verify("--tracer", tracer, "--runs", "3", "--seed", "1")
made = doc["made_runs"]["programs"][0]
if made["made"] != made["given"]:
    first = made["partings"][0]
    sys.exit(f"FAIL: the unmodified program is itself not made by the model: {made['made']} of {made['given']} runs "
             f"made (seed 1); the first parting, in {first['environment']}: {model_verify.parting_words(first)}")
check(status == 0 and doc["ok"], f"make verify: expected status 0, observed {status}")
verdicts = {p["name"]: p["verdict"] for p in doc["properties"]}
check(verdicts == {name: "holds" for name in properties},
      f"expected every property of verify.py's PROPERTIES to hold; observed {verdicts}")
check(all(p["states"] > 0 for p in doc["properties"]), f"a property searched no state: {doc['properties']}")
replays = {r["label"]: r["verdict"] for r in doc["replays"]}
check(len(replays) == 3 + 3 and set(replays.values()) == {"accepted"},
      f"expected 3 runs and the 3 environments (verify.py's REPLAYED) traced and accepted; observed {replays}")
drawn = {e["environment"]: e["drawn"] for e in doc["made_runs"]["environments"]}
check(all(n >= 1 for n in drawn.values()), f"expected a run drawn in every environment; observed {drawn}")

# A search held to fewer steps than the model's runs take has not seen every interleaving: no
# property holds, each is cut, and the status is 1.
shallow, status = verify("--tracer", tracer, "--depth", "50", "--runs", "0", "--draws", "0")
verdicts = {p["name"]: p["verdict"] for p in shallow["properties"]}
check(status == 1 and verdicts == {name: "cut" for name in properties},
      f"--depth 50: expected status 1 and every property cut; observed status {status}, {verdicts}")

# Two seeds draw runs of their own: no Spin seed is shared.
one = {runs.spin_seed(1, e, i) for e in range(len(runs.ENVIRONMENTS)) for i in range(runs.DRAWS_MAX)}
two = {runs.spin_seed(2, e, i) for e in range(len(runs.ENVIRONMENTS)) for i in range(runs.DRAWS_MAX)}
check(not one & two and len(one) == len(runs.ENVIRONMENTS) * runs.DRAWS_MAX,
      f"seeds 1 and 2 share {len(one & two)} Spin seeds")
check(max(runs.spin_seed(runs.SEED_MAX, e, runs.DRAWS_MAX - 1) for e in range(len(runs.ENVIRONMENTS))) < 2 ** 31,
      "a Spin seed of the last seed is beyond 2^31")


# A traced run, and copies of it doctored one way each: each must be rejected where it parts
# from the model, with the fields expected.
def moved_handler(run):
    """The handler's entry moved before the killer's send: the program cannot do that with no
    signal from outside."""
    t = run["timeline"]
    handler = next(i for i, e in enumerate(t) if e["kind"] == "handler")
    send = next(i for i, e in enumerate(t) if e.get("function") == "pthread_kill")
    assert send < handler, "the handler came before the send in a real run"
    t.insert(send, t.pop(handler))


def many_calls(run):
    """The victim's pthread_self made 200 times more: more events than an observer holds."""
    t = run["timeline"]
    at = next(i for i, e in enumerate(t) if e.get("function") == "pthread_self")
    t[at:at] = [t[at]] * 200


def exit_status(thread, status):
    def doctor(run):
        next(e for e in run["timeline"] if e["thread"] == thread and e["kind"] == "exit")["result"] = status
    return doctor


DOCTORED = [
    ("handler_before_the_send", moved_handler, {"differs": "event", "thread": "victim", "event": "handler"}),
    ("exit_status_3", lambda run: run.update(exit_status=3), {"differs": "end", "exit_status": 3}),
    ("line_twice", lambda run: run.update(output=run["output"] * 2), {"differs": "end", "lines": 2}),
    # after its real timeout, the printer ends with 0, not the status of a printer that gives up
    ("printer_status_0", exit_status("printer", 0), {"differs": "status", "thread": "printer", "program": 0}),
    # the killer ends with EAGAIN's status after a send that succeeded
    ("killer_status_11", exit_status("killer", 11), {"differs": "status", "thread": "killer", "program": 11}),
    ("many_calls", many_calls, {"differs": "length"}),
]
with tempfile.TemporaryDirectory() as work:
    real = json.loads(subprocess.run([tracer, "--json"], capture_output=True, text=True, check=True).stdout)
    paths = [os.path.join(work, "real.json")]
    json.dump(real, open(paths[0], "w"))
    for name, doctor, _ in DOCTORED:
        run = copy.deepcopy(real)
        doctor(run)
        paths.append(os.path.join(work, f"{name}.json"))
        json.dump(run, open(paths[-1], "w"))
    replayed, status = verify("--tracer", tracer, "--replay", *paths)
check(status == 1, f"the doctored runs: expected status 1, observed {status}")
first, *doctored = replayed["replays"]
check(first["verdict"] == "accepted", f"a real run was rejected: {first}")
for (name, _, want), r in zip(DOCTORED, doctored):
    p = r["parting"] or {}
    check(r["verdict"] == "rejected" and all(p.get(k) == v for k, v in want.items()),
          f"the run doctored ({name}): expected rejected, parting with {want}; observed {r['verdict']}, {p}")

for f in failures:
    print(f"FAIL: {f}", file=sys.stderr)
if failures:
    sys.exit(1)
print("verify: every property holds, traced runs are accepted and doctored ones rejected where they part, and the "
      f"{made['given']} runs drawn with seed 1 are made by the program")
