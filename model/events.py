"""The model's vocabulary, for verify.py and schedules.py: its threads, and its events as
sigexit.pml's table has them, each a number (for the observer) and the log's kind and fields;
a run of the model read as data, and a traced run (the tracer's JSON) read as the model's
events. The model prints an event as EV THREAD MASK KIND key=value..., with SIGUSR1 for the
build's number of the signal, which use_build reads.
"""

import os
import re
import sys

MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sigexit.pml")
with open(MODEL) as f:
    PML = f.read()
DEFINES = {name: int(n) for name, n in re.findall(r"^#define +([A-Z_]+) +(-?\d+)\b", PML, re.M)}
THREADS = sorted(["main", "killer", "printer", "victim"], key=lambda t: DEFINES[t.upper()])
SIGUSR1 = "SIGUSR1"


def value(word):
    """A field's value as data: a number, true or false, or the word."""
    if word == "SIGUSR1":
        word = SIGUSR1
    return int(word) if re.fullmatch(r"-?\d+", word) else {"true": True, "false": False}.get(word, word)


def word(v):
    """A value as the log writes it."""
    return str(v).lower() if isinstance(v, bool) else str(v)


def fields(words):
    """The log's words as fields: "call function=sem_post sem=ready" is {"kind": "call", ...}."""
    kind, *pairs = words.split()
    return {"kind": kind, **{k: value(v) for k, v in (p.split("=", 1) for p in pairs)}}


# The model's events: sigexit.pml's number of each, and its fields; a value that a run fills
# in ("%d", "%e") stays a format. E_KILLED is no event of the program's.
TABLE = re.findall(r'^#define +(E_\w+) +\((\d+), +"([^"]*)"\)', PML, re.M)
CODES = {name: int(n) for name, n, _ in TABLE}
EVENTS = {int(n): fields(words) for _, n, words in TABLE}
# The fields that a run fills in, by the event's kind: (kind, key).
VALUES = {(f["kind"], k) for f in EVENTS.values() for k, v in f.items() if "%" in word(v)}
# The fields that tell the model's events apart; the others are a call's arguments, which
# the model fixes, or the values that a run fills in.
WHICH = ("kind", "function", "sem", "target", "how", "waits", "in_handler", "result")
# What the tracer shows that the model leaves out: main's set-up calls that no other thread
# sees (the unwinder's binding, stdout's buffer), the victim's scheduling calls, the
# schedule's entries, and the tracer's own.
UNMODELLED_FUNCTIONS = {"backtrace", "setvbuf", "pthread_getschedparam", "pthread_setschedparam"}
UNMODELLED_KINDS = {"begin", "send", "reaped", "outside", "stuck", "unexpected"}
# How the parent hands SIGUSR1 over, by the tracer's name (its --sigusr1) and the model's number.
INHERITED = {name: DEFINES["HANDOVER_" + name.upper().replace("-", "_")]
             for name in ("untouched", "blocked", "ignored", "pending", "pending-thread")}


def use_build(build):
    """Takes SIGUSR1's number from a build tree (its file sigusr1, made by configure)."""
    global SIGUSR1
    path = os.path.join(build, "sigusr1")
    try:
        with open(path) as f:
            SIGUSR1 = f.read().strip()
    except OSError as e:
        sys.exit(f"verify: {path}: the build's number of SIGUSR1 cannot be read ({e.strerror}): configure the build again")


def run_of(out):
    """What Spin printed of a run of the model, as data: each event {"thread", "sigusr1", its
    fields} (a call made to fail has "failed"), each note {"note", "number"}, each store of an
    identifier by pthread_create {"store": thread}."""
    run = []
    for line in out.splitlines():
        tag, *rest = line.split() or [""]
        if tag == "EV":
            run.append({"thread": THREADS[int(rest[0])], "sigusr1": "blocked" if rest[1] == "1" else "open",
                        **fields(" ".join(rest[2:]))})
        elif tag == "NOTE":
            run.append({"note": rest[0], "number": int(rest[1]) if len(rest) > 1 else None})
            if rest[0] == "FAIL":
                run[-2]["failed"] = True
        elif tag == "STORE":
            run.append({"store": THREADS[int(rest[0])]})
    return run


def events_of(run):
    """A run of the model's events that the tracer would show, and whether SIGUSR1's default
    action ended it."""
    return [e for e in run if "kind" in e and e["kind"] != "killed"], any(e.get("kind") == "killed" for e in run)


def note(run, what, default=None):
    """The number of a run's note (QUICK_EXIT 1, PARENT 3), True for a note without one; or default."""
    return next((r["number"] or True for r in run if r.get("note") == what), default)


def field(event, key):
    """A field of a tracer's JSON event: its own, or one of its call's arguments."""
    return event[key] if key in event else event.get("args", {}).get(key)


def same_event(model, traced):
    """Whether a traced event is the model's event (its fields that tell events apart). A call
    made to fail returns at once: one that waits is the model's call all the same."""
    return all(word(field(traced, k)) == word(v) for k, v in model.items()
               if k in WHICH and (model["kind"], k) not in VALUES and not (k == "waits" and traced.get("failed")))


def modelled(traced):
    return traced["kind"] not in UNMODELLED_KINDS and traced.get("function") not in UNMODELLED_FUNCTIONS


def observed(trace):
    """A traced run as the model's events: (thread, event's number or None, mask, the traced event)."""
    return [(THREADS.index(e["thread"]) if e["thread"] in THREADS else None,
             next((n for n, fields in EVENTS.items() if same_event(fields, e)), None),
             1 if e["sigusr1"] == "blocked" else 0, e) for e in trace["timeline"] if modelled(e)]


def event_name(fields):
    """An event as the log names it, its kind and its function: "call sem_post", "handler"."""
    return " ".join(w for w in (fields["kind"], fields.get("function")) if w)
