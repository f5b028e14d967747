// A run in which every call succeeds: what it prints, when, and how each thread ends.

#include "run.hpp"
#include "support.hpp"
#include "target_stdio.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace sigexit_test {

using namespace harness;  // the runner and the words of its log

TEST(NormalRun, on_a_terminal_prints_the_line_at_once_and_exits_0_2_s_later)
{
    const Result r = run({.output = Output::terminal});

    EXPECT_TRUE(normal_run(r));
}

// Standard output is line-buffered whatever it is: through a pipe too, the line comes when
// it is printed, not when the process exits.
TEST(NormalRun, on_a_pipe_writes_the_line_at_once_and_exits_0_2_s_later)
{
    const Result r = run({.output = Output::pipe});

    EXPECT_TRUE(normal_run(r));
}

// After the line the printer clears the message buffer: a second message, posted by the
// interposer as soon as the line is out, prints what the buffer then holds, an empty line.
TEST(NormalRun, leaves_the_message_buffer_all_zero_after_the_line)
{
    const Result r = run({.output = Output::terminal, .faults = {"post_again"}});

    ASSERT_TRUE(printed_the_line_first(r));
    EXPECT_TRUE(output_is(r, the_line + "\n")) << "the second message did not find the buffer cleared";
    EXPECT_EQ(r.exit_status, 0);
    const Log log = parse(r.log);
    EXPECT_EQ(events_of(log, Kind::post_again).size(), 1U);
    EXPECT_EQ(calls_of(log, "sem_timedwait").size(), 3U) << "the printer did not wait once more after the second line";
}

TEST(NormalRun, every_thread_ends_through_pthread_exit_with_its_status)
{
    const Result r = run();

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(exits(parse(r.log)), normal_exits);
}

TEST(NormalRun, creates_killer_printer_victim_and_joins_killer_victim_printer)
{
    const Log log = parse(run().log);

    EXPECT_EQ(created(log), (std::vector<int>{killer, printer, victim}));
    EXPECT_EQ(joins(log), (std::vector<int>{killer, victim, printer}));
    EXPECT_EQ(joined(log), (std::vector<int>{killer, victim, printer}));
}

TEST(NormalRun, each_thread_makes_its_calls_in_order)
{
    using Calls = std::vector<std::string>;
    const Log log = parse(run().log);

    Calls setup = {"pthread_sigmask", "sigaction", "sem_init", "sem_init"};
    if (loads_unwinder)
        setup.emplace_back("backtrace");
    setup.emplace_back("setvbuf");
    Calls main_calls = setup;
    main_calls.insert(main_calls.end(), {"pthread_create", "pthread_create", "pthread_create", "pthread_join",
                                         "pthread_join", "pthread_join"});
    EXPECT_EQ(calls_by(log, main_thread), main_calls);
    EXPECT_EQ(calls_by(log, killer), (Calls{"pthread_sigmask", "sem_wait", "pthread_kill"}));
    EXPECT_EQ(calls_by(log, printer),
              (Calls{"pthread_sigmask", "timespec_get", "sem_timedwait", "timespec_get", "sem_timedwait"}));
    // Its identifier, the ready post, its policy read (and, under a real-time policy that the
    // parent handed over, left for SCHED_OTHER), the opening of SIGUSR1, the yield, then the
    // handler's formatting and post of the message. A signal that lands as SIGUSR1 opens
    // comes before the yield, which is then never made.
    const Event *policy = done_of(log, "pthread_getschedparam", 1);
    const bool real_time = policy != nullptr && (policy->field("policy") == "fifo" || policy->field("policy") == "rr");
    Calls before_opening = {"pthread_self", "sem_post", "pthread_getschedparam"};
    if (real_time)
        before_opening.emplace_back("pthread_setschedparam");
    before_opening.emplace_back("pthread_sigmask");
    Calls yields = before_opening;
    yields.insert(yields.end(), {"sched_yield", "snprintf", "sem_post"});
    Calls lands_first = before_opening;
    lands_first.insert(lands_first.end(), {"snprintf", "sem_post"});
    const Calls victim_calls = calls_by(log, victim);
    EXPECT_TRUE(victim_calls == yields || victim_calls == lands_first)
        << "the victim's calls: expected " << testing::PrintToString(yields) << " or "
        << testing::PrintToString(lands_first) << " (src/main.cpp's victim_thread and sig_handler), made "
        << testing::PrintToString(victim_calls);
}

// The normal run's calls, in a free run and in one that its parent hands SCHED_FIFO -----

// Where a row holds: in every run, or only where the parent handed over a real-time policy.
enum class Where { any, real_time };

struct CallsRun {
    const char *name;
    std::optional<Scheduling> scheduling;  // the policy handed over; none: the suite's own
};

class NormalRunCalls : public testing::TestWithParam<CallsRun> {
  protected:
    // Where the machine refuses the run's policy, neither table can be asked of the run.
    void SetUp() override
    {
        if (const int e = GetParam().scheduling ? may_schedule(*GetParam().scheduling) : 0; e != 0)
            GTEST_SKIP() << "this machine does not let a process take SCHED_FIFO: " << std::strerror(e);
    }
    static Log log_of_the_run()
    {
        const Result r = run({.output = Output::terminal, .scheduling = GetParam().scheduling});
        EXPECT_TRUE(normal_run(r));
        return parse(r.log);
    }
    static bool holds(Where w) { return w == Where::any || GetParam().scheduling; }
};

namespace {

// A thread's n-th call of a function (from 1), or null.
const Event *nth_call(const Log &log, int thread, const std::string &function, int n)
{
    const auto e = std::find_if(log.begin(), log.end(), [&](const Event &e) {
        return e.thread == thread && e.is(Kind::call, function) && --n == 0;
    });
    return e == log.end() ? nullptr : &*e;
}

// What a row's field must hold, made from the run's log where it depends on the run; the
// run is handed a real-time policy when real_time.
using Expected = std::function<std::string(const Log &log, bool real_time)>;

Expected fixed(const std::string &value)
{
    return [value](const Log &, bool) { return value; };
}

// The address of the semaphore of a role, as what the program does with it tells it.
Expected semaphore(const std::string &role)
{
    return [role](const Log &log, bool) {
        const Semaphores s = semaphores_of(log);
        const std::string &addr = role == "ready" ? s.ready : s.message;
        return addr.empty() ? "(no " + role + " semaphore)" : addr;
    };
}

constexpr std::int64_t second_ns = 1000000000;

// The printer's n-th clock read, plus seconds, in nanoseconds; or its nanoseconds alone.
Expected read_plus(int n, std::int64_t seconds, bool nanoseconds_alone = false)
{
    return [=](const Log &log, bool) {
        const Event *read = done_of(log, "timespec_get", n);
        if (read == nullptr || !read->number("calendar_ns"))
            return std::string("(no clock read ") + std::to_string(n) + ")";
        const std::int64_t ns = *read->number("calendar_ns");
        return std::to_string(nanoseconds_alone ? ns % second_ns : ns + seconds * second_ns);
    };
}

Expected handed(const char *real_time_value, const char *free_value)
{
    return [=](const Log &, bool real_time) { return std::string(real_time ? real_time_value : free_value); };
}

struct Argument {
    const char *function;
    int thread;
    int which;  // which of the thread's calls of the function, from 1
    Kind line;  // the field is on the call's line, or on its result's (done)
    const char *field;
    Expected expected;
    const char *source;  // where the expected value comes from
    Where where = Where::any;
};

// The values that the program hands the C library, and what the library hands back that the
// program acts on, one a row: what each must be, and why.
std::vector<Argument> arguments()
{
    const std::string usr1 = std::to_string(SIGUSR1);
    const char *usr1_source = "SIGUSR1 of the target's <signal.h>, alone";
    const char *no_old = "the program asks for nothing back";
    return {
        {"pthread_sigmask", main_thread, 1, Kind::call, "how", fixed("block"), "main blocks SIGUSR1 before all else"},
        {"pthread_sigmask", main_thread, 1, Kind::call, "set", fixed(usr1), usr1_source},
        {"pthread_sigmask", main_thread, 1, Kind::call, "old", fixed("null"), no_old},
        {"sigaction", main_thread, 1, Kind::call, "sig", fixed(usr1), "SIGUSR1 of the target's <signal.h>"},
        {"sigaction", main_thread, 1, Kind::call, "handler", fixed("program"), "sa.sa_handler = sig_handler"},
        {"sigaction", main_thread, 1, Kind::call, "flags", fixed("0x0"),
         "the zeroed struct sigaction: no SA_NODEFER, so the kernel blocks SIGUSR1 while its handler runs"},
        {"sigaction", main_thread, 1, Kind::call, "mask", fixed("none"), "the zeroed struct sigaction's sa_mask"},
        {"sigaction", main_thread, 1, Kind::call, "old", fixed("null"), no_old},
        {"sem_init", main_thread, 1, Kind::call, "pshared", fixed("0"), "each semaphore is the process's own"},
        {"sem_init", main_thread, 1, Kind::call, "value", fixed("0"), "each semaphore waits for its first post"},
        {"sem_init", main_thread, 2, Kind::call, "pshared", fixed("0"), "each semaphore is the process's own"},
        {"sem_init", main_thread, 2, Kind::call, "value", fixed("0"), "each semaphore waits for its first post"},
        {"setvbuf", main_thread, 1, Kind::call, "stream", fixed("stdout"), "the stream of the line"},
        {"setvbuf", main_thread, 1, Kind::call, "buffer", fixed("given"),
         "main's stdout_buffer: stdio would otherwise allocate one on the printer"},
        {"setvbuf", main_thread, 1, Kind::call, "mode", fixed("line"),
         "_IOLBF: the line is written when it is printed, to a terminal, a pipe or a file"},
        {"setvbuf", main_thread, 1, Kind::call, "size", fixed(std::to_string(target_bufsiz)),
         "sizeof stdout_buffer, BUFSIZ of the target's <stdio.h> (generated/target_stdio.hpp)"},
        {"pthread_sigmask", killer, 1, Kind::call, "how", fixed("block"), "the killer never takes SIGUSR1"},
        {"pthread_sigmask", killer, 1, Kind::call, "set", fixed(usr1), usr1_source},
        {"pthread_sigmask", killer, 1, Kind::call, "old", fixed("null"), no_old},
        {"pthread_kill", killer, 1, Kind::call, "target", fixed("victim"),
         "the identifier that the victim handed over"},
        {"pthread_kill", killer, 1, Kind::call, "sig", fixed(usr1), "SIGUSR1 of the target's <signal.h>"},
        {"pthread_sigmask", printer, 1, Kind::call, "how", fixed("block"), "the printer never takes SIGUSR1"},
        {"pthread_sigmask", printer, 1, Kind::call, "set", fixed(usr1), usr1_source},
        {"pthread_sigmask", printer, 1, Kind::call, "old", fixed("null"), no_old},
        {"timespec_get", printer, 1, Kind::call, "base", fixed(std::to_string(TIME_UTC)), "TIME_UTC of <ctime>"},
        {"timespec_get", printer, 2, Kind::call, "base", fixed(std::to_string(TIME_UTC)), "TIME_UTC of <ctime>"},
        {"sem_timedwait", printer, 2, Kind::call, "sem", semaphore("message"),
         "the message semaphore, which the printer's first sem_timedwait waits on"},
        {"sem_timedwait", printer, 1, Kind::call, "calendar_ns", read_plus(1, 2),
         "the printer's first clock read (timespec_get's calendar_ns) + message_wait_seconds, 2 s"},
        {"sem_timedwait", printer, 1, Kind::call, "nsec", read_plus(1, 0, true),
         "the first read's nanoseconds, below 1000000000: whole seconds added"},
        {"sem_timedwait", printer, 2, Kind::call, "calendar_ns", read_plus(2, 2),
         "the printer's second clock read (timespec_get's calendar_ns) + message_wait_seconds, 2 s"},
        {"sem_timedwait", printer, 2, Kind::call, "nsec", read_plus(2, 0, true),
         "the second read's nanoseconds, below 1000000000: whole seconds added"},
        {"pthread_self", victim, 1, Kind::done, "target", fixed("victim"), "the victim hands over its own identifier"},
        {"sem_post", victim, 1, Kind::call, "sem", semaphore("ready"),
         "the ready semaphore, which the killer's sem_wait waits on"},
        {"pthread_getschedparam", victim, 1, Kind::call, "target", fixed("victim"), "the victim reads its own policy"},
        {"pthread_getschedparam", victim, 1, Kind::done, "policy", handed("fifo", "other"),
         "the policy that the parent handed over, which every thread inherits"},
        {"pthread_getschedparam", victim, 1, Kind::done, "priority", handed("10", "0"),
         "the priority that the parent handed over"},
        {"pthread_setschedparam", victim, 1, Kind::call, "target", fixed("victim"), "the victim leaves it for itself",
         Where::real_time},
        {"pthread_setschedparam", victim, 1, Kind::call, "policy", fixed("other"),
         "SCHED_OTHER: the spin then holds its CPU against no real-time thread", Where::real_time},
        {"pthread_setschedparam", victim, 1, Kind::call, "priority", fixed("0"), "SCHED_OTHER's only priority",
         Where::real_time},
        {"pthread_sigmask", victim, 1, Kind::call, "how", fixed("unblock"), "the victim alone opens SIGUSR1"},
        {"pthread_sigmask", victim, 1, Kind::call, "set", fixed(usr1), usr1_source},
        {"pthread_sigmask", victim, 1, Kind::call, "old", fixed("null"), no_old},
        {"snprintf", victim, 1, Kind::call, "size", fixed(std::to_string(256)),
         "sizeof print_buffer, src/main.cpp's print_buffer_size: the whole message buffer"},
        {"sem_post", victim, 2, Kind::call, "sem", semaphore("message"),
         "the message semaphore, which the printer's sem_timedwait waits on"},
    };
}

}  // namespace

// Every value that decides the behaviour, from one table: the handler installed without
// flags, the semaphores private and taken, the masks of SIGUSR1 alone, stdout's buffer, the
// deadlines two seconds after the reads, the message buffer whole, the policy left.
TEST_P(NormalRunCalls, hand_the_c_library_what_the_program_fixes)
{
    const Log log = log_of_the_run();
    const bool real_time = GetParam().scheduling.has_value();
    for (const Argument &a : arguments()) {
        if (!holds(a.where))
            continue;
        const std::string which = std::string(a.function) + " of the " + interpose::role_names[a.thread] +
                                  ", its call " + std::to_string(a.which) + (a.line == Kind::done ? "'s result" : "") +
                                  ", " + a.field;
        const Event *call = nth_call(log, a.thread, a.function, a.which);
        const Event *line =
            call == nullptr || a.line == Kind::call ? call : done_of(log, a.function, call->call_number());
        const std::string expected = a.expected(log, real_time);
        if (line == nullptr) {
            ADD_FAILURE() << which << ": expected " << testing::PrintToString(expected) << " (" << a.source
                          << "); the run has no such line";
            continue;
        }
        EXPECT_EQ(expected, line->field(a.field)) << which << " (" << a.source << ")";
    }
    // Two semaphores, each its role, told by the waits on them; main initialised both.
    const Semaphores s = semaphores_of(log);
    EXPECT_NE(s.ready, s.message) << "the killer's sem_wait and the printer's sem_timedwait wait on one semaphore";
    const std::vector<Event> inits = calls_of(log, "sem_init");
    std::vector<std::string> initialised;
    std::transform(inits.begin(), inits.end(), std::back_inserter(initialised),
                   [](const Event &e) { return e.field("sem"); });
    std::sort(initialised.begin(), initialised.end());
    std::vector<std::string> waited_on = {s.ready, s.message};
    std::sort(waited_on.begin(), waited_on.end());
    EXPECT_EQ(waited_on, initialised) << "the semaphores that the killer and the printer wait on (sorted) are those "
                                         "that main's sem_init calls initialise";
}

namespace {

// One event of a thread, for an order: its which-th event of this kind (of this function),
// counting from 1.
struct At {
    int thread;
    Kind kind;
    const char *function = "";  // none for a kind without one
    int which = 1;
    const char *key = nullptr;  // a field that the event must have, with this value
    const char *value = nullptr;
};

// "the victim's second call of sem_post", "main's result of setvbuf"
std::string words(const At &a)
{
    const char *ordinals[] = {"", "", "second ", "third "};
    std::ostringstream s;
    s << (a.thread == main_thread ? "" : "the ") << interpose::role_names[a.thread] << "'s "
      << (a.which < 4 ? ordinals[a.which] : std::to_string(a.which) + "th ")
      << (a.kind == Kind::done ? "result" : interpose::word(a.kind));
    if (*a.function != '\0')
        s << " of " << a.function;
    if (a.key != nullptr)
        s << " (" << a.key << "=" << a.value << ")";
    return s.str();
}

// Where in the log the event is, or -1. A result is found by its call, whose line has the
// call's fields.
long position(const Log &log, const At &a)
{
    int n = a.which;
    const Kind line = a.kind == Kind::done ? Kind::call : a.kind;
    const long i = position_of(log, [&](const Event &e) {
        return e.thread == a.thread && e.is(line) && (*a.function == '\0' || e.function() == a.function) &&
               (a.key == nullptr || e.field(a.key) == a.value) && --n == 0;
    });
    if (i < 0 || a.kind != Kind::done)
        return i;
    const int call = log[static_cast<std::size_t>(i)].call_number();
    return position_of(log, [&](const Event &e) { return e.is(Kind::done, a.function) && e.call_number() == call; });
}

struct Order {
    At before;
    At after;
    const char *why;  // what of the design depends on it
    Where where = Where::any;
};

// The orders of events that the design depends on, one a row: the first event comes before
// the second, in every run, or where the parent handed over a real-time policy.
const std::vector<Order> orders = {
    {{main_thread, Kind::done, "pthread_sigmask"},
     {main_thread, Kind::call, "sigaction"},
     "main blocks SIGUSR1 before the handler exists: the handler never runs on main"},
    {{main_thread, Kind::done, "setvbuf"},
     {main_thread, Kind::call, "pthread_create"},
     "stdout has its buffer before any thread exists: the printer's puts allocates none"},
    {{main_thread, Kind::done, "pthread_join", 1, "target", "killer"},
     {main_thread, Kind::call, "pthread_join", 1, "target", "victim"},
     "main reads the killer's status before it joins the victim: a killer that gave up leaves a victim that "
     "nothing ends, and the victim's identifier must outlive the killer's send"},
    {{killer, Kind::done, "sem_wait"},
     {killer, Kind::call, "pthread_kill"},
     "the killer sends only once the victim has handed over its identifier"},
    {{victim, Kind::done, "pthread_self"},
     {victim, Kind::call, "sem_post"},
     "the victim's identifier is stored before the ready post that the killer waits for"},
    {{victim, Kind::done, "sem_post"},
     {victim, Kind::call, "pthread_sigmask", 1, "how", "unblock"},
     "the victim posts before the signal may land: a victim ended before its post leaves the killer waiting"},
    {{victim, Kind::done, "pthread_getschedparam"},
     {victim, Kind::call, "pthread_sigmask", 1, "how", "unblock"},
     "the victim reads its policy with SIGUSR1 blocked: the handler never lands inside its scheduling calls"},
    {{victim, Kind::done, "pthread_setschedparam"},
     {victim, Kind::call, "pthread_sigmask", 1, "how", "unblock"},
     "the victim leaves the real-time class before it may spin: a real-time spin holds its CPU against the killer",
     Where::real_time},
    {{victim, Kind::done, "snprintf"},
     {victim, Kind::call, "sem_post", 2},
     "the handler formats the message before it posts it: the printer reads the buffer once woken"},
};

}  // namespace

TEST_P(NormalRunCalls, come_in_the_orders_that_the_design_depends_on)
{
    const Log log = log_of_the_run();
    for (const Order &o : orders) {
        if (!holds(o.where))
            continue;
        const long before = position(log, o.before);
        const long after = position(log, o.after);
        const std::string expected = "expected " + words(o.before) + " before " + words(o.after) + " (" + o.why + ")";
        if (before < 0 || after < 0) {
            ADD_FAILURE() << expected << "; the run has no " << words(before < 0 ? o.before : o.after);
            continue;
        }
        EXPECT_LT(before, after) << expected << "; logged at line " << before + 1 << ", the other at line "
                                 << after + 1;
    }
}

// A free run, and one that its parent hands SCHED_FIFO, as `chrt -f 10 sigexit` does.
INSTANTIATE_TEST_SUITE_P(, NormalRunCalls,
                         testing::Values(CallsRun{"free", std::nullopt}, CallsRun{"sched_fifo", sched_fifo}),
                         CaseName());

namespace {

// NS T MASK KIND, then key=value fields alone: NS digits, T and KIND lower-case words, MASK
// blocked or open, each key lower-case letters, '_' and '.', each value a word without '='.
bool has_the_log_s_shape(const std::string &line)
{
    const auto all = [](const std::string &s, const char *chars) {
        return !s.empty() && s.find_first_not_of(chars) == std::string::npos;
    };
    const char *word = "abcdefghijklmnopqrstuvwxyz_";
    std::istringstream in(line);
    std::string ns;
    std::string thread;
    std::string mask;
    std::string kind;
    if (!(in >> ns >> thread >> mask >> kind) || !all(ns, "0123456789") || !all(thread, word) ||
        (mask != "blocked" && mask != "open") || !all(kind, word))
        return false;
    std::size_t words = 4;
    for (std::string field; in >> field; ++words) {
        const std::size_t eq = field.find('=');
        if (eq == std::string::npos || !all(field.substr(0, eq), "abcdefghijklmnopqrstuvwxyz_.") ||
            eq + 1 == field.size() || field.find('=', eq + 1) != std::string::npos)
            return false;
    }
    return static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')) + 1 == words;  // single spaces
}

}  // namespace

// The log speaks the vocabulary that interpose.hpp declares and nothing else: every line
// is NS T MASK KIND and key=value fields alone, of a declared kind, and every call and
// result line carries its function and its number, and exactly the fields that its
// function's row names, so that what the harness reads by field is what was written.
TEST(TheLog, holds_only_declared_kinds_and_each_function_s_declared_fields)
{
    const Result r = run();
    for (const std::string &line : r.log)
        EXPECT_TRUE(has_the_log_s_shape(line)) << "not NS T MASK KIND and key=value fields: " << line;
    const Log log = parse(r.log);
    EXPECT_EQ(log.size(), r.log.size()) << "a line of a kind that the vocabulary does not declare";
    const auto declared = [](const char *fields) {
        std::istringstream in(fields);
        std::vector<std::string> v{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
        std::sort(v.begin(), v.end());
        return v;
    };
    for (const Event &e : log) {
        if (!e.is(Kind::call) && !e.is(Kind::done))
            continue;
        const auto *fn = std::find_if(std::begin(interpose::functions), std::end(interpose::functions),
                                      [&](const interpose::Function &f) { return e.function() == f.name; });
        ASSERT_NE(fn, std::end(interpose::functions)) << "an undeclared function: " << e.function();
        ASSERT_GE(e.call_number(), 1) << e.kind() << " " << fn->name;
        EXPECT_EQ(e.is(Kind::done), e.result().has_value()) << e.kind() << " " << fn->name << " " << e.call_number();
        std::vector<std::string> logged;
        for (const auto &[key, value] : e.fields) {
            if (key != "function" && key != "call_number" && key != "result")  // every call's and result's
                logged.push_back(key);                                         // a map's keys come sorted
        }
        EXPECT_EQ(logged, declared(e.is(Kind::call) ? fn->call_fields : fn->done_fields))
            << e.kind() << " " << fn->name << " " << e.call_number();
    }
}

// A step of the schedule in a value is one word, its thread, kind and function joined by
// colons, and the line keeps the log's shape: main's first call where the schedule has
// another first (unexpected, at once), and a first step that can never come while main
// waits for its turn (stuck, after the interposer's patience, 5 s).
TEST(TheLog, writes_a_step_in_a_value_as_one_word_of_its_thread_kind_and_function)
{
    struct Stop {
        Steps schedule;
        Kind kind;
        std::map<std::string, std::string> fields;
    };
    const Stop stops[] = {
        {{"main call sigaction", "main call pthread_sigmask"},
         Kind::unexpected,
         {{"event", "call:pthread_sigmask"}, {"step", "1"}, {"next", "main:call:sigaction"}}},
        {{"killer start", "main call pthread_sigmask"},
         Kind::stuck,
         {{"step", "1"}, {"next", "killer:start"}, {"turns.main", "call:pthread_sigmask"}}},
    };
    for (const Stop &s : stops) {
        SCOPED_TRACE(s.schedule.front());
        const std::string schedule = schedule_file(s.schedule);
        const Result r = run({.schedule = schedule});
        (void)std::remove(schedule.c_str());
        const auto line = std::find_if(r.log.begin(), r.log.end(), [&](const std::string &l) {
            return l.find(std::string(" ") + interpose::word(s.kind) + " ") != std::string::npos;
        });
        ASSERT_NE(line, r.log.end()) << "no " << interpose::word(s.kind) << " line in the log, of " << r.log.size()
                                     << " lines; standard error: " << r.err;
        EXPECT_TRUE(has_the_log_s_shape(*line)) << "not NS T MASK KIND and key=value fields: " << *line;
        const Log log = parse({*line});
        ASSERT_EQ(log.size(), 1U) << *line;
        EXPECT_EQ(s.fields, log[0].fields) << "the fields of the step that the schedule puts first";
    }
}

// The handler runs on the victim alone, after the victim opened SIGUSR1, and everything it
// needs to end the thread was loaded before the first thread existed.
TEST(NormalRun, the_handler_runs_on_the_victim_alone_with_nothing_left_to_load)
{
    const Log log = parse(run().log);

    EXPECT_EQ(handler_threads(log), (std::vector<int>{victim}));
    // The signal may land as the victim opens SIGUSR1, before that call can log its result.
    const long opened = position_of(log, [](const Event &e) {
        return e.thread == victim && e.is(Kind::call, "pthread_sigmask") && e.field("how") == "unblock";
    });
    const long handler = position_of(log, [](const Event &e) { return e.is(Kind::handler); });
    ASSERT_GE(opened, 0) << "the victim never opened SIGUSR1";
    EXPECT_LT(opened, handler);
    EXPECT_EQ(log.at(static_cast<std::size_t>(handler)).number("sig"), SIGUSR1);

    // From main's first result on, no thread but the victim ever has SIGUSR1 open.
    const auto after_main_blocked = log.begin() + 1;
    for (auto e = after_main_blocked; e != log.end(); ++e) {
        if (e->thread != victim) {
            EXPECT_TRUE(e->sigusr1_blocked) << "thread " << e->thread << " had SIGUSR1 open at its " << e->kind();
        }
    }
    const std::vector<Event> creates = calls_of(log, "pthread_create");
    ASSERT_EQ(creates.size(), 3U);
    if (loads_unwinder) {
        EXPECT_EQ(creates[0].field("unwinder"), "mapped") << "libgcc_s was not loaded before the first thread";
    }
    // Whatever the C library needs, it has before the first thread: nothing is mapped later.
    const auto end = std::find_if(log.begin(), log.end(), [](const Event &e) { return e.is(Kind::end); });
    ASSERT_NE(end, log.end());
    EXPECT_EQ(end->field("objects"), creates[0].field("objects")) << "an object was loaded after the first thread";
}

// stdio's buffer is main's, given before the threads: the printer's puts allocates nothing,
// and no thread but main maps memory (main maps the threads' stacks as it creates them).
// strace sees every thread's system calls, which the interposer cannot.
TEST(NormalRun, no_thread_but_main_maps_memory)
{
#if defined(SIGEXIT_EMULATED)
    GTEST_SKIP() << "strace would trace the emulator's system calls, not the program's";
#elif defined(SIGEXIT_SANITIZE)
    GTEST_SKIP() << "the sanitizers' runtime maps memory on every thread";
#else
    if (std::string(STRACE_PATH).empty())
        FAIL() << "strace not found: apt-get install strace";
    // Written to a file (here standard error), every line of strace begins with the thread's id.
    const Result r = run({.wrapper = {STRACE_PATH, "-f", "-qq", "-o", "/dev/stderr", "-e",
                                      "trace=execve,exit,mmap,munmap,mremap,mprotect,brk"},
                          .interpose = false});

    ASSERT_TRUE(output_is(r, the_line));
    EXPECT_EQ(r.exit_status, 0);
    std::istringstream err(r.err);
    std::string main_id;  // the thread that execs the program
    int memory_calls = 0;
    int thread_exits = 0;
    for (std::string line; std::getline(err, line);) {
        std::istringstream words(line);
        std::string id;
        std::string call;
        words >> id >> call;
        if (call.starts_with("execve("))
            main_id = id;
        const bool other_thread = id != main_id;
        if (other_thread && call.starts_with("exit("))
            ++thread_exits;
        const bool maps = call.starts_with("mmap(") || call.starts_with("munmap(") || call.starts_with("mremap(") ||
                          call.starts_with("mprotect(") || call.starts_with("brk(");
        memory_calls += maps ? 1 : 0;
        EXPECT_FALSE(other_thread && maps) << line;
    }
    EXPECT_GT(memory_calls, 0) << "strace saw no memory call at all:\n" << r.err;
    EXPECT_EQ(thread_exits, 3) << "strace did not see the three threads end:\n" << r.err;
#endif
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

    EXPECT_TRUE(normal_run(r));
}

INSTANTIATE_TEST_SUITE_P(
    , Invocations,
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
    std::vector<std::string> faults;  // delays, or a late identifier
    double line_after;                // the line cannot come sooner than this
    double min_cpu;                   // CPU seconds the run must at least have used
    bool sent_before_stored = false;  // the killer sends before main has the victim's identifier
};

class LateStarts : public testing::TestWithParam<Lateness> {};

// qemu-sparc64 7.2 gives a child's CPU time in whole seconds (its microseconds are always 0):
// too coarse for a floor below a second.
#if defined(SIGEXIT_EMULATED) && defined(__sparc__)
constexpr bool cpu_time_in_whole_seconds = true;
#else
constexpr bool cpu_time_in_whole_seconds = false;
#endif

// Whoever starts late, the killer sends only after the victim has posted, the victim is
// ended inside the handler, and the line comes as soon as the last of them is ready.
TEST_P(LateStarts, still_print_the_line)
{
    const Lateness &c = GetParam();
    const Result r = run({.output = Output::terminal, .faults = c.faults});

    ASSERT_TRUE(normal_run(r, {.line_after = c.line_after}));
    if (!cpu_time_in_whole_seconds) {
        EXPECT_GE(r.cpu, c.min_cpu);
    }
    const Log log = parse(r.log);
    EXPECT_EQ(exits(log), normal_exits);

    const long ready_post =
        position_of(log, [](const Event &e) { return e.is(Kind::call, "sem_post") && e.thread == victim; });
    const long send = position_of(log, [](const Event &e) { return e.is(Kind::call, "pthread_kill"); });
    ASSERT_GE(ready_post, 0);
    ASSERT_GE(send, 0);
    EXPECT_LT(ready_post, send) << "the killer sent before the victim had posted";
    if (c.sent_before_stored) {
        const long stored = position_of(
            log, [](const Event &e) { return e.is(Kind::done, "pthread_create") && e.call_number() == victim; });
        ASSERT_GE(stored, 0);
        EXPECT_LT(send, stored) << "the schedule did not send before main had the victim's identifier";
    }
}

INSTANTIATE_TEST_SUITE_P(, LateStarts,
                         testing::Values(
                             // The victim spins for the whole delay: a spin that an optimiser had folded away
                             // would end the victim before the signal, and no line would come.
                             Lateness{"killer_late_victim_keeps_spinning", {"delay:killer:800"}, 0.8, 0.2},
                             // The message is posted before the printer waits for it; its first wait returns at once.
                             Lateness{"printer_late_message_printed_at_once", {"delay:printer:800"}, 0.8, 0},
                             Lateness{"victim_late_killer_waits_for_it", {"delay:victim:800"}, 0.8, 0},
                             Lateness{"killer_and_printer_late", {"delay:killer:400", "delay:printer:800"}, 0.8, 0},
                             // The victim's identifier reaches main's slot only after the victim has run and the
                             // killer has sent: the killer must send to what the victim handed over itself.
                             Lateness{"victim_identifier_stored_late", {"late_id:victim:800"}, 0, 0, true}),
                         CaseName());

// The printer's deadline -------------------------------------------------------------

struct DeadlineCase {
    const char *name;
    std::vector<std::string> faults;
    std::string out;
    int status;       // 1 when nothing was printed
    double exit_min;  // seconds after the line, or after the start when nothing is printed
    double exit_max;
};

class Deadlines : public testing::TestWithParam<DeadlineCase> {};

TEST_P(Deadlines, end_the_printer_when_they_pass)
{
    const DeadlineCase &c = GetParam();
    const Result r = run({.output = Output::terminal, .faults = c.faults});

    ASSERT_TRUE(output_is(r, c.out));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(exits(parse(r.log)), normal_exits);
    const double waited = c.out.empty() ? r.to_exit : r.line_to_exit().value_or(-1);
    EXPECT_GE(waited, c.exit_min);
    EXPECT_LE(waited, c.exit_max);
}

INSTANTIATE_TEST_SUITE_P(
    , Deadlines,
    testing::Values(
        // The victim starts after the printer's first wait has timed out: the handler
        // still posts its message, but nobody is left to print it, and the run fails.
        DeadlineCase{"victim_after_the_first_deadline", {"delay:victim:2600"}, "", 1, 2.6, 3.1},
        // The deadline is the calendar time read at the start of a turn plus two seconds,
        // so a clock that is off moves the deadline with it.
        DeadlineCase{"clock_ahead_waits_longer", {"clock_shift:2"}, the_line, 0, 3.9, 4.5},
        DeadlineCase{"clock_behind_waits_less", {"clock_shift:-1"}, the_line, 0, 0.9, 1.5},
        // A deadline already past when the wait begins fails it at once.
        DeadlineCase{"clock_far_behind_ends_at_once", {"clock_shift:-10", "delay:victim:500"}, "", 1, 0.5, 1.0}),
    CaseName());

// The deadline at the edges of a calendar second ---------------------------------------

struct ReadAt {
    const char *name;
    std::vector<std::string> faults;             // clock_ns rows: the read's nanoseconds
    std::vector<std::int64_t> read_nanoseconds;  // what each of the printer's two reads reports
};

class ReadsAtNanoseconds : public testing::TestWithParam<ReadAt> {};

// A read that the clock_ns fault holds waits for the calendar time's next instant with those
// nanoseconds: up to a second, so the line, after the first read, and the exit, after the
// second, may each come up to that much later than in a free run.
constexpr double clock_ns_wait_max = 1.0;

// Wherever in its second the clock is read, the deadline is that read plus two seconds
// exactly, in whole seconds and nanoseconds below one second: sem_timedwait refuses a
// tv_nsec of 1000000000 (EINVAL), and the printer would then give up without its line.
TEST_P(ReadsAtNanoseconds, make_the_deadline_the_read_plus_two_seconds)
{
    const ReadAt &c = GetParam();
    const Result r = run({.output = Output::terminal, .faults = c.faults});

    EXPECT_TRUE(
        normal_run(r, {.line_within = at_once + clock_ns_wait_max, .exit_max = deadline_max + clock_ns_wait_max}));
    const Log log = parse(r.log);
    const std::vector<Event> waits = calls_of(log, "sem_timedwait");
    constexpr std::int64_t second_ns = 1000000000;
    // Each wait that was made, first: a deadline refused shows here, before the wait after it is missed.
    for (std::size_t i = 0; i < waits.size() && i < c.read_nanoseconds.size(); ++i) {
        SCOPED_TRACE("the printer's read and wait " + std::to_string(i + 1));
        const Event *read = done_of(log, "timespec_get", static_cast<int>(i) + 1);
        ASSERT_TRUE(read != nullptr && read->number("calendar_ns")) << "the clock was not read";
        const std::int64_t read_ns = *read->number("calendar_ns");
        ASSERT_EQ(c.read_nanoseconds[i], read_ns % second_ns)
            << "the read's nanoseconds, as the row's clock_ns fault sets them: the fault did not hold";
        EXPECT_EQ(read_ns + 2 * second_ns, waits[i].number("calendar_ns"))
            << "the deadline: the read (timespec_get's calendar_ns) plus message_wait_seconds, 2 s";
        EXPECT_EQ(c.read_nanoseconds[i], waits[i].number("nsec"))
            << "the deadline's tv_nsec: the read's, with whole seconds added";
        EXPECT_LT(waits[i].number("nsec"), second_ns) << "a tv_nsec that sem_timedwait refuses";
    }
    EXPECT_EQ(c.read_nanoseconds.size(), waits.size()) << "the printer's timed waits: one after each read";
}

INSTANTIATE_TEST_SUITE_P(
    , ReadsAtNanoseconds,
    testing::Values(
        ReadAt{"at_a_whole_second", {"clock_ns:0"}, {0, 0}},
        ReadAt{"at_the_last_nanosecond_of_a_second", {"clock_ns:999999999"}, {999999999, 999999999}},
        ReadAt{"within_a_second", {"clock_ns:123456789"}, {123456789, 123456789}},
        // The line falls between the reads, and with it the start of a second.
        ReadAt{"a_second_boundary_between_the_reads", {"clock_ns:1:999999999", "clock_ns:2:0"}, {999999999, 0}}),
    CaseName());

}  // namespace sigexit_test
