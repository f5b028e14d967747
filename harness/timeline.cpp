// Reads the interposer's log of one run into the timeline and its measured stretches.

#include "timeline.hpp"

#include "events.hpp"
#include "expected_line.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <utility>

namespace harness {
namespace {

// Whether a call waits for another thread, as the interposer's table of functions says.
bool blocking(const std::string &call)
{
    const int f = interpose::function_named(call);
    return f != interpose::fn_count && interpose::functions[f].waits;
}

// "S.NNNNNNNNN", as the interposer writes a time, in nanoseconds.
std::int64_t seconds_ns(const std::string &s)
{
    const std::size_t dot = s.find('.');
    if (dot == std::string::npos)
        return 0;
    return std::stoll(s.substr(0, dot)) * 1000000000 + std::stoll(s.substr(dot + 1));
}

// The thread that a call names, or tracer where the interposer could not tell.
int target(const Event &e)
{
    if (e.words[0] == "pthread_create")
        return e.call_number();  // the N-th thread created is thread N
    const int t = thread_of(e.field("thread"));
    return t == no_thread ? tracer : t;
}

// The log's fields that an entry holds as its own members, not among its args.
bool held_apart(const std::string &field)
{
    return field == "sem" || field == "thread" || field == "deadline";
}

class Reader {
  public:
    Reader(const Result &run, Trace &t) : run_(run), t_(t) {}

    void read_log()
    {
        own(Act::begin, 0);
        for (const Event &e : parse(run_.log))
            add(e);
        if (run_.sigusr1_sent_ns)
            own(Act::send, *run_.sigusr1_sent_ns - run_.started_ns);
        own(Act::reaped, std::llround(run_.to_exit * 1e9));
        std::stable_sort(t_.timeline.begin(), t_.timeline.end(),
                         [](const Entry &a, const Entry &b) { return a.ns < b.ns; });
    }

  private:
    void own(Act act, std::int64_t ns)
    {
        Entry x;
        x.what = act;
        x.ns = x.end_ns = ns;
        if (act == Act::send)
            x.args["sig"] = std::to_string(SIGUSR1);
        t_.timeline.push_back(x);
    }

    void add(const Event &e)
    {
        Entry x;
        x.ns = x.end_ns = e.ns - run_.started_ns;
        x.thread = e.thread;
        x.sigusr1_blocked = e.sigusr1_blocked;
        x.what = e.kind;
        const bool handled = e.thread >= 0 && e.thread < thread_count && in_handler_[e.thread];
        x.in_handler = handled || e.kind == Kind::handler;
        switch (e.kind) {
        case Kind::call: {
            if (e.words.empty())
                return;
            x.call = e.words[0];
            const std::string addr = e.field("sem");
            if (x.call == "sem_init")
                sems_[addr] = sems_.empty() ? "ready" : "message";
            if (e.fields.contains("sem"))
                x.sem = sems_.contains(addr) ? sems_[addr] : "unknown";  // the semaphore by role, not its address
            x.waits = blocking(x.call);
            x.call_number = e.call_number();
            for (const auto &[key, value] : e.fields) {
                if (!held_apart(key))
                    x.args[key] = value;
            }
            x.target = target(e);
            if (x.call == "sem_timedwait")
                x.calendar_ns = seconds_ns(e.field("deadline"));
            open_[{x.call, e.call_number()}] = t_.timeline.size();
            break;
        }
        case Kind::fail: {
            const auto it = e.words.empty() ? open_.end() : open_.find({e.words[0], e.call_number()});
            if (it != open_.end())
                t_.timeline[it->second].failed = true;
            return;
        }
        case Kind::done: {
            const auto it = e.words.empty() ? open_.end() : open_.find({e.words[0], e.call_number()});
            if (it == open_.end())
                return;
            Entry &c = t_.timeline[it->second];
            // A call that does not wait, or one made to fail, which returns at once, is one
            // entry with its result; a call that waits and returns gets an entry of its own.
            if (!c.waits || c.failed) {
                c.waits = false;
                c.result = e.value();
                c.end_ns = x.ns;
                if (c.call == "timespec_get")
                    c.calendar_ns = seconds_ns(e.field("time"));
                if (c.call == "pthread_self")
                    c.target = target(e);  // whose identifier it returned
                return;
            }
            x.call = c.call;
            x.call_number = c.call_number;
            x.args = c.args;
            x.sem = c.sem;
            x.target = c.target;
            x.result = e.value();
            x.calendar_ns = c.calendar_ns;
            break;
        }
        case Kind::handler:
            x.args["sig"] = std::to_string(e.value());
            if (e.thread >= 0 && e.thread < thread_count)
                in_handler_[e.thread] = true;
            break;
        case Kind::exit:
        case Kind::returned:
            x.result = e.value();
            break;
        case Kind::puts:
            x.result = e.words.size() > 1 ? std::stoll(e.words[1]) : -1;
            x.args["bytes"] = e.words.empty() ? "0" : e.words[0];
            if (e.fields.contains("pending"))
                x.args["pending"] = e.field("pending");
            break;
        case Kind::outside:
            x.args["move"] = e.words.empty() ? "unknown" : e.words[0];
            break;
        case Kind::stuck:
            if (!read_stuck(e, x))
                return;
            break;
        case Kind::unexpected:
            read_unexpected(e, x);
            break;
        case Kind::start:
        case Kind::end:
            break;
        case Kind::post_again:
        case Kind::count:
            return;  // the post that follows is the run's own; count is no kind
        }
        t_.timeline.push_back(x);
    }

    // STEP T KIND [NAME], then T=KIND[:NAME] for each thread that waits for its turn and
    // T=inside:NAME for each other one inside a call.
    static bool read_stuck(const Event &e, Entry &x)
    {
        if (e.words.size() < 3)
            return false;
        x.args["step"] = e.words[0];
        std::string next = e.words[1];  // the step: T KIND [NAME]
        for (std::size_t w = 2; w < e.words.size() && w < 4; ++w)
            next += ' ' + e.words[w];
        x.args["next"] = next;
        for (const auto &[key, value] : e.fields) {
            const int thread = thread_of(key);
            if (thread == no_thread)
                continue;
            const std::size_t colon = value.find(':');
            const std::string kind = value.substr(0, colon);
            const std::string name = colon == std::string::npos ? std::string() : value.substr(colon + 1);
            if (kind == "inside") {
                x.inside[thread] = name;
                continue;
            }
            x.turns[thread] = kind;
            if (!name.empty())
                x.turns[thread].append(" ").append(name);
        }
        return true;
    }

    // KIND[:NAME] step=N next=T:KIND[:NAME]: the event, and the step that was due, in a
    // schedule's words ("victim handler").
    static void read_unexpected(const Event &e, Entry &x)
    {
        const auto words = [](std::string s) {
            std::replace(s.begin(), s.end(), ':', ' ');
            return s;
        };
        x.args["event"] = words(e.words.empty() ? std::string("unknown") : e.words[0]);
        x.args["step"] = e.field("step");
        x.args["next"] = words(e.field("next"));
    }

    const Result &run_;
    Trace &t_;
    std::map<std::string, std::string> sems_;
    std::map<std::pair<std::string, int>, std::size_t> open_;
    bool in_handler_[thread_count] = {};
};

Match any_of(int thread)
{
    return [=](const Entry &e) { return e.thread == thread; };
}

Stretch stretch(std::string key, std::string name, long from, long to, bool from_return = false)
{
    if (from < 0 || to < 0)
        from = to = -1;
    return {std::move(key), std::move(name), from, to, from_return};
}

void measure(Trace &t)
{
    const long begin = position_of(t, is(tracer, Act::begin));
    const long post = position_of(t, is(victim, Kind::call, "sem_post", "ready"));
    const long kill = position_of(t, is(killer, Kind::call, "pthread_kill"));
    const long handler = position_of(t, is(victim, Kind::handler));
    const long message = position_of(t, is(victim, Kind::call, "sem_post", "message"));
    const long woken = position_of(t, [](const Entry &e) {
        return e.thread == printer && e.is(Kind::done) && e.call == "sem_timedwait" && e.result == 0;
    });
    const long line = position_of(t, is(printer, Kind::puts));
    // The spin begins once SIGUSR1 is open. A signal that is already pending lands inside
    // that very call, which then never returns: the victim did not spin at all.
    const long open = position_of(t, [](const Entry &e) {
        return e.thread == victim && e.is(Kind::call) && e.call == "pthread_sigmask" && e.result == 0;
    });
    const bool spun = open >= 0 && handler >= 0 && open < handler;

    const long first = position_of(t, any_of(main_thread));
    t.stretches = {
        stretch("start_to_main", "start to main's first call (exec, loading)", begin, first),
        stretch("main_setup", "main's set-up, to its first pthread_create", first,
                position_of(t, is(main_thread, Kind::call, "pthread_create"))),
    };
    for (const int thread : {killer, printer, victim}) {
        const long create = position_of(t, [thread](const Entry &e) {
            return e.thread == main_thread && e.call == "pthread_create" && e.target == thread;
        });
        t.stretches.push_back(
            stretch(std::string("create_") + thread_name(thread),
                    std::string("creating the ") + thread_name(thread) + ": pthread_create to its start", create,
                    position_of(t, is(thread, Kind::start))));
    }
    t.stretches.push_back(stretch("ready_post_to_killer_wakes", "ready post to the killer's wake-up", post,
                                  position_of(t, is(killer, Kind::done, "sem_wait", "ready"), post)));
    // A handler entered before the send was a signal from outside: the send caused no handler.
    t.stretches.push_back(
        stretch("send_to_handler", "pthread_kill to the handler's entry", kill, handler > kill ? handler : -1));
    t.stretches.push_back(
        stretch("message_post_to_printer_wakes", "message post to the printer's wake-up", message, woken));
    t.stretches.push_back(stretch("printer_wakes_to_line", "printer's wake-up to its line written", woken, line));
    t.stretches.push_back(
        stretch("victim_spin", "victim's spin: SIGUSR1 open to the handler", spun ? open : handler, handler, spun));
    t.stretches.push_back(stretch("line_to_exit", "line to the process's exit", line,
                                  position_of(t, [](const Entry &e) { return e.is(Kind::end); })));
    t.stretches.push_back(stretch("start_to_line", "start to line", begin, line));
}

void find_waits(Trace &t)
{
    // A wait that was made to fail returned at once, and is one entry.
    const Match wait = [](const Entry &e) {
        return e.thread == printer && e.call == "sem_timedwait" && e.is(Kind::call);
    };
    for (long call = position_of(t, wait); call >= 0; call = position_of(t, wait, call)) {
        Wait w;
        w.call = call;
        for (long i = call - 1; i >= 0 && w.clock_read < 0; --i) {
            const Entry &e = t.timeline[static_cast<std::size_t>(i)];
            if (e.thread == printer && e.call == "timespec_get")
                w.clock_read = i;
        }
        const Entry &c = t.timeline[static_cast<std::size_t>(call)];
        if (c.waits)
            w.wake = position_of(t, is(printer, Kind::done, "sem_timedwait"), call);
        if (w.clock_read >= 0) {
            const Entry &clock = t.timeline[static_cast<std::size_t>(w.clock_read)];
            w.after_read_ns = c.calendar_ns - clock.calendar_ns;
            w.deadline_ns = clock.end_ns + w.after_read_ns;
        }
        t.waits.push_back(w);
    }
}

}  // namespace

long position_of(const Trace &t, const Match &match, long after)
{
    for (auto i = static_cast<std::size_t>(after + 1); i < t.timeline.size(); ++i) {
        if (match(t.timeline[i]))
            return static_cast<long>(i);
    }
    return -1;
}

Match is(int thread, What what, const std::string &call, const std::string &sem)
{
    return [=](const Entry &e) {
        return e.thread == thread && e.is(what) && (call.empty() || e.call == call) && (sem.empty() || e.sem == sem);
    };
}

std::string format(const char *fmt, double v)
{
    char buf[64];
    (void)std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::vector<std::vector<double>> stretch_us(const std::vector<Trace> &runs)
{
    std::vector<std::vector<double>> v(runs.front().stretches.size());
    for (const Trace &t : runs) {
        for (std::size_t i = 0; i < t.stretches.size() && i < v.size(); ++i) {
            if (const auto ns = t.ns(t.stretches[i]))
                v[i].push_back(us(*ns));
        }
    }
    return v;
}

const char *word(Act a)
{
    switch (a) {
    case Act::begin:
        return "begin";
    case Act::send:
        return "send";
    case Act::reaped:
        break;
    }
    return "reaped";
}

const char *Entry::kind() const
{
    return std::holds_alternative<Act>(what) ? word(std::get<Act>(what)) : interpose::word(std::get<Kind>(what));
}

const char *thread_name(int thread)
{
    return thread >= 0 && thread < thread_count ? interpose::thread_names[thread] : "-";
}

std::string first_line(const std::string &out)
{
    return out.substr(0, out.find('\n'));
}

std::string outcome(const Trace &t)
{
    if (t.timed_out)
        return "still running at the tracer's time limit, killed";
    if (t.exit_status)
        return "exit status " + std::to_string(*t.exit_status);
    return "killed by signal " + std::to_string(t.signal);
}

std::string printed(const Trace &t)
{
    return t.out.empty() ? "printed nothing" : "printed \"" + first_line(t.out) + "\"";
}

std::optional<std::int64_t> Trace::ns(const Stretch &s) const
{
    if (!s.measured())
        return std::nullopt;
    const Entry &from = timeline[static_cast<std::size_t>(s.from)];
    return timeline[static_cast<std::size_t>(s.to)].ns - (s.from_return ? from.end_ns : from.ns);
}

Options options()
{
    Options o;
    o.output = Output::terminal;
    o.interpose = true;
    return o;
}

Trace trace_of(const Result &run)
{
    Trace t;
    t.out = run.out;
    t.err = run.err;
    t.exit_status = run.exit_status;
    t.signal = run.signal;
    t.timed_out = run.timed_out;
    Reader(run, t).read_log();
    find_waits(t);
    measure(t);
    t.normal = run.exit_status == 0 && t.out == expected_line;
    return t;
}

}  // namespace harness
