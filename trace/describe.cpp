// The timeline in words, for people: what the tracer prints, and the "event" of its JSON.
// Made from the events' kinds and fields (interposer/interpose.hpp); nothing reads it back.

#include "report.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <variant>

namespace sigexit_trace {
using namespace harness;  // a run's words: its events, threads and stretches
namespace {

// A field's value in the tracer's words: a thread by name, a signal set in braces, the
// program's handler by its name, a policy as <sched.h> names it.
std::string value_words(const Event &e, const std::string &key)
{
    std::string v = e.field(key);
    if (key == "target")
        return thread_name(e.target());
    if ((key == "mask" || key == "set") && v != "none" && v != "null")
        return "{" + v + "}";
    if (key == "handler" && v == "program")
        return "sig_handler";
    if (key == "base")
        return v == "1" ? "TIME_UTC" : "base " + v;
    if (key == "buffer")
        return v == "given" ? "its buffer" : "no buffer";
    if (key == "policy" && std::isdigit(static_cast<unsigned char>(v.front())) != 0)
        return "policy " + v;
    if (key != "policy")
        return v;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::toupper(c); });
    return "SCHED_" + v;
}

// A call, without its result, in its function's words (interpose::functions):
// sigaction(10, sig_handler, flags 0x0, mask none)
std::string call(const Event &e)
{
    // A function that the table doesn't hold comes back as fn_count, which is no valid index. The
    // loop then gets empty words and the call reads as its name with "()".
    const int f = interpose::function_named(e.function());
    std::string args;
    for (const char *w = f == interpose::fn_count ? "" : interpose::functions[f].words; *w != '\0';) {
        // The words are a template: text is copied character by character and {key} is replaced by
        // that field. With handler "program" and mask "none", "{handler}, mask {mask}" becomes
        // "sig_handler, mask none". A '{' that is never closed has no key to look up and is copied
        // as it stands.
        const char *close = *w == '{' ? std::strchr(w, '}') : nullptr;
        if (close == nullptr) {
            args += *w++;
        } else {
            args += value_words(e, std::string(w + 1, close));
            w = close + 1;
        }
    }
    return e.function() + "(" + args + ")";
}

// A timed wait's deadline, as the printer computed it from its clock read; and how the
// wait ended.
std::string wait_words(const Trace &t, std::size_t i)
{
    for (const Wait &w : t.waits) {
        const std::int64_t ns = w.after_read_ns;
        if (w.clock_read >= 0 && w.call == static_cast<long>(i))
            return ", until the clock read + " + (ns % 1000000000 == 0
                                                      ? std::to_string(ns / 1000000000) + " s"
                                                      : format("%.9f s", static_cast<double>(ns) / 1e9));
        if (w.clock_read < 0 || w.wake != static_cast<long>(i))
            continue;
        if (t.timeline[i].result() == 0)
            return ": woken by the post";
        return t.timeline[i].ns >= w.deadline_ns ? ": the deadline has passed" : "";
    }
    return {};
}

// Where a scheduled run stopped, and what each thread was doing.
std::string stuck_words(const Event &e)
{
    std::string s = "stuck: the run cannot make step " + e.field("step") + " of its schedule, " + e.field("next");
    const char *separator = "; the threads: ";
    for (int thread = 0; thread < role_count; ++thread) {
        const std::string name = thread_name(thread);
        if (e.has("inside." + name))
            s += separator + name + " is inside " + e.field("inside." + name);
        else if (e.has("turns." + name))
            s += separator + name + " waits for its turn (" + e.field("turns." + name) + ")";
        else
            continue;
        separator = ", ";
    }
    return s;
}

std::string first_line(const std::string &out)
{
    return out.substr(0, out.find('\n'));
}

}  // namespace

std::string printed(const Result &r)
{
    return r.out.empty() ? "printed nothing" : "printed \"" + first_line(r.out) + "\"";
}

std::string format(const char *fmt, double v)
{
    char buf[64];
    (void)std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string describe(const Trace &t, std::size_t i)
{
    const Event &e = t.timeline[i];
    if (e.is(Act::begin))
        return "the tracer forks and execs the program";
    if (e.is(Act::send))
        return "the tracer sends SIGUSR1 to the process, as from outside";
    if (e.is(Act::reaped))
        return "the tracer collects it: " + outcome(t.run);
    const std::optional<std::int64_t> r = e.result();
    const std::string result = r ? std::to_string(*r) : std::string();
    switch (std::get<Kind>(e.what)) {
    case Kind::call: {
        std::string s = call(e);
        if (e.waits)
            return s + ": waits" + wait_words(t, i);
        if (e.function() == "pthread_self" && r)
            s += e.target() == e.thread ? " = its own identifier"
                                        : " = the " + std::string(thread_name(e.target())) + "'s identifier";
        else if (r)
            s += " = " + result + (e.failed ? " (made to fail)" : "");
        if (e.function() == "pthread_getschedparam" && r == 0)
            s += ": " + value_words(e, "policy") + ", priority " + e.field("priority");
        s += wait_words(t, i);
        return e.in_handler ? "in the handler: " + s : s;
    }
    case Kind::done:
        return call(e) + " returns " + result + wait_words(t, i);
    case Kind::start:
        return "starts";
    case Kind::handler:
        return "enters sig_handler for signal " + e.field("sig");
    case Kind::exit:
        return "pthread_exit(" + result + ")" + (e.in_handler ? " inside the handler: the thread ends here" : "");
    case Kind::returned:
        return "returns from its body with " + result;
    case Kind::puts:
        // The printer's first puts wrote the line that the run printed.
        if (t.stretch("start_to_line").to == static_cast<long>(i) && !t.run.out.empty())
            return "puts(print_buffer) = " + result + ": \"" + first_line(t.run.out) + "\"";
        return "puts(print_buffer) = " + result;
    case Kind::end:
        return "the process begins to exit";
    case Kind::outside:
        return e.field("move") == "deadline" ? "the schedule makes the printer's deadline pass"
                                             : "the schedule sends SIGUSR1 to the process, as from outside";
    case Kind::stuck:
        return stuck_words(e);
    case Kind::unexpected:
        return "unexpected: " + e.field("event") + ", where the schedule's next step for this thread is " +
               e.field("next") + " (step " + e.field("step") + ")";
    case Kind::fail:
    case Kind::post_again:
    case Kind::count:
        break;  // no entry of their own
    }
    return e.kind();
}

}  // namespace sigexit_trace
