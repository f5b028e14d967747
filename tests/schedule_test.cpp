// Schedules: a run made to follow a given order of its events (Options::schedule), the
// order that a recorded run took or one that no free run is likely to take, and a run
// that cannot follow its order, stopped where it parts from it.

#include "run.hpp"
#include "support.hpp"
#include "timeline.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace sigexit_test {

using namespace harness;  // the runner and the words of its log

// Runs the program with its events held to the schedule.
Result run_in(const Steps &schedule, Options o = {})
{
    o.schedule = schedule_file(schedule);
    o.output = Output::terminal;
    Result r = run(o);
    (void)std::remove(o.schedule.c_str());
    return r;
}

// The steps of one thread, from the first of them, up to and including the first that
// is `until` (all of them when none is), taken out of the steps.
Steps take(Steps &steps, const std::string &thread, const std::string &until = {})
{
    Steps taken;
    for (auto it = steps.begin(); it != steps.end();) {
        if (!it->starts_with(thread + ' ')) {
            ++it;
            continue;
        }
        const bool last = *it == until;
        taken.push_back(*it);
        it = steps.erase(it);
        if (last)
            break;
    }
    return taken;
}

void append(Steps &to, const Steps &from)
{
    to.insert(to.end(), from.begin(), from.end());
}

// A recorded order as a schedule that orders every function, also one that the recorded
// run never called: a signal that landed on the victim before its yield left no step of
// the yield, which would otherwise run free and be made again.
Steps every_function_ordered(Steps steps)
{
    std::transform(std::begin(interpose::functions), std::end(interpose::functions), std::back_inserter(steps),
                   [](const interpose::Function &f) { return std::string("ordered ") + f.name; });
    return steps;
}

// The run followed its schedule, step for step, printed its line and exited 0.
void expect_made(const Result &r, const Steps &order)
{
    ASSERT_TRUE(output_is(r, the_line));
    EXPECT_EQ(r.exit_status, 0);
    const Steps made = steps_of(parse(r.log));
    EXPECT_EQ(made, order) << parting(made, order);
}

struct Recorded {
    const char *name;
    Options recorded;  // how the run was made free
    Options replayed;  // how it is made again: the same parent, and no delay or late store
};

class RecordedRuns : public testing::TestWithParam<Recorded> {};

// A recorded run's order, given back as a schedule, is made again step for step, with the
// same output and status. A late thread's run is made again without the delay: the order
// alone makes it.
TEST_P(RecordedRuns, are_made_again_from_their_order_alone)
{
    const Recorded &c = GetParam();
    Options free = c.recorded;
    free.output = Output::terminal;
    const Result recorded = run(free);
    const Steps order = steps_of(parse(recorded.log));
    ASSERT_FALSE(order.empty());

    const Result again = run_in(every_function_ordered(order), c.replayed);
    ASSERT_TRUE(output_is(again, recorded.out));
    EXPECT_EQ(again.exit_status, recorded.exit_status);
    EXPECT_EQ(again.err, "");
    const Steps made = steps_of(parse(again.log));
    EXPECT_EQ(made, order) << parting(made, order);
}

INSTANTIATE_TEST_SUITE_P(
    , RecordedRuns,
    testing::Values(Recorded{"normal", {}, {}}, Recorded{"victim_late", {.faults = {"delay:victim:300"}}, {}},
                    Recorded{"killer_late", {.faults = {"delay:killer:300"}}, {}},
                    Recorded{"printer_late", {.faults = {"delay:printer:300"}}, {}},
                    Recorded{"sigusr1_pending", {.sigusr1 = Sigusr1::pending}, {.sigusr1 = Sigusr1::pending}},
                    Recorded{"handlers_post_fails", {.faults = {"fail:sem_post:2"}}, {.faults = {"fail:sem_post:2"}}}),
    CaseName());

// The victim runs to its spin before the killer or the printer has begun: main creates all
// three and waits, the victim posts and opens SIGUSR1, the printer starts its wait, and
// only then does the killer start. The program makes that run, in that order, and prints
// its line.
TEST(Schedules, make_an_order_that_the_threads_do_not_take_by_themselves)
{
    Steps rest = normal_order();
    Steps order = take(rest, "main", "main call pthread_join");
    append(order, take(rest, "victim", "victim done pthread_sigmask"));
    append(order, take(rest, "printer", "printer call sem_timedwait"));
    append(order, take(rest, "killer"));
    append(order, rest);

    const Result r = run_in(order);
    expect_made(r, order);
}

// A SIGUSR1 from outside, as a step of the schedule, at each place in a normal run's order:
// while main has it open (before its block has returned), its default action ends the
// process at once; from then on, wherever it comes, the run is the normal run, its order
// followed and the line printed once.
TEST(Schedules, end_the_run_with_an_outside_signal_only_before_main_blocks_it)
{
    const Steps order = steps_of(parse(run({.output = Output::terminal}).log));
    const long blocked = std::find(order.begin(), order.end(), "main done pthread_sigmask") - order.begin();
    ASSERT_LT(blocked, static_cast<long>(order.size()));
    std::vector<Steps> schedules;
    for (std::size_t at = 0; at <= order.size(); ++at) {
        Steps s = order;
        s.insert(s.begin() + static_cast<long>(at), "outside sigusr1");
        schedules.push_back(s);
    }
    std::vector<std::string> paths;
    std::vector<Options> runs;
    for (const Steps &s : schedules) {
        paths.push_back(schedule_file(every_function_ordered(s)));
        runs.push_back({.output = Output::terminal, .schedule = paths.back()});
    }
    const std::vector<Result> results = run_all(runs, 8);
    for (const std::string &path : paths)
        (void)std::remove(path.c_str());

    for (std::size_t at = 0; at < results.size(); ++at) {
        const Result &r = results[at];
        SCOPED_TRACE("SIGUSR1 sent before step " + std::to_string(at + 1) +
                     (at < order.size() ? " (" + order[at] + ")" : std::string(", the last")));
        if (static_cast<long>(at) <= blocked) {
            EXPECT_EQ(r.signal, SIGUSR1) << "main had SIGUSR1 open";
            ASSERT_TRUE(output_is(r, ""));
            continue;
        }
        ASSERT_TRUE(output_is(r, the_line));
        EXPECT_EQ(r.exit_status, 0);
        const Steps made = steps_of(parse(r.log));
        EXPECT_EQ(made, schedules[at]) << parting(made, schedules[at]);
        const std::vector<Event> handlers = select(parse(r.log), [](const Event &e) { return e.is(Kind::handler); });
        ASSERT_EQ(handlers.size(), 1U) << "the handler ran more than once";
        EXPECT_EQ(handlers[0].thread, victim);
    }
}

// Every step of a thread from the first that is `from` on, taken out of the steps.
Steps take_from(Steps &steps, const std::string &thread, const std::string &from)
{
    const auto first = std::find(steps.begin(), steps.end(), from);
    Steps taken;
    for (auto it = first; it != steps.end();) {
        if (it->starts_with(thread + ' ')) {
            taken.push_back(*it);
            it = steps.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// Leaves out the steps of the calls that a schedule need not name, which then run free.
Steps without_free_calls(Steps steps)
{
    std::erase_if(steps, [](const std::string &s) { return s.ends_with(" backtrace") || s.ends_with(" setvbuf"); });
    return steps;
}

// Leaves out the victim's yield: a signal already pending when it opens SIGUSR1 lands before it.
Steps without_yield(Steps steps)
{
    std::erase_if(steps, [](const std::string &s) { return s.starts_with("victim ") && s.ends_with(" sched_yield"); });
    return steps;
}

// The steps of a run that its schedule orders.
Steps scheduled_steps(const Result &r)
{
    return without_free_calls(steps_of(parse(r.log)));
}

// A schedule that orders nothing of the victim's: its opening of SIGUSR1, with no step of the
// victim's left before its handler, takes effect at once, and the run is the normal run.
TEST(Schedules, open_sigusr1_at_once_for_a_thread_with_no_step_before_its_handler)
{
    const Result r = run_in({"main call sigaction"});
    ASSERT_TRUE(output_is(r, the_line));
    EXPECT_EQ(r.exit_status, 0);
}

// The environment's deadline move: the printer's timed wait returns as timed out where the
// schedule makes the deadline pass. Passed before its first wait returns, after the
// handler's post, the printer takes the timeout and not the message: it ends, nothing is
// printed, and the run exits 1. Passed before its last wait returns, that wait ends at once
// instead of two seconds after the line. The schedules name no step of backtrace or
// setvbuf: their calls run free.
TEST(Schedules, make_the_printer_s_deadline_pass_at_the_environment_s_move)
{
    const Steps normal = without_free_calls(normal_order());

    // Main up to its first join and the printer up to its first wait, whatever order the free
    // run took: the printer waits from the start. Then the killer and the victim.
    Steps rest = normal;
    Steps order = take(rest, "main", "main call pthread_join");
    append(order, take(rest, "printer", "printer call sem_timedwait"));
    (void)take_from(rest, "printer", "printer done sem_timedwait");
    append(order, rest);
    const auto post = std::find(order.begin(), order.end(), "victim exit");
    ASSERT_NE(post, order.end());
    order.insert(post + 1, {"outside deadline", "printer done sem_timedwait", "printer exit"});
    const Result timed_out = run_in(order);
    const Steps made = scheduled_steps(timed_out);
    EXPECT_EQ(made, order) << parting(made, order);
    EXPECT_EQ(timed_out.out, "") << "the printer took the message after its deadline had passed";
    EXPECT_EQ(timed_out.exit_status, 1) << "a run that printed nothing exited as if it had";
    const std::vector<Event> results =
        select(parse(timed_out.log), [](const Event &e) { return e.is(Kind::done, "sem_timedwait"); });
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].result(), -1);

    Steps last = normal;
    const auto second = std::find(std::find(last.begin(), last.end(), "printer done sem_timedwait") + 1, last.end(),
                                  "printer done sem_timedwait");
    ASSERT_NE(second, last.end());
    last.insert(second, "outside deadline");
    const Result soon = run_in(last);
    const Steps made_soon = scheduled_steps(soon);
    EXPECT_EQ(made_soon, last) << parting(made_soon, last);
    ASSERT_TRUE(output_is(soon, the_line));
    EXPECT_EQ(soon.exit_status, 0);
    EXPECT_LT(soon.to_exit, 1.5) << "the last wait waited for its own deadline, two seconds after the line";
}

// pthread_create stores the identifier as its result's turn comes. Put after the victim's
// post and the killer's send, the victim's is stored only then: the program, whose killer
// sends to the identifier that the victim handed over, prints its line; one that sent to
// main's slot would send to no thread.
TEST(Schedules, store_a_new_thread_s_id_where_they_put_pthread_create_s_result)
{
    Steps rest = normal_order();
    Steps order;
    for (int creates = 0; creates < 3; ++creates)
        append(order, take(rest, "main", "main call pthread_create"));
    append(order, take(rest, "victim", "victim done pthread_sigmask"));
    append(order, take(rest, "killer", "killer done pthread_kill"));
    append(order, take(rest, "victim"));
    append(order, take(rest, "killer"));
    append(order, take(rest, "printer"));
    append(order, rest);
    ASSERT_LT(std::find(order.begin(), order.end(), "killer done pthread_kill"),
              std::find(order.rbegin(), order.rend(), "main done pthread_create").base())
        << "the victim's identifier is stored after the send";

    const Result r = run_in(order);
    expect_made(r, order);
}

// The killer cannot wake before the victim has posted. Made to, with the victim and the
// printer not yet started, the run waits at that step until nothing has moved for the
// interposer's patience (5 s), and is ended there: the log names the step that it could
// not reach, what each thread that waits for its turn would do next, and the call that each
// other one is inside.
TEST(Schedules, end_a_run_that_cannot_follow_them_and_name_the_stuck_step)
{
    Steps rest = steps_of(parse(run({.output = Output::terminal}).log));
    const auto wake = std::find(rest.begin(), rest.end(), "killer done sem_wait");
    ASSERT_NE(wake, rest.end());
    rest.erase(wake);
    Steps order = take(rest, "main", "main call pthread_join");
    append(order, take(rest, "killer", "killer call sem_wait"));
    const long at = static_cast<long>(order.size());
    order.emplace_back("killer done sem_wait");
    append(order, rest);

    const Result r = run_in(order);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_FALSE(r.timed_out) << "the interposer did not end the run itself";
    EXPECT_LT(r.to_exit, 12.0);
    ASSERT_TRUE(output_is(r, ""));
    const Log log = parse(r.log);
    const std::vector<Event> stuck = select(log, [](const Event &e) { return e.is(Kind::stuck); });
    ASSERT_EQ(stuck.size(), 1U);
    EXPECT_EQ(stuck[0].number("step"), at + 1);
    EXPECT_EQ(stuck[0].field("next"), "killer:done:sem_wait");
    EXPECT_EQ(stuck[0].field("turns.victim"), "start") << "the victim waits for its turn to start";
    EXPECT_EQ(stuck[0].field("turns.printer"), "start");
    EXPECT_EQ(stuck[0].field("inside.killer"), "sem_wait") << "the killer is in its wait";
    EXPECT_EQ(stuck[0].field("inside.main"), "pthread_join");
    EXPECT_EQ(calls_by(log, killer).back(), "sem_wait");
    EXPECT_EQ(steps_of(log), Steps(order.begin(), order.begin() + at))
        << "the run parted from its schedule before the step";

    // The timeline holds the same as data: by thread, the next step of each that waits for its
    // turn, and the call that each other one is inside.
    const Trace t = trace_of(r);
    const auto entry =
        std::find_if(t.timeline.begin(), t.timeline.end(), [](const Event &e) { return e.is(Kind::stuck); });
    ASSERT_NE(entry, t.timeline.end());
    EXPECT_EQ(entry->fields, (std::map<std::string, std::string>{{"step", std::to_string(at + 1)},
                                                                 {"next", "killer:done:sem_wait"},
                                                                 {"turns.printer", "start"},
                                                                 {"turns.victim", "start"},
                                                                 {"inside.main", "pthread_join"},
                                                                 {"inside.killer", "sem_wait"}}));
}

// Each of a thread's events must be its own next step. One that is not fails the run at
// once, even where the step that was due would have hidden it: the victim's unblock made to
// fail, it exits where the schedule has its handler, and the interposer ends the run there,
// long before its patience for a run that stands still (5 s) runs out.
TEST(Schedules, end_a_run_at_once_at_an_event_that_is_not_its_thread_s_next_step)
{
    Steps order = without_yield(normal_order());
    const auto opened = std::find(order.begin(), order.end(), "victim done pthread_sigmask");
    ASSERT_NE(opened, order.end());
    order.insert(opened, "victim fail pthread_sigmask");

    const Result r = run_in(order, {.faults = {"fail:pthread_sigmask:victim"}});
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(r.to_exit, 4.0) << "the run waited for the step that was due";
    ASSERT_TRUE(output_is(r, ""));
    const Trace t = trace_of(r);
    const auto entry =
        std::find_if(t.timeline.begin(), t.timeline.end(), [](const Event &e) { return e.is(Kind::unexpected); });
    ASSERT_NE(entry, t.timeline.end()) << "no unexpected event in the log";
    EXPECT_EQ(entry->thread, victim);
    EXPECT_EQ(entry->field("event"), "exit");
    EXPECT_EQ(entry->field("next"), "victim:handler");
    const std::string due = std::to_string(std::find(order.begin(), order.end(), "victim handler") - order.begin() + 1);
    EXPECT_EQ(entry->field("step"), due);
    EXPECT_TRUE(select(parse(r.log), [](const Event &e) { return e.is(Kind::handler); }).empty());
}

// The handler formats its message, then posts it. With the printer's wake and its puts put
// right after the post, the program prints the whole message. Put between the post and the
// formatting, as a handler that posted first would let them happen, the program does not
// follow: its formatting comes where the schedule has its post, and the run is ended there
// with nothing printed.
TEST(Schedules, place_the_printer_s_read_right_after_the_handler_s_post)
{
    // Every thread up to the handler, whatever order the free run took: the printer waiting,
    // the victim past its yield, the killer's send made.
    Steps rest = normal_order();
    Steps before = take(rest, "main", "main call pthread_join");
    append(before, take(rest, "killer", "killer call sem_wait"));
    append(before, take(rest, "printer", "printer call sem_timedwait"));
    append(before, take(rest, "victim", "victim done sched_yield"));
    append(before, take(rest, "killer"));
    ASSERT_EQ(take(rest, "victim"), (Steps{"victim handler", "victim call snprintf", "victim done snprintf",
                                           "victim call sem_post", "victim done sem_post", "victim exit"}));
    const Steps printer = take(rest, "printer");
    ASSERT_GE(printer.size(), 2U);
    ASSERT_EQ(Steps(printer.begin(), printer.begin() + 2), (Steps{"printer done sem_timedwait", "printer puts"}));
    const Steps woken(printer.begin(), printer.begin() + 2);
    const Steps after(printer.begin() + 2, printer.end());
    const auto place = [&](const Steps &handler) {
        Steps order = before;
        append(order, handler);
        append(order, after);
        order.emplace_back("victim exit");
        append(order, rest);
        return order;
    };

    Steps formats_first = {"victim handler", "victim call snprintf", "victim done snprintf", "victim call sem_post",
                           "victim done sem_post"};
    append(formats_first, woken);
    const Steps order = place(formats_first);
    expect_made(run_in(order), order);

    Steps posts_first = {"victim handler", "victim call sem_post", "victim done sem_post"};
    append(posts_first, woken);
    append(posts_first, {"victim call snprintf", "victim done snprintf"});
    const Result torn = run_in(place(posts_first));
    EXPECT_EQ(torn.signal, SIGKILL);
    EXPECT_EQ(torn.out, "") << "a line printed before the message was formatted";
    const Log log = parse(torn.log);
    const auto unexpected = std::find_if(log.begin(), log.end(), [](const Event &e) { return e.is(Kind::unexpected); });
    ASSERT_NE(unexpected, log.end());
    EXPECT_EQ(unexpected->thread, victim);
    EXPECT_EQ(unexpected->field("event"), "call:snprintf");
    EXPECT_EQ(unexpected->field("next"), "victim:call:sem_post");
}

// The victim stores its own identifier, then posts. With the killer's wake and its send put
// right after that post, before the victim opens SIGUSR1, the send finds the identifier
// stored: it goes to the victim, where it stays pending until the victim opens SIGUSR1 and
// takes it at once, before its yield.
TEST(Schedules, place_the_killer_s_send_right_after_the_victim_s_post)
{
    Steps rest = without_yield(normal_order());
    Steps order = take(rest, "main", "main call pthread_join");
    append(order, take(rest, "killer", "killer call sem_wait"));
    append(order, take(rest, "victim", "victim done sem_post"));
    ASSERT_EQ(Steps(order.end() - 4, order.end()), (Steps{"victim call pthread_self", "victim done pthread_self",
                                                          "victim call sem_post", "victim done sem_post"}));
    append(order, take(rest, "killer"));
    append(order, rest);

    const Result r = run_in(order);
    expect_made(r, order);
    const std::vector<Event> sends =
        select(parse(r.log), [](const Event &e) { return e.is(Kind::call, "pthread_kill"); });
    ASSERT_EQ(sends.size(), 1U);
    EXPECT_EQ(sends[0].field("target"), "victim") << "the killer sent before the identifier was stored";
}

}  // namespace sigexit_test
