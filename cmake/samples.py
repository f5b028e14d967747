"""The samples of the tools' output in docs/, each made by one command and checked against
a fresh run.

Usage:
  samples.py update --build DIR [--musl DIR] [--only TARGET]
                                                      make every sample again (`make docs`)
  samples.py check --build DIR [--musl DIR] [--only TARGET]
                                                      fail when a sample is stale

A sample is a fenced block in a document between two comments, the first of which names the
command that makes it:

  <!-- sample: make trace ARGS="--svg docs/trace.svg" -->
  ...a line that says where and when it was made, then the fenced output...
  <!-- end of sample -->

The command is one of `make trace`, `make bench` and `make verify`, with ARGS and RUNS as the
Makefile takes them, after the settings NAME=VALUE of its environment, if any (a schedule
that the run is held to: INTERPOSE_SCHEDULE=docs/trace.schedule), and may end in `| head -n N`
(its first N lines, as the shell's head(1) gives them) or `| section WORDS` (from the first line that begins with WORDS to the
blank line after it). A trace's `--svg FILE` is a picture that the sample makes beside its
text. `check` runs each command again and compares what does not depend on the machine or
the moment: every event of each thread, in its order, with its fields; every line of a
table, with its figures left out. A stale sample is said in one line: the line of the
document that differs, what it has and what a fresh run has, and first, where the fresh
run printed another line than the build's expected one, that line beside the expected one.
It exits 77 where it cannot make the sample as it was made (another C library or
architecture, no spin).
"""

import argparse
import datetime
import os
import platform
import re
import shlex
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(SOURCE, "docs")  # --docs: another copy, as a test gives it
BEGIN = re.compile(r"^<!-- sample: (.*) -->$")
END = "<!-- end of sample -->"
# The line that says where a sample was made: the C library, the architecture, the cores, the
# kernel, the day.
MADE = re.compile(r"^Made by `make docs` with `(.*)`, on (\S+) (\S+), (\S+), (\d+) cores?, Linux (\S+), "
                  r"on (\d{4}-\d\d-\d\d)\.$")
SKIP = 77


def fail(message):
    sys.exit("samples: " + message)


def machine():
    """This machine as a sample names it: C library, version, architecture, cores."""
    libc = os.confstr("CS_GNU_LIBC_VERSION") if "CS_GNU_LIBC_VERSION" in os.confstr_names else ""
    name, version = libc.split() if libc else ("unknown", "libc")
    return name, version, platform.machine(), os.cpu_count()


class Sample:
    def __init__(self, path, command, start, end):
        self.path, self.command, self.start, self.end = path, command, start, end
        words = shlex.split(command.split(" | ")[0])
        self.env = {}
        while words and "=" in words[0]:
            name, value = words.pop(0).split("=", 1)
            self.env[name] = value
        if words[:1] != ["make"] or len(words) < 2:
            fail(f"{self.where()}: not a make command: {command}")
        self.target = words[1]
        settings = dict(w.split("=", 1) for w in words[2:])
        self.args = shlex.split(settings.get("ARGS", ""))
        self.runs = settings.get("RUNS")
        head = re.search(r" \| head (?:-n )?(\d+)$", command)
        self.head = int(head.group(1)) if head else None
        section = re.search(r" \| section (.+)$", command)
        self.section = section.group(1) if section else None
        self.svg = self.args[self.args.index("--svg") + 1] if "--svg" in self.args else None
        if self.target not in ("trace", "bench", "verify"):
            fail(f"{self.where()}: no sample is made by make {self.target}")

    def where(self):
        return f"{os.path.join('docs', os.path.basename(self.path))}:{self.start + 1}"

    def run(self, build, musl, svg=None, runs=None):
        """The command's output, and its picture written to svg."""
        args = list(self.args)
        if self.svg:
            args[args.index("--svg") + 1] = svg
        if self.target == "trace":
            command = [os.path.join(build, "trace", "sigexit_trace")] + args
        elif self.target == "bench":
            runs = runs or self.runs
            command = [os.path.join(build, "bench", "sigexit_bench")] + (["--runs", runs] if runs else []) + args
        else:
            command = [sys.executable, os.path.join(SOURCE, "model", "verify.py"),
                       "--tracer", os.path.join(build, "trace", "sigexit_trace")]
            if musl:
                command += ["--tracer", os.path.join(musl, "trace", "sigexit_trace")]
            command += args
        done = subprocess.run(command, cwd=SOURCE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, **self.env))
        # The tracer reports a run that is not the normal one with exit status 1; the sample
        # is of what it printed. A tool that failed says why last, after its progress.
        if done.returncode not in (0, 1) or not done.stdout:
            said = done.stderr.strip().split("\n")[-1]
            fail(f"{self.where()}: {' '.join(command)} failed ({done.returncode}): {said}")
        lines = done.stdout.rstrip("\n").split("\n")
        if self.section:
            start = next((i for i, l in enumerate(lines) if l.startswith(self.section)), None)
            if start is None:
                fail(f"{self.where()}: no line of the output begins with {self.section!r}")
            end = next((i for i in range(start, len(lines)) if not lines[i].strip()), len(lines))
            lines = lines[start:end]
        return lines[:self.head] if self.head else lines


def samples():
    found = []
    for name in sorted(os.listdir(DOCS)):
        if not name.endswith(".md"):
            continue
        path = os.path.join(DOCS, name)
        lines = open(path).read().split("\n")
        start = None
        for i, line in enumerate(lines):
            m = BEGIN.match(line)
            if m:
                start = (i, m.group(1))
            elif line == END:
                if start is None:
                    fail(f"{path}:{i + 1}: the end of a sample that did not begin")
                found.append(Sample(path, start[1], start[0], i))
                start = None
        if start is not None:
            fail(f"{path}:{start[0] + 1}: a sample that does not end")
    return found


def made_line(sample):
    name, version, arch, cores = machine()
    return (f"Made by `make docs` with `{sample.command.split(' | ')[0]}`, on {name} {version}, {arch}, "
            f"{cores} cores, Linux {platform.release()}, on {datetime.date.today().isoformat()}.")


def update(build, musl, only):
    by_path = {}
    for s in samples():
        if only and s.target != only:
            continue
        by_path.setdefault(s.path, []).append(s)
    for path, found in by_path.items():
        lines = open(path).read().split("\n")
        for s in reversed(found):  # from the end, so that each sample's lines stay where they were found
            out = s.run(build, musl, svg=os.path.join(SOURCE, s.svg) if s.svg else None)
            lines[s.start + 1:s.end] = [made_line(s), "", "```"] + out + ["```"]
            print(f"samples: {s.where()}: {s.command}", file=sys.stderr)
        with open(path, "w") as f:
            f.write("\n".join(lines))


def block(sample):
    """The sample as the document holds it: where it was made, and its lines (which begin at
    the document's line sample.start + 5)."""
    lines = open(sample.path).read().split("\n")[sample.start + 1:sample.end]
    made = MADE.match(lines[0]) if lines else None
    if not made or lines[2] != "```" or lines[-1] != "```":
        fail(f"{sample.where()}: the sample does not begin with the line that says where and when it was "
             "made, followed by its fenced output: make docs makes it again")
    return made, lines[3:-1]


# A timeline's line in make verify's report: its time, then the thread and the event.
TIMED = re.compile(r"^ +\d+\.\d us  (.*)$")


# One line of a report, its figures left out: times, counts, sizes and the verdicts they give;
# of a timeline's line, its time alone.
def figures_out(line):
    timed = TIMED.match(line)
    if timed:
        return " ".join(re.sub(r", took [0-9.]+ us", "", timed.group(1)).split())
    line = re.sub(r"\d+(\.\d+)?", "N", line)
    line = re.sub(r"\b(met|missed)$", "VERDICT", line)
    return " ".join(line.split())


TIMELINE = re.compile(r"^ +\d+\.\d +(\S+) +(\S+) +(.*)$")


def threads(lines):
    """A trace's report as what does not depend on the moment: each thread's events in their
    order (its mask and its words, less how long a call took), and every other line without
    its figures; each as (what is compared, the line's number in lines)."""
    events, rest = {}, []
    for n, line in enumerate(lines):
        m = TIMELINE.match(line)
        if m:
            thread, mask, event = m.groups()
            events.setdefault(thread, []).append((f"{mask}  {re.sub(r', took [0-9.]+ us', '', event)}", n))
        elif line.startswith("sigexit under the tracer: "):
            rest.append((line, n))  # how the run ended, and what it printed
        else:
            rest.append((figures_out(line), n))
    return events, rest


def sample_line(sample, n):
    """The document's line that holds line n of the sample's output, as file:line."""
    return f"{os.path.join('docs', os.path.basename(sample.path))}:{sample.start + 5 + n}"


def quoted(line):
    return "`" + " ".join(line.split()) + "`"


def difference(sample, old, new, a, b, what, after):
    """The first difference, in one line: where the sample has it, the sample's line and
    the fresh run's (each as printed). a or b is None where that side has no such line; the
    place is then the sample's line after, the last one before it (None: before the first)."""
    where = sample_line(sample, a[1] if a else (after + 1 if after is not None else 0))
    has = f"it has {quoted(old[a[1]])}" if a else "it has no such line"
    fresh = f"a fresh run {quoted(new[b[1]])}" if b else "a fresh run none"
    return f"{where}, {what} of the sample of `{sample.command}`: {has}, {fresh}"


def first_difference(sample, old, new, a, b, what):
    """The first of the keyed lines a (the sample's) and b (a fresh run's) that differ, in one
    line, or None; what(i, x) names the i-th, x being either side's."""
    for i in range(max(len(a), len(b))):
        x = a[i] if i < len(a) else None
        y = b[i] if i < len(b) else None
        if x is None or y is None or x[0] != y[0]:
            return difference(sample, old, new, x, y, what(i, x or y), a[-1][1] if a else None)
    return None


def line_number(i, x):
    return f"line {x[1] + 1}"


def compare(sample, old, new):
    """The first difference of a fresh run's output from the sample's, or None."""
    if sample.target != "trace":
        return first_difference(sample, old, new, [(figures_out(l), n) for n, l in enumerate(old)],
                                [(figures_out(l), n) for n, l in enumerate(new)], line_number)
    (old_events, old_rest), (new_events, new_rest) = threads(old), threads(new)
    for thread in sorted(set(old_events) | set(new_events)):
        a, b = old_events.get(thread, []), new_events.get(thread, [])
        extra = f" (the sample has {len(a)} events of the {thread}, a fresh run {len(b)})" if len(a) != len(b) else ""
        why = first_difference(sample, old, new, a, b, lambda i, x: f"the {thread}'s event {i + 1}{extra}")
        if why:
            return why
    return first_difference(sample, old, new, old_rest, new_rest, line_number)


# What a trace printed, as the tracer's first line says it.
PRINTED = re.compile(r'^sigexit under the tracer: .*, printed "(.*)"$')


def other_line(build, new):
    """Where a fresh trace printed another line than the build's expected one: both, in
    the words that the suite uses for them; else None."""
    printed = next((m.group(1) for m in map(PRINTED.match, new) if m), None)
    try:
        expected = open(os.path.join(build, "expected-line")).read().rstrip("\n")
    except OSError:
        return None
    if printed is None or printed == expected:
        return None
    return (f'the program printed "{printed}", not the expected line "{expected}" (the expected line is made '
            "by cmake/expected_line.cmake: the build's expected-line file)")


def picture(path):
    """A picture as what does not depend on the moment: the drawn things of each kind, and
    their words without their figures (the time axis's ticks left out). The notes and the
    arrows of a thread's creation are kept once each, by their words: whether a thread's
    creation or its end falls inside the magnified stretch (from the victim's start to the
    line, and a twentieth of that on either side), and is drawn there too, depends on the
    moment, as a figure does (the killer's or the victim's end just before the line or after
    it, a creation just before the victim's start, as the processors had them)."""
    svg = "{http://www.w3.org/2000/svg}"
    kinds, notes = [], set()
    for e in ET.parse(path).getroot().iter():
        cls = e.get("class")
        if cls is None or cls == "tick":
            continue
        # A time's unit goes with its figure: microseconds, or milliseconds once they are many.
        text = re.sub(r"\bN (us|ms)\b", "N us", figures_out("".join(e.itertext()))) if e.tag == svg + "text" else ""
        kind = f"{e.tag.replace(svg, '')}.{cls} {text}".strip()
        if cls.split()[0] in ("note", "create"):
            notes.add(kind)
        else:
            kinds.append(kind)
    return sorted(kinds) + sorted(notes)


def row_gone(s):
    """The row of the table of breaks whose program the sample runs (--variant NAME --real),
    if its code is no longer in the program: that row's own tests fail, and this sample waits."""
    if "--real" not in s.args or "--variant" not in s.args:
        return None
    name = s.args[s.args.index("--variant") + 1]
    sys.path.insert(0, os.path.join(SOURCE, "breaks"))
    import breaks  # noqa: E402
    with open(os.path.join(SOURCE, "src", "main.cpp")) as f:
        program = f.read()
    try:
        breaks.apply_text(breaks.rows()[name], "main.cpp", program)
    except breaks.Unapplied:
        return name
    return None


def check(build, musl, only):
    chosen = [s for s in samples() if not only or s.target == only]
    if not chosen:
        fail(f"no sample is made by make {only}")
    name, version, arch, _ = machine()
    stale, skipped = [], []
    with tempfile.TemporaryDirectory() as work:
        for n, s in enumerate(chosen):
            made, old = block(s)
            if made.group(2, 3, 4) != (name, version, arch):
                skipped.append(f"{s.where()}: made on {' '.join(made.group(2, 3, 4))}, this is {name} {version} {arch}")
                continue
            if s.target == "verify" and not any(os.access(os.path.join(d, "spin"), os.X_OK)
                                                for d in os.environ.get("PATH", "").split(os.pathsep)):
                skipped.append(f"{s.where()}: spin not found (make deps, or apt-get install spin)")
                continue
            stale_row = row_gone(s)
            if stale_row:
                skipped.append(f"{s.where()}: the row {stale_row} of breaks/breaks.toml no longer applies to the "
                               f"program (its own tests say why), so its variant's program cannot be run")
                continue
            if s.target == "verify" and not musl:
                # The musl build's line is the glibc build's, in the same words; without a musl
                # tracer it is left out of both.
                old = [l for l in old if not l.startswith("  musl: ")]
                print(f"samples: {s.where()}: no musl tracer built, the sample's musl line is not checked")
            svg = os.path.join(work, f"{n}.svg")
            # The benchmark's figures are left out, and so its count of runs: two runs make its
            # table.
            new = s.run(build, musl, svg=svg, runs="2" if s.target == "bench" else None)
            why = compare(s, old, new)
            if why and s.target == "trace":
                why = "; ".join(filter(None, [other_line(build, new), why]))
            if not why and s.svg:
                a, b = picture(os.path.join(os.path.dirname(DOCS), s.svg)), picture(svg)
                if a != b:
                    gone = sorted(set(a) - set(b))[:3]
                    new_kinds = sorted(set(b) - set(a))[:3]
                    why = (f"{s.where()}: the picture {s.svg} of the sample of `{s.command}` differs from a fresh "
                           f"run's: only in it {gone}, only in the fresh one {new_kinds}" if gone or new_kinds else
                           f"{s.where()}: the picture {s.svg} of the sample of `{s.command}` holds another number "
                           "of some drawn things than a fresh run's")
            if why:
                stale.append(f"stale: {why}")
            else:
                print(f"samples: {s.where()}: `{s.command}` matches a fresh run")
    for line in skipped:
        print(f"skipped: {line}")
    # The first stale sample last, in one line: the line that a summary of the suite shows.
    for line in stale[1:]:
        print(f"samples: also {line}", flush=True)
    if stale:
        fail(f"{stale[0]}; `make docs` makes every sample again")
    if skipped and len(skipped) == len(chosen):
        sys.exit(SKIP)


def main():
    parser = argparse.ArgumentParser(prog="samples.py", description="Makes and checks the samples in docs/.")
    parser.add_argument("action", choices=["update", "check"])
    parser.add_argument("--build", required=True, help="the build tree whose tools make the samples")
    parser.add_argument("--musl", help="the musl build tree, for make verify's musl line")
    parser.add_argument("--only", choices=["trace", "bench", "verify"], help="make or check these samples alone")
    parser.add_argument("--docs", help="the documents to read, docs/ unless given (their pictures beside them)")
    a = parser.parse_args()
    global DOCS
    DOCS = os.path.abspath(a.docs or DOCS)
    musl = a.musl if a.musl and os.path.exists(os.path.join(a.musl, "trace", "sigexit_trace")) else None
    if a.action == "update":
        update(os.path.abspath(a.build), musl and os.path.abspath(musl), a.only)
    else:
        check(os.path.abspath(a.build), musl and os.path.abspath(musl), a.only)


if __name__ == "__main__":
    main()
