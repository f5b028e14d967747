#!/usr/bin/env python3
"""Checks sigexit's protocol with Spin: `make verify` (docs/proof.md tells what each check
does). Run with --help for its options.
"""

import argparse
import bisect
import concurrent.futures
import json
import os
import re
import shutil
import sys
import tempfile
import time
import tomllib

import runs
from runs import INHERITED, PML, THREADS, Program, Spin, event_name, modelled, parting

# Each property's name and what it says; its switch is PROPERTY_ and its name, but
# every_run_ends checks end states and cycles instead, with any one call free to fail (FAULTS).
PROPERTIES = {
    "handler_on_victim_only": "the handler runs only on the victim",
    "one_untorn_line": "never more than one line, and a printed line is exactly the formatted message",
    "status_with_line": "exit status 0 only with the line written: the output took it",
    "live_identifier": "the killer never sends to an identifier that is unknown or joined",
    "every_run_ends": "every run ends, with any one call failing too: no deadlock, and no cycle without progress",
    "normal_run": "with no signal from outside and no early deadline: exactly one line, exit status 0 (1 when "
                  "the output is full)",
    "outside_signal": "with a signal from outside: the normal run, or the default action before main blocks SIGUSR1",
    "killer_gives_up": "a killer that gives up (its mask, its wait or its send fails) ends the run with exit status 1",
}
SWITCHES = {name: None if name == "every_run_ends" else "PROPERTY_" + name.upper() for name in PROPERTIES}
if set(re.findall(r"^#ifdef +(PROPERTY_\w+)", PML, re.M)) != set(SWITCHES.values()) - {None}:
    sys.exit(f"verify: the properties of {runs.MODEL} are not those of PROPERTIES in {__file__}")

# The broken variants: the rows of the table of breaks with a switch of the model's.
with open(os.path.join(runs.HERE, "..", "breaks", "breaks.toml"), "rb") as f:
    VARIANTS = {row["name"]: row for row in tomllib.load(f)["break"] if "switch" in row}


def check(work, name, variant=None):
    """A property's search (name, verdict, states, seconds), and its Spin, for a counterexample."""
    switch = SWITCHES[name]
    # A variant's standard output is writable, so that its real run shows what it printed.
    defines = [switch or "FAULTS"] + ([VARIANTS[variant]["switch"], "OUTPUT=OUTPUT_WRITABLE"] if variant else [])
    spin = Spin(work, defines)
    # A deadlock is every_run_ends's to report; each other property is its own.
    errors, states, seconds, cut = spin.search(end_states=switch is None, shortest=variant is not None)
    if switch is None and not errors and not cut:
        errors, more, more_seconds, cut = spin.search(cycles=True)
        states, seconds = states + more, seconds + more_seconds
    verdict = "cut" if cut else "fails" if errors else "holds"
    return {"name": name, "verdict": verdict, "states": states, "seconds": round(seconds, 2)}, spin


def verify_properties(work):
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        return [found for found, _ in pool.map(lambda name: check(work, name), PROPERTIES)]


def verify_variant(work, variant, programs):
    """The first property that the variant breaks, its counterexample, and where the variant's
    program of each build in programs parts from it."""
    found = {"name": variant, "wrong": VARIANTS[variant]["wrong"], "breaks": None, "counterexample": [], "real": []}
    for name in PROPERTIES:
        result, spin = check(work, name, variant)
        if result["verdict"] == "cut":
            sys.exit(f"verify: a search was cut short at depth {Spin.depth} (raise --depth)")
        if result["verdict"] == "fails":
            run = spin.run("-t")
            found |= {"breaks": name, "states": result["states"], "seconds": result["seconds"], "counterexample": run}
            for program in programs:
                binary = program.variant(variant)
                trace = program.make(work, run, binary=binary)
                found["real"].append({"libc": program.libc, "binary": os.path.relpath(binary), "trace": trace,
                                      "parting": parting(run, trace, program, hangs=name == "every_run_ends")})
            return found
    return found


OBS_ANY = 1000  # a value that the observer lets any event have: an event without a status
# A traced run of more events is rejected as it stands: its observer would not fit in pan's
# state vector, and no run of the model has so many (a run of the program has about 40).
OBSERVED_MAX = 150


def observer(events, end, prefix, any_value=None):
    """trace.pml: the events that the model must produce, with their statuses (but that of the
    event at index any_value), and the run's end and environment, as defines."""
    lines = [f"#define {k} {v}" for k, v in {"OBS_N": len(events), "OBS_ANY": OBS_ANY, **end}.items()]
    lines += ["#define OBSERVE_PREFIX"] if prefix else []
    lines += ["byte obs_thread[OBS_N + 1];", "byte obs_event[OBS_N + 1];", "bool obs_mask[OBS_N + 1];",
              "short obs_value[OBS_N + 1];", "inline obs_init() {"]
    for i, (thread, event, e) in enumerate(events):
        v = e.get("result") if "result" in runs.FILLED.get(event, ()) and i != any_value else None
        lines.append(f"    obs_thread[{i}] = {thread}; obs_event[{i}] = {event}; obs_mask[{i}] = "
                     f"{int(e['sigusr1'] == 'blocked')}; obs_value[{i}] = {OBS_ANY if v is None else v};")
    return "\n".join(lines + ["}"]) + "\n"


def replay(work, trace, label, parent):
    """Whether the model can produce the traced run, whose parent handed SIGUSR1 over as parent
    says, and if not where they part."""
    # Each modelled event as (thread, event, traced event); 255 and 0 where the model has no
    # such thread or event, which none of its runs can then produce.
    events = [(THREADS.index(e["thread"]) if e["thread"] in THREADS else 255,
               next((n for n in runs.EVENTS if runs.same_event(n, e)), 0), e)
              for e in trace["timeline"] if modelled(e)]
    written = trace["output"].count("\n")
    end = {"OBS_KILLED": int(trace["signal"] is not None), "PARENT": INHERITED[parent],
           "OBS_STATUS": 255 if trace["exit_status"] is None else trace["exit_status"], "OBS_WRITTEN": written,
           "OUTPUT": "OUTPUT_WRITABLE",  # the tracer reads the run's output
           # The SIGUSR1s sent to the process from outside: by the tracer, or as a move of its schedule.
           "OUTSIDE_MAX": sum(e["kind"] == "send" or (e["kind"] == "outside" and e["args"]["move"] == "sigusr1")
                              for e in trace["timeline"])}

    def producible(n, prefix=True, any_value=None):
        spin = Spin(work, ["OBSERVE"], observer(events[:n], end, prefix, any_value))
        errors, _, _, cut = spin.search(end_states=False)
        if cut:
            sys.exit(f"verify: a replay's search was cut short at depth {Spin.depth} (raise --depth)")
        return errors > 0

    found = {"label": label, "verdict": "rejected", "outcome": trace["outcome"], "parting": None}
    if len(events) > OBSERVED_MAX:
        part = {"differs": "length", "model": OBSERVED_MAX, "program": len(events)}
        return {**found, "parting": {"at": OBSERVED_MAX, "of": len(events), **part}}
    if producible(len(events), prefix=False):
        return {**found, "verdict": "accepted"}
    # The longest beginning of the run that the model can produce.
    good = bisect.bisect(range(1, len(events) + 1), False, key=lambda n: not producible(n))
    if good == len(events):
        part = {"differs": "end", "exit_status": trace["exit_status"], "lines": written}
    else:
        _, event, e = events[good]
        # The event itself, or only the status that the thread ends with there.
        status = "result" in runs.FILLED.get(event, ()) and producible(good + 1, any_value=good)
        part = {"differs": "status" if status else "event", "thread": e["thread"], "sigusr1": e["sigusr1"],
                "event": event_name(e), "us": e["us"], "program": e.get("result") if status else e["event"]}
    return {**found, "parting": {"at": good, "of": len(events), **part}}


# The environments that a parent can hand the program, traced as well as the plain runs:
# (label, the tracer's --sigusr1, its other options, the interposer's settings). The killer
# is held back 0.3 s, so that the signal sent after 0.15 s lands during the spin.
REPLAYED = [
    ("SIGUSR1 inherited blocked", "blocked", [], {}),
    ("SIGUSR1 pending at the start", "pending", [], {}),
    ("SIGUSR1 sent from outside during the spin", "untouched", ["--send-sigusr1", "0.15"],
     {"INTERPOSE_FAULTS": "delay:killer:300"}),
]


def verify_runs(work, program, count):
    cases = [(f"run {i + 1}", "untouched", [], {}) for i in range(count)] + REPLAYED
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        traces = list(pool.map(lambda c: program.trace(["--sigusr1", c[1]] + c[2], c[3]), cases))
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        return list(pool.map(lambda c, t: replay(work, t, c[0], c[1]), cases, traces))


def verify_made(work, programs, draws, seed):
    drawn = runs.draw(work, seed, draws)
    return {"seed": seed, "draws": draws, "runs": sum(len(r) for _, r in drawn),
            "environments": [{"environment": name, "drawn": len(r)} for name, r in drawn],
            "programs": [runs.make_runs(work, program, drawn) for program in programs]}


# The words, for people: each made from its part of the JSON document.

def say(text=""):
    print(text, flush=True)


NOTE_WORDS = {
    "PARENT": "the parent hands over SIGUSR1 {parent}",
    "QUICK_EXIT": "the process ends at once with _Exit({number}), as it stands",
    "LATE_STORE": "main: pthread_create stores the {thread}'s identifier in its slot only now",
    "OUTSIDE": "a SIGUSR1 from outside, sent to the process",
    "SEND_TO_NONE": "killer: sends to an identifier that is not there yet",
    "SEND_TO_JOINED": "killer: sends to the identifier of a thread already joined",
    "DEADLINE": "the printer's deadline passes: two seconds have gone by since its clock read",
    "STDOUT_FULL": "standard output is full: every write to it fails",
    "FAIL": "the call above fails, as the interposer makes it fail, and is not made",
}
PARENT_WORDS = {INHERITED[name]: words for name, words in [
    ("blocked", "blocked"), ("ignored", "ignored"), ("pending", "blocked, and pending for the process"),
    ("pending-thread", "blocked, and pending for the thread that execs")]}


def row(at, thread, mask, words, mark=" "):
    return f" {mark}{at:>11s}  {thread + ':':9s}{mask:8s} {words}"


def model_timeline(run, sigusr1):
    """The model's run: each event numbered, in the log's words with the target's SIGUSR1, and
    its notes."""
    rows, step = [], 0
    for e in run:
        if "note" in e:
            rows.append(f"{'':16}" + NOTE_WORDS[e["note"]].format(
                number=e["number"], parent=PARENT_WORDS.get(e["number"]), thread=THREADS[e["number"] or 0]))
        elif "kind" in e:
            step += 1
            words = " ".join([e["kind"]] + [f"{k}={runs.word(v, sigusr1)}" for k, v in e.items()
                                            if k not in ("thread", "sigusr1", "event", "kind", "failed")])
            rows.append(row(str(step), e["thread"], e["sigusr1"], words))
    return "\n".join(rows)


def real_timeline(trace, mark=None):
    """The program's run in the tracer's words, the model's event at index mark marked '>'."""
    rows, n = [], 0
    for e in trace["timeline"]:
        if e["kind"] not in ("begin", "reaped"):
            rows.append(row(f"{e['us']:.1f} us", e["thread"], e["sigusr1"] or "-", e["event"],
                            ">" if modelled(e) and n == mark else " "))
        n += modelled(e)
    return "\n".join(rows + [f"{'':16}{trace['outcome']}"])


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


def replay_words(r):
    p = r["parting"]
    if p is None:
        return f"  {r['label']}: accepted"
    head = f"  {r['label']}: the model cannot produce this run"
    if p["differs"] == "end":
        ended = r["outcome"] if p["exit_status"] is None else f"exit status {p['exit_status']}"
        return f"{head}'s end, {ended} with {p['lines']} lines written, though every event of it"
    what = {"length": f"its {p['program']} events are more than any run of the model has",
            "status": f"the {p.get('thread')}'s status {p['program']} at its {p.get('event')}",
            "event": f"{p.get('thread')} ({p.get('sigusr1')}) {p['program']}"}[p["differs"]]
    return f"{head}; they part at its event {p['at'] + 1} of {p['of']}: {what}"


def say_properties(found):
    say("the protocol of sigexit, over every interleaving of the model (model/sigexit.pml):")
    for p in found:
        say(f"  {p['name']:24s} {p['verdict']:6s} {p['states']:9d} states {p['seconds']:6.2f} s   "
            f"{PROPERTIES[p['name']]}")
    if any(p["verdict"] == "cut" for p in found):
        say(f"  a search was cut short at depth {Spin.depth}, and proves nothing: raise --depth")


def say_replays(found, count):
    say(f"\nthe real program, traced {count} times and in {len(REPLAYED)} environments, replayed against the model:")
    for i, r in enumerate(found):
        if i >= count or r["verdict"] != "accepted":  # a plain run that the model produces goes unsaid
            say(f"  {r['label']:44s} {r['verdict']:8s}   {r['outcome']}")
        if r["verdict"] != "accepted":
            say(replay_words(r))
    say(f"  {sum(r['verdict'] == 'accepted' for r in found[:count])} of {count} runs accepted")


def say_made(made):
    say(f"\nruns drawn from the model (seed {made['seed']}: {made['runs']} distinct runs, up to {made['draws']} in "
        f"each of its {len(made['environments'])} environments), made by the program in their schedules:")
    for p in made["programs"]:
        stopped = f" (stopped after {runs.MAX_FAILED} that it did not make)" if p["tried"] < p["given"] else ""
        say(f"  {p['libc']}: {p['made']} of {p['tried']} runs of the model made by the program{stopped}")
        for part in p["partings"]:
            say(f"  in {part['environment']} (Spin seed {part['spin_seed']}): {parting_words(part)}")


def say_variant(v, sigusr1):
    say(f"variant {v['name']}: {v['wrong']}")
    if v["breaks"] is None:
        say("breaks no property")
        return
    say(f"breaks {v['breaks']}: {PROPERTIES[v['breaks']]}")
    say(f"counterexample, found in {v['states']} states, {v['seconds']:.2f} s:")
    say(model_timeline(v["counterexample"], sigusr1))
    if v["breaks"] == "every_run_ends":
        say(f"{'':16}here every thread that is left waits for ever: the run never ends")
    for real in v["real"]:
        part = real["parting"]
        say(f"\nthe variant's program on {real['libc']} ({real['binary']}), made to follow that run:")
        say(real_timeline(real["trace"], part["at"] if part else None))
        say("the program made the model's run, event for event, with its arguments, output and status, and so "
            f"breaks {v['breaks']} for real" if part is None else parting_words(part))


def bounded(low, high):
    def number(text):
        n = int(text)
        if not low <= n <= high:
            raise argparse.ArgumentTypeError(f"must be {low} to {high}")
        return n
    return number


def main():
    parser = argparse.ArgumentParser(prog="verify.py", description="Checks sigexit's protocol with Spin.")
    parser.add_argument("--tracer", action="append", required=True,
                        help="sigexit_trace of a build, to replay traced runs against the model and to make the "
                        "model's runs (repeated: each build); the first gives the program's failure status")
    parser.add_argument("--draws", type=bounded(0, runs.DRAWS_MAX), default=2,
                        help=f"runs to draw from the model in each of its {len(runs.ENVIRONMENTS)} environments "
                        "and make with the program (2)")
    parser.add_argument("--seed", type=bounded(1, runs.SEED_MAX), help="the seed of the runs drawn from the model "
                        f"(printed; by default a new one each time; 1 to {runs.SEED_MAX})")
    parser.add_argument("--real", action="store_true",
                        help="with --variant: run the variant's program in the counterexample")
    parser.add_argument("--runs", type=bounded(0, 10000), default=20, help="normal runs to trace and replay, "
                        f"and the {len(REPLAYED)} environments besides (20; 0: none)")
    parser.add_argument("--variant", choices=sorted(VARIANTS), help="check a broken variant instead")
    parser.add_argument("--replay", nargs="+", metavar="FILE", help="replay these traced runs (JSON) alone")
    parser.add_argument("--made-only", action="store_true",
                        help="only the model's runs made by the program (of SIGEXIT_PROGRAM, if set)")
    parser.add_argument("--depth", type=bounded(1, 10 ** 9), default=Spin.depth,
                        help="the most steps of a search's path (100000)")
    parser.add_argument("--json", action="store_true", help="print the verdicts as one JSON document, not in words")
    args = parser.parse_args()
    if shutil.which("spin") is None:
        sys.exit("verify: spin not found: make deps, or apt-get install spin")
    if args.real and not args.variant:
        parser.error("--real needs --variant")
    seed = args.seed or int.from_bytes(os.urandom(2), "little") + 1
    Spin.depth = args.depth
    words = (lambda *_: None) if args.json else lambda say_it, *data: say_it(*data)
    programs = [Program(t) for t in args.tracer]
    # From the tracer's JSON of a run that ends at once, its first pthread_sigmask failing.
    Spin.failure_status = programs[0].trace([], {"INTERPOSE_FAULTS": "fail:pthread_sigmask:1"})["failure_status"]

    started = time.monotonic()
    report = {}
    with tempfile.TemporaryDirectory(prefix="sigexit-verify-") as work:
        if args.variant:
            report["variant"] = verify_variant(work, args.variant, programs if args.real else [])
            words(say_variant, report["variant"], programs[0].sigusr1)
        elif args.replay:
            report["replays"] = []
            for path in args.replay:
                try:
                    with open(path) as f:
                        trace = json.load(f)
                except (OSError, ValueError) as e:
                    sys.exit(f"verify: {path}: not a traced run's JSON: {e}")
                report["replays"].append(replay(work, trace, path, "untouched"))
                words(say, replay_words(report["replays"][-1]))
        else:
            if not args.made_only:
                report["properties"] = verify_properties(work)
                words(say_properties, report["properties"])
            if not args.made_only and args.runs > 0:
                report["replays"] = verify_runs(work, programs[0], args.runs)
                words(say_replays, report["replays"], args.runs)
            if args.draws > 0:
                report["made_runs"] = verify_made(work, programs, args.draws, seed)
                words(say_made, report["made_runs"])
    # With --variant, a property broken is a check that fails, as its test wants.
    ok = report["variant"]["breaks"] is None if args.variant else \
        all(p["verdict"] == "holds" for p in report.get("properties", [])) and \
        all(r["verdict"] == "accepted" for r in report.get("replays", [])) and \
        all(p["made"] == p["given"] for p in report.get("made_runs", {}).get("programs", []))
    seconds = time.monotonic() - started
    if args.json:
        print(json.dumps({"ok": ok, "seconds": round(seconds, 2), **report}, indent=1))
    elif not args.variant:
        say(f"\n{'every check holds' if ok else 'a check FAILED'}: {seconds:.1f} s in all")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
