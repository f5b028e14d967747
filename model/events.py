"""The model's vocabulary, shared by verify.py and schedules.py: its threads, its events
(the number and name that sigexit.pml gives each, the words in which a run of it is shown,
and the fields of the tracer's JSON event that it is), and a traced run read as the model's
events. Nothing here reads the tracer's English.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = os.path.join(HERE, "sigexit.pml")
THREADS = ["main", "killer", "printer", "victim"]

# The model's events, one table: the number and the name that sigexit.pml gives each (a
# check at every start holds the two against each other), the words in which a
# counterexample shows it, and the fields of the tracer's JSON event that it is.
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
        sys.exit(f"verify: the event numbers of {MODEL} and of the table in {__file__} differ: {differ}")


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
