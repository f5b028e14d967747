#!/usr/bin/env python3
"""What make test says after CTest's summary (cmake/skipped.py), read from a small JUnit record
of its own: each skip with its reason; the failures grouped by cause, the largest group first,
each cause once with its count and the tests' names folded by suite. The program printing
another line is one cause however a test quotes the two lines, and a test whose premise failed
(the unmodified program fails the tests that are to catch a break) has its premise's cause.

    failure_report_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

source = sys.argv[1]
MADE_BY = "(the expected line is made by cmake/expected_line.cmake)"
# (name, status, output): each test as CTest records it.
tests = [
    ("NormalRun.on_a_pipe", "fail",
     f'failed: not a normal run: standard output: expected "signal 10 recieved\\n", printed "signal 10 received\\n" '
     f"{MADE_BY}; status 0, signal 0, after 2.0011 s\n"),
    ("Deadlines.end/clock_ahead", "fail",
     "failed: Expected equality of these values: r.exit_status Which is: 1 0 Google Test trace: a.cpp:78: ahead\n"),
    ("NormalRun.on_a_terminal", "fail",
     f'failed: standard output: expected "signal 10 recieved\\n", printed "signal 10 received\\n" {MADE_BY}; '
     "status 0, signal 0, after 2.0093 s\n"),
    ("manual_page", "notrun", "skipped: groff not found (apt-get install groff-base)\n"),
    ("install", "fail",
     f"install: the installed binary: standard output: expected $'signal 10 recieved\\n', "
     f"printed $'signal 10 received\\n' {MADE_BY}; exit status 0\n"),
    ("Deadlines.end/clock_behind", "fail",
     "failed: Expected equality of these values: r.exit_status Which is: 1 0 Google Test trace: a.cpp:78: behind\n"),
    ("samples/trace", "fail",
     f'FAIL: samples: stale: the program printed another line: expected "signal 10 recieved", printed '
     f'"signal 10 received" {MADE_BY}; docs/tracing.md:166\n'),
    ("break/deadline_assigned", "fail",
     "the broken program's own runs, whose lines differ on purpose:\n"
     'standard output: expected "signal 10 recieved\\n", printed ""\n'
     "break deadline_assigned: the unmodified program itself fails NormalRun.on_a_pipe: standard output: expected "
     f'"signal 10 recieved\\n", printed "signal 10 received\\n" {MADE_BY}; status 0; so the tests that are to catch '
     "this break tell nothing of it (the premise: the unmodified program passes them). Those that it fails: "
     "NormalRun.on_a_pipe\n"),
    ("made/no_line_still_exits_0", "fail",
     "made/no_line_still_exits_0: the unmodified program itself fails the model's runs: they part at the model's "
     'event 39: the output: expected "signal 10 recieved\\n", printed "signal 10 received\\n", in untouched; '
     "14 of 115 runs made\n"),
    ("verify", "fail",
     "  run 1: the model cannot produce this run: they part at the model's event 39: the output: expected "
     "'signal 10 recieved\\n', printed 'signal 10 received\\n'\n"
     "FAIL: the unmodified program is itself not made by the model: glibc: 5 of 12 runs (0.1 s):\n"),
    ("NormalRun.leaves_the_buffer", "run", "[       OK ] NormalRun.leaves_the_buffer\n"),
    ("LostLines.output_closed", "fail",
     f'failed: standard output: expected "signal 10 recieved\\n", printed "signal 10 recieved" {MADE_BY}\n'),
    ("bench_tool", "fail", "bench_tool: the floor is missing\n"),
    ("variant/main-open", "fail",
     "break main-open: the unmodified program itself fails Deadlines.end/clock_ahead: Expected equality of these "
     "values: r.exit_status Which is: 1 0 Google Test trace: a.cpp:78: ahead; so the tests that are to catch this "
     "break tell nothing of it (the premise: the unmodified program passes them). Those that it fails: "
     "Deadlines.end/clock_ahead\n"),
    ("break/stdout_fully_buffered", "fail",
     'standard output: expected "signal 10 recieved\\n", printed ""\n'
     "break stdout_fully_buffered: the suite ended with status 134, not with failed tests\n"),
]


def record(cases):
    rows = []
    for name, status, output in cases:
        inner = '<skipped message="SKIP_RETURN_CODE=77"/>' if status == "notrun" else \
            '<failure message=""/>' if status == "fail" else ""
        rows.append(f'<testcase name="{name}" classname="{name}" time="1" status="{status}">{inner}'
                    f"<system-out>{escape(output)}</system-out></testcase>")
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="Linux-g++">{"".join(rows)}</testsuite>\n'


with tempfile.TemporaryDirectory() as work:
    junit = os.path.join(work, "tests.xml")
    with open(junit, "w") as f:
        f.write(record(tests))
    said = subprocess.run([sys.executable, os.path.join(source, "cmake", "skipped.py"), junit],
                          capture_output=True, text=True, check=True).stdout
log = os.path.join(work, "Testing", "Temporary", "LastTest.log")
# Made by hand from the record above: the three forms of quoting, the tracer's line without
# its newline and the two premises are one cause; the newline that one test lost is another;
# two reasons that differ in their numbers and SCOPED_TRACE's lines alone are one cause; a
# break's broken program printing another line is not its test's cause.
expected = f"""
Skipped, and why:
  manual_page: groff not found (apt-get install groff-base)

Failed, by cause (13 tests; each test's own output: {log}):
  7 tests: the line differs: expected "signal 10 recieved", printed "signal 10 received" (the expected line is made by
  cmake/expected_line.cmake)
    NormalRun.* (2), install, samples/trace, break/deadline_assigned, made/no_line_still_exits_0, verify
  3 tests: Expected equality of these values: r.exit_status Which is: 1 0
    Deadlines.* (2), variant/main-open
  1 test: the line differs: expected "signal 10 recieved\\n", printed "signal 10 recieved" (the expected line is made by
  cmake/expected_line.cmake)
    LostLines.output_closed
  1 test: bench_tool: the floor is missing
    bench_tool
  1 test: break stdout_fully_buffered: the suite ended with status 134, not with failed tests
    break/stdout_fully_buffered
"""
if said != expected:
    sys.exit("failure_report: cmake/skipped.py's report of the record in this test differs:\n"
             "--- expected (made by hand, in this test)\n"
             f"{expected}--- printed\n{said}")
print("failure_report: the record's failures, grouped by cause, the largest first, each said once, the names folded")
