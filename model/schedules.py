"""The model's runs made by the real program, for verify.py: a run of the model as a
schedule for the interposer (INTERPOSE_SCHEDULE, interposer/interpose.hpp), the program run
in it under the tracer, and the two runs compared field by field.
"""

import concurrent.futures
import ctypes
import dataclasses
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

from events import (CODES, DEFINES, EVENTS, INHERITED, MODEL, THREADS, UNMODELLED_KINDS, VALUES, WHICH, event_name,
                    events_of, field, modelled, note, run_of, same_event, use_build, word)

BUFSIZ = {"glibc": 8192, "musl": 1024}  # the C library's <stdio.h>: the size of stdout's buffer

def step(thread, kind, name=None):
    """A line of the interposer's schedule: "victim call sem_post"."""
    return f"{thread} {kind} {name}" if name else f"{thread} {kind}"


def fault_environment(run):
    """The INTERPOSE_FAULTS that fails the run's failing call: by its thread (fail:NAME:T)
    where that thread makes NAME once, for threads enter their calls in any order; else by its
    number among the run's calls of NAME (fail:NAME:N)."""
    calls = [e for e in run if e.get("kind") == "call"]
    failing = next((i for i, e in enumerate(calls) if e.get("failed")), None)
    if failing is None:
        return {}
    fn, thread = calls[failing]["function"], calls[failing]["thread"]
    if sum(c["function"] == fn and c["thread"] == thread for c in calls) == 1:
        return {"INTERPOSE_FAULTS": f"fail:{fn}:{thread}"}
    return {"INTERPOSE_FAULTS": f"fail:{fn}:{sum(c['function'] == fn for c in calls[:failing + 1])}"}


def schedule_of(run):
    """The interposer's schedule for a run of the model: each event the steps of the log that
    make it, the notes the schedule's moves. Every function of the model's is ordered, so an
    extra call is unexpected; the set-up calls that the model leaves out run free. The last
    step, the end on the last event's thread, is never reached: it holds the others still."""
    steps = [f"ordered {fn}" for fn in sorted({f["function"] for f in EVENTS.values() if "function" in f})]
    last = {}  # each thread's last event
    for e in run:
        if e.get("note") in ("OUTSIDE", "DEADLINE"):
            steps.append(step("outside", "sigusr1" if e["note"] == "OUTSIDE" else "deadline"))
        if "store" in e:
            steps.append(step("main", "done", "pthread_create"))  # the identifier is stored as the call returns
        if e.get("kind", "killed") == "killed":
            continue  # the default action ends the process: no step of the program's
        thread, kind, fn = e["thread"], e["kind"], e.get("function")
        if kind == "handler" and last.get(thread, {}).get("function") == "sched_yield":
            steps.append(step(thread, "handler", "spin"))  # the thread runs on into its spin, making no call
            continue
        last[thread] = e
        steps.append(step(thread, kind, fn))
        if e.get("failed"):  # the interposer's failure comes before the result
            steps.append(step(thread, "fail", fn))
            if e.get("waits") or fn == "pthread_create":
                steps.append(step(thread, "done", fn))
        if kind == "call" and not e.get("waits") and fn != "pthread_create":  # whose result comes with its store
            steps.append(step(thread, "done", fn))
    ended = [e["thread"] for e in run if "kind" in e]
    return "\n".join(steps + ([step(ended[-1], "end")] if ended else [])) + "\n"


# prctl(2)'s PR_SET_PDEATHSIG, for a child that is to end with the thread that started it.
LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


STARTER = os.getpid()


def ends_with_its_starter():
    """Between fork and exec: the child dies with the thread that started it, so nothing
    outlives make verify (the program dies with the tracer: harness/run.cpp). A starter that
    died before the prctl sends no signal: the child finds itself orphaned and ends."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != STARTER:
        os._exit(1)

# What makes a row of the table of breaks into its program, in a build tree.
BREAKS_BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "breaks", "build.sh")


class Program:
    """A build's tracer, line, C library and variants."""

    def __init__(self, tracer):
        self.tracer = tracer
        self.build = os.path.dirname(os.path.dirname(os.path.abspath(tracer)))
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
        made = subprocess.run(["bash", BREAKS_BUILD, self.build, name], stdout=subprocess.PIPE, text=True)
        if made.returncode != 0:
            sys.exit(f"verify: the program of the variant {name} cannot be made in {os.path.relpath(self.build)}")
        return made.stdout.strip()

    def run(self, work, run, binary=None, stack=None, stdout="terminal"):
        """The tracer's JSON of the program made to follow the run; stdout "terminal" or "pipe"
        where the model's is writable."""
        fd, path = tempfile.mkstemp(dir=work, suffix=".schedule")
        with os.fdopen(fd, "w") as f:
            f.write(schedule_of(run))
        env = {**os.environ, "INTERPOSE_SCHEDULE": path, **fault_environment(run)}
        if binary:
            env["SIGEXIT_PROGRAM"] = binary
        def start():
            ends_with_its_starter()
            if stack:
                resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
        parent = note(run, "PARENT", INHERITED["untouched"])
        handover = next(name for name, n in INHERITED.items() if n == parent)
        output = ["--stdout", "full" if note(run, "STDOUT_FULL") else stdout]
        r = subprocess.run([self.tracer, "--json", "--sigusr1", handover] + output, capture_output=True,
                           text=True, env=env, preexec_fn=start)
        if r.returncode != 0:
            sys.exit(f"verify: {self.tracer} failed (status {r.returncode}) in the schedule {path}:\n{r.stderr}")
        os.unlink(path)
        return json.loads(r.stdout)


def differs(what, model, program, key=None):
    return {"differs": what, "key": key, "model": model, "program": program}


def event_differs(want, got, clocks, line):
    """What of a real event differs from the model's same event, or None. clocks: each
    thread's last clock read, in ns."""
    thread = want["thread"]
    if want.get("function") == "timespec_get":
        clocks[thread] = got.get("calendar_ns", 0)
    for key, v in want.items():
        if key in ("thread", "sigusr1", "failed", "exit_status") or key in WHICH and (want["kind"], key) not in VALUES:
            continue
        if key == "result":  # a thread's status
            if got.get("result") != v:
                return differs("status", v, got.get("result"))
        elif key == "text":
            text = line.rstrip("\n") if v == "message" else ""
            if str(field(got, "bytes")) != str(len(text)):
                return differs("text", len(text), int(field(got, "bytes") or 0))
        elif key == "deadline":
            seconds = int(v.strip("clock+s"))
            after = got.get("calendar_ns", 0) - clocks.get(thread, 0)
            if after != seconds * 1000000000:
                return differs("deadline", seconds, after / 1e9)
        elif word(field(got, key)) != word(v):
            return differs("argument", word(v), word(field(got, key)), key)
    if bool(got.get("failed")) != bool(want.get("failed")):
        return differs("failure", bool(want.get("failed")), bool(got.get("failed")))
    return None


def setup_differs(trace, libc):
    """(the model's events before it, what differs) where setvbuf, which the model leaves out,
    is not stdout line-buffered in a buffer of BUFSIZ bytes; or None."""
    at = 0
    for e in trace["timeline"]:
        if e["kind"] == "call" and e.get("function") == "setvbuf":
            fixed = {"stream": "stdout", "buffer": "given", "mode": "line", "size": str(BUFSIZ[libc])}
            for key, v in fixed.items():
                if str(field(e, key)) != v:
                    return at, differs("setup", v, str(field(e, key)), key)
        at += modelled(e)
    return None


def parting(run, trace, line, libc="glibc"):
    """None if the real run is the model's in every event, field and its end; else where they
    part: at, the model's event's index (the number of events for the end), the thread, and
    what differs."""
    want, killed = events_of(run)
    got = [e for e in trace["timeline"] if modelled(e)]
    stopped = [e for e in trace["timeline"] if e["kind"] in ("stuck", "unexpected")]
    unexpected = next((e for e in stopped if e["kind"] == "unexpected"), None)

    def same(w, g):
        return w["thread"] == g["thread"] and w["sigusr1"] == g["sigusr1"] and same_event(w, g)

    def events_part(i):
        if unexpected is not None:  # the program's call there, which the interposer stopped
            thread, program = unexpected["thread"], unexpected["args"]["event"].replace(":", " ")
        elif i < len(got):
            thread, program = got[i]["thread"], event_name(got[i])
        else:
            thread, program = (stopped[0]["thread"], stopped[0]["kind"]) if stopped else (None, trace["outcome"])
        model = event_name(want[i]) if i < len(want) else "killed" if killed else "ended"
        return {"at": i, "thread": want[i]["thread"] if i < len(want) else thread, **differs("event", model, program)}

    # The interposer ends a run at once at a call that is not its thread's next step, and
    # the other threads are then cut wherever they were: the run parts where that thread's
    # own steps part from the model's, not where the cut happened to fall.
    if unexpected is not None and unexpected["thread"] in THREADS:
        theirs = [i for i, w in enumerate(want) if w["thread"] == unexpected["thread"]]
        made = [g for g in got if g["thread"] == unexpected["thread"]]
        for n, i in enumerate(theirs):
            if n >= len(made) or not same(want[i], made[n]):
                return events_part(i)
    setup = setup_differs(trace, libc)  # setvbuf, which the model leaves out, where it came
    if setup is not None:
        return {"at": setup[0], "thread": "main", **setup[1]}
    clocks = {}
    for i, (w, g) in enumerate(zip(want, got)):
        if not same(w, g):
            return events_part(i)
        why = event_differs(w, g, clocks, line)
        if why:
            return {"at": i, "thread": w["thread"], **why}
    if len(want) != len(got):
        return events_part(min(len(want), len(got)))
    end = {"at": len(want), "thread": None}
    if killed != (trace["signal"] == signal.SIGUSR1):
        return {**end, **differs("signal", int(signal.SIGUSR1) if killed else None, trace["signal"])}
    # What the output took: nothing at all, when it was full.
    printed = "".join(line if e["text"] == "message" else "\n" for e in want if e["kind"] == "puts")
    printed = "" if note(run, "STDOUT_FULL") else printed
    if trace["output"] != printed:
        return {**end, **differs("output", printed, trace["output"])}
    status = next((e["exit_status"] for e in want if e["kind"] == "end"), note(run, "QUICK_EXIT"))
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
    where = f"the model's event {p['at'] + 1}" + (f", the {p['thread']}'s" if p.get("thread") else "")
    what = DIFFERS_WORDS[p["differs"]].format(key=p.get("key"))
    if p["differs"] == "output":  # in the words that every test uses for another line
        return f"they part at {where}: {what}: expected {json.dumps(p['model'])}, printed {json.dumps(p['program'])}"
    return f"they part at {where}: {what}: the model's {p['model']!r}, the program's {p['program']!r}"


def real_timeline(trace, mark=None):
    """The tracer's timeline, the model's event at index mark marked '>>'."""
    rows, n = [], 0
    for e in trace["timeline"]:
        if e["kind"] in ("begin", "reaped"):
            continue
        here = modelled(e) and n == mark
        n += modelled(e)
        mask = e["sigusr1"] or "-"  # none for the tracer's own entries
        rows.append(f"  {'>>' if here else '  '}{e['us']:10.1f} us  {e['thread'] + ':':9s}{mask:8s} {e['event']}")
    rows.append(f"                   {trace['outcome']}")
    return "\n".join(rows)


def what_happened(trace, line):
    """What went wrong in a real run: a list of {"happened": KIND, ...}, worded by
    happened_words."""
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


@dataclasses.dataclass(frozen=True)
class Environment:
    """An environment of the runs drawn (the model's switches in defines)."""
    parent: int
    outside: bool = False
    early: bool = False
    full: bool = False
    fault: tuple = None

    def defines(self):
        return ([f"-DPARENT={self.parent}"] + ([] if self.outside else ["-DOUTSIDE_MAX=0"]) +
                ([] if self.early else ["-DLATE_DEADLINE"]) +
                [f"-DOUTPUT={DEFINES['OUTPUT_FULL'] if self.full else DEFINES['OUTPUT_WRITABLE']}"] +
                ([f"-DFAULT_THREAD={DEFINES[self.fault[0]]}", f"-DFAULT_EVENT={CODES[self.fault[1]]}"]
                 if self.fault else []))

    def name(self):
        """"blocked outside early-deadline stdout-full", "untouched fail:killer:E_KILL"."""
        words = [next(name for name, n in INHERITED.items() if n == self.parent)]
        words += [w for w, on in (("outside", self.outside), ("early-deadline", self.early),
                                  ("stdout-full", self.full)) if on]
        return " ".join(words + ([f"fail:{self.fault[0].lower()}:{self.fault[1]}"] if self.fault else []))


# The calls that the model lets fail, by thread and event, as the C preprocessor expands its
# MAY_FAIL (the handler's post is the victim's): each is drawn in an environment of its own,
# in which that call alone fails, once.
EXPANDED = subprocess.run(["cc", "-E", "-P", "-x", "c", "-DFAULT_THREAD=FAULT_THREAD", "-DFAULT_EVENT=FAULT_EVENT",
                           MODEL], capture_output=True, text=True, check=True).stdout
FAILING = [(THREADS[t].upper(), next(name for name, n in CODES.items() if n == e)) for t, e in sorted(
    {(int(t) if t.isdigit() else DEFINES["VICTIM"], int(e))
     for t, e in re.findall(r"(\w+) == FAULT_THREAD && (\d+) == FAULT_EVENT", EXPANDED)})]

# The environments of the runs drawn: every parent, with and without SIGUSR1 from outside,
# with and without an early deadline (which, free to pass at any step, would otherwise end
# most runs before the line), with standard output writable and full; then each call
# that may fail, with SIGUSR1 untouched and none from outside, and no deadline passing before
# the line unless a call has failed.
ENVIRONMENTS = [Environment(parent, outside, early, full) for parent in range(len(INHERITED))
                for outside in (False, True) for early in (False, True) for full in (False, True)] + \
               [Environment(INHERITED["untouched"], fault=fault) for fault in FAILING]


# The draws of one seed: each of ENVIRONMENTS has DRAWS_MAX Spin seeds of its own, numbered
# from (seed, environment, index) as one number, so that no two seeds, environments or
# indices share a Spin seed. An environment whose call is to fail draws on, up to
# DRAWS_MAX, until a run has that failure; Spin's seeds stay below 2^31.
DRAWS_MAX = 100
SEED_MAX = (2 ** 31 - 1) // (len(ENVIRONMENTS) * DRAWS_MAX)


def spin_seed(seed, environment, index):
    return 1 + ((seed - 1) * len(ENVIRONMENTS) + environment) * DRAWS_MAX + index


def draw(work, seed, draws):
    """{environment's index: [(Spin seed, run)]}, each distinct run once."""
    def drawn(i):
        folder = os.path.join(work, f"draws-{i}")  # Spin writes its preprocessed model beside it
        os.makedirs(folder, exist_ok=True)
        shutil.copy(MODEL, folder)
        environment, runs, index = ENVIRONMENTS[i], [], 0
        while len(runs) < draws and index < DRAWS_MAX:
            n = spin_seed(seed, i, index)
            out = subprocess.run(["spin", f"-n{n}"] + environment.defines() + ["sigexit.pml"],
                                 cwd=folder, capture_output=True, text=True, check=True).stdout
            run = run_of(out)
            index += 1
            if environment.fault and not any(e.get("failed") for e in run):
                continue  # its call did not fail: not a run of this environment
            if run not in (r for _, r in runs):
                runs.append((n, run))
        return runs

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return dict(enumerate(pool.map(drawn, range(len(ENVIRONMENTS)))))


MAX_FAILED = 5  # runs that a program does not make, before its other runs are left untried


def make_runs(work, program, runs):
    """Each drawn run made by the program, its stdout a pipe or a terminal in turn: per
    environment the runs given, tried and made and the first parting; none tried after
    MAX_FAILED partings."""
    failed = [0]
    lock = threading.Lock()
    flat = [(i, n, run) for i, drawn in runs.items() for n, run in drawn]

    def make(k):
        i, n, run = flat[k]
        with lock:
            if failed[0] >= MAX_FAILED:
                return None
        trace = program.run(work, run, stdout="pipe" if k % 2 else "terminal")
        part = parting(run, trace, program.line, program.libc)
        if part is not None:
            with lock:
                failed[0] += 1
            part = {**part, "spin_seed": n}
        return part, run, trace

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(make, range(len(flat))))
    environments, shown = [], None
    for i, environment in enumerate(ENVIRONMENTS):
        mine = [r for (j, _, _), r in zip(flat, results) if j == i]
        partings = [r[0] for r in mine if r is not None and r[0] is not None]
        environments.append({"environment": environment.name(), "given": len(mine),
                             "tried": sum(r is not None for r in mine),
                             "made": sum(r is not None and r[0] is None for r in mine),
                             "parting": partings[0] if partings else None})
        if partings and shown is None:
            shown = next(r for r in mine if r is not None and r[0] is not None)
    total = {k: sum(e[k] for e in environments) for k in ("given", "tried", "made")}
    return {"libc": program.libc, **total, "environments": environments}, shown


def run_variant(work, program, row, run):
    """The variant's program made to follow its counterexample: its data, and its trace."""
    binary = program.variant(row["name"])
    stack = row.get("glibc_stack") if program.libc == "glibc" else None
    trace = program.run(work, run, binary=binary, stack=stack)
    return {"libc": program.libc, "binary": os.path.relpath(binary), "stack": stack,
            "late_store": bool(note(run, "LATE_STORE")),
            "parting": parting(run, trace, program.line, program.libc),
            "happened": what_happened(trace, program.line)}, trace
