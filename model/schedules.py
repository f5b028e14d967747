"""The model's runs on the real program, for verify.py: a run of the model turned into a
schedule that the interposer holds the program to (INTERPOSE_SCHEDULE, see
interposer/interpose.hpp), the program run in it under the tracer, the two runs compared,
and what went wrong for real, in words. Runs are drawn from the model with Spin's random
simulation; a broken variant's counterexample is run on the variant's own program.
"""

import concurrent.futures
import ctypes
import fcntl
import glob
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import variants  # beside this file: the broken variants, of the model and of the program
from events import (ARGUMENTS, BUFSIZ, CODES, DEFINES, EVENTS, INHERITED, MODEL, NAMES, RUN_LINES, SPIN_AFTER,
                    THREADS, UNMODELLED_ARGUMENTS, UNMODELLED_FUNCTIONS, UNMODELLED_KINDS, VALUES, event_tokens, field,
                    observed, run_line, step, timeline, use_build, with_signal)

# The model's runs, made by the program ----------------------------------------------------
#
# A run of the model becomes a schedule for the interposer: each event the steps of the log
# that make it, on the same thread, in the same order; the model's notes of the environment
# become its moves. A call that does not block is its call and its result, one after the
# other; a wait is its call, and its return is the result, where the model puts it. The
# printer's deadline passes where the model times its wait out (an early deadline, or the
# last wait's), so that no run waits its two seconds. pthread_create stores the identifier
# at its result, which the schedule puts where the model stores it. The set-up steps that the
# model leaves out are named by no step, and run free. The tracer's events are in the log's
# words, and so are a schedule's steps: each is an event's thread, kind and function.


def notes(lines):
    """A run of the model's notes: (what, number or None)."""
    return [tuple(rest) for tag, *rest in map(run_line, lines) if tag == "NOTE"]


def handover(lines):
    """How the parent handed SIGUSR1 over in a run of the model, by the tracer's name for it."""
    number = next((n for what, n in notes(lines) if what == "PARENT"), INHERITED["untouched"])
    return next(name for name, n in INHERITED.items() if n == number)


def output_full(lines):
    """Whether a run of the model had its standard output full, so that no write succeeds."""
    return any(what == "STDOUT_FULL" for what, _ in notes(lines))


def failing_call(lines):
    """The call that fails in a run of the model: (function, N, thread, whether it is that
    thread's only call of the function in the run), N its number among the run's calls of
    that function, counting from 1 in all threads; or None. The model notes a failure (NOTE
    FAIL) right after the event of its call."""
    calls, at = [], None
    for tag, *rest in map(run_line, lines):
        if tag == "NOTE" and rest[0] == "FAIL":
            at = len(calls) - 1
        if tag != "EV":
            continue
        fields = EVENTS[NAMES[rest[1]]]
        if fields and fields["kind"] == "call":
            calls.append((fields["function"], THREADS[rest[0]]))
    if at is None:
        return None
    fn, thread = calls[at]
    return fn, sum(c[0] == fn for c in calls[:at + 1]), thread, calls.count((fn, thread)) == 1


def fault_environment(lines):
    """The interposer's setting that makes the model's failing call fail in the program, as
    a dict for the program's environment: empty for a run with no failure. The interposer
    numbers a call as it is entered, and threads that run at once enter in any order: the
    one call of a function that a thread makes is named by its thread (fail:NAME:T), a call
    of one that a thread makes more than once (only main, the printer and the victim do, each
    a function of its own) by its number (fail:NAME:N)."""
    failing = failing_call(lines)
    if not failing:
        return {}
    fn, n, thread, only = failing
    return {"INTERPOSE_FAULTS": f"fail:{fn}:{thread}" if only else f"fail:{fn}:{n}"}


def holding_step(lines):
    """The schedule's last step: the process's end on the thread of the model's last event, a
    step never reached (that thread ends the process, by exit or _Exit, or waits for ever),
    which holds every other thread where it is while the process ends, as in the model,
    where nothing comes after the end."""
    last = [rest[0] for tag, *rest in map(run_line, lines) if tag == "EV"]
    return step(THREADS[last[-1]], "end") + "\n" if last else ""


def failed_events(lines):
    """The indices (among model_events) of the model's events that are calls made to fail."""
    failed, n = set(), -1
    for tag, *rest in map(run_line, lines):
        if tag == "EV" and rest[1] != CODES["E_KILLED"]:
            n += 1
        if tag == "NOTE" and rest[0] == "FAIL":
            failed.add(n)
    return failed


def fail_steps(steps, thread, fn, waits):
    """The schedule's steps of a call made to fail, which the steps already hold the call of
    (and, for one that does not wait, its result): the interposer's failure comes between."""
    if not waits and fn != "pthread_create":
        steps.insert(len(steps) - 1, step(thread, "fail", fn))
    else:
        steps += [step(thread, "fail", fn), step(thread, "done", fn)]


def model_events(lines):
    """A run of the model as the events that the tracer would show, and whether SIGUSR1's
    default action ended it."""
    events = [tuple(rest) for tag, *rest in map(run_line, lines) if tag == "EV"]  # (thread, event, mask, value)
    return [e for e in events if e[1] != CODES["E_KILLED"]], any(e[1] == CODES["E_KILLED"] for e in events)


def schedule_of(lines):
    """The interposer's schedule for a run of the model, one step a line (holding_step adds
    its last)."""
    # Every function that the model has is ordered: a call of one where the model has none
    # is a step that the program makes and the model does not.
    steps = [f"ordered {fn}" for fn in sorted({f["function"] for f in EVENTS.values() if f and "function" in f})]
    last = {}  # each thread's last event
    for tag, *rest in map(run_line, lines):
        if tag == "NOTE" and rest[0] == "OUTSIDE":
            steps.append(step("outside", "sigusr1"))
        if tag == "NOTE" and rest[0] == "DEADLINE":
            steps.append(step("outside", "deadline"))
        if tag == "STORE":
            steps.append(step("main", "done", "pthread_create"))  # the identifier is stored as the call returns
        if tag == "NOTE" and rest[0] == "FAIL":
            fail_steps(steps, thread, fields.get("function"), fields.get("waits"))
        if tag != "EV":
            continue
        thread, event = THREADS[rest[0]], rest[1]
        fields = EVENTS[NAMES[event]]
        if fields is None:
            continue  # the default action ends the process: no step of the program's
        kind, fn = fields["kind"], fields.get("function")
        if kind == "handler" and last.get(thread) == CODES[SPIN_AFTER]:
            steps.append(step(thread, "handler", "spin"))  # the thread runs on into its spin, making no call
            continue
        last[thread] = event
        if kind == "call":
            steps.append(step(thread, "call", fn))
            if not fields.get("waits") and fn != "pthread_create":  # whose result comes with its STORE
                steps.append(step(thread, "done", fn))
        else:
            steps.append(step(thread, kind, fn))
    return "\n".join(steps) + "\n"


# prctl(2)'s PR_SET_PDEATHSIG, for a child that is to end with the thread that started it.
LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def ends_with_its_starter():
    """In a child between fork and exec: it is killed when the thread that started it ends.
    The tracer ends so with make verify, and the program with the tracer (harness/run.cpp):
    nothing of a run outlives make verify, however that ends."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)

# What makes a row of the table of breaks into its program, in a build tree.
BREAKS_BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "breaks", "build.sh")


class Program:
    """A build of the program under the tracer: its C library, and, for a broken variant, the
    variant's binary from the same build tree."""

    def __init__(self, tracer):
        self.tracer = tracer
        self.build = os.path.dirname(os.path.dirname(os.path.abspath(tracer)))
        # The line that the program prints, as the build has it from the target's <signal.h>.
        path = os.path.join(self.build, "expected-line")
        try:
            with open(path) as f:
                self.line = f.read()
        except OSError as e:
            sys.exit(f"verify: {path}: the build's line cannot be read ({e.strerror}): configure the build again")
        use_build(self.build)
        self.libc = "glibc"
        try:
            with open(os.path.join(self.build, "CMakeCache.txt")) as f:
                m = re.search(r"^SIGEXIT_LIBC:STRING=(\w+)$", f.read(), re.M)
                self.libc = m.group(1) if m else "glibc"
        except OSError:
            pass

    def variant(self, name):
        """The variant's program, made in this build tree from the program's source as it is."""
        made = subprocess.run(["bash", BREAKS_BUILD, self.build, name], stdout=subprocess.PIPE, text=True)
        if made.returncode != 0:
            sys.exit(f"verify: the program of the variant {name} cannot be made in {os.path.relpath(self.build)}")
        return made.stdout.strip()

    def run(self, work, lines, binary=None, stack=None, stdout="terminal"):
        """The program made to follow the run of the model: the tracer's JSON of it. stdout: a
        terminal or a pipe, where the model's output is writable."""
        fd, path = tempfile.mkstemp(dir=work, suffix=".schedule")
        with os.fdopen(fd, "w") as f:
            f.write(schedule_of(lines) + holding_step(lines))
        env = {**os.environ, "INTERPOSE_SCHEDULE": path, **fault_environment(lines)}
        if binary:
            env["SIGEXIT_PROGRAM"] = binary
        def start():
            ends_with_its_starter()
            if stack:
                resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
        output = ["--stdout", "full" if output_full(lines) else stdout]
        r = subprocess.run([self.tracer, "--json", "--sigusr1", handover(lines)] + output, capture_output=True,
                           text=True, env=env, preexec_fn=start)
        if r.returncode != 0:
            sys.exit(f"verify: {self.tracer} failed (status {r.returncode}) in the schedule {path}:\n{r.stderr}")
        os.unlink(path)
        return json.loads(r.stdout)


def argument_differs(want, entry, clocks, line):
    """What of a real event differs from the model's, which is the same event: an argument
    that the model fixes, or the value that the model gives it (a status, the text printed,
    the deadline); None if nothing does. clocks: each thread's last clock read, in ns."""
    name = NAMES[want[1]]
    thread, value = THREADS[want[0]], want[3]
    words = f"{thread}'s {event_tokens(name, arguments=False)}"
    for key, fixed in ARGUMENTS.get(name, {}).items():
        fixed = with_signal(fixed)
        if str(field(entry, key)) != fixed:
            return f"the argument {key} of {words}: the model's {fixed}, the program's {field(entry, key)}"
    if name == "E_CLOCK":
        clocks[thread] = entry.get("calendar_ns", 0)
    what = VALUES.get(name)
    if what == "status" and entry.get("result") != value:
        return f"the {thread}'s status at {words}: the model's {value}, the program's {entry.get('result')}"
    if what == "text":
        text = line.rstrip("\n") if value == DEFINES["MESSAGE"] else ""
        if str(field(entry, "bytes")) != str(len(text)):
            return f"the text that {words} is given: the model's {text!r}, {len(text)} bytes; the program's, " \
                   f"{field(entry, 'bytes')} bytes"
    if what == "deadline":
        after = entry.get("calendar_ns", 0) - clocks.get(thread, 0)
        if after != value * 1000000000:
            return f"the deadline of {words}: the model's {value} s after the clock read, the program's " \
                   f"{after / 1e9:.9f} s"
    return None


def failure_differs(want, entry, fails):
    """Whether the real call failed where the model's call fails, and only there: in words,
    or None."""
    if bool(entry.get("failed")) == fails:
        return None
    words = f"{THREADS[want[0]]}'s {event_tokens(NAMES[want[1]])}"
    return f"{words}: the model's call {'fails' if fails else 'does not fail'}, the program's " \
           f"{'did' if entry.get('failed') else 'did not'}"


def quick_exit(lines):
    """The status with which a run of the model ends the process by _Exit, or None."""
    return next((n for what, n in notes(lines) if what == "QUICK_EXIT"), None)


def setup_differs(trace, libc):
    """What of the set-up call that the model leaves out differs from what the program fixes:
    (the number of the model's events before it, an argument of setvbuf, in words), or None."""
    at = 0
    for e in trace["timeline"]:
        if e["kind"] == "call" and e.get("function") == "setvbuf":
            fixed = {**UNMODELLED_ARGUMENTS["setvbuf"], "size": str(BUFSIZ[libc])}
            for key, value in fixed.items():
                if str(field(e, key)) != value:
                    return at, f"the argument {key} of main's setvbuf: {value} as the program fixes it, the " \
                               f"program's {field(e, key)}"
        at += e["kind"] not in UNMODELLED_KINDS and e.get("function") not in UNMODELLED_FUNCTIONS
    return None


def parting(lines, trace, line, libc="glibc"):
    """None if the real run is the model's in everything: event for event, each with the
    arguments and the value that the model gives it, and in how it ended (the signal that
    ended it, or the exit status), with the same text printed. Else (at, why): the index of
    the first event where they part (the length of the shorter, if one is the other's
    beginning; the number of events, if they part in how the run ended or in its output),
    and what differs there, in words (None when the events themselves differ)."""
    want, killed = model_events(lines)
    got = observed(trace, strict=False)
    # The interposer ends a run at once at a call that is not its thread's next step, and
    # the other threads are then cut wherever they were: the run parts where that thread's
    # own steps part from the model's, not where the cut happened to fall.
    unexpected = next((e for e in trace["timeline"] if e["kind"] == "unexpected"), None)
    if unexpected is not None and unexpected["thread"] in THREADS:
        thread = THREADS.index(unexpected["thread"])
        theirs = [i for i, w in enumerate(want) if w[0] == thread]
        made = [g for g in got if g[0] == thread]
        for n, i in enumerate(theirs):
            if n >= len(made) or made[n][:3] != want[i][:3]:
                return i, None
    # setvbuf, which the model leaves out, where it came among the events.
    setup = setup_differs(trace, libc)
    if setup is not None:
        return setup
    clocks = {}
    failed = failed_events(lines)
    for i, (w, g) in enumerate(zip(want, got)):
        if w[:3] != g[:3]:
            return i, None
        why = argument_differs(w, g[3], clocks, line) or failure_differs(w, g[3], i in failed)
        if why:
            return i, why
    if len(want) != len(got):
        return min(len(want), len(got)), None
    if killed != (trace["signal"] == signal.SIGUSR1):
        return len(want), None
    # What the output took: nothing at all, when it was full.
    printed = "".join(line if v == DEFINES["MESSAGE"] else "\n" for _, e, _, v in want if e == CODES["E_LINE"])
    printed = "" if output_full(lines) else printed
    if trace["output"] != printed:
        return len(want), f"the output: the model's run prints {printed!r}, the program printed {trace['output']!r}"
    status = next((v for _, e, _, v in want if e == CODES["E_END"]), quick_exit(lines))
    if status is not None and trace["exit_status"] != status:
        return len(want), f"the exit status: the model's {status}, the program's {trace['exit_status']}"
    if trace["error_output"] != "":
        return len(want), f"the standard error: the model's run writes nothing there, the program wrote " \
                          f"{trace['error_output']!r}"
    return None


def part_words(lines, trace, at, why=None):
    """Where a real run parts from the model's: the event of each there, or what differs."""
    if why:
        return why
    want, killed = model_events(lines)
    got = observed(trace, strict=False)
    model = (f"{THREADS[want[at][0]]} {event_tokens(NAMES[want[at][1]])}" if at < len(want)
             else "SIGUSR1's default action ends the process" if killed else "the run ends")
    stopped = [e for e in trace["timeline"] if e["kind"] in ("stuck", "unexpected")]
    unexpected = next((e for e in stopped if e["kind"] == "unexpected"), None)
    real = (f"{unexpected['thread']} {unexpected['event']}" if unexpected
            else f"{got[at][3]['thread']} {got[at][3]['event']}" if at < len(got)
            else f"{stopped[0]['thread']} {stopped[0]['event']}" if stopped else trace["outcome"])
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
        mask = e["sigusr1"] or "-"  # none for the tracer's own entries
        rows.append(f"  {'>>' if here else '  '}{e['us']:10.1f} us  {e['thread'] + ':':9s}{mask:8s} {e['event']}")
    rows.append(f"                   {trace['outcome']}")
    return "\n".join(rows)


def what_happened(trace, line):
    """The real run's failure, in words: a hang (which threads wait, and for what), a crash
    (the signal, and the call that never returned), the handler on a thread other than the
    victim, a send to a thread that is gone or that is none."""
    said = []
    timeline = [e for e in trace["timeline"] if e["kind"] not in ("begin", "reaped")]
    joined = set()
    for e in timeline:
        if e["kind"] == "handler" and e["thread"] != "victim":
            said.append(f"the handler ran on {e['thread']}, not on the victim")
        if e["kind"] == "done" and e.get("function") == "pthread_join":
            joined.add(e["target"])
        if e.get("function") == "pthread_kill" and e["kind"] == "call":
            if e.get("target") in joined:
                said.append(f"the killer sent to the {e['target']}, which main had already joined: its identifier "
                            "was no longer valid")
            elif e.get("target") not in THREADS:
                said.append("the killer sent to an identifier that is no thread's: the victim's was not there yet")
    stuck = next((e for e in timeline if e["kind"] == "stuck"), None)
    unexpected = next((e for e in timeline if e["kind"] == "unexpected"), None)
    if unexpected:
        said.append(f"the {unexpected['thread']} made {unexpected['args']['event']} where the model has its step "
                    f"{unexpected['args']['step']}, {unexpected['args']['next']}: the interposer ended the run at once")
    elif stuck or trace["timed_out"]:
        if stuck:
            said.append(f"a hang: the run could not go on to step {stuck['args']['step']} ({stuck['args']['next']}); "
                        "the interposer ended it after 5 s without a step")
        else:
            said.append("a hang: the process was still running when the tracer killed it, "
                        f"{trace['timeline'][-1]['us'] / 1e6:.0f} s in")
        turns, inside = (stuck or {}).get("turns", {}), (stuck or {}).get("inside", {})
        last = {}
        for e in timeline:
            if e["thread"] in THREADS and e["kind"] not in UNMODELLED_KINDS:
                last[e["thread"]] = e
        for thread in THREADS:
            e = last.get(thread)
            if e is None:
                continue
            if e.get("waits"):
                said.append(f"  {thread} waits in {e['function']}({e.get('sem') or e.get('target')}), "
                            f"since {e['us'] / 1000:.1f} ms")
            elif e["kind"] in ("exit", "return", "end"):
                said.append(f"  {thread} has ended")
            elif thread in inside:
                said.append(f"  {thread} is inside {inside[thread]}")
            elif thread in turns:
                said.append(f"  {thread} is held by the schedule before its next event, {turns[thread]}")
            else:
                said.append(f"  {thread} runs: its last event was {e['event']}")
    elif trace["signal"] is not None:
        name = next((s.name for s in signal.Signals if s == trace["signal"]), f"signal {trace['signal']}")
        unfinished = [e for e in timeline if e["kind"] == "call" and not e["waits"] and e.get("result") is None]
        where = f" inside {unfinished[-1]['thread']}'s {unfinished[-1]['event']}, which never returned" if unfinished else ""
        said.append(f"a crash: {name} ended the process{where}")
    if trace["output"].count("\n") > 1:
        said.append(f"the program printed {trace['output'].count(chr(10))} lines")
    for printed in trace["output"].splitlines(keepends=True):
        if printed != line:
            said.append(f"the program printed {printed!r}, not the message {line!r}")
    if not said:
        said.append(f"nothing went wrong: {trace['outcome']}")
    return said


def environment_defines(environment):
    """The model's switches for one environment: how SIGUSR1 is handed over, as the model numbers
    it; whether SIGUSR1 may come from outside; whether the printer's deadline may pass before the
    line; whether standard output is full; the call that may fail, if any."""
    parent, sender, early, full, fault = environment
    defines = [f"-DPARENT={parent}"] + ([] if sender else ["-DOUTSIDE_MAX=0"]) + ([] if early else ["-DLATE_DEADLINE"])
    defines.append(f"-DOUTPUT={DEFINES['OUTPUT_FULL'] if full else DEFINES['OUTPUT_WRITABLE']}")
    if fault:
        defines += [f"-DFAULT_THREAD={DEFINES[fault[0]]}", f"-DFAULT_EVENT={DEFINES[fault[1]]}"]
    return defines


# The calls that the model lets fail (FAIL in sigexit.pml), by thread and event: each is drawn
# in an environment of its own, in which that call alone may fail, once.
FAILING = [("MAIN", e) for e in ("E_BLOCK", "E_SIGACTION", "E_INIT_READY", "E_INIT_MESSAGE", "E_CREATE_KILLER",
                                 "E_CREATE_PRINTER", "E_CREATE_VICTIM", "E_JOIN_KILLER", "E_JOIN_VICTIM",
                                 "E_JOIN_PRINTER")] + \
          [("KILLER", e) for e in ("E_BLOCK", "E_WAIT_READY", "E_KILL")] + \
          [("PRINTER", e) for e in ("E_BLOCK", "E_CLOCK", "E_WAIT_MESSAGE")] + \
          [("VICTIM", e) for e in ("E_POST_READY", "E_UNBLOCK", "E_YIELD", "E_POST_MESSAGE")]


# The environments of the runs drawn: every parent, with and without SIGUSR1 from outside,
# with and without an early deadline (which, free to pass at any step, would otherwise end
# most runs before the line), with standard output writable and full; then each call
# that may fail, with SIGUSR1 untouched and none from outside, a pipe or a terminal for
# output, and no deadline passing before the line unless a call has failed.
ENVIRONMENTS = [(parent, sender, early, full, None) for parent in range(len(INHERITED))
                for sender in (False, True) for early in (False, True) for full in (False, True)] + \
               [(INHERITED["untouched"], False, False, False, fault) for fault in FAILING]


def draws_each(simulations):
    """The runs drawn for each environment, of simulations in all."""
    return max(1, simulations // len(ENVIRONMENTS))


def run_lines(out):
    return tuple(line.strip() for line in out.splitlines() if line.strip().startswith(RUN_LINES))


# The model's transitions --------------------------------------------------------------------
#
# A transition is an edge of a proctype's automaton as pan builds it: from a state, by a
# statement, to a state. `pan -d` prints them all; a search compiled with -DVERBOSE prints
# each one it executes ("proc P exec T, FROM to TO"); `spin -p` prints each step of a
# simulation by its proctype, file:line and statement. A step is matched to pan's edge by
# walking the process through pan's automaton: the edge from where it is, on the same line,
# with the same statement. A step that matches no edge is an error, not a gap in a count.

EDGE = re.compile(r"^\tstate +(\d+) -\(tr +(\d+)\)-> state +(\d+) .*\] \S+:(\d+) => (.*)$")
EXEC = re.compile(r"^ *(\d+): proc (\d+) exec (\d+), (\d+) to (\d+),")
RUN = re.compile(r"^\(run (\w+)\(")
CREATES = re.compile(r"^ *0:\tproc +- \(:root:\) creates proc +(\d+) \((\S+)\)$")
STEP = re.compile(r"^ *\d+:\tproc +(\d+) \((\S+?):\d+\) \S+:(\d+) \(state \d+\)\t\[(.*)\]$")
JUMP = re.compile(r"^(\.\(goto\)|goto \S+|break)$")
# (a replayed trail names the process by its number alone)
ENDS = re.compile(r"^ *\d+:\s+proc +(\d+)(?: \((\S+?):\d+\))? +terminates$")


def automaton(folder):
    """pan's transitions, in folder where pan is built: (proctype, from, tr, to, line,
    statement) each, every proctype's first one leaving its start."""
    edges, proctype = [], None
    table = subprocess.run(["./pan", "-d"], cwd=folder, capture_output=True, text=True, check=True).stdout
    for line in table.splitlines():
        if line.startswith(("proctype ", "init")):
            proctype = line.split()[-1]
        elif m := EDGE.match(line):
            edges.append((proctype, int(m[1]), int(m[2]), int(m[3]), int(m[4]), m[5]))
    if not edges:
        sys.exit(f"pan -d in {folder} printed no transitions")
    return edges


def key(edge):
    """A transition's name, the same in pan's table, its search and a simulation's walk."""
    return f"{edge[0]} {edge[1]}-{edge[2]}-{edge[3]}"


def searched(out, edges, active):
    """The transitions that a search (pan built with -DVERBOSE) executed. Its processes are
    known by number only: the processes on the search's path at each depth (active at its
    start, then one more at each run, one less at each end) say which proctype each is."""
    table = {(e[0],) + e[1:4]: e for e in edges}
    on_path, found = {0: tuple(active)}, set()
    for line in out.splitlines():
        if m := EXEC.match(line):
            depth, pid, tr, src, dst = (int(g) for g in m.groups())
            procs = on_path[depth]
            edge = table.get((procs[pid] if pid < len(procs) else None, src, tr, dst))
            if edge is None:
                sys.exit(f"the search's process {pid}, a {procs[pid] if pid < len(procs) else 'process not running'}, "
                         f"executes {src} -(tr {tr})-> {dst}, which pan's table does not hold")
            found.add(key(edge))
            if started := RUN.match(edge[5]):
                procs += (started[1],)
            elif edge[5] == "-end-":
                procs = procs[:-1]  # processes end last first
            on_path[depth + 1] = procs
    return found


def walked(out, edges):
    """The transitions that a simulation printed by `spin -p` took: each process walked
    through pan's automaton from its start, step by step. Where two edges from one state
    have the same line and statement, the walk keeps both until a later step tells them
    apart; a step that no edge can take ends verify.py, saying where."""
    start, leaving = {}, {}
    for e in edges:
        start.setdefault(e[0], e[1])
        leaving.setdefault((e[0], e[1]), []).append(e)
    procs, kinds, taken = {}, {}, set()
    for line in out.splitlines():
        if m := STEP.match(line):
            pid, proctype, at, stmt = int(m[1]), m[2], int(m[3]), m[4].replace("\\\\", "\\")
        elif m := ENDS.match(line):
            pid, proctype, at, stmt = int(m[1]), m[2] or kinds.get(int(m[1])), None, "-end-"
        else:
            continue
        proctype = "init" if proctype == ":init:" else proctype
        if proctype not in start:
            sys.exit(f"a simulation's process {pid} is a {proctype}, which pan's table does not hold")
        kinds[pid] = proctype
        paths = procs.setdefault(pid, {(start[proctype], frozenset())})
        grown = list(paths)
        while grown:  # a jump of pan's table that the simulation does not print
            state, keys = grown.pop()
            for e in leaving.get((proctype, state), []):
                if JUMP.match(e[5]) and (e[3], keys | {key(e)}) not in paths:
                    paths.add((e[3], keys | {key(e)}))
                    grown.append((e[3], keys | {key(e)}))
        nxt = {(e[3], keys | {key(e)}) for state, keys in paths for e in leaving.get((proctype, state), [])
               if e[5] == stmt and (at is None or e[4] == at)}
        if not nxt:
            # pan's table puts an option of an if or a do at the line of its if, and folds a
            # jump into the edge before it
            nxt = {(e[3], keys | {key(e)}) for state, keys in paths for e in leaving.get((proctype, state), [])
                   if e[5] == stmt} or (paths if JUMP.match(stmt) else set())
        if not nxt:
            sys.exit(f"a simulation's step of process {pid} ({proctype}) at line {at}, [{stmt}], leaves none of "
                     f"its states {sorted(state for state, _ in paths)} in pan's table")
        procs[pid] = nxt
        if at is None:  # ended: a later process may have its number
            taken |= frozenset.intersection(*(keys for _, keys in procs.pop(pid)))
    for paths in procs.values():
        taken |= frozenset.intersection(*(keys for _, keys in paths))  # what every possible walk took
    return taken


def simulate(folder, environment, seeds, edges):
    """Runs of the model drawn by Spin's random simulation, one per seed: each its EV, NOTE
    and STORE lines, and the transitions that it took (edges: pan's table, automaton)."""
    os.makedirs(folder, exist_ok=True)
    shutil.copy(MODEL, folder)
    runs = []
    for seed in seeds:
        out = subprocess.run(["spin", "-p", f"-n{seed}"] + environment_defines(environment) + ["sigexit.pml"],
                             cwd=folder, capture_output=True, text=True, check=True).stdout
        runs.append((run_lines(out), walked(out, edges)))
    return runs


def spin_search(folder, defines, model_text=None, options=(), flags=()):
    """Spin's exhaustive search of the model (or of model_text, a changed copy) in folder, with
    what its printfs print on the way (-DPRINTF), Spin's options and pan's flags: the output
    of pan."""
    os.makedirs(folder, exist_ok=True)
    if model_text is None:
        shutil.copy(MODEL, folder)
    else:
        with open(os.path.join(folder, "sigexit.pml"), "w") as f:
            f.write(model_text)
    for argv in (["spin", "-a", *options] + defines + ["sigexit.pml"],
                 ["cc", "-O0", "-w", "-DSAFETY", "-DPRINTF", *flags, "-o", "pan", "pan.c"]):
        subprocess.run(argv, cwd=folder, capture_output=True, check=True)
    return subprocess.run(["./pan", "-m100000", "-n", "-E"], cwd=folder, capture_output=True, text=True).stdout


def reachable(folder, environment):
    """What a run of the model can do in one environment: every line that it can print (an
    event, with its thread, mask and value; a note; a store), and every transition that it
    can take. pan, searching every state without partial-order reduction, runs every
    transition from each (a statement each: -o3, no merging, as a simulation steps), and
    prints what each one prints and (-DVERBOSE) each transition that it runs.
    (lines, pan's table of transitions, the keys of the reachable ones)"""
    out = spin_search(folder, environment_defines(environment), options=("-o3",), flags=("-DNOREDUCE", "-DVERBOSE"))
    if "max search depth too small" in out:
        sys.exit(f"the search in {folder} was cut at its depth bound: its coverage would be short")
    edges = automaton(folder)
    first = subprocess.run(["spin", "-u0", "-p"] + environment_defines(environment) + ["sigexit.pml"], cwd=folder,
                           capture_output=True, text=True, check=True).stdout
    active = [m[2].replace(":init:", "init") for m in map(CREATES.match, first.splitlines()) if m]
    return set(run_lines(out)), edges, searched(out, edges, active)


# What makes a line of a run the target of a search: each print of the model, in a copy, also
# notes that it printed the target, and the run's end asserts that it did not.
PRINTS = re.compile(r'printf\("((?:EV|NOTE|STORE)[^"]*)\\n"((?:, *[^,;()]+(?:\[[^]]*\])?)*)\)')


def targeted(folder, environment, line):
    """A whole run of the model that prints this line, found by Spin's search, or None."""
    with open(MODEL) as f:
        text = f.read()
    words = line.split()

    def hit(m):
        form, args = m.group(1).split(), [a.strip() for a in m.group(2).split(",")[1:]]
        if form[0] != words[0] or len(form) != len(words):
            return m.group(0)
        conds, given = [], iter(args)
        for f, w in zip(form[1:], words[1:]):
            conds.append(f"({next(given)}) == {w}" if f == "%d" else ("true" if f == w else "false"))
        return f"{m.group(0)}; if :: {' && '.join(conds) or 'true'} -> target_hit = true :: else -> skip fi"

    changed = PRINTS.sub(hit, text)
    changed = changed.replace("\nbyte ready, message;", "\nbool target_hit;\nbyte ready, message;", 1)
    changed = changed.replace("        exited ->\n", "        exited ->\n        assert(!target_hit);\n", 1)
    out = spin_search(folder, environment_defines(environment), changed)
    if not re.search(r"errors: [1-9]", out):
        return None
    trail = subprocess.run(["spin", "-t"] + environment_defines(environment) + ["sigexit.pml"], cwd=folder,
                           capture_output=True, text=True).stdout
    run = run_lines(trail)
    return run if line in run else None


# What makes a transition the aim of a search: pan, built from the model with one process
# more (aim, which ends its run out of an end state once aim_hits counts), counts in
# aim_hits each transition aimed at that it takes, and uncounts it as it steps back. So the
# first end of a run that it finds after one of them is an error, and its trail a whole run
# that takes it. The model's own processes are the same, state for state: a run of the copy,
# its aim's steps left out, is a run of the model, walked through the model's own table.
AIM_PROCESS = """
/* A search's aim: see model/schedules.py */
byte aim_hits;
active proctype aim() {
end:
    aim_hits > 0; false
}
"""
AIM_HOOKS = r"""
static int aim_count, aim_edge[256][4];  /* proctype, from, transition, to: from AIM */

static int aim_at(int ot, int from, Trans *t)
{	int i;
	for (i = 0; i < aim_count; i++)
		if (aim_edge[i][0] == ot && aim_edge[i][1] == from && aim_edge[i][2] == t->forw && aim_edge[i][3] == t->st)
			return 1;
	return 0;
}

static void aim_read(void)
{	const char *s = getenv("AIM");
	while (s && *s && aim_count < 256)
	{	if (sscanf(s, "%d:%d:%d:%d", &aim_edge[aim_count][0], &aim_edge[aim_count][1],
			&aim_edge[aim_count][2], &aim_edge[aim_count][3]) == 4)
			aim_count++;
		s = strchr(s, ',');
		s = s ? s + 1 : 0;
	}
}
"""
AIM_FORWARD = "\t\t\tif (!(_m = do_transit(t, II)))\n\t\t\t{\tcontinue;\n\t\t\t}\n#endif\n"
AIM_BACKWARD = "#include BACKWARD_MOVES\nR999:\t\t\t/* jumps here when done */\n#endif\n"
AIM_MAIN = "int\nmain(int argc, char *argv[])\n{"
AIM_SEARCH = "\nvoid\nnew_state(void)"
AIM_MAX = 256  # transitions aimed at by one search
PROCTYPE = re.compile(r"^#define _nstates(\d+)\t\d+\t/\* (\S+) \*/$", re.M)
AIM_STEP = re.compile(r"^.*\(aim:\d+\).*\n", re.M)


def aimed(folder, environment, edges, aims):
    """Whole runs of the model that together take the transitions aims (keys of edges, pan's
    table of the model), found by pan's search of a copy built to aim at them: each its
    lines and the transitions that it takes. (runs, the aims that no run takes)"""
    os.makedirs(folder, exist_ok=True)
    with open(MODEL) as f:
        text = f.read()
    with open(os.path.join(folder, "sigexit.pml"), "w") as f:
        f.write(text + AIM_PROCESS)
    defines = environment_defines(environment)
    subprocess.run(["spin", "-o3", "-a"] + defines + ["sigexit.pml"], cwd=folder, capture_output=True, check=True)
    with open(os.path.join(folder, "pan.c")) as f:
        pan = f.read()
    if not all(pan.count(anchor) == 1 for anchor in (AIM_FORWARD, AIM_BACKWARD, AIM_MAIN, AIM_SEARCH)):
        sys.exit(f"the pan.c that this Spin writes in {folder} is not the one that verify.py knows how to aim")
    pan = pan.replace(AIM_FORWARD, AIM_FORWARD + "\t\t\tif (aim_at(ot, tt, t)) now.aim_hits++;\n")
    pan = pan.replace(AIM_BACKWARD, AIM_BACKWARD + "\t\t\tif (aim_at(ot, tt, t)) now.aim_hits--;\n")
    pan = pan.replace(AIM_SEARCH, AIM_HOOKS + AIM_SEARCH, 1).replace(AIM_MAIN, AIM_MAIN + "\taim_read();", 1)
    with open(os.path.join(folder, "pan.c"), "w") as f:
        f.write(pan)
    subprocess.run(["cc", "-O0", "-w", "-DSAFETY", "-DNOREDUCE", "-o", "pan", "pan.c"], cwd=folder,
                   capture_output=True, check=True)
    with open(os.path.join(folder, "pan.h")) as f:
        numbers = {name.replace(":init:", "init"): int(n) for n, name in PROCTYPE.findall(f.read())}
    # the copy's own numbers for the model's transitions: its table has aim's as well
    copy = {(e[0], e[1], e[3], e[4], e[5]): e[2] for e in automaton(folder)}
    by_key = {key(e): e for e in edges}
    left, runs = set(aims), []
    while left:
        wanted = sorted(left)[:AIM_MAX]
        aim = ",".join(f"{numbers[e[0]]}:{e[1]}:{copy[(e[0], e[1], e[3], e[4], e[5])]}:{e[3]}"
                       for e in map(by_key.get, wanted))
        for old in glob.glob(os.path.join(folder, "*.trail")):
            os.remove(old)
        out = subprocess.run(["./pan", "-m100000", "-n"], cwd=folder, capture_output=True, text=True,
                             env=dict(os.environ, AIM=aim)).stdout
        if not re.search(r"^pan:1: invalid end state", out, re.M):
            if not re.search(r"errors: 0\b", out):
                sys.exit(f"the search in {folder} found an error other than its aim:\n{out}")
            break  # no run that ends takes any of them
        trail = subprocess.run(["spin", "-t", "-o3", "-p"] + defines + ["sigexit.pml"], cwd=folder,
                               capture_output=True, text=True, check=True).stdout
        took = walked(AIM_STEP.sub("", trail), edges)
        if not took & set(wanted):
            sys.exit(f"the run that the search in {folder} found takes none of the transitions that it aimed at")
        runs.append((run_lines(trail), took))
        left -= took
    return runs, left


# More draws in an environment whose runs do not yet take every transition and print every
# line that it can, until this many in a row add nothing; what is left out then is searched
# for: a transition by aimed, a line by targeted. (On 2 cores, with 2,000 simulations: 10
# draws in a row, 48 s in all; 40, about twice as long, for 100 fewer searches.)
COVER_DRAWS = 10


def model_hash():
    """The model's text and this file's, which draws its runs and searches it, as the files
    kept for them know them."""
    digest = hashlib.sha256()
    for path in (MODEL, __file__):
        with open(path, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


# What the model's runs can do and the runs drawn from it depend on the model alone, not on
# a build: they are kept once for every build tree of the checkout, beside them.
KEPT = os.path.join(os.path.dirname(MODEL), "..", "build", "model-runs")


def reachable_runs(work, environments, cache):
    """What each environment's runs can do (reachable: its lines, pan's table, the keys of its
    reachable transitions), searched by Spin, or read from cache, a file that holds them for
    the model as it is (model_hash), and is written if not."""
    model = model_hash()
    try:
        with open(cache) as f:
            kept = json.load(f)
        if kept["model"] == model and len(kept["reach"]) == len(environments):
            return [(set(lines), [tuple(e) for e in edges], set(reach)) for lines, edges, reach in kept["reach"]]
    except (OSError, ValueError, KeyError, TypeError):
        pass
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        found = list(pool.map(lambda ie: reachable(os.path.join(work, f"reach-{ie[0]}"), ie[1]),
                              enumerate(environments)))
    fd, path = tempfile.mkstemp(dir=os.path.dirname(cache))
    with os.fdopen(fd, "w") as f:
        json.dump({"model": model,
                   "reach": [(sorted(lines), edges, sorted(reach)) for lines, edges, reach in found]}, f)
    os.replace(path, cache)  # whole or not at all, for a reader at the same time
    return found


def kept_draws(cache, seed, simulations, draw):
    """The runs that draw() gives for this seed and number of simulations, kept in a file
    beside cache for the model as it is (model_hash): the same seed and the same number
    drawn for each environment draw the same runs, so every later check with them (the
    suite's, which give one seed) reads them instead of drawing them again.
    (runs, the transitions that each run takes, took)"""
    model = model_hash()
    kept = os.path.join(os.path.dirname(cache), f"model-draws-{seed}-{draws_each(simulations)}.json")
    # Checks that start at once with the same seed draw once: the others wait for the first.
    with open(kept + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(kept) as f:
                was = json.load(f)
            if was["model"] == model:
                taking = {tuple(run): set(took) for run, took in was["runs"]}
                return sorted(taking), taking, was["took"]
        except (OSError, ValueError, KeyError, TypeError):
            pass
        runs, taking, took = draw()
        fd, path = tempfile.mkstemp(dir=os.path.dirname(kept))
        with os.fdopen(fd, "w") as f:
            json.dump({"model": model, "runs": [(run, sorted(taking[run])) for run in runs], "took": took}, f)
        os.replace(path, kept)  # whole or not at all
        return runs, taking, took


def draw_runs(work, simulations, seed, cache):
    """Distinct runs of the model, drawn in equal numbers for each of ENVIRONMENTS. Then, in
    each environment, more until the runs take every transition that its search reaches and
    print every line that a run can print there (every event with each thread, mask and
    value that it can have, every note): drawn, and for what the draws leave out, searched
    for. Seeds from seed on; what each environment's runs can do is kept in the file cache.
    (runs, the transitions that each run takes, a dict of what it took)"""
    each = draws_each(simulations)
    reach = reachable_runs(work, ENVIRONMENTS, cache)

    def cover(i, environment):
        folder = os.path.join(work, f"draw-{i}")
        first = seed + i * 100003
        lines, edges, transitions = reach[i]
        runs = simulate(folder, environment, range(first, first + each), edges)
        seen = {line for run, _ in runs for line in run}
        took = set().union(*(t for _, t in runs))
        more = idle = 0
        while not (lines <= seen and transitions <= took) and idle < COVER_DRAWS:
            run = simulate(folder, environment, [first + each + more], edges)[0]
            more += 1
            idle = idle + 1 if set(run[0]) <= seen and run[1] <= took else 0
            if not idle:
                runs.append(run)
                seen |= set(run[0])
                took |= run[1]
        if not took <= transitions:
            sys.exit(f"a simulation in {folder} took transitions that the search does not reach: "
                     f"{sorted(took - transitions)}")
        aims = len(transitions - took)
        found, _ = aimed(os.path.join(work, f"aim-{i}"), environment, edges, transitions - took) if aims else ([], ())
        for run in found:
            runs.append(run)
            seen |= set(run[0])
            took |= run[1]
        line_searches = 0
        for line in sorted(lines - seen):
            if line in seen:
                continue
            # a run found for a line takes no transition counted here: its model is a changed copy
            run = targeted(os.path.join(work, f"target-{i}-{line_searches}"), environment, line)
            line_searches += 1
            if run is not None:
                runs.append((run, set()))
                seen |= set(run)
        named = {key(e): f"{e[0]} at line {e[4]}, [{e[5]}]" for e in edges}
        return (runs, len(lines), len(lines & seen), each + more, line_searches, sorted(lines - seen),
                {t: named[t] for t in transitions}, aims, len(found))

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        done = list(pool.map(lambda ie: cover(*ie), enumerate(ENVIRONMENTS)))
    taking = {}
    for i, d in enumerate(done):
        for run, took in d[0]:
            taking.setdefault(run, set()).update(f"{i} {t}" for t in took)
    return sorted(taking), taking, {
        "environments": len(ENVIRONMENTS), "lines": sum(d[1] for d in done), "covered": sum(d[2] for d in done),
        "simulations": sum(d[3] for d in done), "searched": sum(d[4] for d in done),
        "runs": sum(len(d[0]) for d in done), "missing": [line for d in done for line in d[5]],
        "planned": each * len(ENVIRONMENTS), "aims": sum(d[7] for d in done), "aimed": sum(d[8] for d in done),
        "reachable": {f"{i} {t}": f"environment {i}: {name}" for i, d in enumerate(done) for t, name in d[6].items()}}


MAX_FAILED = 5  # runs that the program does not make, before the rest are left untried
MAX_SHOWN = 2   # ... and how many of them are shown
MAX_UNTAKEN = 10  # transitions named that no made run takes


def verify_model_runs(work, programs, simulations, seed):
    started = time.monotonic()
    # What the model's runs can do, kept for every build tree.
    os.makedirs(KEPT, exist_ok=True)
    cache = os.path.join(KEPT, "model-reach.json")
    runs, taking, took = kept_draws(cache, seed, simulations, lambda: draw_runs(work, simulations, seed, cache))
    drawn = took["simulations"]
    print(f"\nruns drawn from the model (seed {seed}: {took['planned']} simulations, {drawn - took['planned']} more "
          f"to cover it, {took['aimed']} found by searches aimed at the {took['aims']} transitions that the draws "
          f"left out, {took['searched']} searched for a line; {time.monotonic() - started:.1f} s), made by the "
          "program in their schedules:")
    print(f"  the runs print {took['covered']} of the {took['lines']} lines that the model's runs can print in its "
          f"{took['environments']} environments (each event with every thread, mask and value that it can have "
          "there, each note)")
    for line in took["missing"]:
        print(f"  no run prints: {line}")
    ok = not took["missing"]
    made_by_all = set(runs)
    making = time.monotonic()
    for program in programs:
        started = time.monotonic()
        failed = []
        lock = threading.Lock()

        def make(run):
            """The run made by the program, or None once enough have failed: a run that the
            program cannot make takes the interposer's 5 s to end. Every other run has its
            standard output a pipe, the others a terminal (unless the model's is full)."""
            i, lines = run
            stdout = "pipe" if i % 2 else "terminal"
            with lock:
                if len(failed) >= MAX_FAILED:
                    return None
            trace = program.run(work, lines, stdout=stdout)
            part = parting(lines, trace, program.line, program.libc)
            with lock:
                if part is not None:
                    failed.append((lines, trace, part))
            return part is None

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            made = list(pool.map(make, enumerate(runs)))
        made_by_all &= {run for run, m in zip(runs, made) if m is True}
        tried = sum(m is not None for m in made)
        stopped = f"; stopped after {len(failed)} that it did not make" if tried < len(runs) else ""
        print(f"  {program.libc}: {sum(m is True for m in made)} of {tried} runs of the model made by the program "
              f"({len(runs)} distinct runs seen in {took['runs']} drawn and searched{stopped}; {time.monotonic() - started:.1f} s)")
        for lines, trace, (at, why) in failed[:MAX_SHOWN]:
            print(f"  a run that the program did not make: they part at the model's event {at + 1}: "
                  f"{part_words(lines, trace, at, why)}")
            print("  the model's run:")
            print(timeline(lines))
            print("  the program's run:")
            print(real_timeline(trace, at))
        ok &= not failed
    # A transition is covered by a run that every program made.
    reachable = took["reachable"]
    taken = set().union(*(taking[run] for run in made_by_all)) & reachable.keys()
    print(f"  the runs made take {len(taken)} of the {len(reachable)} transitions that the model's search reaches in "
          f"each of its {took['environments']} environments ({len(made_by_all)} runs that every program made; "
          f"{time.monotonic() - making:.1f} s)")
    untaken = sorted(reachable.keys() - taken, key=lambda t: (int(t.split()[0]), t))
    if not ok:
        print("  (a run that a program did not make, or was not given, takes none of them)")
    else:
        for t in untaken[:MAX_UNTAKEN]:
            print(f"  no made run takes: {reachable[t]}")
        if len(untaken) > MAX_UNTAKEN:
            print(f"  ... and {len(untaken) - MAX_UNTAKEN} more")
    return ok and not untaken and bool(reachable)


def run_variant(work, program, variant, lines):
    """The variant's program, made to follow the model's counterexample: its timeline, and
    what went wrong for real."""
    binary = program.variant(variant)
    stack = variants.VARIANTS[variant].get("glibc_stack") if program.libc == "glibc" else None
    print(f"\nthe variant's program on {program.libc} ({os.path.relpath(binary)}), made to follow that run:")
    if any(what == "LATE_STORE" for what, _ in notes(lines)):
        print("  (the interposer stores the identifier that pthread_create makes where the model stores it: late)")
    if stack:
        print(f"  (with thread stacks of {stack >> 20} MiB, RLIMIT_STACK: {variants.VARIANTS[variant]['stack_why']})")
    trace = program.run(work, lines, binary=binary, stack=stack)
    part = parting(lines, trace, program.line, program.libc)
    at, why = part if part else (None, None)
    print(real_timeline(trace, at))
    if part is None:
        print("the program made the model's run, event for event, with its arguments, output and status")
    else:
        print(f"they part at the model's event {at + 1}: {part_words(lines, trace, at, why)}")
    print("what really happened:")
    for sentence in what_happened(trace, program.line):
        print(f"  {sentence}")
