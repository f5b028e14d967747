"""The model's vocabulary, shared by verify.py and schedules.py: its threads, its events (the
fields of the tracer's JSON event that each one is, in the log's keys, and shown as the log
shows them), its notes, the steps of a schedule, and a traced run read as the model's events. The numbers of the
threads, the events and the parent's hand-overs are sigexit.pml's, read from its #defines;
nothing here reads the tracer's words, only its fields. SIGUSR1's number is the build's.
"""

import os
import re
import string
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = os.path.join(HERE, "sigexit.pml")

with open(MODEL) as f:
    PML = f.read()
DEFINES = {name: int(n) for name, n in re.findall(r"^#define +([A-Z_]+) +(\d+)\b", PML, re.M)}

THREADS = sorted(["main", "killer", "printer", "victim"], key=lambda t: DEFINES[t.upper()])

# The model's events, by the name that sigexit.pml numbers each with: the fields of the tracer's
# JSON event that it is, which are the log's (a call and its result, or, for a call that waits,
# the call and then its done); a counterexample shows them as the log does (event_tokens). A
# plain call, of a function with no argument that the model fixes, is sigexit.pml's alone: its
# #define's comment names its function, NAME(). E_KILLED is no event of the program's.
PLAIN_CALLS = {event: {"kind": "call", "function": function} for event, function in
               re.findall(r"^#define +(E_[A-Z_]+) +\d+ +/\* (\w+)\(\) \*/$", PML, re.M)}
EVENTS = PLAIN_CALLS | {
    "E_BLOCK": {"kind": "call", "function": "pthread_sigmask", "how": "block"},
    "E_UNBLOCK": {"kind": "call", "function": "pthread_sigmask", "how": "unblock"},
    "E_SIGACTION": {"kind": "call", "function": "sigaction"},
    "E_INIT_READY": {"kind": "call", "function": "sem_init", "sem": "ready"},
    "E_INIT_MESSAGE": {"kind": "call", "function": "sem_init", "sem": "message"},
    "E_CREATE_KILLER": {"kind": "call", "function": "pthread_create", "target": "killer"},
    "E_CREATE_PRINTER": {"kind": "call", "function": "pthread_create", "target": "printer"},
    "E_CREATE_VICTIM": {"kind": "call", "function": "pthread_create", "target": "victim"},
    "E_JOIN_KILLER": {"kind": "call", "function": "pthread_join", "target": "killer", "waits": True},
    "E_JOINED_KILLER": {"kind": "done", "function": "pthread_join", "target": "killer", "result": 0},
    "E_JOIN_VICTIM": {"kind": "call", "function": "pthread_join", "target": "victim", "waits": True},
    "E_JOINED_VICTIM": {"kind": "done", "function": "pthread_join", "target": "victim", "result": 0},
    "E_JOIN_PRINTER": {"kind": "call", "function": "pthread_join", "target": "printer", "waits": True},
    "E_JOINED_PRINTER": {"kind": "done", "function": "pthread_join", "target": "printer", "result": 0},
    "E_END": {"kind": "end"},
    "E_START": {"kind": "start"},
    "E_WAIT_READY": {"kind": "call", "function": "sem_wait", "sem": "ready", "waits": True},
    "E_WOKEN_READY": {"kind": "done", "function": "sem_wait", "sem": "ready", "result": 0},
    "E_KILL": {"kind": "call", "function": "pthread_kill", "target": "victim"},
    "E_EXIT": {"kind": "exit", "in_handler": False},
    "E_CLOCK": {"kind": "call", "function": "timespec_get"},
    "E_WAIT_MESSAGE": {"kind": "call", "function": "sem_timedwait", "sem": "message", "waits": True},
    "E_WOKEN_MESSAGE": {"kind": "done", "function": "sem_timedwait", "sem": "message", "result": 0},
    "E_TIMED_OUT": {"kind": "done", "function": "sem_timedwait", "sem": "message", "result": -1},
    "E_LINE": {"kind": "puts"},
    "E_POST_READY": {"kind": "call", "function": "sem_post", "sem": "ready"},
    "E_HANDLER": {"kind": "handler"},
    "E_POST_MESSAGE": {"kind": "call", "function": "sem_post", "sem": "message", "in_handler": True},
    "E_EXIT_HANDLER": {"kind": "exit", "in_handler": True},
    "E_KILLED": None,
    "E_SELF": {"kind": "call", "function": "pthread_self"},
    "E_FORMAT": {"kind": "call", "function": "snprintf", "in_handler": True},
}

# The event after which the model's victim spins: a handler that comes after it lands in the
# spin, where the program makes no call, and a schedule lets the thread run on until it does.
# Anywhere else the thread waits for its handler at the end of its last event.
SPIN_AFTER = "E_YIELD"

# The arguments that the model fixes, by event: the fields of the tracer's event that must
# hold them (the program's calls, as it makes them).
ARGUMENTS = {
    "E_BLOCK": {"set": "$SIGUSR1", "old": "null"},  # SIGUSR1 alone, the old mask not asked for
    "E_UNBLOCK": {"set": "$SIGUSR1", "old": "null"},
    "E_SIGACTION": {"sig": "$SIGUSR1", "handler": "program", "flags": "0x0", "mask": "none",
                    "old": "null"},
    "E_INIT_READY": {"pshared": "0", "value": "0"},
    "E_INIT_MESSAGE": {"pshared": "0", "value": "0"},
    "E_KILL": {"sig": "$SIGUSR1"},
    "E_CLOCK": {"base": "1"},  # TIME_UTC
    "E_LINE": {"pending": "0"},  # stdout line-buffered: the line is written at puts
    "E_FORMAT": {"size": "256"},  # the whole buffer
}
# The arguments that the program fixes in a call that the model leaves out: stdout given a
# buffer of the program's own, of the C library's BUFSIZ bytes (its <stdio.h>), line-buffered.
UNMODELLED_ARGUMENTS = {"setvbuf": {"stream": "stdout", "buffer": "given", "mode": "line"}}
BUFSIZ = {"glibc": 8192, "musl": 1024}
# What the value that the model prints with an event is (EV THREAD EVENT MASK VALUE): a
# thread's status; the buffer's text that puts prints (sigexit.pml's MESSAGE or EMPTY); the
# deadline's seconds after the printer's clock read; main's exit status. A counterexample
# shows it as the field of TOKENS.
VALUES = {"E_EXIT": "status", "E_EXIT_HANDLER": "status", "E_LINE": "text", "E_WAIT_MESSAGE": "deadline",
          "E_END": "exit status"}
# SIGUSR1's number in the build that is checked, from the target's <signal.h>; until one is
# named (use_build), the words name the signal.
SIGUSR1 = "SIGUSR1"
TOKENS = {"status": "result", "text": "text", "deadline": "deadline", "exit status": "exit_status"}


def use_build(build):
    """Takes SIGUSR1's number from a build tree (its file sigusr1, made by configure)."""
    global SIGUSR1
    path = os.path.join(build, "sigusr1")
    try:
        with open(path) as f:
            SIGUSR1 = f.read().strip()
    except OSError as e:
        sys.exit(f"verify: {path}: the build's number of SIGUSR1 cannot be read ({e.strerror}): configure the build again")


def step(thread, kind, name=None):
    """A step of the interposer's schedule, as its line says it: "victim call sem_post",
    "victim handler", "outside sigusr1". The one writer of steps here; the harness's is
    harness/events.hpp's step, in the same words."""
    return f"{thread} {kind} {name}" if name else f"{thread} {kind}"


def with_signal(text):
    """Words or a fixed argument with SIGUSR1's number in its place."""
    return string.Template(text).substitute(SIGUSR1=SIGUSR1)


def tokens(fields):
    """Fields as the log writes an event: its kind, then key=value, the function first."""
    words = [fields["kind"]] + [f"{k}={str(v).lower() if isinstance(v, bool) else v}"
                                for k, v in fields.items() if k != "kind"]
    return with_signal(" ".join(words))


def event_tokens(name, arguments=True):
    """The model's event as the log writes it, with the arguments that the model fixes, or
    without them: "call function=sem_wait sem=ready waits=true". E_KILLED, which the program
    does not log, is "killed sig=N"."""
    fields = EVENTS[name] or {"kind": "killed", "sig": "$SIGUSR1"}
    return tokens({**fields, **(ARGUMENTS.get(name, {}) if arguments else {})})


CODES = {name: DEFINES[name] for name in EVENTS if name in DEFINES}
NAMES = {n: name for name, n in CODES.items()}
# What the tracer shows that the model leaves out: the unwinder's binding and stdout's buffer
# (set-up steps of main that no other thread sees), the victim's scheduling calls (sigexit.pml's
# header says why), the schedule's entries, and the tracer's own.
UNMODELLED_FUNCTIONS = {"backtrace", "setvbuf", "pthread_getschedparam", "pthread_setschedparam"}
UNMODELLED_KINDS = {"begin", "send", "reaped", "outside", "stuck", "unexpected"}

# How the parent hands SIGUSR1 over, by the tracer's name (its --sigusr1) and the model's
# number (PARENT=N, NOTE PARENT N).
INHERITED = {name: DEFINES["HANDOVER_" + name.upper().replace("-", "_")]
             for name in ("untouched", "blocked", "ignored", "pending", "pending-thread")}
HANDOVER_WORDS = {
    "blocked": "blocked",
    "ignored": "ignored",
    "pending": "blocked, and pending for the process",
    "pending-thread": "blocked, and pending for the thread that execs",
}

# What a run of the model prints: its events (EV THREAD EVENT MASK VALUE), its notes (NOTE WHAT
# [NUMBER]), and when pthread_create stores each identifier (STORE THREAD), for its schedule.
RUN_LINES = ("EV ", "NOTE ", "STORE ")


def note_words(what, number=None):
    """A note of the model, for people."""
    if what == "PARENT":
        name = next(name for name, n in INHERITED.items() if n == number)
        return f"the parent hands over SIGUSR1 {HANDOVER_WORDS[name]}"
    if what == "QUICK_EXIT":
        return f"the process ends at once with _Exit({number}), as it stands"
    if what == "LATE_STORE":
        return f"main: pthread_create stores the {THREADS[number]}'s identifier in its slot only now"
    return {
        "OUTSIDE": "a SIGUSR1 from outside, sent to the process",
        "SEND_TO_NONE": "killer: sends to an identifier that is not there yet",
        "SEND_TO_JOINED": "killer: sends to the identifier of a thread already joined",
        "DEADLINE": "the printer's deadline passes: two seconds have gone by since its clock read",
        "STDOUT_FULL": "standard output is full: every write to it fails",
        "FAIL": "the call above fails, as the interposer makes it fail, and is not made",
    }[what]


def run_line(line):
    """One line of a run of the model, as its tokens: ("EV", thread, event, mask, value),
    ("NOTE", what, number or None), ("STORE", thread)."""
    tag, *rest = line.split()
    if tag == "NOTE":
        return (tag, rest[0], int(rest[1]) if len(rest) > 1 else None)
    return (tag, *(int(w) for w in rest))


def field(event, key):
    """A field of a tracer's JSON event: its own, or one of its call's arguments."""
    return event[key] if key in event else event.get("args", {}).get(key)


def is_event(event, fields):
    # A call made to fail returns at once: one that waits is the model's call all the same.
    return fields is not None and all(field(event, k) == v for k, v in fields.items()
                                      if k != "waits" or not event.get("failed"))


def outside_signals(trace):
    """How many SIGUSR1s a traced run had sent to the process from outside: by the tracer, or
    as a move of its schedule."""
    return sum(e["kind"] == "send" or (e["kind"] == "outside" and e["args"]["move"] == "sigusr1")
               for e in trace["timeline"])


def check_events():
    """Each event that sigexit.pml numbers has its words and fields here, and no other."""
    defined = {name for name in DEFINES if name.startswith("E_")}
    if defined != set(EVENTS):
        differ = sorted(defined ^ set(EVENTS))
        sys.exit(f"verify: the events of {MODEL} and of the table in {__file__} differ: {differ}")


def value_token(name, value):
    """The event's value as a field (" result=0", " text=message", " deadline=clock+2s"):
    empty for an event without one."""
    what = VALUES.get(name)
    if what == "text":
        value = "message" if value == DEFINES["MESSAGE"] else "empty"
    if what == "deadline":
        value = f"clock+{value}s"  # the printer's clock read, plus the model's seconds
    return f" {TOKENS[what]}={value}" if what else ""


def timeline(lines):
    """The counterexample as the log has it: step, thread, SIGUSR1, the event's kind and fields."""
    rows = []
    step = 0
    for line in lines:
        tag, *rest = run_line(line)
        if tag == "NOTE":
            rows.append(f"        {note_words(*rest)}")
            continue
        if tag != "EV":
            continue
        thread, event, mask, value = rest
        step += 1
        words = event_tokens(NAMES[event]) + value_token(NAMES[event], value)
        rows.append(f"  {step:4d}  {THREADS[thread] + ':':9s}{'blocked' if mask == 1 else 'open':8s} {words}")
    return "\n".join(rows)


class UnknownEvent(ValueError):
    """A traced event that is none of the model's."""

    def __init__(self, event):
        super().__init__(f"an event that the model does not know: {event['thread']}: {event['event']}")
        self.event = event


def observed(trace, strict=True):
    """A traced run (the tracer's JSON) as the model's events: (thread, event, mask, the traced
    event). An event that the model does not know is an error (UnknownEvent), or, if not
    strict, the event None."""
    events = []
    for e in trace["timeline"]:
        if e["kind"] in UNMODELLED_KINDS or e.get("function") in UNMODELLED_FUNCTIONS:
            continue
        codes = [CODES[name] for name, fields in EVENTS.items() if is_event(e, fields)]
        if len(codes) != 1 and strict:
            raise UnknownEvent(e)
        thread = THREADS.index(e["thread"]) if e["thread"] in THREADS else None
        events.append((thread, codes[0] if len(codes) == 1 else None, 1 if e["sigusr1"] == "blocked" else 0, e))
    return events
