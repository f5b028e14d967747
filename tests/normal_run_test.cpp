// A run in which every call succeeds: what it prints, when, and how each thread ends.

#include "events.hpp"
#include "expect.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sigexit_test {

// How every thread ends in a normal run: the victim inside the handler, which keeps
// SIGUSR1 blocked while it runs, with the result of its post; the killer with the
// result of its send; the printer with the failure status once no second message comes.
const std::map<int, Exit> normal_exits = {
    {victim, {0, true}},
    {killer, {0, true}},
    {printer, {-14, true}},
};

TEST(NormalRun, on_a_terminal_prints_the_line_at_once_and_exits_0_two_seconds_later)
{
    const Result r = run({.output = Output::terminal});

    EXPECT_EQ(r.out, the_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    ASSERT_TRUE(r.to_line.has_value());
    EXPECT_LT(*r.to_line, at_once);
    EXPECT_GE(*r.line_to_exit(), deadline_min);
    EXPECT_LE(*r.line_to_exit(), deadline_max);
}

TEST(NormalRun, on_a_pipe_writes_exactly_the_line_and_exits_0)
{
    const Result r = run({.output = Output::pipe});

    EXPECT_EQ(r.out, the_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_GE(r.to_exit, deadline_min);
    EXPECT_LE(r.to_exit, deadline_max + at_once);
}

TEST(NormalRun, every_thread_ends_through_pthread_exit_with_its_status)
{
    const Result r = run();

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(exits(r.log), normal_exits);
}

TEST(NormalRun, creates_killer_printer_victim_and_joins_victim_killer_printer)
{
    const Result r = run();

    EXPECT_EQ(threads_in(r.log, "create"), (std::vector<int>{killer, printer, victim}));
    EXPECT_EQ(threads_in(r.log, "join"), (std::vector<int>{victim, killer, printer}));
    EXPECT_EQ(threads_in(r.log, "joined"), (std::vector<int>{victim, killer, printer}));
}

TEST(NormalRun, each_thread_makes_its_calls_in_order)
{
    using Calls = std::vector<std::string>;
    const Result r = run();

    EXPECT_EQ(calls_by(r.log, main_thread),
              (Calls{"sigaction", "sem_init", "sem_init", "pthread_create", "pthread_create", "pthread_create",
                     "pthread_join", "pthread_join", "pthread_join"}));
    EXPECT_EQ(calls_by(r.log, killer), (Calls{"pthread_sigmask", "sem_wait", "pthread_kill"}));
    EXPECT_EQ(calls_by(r.log, printer),
              (Calls{"pthread_sigmask", "timespec_get", "sem_timedwait", "timespec_get", "sem_timedwait"}));
    // The ready post, then the handler's post of the message, both on the victim.
    EXPECT_EQ(calls_by(r.log, victim), (Calls{"sem_post", "sem_post"}));
}

// Arguments and the environment ------------------------------------------------------

struct Invocation {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

class Invocations : public testing::TestWithParam<Invocation> {};

TEST_P(Invocations, change_nothing)
{
    const Invocation &c = GetParam();
    const Result r = run({.args = c.args, .env = c.env, .interpose = false});

    EXPECT_EQ(r.out, the_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    ArgumentsAndEnvironment, Invocations,
    testing::Values(Invocation{"no_arguments_empty_environment", {}, {}},
                    Invocation{"help_and_version_flags", {"--help", "-h", "--version"}, {}},
                    Invocation{"odd_arguments", {"", "-", "--", "%s%n%d", std::string(4096, 'x')}, {}},
                    Invocation{"locale_and_posix_variables",
                               {},
                               {"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8", "LC_NUMERIC=de_DE.UTF-8", "POSIXLY_CORRECT=1",
                                "TZ=Pacific/Kiritimati"}},
                    Invocation{"a_usual_shell_environment",
                               {"10"},
                               {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "TERM=dumb", "SIGEXIT=1", "COLUMNS=1"}}),
    CaseName());

// Threads that start late ------------------------------------------------------------

struct Lateness {
    const char *name;
    std::string delay;  // INTERPOSE_DELAY
    double line_after;  // the line cannot come sooner than this
    double min_cpu;     // CPU seconds the run must at least have used
};

class LateStarts : public testing::TestWithParam<Lateness> {};

// Whoever starts late, the killer sends only after the victim has posted, the victim is
// ended inside the handler, and the line comes as soon as the last of them is ready.
TEST_P(LateStarts, still_print_the_line_once_the_last_thread_is_ready)
{
    const Lateness &c = GetParam();
    const Result r = run({.env = {"INTERPOSE_DELAY=" + c.delay}, .output = Output::terminal});

    EXPECT_EQ(r.out, the_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    ASSERT_TRUE(r.to_line.has_value());
    EXPECT_GE(*r.to_line, c.line_after);
    EXPECT_LT(*r.to_line, c.line_after + at_once);
    EXPECT_GE(*r.line_to_exit(), deadline_min);
    EXPECT_GE(r.cpu, c.min_cpu);
    EXPECT_EQ(exits(r.log), normal_exits);

    const long ready_post = position_of(r.log, "call sem_post 1 3");
    const long send = position_of(r.log, "call pthread_kill 1 1");
    ASSERT_GE(ready_post, 0);
    ASSERT_GE(send, 0);
    EXPECT_LT(ready_post, send) << "the killer sent before the victim had posted";
}

INSTANTIATE_TEST_SUITE_P(Scheduling, LateStarts,
                         testing::Values(
                             // The victim spins for the whole delay: a spin that an optimiser had folded away
                             // would end the victim before the signal, and no line would come.
                             Lateness{"killer_late_victim_keeps_spinning", "1:800", 0.8, 0.2},
                             // The message is posted before the printer waits for it; its first wait returns at once.
                             Lateness{"printer_late_message_printed_at_once", "2:800", 0.8, 0},
                             Lateness{"victim_late_killer_waits_for_it", "3:800", 0.8, 0},
                             Lateness{"killer_and_printer_late", "1:400,2:800", 0.8, 0}),
                         CaseName());

// The printer's deadline -------------------------------------------------------------

struct DeadlineCase {
    const char *name;
    std::vector<std::string> env;
    std::string out;
    double exit_min;  // seconds after the line, or after the start when nothing is printed
    double exit_max;
};

class Deadlines : public testing::TestWithParam<DeadlineCase> {};

TEST_P(Deadlines, end_the_printer_when_they_pass)
{
    const DeadlineCase &c = GetParam();
    const Result r = run({.env = c.env, .output = Output::terminal});

    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(exits(r.log), normal_exits);
    const double waited = c.out.empty() ? r.to_exit : r.line_to_exit().value_or(-1);
    EXPECT_GE(waited, c.exit_min);
    EXPECT_LE(waited, c.exit_max);
}

INSTANTIATE_TEST_SUITE_P(
    Printer, Deadlines,
    testing::Values(
        // The victim starts after the printer's first wait has timed out: the handler
        // still posts its message, but nobody is left to print it.
        DeadlineCase{"victim_later_than_the_first_deadline", {"INTERPOSE_DELAY=3:2600"}, "", 2.6, 2.6 + at_once},
        // The deadline is the calendar time read at the start of a turn plus two seconds,
        // so a clock that is off moves the deadline with it.
        DeadlineCase{"clock_ahead_waits_longer", {"INTERPOSE_CLOCK_SHIFT=2"}, the_line, 3.9, 7.0},
        DeadlineCase{"clock_behind_waits_less", {"INTERPOSE_CLOCK_SHIFT=-1"}, the_line, 0.9, 1.8},
        // A deadline already past when the wait begins fails it at once.
        DeadlineCase{"clock_far_behind_gives_up_at_once",
                     {"INTERPOSE_CLOCK_SHIFT=-10", "INTERPOSE_DELAY=3:500"},
                     "",
                     0.5,
                     0.5 + at_once}),
    CaseName());

}  // namespace sigexit_test
