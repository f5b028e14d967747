// The tracer's account of a run: its timeline must show what the threads did in the order
// they did it, and each measured stretch must lie between the two events it names.

#include "report.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace sigexit_test {
namespace {

using namespace harness;  // the runner, the timeline and its words
using sigexit_trace::describe;

constexpr std::int64_t two_seconds_ns = 2000000000;

Trace traced(const std::vector<std::string> &faults = {})
{
    Options o{.output = Output::terminal};
    o.faults = faults;
    return trace_of(run(o));
}

// A SIGUSR1 from outside that ends the victim during its spin, before the killer (held back)
// sends: the timeline shows the tracer's send, when it was made, and the handler after it;
// the handler's entry is not the killer's doing, and no stretch comes out negative.
TEST(OutsideSignalTrace, shows_the_tracers_send_before_the_handler_it_caused)
{
    Options o{.output = Output::terminal};
    o.faults = {"delay:killer:300"};
    o.sigusr1_after = 0.15;
    const Result r = run(o);
    const Trace t = trace_of(r);

    ASSERT_TRUE(normal_trace(t));
    const long outside = position_of(t, is(tracer, Act::send));
    ASSERT_GE(outside, 0) << "no entry for the tracer's SIGUSR1";
    ASSERT_TRUE(r.sigusr1_sent_ns);
    EXPECT_EQ(event_at(t, outside).ns, *r.sigusr1_sent_ns - r.started_ns);
    EXPECT_GE(event_at(t, outside).ns, 150000000) << "sent before the time it was asked for";
    EXPECT_EQ(event_at(t, outside).field("sig"), std::to_string(SIGUSR1));
    EXPECT_EQ(describe(t, static_cast<std::size_t>(outside)),
              "the tracer sends SIGUSR1 to the process, as from outside");
    const long handler = position_of(t, is(victim, Kind::handler));
    const long send = position_of(t, is(killer, Kind::call, "pthread_kill"));
    ASSERT_GE(handler, 0);
    EXPECT_LT(outside, handler) << "the handler that the signal from outside ran is shown before its send";
    ASSERT_GT(send, handler) << "the killer was not held back past the signal from outside";
    EXPECT_FALSE(t.stretch("send_to_handler").ns) << "a send measured to a handler that came before it";
    EXPECT_EQ(negative_stretches(t), std::vector<std::string>{});
}

// One normal run, traced, that each case asks of; a run that is not normal says so first, in
// every case, and the case asks nothing more.
class NormalTrace : public testing::Test {
  protected:
    static void SetUpTestSuite() { trace_ = new Trace(traced()); }
    void SetUp() override { ASSERT_TRUE(normal_trace(t())); }
    static void TearDownTestSuite() { delete trace_; }
    static const Trace &t() { return *trace_; }

  private:
    static inline Trace *trace_ = nullptr;
};

TEST_F(NormalTrace, shows_ready_post_then_send_and_the_handler_on_victim_alone)
{
    const long post = position_of(t(), is(victim, Kind::call, "sem_post"));
    const long send = position_of(t(), is(killer, Kind::call, "pthread_kill"));
    ASSERT_GE(post, 0);
    ASSERT_GE(send, 0);
    EXPECT_EQ(event_at(t(), post).field("sem"), "ready");
    EXPECT_LT(post, send);
    EXPECT_LT(position_of(t(), is(killer, Kind::done, "sem_wait")), send);

    std::vector<int> handled;
    for (const Event &e : t().timeline) {
        if (e.is(Kind::handler))
            handled.push_back(e.thread);
    }
    EXPECT_EQ(handled, std::vector<int>{victim});
    EXPECT_LT(send, position_of(t(), is(victim, Kind::handler)));
    EXPECT_EQ(position_of(t(), is(tracer, Act::send)), -1) << "a send from outside in a run that had none";
}

TEST_F(NormalTrace, shows_the_handler_s_post_with_sigusr1_blocked_then_nothing)
{
    const std::vector<const Event *> v = events_by(t(), victim);
    const auto handler = std::find_if(v.begin(), v.end(), [](const Event *e) { return e->is(Kind::handler); });
    ASSERT_NE(handler, v.end());
    // In the handler: the message formatted, its post, then the end of the thread, and
    // nothing else.
    ASSERT_EQ(v.end() - handler, 4);
    const Event &format = *handler[1];
    EXPECT_EQ(format.function(), "snprintf");
    EXPECT_EQ(format.result(), static_cast<std::int64_t>(std::strlen(harness::expected_line) - 1));
    EXPECT_TRUE(format.in_handler);
    const Event &post = *handler[2];
    EXPECT_EQ(post.function(), "sem_post");
    EXPECT_EQ(post.field("sem"), "message");
    EXPECT_EQ(post.result(), 0);
    EXPECT_TRUE(post.in_handler);
    EXPECT_TRUE(post.sigusr1_blocked) << "the kernel blocks the signal while its handler runs";
    const Event &exit = *handler[3];
    EXPECT_TRUE(exit.is(Kind::exit)) << "the handler ends the victim with pthread_exit: " << exit.kind();
    EXPECT_TRUE(exit.in_handler);
    // Before the handler, the victim ran with SIGUSR1 open only after its ready post.
    const auto open =
        std::find_if(v.begin(), handler, [](const Event *e) { return e->function() == "pthread_sigmask"; });
    ASSERT_NE(open, handler);
    EXPECT_TRUE((*open)->sigusr1_blocked);
    EXPECT_TRUE(std::all_of(v.begin(), handler, [](const Event *e) { return !e->in_handler; }));
}

// The identifier that the victim hands over is the one that pthread_self returned: its own,
// said as such, not the call's logged result.
TEST_F(NormalTrace, shows_the_victim_s_pthread_self_returning_its_own_identifier)
{
    const long self = position_of(t(), is(victim, Kind::call, "pthread_self"));
    ASSERT_GE(self, 0) << "no pthread_self on the victim";
    EXPECT_EQ(event_at(t(), self).target(), victim);
    EXPECT_EQ(describe(t(), static_cast<std::size_t>(self)), "pthread_self() = its own identifier");
    EXPECT_LT(self, position_of(t(), is(victim, Kind::call, "sem_post"))) << "the identifier is taken before the post";
}

// Handed SCHED_FIFO, as by `chrt -f 10`, the victim reads its policy and leaves it for
// SCHED_OTHER; the tracer says both calls in the policies' names.
TEST(RealTimeTrace, shows_the_victim_reading_its_policy_and_leaving_it)
{
    if (const int e = may_schedule(sched_fifo); e != 0)
        GTEST_SKIP() << "this machine does not let a process take SCHED_FIFO: " << std::strerror(e);
    Options o{.output = Output::terminal};
    o.scheduling = sched_fifo;
    const Trace t = trace_of(run(o));

    ASSERT_TRUE(normal_trace(t));
    const long read = position_of(t, is(victim, Kind::call, "pthread_getschedparam"));
    const long left = position_of(t, is(victim, Kind::call, "pthread_setschedparam"));
    ASSERT_GE(read, 0) << "no pthread_getschedparam on the victim";
    ASSERT_GE(left, 0) << "no pthread_setschedparam on the victim";
    EXPECT_EQ("pthread_getschedparam(victim) = 0: SCHED_FIFO, priority 10", describe(t, static_cast<std::size_t>(read)))
        << "the policy handed over (sched_fifo, tests/support.hpp)";
    EXPECT_EQ("pthread_setschedparam(victim, SCHED_OTHER, priority 0) = 0", describe(t, static_cast<std::size_t>(left)))
        << "the policy that src/main.cpp's victim_thread leaves it for";
}

TEST_F(NormalTrace, shows_two_waits_of_two_seconds_with_the_line_between)
{
    ASSERT_EQ(t().waits.size(), 2U);
    for (const Wait &w : t().waits) {
        ASSERT_GE(w.clock_read, 0);
        ASSERT_GE(w.wake, 0);
        EXPECT_LT(w.clock_read, w.call);
        EXPECT_EQ(w.after_read_ns, two_seconds_ns);
        EXPECT_TRUE(event_at(t(), w.call).is(Kind::call));
        EXPECT_TRUE(event_at(t(), w.call).waits);
        EXPECT_EQ(event_at(t(), w.call).function(), "sem_timedwait");
    }
    const Wait &first = t().waits[0];
    const Wait &second = t().waits[1];
    EXPECT_EQ(event_at(t(), first.wake).result(), 0);
    EXPECT_LT(event_at(t(), first.wake).ns, first.deadline_ns);
    EXPECT_EQ(event_at(t(), second.wake).result(), -1);
    EXPECT_GE(event_at(t(), second.wake).ns, second.deadline_ns) << "the second wait ends by its deadline";

    const long line = position_of(t(), is(printer, Kind::puts));
    ASSERT_GE(line, 0);
    EXPECT_LT(first.wake, line);
    EXPECT_LT(line, second.clock_read);
}

// Each measured stretch, and the two events it must run between.
struct End {
    int thread;
    What what;
    const char *call;
};

struct Ends {
    const char *key;
    End from;
    End to;
};

const Ends ends[] = {
    {"start_to_main", {tracer, Act::begin, ""}, {main_thread, Kind::call, "pthread_sigmask"}},
    {"main_setup", {main_thread, Kind::call, "pthread_sigmask"}, {main_thread, Kind::call, "pthread_create"}},
    {"create_killer", {main_thread, Kind::call, "pthread_create"}, {killer, Kind::start, ""}},
    {"create_printer", {main_thread, Kind::call, "pthread_create"}, {printer, Kind::start, ""}},
    {"create_victim", {main_thread, Kind::call, "pthread_create"}, {victim, Kind::start, ""}},
    {"ready_post_to_killer_wakes", {victim, Kind::call, "sem_post"}, {killer, Kind::done, "sem_wait"}},
    {"send_to_handler", {killer, Kind::call, "pthread_kill"}, {victim, Kind::handler, ""}},
    {"message_post_to_printer_wakes", {victim, Kind::call, "sem_post"}, {printer, Kind::done, "sem_timedwait"}},
    {"printer_wakes_to_line", {printer, Kind::done, "sem_timedwait"}, {printer, Kind::puts, ""}},
    {"line_to_exit", {printer, Kind::puts, ""}, {main_thread, Kind::end, ""}},
    {"start_to_line", {tracer, Act::begin, ""}, {printer, Kind::puts, ""}},
};

TEST_F(NormalTrace, measures_each_handoff_between_the_events_it_names)
{
    for (const Ends &x : ends) {
        SCOPED_TRACE(x.key);
        const Stretch s = t().stretch(x.key);
        ASSERT_TRUE(s.ns) << "not measured, or no such stretch";
        const Event &from = event_at(t(), s.from);
        const Event &to = event_at(t(), s.to);
        EXPECT_EQ(from.thread, x.from.thread);
        EXPECT_EQ(from.what, x.from.what);
        EXPECT_EQ(from.function(), x.from.call);
        EXPECT_EQ(to.thread, x.to.thread);
        EXPECT_EQ(to.what, x.to.what);
        EXPECT_EQ(to.function(), x.to.call);
        EXPECT_LE(s.from, s.to);
        EXPECT_GE(*s.ns, 0);
    }
    // The thread creations are each for their own thread, and the waits end in what they waited for.
    for (const int thread : {killer, printer, victim})
        EXPECT_EQ(event_at(t(), t().stretch(std::string("create_") + thread_name(thread)).from).target(), thread);
    EXPECT_EQ(event_at(t(), t().stretch("ready_post_to_killer_wakes").to).field("sem"), "ready");
    EXPECT_EQ(event_at(t(), t().stretch("message_post_to_printer_wakes").from).field("sem"), "message");
    EXPECT_EQ(event_at(t(), t().stretch("message_post_to_printer_wakes").to).result(), 0);
    // The spin runs from the return of the call that opened SIGUSR1 to the handler's entry.
    const Stretch spin = t().stretch("victim_spin");
    ASSERT_TRUE(spin.ns);
    EXPECT_TRUE(event_at(t(), spin.to).is(Kind::handler));
    EXPECT_GE(*spin.ns, 0);
}

// The figures printed under the timeline agree with the times printed in it.
TEST_F(NormalTrace, prints_handoffs_that_agree_with_the_printed_timeline)
{
    std::ostringstream timeline;
    sigexit_trace::print_timeline(timeline, t());
    std::vector<double> times;
    std::istringstream in(timeline.str());
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        double us = 0;
        if (words >> us)
            times.push_back(us);
    }
    ASSERT_EQ(times.size(), t().timeline.size());
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));

    std::ostringstream stretches;
    sigexit_trace::print_stretches(stretches, t());
    for (const Stretch &s : t().stretches) {
        SCOPED_TRACE(s.key);
        const std::string text = stretches.str();
        const std::size_t at_name = text.find("  " + s.name + " ");
        ASSERT_NE(at_name, std::string::npos);
        const double shown = std::stod(text.substr(at_name + 2 + s.name.size()));
        if (s.from_return)
            continue;  // measured from a return, which the timeline does not print
        const double between = times.at(static_cast<std::size_t>(s.to)) - times.at(static_cast<std::size_t>(s.from));
        EXPECT_NEAR(shown, between, 0.16);  // three figures, each rounded to 0.1 us
    }
}

// A failure injected through the interposer, and where the trace must show it.
struct Failure {
    const char *name;
    const char *rule;
    int thread;        // whose call fails
    const char *call;  // which
    std::string then;  // the next event of that thread
    const char *outcome;
    bool line;
};

const Failure failures[] = {
    // Nothing is printed: the run exits 1.
    {"printers_first_wait", "sem_timedwait:1", printer, "sem_timedwait",
     "pthread_exit(" + std::to_string(failure_status) + ")", "exit status 1", false},
    {"handlers_post", "sem_post:2", victim, "sem_post", "pthread_exit(-1) inside the handler: the thread ends here",
     "exit status 1", false},
    {"victim_not_created", "pthread_create:3", main_thread, "pthread_create", "the process begins to exit",
     "exit status 1", false},
};

void PrintTo(const Failure &f, std::ostream *os)
{
    *os << "fail:" << f.rule;
}

class FailureTrace : public testing::TestWithParam<Failure> {};

TEST_P(FailureTrace, shows_the_failed_call_and_what_follows)
{
    const Failure &f = GetParam();
    const Trace t = traced({std::string("fail:") + f.rule});
    EXPECT_EQ(outcome(t.run), f.outcome);
    EXPECT_FALSE(normal(t.run));

    const auto failed = std::find_if(t.timeline.begin(), t.timeline.end(), [](const Event &e) { return e.failed; });
    ASSERT_NE(failed, t.timeline.end());
    EXPECT_EQ(failed->thread, f.thread);
    EXPECT_EQ(failed->function(), f.call);
    EXPECT_TRUE(failed->is(Kind::call) && !failed->waits) << "a failed call returns at once: one entry";
    const std::string said = describe(t, static_cast<std::size_t>(failed - t.timeline.begin()));
    EXPECT_NE(said.find("(made to fail)"), std::string::npos) << said;
    EXPECT_EQ(std::count_if(t.timeline.begin(), t.timeline.end(), [](const Event &e) { return e.failed; }), 1);

    const auto next = std::find_if(failed + 1, t.timeline.end(), [&](const Event &e) { return e.thread == f.thread; });
    ASSERT_NE(next, t.timeline.end());
    EXPECT_EQ(describe(t, static_cast<std::size_t>(next - t.timeline.begin())), f.then);
    EXPECT_EQ(position_of(t, is(printer, Kind::puts)) >= 0, f.line);
    EXPECT_EQ(negative_stretches(t), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(, FailureTrace, testing::ValuesIn(failures), CaseName());

}  // namespace
}  // namespace sigexit_test
