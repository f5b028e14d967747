"""The model's runs on the real program, for verify.py: a run of the model turned into a
schedule that the interposer holds the program to (INTERPOSE_SCHEDULE, see
interposer/interpose.hpp), the program run in it under the tracer, and the two runs compared
field by field. Runs are drawn from the model with Spin's random simulation, a few in each
environment; a broken variant's counterexample is run on the variant's own program. What is
found is data (a parting, what happened): verify.py words it for people, or prints it as JSON.
"""

import concurrent.futures
import ctypes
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

import variants  # beside this file: the broken variants, of the model and of the program
from events import (ARGUMENTS, BUFSIZ, CODES, DEFINES, EVENTS, INHERITED, MODEL, NAMES, RUN_LINES, SPIN_AFTER,
                    THREADS, UNMODELLED_ARGUMENTS, UNMODELLED_FUNCTIONS, UNMODELLED_KINDS, VALUES, field,
                    observed, run_line, step, use_build, with_signal)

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


def event_name(fields):
    """An event as the log names it, its kind and its function: "call sem_post", "handler"."""
    return " ".join(w for w in (fields["kind"], fields.get("function")) if w)


def differs(what, model, program, key=None):
    """What differs where two runs part: which field (what, and its key), the model's value
    and the program's."""
    return {"differs": what, "key": key, "model": model, "program": program}


def argument_differs(want, entry, clocks, line):
    """What of a real event differs from the model's, which is the same event: an argument
    that the model fixes, or the value that the model gives it (a status, the bytes printed,
    the deadline's seconds after the clock read); None if nothing does. clocks: each thread's
    last clock read, in ns."""
    name = NAMES[want[1]]
    thread, value = THREADS[want[0]], want[3]
    for key, fixed in ARGUMENTS.get(name, {}).items():
        fixed = with_signal(fixed)
        if str(field(entry, key)) != fixed:
            return differs("argument", fixed, str(field(entry, key)), key)
    if name == "E_CLOCK":
        clocks[thread] = entry.get("calendar_ns", 0)
    what = VALUES.get(name)
    if what == "status" and entry.get("result") != value:
        return differs("status", value, entry.get("result"))
    if what == "text":
        text = line.rstrip("\n") if value == DEFINES["MESSAGE"] else ""
        if str(field(entry, "bytes")) != str(len(text)):
            return differs("text", len(text), int(field(entry, "bytes") or 0))
    if what == "deadline":
        after = entry.get("calendar_ns", 0) - clocks.get(thread, 0)
        if after != value * 1000000000:
            return differs("deadline", value, after / 1e9)
    return None


def failure_differs(entry, fails):
    """Whether the real call failed where the model's call fails, and only there, or None."""
    if bool(entry.get("failed")) == fails:
        return None
    return differs("failure", fails, bool(entry.get("failed")))


def quick_exit(lines):
    """The status with which a run of the model ends the process by _Exit, or None."""
    return next((n for what, n in notes(lines) if what == "QUICK_EXIT"), None)


def setup_differs(trace, libc):
    """What of the set-up call that the model leaves out differs from what the program fixes:
    (the number of the model's events before it, what differs), or None."""
    at = 0
    for e in trace["timeline"]:
        if e["kind"] == "call" and e.get("function") == "setvbuf":
            fixed = {**UNMODELLED_ARGUMENTS["setvbuf"], "size": str(BUFSIZ[libc])}
            for key, value in fixed.items():
                if str(field(e, key)) != value:
                    return at, differs("setup", value, str(field(e, key)), key)
        at += e["kind"] not in UNMODELLED_KINDS and e.get("function") not in UNMODELLED_FUNCTIONS
    return None


def parting(lines, trace, line, libc="glibc"):
    """None if the real run is the model's in everything: event for event, each with the
    arguments and the value that the model gives it, and in how it ended (the signal that
    ended it, or the exit status), with the same text printed. Else where they part: at, the
    index of the model's event there (the length of the shorter, if one is the other's
    beginning; the number of events, if they part in how the run ended), the thread there,
    and what differs (differs)."""
    want, killed = model_events(lines)
    got = observed(trace, strict=False)
    stopped = [e for e in trace["timeline"] if e["kind"] in ("stuck", "unexpected")]
    unexpected = next((e for e in stopped if e["kind"] == "unexpected"), None)

    def model_event(i):
        return event_name(EVENTS[NAMES[want[i][1]]]) if i < len(want) else "killed" if killed else "ended"

    def events_part(i):
        """The runs part at event i, where the events themselves differ."""
        if unexpected is not None:  # the program's call there, which the interposer stopped
            thread, program = unexpected["thread"], unexpected["args"]["event"].replace(":", " ")
        elif i < len(got):
            thread, program = got[i][3]["thread"], event_name(got[i][3])
        else:
            thread, program = (stopped[0]["thread"], stopped[0]["kind"]) if stopped else (None, trace["outcome"])
        if i < len(want):
            thread = THREADS[want[i][0]]
        return {"at": i, "thread": thread, **differs("event", model_event(i), program)}

    # The interposer ends a run at once at a call that is not its thread's next step, and
    # the other threads are then cut wherever they were: the run parts where that thread's
    # own steps part from the model's, not where the cut happened to fall.
    if unexpected is not None and unexpected["thread"] in THREADS:
        thread = THREADS.index(unexpected["thread"])
        theirs = [i for i, w in enumerate(want) if w[0] == thread]
        made = [g for g in got if g[0] == thread]
        for n, i in enumerate(theirs):
            if n >= len(made) or made[n][:3] != want[i][:3]:
                return events_part(i)
    # setvbuf, which the model leaves out, where it came among the events.
    setup = setup_differs(trace, libc)
    if setup is not None:
        return {"at": setup[0], "thread": "main", **setup[1]}
    clocks = {}
    failed = failed_events(lines)
    for i, (w, g) in enumerate(zip(want, got)):
        if w[:3] != g[:3]:
            return events_part(i)
        why = argument_differs(w, g[3], clocks, line) or failure_differs(g[3], i in failed)
        if why:
            return {"at": i, "thread": THREADS[w[0]], **why}
    if len(want) != len(got):
        return events_part(min(len(want), len(got)))
    end = {"at": len(want), "thread": None}
    if killed != (trace["signal"] == signal.SIGUSR1):
        return {**end, **differs("signal", int(signal.SIGUSR1) if killed else None, trace["signal"])}
    # What the output took: nothing at all, when it was full.
    printed = "".join(line if v == DEFINES["MESSAGE"] else "\n" for _, e, _, v in want if e == CODES["E_LINE"])
    printed = "" if output_full(lines) else printed
    if trace["output"] != printed:
        return {**end, **differs("output", printed, trace["output"])}
    status = next((v for _, e, _, v in want if e == CODES["E_END"]), quick_exit(lines))
    if status is not None and trace["exit_status"] != status:
        return {**end, **differs("exit_status", status, trace["exit_status"])}
    if trace["error_output"] != "":
        return {**end, **differs("error_output", "", trace["error_output"])}
    return None


# What differs, for people: a field of an event, or of the run's end.
DIFFERS_WORDS = {
    "event": "the event", "argument": "the argument {key}", "status": "the thread's status",
    "text": "the bytes that puts is given", "deadline": "the deadline, in seconds after the clock read",
    "failure": "whether the call failed", "setup": "the argument {key} of main's setvbuf",
    "signal": "the signal that ended the process", "output": "the output", "exit_status": "the exit status",
    "error_output": "the standard error", "end": "how the run ended",
}


def parting_words(p):
    """Where two runs part, in words."""
    where = f"the model's event {p['at'] + 1}" + (f", the {p['thread']}'s" if p.get("thread") else "")
    what = DIFFERS_WORDS[p["differs"]].format(key=p.get("key"))
    return f"they part at {where}: {what}: the model's {p['model']!r}, the program's {p['program']!r}"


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
    """What went wrong in a real run, each a dict whose "happened" says what: the handler on a
    thread other than the victim (handler_on), a send to a thread already joined
    (send_to_joined) or to one that is none (send_to_none), a call that the schedule did not
    expect (unexpected), a hang (hang, then each thread's state: waits, ended, inside, held,
    runs), a crash (the signal, and the call that never returned), more than one line
    (lines), a line that is not the message (wrong_line)."""
    said = []
    timeline = [e for e in trace["timeline"] if e["kind"] not in ("begin", "reaped")]
    joined = set()
    for e in timeline:
        if e["kind"] == "handler" and e["thread"] != "victim":
            said.append({"happened": "handler_on", "thread": e["thread"]})
        if e["kind"] == "done" and e.get("function") == "pthread_join":
            joined.add(e["target"])
        if e.get("function") == "pthread_kill" and e["kind"] == "call":
            if e.get("target") in joined:
                said.append({"happened": "send_to_joined", "target": e["target"]})
            elif e.get("target") not in THREADS:
                said.append({"happened": "send_to_none"})
    stuck = next((e for e in timeline if e["kind"] == "stuck"), None)
    unexpected = next((e for e in timeline if e["kind"] == "unexpected"), None)
    if unexpected:
        said.append({"happened": "unexpected", "thread": unexpected["thread"], "event": unexpected["args"]["event"],
                     "step": unexpected["args"]["step"], "next": unexpected["args"]["next"]})
    elif stuck or trace["timed_out"]:
        said.append({"happened": "hang", "step": (stuck or {}).get("args", {}).get("step"),
                     "next": (stuck or {}).get("args", {}).get("next"), "us": trace["timeline"][-1]["us"]})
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
                said.append({"happened": "waits", "thread": thread, "function": e["function"],
                             "on": e.get("sem") or e.get("target"), "us": e["us"]})
            elif e["kind"] in ("exit", "return", "end"):
                said.append({"happened": "ended", "thread": thread})
            elif thread in inside:
                said.append({"happened": "inside", "thread": thread, "function": inside[thread]})
            elif thread in turns:
                said.append({"happened": "held", "thread": thread, "next": turns[thread]})
            else:
                said.append({"happened": "runs", "thread": thread, "event": e["event"]})
    elif trace["signal"] is not None:
        name = next((s.name for s in signal.Signals if s == trace["signal"]), f"signal {trace['signal']}")
        unfinished = [e for e in timeline if e["kind"] == "call" and not e["waits"] and e.get("result") is None]
        crash = {"happened": "crash", "signal": name}
        if unfinished:
            crash |= {"thread": unfinished[-1]["thread"], "function": unfinished[-1]["function"],
                      "event": unfinished[-1]["event"]}
        said.append(crash)
    if trace["output"].count("\n") > 1:
        said.append({"happened": "lines", "count": trace["output"].count("\n")})
    for printed in trace["output"].splitlines(keepends=True):
        if printed != line:
            said.append({"happened": "wrong_line", "printed": printed, "expected": line})
    return said


def happened_words(h):
    """One thing that happened, in words."""
    return {
        "handler_on": lambda: f"the handler ran on {h['thread']}, not on the victim",
        "send_to_joined": lambda: f"the killer sent to the {h['target']}, which main had already joined: its "
                                  "identifier was no longer valid",
        "send_to_none": lambda: "the killer sent to an identifier that is no thread's: the victim's was not there yet",
        "unexpected": lambda: f"the {h['thread']} made {h['event']} where the model has its step {h['step']}, "
                              f"{h['next']}: the interposer ended the run at once",
        "hang": lambda: (f"a hang: the run could not go on to step {h['step']} ({h['next']}); the interposer ended "
                         "it after 5 s without a step" if h["step"] is not None else
                         f"a hang: the process was still running when the tracer killed it, {h['us'] / 1e6:.0f} s in"),
        "waits": lambda: f"  {h['thread']} waits in {h['function']}({h['on']}), since {h['us'] / 1000:.1f} ms",
        "ended": lambda: f"  {h['thread']} has ended",
        "inside": lambda: f"  {h['thread']} is inside {h['function']}",
        "held": lambda: f"  {h['thread']} is held by the schedule before its next event, {h['next']}",
        "runs": lambda: f"  {h['thread']} runs: its last event was {h['event']}",
        "crash": lambda: f"a crash: {h['signal']} ended the process" +
                         (f" inside {h['thread']}'s {h['event']}, which never returned" if "thread" in h else ""),
        "lines": lambda: f"the program printed {h['count']} lines",
        "wrong_line": lambda: f"the program printed {h['printed']!r}, not the message {h['expected']!r}",
    }[h["happened"]]()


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


def environment_name(environment):
    """An environment, by its settings: "blocked outside early full", "untouched fail:killer:E_KILL"."""
    parent, sender, early, full, fault = environment
    words = [next(name for name, n in INHERITED.items() if n == parent)]
    words += [w for w, on in (("outside", sender), ("early-deadline", early), ("stdout-full", full)) if on]
    if fault:
        words.append(f"fail:{fault[0].lower()}:{fault[1]}")
    return " ".join(words)


# The calls that the model lets fail (FAIL in sigexit.pml), by thread and event: each is drawn
# in an environment of its own, in which that call alone fails, once.
FAILING = [("MAIN", e) for e in ("E_BLOCK", "E_SIGACTION", "E_INIT_READY", "E_INIT_MESSAGE", "E_CREATE_KILLER",
                                 "E_CREATE_PRINTER", "E_CREATE_VICTIM", "E_JOIN_KILLER", "E_JOIN_VICTIM",
                                 "E_JOIN_PRINTER")] + \
          [("KILLER", e) for e in ("E_BLOCK", "E_WAIT_READY", "E_KILL")] + \
          [("PRINTER", e) for e in ("E_BLOCK", "E_CLOCK", "E_WAIT_MESSAGE")] + \
          [("VICTIM", e) for e in ("E_POST_READY", "E_UNBLOCK", "E_YIELD", "E_POST_MESSAGE")]


# The environments of the runs drawn: every parent, with and without SIGUSR1 from outside,
# with and without an early deadline (which, free to pass at any step, would otherwise end
# most runs before the line), with standard output writable and full; then each call
# that may fail, with SIGUSR1 untouched and none from outside, and no deadline passing before
# the line unless a call has failed.
ENVIRONMENTS = [(parent, sender, early, full, None) for parent in range(len(INHERITED))
                for sender in (False, True) for early in (False, True) for full in (False, True)] + \
               [(INHERITED["untouched"], False, False, False, fault) for fault in FAILING]


def run_lines(out):
    return tuple(line.strip() for line in out.splitlines() if line.strip().startswith(RUN_LINES))


# The draws of one seed: each of ENVIRONMENTS has DRAWS_MAX Spin seeds of its own, numbered
# from (seed, environment, index) as one number, so that no two seeds, environments or
# indices share a Spin seed. An environment whose call is to fail draws on, up to
# DRAWS_MAX, until a run has that failure; Spin's seeds stay below 2^31.
DRAWS_MAX = 100
SEED_MAX = (2 ** 31 - 1) // (len(ENVIRONMENTS) * DRAWS_MAX)


def spin_seed(seed, environment, index):
    """The Spin seed of draw index in environment (its place in ENVIRONMENTS) of seed."""
    return 1 + ((seed - 1) * len(ENVIRONMENTS) + environment) * DRAWS_MAX + index


def draw(work, seed, draws):
    """Runs of the model, draws of them in each environment: {environment's place: [(index, Spin
    seed, run's lines)]}. Runs that are the same are kept once."""
    def drawn(i):
        folder = os.path.join(work, f"draws-{i}")  # Spin writes its preprocessed model beside it
        os.makedirs(folder, exist_ok=True)
        shutil.copy(MODEL, folder)
        environment, runs, index = ENVIRONMENTS[i], [], 0
        while len(runs) < draws and index < DRAWS_MAX:
            n = spin_seed(seed, i, index)
            out = subprocess.run(["spin", f"-n{n}"] + environment_defines(environment) + ["sigexit.pml"],
                                 cwd=folder, capture_output=True, text=True, check=True).stdout
            lines = run_lines(out)
            index += 1
            if environment[4] and failing_call(lines) is None:
                continue  # its call did not fail: not a run of this environment
            if lines not in (r[2] for r in runs):
                runs.append((index - 1, n, lines))
        return runs

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return dict(enumerate(pool.map(drawn, range(len(ENVIRONMENTS)))))


MAX_FAILED = 5  # runs that a program does not make, before its other runs are left untried


def make_runs(work, program, runs):
    """Each drawn run made by the program: for each environment, its name, the runs given, the
    runs tried and made, and the first parting (with the Spin seed of its run), or None; runs
    are left untried once MAX_FAILED have parted. Every other run has its standard output a
    pipe, the others a terminal (unless the model's is full)."""
    failed = [0]
    lock = threading.Lock()
    flat = [(i, n, lines) for i, drawn in runs.items() for _, n, lines in drawn]

    def make(k):
        i, n, lines = flat[k]
        with lock:
            if failed[0] >= MAX_FAILED:
                return None
        trace = program.run(work, lines, stdout="pipe" if k % 2 else "terminal")
        part = parting(lines, trace, program.line, program.libc)
        if part is not None:
            with lock:
                failed[0] += 1
            part = {**part, "spin_seed": n}
        return part, lines, trace

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(make, range(len(flat))))
    environments, shown = [], None
    for i, environment in enumerate(ENVIRONMENTS):
        mine = [r for (j, _, _), r in zip(flat, results) if j == i]
        partings = [r[0] for r in mine if r is not None and r[0] is not None]
        environments.append({"environment": environment_name(environment), "given": len(mine),
                             "tried": sum(r is not None for r in mine),
                             "made": sum(r is not None and r[0] is None for r in mine),
                             "parting": partings[0] if partings else None})
        if partings and shown is None:
            shown = next(r for r in mine if r is not None and r[0] is not None)
    total = {k: sum(e[k] for e in environments) for k in ("given", "tried", "made")}
    return {"libc": program.libc, **total, "environments": environments}, shown


def run_variant(work, program, variant, lines):
    """The variant's program, made to follow the model's counterexample: its run, where it
    parts from the model's, and what went wrong for real."""
    binary = program.variant(variant)
    stack = variants.VARIANTS[variant].get("glibc_stack") if program.libc == "glibc" else None
    trace = program.run(work, lines, binary=binary, stack=stack)
    return {"libc": program.libc, "binary": os.path.relpath(binary), "stack": stack,
            "late_store": any(what == "LATE_STORE" for what, _ in notes(lines)),
            "parting": parting(lines, trace, program.line, program.libc),
            "happened": what_happened(trace, program.line)}, trace
