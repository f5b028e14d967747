// What every test of the program builds on, beside the runner (run.hpp): the line and the
// time bounds that a run is judged by, the one check of a normal run, and the questions
// that the tests ask of a run: of its log (events.hpp) or of its timeline (timeline.hpp), each
// a list of events of the one type, asked alike.
// A test that cannot run here says why with GTEST_SKIP; the suite's main (main.cpp) prints
// the reason in the one form that make test lists.
#pragma once

#include "events.hpp"
#include "expected_line.hpp"
#include "run.hpp"
#include "timeline.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace sigexit_test {

using harness::Event;
using harness::Kind;
using harness::Log;
using harness::Result;
using harness::Trace;

// The line, and the bounds ----------------------------------------------------------------

// The line with the number of SIGUSR1 that the target's own <signal.h> gives.
inline const std::string the_line = harness::expected_line;
// Where it is made, for a failure's message: a test that finds another line says where the
// one that it expected comes from, beside what was printed.
inline const char *const the_line_source = harness::expected_line_source;

// glibc's pthread_exit unwinds the thread with libgcc_s, which main loads with backtrace
// before the threads; musl's pthread_exit does not unwind, and main has nothing to load.
#if defined(SIGEXIT_MUSL)
constexpr bool loads_unwinder = false;
#else
constexpr bool loads_unwinder = true;
#endif

// The bounds are generous on purpose: a loaded two-core machine must still pass.
constexpr double at_once = 1.5;       // seconds: "without waiting" for anything
constexpr double deadline_min = 1.9;  // the printer's two-second wait, seen from outside
constexpr double deadline_max = 2.5;
constexpr double deadline_max_loaded = 3.5;  // the same, where a test loads the machine on purpose
constexpr double never_ends = 4.0;           // long enough to see the printer give up, then stop

// How long a test waits for a run that is to end within exit_max seconds of its start (or of
// its line, which comes within at_once): a run still going then has missed its bound already,
// so it is ended there, at once, rather than left to hang until a longer timeout says the same.
constexpr double given_up_after(double exit_max)
{
    return exit_max + at_once;
}

// A run in one line, for a failure's message: how it ended, when, and what it wrote.
inline std::string summary(const Result &r)
{
    std::ostringstream s;
    s << harness::outcome(r) << ", after " << r.to_exit << " s";
    if (r.to_line)
        s << ", the line after " << *r.to_line << " s";
    s << ", out " << testing::PrintToString(r.out) << ", err " << testing::PrintToString(r.err);
    return s.str();
}

// Standard output against what was expected: on a difference, the two outputs, and where
// the expected line is made when the line was expected. A test that runs the program asks
// this first, before anything that follows from the output.
inline testing::AssertionResult same_output(const std::string &out, const std::string &expected)
{
    if (out == expected)
        return testing::AssertionSuccess();
    testing::AssertionResult f = testing::AssertionFailure();
    f << "standard output: expected " << testing::PrintToString(expected) << ", printed "
      << testing::PrintToString(out);
    if (expected.find(the_line) != std::string::npos)
        f << " (" << the_line_source << ")";
    return f;
}

inline testing::AssertionResult output_is(const Result &r, const std::string &expected)
{
    testing::AssertionResult same = same_output(r.out, expected);
    return same ? same : same << "; " << harness::outcome(r) << ", after " << r.to_exit << " s";
}

// A run that printed the line or nothing at all, as a run may that a signal or a limit ends.
inline testing::AssertionResult printed_the_line_or_nothing(const Result &r)
{
    if (r.out.empty())
        return testing::AssertionSuccess();
    testing::AssertionResult same = output_is(r, the_line);
    return same ? same : same << " (or nothing)";
}

// A traced run that is a normal one: the line, then exit status 0.
inline testing::AssertionResult normal_trace(const harness::Trace &t)
{
    if (testing::AssertionResult same = output_is(t.run, the_line); !same)
        return same << "; not a normal run";
    if (t.run.exit_status == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "not a normal run: " << summary(t.run) << ", not exit status 0";
}

// The run's first line is the line, whatever follows it.
inline testing::AssertionResult printed_the_line_first(const Result &r)
{
    const std::size_t end = r.out.find('\n');
    Result first = r;
    first.out = r.out.substr(0, end == std::string::npos ? std::string::npos : end + 1);
    return output_is(first, the_line) << "; the first line of standard output";
}

// sigexit_deny (deny.cpp), which runs a command with some system calls refused: its path, or
// none under emulation, where a filter would judge the emulator's calls, not the program's.
#if defined(DENY_PATH)
inline const std::string deny_path = DENY_PATH;
#else
inline const std::string deny_path;
#endif
// How sigexit_deny's report begins when the kernel takes no filter from it here.
inline const std::string no_filter = "sigexit_deny: no seccomp filter here: ";

// Whether a process of ours may take this policy: 0, or why not (an errno value). A child
// tries, so that this process keeps its own.
inline int may_schedule(const harness::Scheduling &s)
{
    const pid_t pid = fork();
    if (pid == 0) {
        sched_param param{};
        param.sched_priority = s.priority;
        _exit(sched_setscheduler(0, s.policy, &param) == 0 ? 0 : errno);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return ECHILD;
    return WEXITSTATUS(status);
}

// The policy that a real-time run is handed, as `chrt -f 10` hands it over.
constexpr harness::Scheduling sched_fifo = {SCHED_FIFO, 10};

// The normal run ------------------------------------------------------------------------

// When a normal run's line and exit may come, seen from outside, and what it may write on
// standard error. The defaults are the normal run's own: the line at once, the exit two
// seconds after it, nothing on standard error.
struct Normal {
    double line_after = 0;                          // seconds from the start: the line comes no sooner,
    std::optional<double> line_within = at_once;    // and sooner than this after that (none: whenever)
    std::optional<double> exit_max = deadline_max;  // seconds from the line to the exit, from deadline_min
                                                    // (none: the test times the exit its own way)
    bool quiet = true;  // nothing on standard error (false: a wrapper writes its own report there)
};

// A normal run whose times are not judged here: the test times it its own way, or not at all.
constexpr Normal untimed = {.line_within = std::nullopt, .exit_max = std::nullopt};

// The one check of a normal run: the line on standard output and nothing else, exit status
// 0, nothing on standard error, and the line and the exit when they should come.
inline testing::AssertionResult normal_run(const Result &r, const Normal &n = {})
{
    // The line first, then the status: a cause that follows from them is said only after.
    if (const testing::AssertionResult line = output_is(r, the_line); !line)
        return testing::AssertionFailure() << "not a normal run: " << line.message();
    std::ostringstream wrong;
    if (r.exit_status != 0)
        wrong << " exit status " << (r.exit_status ? std::to_string(*r.exit_status) : "none") << ", not 0;";
    if (n.quiet && !r.err.empty())
        wrong << " something on standard error;";
    if (r.to_line) {
        const double line = *r.to_line;
        if (line < n.line_after || (n.line_within && line >= n.line_after + *n.line_within)) {
            wrong << " the line " << line << " s after the start, not from " << n.line_after << " s";
            if (n.line_within)
                wrong << " to " << n.line_after + *n.line_within << " s";
            wrong << ";";
        }
        const double exit = *r.line_to_exit();
        if (n.exit_max && (exit < deadline_min || exit > *n.exit_max))
            wrong << " the exit " << exit << " s after the line, not from " << deadline_min << " to " << *n.exit_max
                  << " s;";
    }
    if (wrong.str().empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "not a normal run:" << wrong.str() << " " << summary(r);
}

// How a thread ended, as its last line of the log says.
struct Exit {
    std::intmax_t status;
    bool sigusr1_blocked;   // true when the thread ended with SIGUSR1 blocked
    bool returned = false;  // true when the thread returned from its body instead of calling pthread_exit
    bool operator==(const Exit &o) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Exit &e)
{
    return os << "{" << (e.returned ? "returned " : "pthread_exit ") << e.status << ", SIGUSR1 "
              << (e.sigusr1_blocked ? "blocked" : "open") << "}";
}

// How every thread ends in a normal run: the victim inside the handler, which keeps
// SIGUSR1 blocked while it runs, with the result of its post; the killer with the
// result of its send; the printer with the failure status once no second message comes.
inline const std::map<int, Exit> normal_exits = {
    {harness::victim, {0, true}},
    {harness::killer, {0, true}},
    {harness::printer, {harness::failure_status, true}},
};

// Questions of a run: of its log, or of its timeline --------------------------------------

inline std::vector<Event> select(const Log &log, const std::function<bool(const Event &)> &keep)
{
    std::vector<Event> s;
    std::copy_if(log.begin(), log.end(), std::back_inserter(s), keep);
    return s;
}

// The events of one kind, in log order.
inline std::vector<Event> events_of(const Log &log, Kind kind)
{
    return select(log, [kind](const Event &e) { return e.is(kind); });
}

// The calls of one function, in log order.
inline std::vector<Event> calls_of(const Log &log, const std::string &name)
{
    return select(log, [&](const Event &e) { return e.is(Kind::call, name); });
}

// The event that holds the N-th call of a function's result, or null if it did not return: its
// done line in a log; in a timeline, the call itself, or its done event if it waits.
inline const Event *done_of(const Log &log, const std::string &name, int n)
{
    const auto e = std::find_if(log.begin(), log.end(), [&](const Event &e) {
        return e.function() == name && e.call_number() == n && e.result().has_value();
    });
    return e == log.end() ? nullptr : &*e;
}

// The result of the N-th call of a function, if it returned.
inline std::optional<std::int64_t> result_of(const Log &log, const std::string &name, int n)
{
    const Event *e = done_of(log, name, n);
    return e ? e->result() : std::nullopt;
}

// How each thread that called pthread_exit, or returned from its body, ended.
inline std::map<int, Exit> exits(const Log &log)
{
    std::map<int, Exit> x;
    for (const Event &e : log) {
        if (e.is(Kind::exit) || e.is(Kind::returned))
            x.emplace(e.thread, Exit{e.result().value_or(INT64_MIN), e.sigusr1_blocked, e.is(Kind::returned)});
    }
    return x;
}

// The threads that main created, in order.
inline std::vector<int> created(const Log &log)
{
    std::vector<int> t;
    for (const Event &e : calls_of(log, "pthread_create")) {
        if (result_of(log, "pthread_create", e.call_number()) == 0)
            t.push_back(e.target());
    }
    return t;
}

// The threads that main began to join, and those whose join returned 0, in order.
inline std::vector<int> joins(const Log &log)
{
    const std::vector<Event> calls = calls_of(log, "pthread_join");
    std::vector<int> t(calls.size());
    std::transform(calls.begin(), calls.end(), t.begin(), [](const Event &e) { return e.target(); });
    return t;
}

inline std::vector<int> joined(const Log &log)
{
    std::vector<int> t;
    for (const Event &e : calls_of(log, "pthread_join")) {
        if (result_of(log, "pthread_join", e.call_number()) == 0)
            t.push_back(e.target());
    }
    return t;
}

// The calls that one thread made, by name, in order; a failed call is marked "name failed".
inline std::vector<std::string> calls_by(const Log &log, int thread)
{
    std::vector<std::string> c;
    for (const Event &e : log) {
        if (e.thread != thread || !e.has("function"))
            continue;
        if (e.is(Kind::call))
            c.push_back(e.function() + (e.failed ? " failed" : ""));
        else if (e.is(Kind::fail) && !c.empty())
            c.back() += " failed";
    }
    return c;
}

// The thread whose call the interposer made to fail first, or -1.
inline int failing_thread(const Log &log)
{
    const long i = position_of(log, [](const Event &e) { return e.is(Kind::fail); });
    return i < 0 ? -1 : log[static_cast<std::size_t>(i)].thread;
}

// The threads on which a handler that the program installed was entered.
inline std::vector<int> handler_threads(const Log &log)
{
    const std::vector<Event> handlers = events_of(log, Kind::handler);
    std::vector<int> t(handlers.size());
    std::transform(handlers.begin(), handlers.end(), t.begin(), [](const Event &e) { return e.thread; });
    return t;
}

// Where a run's steps (steps_of) part from the steps it was to take, for a failure's
// message: the first step that differs, after the two before it. GoogleTest shows only the
// first 32 of each.
inline std::string parting(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    std::ostringstream s;
    s << "the steps part at step " << at + 1 << ", after";
    for (std::size_t i = at >= 2 ? at - 2 : 0; i < at; ++i)
        s << " \"" << got[i] << '"';
    s << (at == 0 ? " nothing" : "") << ": the run has " << (at < got.size() ? '"' + got[at] + '"' : "no more")
      << ", where it was to have " << (at < want.size() ? '"' + want[at] + '"' : "no more");
    return s.str();
}

// Schedules ------------------------------------------------------------------------------
// A run's order of events, one step a line (steps_of), that a run is held to with
// Options::schedule.
using Steps = std::vector<std::string>;

// A file that holds the schedule, one step a line; its path.
inline std::string schedule_file(const Steps &schedule)
{
    std::string path = harness::temporary_file("sigexit-schedule");
    std::ofstream f(path);
    for (const std::string &step : schedule)
        f << step << '\n';
    return path;
}

// A normal run's order, with the victim's opening of SIGUSR1 and its yield each returning
// before anything else of the victim: a free run's send may land inside either call, which
// then never returns, or before the yield, which is then never made. The opening comes
// right after the victim's steps before it (its ready post, its scheduling calls), the
// yield right before the handler.
inline Steps normal_order()
{
    Steps steps = harness::steps_of(harness::parse(harness::run({.output = harness::Output::terminal}).log));
    for (const char *fn : {"sched_yield", "pthread_sigmask"}) {
        const std::string call = std::string("victim call ") + fn;
        const std::string done = std::string("victim done ") + fn;
        steps.erase(std::remove(steps.begin(), steps.end(), done), steps.end());
        steps.erase(std::remove(steps.begin(), steps.end(), call), steps.end());
        const auto handler = std::find(steps.begin(), steps.end(), "victim handler");
        if (std::find(steps.begin(), handler, "victim done sem_post") == handler)  // the ready post
            return steps;  // no normal run (a broken program's): the test's own checks say how
        const auto before_opening = std::find_if(std::make_reverse_iterator(handler), steps.rend(), [](const auto &s) {
            return s.starts_with("victim ") && !s.ends_with(" sched_yield");
        });
        steps.insert(fn == std::string("sched_yield") ? handler : before_opening.base(), {call, done});
    }
    return steps;
}

// Questions of the timeline -------------------------------------------------------------
// The timeline's own are the harness's (timeline.hpp): position_of(t, is(thread, kind, call)).
using harness::is;
using harness::position_of;

// The event at a position in the timeline.
inline const Event &event_at(const Trace &t, long i)
{
    return t.timeline.at(static_cast<std::size_t>(i));
}

// The events of one thread, in time order.
inline std::vector<const Event *> events_by(const Trace &t, int thread)
{
    std::vector<const Event *> e;
    for (const Event &x : t.timeline) {
        if (x.thread == thread)
            e.push_back(&x);
    }
    return e;
}

// The stretches that came out negative, by key: none, in any run.
inline std::vector<std::string> negative_stretches(const Trace &t)
{
    std::vector<std::string> keys;
    for (const harness::Stretch &s : t.stretches) {
        if (s.ns && *s.ns < 0)
            keys.push_back(s.key);
    }
    return keys;
}

// Tables ----------------------------------------------------------------------------------

// A table's rows name themselves: in test names, and in place of a dump of their bytes.
struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case> &info) const
    {
        return info.param.name;
    }
};

template <typename Case>
requires requires(const Case &c)
{
    c.name;
}
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

}  // namespace sigexit_test
