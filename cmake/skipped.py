#!/usr/bin/env python3
"""After `ctest`, lists each test that skipped, and why:
  skipped.py JUNIT_FILE
A test skips in one way: it exits 77 (SKIP_RETURN_CODE), having said why on one line of its
output, "skipped: REASON". CTest's JUnit file (--output-junit) records each test, whether it
was skipped by its status, and its output. A test and its reason take one line, or the name
and then the reason below it where one line would be wider than 120 columns."""

import sys
import textwrap
import xml.etree.ElementTree as ElementTree

WIDTH = 120
MARK = "skipped: "


def reason(output):
    for line in output.splitlines():
        if line.startswith(MARK):
            return line[len(MARK):]
    return "(no reason given)"


def main():
    skipped = []
    for case in ElementTree.parse(sys.argv[1]).getroot().iter("testcase"):
        skip = case.find("skipped")
        # CTest says how it knew: SKIP_RETURN_CODE=77, or for a GoogleTest case, whose output
        # gtest_discover_tests also checks, SKIP_REGULAR_EXPRESSION_MATCHED. A test that it
        # could not start is recorded as skipped too, but it failed.
        if skip is not None and skip.get("message", "").startswith("SKIP_"):
            skipped.append((case.get("name"), reason(case.findtext("system-out") or "")))
    if not skipped:
        return
    print("\nSkipped, and why:")
    for name, why in skipped:
        line = f"  {name}: {why}"
        if len(line) <= WIDTH:
            print(line)
        else:
            print(f"  {name}:")
            print(textwrap.fill(why, WIDTH - 6, initial_indent="    ", subsequent_indent="    "))


if __name__ == "__main__":
    main()
