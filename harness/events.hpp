// Reads the interposer's log (see interpose.hpp) into events: a run's one type of event.
#pragma once

#include "interpose.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace harness {

// The threads by role (interpose::Role), the log's numbering.
using interpose::role_count;
constexpr int main_thread = interpose::role_main;
constexpr int killer = interpose::role_killer;
constexpr int printer = interpose::role_printer;
constexpr int victim = interpose::role_victim;
constexpr int no_thread = -1;  // a name that is none of them ("unknown", "other")

// The status with which a thread of sigexit gives up (a call of its failed, or its wait
// timed out), as src/main.cpp has it: the tools' one copy, which the tracer's JSON carries.
constexpr int failure_status = -14;

// The thread that the log names by its role.
inline int thread_of(const std::string &name)
{
    const int t = interpose::word_index(interpose::role_names, name);
    return t < role_count ? t : no_thread;
}

using interpose::Kind;

// What the tracer itself does, which no line of the log says: its own events, on no thread.
enum class Act {
    begin,   // forks and execs the program
    send,    // sends SIGUSR1 to the process, as from outside (Options::sigusr1_after)
    reaped,  // has collected the exit status
};
constexpr const char *act_words[] = {"begin", "send", "reaped"};

// What an event is: one of the log's, by its kind (interpose.hpp), or an act of the tracer's.
using What = std::variant<Kind, Act>;

// One event of a run: a line of the log, NS T MASK KIND key=value...; or, in a timeline
// (timeline.hpp), an act of the tracer's too, and a call with its result.
struct Event {
    std::int64_t ns = 0;      // the log's clock; in a timeline, since the start
    std::int64_t end_ns = 0;  // in a timeline, a call: when it returned (ns if it never did)
    int thread = no_thread;
    bool sigusr1_blocked = false;
    What what = Kind::call;
    // Every field of the line, as the log wrote it (interpose.hpp); in a timeline, sem is
    // the semaphore's role ("ready", "message" or "unknown"), not its address.
    std::map<std::string, std::string> fields;
    // In a timeline: a call and its result are one call event, unless the call waits; then
    // its return is a done event of its own, with the call's fields.
    bool waits = false;
    bool failed = false;      // made to fail by the interposer
    bool in_handler = false;  // the victim, between the handler's entry and its end

    [[nodiscard]] bool is(What w) const { return what == w; }
    // call, fail and done: of this function.
    [[nodiscard]] bool is(Kind k, const std::string &name) const { return is(k) && function() == name; }
    [[nodiscard]] bool has(const std::string &key) const { return fields.contains(key); }
    [[nodiscard]] std::string field(const std::string &key) const { return has(key) ? fields.at(key) : "(none)"; }
    // A field that holds an integer, if it is there.
    [[nodiscard]] std::optional<std::int64_t> number(const std::string &key) const
    {
        return has(key) ? std::optional<std::int64_t>(std::stoll(fields.at(key))) : std::nullopt;
    }
    [[nodiscard]] std::string function() const { return has("function") ? field("function") : std::string(); }
    [[nodiscard]] int call_number() const { return static_cast<int>(number("call_number").value_or(-1)); }
    // A call's result; exit, return: the thread's status; puts: its result.
    [[nodiscard]] std::optional<std::int64_t> result() const { return number("result"); }
    [[nodiscard]] int target() const { return thread_of(field("target")); }
    [[nodiscard]] std::int64_t calendar_ns() const { return number("calendar_ns").value_or(0); }
    // The kind as a word, the JSON's "kind": the log's word, or the tracer's.
    [[nodiscard]] const char *kind() const
    {
        return std::holds_alternative<Act>(what) ? act_words[static_cast<int>(std::get<Act>(what))]
                                                 : interpose::word(std::get<Kind>(what));
    }
};

using Log = std::vector<Event>;

// A question of a run's events: the position of the first after `after` that matches, or -1.
using Match = std::function<bool(const Event &)>;
inline long position_of(const Log &events, const Match &match, long after = -1)
{
    for (auto i = static_cast<std::size_t>(after + 1); i < events.size(); ++i) {
        if (match(events[i]))
            return static_cast<long>(i);
    }
    return -1;
}

// The log's lines, read alike: the head, then every word a field. A line that is none is left out.
inline Log parse(const std::vector<std::string> &lines)
{
    Log log;
    for (const std::string &line : lines) {
        std::istringstream in(line);
        Event e;
        std::string thread;
        std::string mask;
        std::string kind;
        const int k = (in >> e.ns >> thread >> mask >> kind) ? interpose::word_index(interpose::kind_words, kind) : -1;
        if (k < 0 || k >= interpose::kind_count)
            continue;
        e.end_ns = e.ns;
        e.what = Kind(k);
        e.thread = thread_of(thread);
        e.sigusr1_blocked = mask == "blocked";
        for (std::string w; in >> w;) {
            const std::size_t eq = w.find('=');
            e.fields[w.substr(0, eq)] = eq == std::string::npos ? std::string() : w.substr(eq + 1);
        }
        log.push_back(std::move(e));
    }
    return log;
}

// The semaphores' addresses by role, told by what the program does with each: the ready one
// is what the killer waits on and the victim posts before its handler; the message one what
// the printer waits on and the handler posts. A semaphore that main initialised and that no
// use names takes the first role left, in the order of main's sem_init (the ready one first,
// as the model has it). Empty: no such semaphore.
struct Semaphores {
    std::string ready;
    std::string message;

    // The role of the semaphore at addr: "ready", "message" or "unknown".
    [[nodiscard]] std::string role(const std::string &addr) const
    {
        return !ready.empty() && addr == ready ? "ready" : !message.empty() && addr == message ? "message" : "unknown";
    }
};
inline Semaphores semaphores_of(const Log &log)
{
    Semaphores s;
    std::vector<std::string> initialised;
    bool in_handler = false;
    for (const Event &e : log) {
        in_handler = in_handler || (e.thread == victim && e.is(Kind::handler));
        std::string *role = nullptr;
        if (e.is(Kind::call, "sem_init"))
            initialised.push_back(e.field("sem"));
        else if (e.thread == killer && e.is(Kind::call, "sem_wait"))
            role = &s.ready;
        else if (e.thread == printer && e.is(Kind::call, "sem_timedwait"))
            role = &s.message;
        else if (e.thread == victim && e.is(Kind::call, "sem_post"))
            role = in_handler ? &s.message : &s.ready;
        if (role != nullptr && role->empty())
            *role = e.field("sem");
    }
    for (const std::string &addr : initialised) {
        for (std::string *role : {&s.ready, &s.message}) {
            if (role->empty() && addr != s.ready && addr != s.message)
                *role = addr;
        }
    }
    return s;
}

// The steps of a run, one a line, as a schedule (INTERPOSE_SCHEDULE) holds them and the
// interposer reads them (interposer/settings.cpp): "victim call sem_post", "victim handler",
// "outside sigusr1". A stuck or unexpected line, which says where a scheduled run stopped,
// is none.
inline std::vector<std::string> steps_of(const Log &log)
{
    std::vector<std::string> steps;
    for (const Event &e : log) {
        const std::string thread = e.thread == no_thread ? "other" : interpose::role_names[e.thread];
        if (e.is(Kind::outside))
            steps.push_back("outside " + e.field("move"));
        else if (e.is(Kind::call) || e.is(Kind::fail) || e.is(Kind::done))
            steps.push_back(thread + ' ' + e.kind() + ' ' + e.function());
        else if (!e.is(Kind::stuck) && !e.is(Kind::unexpected))
            steps.push_back(thread + ' ' + e.kind());
    }
    return steps;
}

}  // namespace harness
