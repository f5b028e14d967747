#!/usr/bin/env python3
"""Deliberate breaks of the program, each one step of src/main.cpp done wrong, and the tests
that must fail on it: the breaks below, and the broken variants of the protocol that the
model has too (model/variants.py). The build makes each broken copy (in the build tree
only), and CTest runs those tests against it: a break that the suite stops catching fails
the suite.

    breaks.py list                 KIND<TAB>NAME<TAB>TESTS, one a line: KIND is break or
                                   variant, TESTS a GoogleTest filter
    breaks.py apply NAME IN OUT    write IN with the break or variant applied to OUT

Each change is an exact text of the program and what it becomes. A text that is not found
exactly once is an error, so a change to the program that moves a break's text is noticed.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "model"))
from variants import VARIANTS  # noqa: E402  (beside the model, whose variants they are)

BREAKS = {
    # The printer leaves the message in the buffer after printing it.
    "printer_keeps_the_message": {
        "tests": "NormalRun.leaves_the_message_buffer_all_zero_after_the_line",
        "changes": [("        (void)std::memset(print_buffer, 0, sizeof print_buffer);\n", "")],
    },
    # A failed write is noticed only if the final flush fails too, which a line-buffered
    # stream, already written, never does.
    "lost_line_seen_only_by_the_flush": {
        "tests": "Output/LostLines.*",
        "changes": [("if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)", "if (std::fflush(stdout) != 0)")],
    },
    # The printer waits three seconds for a message instead of two.
    "printer_waits_three_seconds": {
        "tests": "NormalRun.on_a_*:Scheduling/*:Printer/*",
        "changes": [("message_wait_seconds = 2;", "message_wait_seconds = 3;")],
    },
    # The killer returns its status from its body instead of ending through pthread_exit.
    "killer_returns_from_its_body": {
        "tests": "NormalRun.every_thread_ends_through_pthread_exit_with_its_status",
        "changes": [
            ("[[noreturn]] void *killer_thread(void *arg);", "void *killer_thread(void *arg);"),
            ("    s = pthread_kill(victim_id, SIGUSR1);\n    exit_thread(s);\n",
             "    s = pthread_kill(victim_id, SIGUSR1);\n"
             "    return reinterpret_cast<void *>(static_cast<std::intptr_t>(s));  // NOLINT\n"),
        ],
    },
    # Once the threads are joined, SIGUSR1 gets its default action back and is opened: a
    # signal from outside that was held pending until then ends the process.
    "sigusr1_opened_after_the_joins": {
        "tests": "Parent/OutsideSignals.*/standard_output_on_a_pipe",
        "changes": [("    // The line is the program's only output",
                     "    struct sigaction dfl;\n"
                     "    (void)std::memset(&dfl, 0, sizeof dfl);\n"
                     "    dfl.sa_handler = SIG_DFL;\n"
                     "    (void)sigaction(SIGUSR1, &dfl, nullptr);\n"
                     "    (void)mask_sigusr1(SIG_UNBLOCK);\n"
                     "    // The line is the program's only output")],
    },
}


ALL = {**BREAKS, **VARIANTS}


def apply(name, source, target):
    with open(source) as f:
        text = f.read()
    for old, new in ALL[name]["changes"]:
        found = text.count(old)
        if found != 1:
            sys.exit(f"breaks.py: {name}: the text to change is found {found} times in {source}, not once:\n{old}")
        text = text.replace(old, new)
    with open(target, "w") as f:
        f.write(text)


def main(argv):
    if argv[1:] == ["list"]:
        for kind, table in (("break", BREAKS), ("variant", VARIANTS)):
            for name, b in table.items():
                print(f"{kind}\t{name}\t{b['tests']}")
    elif len(argv) == 5 and argv[1] == "apply" and argv[2] in ALL:
        apply(argv[2], argv[3], argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
