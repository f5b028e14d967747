#!/usr/bin/env python3
"""Checks sigexit's protocol with Spin: `make verify`.

    verify.py --tracer PATH... [--runs N] [--simulations N]
                                             every property; traced runs replayed; the model's
                                             runs made by the program
    verify.py --variant NAME [--real --tracer PATH]
                                             the model with one step broken: its counterexample,
                                             and with --real the variant's program run in it
    verify.py --replay FILE...               can the model produce these traced runs (JSON)?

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
they part.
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
import threading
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
UNMODELLED_KINDS = {"begin", "reaped", "outside", "stuck"}
CODES = {name: n for n, (name, _, _) in EVENTS.items()}
# What a run of the model prints: its events, its notes for people, and when pthread_create
# stores each identifier (STORE T), for its schedule.
RUN_LINES = ("EV ", "NOTE ", "STORE ")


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
        return [line.strip() for line in out.splitlines() if line.strip().startswith(RUN_LINES)]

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
        if line.startswith("STORE "):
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
                run_variant(work, program, variant, lines, ends=prop_switch is not None)
            return False
    print("breaks no property")
    return True


def run_variant(work, program, variant, lines, ends):
    """The variant's program, made to follow the model's counterexample: its timeline, and
    what went wrong for real."""
    binary = program.variant(variant)
    if not os.access(binary, os.X_OK):
        sys.exit(f"verify: {binary} not found: the variants' programs are built with the tests (make build)")
    stack = variants.VARIANTS[variant].get("glibc_stack") if program.libc == "glibc" else None
    print(f"\nthe variant's program on {program.libc} ({os.path.relpath(binary)}), made to follow that run:")
    if any(LATE_STORE.search(line) for line in lines):
        print("  (the interposer stores the identifier that pthread_create makes where the model stores it: late)")
    if stack:
        print(f"  (with thread stacks of {stack >> 20} MiB, RLIMIT_STACK: {variants.VARIANTS[variant]['stack_why']})")
    trace = program.run(work, lines, ends=ends, binary=binary, stack=stack)
    at = parting(lines, trace)
    print(real_timeline(trace, at))
    if at is None:
        print("the program made the model's run, event for event, and ended as it ends")
    else:
        print(f"they part at the model's event {at + 1}: {part_words(lines, trace, at)}")
    print("what really happened:")
    for sentence in what_happened(trace):
        print(f"  {sentence}")


def observed(trace, strict=True):
    """A traced run (the tracer's JSON) as the model's events: (thread, event, mask). An event
    that the model does not know is an error, or, if not strict, the event None."""
    events = []
    for e in trace["timeline"]:
        if e["kind"] in UNMODELLED_KINDS or e.get("function") in UNMODELLED_FUNCTIONS:
            continue
        codes = [c for c, (_, _, fields) in EVENTS.items() if is_event(e, fields)]
        if len(codes) != 1 and strict:
            raise ValueError(f"an event that the model does not know: {e['thread']}: {e['event']}")
        thread = THREADS.index(e["thread"]) if e["thread"] in THREADS else None
        events.append((thread, codes[0] if len(codes) == 1 else None, 1 if e["sigusr1"] == "blocked" else 0, e))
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
    try:
        events = observed(trace)
    except ValueError as e:
        print(f"  {label}: the model cannot produce this run: {e}")
        return False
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

# The model's runs, made by the program ----------------------------------------------------
#
# A run of the model becomes a schedule for the interposer: each event the steps of the log
# that make it, on the same thread, in the same order; the model's notes of the environment
# become its moves. A call that does not block is its call and its result, one after the
# other; a wait is its call, and its return is the result, where the model puts it. The
# printer's deadline passes where the model times its wait out (an early deadline, or the
# last wait's), so that no run waits its two seconds. pthread_create stores the identifier
# at its result, which the schedule puts where the model stores it. The set-up steps that the
# model leaves out are named by no step, and run free.

# How the parent handed SIGUSR1 over, as the model's note says it and the tracer's --sigusr1.
HANDOVERS = {
    "the parent hands over SIGUSR1 blocked": "blocked",
    "the parent hands over SIGUSR1 ignored": "ignored",
    "the parent hands over SIGUSR1 blocked, and pending for the process": "pending",
    "the parent hands over SIGUSR1 blocked, and pending for the thread that execs": "pending-thread",
}
OUTSIDE_NOTE = "a SIGUSR1 from outside, sent to the process"
LATE_STORE = re.compile(r"pthread_create stores the (\w+)'s identifier in its slot only now")
LOG_KINDS = {"start": "start", "handler": "handler", "exit": "exit", "end": "end", "line": "puts"}


def handover(lines):
    """How the parent handed SIGUSR1 over in a run of the model."""
    return next((HANDOVERS[line[5:]] for line in lines if line[5:] in HANDOVERS), "untouched")


def model_events(lines):
    """A run of the model as the events that the tracer would show, and whether SIGUSR1's
    default action ended it."""
    events = [tuple(int(w) for w in line.split()[1:]) for line in lines if line.startswith("EV ")]
    return [e for e in events if e[1] != CODES["E_KILLED"]], any(e[1] == CODES["E_KILLED"] for e in events)


def schedule_of(lines, ends):
    """The interposer's schedule for a run of the model, one step a line. ends: the model's
    run ended (not every thread left waiting for ever); if not, the schedule ends with the
    process's end, which the program must then fail to reach."""
    steps = []
    for line in lines:
        if line.startswith("NOTE ") and line[5:] == OUTSIDE_NOTE:
            steps.append("outside sigusr1")
        if line.startswith("STORE "):
            steps.append("main done pthread_create")  # the identifier is stored as the call returns
        if not line.startswith("EV "):
            continue
        _, thread, event, _ = line.split()
        thread = THREADS[int(thread)]
        fields = EVENTS[int(event)][2]
        if fields is None:
            continue  # the default action ends the process: no step of the program's
        kind, fn = fields["kind"], fields.get("function")
        if int(event) == CODES["E_TIMED_OUT"]:
            steps.append("outside deadline")
        if kind == "call":
            steps.append(f"{thread} call {fn}")
            if fn != "pthread_create":  # whose result comes with its STORE
                steps.append(f"{thread} done {fn}")
        elif kind == "waits":
            steps.append(f"{thread} call {fn}")
        elif kind == "wakes":
            steps.append(f"{thread} done {fn}")
        else:
            steps.append(f"{thread} {LOG_KINDS[kind]}")
    if not ends:
        steps.append("main end")
    return "\n".join(steps) + "\n"


class Program:
    """A build of the program under the tracer: its C library, and, for a broken variant, the
    variant's binary from the same build tree."""

    def __init__(self, tracer):
        self.tracer = tracer
        self.build = os.path.dirname(os.path.dirname(os.path.abspath(tracer)))
        self.libc = "glibc"
        try:
            with open(os.path.join(self.build, "CMakeCache.txt")) as f:
                m = re.search(r"^SIGEXIT_LIBC:STRING=(\w+)$", f.read(), re.M)
                self.libc = m.group(1) if m else "glibc"
        except OSError:
            pass

    def variant(self, name):
        return os.path.join(self.build, "tests", "variants", name, "sigexit")

    def run(self, work, lines, ends=True, binary=None, stack=None):
        """The program made to follow the run of the model: the tracer's JSON of it."""
        fd, path = tempfile.mkstemp(dir=work, suffix=".schedule")
        with os.fdopen(fd, "w") as f:
            f.write(schedule_of(lines, ends))
        env = {**os.environ, "INTERPOSE_SCHEDULE": path}
        if binary:
            env["SIGEXIT_PROGRAM"] = binary
        limit = None
        if stack:
            import resource

            def limit():
                resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
        out = subprocess.run([self.tracer, "--json", "--sigusr1", handover(lines)], capture_output=True, text=True,
                             env=env, preexec_fn=limit, check=True).stdout
        os.unlink(path)
        return json.loads(out)


def parting(lines, trace):
    """None if the real run is the model's, event for event and in how it ended; else the
    index of the first event where they part (the length of the shorter, if one is the
    other's beginning)."""
    want, killed = model_events(lines)
    got = [(t, c, m) for t, c, m, _ in observed(trace, strict=False)]
    for i, (w, g) in enumerate(zip(want, got)):
        if w != g:
            return i
    if len(want) != len(got):
        return min(len(want), len(got))
    return None if killed == (trace["signal"] == 10) else len(want)


def part_words(lines, trace, at):
    """Where a real run parts from the model's: the event of each there."""
    want, killed = model_events(lines)
    got = observed(trace, strict=False)
    model = (f"{THREADS[want[at][0]]} {EVENTS[want[at][1]][1]}" if at < len(want)
             else "SIGUSR1's default action ends the process" if killed else "the run ends")
    stuck = [e for e in trace["timeline"] if e["kind"] == "stuck"]
    real = (f"{got[at][3]['thread']} {got[at][3]['event']}" if at < len(got)
            else stuck[0]["event"] if stuck else trace["outcome"])
    return f"the model: {model}; the program: {real}"


def real_timeline(trace, mark=None):
    """The real run's timeline as the tracer words it; the event at index mark (of the
    model's events) is marked with '>>'."""
    rows, n = [], 0
    for e in trace["timeline"]:
        if e["kind"] in ("begin", "reaped"):
            continue
        modelled = e["kind"] not in UNMODELLED_KINDS and e.get("function") not in UNMODELLED_FUNCTIONS
        here = modelled and n == mark
        n += modelled
        rows.append(f"  {'>>' if here else '  '}{e['us']:10.1f} us  {e['thread'] + ':':9s}{e['sigusr1']:8s} {e['event']}")
    rows.append(f"                   {trace['outcome']}")
    return "\n".join(rows)


SIGNALS = {6: "SIGABRT", 7: "SIGBUS", 9: "SIGKILL", 10: "SIGUSR1", 11: "SIGSEGV"}


def what_happened(trace):
    """The real run's failure, in words: a hang (which threads wait, and for what), a crash
    (the signal, and the call that never returned), the handler on a thread other than the
    victim, a send to a thread that is gone or that is none."""
    said = []
    timeline = [e for e in trace["timeline"] if e["kind"] not in ("begin", "reaped")]
    joined = set()
    for e in timeline:
        if e["kind"] == "handler" and e["thread"] != "victim":
            said.append(f"the handler ran on {e['thread']}, not on the victim")
        if e["kind"] == "wakes" and e.get("function") == "pthread_join":
            joined.add(e["target"])
        if e.get("function") == "pthread_kill" and e["kind"] == "call":
            if e.get("target") in joined:
                said.append(f"the killer sent to the {e['target']}, which main had already joined: its identifier "
                            "was no longer valid")
            elif e.get("target") not in THREADS:
                said.append("the killer sent to an identifier that is no thread's: the victim's was not there yet")
    stuck = next((e for e in timeline if e["kind"] == "stuck"), None)
    if stuck or trace["timed_out"]:
        if stuck:
            said.append(f"a hang: the run could not go on to step {stuck['args']['step']} ({stuck['args']['next']}); "
                        "the interposer ended it after 5 s without a step")
        else:
            said.append("a hang: the process was still running when the tracer killed it, "
                        f"{trace['timeline'][-1]['us'] / 1e6:.0f} s in")
        stuck = stuck or {"args": {}}
        last = {}
        for e in timeline:
            if e["thread"] in THREADS and e["kind"] not in UNMODELLED_KINDS:
                last[e["thread"]] = e
        for thread in THREADS:
            e = last.get(thread)
            if e is None:
                continue
            if e["kind"] == "waits":
                said.append(f"  {thread} waits in {e['event'].split(': waits')[0]}, since {e['us'] / 1000:.1f} ms")
            elif e["kind"] == "exit" or e["kind"] == "end":
                said.append(f"  {thread} has ended")
            elif thread in stuck["args"]:
                said.append(f"  {thread} is held by the schedule before its next event, {stuck['args'][thread]}")
            else:
                said.append(f"  {thread} runs: its last event was {e['event']}")
    elif trace["signal"] is not None:
        name = SIGNALS.get(trace["signal"], f"signal {trace['signal']}")
        unfinished = [e for e in timeline if e["kind"] == "call" and e.get("result") is None]
        where = f" inside {unfinished[-1]['thread']}'s {unfinished[-1]['event']}, which never returned" if unfinished else ""
        said.append(f"a crash: {name} ended the process{where}")
    if trace["output"].count("\n") > 1:
        said.append(f"the program printed {trace['output'].count(chr(10))} lines")
    if not said:
        said.append(f"nothing went wrong: {trace['outcome']}")
    return said


def simulate(folder, environment, seeds):
    """Runs of the model drawn by Spin's random simulation, one per seed: each its EV and NOTE
    lines. environment: how SIGUSR1 is handed over, as the model numbers it; whether SIGUSR1
    may come from outside; whether the printer's deadline may pass before the line."""
    parent, sender, early = environment
    os.makedirs(folder, exist_ok=True)
    shutil.copy(MODEL, folder)
    defines = [f"-DPARENT={parent}"] + ([] if sender else ["-DOUTSIDE_MAX=0"]) + ([] if early else ["-DLATE_DEADLINE"])
    runs = []
    for seed in seeds:
        out = subprocess.run(["spin", f"-n{seed}"] + defines + ["sigexit.pml"], cwd=folder, capture_output=True,
                             text=True, check=True).stdout
        runs.append(tuple(line.strip() for line in out.splitlines() if line.strip().startswith(RUN_LINES)))
    return runs


def draw_runs(work, simulations):
    """Distinct runs of the model, drawn in equal numbers for each environment: every parent,
    with and without SIGUSR1 from outside, with and without an early deadline (which, free to
    pass at any step, would otherwise end most runs before the line). (runs, simulations)"""
    environments = [(parent, sender, early) for parent in range(len(INHERITED)) for sender in (False, True)
                    for early in (False, True)]
    each = max(1, simulations // len(environments))
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        jobs = [pool.submit(simulate, os.path.join(work, f"draw-{i}"), environment,
                            range(1 + i * each, 1 + (i + 1) * each))
                for i, environment in enumerate(environments)]
        drawn = [run for job in jobs for run in job.result()]
    return sorted(set(drawn)), len(drawn)


MAX_FAILED = 5  # runs that the program does not make, before the rest are left untried
MAX_SHOWN = 2   # ... and how many of them are shown


def verify_model_runs(work, programs, simulations):
    started = time.monotonic()
    runs, drawn = draw_runs(work, simulations)
    print(f"\nruns drawn from the model ({drawn} simulations, {time.monotonic() - started:.1f} s), made by the "
          "program in their schedules:")
    ok = True
    for program in programs:
        started = time.monotonic()
        failed = []
        lock = threading.Lock()

        def make(lines):
            """The run made by the program, or None once enough have failed: a run that the
            program cannot make takes the interposer's 5 s to end."""
            with lock:
                if len(failed) >= MAX_FAILED:
                    return None
            trace = program.run(work, lines)
            at = parting(lines, trace)
            with lock:
                if at is not None:
                    failed.append((lines, trace, at))
            return at is None

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            made = list(pool.map(make, runs))
        tried = sum(m is not None for m in made)
        stopped = f"; stopped after {len(failed)} that it did not make" if tried < len(runs) else ""
        print(f"  {program.libc}: {sum(m is True for m in made)} of {tried} runs of the model made by the program "
              f"({len(runs)} distinct runs seen in {drawn} simulations{stopped}; {time.monotonic() - started:.1f} s)")
        for lines, trace, at in failed[:MAX_SHOWN]:
            print(f"  a run that the program did not make: they part at the model's event {at + 1}: "
                  f"{part_words(lines, trace, at)}")
            print("  the model's run:")
            print(timeline(lines))
            print("  the program's run:")
            print(real_timeline(trace, at))
        ok &= not failed
    return ok



def main():
    parser = argparse.ArgumentParser(prog="verify.py", description="Checks sigexit's protocol with Spin.")
    parser.add_argument("--tracer", action="append", default=[],
                        help="sigexit_trace of a build, to replay traced runs against the model and to make the "
                        "model's runs (repeated: each build)")
    parser.add_argument("--simulations", type=int, default=2000,
                        help="runs to draw from the model and make with the program (2000)")
    parser.add_argument("--real", action="store_true",
                        help="with --variant: run the variant's program in the counterexample")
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
    if args.simulations < 0:
        parser.error("--simulations must not be negative")
    if args.real and not (args.variant and args.tracer):
        parser.error("--real needs --variant and --tracer")
    programs = [Program(t) for t in args.tracer]
    Spin.depth = args.depth

    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="sigexit-verify-") as work:
        if args.variant:
            return 0 if verify_variant(work, args.variant, programs if args.real else ()) else 1
        if args.replay:
            ok = True
            for path in args.replay:
                with open(path) as f:
                    accepted = replay(work, json.load(f), path)
                print(f"  {path}: {'accepted' if accepted else 'rejected'}")
                ok &= accepted
            return 0 if ok else 1
        ok = verify_properties(work)
        if programs and args.runs + len(ENVIRONMENTS) > 0:
            ok &= verify_runs(work, programs[0].tracer, args.runs)
        if programs and args.simulations > 0:
            ok &= verify_model_runs(work, programs, args.simulations)
    print(f"\n{'every check holds' if ok else 'a check FAILED'}: {time.monotonic() - started:.1f} s in all")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
