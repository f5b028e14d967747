#!/usr/bin/env python3
"""Checks sigexit's protocol with Spin: `make verify` (docs/proof.md tells what each check
does). Run with --help for its options.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import tomllib

import schedules
from events import EVENTS, INHERITED, MODEL, PML, THREADS, VALUES, event_name, observed, run_of
from schedules import Program, ends_with_its_starter

# name, what it says, the model's switch; every_run_ends checks end states and cycles instead,
# with any one call free to fail (FAULTS).
PROPERTIES = [
    ("handler_on_victim_only", "the handler runs only on the victim", "PROPERTY_HANDLER_ON_VICTIM"),
    ("one_untorn_line", "never more than one line, and a printed line is exactly the formatted message",
     "PROPERTY_ONE_UNTORN_LINE"),
    ("status_with_line", "exit status 0 only with the line written: the output took it", "PROPERTY_STATUS"),
    ("live_identifier", "the killer never sends to an identifier that is unknown or joined",
     "PROPERTY_LIVE_IDENTIFIER"),
    ("every_run_ends", "every run ends, with any one call failing too: no deadlock, and no cycle without progress",
     None),
    ("normal_run", "with no signal from outside and no early deadline: exactly one line, exit status 0 (1 "
     "when the output is full)",
     "PROPERTY_NORMAL_RUN"),
    ("outside_signal", "with a signal from outside: the normal run, or the default action before main "
     "blocks SIGUSR1", "PROPERTY_OUTSIDE_SIGNAL"),
    ("killer_gives_up", "a killer that gives up (its mask, its wait or its send fails) ends the run with exit "
     "status 1", "PROPERTY_KILLER_GIVES_UP"),
]

# The broken variants: the rows of the table of breaks with a switch of the model's.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "breaks", "breaks.toml"), "rb") as f:
    VARIANTS = {row["name"]: row for row in tomllib.load(f)["break"] if "switch" in row}

QUIET = False  # --json: the data alone on standard output


def say(text=""):
    if not QUIET:
        print(text, flush=True)


class Spin:
    """Spin's verifier for one configuration of the model, in a folder of its own."""

    depth = 100000  # the most steps one path of a search may take (--depth)

    def __init__(self, work, defines, trace_pml=None):
        self.dir = tempfile.mkdtemp(dir=work)
        shutil.copy(MODEL, self.dir)
        if trace_pml is not None:
            with open(os.path.join(self.dir, "trace.pml"), "w") as f:
                f.write(trace_pml)
        self.defines = ["-D" + d for d in defines]
        # The observer's events are one sequence of assignments, which Spin's merging of
        # statements cannot take beyond a few dozen ("merge requires more than 256 bups").
        self.merge = [] if trace_pml is None else ["-o3"]

    def run(self, cycles=False, end_states=True, shortest=False):
        """(errors, states, seconds, cut): a search cut at its depth still says "errors: 0"."""
        started = time.monotonic()
        self._call(["spin", "-a"] + self.merge + self.defines + ["sigexit.pml"])
        mode = ["-DNP"] if cycles else ["-DSAFETY"] + (["-DREACH"] if shortest else [])
        self._call(["cc", "-O0", "-w"] + mode + ["-o", "pan", "pan.c"])
        flags = [f"-m{Spin.depth}"] + (["-l"] if cycles else []) + ([] if end_states else ["-E"]) + (["-i"] if shortest else [])
        out = self._call(["./pan"] + flags)
        errors = int(re.search(r"errors: (\d+)", out).group(1))
        states = int(re.search(r"(\d+) states, stored", out).group(1))
        return errors, states, time.monotonic() - started, "max search depth too small" in out

    def counterexample(self):
        return run_of(self._call(["spin", "-t"] + self.defines + ["sigexit.pml"]))

    def _call(self, argv):
        r = subprocess.run(argv, cwd=self.dir, capture_output=True, text=True)
        if r.returncode != 0 and argv[0] != "./pan":
            sys.exit(f"verify: {' '.join(argv)} failed:\n{r.stdout}{r.stderr}")
        return r.stdout


def check_properties():
    switches = set(re.findall(r"^#ifdef +(PROPERTY_[A-Z_]+)", PML, re.M))
    listed = {switch for _, _, switch in PROPERTIES if switch}
    if switches != listed:
        sys.exit(f"verify: the properties of {MODEL} and of PROPERTIES in {__file__} differ: "
                 f"{sorted(switches ^ listed)}")


def check(work, switch, variant=None):
    """(errors, states, seconds, cut, the Spin that ran)"""
    defines = ([switch] if switch else ["FAULTS"]) + ([VARIANTS[variant]["switch"]] if variant else [])
    if variant:
        # standard output writable, so that the variant's real run shows what it printed
        defines.append("OUTPUT=OUTPUT_WRITABLE")
    spin = Spin(work, defines)
    shortest = variant is not None
    if switch:
        # A deadlock is every_run_ends's to report; each other property is its own.
        return (*spin.run(end_states=False, shortest=shortest), spin)
    errors, states, seconds, cut = spin.run(shortest=shortest)
    if errors or cut:
        return errors, states, seconds, cut, spin
    cycle_errors, cycle_states, cycle_seconds, cycle_cut = Spin(work, defines).run(cycles=True)
    return cycle_errors, states + cycle_states, seconds + cycle_seconds, cycle_cut, spin


def verdict_of(errors, cut):
    return "cut" if cut else "fails" if errors else "holds"


def verify_properties(work):
    say("the protocol of sigexit, over every interleaving of the model (model/sigexit.pml):")
    found = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        jobs = [(name, says, pool.submit(check, work, switch)) for name, says, switch in PROPERTIES]
        for name, says, job in jobs:
            errors, states, seconds, cut, _ = job.result()
            p = {"name": name, "verdict": verdict_of(errors, cut), "states": states, "seconds": round(seconds, 2)}
            found.append(p)
            say(f"  {name:24s} {p['verdict']:6s} {states:9d} states {seconds:6.2f} s   {says}")
    if any(p["verdict"] == "cut" for p in found):
        say(f"  a search was cut short at depth {Spin.depth}, and proves nothing: raise --depth")
    return found


def note_words(what, number=None):
    if what == "PARENT":
        name = next(name for name, n in INHERITED.items() if n == number)
        return "the parent hands over SIGUSR1 " + {
            "blocked": "blocked", "ignored": "ignored", "pending": "blocked, and pending for the process",
            "pending-thread": "blocked, and pending for the thread that execs"}[name]
    return {
        "QUICK_EXIT": f"the process ends at once with _Exit({number}), as it stands",
        "LATE_STORE": f"main: pthread_create stores the {THREADS[number or 0]}'s identifier in its slot only now",
        "OUTSIDE": "a SIGUSR1 from outside, sent to the process",
        "SEND_TO_NONE": "killer: sends to an identifier that is not there yet",
        "SEND_TO_JOINED": "killer: sends to the identifier of a thread already joined",
        "DEADLINE": "the printer's deadline passes: two seconds have gone by since its clock read",
        "STDOUT_FULL": "standard output is full: every write to it fails",
        "FAIL": "the call above fails, as the interposer makes it fail, and is not made",
    }[what]


def counterexample_data(run):
    """Events numbered by their step, and notes."""
    rows, n = [], 0
    for e in run:
        if "kind" in e:
            n += 1
            rows.append({"step": n, **e})
        elif "note" in e:
            rows.append(e)
    return rows


def timeline(run):
    rows = []
    for e in counterexample_data(run):
        if "note" in e:
            rows.append(f"        {note_words(e['note'], e['number'])}")
            continue
        words = " ".join([e["kind"]] + [f"{k}={str(v).lower() if isinstance(v, bool) else v}" for k, v in e.items()
                                        if k not in ("step", "thread", "sigusr1", "kind", "failed")])
        rows.append(f"  {e['step']:4d}  {e['thread'] + ':':9s}{e['sigusr1']:8s} {words}")
    return "\n".join(rows)


def verify_variant(work, variant, programs=()):
    change = VARIANTS[variant]["wrong"]
    found = {"name": variant, "wrong": change, "breaks": None, "counterexample": [], "real": []}
    say(f"variant {variant}: {change}")
    for name, says, prop_switch in PROPERTIES:
        errors, states, seconds, cut, spin = check(work, prop_switch, variant)
        if cut:
            sys.exit(f"verify: a search was cut short at depth {Spin.depth} (raise --depth)")
        if errors:
            run = spin.counterexample()
            found |= {"breaks": name, "states": states, "seconds": round(seconds, 2),
                      "counterexample": counterexample_data(run)}
            say(f"breaks {name}: {says}")
            say(f"counterexample, found in {states} states, {seconds:.2f} s:")
            say(timeline(run))
            if prop_switch is None:
                say("        here every thread that is left waits for ever: the run never ends")
            for program in programs:
                real, trace = schedules.run_variant(work, program, VARIANTS[variant], run)
                found["real"].append(real)
                say_variant_run(variant, real, trace)
            return found
    say("breaks no property")
    return found


def say_variant_run(variant, real, trace):
    say(f"\nthe variant's program on {real['libc']} ({real['binary']}), made to follow that run:")
    if real["late_store"]:
        say("  (the interposer stores the identifier that pthread_create makes where the model stores it: late)")
    if real["stack"]:
        say(f"  (with thread stacks of {real['stack'] >> 20} MiB, RLIMIT_STACK: "
            f"{VARIANTS[variant]['stack_why']})")
    part = real["parting"]
    say(schedules.real_timeline(trace, part["at"] if part else None))
    say("the program made the model's run, event for event, with its arguments, output and status" if part is None
        else schedules.parting_words(part))
    say("what really happened:")
    for h in real["happened"]:
        say(f"  {schedules.happened_words(h)}")
    if not real["happened"]:
        say(f"  nothing went wrong: {trace['outcome']}")


# A value that the observer lets any event have: an event of the model without a status.
OBS_ANY = 1000


def observer(events, killed, prefix, inherited, outside, status=255, written=0, any_value=None):
    """trace.pml: the events that the model must produce, with their values (any_value: the
    index of one whose status may be any), the run's end (status 255 for none) and its
    environment."""
    lines = [f"#define OBS_N {len(events)}", f"#define OBS_KILLED {1 if killed else 0}",
             f"#define OBS_STATUS {status}", f"#define OBS_WRITTEN {written}", f"#define OBS_ANY {OBS_ANY}",
             f"#define OBS_ENVIRONMENT {INHERITED[inherited]}", f"#define OUTSIDE_MAX {outside}",
             "#define OUTPUT OUTPUT_WRITABLE"]  # the tracer reads the run's output
    if prefix:
        lines.append("#define OBSERVE_PREFIX")
    lines += ["byte obs_thread[OBS_N + 1];", "byte obs_event[OBS_N + 1];", "bool obs_mask[OBS_N + 1];",
              "short obs_value[OBS_N + 1];", "inline obs_init() {"]
    for i, (thread, event, mask, e) in enumerate(events):
        value = e.get("result") if (EVENTS[event]["kind"], "result") in VALUES and i != any_value else None
        lines.append(f"    obs_thread[{i}] = {thread}; obs_event[{i}] = {event}; obs_mask[{i}] = {mask}; "
                     f"obs_value[{i}] = {OBS_ANY if value is None else value};")
    lines.append("}")
    return "\n".join(lines) + "\n"


# More events than any run of the model has: its deepest search is 264 steps, a few of them
# each event. A traced run is checked whole up to this length, and beyond it only in part.
OBSERVED_MAX = 300


def producible(work, events, run, prefix=False, any_value=None):
    killed, inherited, outside, status, written = run
    pml = observer(events, killed, prefix, inherited, outside, status, written, any_value)
    errors, _, _, cut = Spin(work, ["OBSERVE"], pml).run(end_states=False)
    if cut:
        sys.exit(f"verify: a replay's search was cut short at depth {Spin.depth} (raise --depth)")
    return errors > 0


def replay(work, trace, label):
    """{label, verdict, outcome, parting}: parting None when the model can produce the run.
    trace["sigusr1"]: how the parent handed SIGUSR1 over (by default untouched)."""
    found = {"label": label, "verdict": "rejected", "outcome": trace.get("outcome"), "parting": None}
    events = observed(trace)
    unknown = next((e for _, event, _, e in events if event is None), None)
    if unknown is not None:
        found["parting"] = {"differs": "unknown_event", "thread": unknown["thread"], "event": unknown["event"]}
        return found
    status = trace["exit_status"] if trace["exit_status"] is not None else 255
    # The SIGUSR1s sent to the process from outside: by the tracer, or as a move of its schedule.
    outside = sum(e["kind"] == "send" or (e["kind"] == "outside" and e["args"]["move"] == "sigusr1")
                  for e in trace["timeline"])
    run = (trace["signal"] is not None, trace.get("sigusr1", "untouched"), outside, status,
           trace["output"].count("\n"))
    # A run longer than any of the model's cannot be the model's; where they part is found
    # among its first events (Spin limits the text of the observer's inline).
    whole = len(events) <= OBSERVED_MAX
    if whole and producible(work, events, run):
        return {**found, "verdict": "accepted"}
    # The longest beginning of the run that the model can produce.
    good, bad = 0, (len(events) if whole else OBSERVED_MAX) + 1
    while bad - good > 1:
        mid = (good + bad) // 2
        if producible(work, events[:mid], run, prefix=True):
            good = mid
        else:
            bad = mid
    if not whole and good == OBSERVED_MAX:
        found["parting"] = {"differs": "length", "thread": None, "model": OBSERVED_MAX, "program": len(events)}
    elif good < len(events):
        e = events[good][3]
        # The event itself, or only the status that the thread ends with there.
        status_only = (EVENTS[events[good][1]]["kind"], "result") in VALUES and \
            producible(work, events[:good + 1], run, prefix=True, any_value=good)
        found["parting"] = {"differs": "status" if status_only else "event", "at": good, "of": len(events),
                            "thread": e["thread"], "sigusr1": e["sigusr1"], "event": event_name(e),
                            "us": e["us"], "program": e.get("result") if status_only else e["event"]}
    else:
        found["parting"] = {"differs": "end", "thread": None, "at": good, "of": len(events),
                            "exit_status": trace["exit_status"], "lines": trace["output"].count("\n")}
    return found


def replay_words(r):
    p = r["parting"]
    if p is None:
        return f"  {r['label']}: accepted"
    head = f"  {r['label']}: the model cannot produce this run"
    if p["differs"] == "unknown_event":
        return f"{head}: an event that the model does not know: {p['thread']}: {p['event']}"
    if p["differs"] == "length":
        return f"{head}: its {p['program']} events are more than any run of the model has, and its first " \
               f"{p['model']} are a beginning of one"
    if p["differs"] == "end":
        end = f"exit status {p['exit_status']}" if p["exit_status"] is not None else r["outcome"]
        return f"  {r['label']}: the model produces every event of this run, but not its end: {end}, with " \
               f"{p['lines']} lines written"
    where = f"they part at {p['us']:.1f} us, the run's event {p['at'] + 1} of {p['of']}"
    if p["differs"] == "status":
        return f"{head}; {where}: the {p['thread']}'s status {p['program']} at its {p['event']}, which the " \
               "model does not give it there"
    return f"{head}; {where}: {p['thread']} ({p['sigusr1']}) {p['program']}"


# The environments that a parent can hand the program, traced as well as the plain runs.
# The killer is held back 0.3 s, so that the signal sent after 0.15 s lands during the spin.
ENVIRONMENTS = [
    ("SIGUSR1 inherited blocked", ["--sigusr1", "blocked"], {}),
    ("SIGUSR1 pending at the start", ["--sigusr1", "pending"], {}),
    ("SIGUSR1 sent from outside during the spin", ["--send-sigusr1", "0.15"], {"INTERPOSE_FAULTS": "delay:killer:300"}),
]


def trace_once(tracer, args, env):
    out = subprocess.run([tracer, "--json"] + args, capture_output=True, text=True, env={**os.environ, **env},
                         check=True, preexec_fn=ends_with_its_starter).stdout
    trace = json.loads(out)
    # How the parent handed SIGUSR1 over, which the JSON does not say, for the observer.
    if "--sigusr1" in args:
        trace["sigusr1"] = args[args.index("--sigusr1") + 1]
    return trace


def verify_runs(work, tracer, runs):
    cases = [(f"run {i + 1}", [], {}) for i in range(runs)] + ENVIRONMENTS
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        traces = list(pool.map(lambda c: trace_once(tracer, c[1], c[2]), cases))
    traced = time.monotonic() - started
    say(f"\nthe real program, traced ({runs} runs and {len(ENVIRONMENTS)} environments, {traced:.1f} s), "
        "replayed against the model:")
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        found = list(pool.map(lambda ct: replay(work, ct[1], ct[0][0]), zip(cases, traces)))
    for i, r in enumerate(found):
        if i >= runs or r["verdict"] != "accepted":  # a plain run that the model produces goes unsaid
            say(f"  {r['label']:44s} {r['verdict']:8s}   {r['outcome']}")
        if r["verdict"] != "accepted":
            say(replay_words(r))
    say(f"  {sum(r['verdict'] == 'accepted' for r in found[:runs])} of {runs} runs accepted "
        f"({time.monotonic() - started:.1f} s)")
    return found


def verify_model_runs(work, programs, draws, seed):
    started = time.monotonic()
    runs = schedules.draw(work, seed, draws)
    drawn = sum(len(r) for r in runs.values())
    found = {"seed": seed, "draws": draws, "runs": drawn, "seconds": round(time.monotonic() - started, 2),
             "programs": []}
    say(f"\nruns drawn from the model (seed {seed}: {drawn} distinct runs, up to {draws} in each of its "
        f"{len(schedules.ENVIRONMENTS)} environments; {time.monotonic() - started:.1f} s), made by the program in "
        "their schedules:")
    for program in programs:
        started = time.monotonic()
        made, shown = schedules.make_runs(work, program, runs)
        made["seconds"] = round(time.monotonic() - started, 2)
        found["programs"].append(made)
        stopped = f"; stopped after {schedules.MAX_FAILED} that it did not make" \
            if made["tried"] < made["given"] else ""
        say(f"  {program.libc}: {made['made']} of {made['tried']} runs of the model made by the program "
            f"({made['seconds']:.1f} s{stopped})")
        for e in made["environments"]:
            if e["parting"] is not None:
                say(f"  in {e['environment']} (Spin seed {e['parting']['spin_seed']}): "
                    f"{schedules.parting_words(e['parting'])}")
        if shown is not None:
            part, run, trace = shown
            say("  the first of them, the model's run:")
            say(timeline(run))
            say("  the program's run:")
            say(schedules.real_timeline(trace, part["at"]))
    return found


def main():
    global QUIET
    parser = argparse.ArgumentParser(prog="verify.py", description="Checks sigexit's protocol with Spin.")
    parser.add_argument("--tracer", action="append", default=[],
                        help="sigexit_trace of a build, to replay traced runs against the model and to make the "
                        "model's runs (repeated: each build)")
    parser.add_argument("--draws", type=int, default=2,
                        help=f"runs to draw from the model in each of its {len(schedules.ENVIRONMENTS)} environments "
                        "and make with the program (2)")
    parser.add_argument("--seed", type=int, help="the seed of the runs drawn from the model (printed; by default a "
                        f"new one each time; 1 to {schedules.SEED_MAX})")
    parser.add_argument("--real", action="store_true",
                        help="with --variant: run the variant's program in the counterexample")
    parser.add_argument("--runs", type=int, default=20, help="normal runs to trace and replay (20)")
    parser.add_argument("--variant", choices=sorted(VARIANTS), help="check a broken variant instead")
    parser.add_argument("--replay", nargs="+", metavar="FILE", help="replay these traced runs (JSON) alone")
    parser.add_argument("--made-only", action="store_true",
                        help="only the model's runs made by the program (of SIGEXIT_PROGRAM, if set)")
    parser.add_argument("--depth", type=int, default=Spin.depth, help="the most steps of a search's path (100000)")
    parser.add_argument("--properties", action="store_true", help="list the properties' names, one a line, and stop")
    parser.add_argument("--json", action="store_true", help="print the verdicts as one JSON document, not in words")
    args = parser.parse_args()
    check_properties()
    if args.properties:
        print("\n".join(name for name, _, _ in PROPERTIES))
        return 0
    if shutil.which("spin") is None:
        sys.exit("verify: spin not found: make deps, or apt-get install spin")
    if args.runs < 0:
        parser.error("--runs must not be negative")
    if args.depth < 1:
        parser.error("--depth must be positive")
    if not 0 <= args.draws <= schedules.DRAWS_MAX:
        parser.error(f"--draws must be 0 to {schedules.DRAWS_MAX}")
    if args.seed is not None and not 1 <= args.seed <= schedules.SEED_MAX:
        parser.error(f"--seed must be 1 to {schedules.SEED_MAX}")
    if args.real and not (args.variant and args.tracer):
        parser.error("--real needs --variant and --tracer")
    if args.made_only and not args.tracer:
        parser.error("--made-only needs --tracer")
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(2), "little") + 1
    QUIET = args.json
    programs = [Program(t) for t in args.tracer]
    Spin.depth = args.depth

    started = time.monotonic()
    report = {}
    with tempfile.TemporaryDirectory(prefix="sigexit-verify-") as work:
        if args.variant:
            report["variant"] = verify_variant(work, args.variant, programs if args.real else ())
            ok = report["variant"]["breaks"] is None
        elif args.replay:
            report["replays"] = []
            for path in args.replay:
                try:
                    with open(path) as f:
                        trace = json.load(f)
                except (OSError, ValueError) as e:
                    sys.exit(f"verify: {path}: not a traced run's JSON: {e}")
                r = replay(work, trace, path)
                report["replays"].append(r)
                say(replay_words(r) if r["parting"] else f"  {path}: accepted")
            ok = all(r["verdict"] == "accepted" for r in report["replays"])
        else:
            if not args.made_only:
                report["properties"] = verify_properties(work)
            if programs and args.runs + len(ENVIRONMENTS) > 0 and not args.made_only:
                report["replays"] = verify_runs(work, programs[0].tracer, args.runs)
            if programs and args.draws > 0:
                report["made_runs"] = verify_model_runs(work, programs, args.draws, args.seed)
            ok = all(p["verdict"] == "holds" for p in report.get("properties", [])) and \
                all(r["verdict"] == "accepted" for r in report.get("replays", [])) and \
                all(p["made"] == p["given"] for p in report.get("made_runs", {}).get("programs", []))
    seconds = time.monotonic() - started
    if args.json:
        print(json.dumps({"ok": ok, "seconds": round(seconds, 2), **report}, indent=1))
    elif not args.variant:
        say(f"\n{'every check holds' if ok else 'a check FAILED'}: {seconds:.1f} s in all")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
