// The timeline in words.

#include "describe.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <variant>

namespace sigexit_trace {
namespace {

using harness::Event;
using harness::first_line;
using harness::Kind;
using harness::outcome;
using harness::thread_name;

std::string signal_set(const std::string &set)
{
    return set == "none" || set == "null" ? set : "{" + set + "}";
}

std::string seconds_text(std::int64_t ns)
{
    if (ns % 1000000000 == 0)
        return std::to_string(ns / 1000000000) + " s";
    return harness::format("%.9f s", static_cast<double>(ns) / 1e9);
}

// A field's value in the tracer's words: a semaphore and a thread by name, a signal set in
// braces, the program's handler by its name.
std::string value_words(const Event &e, const std::string &key)
{
    std::string v = e.field(key);
    if (key == "target")
        return thread_name(e.target());
    if (key == "mask" || key == "set")
        return signal_set(v);
    if (key == "handler")
        return v == "program" ? "sig_handler" : v;
    if (key == "base")
        return v == "1" ? "TIME_UTC" : "base " + v;
    if (key == "buffer")
        return v == "given" ? "its buffer" : "no buffer";
    if (key == "policy") {
        std::string upper = v;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        return std::isdigit(static_cast<unsigned char>(v.front())) != 0 ? "policy " + v : "SCHED_" + upper;
    }
    return v;
}

// A call, without its result, in its function's words (interpose::functions):
// sigaction(10, sig_handler, flags 0x0, mask none)
std::string call(const Event &e)
{
    const int f = interpose::function_named(e.function());
    std::string args;
    for (const char *w = f == interpose::fn_count ? "" : interpose::functions[f].words; *w != '\0';) {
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
std::string wait_words(const harness::Trace &t, std::size_t i)
{
    const auto w = std::find_if(t.waits.begin(), t.waits.end(), [&](const harness::Wait &w) {
        return w.clock_read >= 0 && (static_cast<std::size_t>(w.call) == i || static_cast<std::size_t>(w.wake) == i);
    });
    if (w == t.waits.end())
        return {};
    if (static_cast<std::size_t>(w->call) == i)
        return ", until the clock read + " + seconds_text(w->after_read_ns);
    const Event &wake = t.timeline[i];
    if (wake.result() == 0)
        return ": woken by the post";
    return wake.ns >= w->deadline_ns ? ": the deadline has passed" : "";
}

// What the tracer itself did.
std::string act(const harness::Trace &t, const Event &e)
{
    switch (std::get<harness::Act>(e.what)) {
    case harness::Act::begin:
        return "the tracer forks and execs the program";
    case harness::Act::send:
        return "the tracer sends SIGUSR1 to the process, as from outside";
    case harness::Act::reaped:
        break;
    }
    return "the tracer collects it: " + outcome(t);
}

// Where a scheduled run stopped, and what each thread was doing.
std::string stuck_words(const Event &e)
{
    std::string s = "stuck: the run cannot make step " + e.field("step") + " of its schedule, " + e.field("next");
    const char *separator = "; the threads: ";
    for (int thread = 0; thread < harness::role_count; ++thread) {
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

}  // namespace

std::string describe(const harness::Trace &t, std::size_t i)
{
    const Event &e = t.timeline[i];
    if (std::holds_alternative<harness::Act>(e.what))
        return act(t, e);
    const std::optional<std::int64_t> r = e.result();
    const std::string result = r ? std::to_string(*r) : std::string();
    switch (std::get<Kind>(e.what)) {
    case Kind::call: {
        if (e.waits)
            return call(e) + ": waits" + wait_words(t, i);
        std::string s = call(e);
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
    case Kind::puts: {
        const bool first = std::none_of(t.timeline.begin(), t.timeline.begin() + static_cast<std::ptrdiff_t>(i),
                                        [](const Event &x) { return x.is(Kind::puts); });
        std::string s = "puts(print_buffer) = " + result;
        return first && !t.out.empty() ? s + ": \"" + first_line(t.out) + "\"" : s;
    }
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
