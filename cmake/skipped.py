#!/usr/bin/env python3
"""After `ctest`, lists each test that skipped, and why, then the failed ones grouped by cause,
the largest group first:  skipped.py JUNIT_FILE   (CTest's --output-junit)
A test says "skipped: REASON" or "failed: REASON" (tests/main.cpp), or a script what failed last.
Every test says that the program printed another line in one form, `expected "A", printed "B"`,
however it quotes the lines; a test whose premise failed gives the premise's reason after
"the unmodified program itself fails WHAT: ". Other reasons are one cause where they differ in
numbers alone."""

import json
import os
import re
import sys
import textwrap
import xml.etree.ElementTree as ElementTree

WIDTH = 120
# How the scripts begin the line that says what failed, after which they stop.
SAID = re.compile(r"^(FAIL: |break \S+: |[a-z_]+: )")
# A quoted text as the tests write it: GoogleTest's, C's and JSON's "...", bash's $'...'
# (printf %q), Python's '...' (repr).
QUOTED = r"""("(?:\\.|[^"\\])*"|\$'(?:\\.|[^'\\])*'|'(?:\\.|[^'\\])*')"""
LINE_DIFFERS = re.compile(rf"expected {QUOTED}, printed {QUOTED}")
MADE_BY = re.compile(r"\(the expected line is made by [^)]*\)")
PREMISE = re.compile(r"the unmodified program itself fails [^:]*: (.*?)(?:; so the tests|$)")
NUMBER = re.compile(r"\d+(?:\.\d+)?(?:e[-+]?\d+)?")
# What a GoogleTest case adds to its reason after the failure itself (SCOPED_TRACE's lines).
TRACE = re.compile(r" Google Test trace: .*")


def said(output, mark):
    return next((line[len(mark):] for line in output.splitlines() if line.startswith(mark)), None)


def failure(output):
    """Why a test failed: its "failed: " line, or the last line of a script that says so."""
    why = said(output, "failed: ")
    if why is None:
        lines = [line for line in output.splitlines() if line.strip()]
        why = next((line for line in reversed(lines) if SAID.match(line)), lines[-1] if lines else None)
    return " ".join((why or "(no reason given)").split())


def line_differs(text):
    """The expected and the printed line, if the text says that they differ; a newline that
    ends both is left out, since some tests quote the line without it."""
    m = LINE_DIFFERS.search(text)
    if not m:
        return None
    pair = [q.removeprefix("$")[1:-1].encode("latin-1", "backslashreplace").decode("unicode_escape")
            for q in m.groups()]
    if all(s.endswith("\n") for s in pair):
        pair = [s[:-1] for s in pair]
    return tuple(pair) if pair[0] != pair[1] else None


def cause_of(name, why, output):
    """The key under which a failure is grouped, and how the group says it."""
    if m := PREMISE.search(why):
        why = m.group(1)
    pair = line_differs(why)
    # A deliberate break's output is its broken program's runs, whose lines differ on purpose:
    # only its reason counts. Another test may give the line in its output and a consequence
    # of it as its reason (the model's runs that the program did not make).
    if pair is None and not name.startswith(("break/", "variant/")):
        pair = line_differs(output)
    if pair is not None:
        made = MADE_BY.search(why) or MADE_BY.search(output)
        return ("line",) + pair, (f"the line differs: expected {json.dumps(pair[0])}, printed {json.dumps(pair[1])}"
                                  + (f" {made.group()}" if made else ""))
    # The failure itself, without its numbers or what follows it: a run's times and outputs.
    return ("reason", NUMBER.sub("N", TRACE.sub("", why).split("; ")[0])), why


def folded(names):
    """The names, those of a suite with more than one in the group folded, "Suite.* (N)"."""
    suites = {}
    for name in names:
        suites.setdefault(re.match(r"[^./]*[./]?", name).group(), []).append(name)
    return [f"{suite}* ({len(members)})" if len(members) > 1 else members[0] for suite, members in suites.items()]


def wrapped(text, indent, later=None):
    # A no-break space, which textwrap does not break at, keeps "Suite.* (N)" on one line.
    return textwrap.fill(text, WIDTH, initial_indent=indent, subsequent_indent=later or indent,
                         break_long_words=False, break_on_hyphens=False).replace("\xa0", " ")


def main():
    skipped, causes = [], {}
    for case in ElementTree.parse(sys.argv[1]).getroot().iter("testcase"):
        name, output, skip = case.get("name"), case.findtext("system-out") or "", case.find("skipped")
        # CTest says how it knew: SKIP_RETURN_CODE=77, or for a GoogleTest case, whose output
        # gtest_discover_tests also checks, SKIP_REGULAR_EXPRESSION_MATCHED. A test that it
        # could not start is recorded as skipped too, but it failed.
        if skip is not None and skip.get("message", "").startswith("SKIP_"):
            skipped.append(f"{name}: {said(output, 'skipped: ') or '(no reason given)'}")
        elif case.get("status") == "fail" or case.find("failure") is not None or skip is not None:
            key, cause = cause_of(name, failure(output), output)
            causes.setdefault(key, [cause]).append(name)
    if skipped:
        print("\nSkipped, and why:")
        for line in skipped:
            print(wrapped(line, "  ", "    "))
    if causes:
        # CTest keeps every test's output of the last run beside the JUnit file.
        log = os.path.join(os.path.dirname(sys.argv[1]), "Testing", "Temporary", "LastTest.log")
        print(f"\nFailed, by cause ({sum(len(c) - 1 for c in causes.values())} tests; each test's own output: {log}):")
        # The largest group first; among equals, the one met first.
        for cause, *names in sorted(causes.values(), key=lambda c: -len(c)):
            # What SCOPED_TRACE adds tells of one test, not of a group.
            count = f"{len(names)} tests: {TRACE.sub('', cause)}" if len(names) > 1 else f"1 test: {cause}"
            print(wrapped(count, "  "))
            print(wrapped(", ".join(n.replace(" ", "\xa0") for n in folded(names)), "    "))


if __name__ == "__main__":
    main()
