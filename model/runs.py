"""The runs of the model and of the program, as data: the model's events in the log's fields,
Spin on the model, its runs drawn and made by the program in their schedules, and where the
two runs part.
"""

import concurrent.futures
import ctypes
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = os.path.join(HERE, "sigexit.pml")
with open(MODEL) as f:
    PML = f.read()
DEFINES = {name: int(n) for name, n in re.findall(r"^#define +([A-Z_]+) +(-?\d+)\b", PML, re.M)}
THREADS = sorted(["main", "killer", "printer", "victim"], key=lambda t: DEFINES[t.upper()])
# How the parent hands SIGUSR1 over, by the tracer's name (its --sigusr1) and the model's number.
INHERITED = {name: DEFINES["HANDOVER_" + name.upper().replace("-", "_")]
             for name in ("untouched", "blocked", "ignored", "pending", "pending-thread")}


def value(word):
    """A word of the log as a value; the model's SIGUSR1 stays a word, for each build has its own."""
    return int(word) if re.fullmatch(r"-?\d+", word) else {"true": True, "false": False}.get(word, word)


def word(v, sigusr1=None):
    """A value as the log writes it; given a build's SIGUSR1, the model's SIGUSR1 as that number."""
    v = sigusr1 if v == "SIGUSR1" and sigusr1 is not None else v
    return str(v).lower() if isinstance(v, bool) else str(v)


def fields(words):
    """The log's words as fields: "call function=sem_post sem=ready" is {"kind": "call", ...}."""
    kind, *pairs = words.split()
    return {"kind": kind, **{k: value(v) for k, v in (p.split("=", 1) for p in pairs)}}


# The model's events by number, as the log's fields, and their names; a value that a run fills
# in ("%d", "%e") stays a format, and FILLED has its keys. E_KILLED is no event of the program's.
TABLE = re.findall(r'^#define +(E_\w+) +\((\d+), +"([^"]*)"\)', PML, re.M)
EVENTS = {int(n): fields(words) for _, n, words in TABLE}
NAMES = {int(n): name for name, n, _ in TABLE}
FILLED = {n: {k for k, v in f.items() if "%" in word(v)} for n, f in EVENTS.items()}
# The fields that tell the model's events apart; the others are a call's arguments, which
# the model fixes, or the values that a run fills in.
WHICH = ("kind", "function", "sem", "target", "how", "waits", "in_handler", "result")
# What the tracer shows that the model leaves out: main's set-up calls that no other thread
# sees (the unwinder's binding, stdout's buffer), the victim's scheduling calls, the
# schedule's entries, and the tracer's own.
UNMODELLED_FUNCTIONS = {"backtrace", "setvbuf", "pthread_getschedparam", "pthread_setschedparam"}
UNMODELLED_KINDS = {"begin", "send", "reaped", "outside", "stuck", "unexpected"}


def field(event, key):
    """A traced event's field; "none" where it has none (a send to no thread has no target)."""
    return event[key] if key in event else event.get("args", {}).get(key, "none")


def same_event(number, traced):
    """Whether a traced event is the model's event number (a call made to fail does not wait)."""
    return all(word(field(traced, k)) == word(v) for k, v in EVENTS[number].items()
               if k in WHICH and k not in FILLED[number] and not (k == "waits" and traced.get("failed")))


def modelled(traced):
    return traced["kind"] not in UNMODELLED_KINDS and traced.get("function") not in UNMODELLED_FUNCTIONS


def event_name(fields):
    return " ".join(w for w in (fields["kind"], fields.get("function")) if w)


def run_of(out):
    """Spin's print of a run: events (thread, sigusr1, event number, fields, failed), notes
    (note, number) and pthread_create's stores (store: thread)."""
    run = []
    for line in out.splitlines():
        tag, *rest = line.split() or [""]
        if tag == "EV":
            run.append({"thread": THREADS[int(rest[0])], "sigusr1": "blocked" if rest[1] == "1" else "open",
                        "event": int(rest[2]), **fields(" ".join(rest[3:]))})
        elif tag == "NOTE":
            run.append({"note": rest[0], "number": int(rest[1]) if len(rest) > 1 else None})
            if rest[0] == "FAIL":
                run[-2]["failed"] = True
        elif tag == "STORE":
            run.append({"store": THREADS[int(rest[0])]})
    return run


def note(run, what):
    """A note's number, True for one without; None where the run has no such note."""
    return next((r["number"] or True for r in run if r.get("note") == what), None)


class Spin:
    """Spin on one configuration of the model, in a folder of its own."""

    depth = 100000  # the most steps one path of a search may take (--depth)
    failure_status = None  # a thread's status when it gives up: the program's

    def __init__(self, work, defines, trace_pml=None):
        self.dir = tempfile.mkdtemp(dir=work)
        shutil.copy(MODEL, self.dir)
        if trace_pml is not None:
            with open(os.path.join(self.dir, "trace.pml"), "w") as f:
                f.write(trace_pml)
        self.defines = [f"-D{d}" for d in defines] + [f"-DFAILURE_STATUS={Spin.failure_status}"]
        # The observer's events are one sequence of assignments, which Spin's merging of
        # statements cannot take beyond a few dozen ("merge requires more than 256 bups").
        self.merge = [] if trace_pml is None else ["-o3"]

    def search(self, cycles=False, end_states=True, shortest=False):
        """(errors, states, seconds, cut): a search cut at its depth still says "errors: 0"."""
        started = time.monotonic()
        self.call(["spin", "-a"] + self.merge + self.defines + ["sigexit.pml"])
        mode = ["-DNP"] if cycles else ["-DSAFETY"] + (["-DREACH"] if shortest else [])
        self.call(["cc", "-O0", "-w"] + mode + ["-o", "pan", "pan.c"])
        flags = [f"-m{Spin.depth}"] + (["-l"] if cycles else []) + ([] if end_states else ["-E"]) + \
            (["-i"] if shortest else [])
        out = self.call(["./pan"] + flags)
        if "aborting" in out:  # an error of the search's own, which is no finding
            sys.exit(f"verify: ./pan {' '.join(flags)} stopped short:\n{out}")
        errors = int(re.search(r"errors: (\d+)", out).group(1))
        states = int(re.search(r"(\d+) states, stored", out).group(1))
        return errors, states, time.monotonic() - started, "max search depth too small" in out

    def run(self, flag):  # the search's counterexample (-t), or a random run (-nSEED)
        return run_of(self.call(["spin", flag] + self.defines + ["sigexit.pml"]))

    def call(self, argv):
        r = subprocess.run(argv, cwd=self.dir, capture_output=True, text=True)
        if r.returncode != 0 and argv[0] != "./pan":
            sys.exit(f"verify: {' '.join(argv)} failed:\n{r.stdout}{r.stderr}")
        return r.stdout


# The calls that the model lets fail, by thread and event, as the C preprocessor expands its
# MAY_FAIL (the handler's post is the victim's).
EXPANDED = subprocess.run(["cc", "-E", "-P", "-x", "c", "-DFAULT_THREAD=FAULT_THREAD", "-DFAULT_EVENT=FAULT_EVENT",
                           MODEL], capture_output=True, text=True, check=True).stdout
FAILING = sorted({(int(t) if t.isdigit() else DEFINES["VICTIM"], int(e))
                  for t, e in re.findall(r"(\w+) == FAULT_THREAD && (\d+) == FAULT_EVENT", EXPANDED)})


def environments():
    """(name, defines, whether a call fails) of each environment that runs are drawn in
    (docs/proof.md). An early deadline is one of them: free to pass at any step, it would
    otherwise end most runs before the line."""
    found = []
    for parent, outside, early, full in itertools.product(INHERITED, *[(False, True)] * 3):
        words = [w for w, on in (("outside", outside), ("early-deadline", early), ("stdout-full", full)) if on]
        found.append((" ".join([parent] + words), [f"PARENT={INHERITED[parent]}"] +
                      ([] if outside else ["OUTSIDE_MAX=0"]) + ([] if early else ["LATE_DEADLINE"]) +
                      [f"OUTPUT=OUTPUT_{'FULL' if full else 'WRITABLE'}"], False))
    quiet = found[0][1]  # SIGUSR1 untouched, none from outside, no early deadline, stdout writable
    return found + [(f"untouched fail:{THREADS[t]}:{NAMES[e]}", quiet + [f"FAULT_THREAD={t}", f"FAULT_EVENT={e}"],
                     True) for t, e in FAILING]


ENVIRONMENTS = environments()

# Each environment has DRAWS_MAX Spin seeds of its own in each seed (docs/proof.md), all of
# them below 2^31.
DRAWS_MAX = 100
SEED_MAX = (2 ** 31 - 1) // (len(ENVIRONMENTS) * DRAWS_MAX)


def spin_seed(seed, environment, index):
    return 1 + ((seed - 1) * len(ENVIRONMENTS) + environment) * DRAWS_MAX + index


def draw(work, seed, draws):
    """[(environment's name, [(Spin seed, run)])], each distinct run once."""
    def drawn(i):
        name, defines, fails = ENVIRONMENTS[i]
        spin, runs, index = Spin(work, defines), [], 0
        while len(runs) < draws and index < DRAWS_MAX:
            n = spin_seed(seed, i, index)
            run = spin.run(f"-n{n}")
            index += 1
            if fails and not any(e.get("failed") for e in run):
                continue  # its call did not fail: not a run of this environment
            if run not in (r for _, r in runs):
                runs.append((n, run))
        return name, runs

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(drawn, range(len(ENVIRONMENTS))))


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
            steps.append("outside " + ("sigusr1" if e["note"] == "OUTSIDE" else "deadline"))
        if "store" in e:
            steps.append("main done pthread_create")  # the identifier is stored as the call returns
        if e.get("kind", "killed") == "killed":
            continue  # the default action ends the process: no step of the program's
        thread, kind, fn = e["thread"], e["kind"], e.get("function")
        if kind == "handler" and last.get(thread, {}).get("function") == "sched_yield":
            steps.append(f"{thread} handler spin")  # the thread runs on into its spin, making no call
            continue
        last[thread] = e
        steps.append(f"{thread} {kind} {fn}" if fn else f"{thread} {kind}")
        if e.get("failed"):  # the interposer's failure comes before the result
            steps.append(f"{thread} fail {fn}")
        # The result of a wait that succeeds is an event of its own; pthread_create's comes with its store.
        if e.get("failed") or kind == "call" and not e.get("waits") and fn != "pthread_create":
            steps.append(f"{thread} done {fn}")
    ended = [e["thread"] for e in run if "kind" in e]
    return "\n".join(steps + ([f"{ended[-1]} end"] if ended else [])) + "\n"


LIBC = ctypes.CDLL(None)
PR_SET_PDEATHSIG = 1  # prctl(2)
STARTER = os.getpid()


def ends_with_its_starter():
    """Between fork and exec: the tracer dies with the thread that started it, as the program
    dies with the tracer (harness/run.cpp), so nothing outlives make verify; one whose starter
    died before the prctl, which then sends nothing, finds itself orphaned and ends."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != STARTER:
        os._exit(1)


def read(path, what):
    try:
        with open(path) as f:
            return f.read()
    except OSError as e:
        sys.exit(f"verify: {path}: {what} cannot be read ({e.strerror}): configure the build again")


BREAKS_BUILD = os.path.join(HERE, "..", "breaks", "build.sh")  # makes a row of the breaks into its program


class Program:
    """A build's tracer, its line, its C library, its emulator (none for a native build), and
    its target's SIGUSR1 and BUFSIZ."""

    def __init__(self, tracer):
        self.tracer = tracer
        self.build = os.path.dirname(os.path.dirname(os.path.abspath(tracer)))
        self.line = read(os.path.join(self.build, "expected-line"), "the build's line")
        target = json.loads(read(os.path.join(self.build, "target.json"), "the target's values"))
        self.sigusr1, self.bufsiz = target["SIGUSR1"], target["BUFSIZ"]
        cache = read(os.path.join(self.build, "CMakeCache.txt"), "the build's settings")
        m = re.search(r"^SIGEXIT_LIBC:STRING=(\w+)$", cache, re.M)
        self.libc = m.group(1) if m else "glibc"
        m = re.search(r"^CMAKE_CROSSCOMPILING_EMULATOR:\w+=(.+)$", cache, re.M)
        self.emulator = m.group(1).split(";") if m else []

    def trace(self, args, env):
        """The tracer's JSON of one run: its options, and the interposer's settings."""
        r = subprocess.run(self.emulator + [self.tracer, "--json"] + args, capture_output=True, text=True,
                           env={**os.environ, **env}, preexec_fn=ends_with_its_starter)
        if r.returncode != 0:
            sys.exit(f"verify: {self.tracer} {' '.join(args)} failed (status {r.returncode}), with {env}:\n{r.stderr}")
        return json.loads(r.stdout)

    def variant(self, name):
        """The program of a variant, made in the build tree."""
        made = subprocess.run(["bash", BREAKS_BUILD, self.build, name], stdout=subprocess.PIPE, text=True)
        if made.returncode != 0:
            sys.exit(f"verify: the program of the variant {name} cannot be made in {os.path.relpath(self.build)}")
        return made.stdout.strip()

    def make(self, work, run, binary=None, stdout="terminal"):
        """The trace of the program held to a run of the model; stdout "terminal" or "pipe"
        where the model's is writable."""
        fd, path = tempfile.mkstemp(dir=work, suffix=".schedule")
        with os.fdopen(fd, "w") as f:
            f.write(schedule_of(run))
        env = {"INTERPOSE_SCHEDULE": path, **fault_environment(run), **({"SIGEXIT_PROGRAM": binary} if binary else {})}
        parent = next((name for name, n in INHERITED.items() if n == note(run, "PARENT")), "untouched")
        return self.trace(["--sigusr1", parent,
                           "--stdout", "full" if note(run, "STDOUT_FULL") else stdout], env)


def part(at, thread, what, model, program, key=None):
    """Where a run of the program parts from the model's: the model's event's index (the number
    of its events for the end), the thread, what differs, and the model's and program's values."""
    return {"at": at, "thread": thread, "differs": what, "key": key, "model": model, "program": program}


def event_differs(want, got, clocks, program):
    """What of a real event differs from the model's same event, (what, the model's, the
    program's, key), or None. clocks: each thread's last clock read, in ns."""
    if want.get("function") == "timespec_get":
        clocks[want["thread"]] = got.get("calendar_ns", 0)
    for key, v in want.items():
        if key in ("thread", "sigusr1", "event", "failed", "exit_status") or \
                key in WHICH and key not in FILLED[want["event"]]:
            continue
        if key == "result":  # a thread's status
            found = "status", v, got.get("result")
        elif key == "text":  # the bytes that puts is given
            found = "text", len(program.line.rstrip("\n")) if v == "message" else 0, value(str(field(got, "bytes")))
        elif key == "deadline":  # in seconds after the thread's clock read
            after = got.get("calendar_ns", 0) - clocks.get(want["thread"], 0)
            found = "deadline", int(v.strip("clock+s")), after / 1e9
        else:  # an argument that the model fixes, its SIGUSR1 the target's number
            found = "argument", word(v, program.sigusr1), word(field(got, key)), key
        if found[1] != found[2]:
            return found
    if bool(got.get("failed")) != bool(want.get("failed")):
        return "failure", bool(want.get("failed")), bool(got.get("failed"))
    return None


def setup_differs(trace, bufsiz):
    """Where setvbuf, which the model leaves out, is not stdout line-buffered in a buffer of
    BUFSIZ bytes; or None."""
    at = 0  # the model's events before it
    for e in trace["timeline"]:
        if e["kind"] == "call" and e.get("function") == "setvbuf":
            fixed = {"stream": "stdout", "buffer": "given", "mode": "line", "size": str(bufsiz)}
            for key, v in fixed.items():
                if str(field(e, key)) != v:
                    return part(at, "main", "setup", v, str(field(e, key)), key)
        at += modelled(e)
    return None


def parting(run, trace, program, hangs=False):
    """None if the real run is the model's in every event, field and its end; else where they
    part (part). hangs: the model's run never ends, and the program's must not either."""
    want = [e for e in run if e.get("kind", "killed") != "killed"]
    killed = any(e.get("kind") == "killed" for e in run)
    got = [e for e in trace["timeline"] if modelled(e)]
    stopped = [e for e in trace["timeline"] if e["kind"] in ("stuck", "unexpected")]
    unexpected = next((e for e in stopped if e["kind"] == "unexpected"), None)

    def same(w, g):
        return w["thread"] == g["thread"] and w["sigusr1"] == g["sigusr1"] and same_event(w["event"], g)

    def events_part(i):
        if unexpected is not None:  # the program's call there, which the interposer stopped
            thread, real = unexpected["thread"], unexpected["args"]["event"].replace(":", " ")
        elif i < len(got):
            thread, real = got[i]["thread"], event_name(got[i])
        else:
            thread, real = (stopped[0]["thread"], stopped[0]["kind"]) if stopped else (None, trace["outcome"])
        if i < len(want):
            return part(i, want[i]["thread"], "event", event_name(want[i]), real)
        return part(i, thread, "event", "killed" if killed else "ended", real)

    # The interposer ends a run at once at a call that is not its thread's next step, and
    # the other threads are then cut wherever they were: the run parts where that thread's
    # own steps part from the model's, not where the cut happened to fall.
    if unexpected is not None and unexpected["thread"] in THREADS:
        theirs = [i for i, w in enumerate(want) if w["thread"] == unexpected["thread"]]
        made = [g for g in got if g["thread"] == unexpected["thread"]]
        for n, i in enumerate(theirs):
            if n >= len(made) or not same(want[i], made[n]):
                return events_part(i)
    setup = setup_differs(trace, program.bufsiz)
    if setup is not None:
        return setup
    clocks = {}
    for i, (w, g) in enumerate(zip(want, got)):
        if not same(w, g):
            return events_part(i)
        why = event_differs(w, g, clocks, program)
        if why:
            return part(i, w["thread"], *why)
    if len(want) != len(got):
        return events_part(min(len(want), len(got)))
    # What the output took: nothing at all, when it was full.
    printed = "".join(program.line if e["text"] == "message" else "\n" for e in want if e["kind"] == "puts")
    printed = "" if note(run, "STDOUT_FULL") else printed
    status = next((e["exit_status"] for e in want if e["kind"] == "end"), note(run, "QUICK_EXIT"))
    ends = [  # what differs at the end, whether it does, the model's and the program's
        ("signal", killed != (trace["signal"] == program.sigusr1), program.sigusr1 if killed else None,
         trace["signal"]),
        ("output", trace["output"] != printed, printed, trace["output"]),
        ("exit_status", status is not None and trace["exit_status"] != status, status, trace["exit_status"]),
        ("end", hangs and not trace["timed_out"], "never", trace["outcome"]),
        ("error_output", trace["error_output"] != "", "", trace["error_output"]),
    ]
    return next((part(len(want), None, what, model, real) for what, differs, model, real in ends if differs), None)


MAX_FAILED = 5  # runs that a program does not make, before its other runs are left untried


def make_runs(work, program, drawn):
    """The runs drawn, made by the program, its stdout a pipe or a terminal in turn; none tried
    after MAX_FAILED partings, for a run that the program cannot make may take the
    interposer's 5 s to end."""
    flat = [(name, n, run) for name, runs in drawn for n, run in runs]
    partings = {}  # by the run's index

    def make(k):
        name, n, run = flat[k]
        if len(partings) >= MAX_FAILED:
            return False
        found = parting(run, program.make(work, run, stdout="pipe" if k % 2 else "terminal"), program)
        if found is not None:
            partings[k] = {"environment": name, "spin_seed": n, **found}
        return True

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        tried = sum(pool.map(make, range(len(flat))))
    return {"libc": program.libc, "given": len(flat), "tried": tried, "made": tried - len(partings),
            "partings": [partings[k] for k in sorted(partings)]}
