// Reads the interposer's log of one run into the timeline and its measured stretches.

#include "timeline.hpp"

#include "events.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <utility>

namespace harness {
namespace {

// An act of the tracer's, at ns on the timeline's clock.
Event own(Act act, std::int64_t ns)
{
    Event x;
    x.what = act;
    x.ns = x.end_ns = ns;
    if (act == Act::send)
        x.fields["sig"] = std::to_string(SIGUSR1);
    return x;
}

// The log's events on the timeline's clock, each semaphore by its role, not by its address; a
// call and its result joined, unless it waits; a failure marked on its call. Then the
// tracer's acts, and all in time order.
void read_log(Trace &t)
{
    const Result &result = t.run;
    t.timeline.push_back(own(Act::begin, 0));
    Log log = parse(result.log);
    const Semaphores sems = semaphores_of(log);
    std::map<std::pair<std::string, int>, std::size_t> open;
    std::set<int> handled;  // the threads that have entered a handler
    for (Event &e : log) {
        e.ns = e.end_ns = e.ns - result.started_ns;
        if (e.is(Kind::handler))
            handled.insert(e.thread);
        e.in_handler = handled.contains(e.thread);
        if (e.has("sem"))
            e.fields["sem"] = sems.role(e.field("sem"));
        const std::pair<std::string, int> call{e.function(), e.call_number()};
        if (e.is(Kind::call)) {
            const int f = interpose::function_named(e.function());
            e.waits = f != interpose::fn_count && interpose::functions[f].waits;  // as the interposer's table says
            open[call] = t.timeline.size();
        } else if (e.is(Kind::fail) || e.is(Kind::done)) {
            const auto it = open.find(call);
            if (it == open.end())
                continue;
            Event &c = t.timeline[it->second];
            if (e.is(Kind::fail)) {
                c.failed = true;
                continue;
            }
            // A call that does not wait, or one made to fail, which returns at once, is one
            // event with its result; a call that waits and returns gets an event of its own.
            if (!c.waits || c.failed) {
                c.waits = false;
                c.end_ns = e.ns;
                c.fields.merge(e.fields);
                continue;
            }
            e.fields.merge(std::map(c.fields));  // the call's fields, beside the result's own
        } else if (e.is(Kind::post_again)) {
            continue;  // the post that follows is the run's own
        }
        t.timeline.push_back(std::move(e));
    }
    if (result.sigusr1_sent_ns)
        t.timeline.push_back(own(Act::send, *result.sigusr1_sent_ns - result.started_ns));
    t.timeline.push_back(own(Act::reaped, std::llround(result.to_exit * 1e9)));
    std::stable_sort(t.timeline.begin(), t.timeline.end(), [](const Event &a, const Event &b) { return a.ns < b.ns; });
}

void measure(Trace &t)
{
    const auto stretch = [&t](std::string key, std::string name, long from, long to, bool from_return = false) {
        if (from < 0 || to < 0) {
            t.stretches.push_back({.key = std::move(key), .name = std::move(name)});
            return;
        }
        const Event &f = t.timeline[static_cast<std::size_t>(from)];
        const std::int64_t ns = t.timeline[static_cast<std::size_t>(to)].ns - (from_return ? f.end_ns : f.ns);
        t.stretches.push_back({std::move(key), std::move(name), from, to, from_return, ns});
    };
    const long begin = position_of(t, is(tracer, Act::begin));
    const long post = position_of(t, is(victim, Kind::call, "sem_post", "ready"));
    const long kill = position_of(t, is(killer, Kind::call, "pthread_kill"));
    const long handler = position_of(t, is(victim, Kind::handler));
    const long message = position_of(t, is(victim, Kind::call, "sem_post", "message"));
    const long woken = position_of(
        t, [](const Event &e) { return e.thread == printer && e.is(Kind::done, "sem_timedwait") && e.result() == 0; });
    const long line = position_of(t, is(printer, Kind::puts));
    // The spin begins once SIGUSR1 is open. A signal that is already pending lands inside
    // that very call, which then never returns: the victim did not spin at all.
    const long open = position_of(
        t, [](const Event &e) { return e.thread == victim && e.is(Kind::call, "pthread_sigmask") && e.result() == 0; });
    const bool spun = open >= 0 && handler >= 0 && open < handler;

    const long first = position_of(t, [](const Event &e) { return e.thread == main_thread; });
    stretch("start_to_main", "start to main's first call (exec, loading)", begin, first);
    stretch("main_setup", "main's set-up, to its first pthread_create", first,
            position_of(t, is(main_thread, Kind::call, "pthread_create")));
    for (const int thread : {killer, printer, victim}) {
        const long create = position_of(t, [thread](const Event &e) {
            return e.thread == main_thread && e.is(Kind::call, "pthread_create") && e.target() == thread;
        });
        stretch(std::string("create_") + thread_name(thread),
                std::string("creating the ") + thread_name(thread) + ": pthread_create to its start", create,
                position_of(t, is(thread, Kind::start)));
    }
    stretch("ready_post_to_killer_wakes", "ready post to the killer's wake-up", post,
            position_of(t, is(killer, Kind::done, "sem_wait", "ready"), post));
    // A handler entered before the send was a signal from outside: the send caused no handler.
    stretch("send_to_handler", "pthread_kill to the handler's entry", kill, handler > kill ? handler : -1);
    stretch("message_post_to_printer_wakes", "message post to the printer's wake-up", message, woken);
    stretch("printer_wakes_to_line", "printer's wake-up to its line written", woken, line);
    stretch("victim_spin", "victim's spin: SIGUSR1 open to the handler", spun ? open : handler, handler, spun);
    stretch("line_to_exit", "line to the process's exit", line,
            position_of(t, [](const Event &e) { return e.is(Kind::end); }));
    stretch("start_to_line", "start to line", begin, line);
}

void find_waits(Trace &t)
{
    long clock_read = -1;  // the printer's last
    for (std::size_t i = 0; i < t.timeline.size(); ++i) {
        const Event &e = t.timeline[i];
        if (e.thread == printer && e.function() == "timespec_get")
            clock_read = static_cast<long>(i);
        if (e.thread != printer || !e.is(Kind::call, "sem_timedwait"))
            continue;
        // A wait that was made to fail returned at once, and is one entry.
        Wait w{.clock_read = clock_read, .call = static_cast<long>(i)};
        if (e.waits)
            w.wake = position_of(t, is(printer, Kind::done, "sem_timedwait"), w.call);
        if (clock_read >= 0) {
            const Event &clock = t.timeline[static_cast<std::size_t>(clock_read)];
            w.after_read_ns = e.calendar_ns() - clock.calendar_ns();
            w.deadline_ns = clock.end_ns + w.after_read_ns;
        }
        t.waits.push_back(w);
    }
}

}  // namespace

// An empty call or sem matches anything. The arguments are captured by value, so the Match can
// outlive them.
Match is(int thread, What what, const std::string &call, const std::string &sem)
{
    return [=](const Event &e) {
        return e.thread == thread && e.is(what) && (call.empty() || e.function() == call) &&
               (sem.empty() || e.field("sem") == sem);
    };
}

Stretch Trace::stretch(const std::string &key) const
{
    const auto s = std::find_if(stretches.begin(), stretches.end(), [&](const Stretch &s) { return s.key == key; });
    return s == stretches.end() ? Stretch{.key = key, .name = key} : *s;
}

Trace trace_of(const Result &run)
{
    Trace t;
    t.run = run;
    read_log(t);
    find_waits(t);
    measure(t);
    return t;
}

}  // namespace harness
