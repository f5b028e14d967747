#!/usr/bin/env python3
"""Checks sigexit's protocol with Spin: `make verify`.

    verify.py --tracer PATH [--runs N]       every property, then traced runs replayed
    verify.py --variant NAME                 the model with one step broken: its counterexample
    verify.py --replay FILE...               can the model produce these traced runs (JSON)?

Each property is checked over every interleaving of the model (sigexit.pml, beside this
file) and printed with "holds", the states Spin explored and the time it took. A variant
must break a property: its counterexample is printed as a timeline in the tracer's words,
and the exit status is 1. A replay builds an observer from a traced run and asks Spin for
a path of the model that produces exactly that run's events; one that the model cannot
produce fails, with the first event where the two part.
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

import variants  # beside this file: the broken variants, of the model and of the program

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = os.path.join(HERE, "sigexit.pml")
THREADS = ["main", "killer", "printer", "victim"]

# name, what it says, the model's switch; every_run_ends checks end states and cycles instead.
PROPERTIES = [
    ("handler_on_victim_only", "the handler runs only on the victim", "PROPERTY_HANDLER_ON_VICTIM"),
    ("one_untorn_line", "never more than one line, and never a torn one", "PROPERTY_ONE_UNTORN_LINE"),
    ("live_identifier", "the killer never sends to an identifier that is unknown or joined",
     "PROPERTY_LIVE_IDENTIFIER"),
    ("every_run_ends", "every run ends: no deadlock, and no cycle without progress", None),
    ("normal_run", "with no signal from outside and no early deadline: exactly one line, exit status 0",
     "PROPERTY_NORMAL_RUN"),
    ("outside_signal", "with a signal from outside: the normal run, or the default action before main "
     "blocks SIGUSR1", "PROPERTY_OUTSIDE_SIGNAL"),
]

# The broken variants, by name: the model's switch and what the variant does wrong. The
# same table gives the program's own variant of each (variants.py).
VARIANTS = {name: (v["switch"], v["about"]) for name, v in variants.VARIANTS.items()}

# The model's events, one table: the number and the name that sigexit.pml gives each (a
# check at every start holds the two against each other), the words in which a
# counterexample shows it, and the fields of the tracer's JSON event that it is. Nothing here
# reads the tracer's English.
EVENTS = {
    1: ("E_BLOCK", "pthread_sigmask(block, {10})", {"kind": "call", "function": "pthread_sigmask", "how": "block"}),
    2: ("E_UNBLOCK", "pthread_sigmask(unblock, {10})",
        {"kind": "call", "function": "pthread_sigmask", "how": "unblock"}),
    3: ("E_SIGACTION", "sigaction(10, sig_handler)", {"kind": "call", "function": "sigaction"}),
    4: ("E_INIT_READY", "sem_init(ready, 0)", {"kind": "call", "function": "sem_init", "sem": "ready"}),
    5: ("E_INIT_MESSAGE", "sem_init(message, 0)", {"kind": "call", "function": "sem_init", "sem": "message"}),
    6: ("E_CREATE_KILLER", "pthread_create(killer)", {"kind": "call", "function": "pthread_create", "target": "killer"}),
    7: ("E_CREATE_PRINTER", "pthread_create(printer)",
        {"kind": "call", "function": "pthread_create", "target": "printer"}),
    8: ("E_CREATE_VICTIM", "pthread_create(victim)", {"kind": "call", "function": "pthread_create", "target": "victim"}),
    9: ("E_JOIN_KILLER", "pthread_join(killer): waits", {"kind": "waits", "function": "pthread_join", "target": "killer"}),
    10: ("E_JOINED_KILLER", "pthread_join(killer) returns 0",
         {"kind": "wakes", "function": "pthread_join", "target": "killer", "result": 0}),
    11: ("E_JOIN_VICTIM", "pthread_join(victim): waits", {"kind": "waits", "function": "pthread_join", "target": "victim"}),
    12: ("E_JOINED_VICTIM", "pthread_join(victim) returns 0",
         {"kind": "wakes", "function": "pthread_join", "target": "victim", "result": 0}),
    13: ("E_JOIN_PRINTER", "pthread_join(printer): waits",
         {"kind": "waits", "function": "pthread_join", "target": "printer"}),
    14: ("E_JOINED_PRINTER", "pthread_join(printer) returns 0",
         {"kind": "wakes", "function": "pthread_join", "target": "printer", "result": 0}),
    15: ("E_END", "the process begins to exit", {"kind": "end"}),
    16: ("E_START", "starts", {"kind": "start"}),
    17: ("E_WAIT_READY", "sem_wait(ready): waits", {"kind": "waits", "function": "sem_wait", "sem": "ready"}),
    18: ("E_WOKEN_READY", "sem_wait(ready) returns 0",
         {"kind": "wakes", "function": "sem_wait", "sem": "ready", "result": 0}),
    19: ("E_KILL", "pthread_kill(victim, 10)", {"kind": "call", "function": "pthread_kill", "target": "victim"}),
    20: ("E_EXIT", "pthread_exit", {"kind": "exit", "how": "pthread_exit", "in_handler": False}),
    21: ("E_CLOCK", "timespec_get(TIME_UTC)", {"kind": "call", "function": "timespec_get"}),
    22: ("E_WAIT_MESSAGE", "sem_timedwait(message): waits",
         {"kind": "waits", "function": "sem_timedwait", "sem": "message"}),
    23: ("E_WOKEN_MESSAGE", "sem_timedwait(message) returns 0",
         {"kind": "wakes", "function": "sem_timedwait", "sem": "message", "result": 0}),
    24: ("E_TIMED_OUT", "sem_timedwait(message) returns -1: the deadline has passed",
         {"kind": "wakes", "function": "sem_timedwait", "sem": "message", "result": -1}),
    25: ("E_LINE", "puts(print_buffer): the line", {"kind": "line"}),
    26: ("E_POST_READY", "sem_post(ready)", {"kind": "call", "function": "sem_post", "sem": "ready"}),
    27: ("E_HANDLER", "enters sig_handler", {"kind": "handler"}),
    28: ("E_POST_MESSAGE", "in the handler: sem_post(message)",
         {"kind": "call", "function": "sem_post", "sem": "message", "in_handler": True}),
    29: ("E_EXIT_HANDLER", "pthread_exit inside the handler: the thread ends here",
         {"kind": "exit", "how": "pthread_exit", "in_handler": True}),
    30: ("E_KILLED", "takes SIGUSR1, whose default action ends the process", None),
}
# What the tracer shows that the model leaves out: the unwinder's binding and stdout's buffer
# (set-up steps of main that no other thread sees), and the tracer's own entries.
UNMODELLED_FUNCTIONS = {"backtrace", "setvbuf"}
UNMODELLED_KINDS = {"begin", "reaped"}


def field(event, key):
    """A field of a tracer's JSON event: its own, or one of its call's arguments."""
    return event[key] if key in event else event.get("args", {}).get(key)


def is_event(event, fields):
    return fields is not None and all(field(event, k) == v for k, v in fields.items())


def check_event_numbers():
    """sigexit.pml names each event with a #define E_NAME NUMBER: the same as the table's."""
    with open(MODEL) as f:
        defined = {int(n): name for name, n in re.findall(r"^#define (E_[A-Z_]+) +(\d+)", f.read(), re.M)}
    table = {n: name for n, (name, _, _) in EVENTS.items()}
    if defined != table:
        differ = sorted(set(defined.items()) ^ set(table.items()))
        sys.exit(f"verify.py: the event numbers of {MODEL} and of this file's table differ: {differ}")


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

    def run(self, cycles=False, end_states=True, shortest=False):
        """Verifies; returns (errors, states, seconds, pan's output). The shortest search finds
        the shortest counterexample, for people to read."""
        started = time.monotonic()
        self._call(["spin", "-a"] + self.defines + ["sigexit.pml"])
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
        return [line.strip() for line in out.splitlines() if line.strip().startswith(("EV ", "NOTE "))]

    def _call(self, argv):
        r = subprocess.run(argv, cwd=self.dir, capture_output=True, text=True)
        if r.returncode != 0 and argv[0] != "./pan":
            sys.exit(f"verify: {' '.join(argv)} failed:\n{r.stdout}{r.stderr}")
        return r.stdout


def check(work, name, switch, variant=None):
    """One property over every interleaving: (errors, states, seconds, the Spin that ran)."""
    defines = ([switch] if switch else []) + ([VARIANTS[variant][0]] if variant else [])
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


def timeline(lines):
    """The counterexample as the tracer would print it: step, thread, SIGUSR1, event."""
    rows = []
    step = 0
    for line in lines:
        if line.startswith("NOTE "):
            rows.append(f"        {line[5:]}")
            continue
        _, thread, event, mask = line.split()
        step += 1
        words = EVENTS[int(event)][1]
        rows.append(f"  {step:4d}  {THREADS[int(thread)] + ':':9s}{'blocked' if mask == '1' else 'open':8s} {words}")
    return "\n".join(rows)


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


def verify_variant(work, variant):
    switch, change = VARIANTS[variant]
    print(f"variant {variant}: {change}")
    for name, says, prop_switch in PROPERTIES:
        errors, states, seconds, spin = check(work, name, prop_switch, variant)
        if errors:
            print(f"breaks {name}: {says}")
            print(f"counterexample, found in {states} states, {seconds:.2f} s:")
            print(timeline(spin.counterexample()))
            if prop_switch is None:
                print("        here every thread that is left waits for ever: the run never ends")
            return False
    print("breaks no property")
    return True


def observed(trace):
    """A traced run (the tracer's JSON) as the model's events: (thread, event, mask)."""
    events = []
    for e in trace["timeline"]:
        if e["kind"] in UNMODELLED_KINDS or e.get("function") in UNMODELLED_FUNCTIONS:
            continue
        codes = [c for c, (_, _, fields) in EVENTS.items() if is_event(e, fields)]
        if len(codes) != 1:
            raise ValueError(f"an event that the model does not know: {e['thread']}: {e['event']}")
        events.append((THREADS.index(e["thread"]), codes[0], 1 if e["sigusr1"] == "blocked" else 0, e))
    return events


# How the parent handed over SIGUSR1, as the model numbers it (its init).
INHERITED = {"untouched": 0, "blocked": 1, "ignored": 2, "pending": 3, "pending-thread": 4}


def observer(events, killed, prefix, inherited, outside):
    """trace.pml: the events that the model must produce, in order, and the environment
    that the run had: how SIGUSR1 was handed over, and how many were sent from outside."""
    lines = [f"#define OBS_N {len(events)}", f"#define OBS_KILLED {1 if killed else 0}",
             f"#define OBS_ENVIRONMENT {INHERITED[inherited]}", f"#define OUTSIDE_MAX {outside}"]
    if prefix:
        lines.append("#define OBSERVE_PREFIX")
    lines += [f"byte obs_thread[OBS_N + 1];", "byte obs_event[OBS_N + 1];", "bool obs_mask[OBS_N + 1];",
              "inline obs_init() {"]
    for i, (thread, event, mask, _) in enumerate(events):
        lines.append(f"    obs_thread[{i}] = {thread}; obs_event[{i}] = {event}; obs_mask[{i}] = {mask};")
    lines.append("}")
    return "\n".join(lines) + "\n"


def producible(work, events, run, prefix=False):
    killed, inherited, outside = run
    pml = observer(events, killed, prefix, inherited, outside)
    errors, _, _, _ = Spin(work, ["OBSERVE"], pml).run(end_states=False)
    return errors > 0


def replay(work, trace, label):
    """True if the model can produce the run; else says where they part. The tracer's JSON
    may say how the run was started ("sigusr1", "outside_signals"); by default, as it is."""
    events = observed(trace)
    run = (trace["signal"] is not None, trace.get("sigusr1", "untouched"),
           trace.get("outside_signals", 0))
    if producible(work, events, run):
        return True
    # The longest beginning of the run that the model can produce.
    good, bad = 0, len(events) + 1
    while bad - good > 1:
        mid = (good + bad) // 2
        if producible(work, events[:mid], run, prefix=True):
            good = mid
        else:
            bad = mid
    if good < len(events):
        e = events[good][3]
        print(f"  {label}: the model cannot produce this run; they part at {e['us']:.1f} us, the run's "
              f"event {good + 1} of {len(events)}: {e['thread']} ({e['sigusr1']}) {e['event']}")
    else:
        print(f"  {label}: the model produces every event of this run, but not its end: {trace['outcome']}")
    return False


# The environments that a parent can hand the program, traced as well as the plain runs.
# The killer is held back 0.3 s, so that the signal sent after 0.15 s lands during the spin.
ENVIRONMENTS = [
    ("SIGUSR1 inherited blocked", ["--sigusr1", "blocked"], {}),
    ("SIGUSR1 pending at the start", ["--sigusr1", "pending"], {}),
    ("SIGUSR1 sent from outside during the spin", ["--send-sigusr1", "0.15"], {"INTERPOSE_DELAY": "killer:300"}),
]


def trace_once(tracer, args, env):
    out = subprocess.run([tracer, "--json"] + args, capture_output=True, text=True, env={**os.environ, **env},
                         check=True).stdout
    trace = json.loads(out)
    # What the tracer was asked to do, for the observer.
    if "--sigusr1" in args:
        trace["sigusr1"] = args[args.index("--sigusr1") + 1]
    trace["outside_signals"] = 1 if "--send-sigusr1" in args else 0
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
        accepted = list(pool.map(lambda ct: replay(work, ct[1], ct[0][0]), zip(cases, traces)))
    for (label, _, _), ok, trace in zip(cases, accepted, traces):
        if label.startswith("run ") and ok:
            continue
        print(f"  {label:44s} {'accepted' if ok else 'REJECTED'}   {trace['outcome']}")
    plain = accepted[:runs]
    print(f"  {sum(plain)} of {runs} runs accepted ({time.monotonic() - started:.1f} s)")
    return all(accepted)


def main():
    parser = argparse.ArgumentParser(prog="verify.py", description="Checks sigexit's protocol with Spin.")
    parser.add_argument("--tracer", help="sigexit_trace, to replay traced runs against the model")
    parser.add_argument("--runs", type=int, default=20, help="normal runs to trace and replay (20)")
    parser.add_argument("--variant", choices=sorted(VARIANTS), help="check a broken variant instead")
    parser.add_argument("--replay", nargs="+", metavar="FILE", help="replay these traced runs (JSON) alone")
    parser.add_argument("--depth", type=int, default=Spin.depth, help="the most steps of a search's path (100000)")
    args = parser.parse_args()
    check_event_numbers()
    if shutil.which("spin") is None:
        sys.exit("verify: spin not found: make deps, or apt-get install spin")
    if args.runs < 0:
        parser.error("--runs must not be negative")
    if args.depth < 1:
        parser.error("--depth must be positive")
    Spin.depth = args.depth

    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="sigexit-verify-") as work:
        if args.variant:
            return 0 if verify_variant(work, args.variant) else 1
        if args.replay:
            ok = True
            for path in args.replay:
                with open(path) as f:
                    accepted = replay(work, json.load(f), path)
                print(f"  {path}: {'accepted' if accepted else 'rejected'}")
                ok &= accepted
            return 0 if ok else 1
        ok = verify_properties(work)
        if args.tracer and args.runs + len(ENVIRONMENTS) > 0:
            ok &= verify_runs(work, args.tracer, args.runs)
    print(f"\n{'every check holds' if ok else 'a check FAILED'}: {time.monotonic() - started:.1f} s in all")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
