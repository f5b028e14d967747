#!/usr/bin/env python3
"""Checks sigexit's protocol with Spin: `make verify`.

    verify.py --tracer PATH... [--runs N] [--simulations N] [--seed N]
                                             every property; traced runs replayed; the model's
                                             runs made by the program
    verify.py --variant NAME [--real --tracer PATH]
                                             the model with one step broken: its counterexample,
                                             and with --real the variant's program run in it
    verify.py --replay FILE...               can the model produce these traced runs (JSON)?
    verify.py --made-only --tracer PATH [--simulations N]
                                             the model's runs made by the program alone

Each property is checked over every interleaving of the model (sigexit.pml, beside this
file) and printed with "holds", the states Spin explored and the time it took. A variant
must break a property: its counterexample is printed as a timeline in the tracer's words,
and the exit status is 1. A replay builds an observer from a traced run and asks Spin for
a path of the model that produces exactly that run's events; one that the model cannot
produce fails, with the first event where the two part.

The other direction: runs drawn from the model by Spin's random simulation, each turned into
a schedule that the interposer holds the real program to (INTERPOSE_SCHEDULE, see
interposer/interpose.hpp), and run under the tracer. The program must make exactly the
model's run; one that it cannot make fails, with both timelines and the first event where
they part. The draws go on, and a search aimed at what they leave out adds a run for it,
until the runs take every transition that Spin's search of each environment reaches: the
count of those that the runs made by every program take is printed, "N of N transitions",
and one left untaken fails.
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

# Beside this file: the broken variants, of the model and of the program; the model's
# vocabulary; and the model's runs made by the program.
import variants
from events import INHERITED, MODEL, RUN_LINES, check_events, observed, outside_signals, timeline
from schedules import Program, ends_with_its_starter, run_variant, verify_model_runs

# name, what it says, the model's switch; every_run_ends checks end states and cycles instead,
# with any one call free to fail (FAULTS), so that the end of every run with a failure is
# searched too.
# The one list of the properties: the checks of make verify ask for it (--properties).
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

# The broken variants, by name: the model's switch and what the variant does wrong, from the
# table of the program's breaks, which makes the program's own variant of each (variants.py).
VARIANTS = {name: (v["switch"], v["wrong"]) for name, v in variants.VARIANTS.items()}


class Spin:
    """Spin's verifier for one configuration of the model, built in a folder of its own."""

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
        """Verifies; returns (errors, states, seconds, pan's output). The shortest search finds
        the shortest counterexample, for people to read."""
        started = time.monotonic()
        self._call(["spin", "-a"] + self.merge + self.defines + ["sigexit.pml"])
        mode = ["-DNP"] if cycles else ["-DSAFETY"] + (["-DREACH"] if shortest else [])
        self._call(["cc", "-O0", "-w"] + mode + ["-o", "pan", "pan.c"])
        flags = [f"-m{Spin.depth}"] + (["-l"] if cycles else []) + ([] if end_states else ["-E"]) + (["-i"] if shortest else [])
        out = self._call(["./pan"] + flags)
        # A search that stops at its depth limit has not seen every interleaving, and pan still
        # says "errors: 0": such a search proves nothing.
        if "max search depth too small" in out:
            sys.exit(f"verify: a search was cut short at depth {Spin.depth} (raise --depth)")
        errors = int(re.search(r"errors: (\d+)", out).group(1))
        states = int(re.search(r"(\d+) states, stored", out).group(1))
        return errors, states, time.monotonic() - started, out

    def counterexample(self):
        """The trail of the last run, replayed: the model's events and notes, in order."""
        out = self._call(["spin", "-t"] + self.defines + ["sigexit.pml"])
        return [line.strip() for line in out.splitlines() if line.strip().startswith(RUN_LINES)]

    def _call(self, argv):
        r = subprocess.run(argv, cwd=self.dir, capture_output=True, text=True)
        if r.returncode != 0 and argv[0] != "./pan":
            sys.exit(f"verify: {' '.join(argv)} failed:\n{r.stdout}{r.stderr}")
        return r.stdout


def check_properties():
    """Each property that sigexit.pml can be compiled to check is one of PROPERTIES."""
    with open(MODEL) as f:
        switches = set(re.findall(r"^#ifdef +(PROPERTY_[A-Z_]+)", f.read(), re.M))
    listed = {switch for _, _, switch in PROPERTIES if switch}
    if switches != listed:
        sys.exit(f"verify: the properties of {MODEL} and of PROPERTIES in {__file__} differ: "
                 f"{sorted(switches ^ listed)}")


def check(work, name, switch, variant=None):
    """One property over every interleaving: (errors, states, seconds, the Spin that ran)."""
    defines = ([switch] if switch else ["FAULTS"]) + ([VARIANTS[variant][0]] if variant else [])
    if variant:
        # A variant's counterexample, with standard output writable: its real run then shows
        # what the variant's program printed.
        defines.append("OUTPUT=OUTPUT_WRITABLE")
    spin = Spin(work, defines)
    shortest = variant is not None
    if switch:
        # A deadlock is every_run_ends's to report; each other property is its own.
        errors, states, seconds, _ = spin.run(end_states=False, shortest=shortest)
        return errors, states, seconds, spin
    errors, states, seconds, _ = spin.run(shortest=shortest)
    if errors:
        return errors, states, seconds, spin
    cycle_errors, cycle_states, cycle_seconds, _ = Spin(work, defines).run(cycles=True)
    return cycle_errors, states + cycle_states, seconds + cycle_seconds, spin


def verify_properties(work):
    print("the protocol of sigexit, over every interleaving of the model (model/sigexit.pml):")
    failed = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        jobs = [(name, says, pool.submit(check, work, name, switch)) for name, says, switch in PROPERTIES]
        for name, says, job in jobs:
            errors, states, seconds, _ = job.result()
            verdict = "holds" if errors == 0 else "FAILS"
            failed |= errors != 0
            print(f"  {name:24s} {verdict:6s} {states:9d} states {seconds:6.2f} s   {says}")
    return not failed


def verify_variant(work, variant, programs=()):
    """The variant's counterexample; with programs, the variant's program of each build run
    in it. True if the variant breaks no property."""
    switch, change = VARIANTS[variant]
    print(f"variant {variant}: {change}")
    for name, says, prop_switch in PROPERTIES:
        errors, states, seconds, spin = check(work, name, prop_switch, variant)
        if errors:
            print(f"breaks {name}: {says}")
            print(f"counterexample, found in {states} states, {seconds:.2f} s:")
            lines = spin.counterexample()
            print(timeline(lines))
            if prop_switch is None:
                print("        here every thread that is left waits for ever: the run never ends")
            for program in programs:
                run_variant(work, program, variant, lines)
            return False
    print("breaks no property")
    return True


def observer(events, killed, prefix, inherited, outside, status=255, written=0):
    """trace.pml: the events that the model must produce, in order, how the run ended (its
    exit status, 255 for none, and the lines that its output took), and the environment that
    the run had: how SIGUSR1 was handed over, and how many were sent from outside."""
    lines = [f"#define OBS_N {len(events)}", f"#define OBS_KILLED {1 if killed else 0}",
             f"#define OBS_STATUS {status}", f"#define OBS_WRITTEN {written}",
             f"#define OBS_ENVIRONMENT {INHERITED[inherited]}", f"#define OUTSIDE_MAX {outside}",
             "#define OUTPUT OUTPUT_WRITABLE"]  # the tracer reads the run's output
    if prefix:
        lines.append("#define OBSERVE_PREFIX")
    lines += [f"byte obs_thread[OBS_N + 1];", "byte obs_event[OBS_N + 1];", "bool obs_mask[OBS_N + 1];",
              "inline obs_init() {"]
    for i, (thread, event, mask, _) in enumerate(events):
        lines.append(f"    obs_thread[{i}] = {thread}; obs_event[{i}] = {event}; obs_mask[{i}] = {mask};")
    lines.append("}")
    return "\n".join(lines) + "\n"


# More events than any run of the model has: its deepest search is 264 steps, a few of them
# each event. A traced run is checked whole up to this length, and beyond it only in part.
OBSERVED_MAX = 300


def producible(work, events, run, prefix=False):
    killed, inherited, outside, status, written = run
    pml = observer(events, killed, prefix, inherited, outside, status, written)
    errors, _, _, _ = Spin(work, ["OBSERVE"], pml).run(end_states=False)
    return errors > 0


def replay(work, trace, label, line=None):
    """True if the model can produce the run; else says where they part. The tracer's JSON
    may say how the parent handed SIGUSR1 over ("sigusr1"); by default, untouched. The sends
    from outside are the timeline's own. With line, the build's, each line printed must be it;
    and standard error must be empty."""
    try:
        events = observed(trace)
    except ValueError as e:
        print(f"  {label}: the model cannot produce this run: {e}")
        return False
    wrong = [printed for printed in trace["output"].splitlines(keepends=True) if line and printed != line]
    if wrong or trace.get("error_output"):
        what = f"it printed {wrong[0]!r}, not {line!r}" if wrong else f"it wrote {trace['error_output']!r} to " \
            "standard error, where the model writes nothing"
        print(f"  {label}: the model cannot produce this run: {what}")
        return False
    status = trace["exit_status"] if trace["exit_status"] is not None else 255
    run = (trace["signal"] is not None, trace.get("sigusr1", "untouched"), outside_signals(trace), status,
           trace["output"].count("\n"))
    # A run longer than any of the model's cannot be the model's; where they part is found
    # among its first events (Spin limits the text of the observer's inline).
    whole = len(events) <= OBSERVED_MAX
    if whole and producible(work, events, run):
        return True
    # The longest beginning of the run that the model can produce.
    good, bad = 0, (len(events) if whole else OBSERVED_MAX) + 1
    while bad - good > 1:
        mid = (good + bad) // 2
        if producible(work, events[:mid], run, prefix=True):
            good = mid
        else:
            bad = mid
    if not whole and good == OBSERVED_MAX:
        print(f"  {label}: the model cannot produce this run: its {len(events)} events are more than any run "
              f"of the model has, and its first {OBSERVED_MAX} are a beginning of one")
    elif good < len(events):
        e = events[good][3]
        print(f"  {label}: the model cannot produce this run; they part at {e['us']:.1f} us, the run's "
              f"event {good + 1} of {len(events)}: {e['thread']} ({e['sigusr1']}) {e['event']}")
    else:
        end = trace["outcome"] if trace["exit_status"] is None else f"exit status {trace['exit_status']}"
        print(f"  {label}: the model produces every event of this run, but not its end: {end}, with "
              f"{trace['output'].count(chr(10))} lines written")
    return False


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
    print(f"\nthe real program, traced ({runs} runs and {len(ENVIRONMENTS)} environments, {traced:.1f} s), "
          "replayed against the model:")
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        accepted = list(pool.map(lambda ct: replay(work, ct[1], ct[0][0], Program(tracer).line), zip(cases, traces)))
    for i, ((label, _, _), ok, trace) in enumerate(zip(cases, accepted, traces)):
        if i < runs and ok:
            continue  # a plain run that the model produces
        print(f"  {label:44s} {'accepted' if ok else 'REJECTED'}   {trace['outcome']}")
    plain = accepted[:runs]
    print(f"  {sum(plain)} of {runs} runs accepted ({time.monotonic() - started:.1f} s)")
    return all(accepted)


def main():
    parser = argparse.ArgumentParser(prog="verify.py", description="Checks sigexit's protocol with Spin.")
    parser.add_argument("--tracer", action="append", default=[],
                        help="sigexit_trace of a build, to replay traced runs against the model and to make the "
                        "model's runs (repeated: each build)")
    parser.add_argument("--simulations", type=int, default=2000,
                        help="runs to draw from the model and make with the program (2000)")
    parser.add_argument("--seed", type=int, help="the first seed of the runs drawn from the model (printed; by "
                        "default a new one each time)")
    parser.add_argument("--real", action="store_true",
                        help="with --variant: run the variant's program in the counterexample")
    parser.add_argument("--runs", type=int, default=20, help="normal runs to trace and replay (20)")
    parser.add_argument("--variant", choices=sorted(VARIANTS), help="check a broken variant instead")
    parser.add_argument("--replay", nargs="+", metavar="FILE", help="replay these traced runs (JSON) alone")
    parser.add_argument("--made-only", action="store_true",
                        help="only the model's runs made by the program (of SIGEXIT_PROGRAM, if set)")
    parser.add_argument("--depth", type=int, default=Spin.depth, help="the most steps of a search's path (100000)")
    parser.add_argument("--properties", action="store_true", help="list the properties' names, one a line, and stop")
    args = parser.parse_args()
    check_events()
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
    if args.simulations < 0:
        parser.error("--simulations must not be negative")
    if args.real and not (args.variant and args.tracer):
        parser.error("--real needs --variant and --tracer")
    if args.made_only and not args.tracer:
        parser.error("--made-only needs --tracer")
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(2), "little") + 1
    programs = [Program(t) for t in args.tracer]
    Spin.depth = args.depth

    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="sigexit-verify-") as work:
        if args.variant:
            return 0 if verify_variant(work, args.variant, programs if args.real else ()) else 1
        if args.replay:
            ok = True
            for path in args.replay:
                try:
                    with open(path) as f:
                        trace = json.load(f)
                except (OSError, ValueError) as e:
                    sys.exit(f"verify: {path}: not a traced run's JSON: {e}")
                accepted = replay(work, trace, path)
                print(f"  {path}: {'accepted' if accepted else 'rejected'}")
                ok &= accepted
            return 0 if ok else 1
        ok = args.made_only or verify_properties(work)
        if programs and args.runs + len(ENVIRONMENTS) > 0 and not args.made_only:
            ok &= verify_runs(work, programs[0].tracer, args.runs)
        if programs and args.simulations > 0:
            ok &= verify_model_runs(work, programs, args.simulations, args.seed)
    print(f"\n{'every check holds' if ok else 'a check FAILED'}: {time.monotonic() - started:.1f} s in all")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
