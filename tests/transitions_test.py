#!/usr/bin/env python3
"""make verify's count of the model's transitions, both ways, in one environment (SIGUSR1
untouched, none from outside, standard output writable): a drawn run takes transitions that
the search reaches, and no others; a step that fits no transition of pan's table stops the
count, saying where, instead of being left out of it; a search aimed at the transitions that
the draws leave out finds a whole run for each; and one aimed at a transition that the
environment cannot reach finds none, so that it stays untaken.

    transitions_test.py SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

source = sys.argv[1]
if not shutil.which("spin"):
    print("skipped: spin not found (make deps, or apt-get install spin)")
    sys.exit(77)
sys.path.insert(0, os.path.join(source, "model"))
import schedules  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


environment = (schedules.INHERITED["untouched"], False, False, False, None)
with tempfile.TemporaryDirectory(prefix="sigexit-transitions-") as work:
    lines, edges, reach = schedules.reachable(os.path.join(work, "reach"), environment)
    check(0 < len(reach) < len(edges), f"the search reaches {len(reach)} of the table's {len(edges)} transitions")

    runs = schedules.simulate(os.path.join(work, "draw"), environment, range(1, 6), edges)
    took = set().union(*(t for _, t in runs))
    check(all(t for _, t in runs), "a drawn run takes no transition")
    check(took <= reach, f"drawn runs take transitions that the search does not reach: {sorted(took - reach)[:3]}")

    # The same draw, one step of it changed to a statement that its process has nowhere.
    out = subprocess.run(["spin", "-p", "-n1"] + schedules.environment_defines(environment) + ["sigexit.pml"],
                         cwd=os.path.join(work, "draw"), capture_output=True, text=True, check=True).stdout
    step = next(line for line in out.splitlines() if schedules.STEP.match(line) and "(Victim:" in line)
    doctored = out.replace(step, re.sub(r"\[.*\]$", "[no_such_statement = 1]", step), 1)
    try:
        schedules.walked(doctored, edges)
        check(False, "a step that fits no transition was walked")
    except SystemExit as e:
        check("(Victim)" in str(e) and "[no_such_statement = 1]" in str(e) and "pan's table" in str(e),
              f"a step that fits no transition is not named: {e}")

    # Every transition that the draws leave out, found by an aimed search; a whole run each.
    missing = sorted(reach - took)
    check(missing, "five draws took every transition: nothing is left to aim at")
    found, left = schedules.aimed(os.path.join(work, "aim"), environment, edges, missing)
    check(not left, f"aimed searches leave reachable transitions untaken: {sorted(left)[:3]}")
    check(all(t & set(missing) for _, t in found), "an aimed run takes none of the transitions aimed at")
    check(all(run and run[-1].startswith("EV ") for run, _ in found), "an aimed run is not a whole run")
    check(all(t <= reach for _, t in found), "an aimed run takes a transition that the search does not reach")

    # A transition of the table that this environment cannot reach: no run for it.
    unreachable = sorted(schedules.key(e) for e in edges if schedules.key(e) not in reach)[:1]
    found, left = schedules.aimed(os.path.join(work, "aim-out"), environment, edges, unreachable)
    check(not found and left == set(unreachable), f"a run was found for an unreachable transition {unreachable}")

for f in failures:
    print(f"FAIL: {f}", file=sys.stderr)
sys.exit(1 if failures else 0)
