"""Makes (`make docs`) and checks (the tests samples/*) the samples of the tools' output in docs/.

  samples.py update|check --build DIR [--musl DIR] [--only trace|bench|verify] [--docs DIR]

A sample is a fenced block between `<!-- sample: COMMAND -->` and `<!-- end of sample -->`:
`make trace`, `bench` or `verify`, perhaps after NAME=VALUE settings of its environment and
ending in `| head -n N` or `| section WORDS` (from the line that begins with WORDS to the next
blank one). `check` compares what does not depend on the moment: a trace's events thread by
thread, a timeline's lines without their times, other lines without their figures, a picture's
drawn things. It exits 77 where the samples were made on another C library or architecture.
"""

import argparse
import collections
import datetime
import itertools
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BEGIN = re.compile(r"^<!-- sample: (.*) -->$")
END = "<!-- end of sample -->"
# Where a sample was made: the C library, its version and the architecture come first.
MADE = re.compile(r"^Made by `make docs` with `.*`, on (\S+ \S+, [^,]+), ")
# A timeline's line, in a trace or in make verify's report: its time, the thread, the rest.
TIMED = re.compile(r"^ +\d+\.\d(?: us)? +(\S+?):? +(.*)$")
TOOK = re.compile(r", took [0-9.]+ us")
PRINTED = re.compile(r'^sigexit under the tracer: .*, printed "(.*)"$')


def fail(message):
    sys.exit("samples: " + message)


def machine():
    libc, version = platform.libc_ver()
    return f"{libc or 'unknown'} {version or 'libc'}, {platform.machine()}"


class Sample:
    def __init__(self, docs, path, lines, start, end):
        self.docs, self.path, self.start, self.end = docs, path, start, end
        self.command = command = BEGIN.match(lines[start]).group(1)
        self.body = lines[start + 1:end]  # where it was made, then its fenced output
        self.make = command.split(" | ")[0]
        words = shlex.split(self.make)
        make = next((i for i, w in enumerate(words) if "=" not in w), len(words))
        self.env, words = dict(w.split("=", 1) for w in words[:make]), words[make:]
        if words[:1] != ["make"] or len(words) < 2 or words[1] not in ("trace", "bench", "verify"):
            fail(f"{self.where()}: not make trace, bench or verify: {command}")
        self.target = words[1]
        settings = dict(w.split("=", 1) for w in words[2:])
        self.args = shlex.split(settings.get("ARGS", ""))
        self.runs = settings.get("RUNS")
        head = re.search(r" \| head -n (\d+)$", command)
        self.head = int(head.group(1)) if head else None
        section = re.search(r" \| section (.+)$", command)
        self.section = section.group(1) if section else None
        self.svg = self.args[self.args.index("--svg") + 1] if "--svg" in self.args else None

    def where(self, n=-4):
        """docs/NAME:LINE of the sample's output line n (its comment where n is left out)."""
        return f"docs/{os.path.basename(self.path)}:{self.start + 5 + n}"

    def run(self, build, musl, svg=None, runs=None):
        """The command's output, and its picture written to svg."""
        args = [svg if a == self.svg else a for a in self.args]
        if self.target == "trace":
            command = [os.path.join(build, "trace", "sigexit_trace")] + args
        elif self.target == "bench":
            runs = runs or self.runs
            command = [os.path.join(build, "bench", "sigexit_bench")] + (["--runs", runs] if runs else []) + args
        else:
            tracers = [build] + ([musl] if musl else [])
            command = [sys.executable, os.path.join(SOURCE, "model", "verify.py")]
            command += [w for t in tracers for w in ("--tracer", os.path.join(t, "trace", "sigexit_trace"))] + args
        done = subprocess.run(command, cwd=SOURCE, capture_output=True, text=True, env=dict(os.environ, **self.env))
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
        return lines[:self.head]

    def block(self):
        """Where the sample was made, and its output, as the document holds them."""
        made = MADE.match(self.body[0]) if self.body else None
        if not made or self.body[2] != "```" or self.body[-1] != "```":
            fail(f"{self.where()}: the sample does not begin with the line that says where and when it was "
                 "made, followed by its fenced output: make docs makes it again")
        return made.group(1), self.body[3:-1]


def samples(docs):
    found = []
    for name in sorted(n for n in os.listdir(docs) if n.endswith(".md")):
        path = os.path.join(docs, name)
        lines = open(path).read().split("\n")
        begins = [i for i, line in enumerate(lines) if BEGIN.match(line)]
        ends = [i for i, line in enumerate(lines) if line == END]
        if sorted(begins + ends) != [i for pair in zip(begins, ends) for i in pair]:
            fail(f"{path}: a sample that does not end, or the end of one that did not begin")
        found += [Sample(docs, path, lines, start, end) for start, end in zip(begins, ends)]
    return found


def update(chosen, build, musl):
    for path in sorted({s.path for s in chosen}):
        lines = open(path).read().split("\n")
        # From the end, so that each sample's lines stay where they were found.
        for s in reversed([s for s in chosen if s.path == path]):
            out = s.run(build, musl, svg=s.svg and os.path.join(SOURCE, s.svg))
            made = (f"Made by `make docs` with `{s.make}`, on {machine()}, {os.cpu_count()} cores, "
                    f"Linux {platform.release()}, on {datetime.date.today().isoformat()}.")
            lines[s.start + 1:s.end] = [made, "", "```"] + out + ["```"]
            print(f"samples: {s.where()}: {s.command}", file=sys.stderr)
        with open(path, "w") as f:
            f.write("\n".join(lines))


def figures_out(line):
    """A line without its figures, nor the verdicts that they give."""
    line = re.sub(r"\b(met|missed)$", "VERDICT", re.sub(r"\d+(\.\d+)?", "N", line))
    return " ".join(line.split())


def keyed(target, lines):
    """What is compared of each line, as (what, its index), by thread: a timeline's line without
    its time or how long a call took, a trace's by its thread; the tracer's first line whole;
    any other without its figures."""
    found = {}
    for n, line in enumerate(lines):
        timed = TIMED.match(line)
        if timed:
            thread, what = timed.group(1) if target == "trace" else "", " ".join(TOOK.sub("", timed.group(2)).split())
        else:
            thread, what = "", line if line.startswith("sigexit under the tracer: ") else figures_out(line)
        found.setdefault(thread, []).append((what, n))
    return found


def difference(s, old, new):
    """The first line of the sample that a fresh run's output does not match, said in one line; or None."""
    a, b = keyed(s.target, old), keyed(s.target, new)
    for thread in sorted(set(a) | set(b)):
        for i, (x, y) in enumerate(itertools.zip_longest(a.get(thread, []), b.get(thread, []))):
            if x and y and x[0] == y[0]:
                continue
            what = f"the {thread}'s event {i + 1}" if thread else "a line"
            where = s.where(x[1] if x else a[thread][-1][1] + 1 if thread in a else 0)
            has = f"it has `{' '.join(old[x[1]].split())}`" if x else "it has no such line"
            fresh = f"a fresh run `{' '.join(new[y[1]].split())}`" if y else "a fresh run none"
            return f"{where}, {what} of the sample of `{s.command}`: {has}, {fresh}"
    return None


def other_line(build, new):
    """Where the program printed another line than the build's expected one, both lines: as a
    fresh trace says it, or, beside another tool's sample, as the build's program prints it."""
    printed = next((m.group(1) for m in map(PRINTED.match, new) if m), None)
    if printed is None:
        run = subprocess.run([os.path.join(build, "sigexit")], capture_output=True, text=True, timeout=30)
        printed = run.stdout.removesuffix("\n")
    with open(os.path.join(build, "expected-line")) as f:
        expected = f.read().rstrip("\n")
    if printed is not None and printed != expected:
        return (f'the program printed another line: expected "{expected}", printed "{printed}" (the expected line '
                "is made by cmake/expected_line.cmake: the build's expected-line file)")
    return None


def picture(path):
    """A picture's drawn things, each kind with its words less their figures (the axis's ticks
    left out). A note or the arrow of a thread's creation counts once: whether it falls in the
    magnified stretch too, and is drawn twice, depends on the moment, as a figure does."""
    svg = "{http://www.w3.org/2000/svg}"
    things, once = collections.Counter(), set()
    for e in ET.parse(path).getroot().iter():
        cls = e.get("class")
        if cls in (None, "tick"):
            continue
        # A time's unit goes with its figure: microseconds, or milliseconds once they are many.
        text = figures_out("".join(e.itertext())).replace("N ms", "N us") if e.tag == svg + "text" else ""
        kind = f"{e.tag.replace(svg, '')}.{cls} {text}".strip()
        if cls.split()[0] in ("note", "create"):
            once.add(kind)
        else:
            things[kind] += 1
    return things + collections.Counter(once)


def row_gone(s):
    """The row of breaks/breaks.toml whose program the sample runs (--variant NAME --real), if it
    no longer applies to the program: that row's own tests fail, and this sample waits."""
    if "--real" not in s.args:
        return None
    name = s.args[s.args.index("--variant") + 1]
    applied = subprocess.run([sys.executable, os.path.join(SOURCE, "breaks", "breaks.py"), "apply", name,
                              os.path.join(SOURCE, "src", "main.cpp"), os.devnull], capture_output=True)
    return name if applied.returncode else None


def skip_reason(s, made):
    if made != machine():
        return f"made on {made}, this is {machine()}"
    if s.target == "verify" and not shutil.which("spin"):
        return "spin not found (make deps, or apt-get install spin)"
    row = row_gone(s)
    if row:
        return (f"the row {row} of breaks/breaks.toml no longer applies to the program (its own tests say why), "
                "so its variant's program cannot be run")
    return None


def check(chosen, build, musl):
    stale, skipped = [], 0
    with tempfile.TemporaryDirectory() as work:
        for n, s in enumerate(chosen):
            made, old = s.block()
            why = skip_reason(s, made)
            if why:
                print(f"skipped: {s.where()}: {why}")
                skipped += 1
                continue
            if s.target == "verify" and not musl:
                # The musl build's line is the glibc build's, in the same words.
                old = [l for l in old if not l.startswith("  musl: ")]
                print(f"samples: {s.where()}: no musl tracer built, the sample's musl line is not checked")
            svg = os.path.join(work, f"{n}.svg")
            # The benchmark's figures are left out, and so its count of runs: two make its table.
            new = s.run(build, musl, svg=svg, runs="2" if s.target == "bench" else None)
            why = difference(s, old, new)
            if why:
                why = "; ".join(filter(None, [other_line(build, new), why]))
            if not why and s.svg:
                a, b = picture(os.path.join(os.path.dirname(s.docs), s.svg)), picture(svg)
                if a != b:
                    why = (f"{s.where()}: the picture {s.svg} of the sample of `{s.command}` differs from a fresh "
                           f"run's: only in it {sorted(a - b)[:3]}, only in the fresh one {sorted(b - a)[:3]}")
            if why:
                stale.append(f"stale: {why}")
            else:
                print(f"samples: {s.where()}: `{s.command}` matches a fresh run")
    # The first stale sample last, in one line: the line that a summary of the suite shows.
    for line in stale[1:]:
        print(f"samples: also {line}", flush=True)
    if stale:
        fail(f"{stale[0]}; `make docs` makes every sample again")
    if skipped == len(chosen):
        sys.exit(77)


def main():
    parser = argparse.ArgumentParser(prog="samples.py", description="Makes and checks the samples in docs/.")
    parser.add_argument("action", choices=["update", "check"])
    parser.add_argument("--build", required=True, help="the build tree whose tools make the samples")
    parser.add_argument("--musl", help="the musl build tree, for make verify's musl line")
    parser.add_argument("--only", choices=["trace", "bench", "verify"], help="make or check these samples alone")
    parser.add_argument("--docs", default=os.path.join(SOURCE, "docs"),
                        help="the documents to read, docs/ unless given (their pictures beside them)")
    a = parser.parse_args()
    chosen = [s for s in samples(os.path.abspath(a.docs)) if a.only in (None, s.target)]
    if not chosen:
        fail(f"no sample is made by make {a.only}")
    musl = a.musl and os.path.exists(os.path.join(a.musl, "trace", "sigexit_trace")) and os.path.abspath(a.musl)
    (update if a.action == "update" else check)(chosen, os.path.abspath(a.build), musl)


if __name__ == "__main__":
    main()
