"""The broken variants of sigexit, one table: each is one step of the protocol done wrong,
both in the model (the switch that sigexit.pml is compiled with) and in the program (the
exact change to src/main.cpp), with the tests of the suite that must fail on the program
so changed.

verify.py checks the model's variants (make verify ARGS="--variant NAME"). The build makes
each program variant from a copy of src/main.cpp, in the build tree only, and CTest runs
its tests against it (tests/breaks.py, tests/break_test.sh): a variant that the suite stops
catching fails the suite. src/main.cpp itself never carries one.

Each change is an exact text of the program and what it becomes, applied in order; a text
that is not found exactly once is an error, so a change to the program that moves a
variant's text is noticed.
"""

VARIANTS = {
    "main-open": {
        "switch": "VARIANT_MAIN_OPEN",
        "about": "main never blocks SIGUSR1",
        # main's events are made with SIGUSR1 open; a SIGUSR1 from outside, sent once the
        # handler is installed, lands on main, whose handler then ends main.
        "tests": "NormalRun.the_handler_runs_on_the_victim_alone_*:Parent/OutsideSignals.*/standard_output_on_a_pipe",
        "changes": [("    if (mask_sigusr1(SIG_BLOCK) != 0)\n        return EXIT_FAILURE;\n\n", "")],
    },
    "open-before-post": {
        "switch": "VARIANT_OPEN_BEFORE_POST",
        "about": "the victim opens SIGUSR1 before its ready post",
        # A SIGUSR1 already pending ends the victim before it posts: the killer waits for
        # ever, and main for the killer.
        "tests": "NormalRun.each_thread_makes_its_calls_in_order:Parent/Environments.*/sigusr1_pending_for_the_process",
        "changes": [
            ("    if (mask_sigusr1(SIG_UNBLOCK) != 0)\n        exit_thread(failure_status);\n", ""),
            ("    victim_id = pthread_self();\n",
             "    victim_id = pthread_self();\n"
             "    if (mask_sigusr1(SIG_UNBLOCK) != 0)\n        exit_thread(failure_status);\n"),
        ],
    },
    "slot-order-joins": {
        "switch": "VARIANT_SLOT_ORDER_JOINS",
        "about": "main joins the victim, then the killer, then the printer",
        # With stacks too big for glibc's cache, a victim ended by a pending signal and
        # joined first is unmapped, identifier and all, before the late killer sends to it.
        "tests": "NormalRun.creates_killer_printer_victim_and_joins_killer_victim_printer:"
                 "Parent/Environments.*/sigusr1_pending_killer_late_stacks_of_64_mib",
        "changes": [("{killer_slot, victim_slot, printer_slot}", "{victim_slot, killer_slot, printer_slot}")],
        # Run for real in the model's counterexample: glibc keeps a joined thread's small
        # stack, descriptor and all, in its cache, and the send then finds a thread that has
        # ended; a stack too big for the cache is unmapped at the join.
        "glibc_stack": 64 << 20,
        "stack_why": "glibc unmaps a joined thread's stack that is too big for its cache",
    },
    "id-from-create": {
        "switch": "VARIANT_ID_FROM_CREATE",
        "about": "the killer sends to the identifier that pthread_create stored",
        # With the identifier stored late, the killer sends to a thread that is none.
        "tests": "Scheduling/LateStarts.*:Schedules.store_a_new_thread_s_identifier_*",
        "changes": [("s = pthread_kill(victim_id, SIGUSR1);", "s = pthread_kill(threads[victim_slot], SIGUSR1);")],
    },
    "no-ready-wait": {
        "switch": "VARIANT_NO_READY_WAIT",
        "about": "the killer sends without waiting for the victim's ready post",
        # With the victim late, the killer sends before the victim has handed over its
        # identifier.
        "tests": "NormalRun.each_thread_makes_its_calls_in_order:Scheduling/LateStarts.*",
        "changes": [("    int s = sem_wait(&sems[ready_sem]);\n    if (s != 0)\n        exit_thread(s);\n",
                     "    int s = 0;\n")],
    },
}
