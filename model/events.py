"""The model's vocabulary, from sigexit.pml's table of events: a run of the model (EV
THREAD MASK KIND key=value...) and a traced run, each read as the log's fields.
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
    if word == "SIGUSR1":
        word = SIGUSR1
    return int(word) if re.fullmatch(r"-?\d+", word) else {"true": True, "false": False}.get(word, word)


def word(v):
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
    """SIGUSR1's number, from the build tree's file sigusr1."""
    global SIGUSR1
    path = os.path.join(build, "sigusr1")
    try:
        with open(path) as f:
            SIGUSR1 = f.read().strip()
    except OSError as e:
        sys.exit(f"verify: {path}: the build's number of SIGUSR1 cannot be read ({e.strerror}): configure the build again")


def run_of(out):
    """Spin's print of a run: events {"thread", "sigusr1", fields..., "failed"?}, notes
    {"note", "number"} and pthread_create's stores {"store": thread}."""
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
    """The run's events that the tracer shows, and whether SIGUSR1's default action ended it."""
    return [e for e in run if "kind" in e and e["kind"] != "killed"], any(e.get("kind") == "killed" for e in run)


def note(run, what, default=None):
    """A note's number, True for one without; or default."""
    return next((r["number"] or True for r in run if r.get("note") == what), default)


def field(event, key):
    return event[key] if key in event else event.get("args", {}).get(key)


def same_event(model, traced):
    """Whether a traced event is the model's (a call made to fail does not wait)."""
    return all(word(field(traced, k)) == word(v) for k, v in model.items()
               if k in WHICH and (model["kind"], k) not in VALUES and not (k == "waits" and traced.get("failed")))


def modelled(traced):
    return traced["kind"] not in UNMODELLED_KINDS and traced.get("function") not in UNMODELLED_FUNCTIONS


def observed(trace):
    """(thread, event's number or None, mask, traced event) for each modelled event."""
    return [(THREADS.index(e["thread"]) if e["thread"] in THREADS else None,
             next((n for n, fields in EVENTS.items() if same_event(fields, e)), None),
             1 if e["sigusr1"] == "blocked" else 0, e) for e in trace["timeline"] if modelled(e)]


def event_name(fields):
    """An event's name: "call sem_post", "handler"."""
    return " ".join(w for w in (fields["kind"], fields.get("function")) if w)
