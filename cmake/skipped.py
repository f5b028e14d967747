#!/usr/bin/env python3
"""After `ctest`, lists each test that skipped, and why, then each test that failed, and why:
  skipped.py JUNIT_FILE
A test skips in one way: it exits 77 (SKIP_RETURN_CODE), having said why on one line of its
output, "skipped: REASON". A failed test says why on a line "failed: REASON" (the suite's
GoogleTest cases, for their first failure: tests/main.cpp); a script's reason is its last line
that says what failed. CTest's JUnit file (--output-junit) records each test, whether it was
skipped by its status or failed, and its output. A test and its reason take one line, or the
name and then the reason below it where one line would be wider than 120 columns."""

import re
import sys
import textwrap
import xml.etree.ElementTree as ElementTree

WIDTH = 120
SKIPPED = "skipped: "
FAILED = "failed: "
# How the scripts begin the line that says what failed, after which they stop.
SAID = re.compile(r"^(FAIL: |break \S+: |verify: |[a-z_]+: )")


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


def listed(title, cases):
    if not cases:
        return
    print(f"\n{title}")
    for name, why in cases:
        line = f"  {name}: {why}"
        if len(line) <= WIDTH:
            print(line)
        else:
            print(f"  {name}:")
            print(textwrap.fill(why, WIDTH - 6, initial_indent="    ", subsequent_indent="    "))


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
            failed.append((case.get("name"), failure(output)))
    listed("Skipped, and why:", skipped)
    listed("Failed, and why:", failed)


if __name__ == "__main__":
    main()
