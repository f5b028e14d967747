#!/usr/bin/env python3
"""A row of the table of breaks (breaks/breaks.toml) that make verify must reject, checked
by the verdicts of `verify.py --json`:

    model_row_test.py made SOURCE_DIR BUILD_DIR NAME TRACER
        the model's runs, made by the row's program, part from it where the row's made_runs
        says: a parting has each of its fields
    model_row_test.py counterexample SOURCE_DIR BUILD_DIR NAME TRACER
        the variant's counterexample breaks the row's property and holds its counterexample
        fields; the variant's program, made to follow it, makes it: no parting

A row whose code is gone from src/main.cpp fails here first, saying that the row is stale.
"""
import json
import os
import shutil
import subprocess
import sys

check, source, build, name, tracer = sys.argv[1:]
sys.path.insert(0, os.path.join(source, "breaks"))
sys.path.insert(0, os.path.join(source, "model"))
import breaks  # noqa: E402
import verify as model_verify  # noqa: E402

TABLE = f"breaks/breaks.toml, row {name}"


def fail(message):
    sys.exit(f"{check}/{name}: {message}")


def verify(*args, program=None):
    """verify.py's JSON verdicts and its exit status."""
    env = dict(os.environ)
    env.pop("SIGEXIT_PROGRAM", None)
    if program:
        env["SIGEXIT_PROGRAM"] = program
    r = subprocess.run([sys.executable, os.path.join(source, "model", "verify.py"), "--json", "--tracer", tracer,
                        *args], capture_output=True, text=True, env=env)
    try:
        return json.loads(r.stdout), r.returncode
    except ValueError:
        fail(f"verify.py {' '.join(args)} gave no JSON (status {r.returncode}): {r.stderr.strip()}")


def matching(found, fields):
    """The items of found that have every field of fields."""
    return [f for f in found if all(f.get(k) == v for k, v in fields.items())]


if shutil.which("spin") is None:
    print("skipped: spin not found (make deps, or apt-get install spin)")
    sys.exit(77)
row = breaks.rows()[name]
made = subprocess.run(["bash", os.path.join(source, "breaks", "build.sh"), build, name], capture_output=True,
                      text=True)
if made.returncode != 0:
    said = made.stderr.strip().splitlines()
    fail(f"the row is stale: its program cannot be made from src/main.cpp as it is now ({TABLE}): "
         f"{said[-1] if said else ''}\n" + made.stderr)
program = made.stdout.strip()

if check == "made":
    # The premise, asked when the row is not rejected as it says: the program as it is makes
    # the model's runs.
    def premise():
        own, _ = verify("--made-only", "--seed", "1")
        p = own["made_runs"]["programs"][0]
        if p["made"] != p["given"]:
            first = p["partings"][0]
            fail(f"the unmodified program itself fails the model's runs: {model_verify.parting_words(first)}, in "
                 f"{first['environment']}; {p['made']} of {p['given']} runs made")

    doc, status = verify("--made-only", "--seed", "1", program=program)
    p = doc["made_runs"]["programs"][0]
    partings = p["partings"]
    want = row["made_runs"]
    if status != 1 or not partings:
        premise()
        fail(f"expected runs that its program does not make, with status 1; observed {p['made']} of {p['given']} "
             f"made, status {status}")
    if not matching(partings, want):
        premise()
        fail(f"expected a parting with {want} ({TABLE}); observed: {partings}")
    print(f"made/{name}: the model's runs reject it: {matching(partings, want)[0]}")
else:
    doc, status = verify("--variant", name, "--real")
    v = doc["variant"]
    if status != 1 or v["breaks"] != row["breaks"]:
        fail(f"expected the counterexample to break {row['breaks']} ({TABLE}), with status 1; observed "
             f"{v['breaks']}, status {status}")
    if "counterexample" in row and not matching(v["counterexample"], row["counterexample"]):
        fail(f"expected the counterexample to hold {row['counterexample']} ({TABLE}); observed: "
             f"{v['counterexample']}")
    if not v["real"]:
        fail("the variant's program was not run in the counterexample")
    for real in v["real"]:
        if real["parting"] is not None:
            fail(f"expected the variant's program on {real['libc']} to make the counterexample, and so break "
                 f"{v['breaks']} for real; observed: {model_verify.parting_words(real['parting'])}")
    print(f"counterexample/{name}: breaks {v['breaks']}, and for real on {', '.join(r['libc'] for r in v['real'])}")
