#!/usr/bin/env python3
"""After `ctest`, lists each test that skipped, and why, then the tests that failed, grouped by
why they failed, the largest group first:
  skipped.py JUNIT_FILE
A test skips in one way: it exits 77 (SKIP_RETURN_CODE), having said why on one line of its
output, "skipped: REASON". A failed test says why on a line "failed: REASON" (the suite's
GoogleTest cases, for their first failure: tests/main.cpp); a script's reason is its last line
that says what failed. CTest's JUnit file (--output-junit) records each test, whether it was
skipped by its status or failed, and its output.
Tests that failed because the program printed another line than the one expected share one
cause, whatever else their reasons say: the two lines, as the tests quote them ("expected A,
printed B"; "printed B, not A"; "prints A, the program printed B"). Other reasons are one
cause where they differ in their numbers alone. Each cause is said once, with how many tests
gave it and their names folded by suite ("NormalRun.* (4)"); a test alone keeps its name."""

import json
import os
import re
import sys
import textwrap
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field

WIDTH = 120
SKIPPED = "skipped: "
FAILED = "failed: "
# How the scripts begin the line that says what failed, after which they stop.
SAID = re.compile(r"^(FAIL: |break \S+: |verify: |[a-z_]+: )")

# A quoted text as the tests write it: GoogleTest's and C's "...", bash's $'...' (printf %q),
# Python's '...' (repr).
QUOTED = r"""("(?:\\.|[^"\\])*"|\$'(?:\\.|[^'\\])*'|'(?:\\.|[^'\\])*')"""
# The ways in which a test says that the program printed another line: (pattern, the group of
# the expected line, the group of the printed one).
LINE_DIFFERS = [
    (re.compile(rf"expected {QUOTED}, printed {QUOTED}"), 1, 2),
    (re.compile(rf"printed {QUOTED}, not (?:the expected line |the message )?{QUOTED}"), 2, 1),
    (re.compile(rf"prints {QUOTED}, the program printed {QUOTED}"), 1, 2),
]
# Where the expected line is made, as the tests say it.
MADE_BY = re.compile(r"\(the expected line is made by [^)]*\)")
# A test whose premise is that the unmodified program passes other tests, or makes the model's
# runs, and fails because it does not, says why in those tests' words: its cause is theirs.
PREMISE = [
    re.compile(r"the unmodified program itself fails \S+: (.*?); so the tests that are to catch"),
    re.compile(r"the unmodified program is itself not made by the model: .*?; the first parting, in \S+: "
               r"they part at the model's event \d+: (.*)"),
]
NUMBER = re.compile(r"\d+(?:\.\d+)?(?:e[-+]?\d+)?")
# What a GoogleTest case adds to its reason after the failure itself (SCOPED_TRACE's lines).
TRACE = re.compile(r" Google Test trace: .*")
# The most of a cause that is shown: its reason, cut at a word, with an ellipsis.
SHOWN = 3 * (WIDTH - 2)


def reason(output, mark):
    for line in output.splitlines():
        if line.startswith(mark):
            return line[len(mark):]
    return None


def failure(output):
    """Why a test failed: its "failed: " line, or the last line of a script that says so."""
    said = reason(output, FAILED)
    if said is None:
        lines = [line for line in output.splitlines() if line.strip()]
        said = next((line for line in reversed(lines) if SAID.match(line)), lines[-1] if lines else None)
    return " ".join((said or "(no reason given)").split())


def unquoted(text):
    """The text that a quoted one stands for."""
    if text.startswith("$'"):
        text = text[1:]
    return text[1:-1].encode("latin-1", "backslashreplace").decode("unicode_escape")


def line_differs(text):
    """The expected and the printed line, if the text says that they differ; a newline that
    ends both is left out, since some tests quote the line without it."""
    for pattern, expected, printed in LINE_DIFFERS:
        m = pattern.search(text)
        if m:
            pair = unquoted(m.group(expected)), unquoted(m.group(printed))
            if all(s.endswith("\n") for s in pair):
                pair = tuple(s[:-1] for s in pair)
            return pair if pair[0] != pair[1] else None
    return None


@dataclass
class Cause:
    said: str
    tests: list = field(default_factory=list)


def cause_of(name, why, output):
    """The key under which a failure is grouped, and how the group says it."""
    for premise in PREMISE:
        m = premise.search(why)
        if m:
            why = m.group(1)
            break
    pair = line_differs(why)
    # A deliberate break's output is its broken program's runs, whose lines differ on purpose:
    # only its reason counts. Another test may give the line in its output and a consequence
    # of it as its reason (the model's runs that the program did not make).
    if pair is None and not name.startswith(("break/", "variant/")):
        pair = line_differs(output)
    if pair is not None:
        made = MADE_BY.search(why) or MADE_BY.search(output)
        said = f"the line differs: expected {json.dumps(pair[0])}, printed {json.dumps(pair[1])}"
        return ("line",) + pair, said + (f" {made.group()}" if made else "")
    # The failure itself, without its numbers or what follows it: a run's times and outputs.
    key = NUMBER.sub("N", TRACE.sub("", why).split("; ")[0])
    return ("reason", key), why if len(why) <= SHOWN else why[:why.rfind(" ", 0, SHOWN)] + " ..."


def folded(names):
    """The names, those of a suite with more than one in the group folded, "Suite.* (N)", in the
    order met."""
    suites = {}
    for name in names:
        suites.setdefault(re.match(r"[^./]*[./]?", name).group(), []).append(name)
    return [f"{suite}* ({len(members)})" if len(members) > 1 else members[0] for suite, members in suites.items()]


def items(words, indent):
    """The words, comma-separated, as many on a line as fit: a word is never broken."""
    lines, line = [], indent
    for i, word in enumerate(words):
        word += "," if i < len(words) - 1 else ""
        if line != indent and len(line) + 1 + len(word) > WIDTH:
            lines.append(line)
            line = indent
        line += ("" if line == indent else " ") + word
    return "\n".join(lines + [line])


def wrapped(text, indent):
    return textwrap.fill(text, WIDTH, initial_indent=indent, subsequent_indent=indent,
                         break_long_words=False, break_on_hyphens=False)


def listed_skipped(cases):
    if not cases:
        return
    print("\nSkipped, and why:")
    for name, why in cases:
        line = f"  {name}: {why}"
        if len(line) <= WIDTH:
            print(line)
        else:
            print(f"  {name}:")
            print(wrapped(why, "    "))


def listed_failed(cases, log):
    if not cases:
        return
    causes = {}
    for name, why, output in cases:
        key, said = cause_of(name, why, output)
        causes.setdefault(key, Cause(said)).tests.append(name)
    # The largest group first; among equals, the one met first.
    ordered = sorted(causes.values(), key=lambda c: -len(c.tests))
    print(f"\nFailed, by cause ({len(cases)} tests; each test's own output: {log}):")
    for cause in ordered:
        count = f"{len(cause.tests)} tests" if len(cause.tests) > 1 else "1 test"
        # What SCOPED_TRACE adds tells of one test, not of a group.
        said = cause.said if len(cause.tests) == 1 else TRACE.sub("", cause.said)
        print(wrapped(f"{count}: {said}", "  "))
        print(items(folded(cause.tests), "    "))


def main():
    skipped, failed = [], []
    for case in ElementTree.parse(sys.argv[1]).getroot().iter("testcase"):
        output = case.findtext("system-out") or ""
        skip = case.find("skipped")
        # CTest says how it knew: SKIP_RETURN_CODE=77, or for a GoogleTest case, whose output
        # gtest_discover_tests also checks, SKIP_REGULAR_EXPRESSION_MATCHED. A test that it
        # could not start is recorded as skipped too, but it failed.
        if skip is not None and skip.get("message", "").startswith("SKIP_"):
            skipped.append((case.get("name"), reason(output, SKIPPED) or "(no reason given)"))
        elif case.get("status") == "fail" or case.find("failure") is not None or skip is not None:
            failed.append((case.get("name"), failure(output), output))
    listed_skipped(skipped)
    # CTest keeps every test's output of the last run beside the JUnit file.
    listed_failed(failed, os.path.join(os.path.dirname(sys.argv[1]), "Testing", "Temporary", "LastTest.log"))


if __name__ == "__main__":
    main()
