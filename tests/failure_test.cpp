// Runs in which one platform call fails: what the program does with each failure.

#include "interpose.hpp"
#include "run.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sigexit_test {

using namespace harness;  // the runner and the words of its log

// Set-up and join steps of main -------------------------------------------------------

struct MainFailure {
    const char *name;
    std::string fail;          // the fail fault's words: NAME:N
    std::vector<int> created;  // the threads started before main gave up
    std::vector<int> joined;   // the threads main went on to join
    int failed_join = 0;       // the join that fails, counting from 1; 0: a set-up step fails
};

class MainFailures : public testing::TestWithParam<MainFailure> {};

// A normal run's order up to the printer's puts, and then main's failing join. Main's joins
// before the failing one are where the normal run had them; its steps after them, and the
// printer's after its puts, are gone. After the failing join the schedule ends, and the run
// goes on free.
Steps printed_before_failing_join(int join)
{
    Steps kept;
    int calls = 0;
    bool failed = false;
    bool printed = false;
    for (const std::string &s : normal_order()) {
        failed = failed || (s == "main call pthread_join" && ++calls == join);
        if (!(failed && s.starts_with("main ")) && !(printed && s.starts_with("printer ")))
            kept.push_back(s);
        printed = printed || s == "printer puts";
    }
    const auto last = std::find_if(kept.rbegin(), kept.rend(),
                                   [](const std::string &s) { return s.starts_with("main ") || s == "printer puts"; });
    kept.erase(last.base(), kept.end());
    kept.insert(kept.end(), {"main call pthread_join", "main fail pthread_join", "main done pthread_join"});
    return kept;
}

// The first failing step ends main at once with status 1, in silence, and no later step runs.
TEST_P(MainFailures, exit_1_at_once)
{
    const MainFailure &c = GetParam();
    if (!loads_unwinder && c.fail.starts_with("backtrace"))
        GTEST_SKIP() << "musl's pthread_exit does not unwind: main loads no unwinder, so no load can fail";
    // A join fails once the printer has printed, or while it is inside puts with its line in
    // stdout's buffer: the process ends as it stands, without exit's flush of the stream
    // (which would write the line again, or half of it), so the line is out once, or not at all.
    struct Printer {
        const char *when;
        std::vector<std::string> faults;
        std::string out;
    };
    std::vector<Printer> printers = {{"a set-up step fails", {}, ""}};
    if (c.failed_join != 0)
        printers = {{"the join fails once the line is printed", {}, the_line},
                    {"the join fails while the printer is inside puts", {"stop_in_puts"}, ""}};
    const std::string schedule =
        c.failed_join != 0 ? schedule_file(printed_before_failing_join(c.failed_join)) : std::string();
    for (const Printer &p : printers) {
        SCOPED_TRACE(p.when);
        Options o{.faults = p.faults, .schedule = schedule};
        o.faults.push_back("fail:" + c.fail);
        const Result r = run(o);

        EXPECT_TRUE(output_is(r, p.out));
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_LT(r.to_exit, at_once);
        EXPECT_EQ(r.err, "");
        const Log log = parse(r.log);
        EXPECT_EQ(created(log), c.created);
        EXPECT_EQ(joins(log), c.joined);
        const std::vector<std::string> calls = calls_by(log, main_thread);
        EXPECT_FALSE(calls.empty()) << "main made no call";
        if (!calls.empty()) {
            EXPECT_EQ(calls.back(), c.fail.substr(0, c.fail.find(':')) + " failed") << "main went on after the failure";
        }
    }
    if (!schedule.empty())
        (void)std::remove(schedule.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    , MainFailures,
    testing::Values(
        MainFailure{"sigusr1_not_blocked", "pthread_sigmask:1", {}, {}},
        MainFailure{"handler_not_installed", "sigaction:1", {}, {}},
        MainFailure{"first_semaphore_not_initialised", "sem_init:1", {}, {}},
        MainFailure{"second_semaphore_not_initialised", "sem_init:2", {}, {}},
        MainFailure{"unwinder_not_loaded", "backtrace:1", {}, {}},
        MainFailure{"standard_output_not_given_its_buffer", "setvbuf:1", {}, {}},
        MainFailure{"killer_not_created", "pthread_create:1", {}, {}},
        MainFailure{"printer_not_created", "pthread_create:2", {killer}, {}},
        // The killer and the printer are left waiting; the process ends them.
        MainFailure{"victim_not_created", "pthread_create:3", {killer, printer}, {}},
        MainFailure{"killer_not_joined", "pthread_join:1", {killer, printer, victim}, {killer}, 1},
        MainFailure{"victim_not_joined", "pthread_join:2", {killer, printer, victim}, {killer, victim}, 2},
        MainFailure{"printer_not_joined", "pthread_join:3", {killer, printer, victim}, {killer, victim, printer}, 3}),
    CaseName());

// Failures inside the threads ----------------------------------------------------------

struct ThreadFailure {
    const char *name;
    std::string fail;           // the fail fault's words: NAME:N or NAME:T
    std::map<int, Exit> exits;  // every thread that ends, and how
    std::string out{};
    double exit_min = 0;                        // when it ends: seconds after the line,
    double exit_max = 0;                        // or after the start when nothing is printed
    std::optional<Scheduling> scheduling = {};  // the policy handed over
};

class ThreadFailures : public testing::TestWithParam<ThreadFailure> {};

// A failing step ends its thread at once with its status. main reads the killer's alone,
// at its first join, and exits 1 at once if it is not 0; otherwise, once all three threads
// are joined, it exits 0 if the line was printed, and 1 if nothing was.
TEST_P(ThreadFailures, end_the_thread)
{
    const ThreadFailure &c = GetParam();
    if (c.scheduling) {
        if (const int e = may_schedule(*c.scheduling); e != 0)
            GTEST_SKIP() << "this machine does not let a process take that policy: " << std::strerror(e);
    }
    const Result r = run({.output = Output::terminal,
                          .faults = {"fail:" + c.fail},
                          .timeout = given_up_after(c.exit_max),
                          .scheduling = c.scheduling});

    ASSERT_TRUE(output_is(r, c.out));
    const Log log = parse(r.log);
    EXPECT_EQ(exits(log), c.exits);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> calls = calls_by(log, failing_thread(log));
    ASSERT_FALSE(calls.empty()) << "the fault was never reached";
    EXPECT_EQ(calls.back(), c.fail.substr(0, c.fail.find(':')) + " failed") << "the thread went on after the failure";
    EXPECT_FALSE(r.timed_out) << "still running " << given_up_after(c.exit_max)
                              << " s after the start, where it was to end " << c.exit_max << " s after "
                              << (c.out.empty() ? "the start" : "the line") << ": it was ended then";
    EXPECT_EQ(r.exit_status, c.out.empty() ? 1 : 0);
    if (c.exits.contains(killer) && c.exits.at(killer).status != 0) {
        EXPECT_EQ(joined(log), std::vector<int>{killer}) << "main went on after the killer gave up";
    }
    const double waited = c.out.empty() ? r.to_exit : r.line_to_exit().value_or(-1);
    EXPECT_GE(waited, c.exit_min);
    EXPECT_LE(waited, c.exit_max);
}

constexpr int injected = interpose::injected_error;

// clang-format off
INSTANTIATE_TEST_SUITE_P(, ThreadFailures, testing::Values(
    // The killer gives up, on its own mask (main's, which it inherited, still blocks
    // SIGUSR1), its wait or its send: nobody sends, and the victim would spin for ever. main
    // finds the killer's status at its first join and exits 1 at once, the printer still
    // waiting.
    ThreadFailure{.name = "killer_cannot_block_sigusr1", .fail = "pthread_sigmask:killer",
                  .exits = {{killer, {failure_status, true}}}, .exit_max = at_once},
    ThreadFailure{.name = "killer_wait_for_the_victim_fails", .fail = "sem_wait:1",
                  .exits = {{killer, {-1, true}}}, .exit_max = at_once},
    ThreadFailure{.name = "killer_cannot_send", .fail = "pthread_kill:1",
                  .exits = {{killer, {injected, true}}}, .exit_max = at_once},
    // The victim's ready post fails: nothing else could wake the killer, which would wait
    // for ever, and main for it. The victim ends the process at once, with status 1.
    ThreadFailure{.name = "victim_cannot_announce_itself_exits_1_at_once", .fail = "sem_post:1", .exits = {},
                  .exit_max = at_once},
    // The victim cannot read its policy, or, under a real-time one, leave it: it ends
    // outside any handler with the call's error number, before it opens SIGUSR1, and the
    // killer's signal, pending for it, goes with it. Nothing is printed.
    ThreadFailure{.name = "victim_cannot_read_its_policy", .fail = "pthread_getschedparam:victim",
                  .exits = {{victim, {injected, true}}, {killer, {0, true}}, {printer, {failure_status, true}}},
                  .exit_min = deadline_min, .exit_max = deadline_max},
    ThreadFailure{.name = "victim_cannot_leave_sched_fifo", .fail = "pthread_setschedparam:victim",
                  .exits = {{victim, {injected, true}}, {killer, {0, true}}, {printer, {failure_status, true}}},
                  .exit_min = deadline_min, .exit_max = deadline_max, .scheduling = sched_fifo},
    // The victim cannot open SIGUSR1: it ends outside any handler, and the killer's signal,
    // still pending for it, goes with it. Nothing is printed.
    ThreadFailure{.name = "victim_cannot_open_sigusr1", .fail = "pthread_sigmask:victim",
                  .exits = {{victim, {failure_status, true}}, {killer, {0, true}}, {printer, {failure_status, true}}},
                  .exit_min = deadline_min, .exit_max = deadline_max},
    // The handler's post fails: the victim still ends, inside the handler, but the message
    // is never announced and the printer gives up after its wait.
    ThreadFailure{.name = "handler_cannot_post_the_message", .fail = "sem_post:2",
                  .exits = {{victim, {-1, true}}, {killer, {0, true}}, {printer, {failure_status, true}}},
                  .exit_min = deadline_min, .exit_max = deadline_max},
    // The signal path works; only the printer gives up: the threads end as in a normal run.
    ThreadFailure{.name = "printer_cannot_block_sigusr1", .fail = "pthread_sigmask:printer",
                  .exits = normal_exits, .exit_max = at_once},
    ThreadFailure{.name = "printer_cannot_read_the_clock", .fail = "timespec_get:1",
                  .exits = normal_exits, .exit_max = at_once},
    ThreadFailure{.name = "printer_first_wait_fails", .fail = "sem_timedwait:1",
                  .exits = normal_exits, .exit_max = at_once},
    // After the line, a failure ends the printer without its second wait.
    ThreadFailure{.name = "printer_cannot_read_the_clock_again", .fail = "timespec_get:2",
                  .exits = normal_exits, .out = the_line, .exit_max = at_once},
    ThreadFailure{.name = "printer_second_wait_fails", .fail = "sem_timedwait:2",
                  .exits = normal_exits, .out = the_line, .exit_max = at_once}),
    CaseName());
// clang-format on

// System calls that a seccomp filter refuses ----------------------------------------------

struct RefusedCall {
    const char *name;
    std::string syscalls;  // refused with EPERM
    double exit_min;       // seconds after the start
    double exit_max;
};

class RefusedCalls : public testing::TestWithParam<RefusedCall> {};

// Each ends the run with status 1 and nothing printed, as the row says when.
TEST_P(RefusedCalls, exit_1_and_print_nothing)
{
    const RefusedCall &c = GetParam();
    if (deny_path.empty())
        GTEST_SKIP() << "a seccomp filter here would judge the emulator's system calls, not the program's";
    const Result r =
        run({.wrapper = {deny_path, c.syscalls}, .interpose = false, .timeout = given_up_after(c.exit_max)});
    if (r.err.starts_with(no_filter))
        GTEST_SKIP() << r.err;

    EXPECT_FALSE(r.timed_out) << summary(r);
    EXPECT_EQ(r.exit_status, 1) << summary(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(r.to_exit, c.exit_min);
    EXPECT_LE(r.to_exit, c.exit_max);
}

INSTANTIATE_TEST_SUITE_P(, RefusedCalls,
                         testing::Values(
                             // glibc's pthread_kill sends with tgkill, musl's with tkill: the killer's send fails,
                             // and main, finding its status, exits at once.
                             RefusedCall{"send_refused", "tgkill,tkill", 0, at_once},
                             // The victim cannot read its scheduling policy, and ends outside any handler: the
                             // killer's send finds it gone and returns 0, and the printer gives up after its wait.
                             RefusedCall{"victim_cannot_read_its_policy", "sched_getparam", deadline_min,
                                         deadline_max}),
                         CaseName());

// An interrupted wait -------------------------------------------------------------------

struct Interruption {
    const char *name;
    std::string interrupt;            // the interrupt fault's words: which sem_timedwait, how long into it
    std::vector<std::string> faults;  // any other
    double line_after;                // seconds after the start: the line comes no sooner
};

class Interruptions : public testing::TestWithParam<Interruption> {};

// A handled signal interrupts the printer's wait, before the message or after it. The
// printer waits again for the same deadline, and the run is the normal one.
TEST_P(Interruptions, change_nothing)
{
    const Interruption &c = GetParam();
    Options o{.output = Output::terminal, .faults = c.faults};
    o.faults.push_back("interrupt:" + c.interrupt);
    const Result r = run(o);

    EXPECT_TRUE(normal_run(r, {.line_after = c.line_after}));
    const Log log = parse(r.log);
    const int n = std::stoi(c.interrupt);
    ASSERT_EQ(result_of(log, "sem_timedwait", n), -1) << "the wait was not interrupted";
    const std::vector<Event> waits = calls_of(log, "sem_timedwait");
    ASSERT_GT(waits.size(), static_cast<std::size_t>(n)) << "the printer did not wait again";
    EXPECT_EQ(waits[static_cast<std::size_t>(n)].field("calendar_ns"),
              waits[static_cast<std::size_t>(n) - 1].field("calendar_ns"))
        << "the printer took a new deadline";
    EXPECT_EQ(exits(log), normal_exits);
}

INSTANTIATE_TEST_SUITE_P(, Interruptions,
                         testing::Values(
                             // The killer starts late, so the message comes half a second in; the first wait is
                             // interrupted before that.
                             Interruption{"before_the_message", "1:200", {"delay:killer:500"}, 0.5},
                             // The second wait, for a message that never comes, is interrupted a second in.
                             Interruption{"after_the_message", "2:1000", {}, 0}),
                         CaseName());

// A line that cannot be written ---------------------------------------------------------

struct LostLine {
    const char *name;
    Output output;
};

class LostLines : public testing::TestWithParam<LostLine> {};

// All threads run and are joined as usual; only then does main find that the line was
// never written, and it says so with its status alone.
TEST_P(LostLines, exit_1_after_all_joins_and_say_nothing)
{
    const Result r = run({.output = GetParam().output});

    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "");
    const Log log = parse(r.log);
    EXPECT_EQ(joined(log), (std::vector<int>{killer, victim, printer}));
    // The threads end as in a normal run: the printer's status says nothing of the write.
    EXPECT_EQ(exits(log), normal_exits);
    // Nothing reaches the helper, so the log says when the line was printed.
    const std::vector<Event> printed = events_of(log, Kind::puts);
    ASSERT_EQ(printed.size(), 1U);
    EXPECT_EQ(printed[0].result(), -1) << "puts did not report the failed write";
    const double line_to_exit = static_cast<double>(r.started_ns - printed[0].ns) / 1e9 + r.to_exit;
    EXPECT_GE(line_to_exit, deadline_min);
    EXPECT_LE(line_to_exit, deadline_max);
}

INSTANTIATE_TEST_SUITE_P(, LostLines,
                         testing::Values(LostLine{"output_on_a_full_device", Output::dev_full},
                                         LostLine{"output_closed", Output::closed}),
                         CaseName());

// Faults and schedules that cannot be read -----------------------------------------------

struct BadSetting {
    const char *name;
    std::vector<std::string> faults = {};
    Steps schedule = {};
    std::vector<std::string> env = {};
    std::string err;  // the line on stderr; FILE stands for the schedule's file
};

class BadSettings : public testing::TestWithParam<BadSetting> {};

// A row or a line that the interposer cannot read, and a variable for it that is no setting,
// end the process before main, with one line that names the setting and the row or line: a
// fault asked for in a wrong shape is never a run without it.
TEST_P(BadSettings, end_the_run_before_main_and_name_the_row)
{
    const BadSetting &c = GetParam();
    Options o{.env = c.env, .faults = c.faults};
    std::string err = c.err;
    if (!c.schedule.empty()) {
        o.schedule = schedule_file(c.schedule);
        err.replace(err.find("FILE"), 4, o.schedule);
    }
    const Result r = run(o);
    if (!o.schedule.empty())
        (void)std::remove(o.schedule.c_str());

    EXPECT_EQ(r.signal, SIGABRT) << summary(r);
    // The interposer's one line; qemu-user, where the suite runs under it, then reports the
    // abort on a line of its own.
    std::string said = r.err;
    if (const std::size_t qemu = said.find("\nqemu: uncaught target signal 6"); qemu != std::string::npos)
        said.erase(qemu + 1);
    EXPECT_EQ(said, err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.log, std::vector<std::string>{}) << "the program ran";
}

const std::string in_faults = "interpose: INTERPOSE_FAULTS: ";
const std::string no_fault =
    "\" is no fault: fail delay late_id clock_shift clock_ns interrupt post_again stop_in_puts";

// clang-format off
INSTANTIATE_TEST_SUITE_P(, BadSettings, testing::Values(
    BadSetting{.name = "unknown_kind", .faults = {"delay:victim:800", "bogus:1"},
               .err = in_faults + "\"bogus:1" + no_fault},
    BadSetting{.name = "empty_row", .faults = {"delay:victim:800", ""},
               .err = in_faults + "\"" + no_fault},
    BadSetting{.name = "a_word_short", .faults = {"delay:victim"},
               .err = in_faults + "\"delay:victim\" is not delay:T:MS"},
    BadSetting{.name = "a_word_too_many", .faults = {"fail:sem_post:2:1"},
               .err = in_faults + "\"fail:sem_post:2:1\" is not fail:NAME:N|T"},
    BadSetting{.name = "a_word_for_a_kind_of_none", .faults = {"post_again:1"},
               .err = in_faults + "\"post_again:1\" is not post_again"},
    BadSetting{.name = "no_such_function", .faults = {"fail:sem_pots:2"},
               .err = in_faults + "\"fail:sem_pots:2\" is not fail:NAME:N|T"},
    BadSetting{.name = "call_0", .faults = {"fail:sem_post:0"},
               .err = in_faults + "\"fail:sem_post:0\" is not fail:NAME:N|T"},
    BadSetting{.name = "no_such_thread", .faults = {"late_id:nobody:800"},
               .err = in_faults + "\"late_id:nobody:800\" is not late_id:T:MS"},
    BadSetting{.name = "negative_milliseconds", .faults = {"interrupt:1:-5"},
               .err = in_faults + "\"interrupt:1:-5\" is not interrupt:N:MS"},
    BadSetting{.name = "no_number", .faults = {"clock_shift:x"},
               .err = in_faults + "\"clock_shift:x\" is not clock_shift:S"},
    BadSetting{.name = "nanoseconds_of_a_whole_second", .faults = {"clock_ns:2:1000000000"},
               .err = in_faults + "\"clock_ns:2:1000000000\" is not clock_ns:[N:]NS"},
    BadSetting{.name = "a_word_too_many_beside_one_that_may_be_left_out", .faults = {"clock_ns:1:2:3"},
               .err = in_faults + "\"clock_ns:1:2:3\" is not clock_ns:[N:]NS"},
    BadSetting{.name = "more_than_32_rows", .faults = std::vector<std::string>(33, "post_again"),
               .err = in_faults + "more than 32 rows"},
    BadSetting{.name = "no_step", .schedule = {"victim call sem_post", "victim bogus"},
               .err = "interpose: INTERPOSE_SCHEDULE: line 2 of FILE is no step"},
    BadSetting{.name = "a_word_too_many_in_a_step", .schedule = {"victim call sem_post", "victim call sem_post 2"},
               .err = "interpose: INTERPOSE_SCHEDULE: line 2 of FILE is no step"},
    BadSetting{.name = "a_word_for_a_step_that_takes_none", .schedule = {"victim start now"},
               .err = "interpose: INTERPOSE_SCHEDULE: line 1 of FILE is no step"},
    BadSetting{.name = "a_word_too_many_in_ordered", .schedule = {"ordered sem_post sem_wait"},
               .err = "interpose: INTERPOSE_SCHEDULE: line 1 of FILE is no step"},
    BadSetting{.name = "no_such_setting", .env = {"INTERPOSE_FAIL=sem_post:2"},
               .err = "interpose: INTERPOSE_FAIL is no setting: INTERPOSE_LOG INTERPOSE_FAULTS INTERPOSE_SCHEDULE"}),
    CaseName());
// clang-format on

// Faults and a schedule are the interposer's: a run without it is refused them.
TEST(InterposerSettings, are_refused_for_a_run_without_it)
{
    EXPECT_THROW(run({.interpose = false, .faults = {"post_again"}}), std::invalid_argument);
    EXPECT_THROW(run({.interpose = false, .schedule = "victim_start"}), std::invalid_argument);
}

}  // namespace sigexit_test
