// The questions that the tests ask of a run's log (events.hpp): which calls each thread
// made, how each thread ended, which threads were created and joined, where an event is.
#pragma once

#include "events.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sigexit_test {

using harness::Event;
using harness::Kind;
using harness::Log;

inline std::vector<Event> select(const Log &log, const std::function<bool(const Event &)> &keep)
{
    std::vector<Event> s;
    for (const Event &e : log) {
        if (keep(e))
            s.push_back(e);
    }
    return s;
}

// The position in the log of the first event that matches, or -1.
inline long position_of(const Log &log, const std::function<bool(const Event &)> &match)
{
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (match(log[i]))
            return static_cast<long>(i);
    }
    return -1;
}

// The calls of one function, in log order.
inline std::vector<Event> calls_of(const Log &log, const std::string &name)
{
    return select(log, [&](const Event &e) { return e.is(Kind::call, name); });
}

// The result of the N-th call of a function, if it returned.
inline std::optional<std::int64_t> result_of(const Log &log, const std::string &name, int n)
{
    const auto e = std::find_if(log.begin(), log.end(),
                                [&](const Event &e) { return e.is(Kind::done, name) && e.call_number() == n; });
    return e == log.end() ? std::nullopt : std::optional(e->value());
}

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

// How each thread that called pthread_exit, or returned from its body, ended.
inline std::map<int, Exit> exits(const Log &log)
{
    std::map<int, Exit> x;
    for (const Event &e : log) {
        if (e.kind == Kind::exit || e.kind == Kind::returned)
            x.emplace(e.thread, Exit{e.value(), e.sigusr1_blocked, e.kind == Kind::returned});
    }
    return x;
}

// The threads that main created, in order.
inline std::vector<int> created(const Log &log)
{
    std::vector<int> t;
    for (const Event &e : log) {
        if (e.is(Kind::done, "pthread_create") && e.value() == 0)
            t.push_back(harness::thread_of(e.field("thread")));
    }
    return t;
}

// The threads that main began to join, and those whose join returned 0, in order.
inline std::vector<int> joins(const Log &log)
{
    const std::vector<Event> calls = calls_of(log, "pthread_join");
    std::vector<int> t(calls.size());
    std::transform(calls.begin(), calls.end(), t.begin(),
                   [](const Event &e) { return harness::thread_of(e.field("thread")); });
    return t;
}

inline std::vector<int> joined(const Log &log)
{
    std::vector<int> t;
    for (const Event &e : calls_of(log, "pthread_join")) {
        if (result_of(log, "pthread_join", e.call_number()) == 0)
            t.push_back(harness::thread_of(e.field("thread")));
    }
    return t;
}

// The calls that one thread made, by name, in order; a failed call is marked "name failed".
inline std::vector<std::string> calls_by(const Log &log, int thread)
{
    std::vector<std::string> c;
    for (const Event &e : log) {
        if (e.thread != thread || e.words.empty())
            continue;
        if (e.kind == Kind::call)
            c.push_back(e.words[0]);
        else if (e.kind == Kind::fail && !c.empty())
            c.back() += " failed";
    }
    return c;
}

// The thread whose call the interposer made to fail first, or -1.
inline int failing_thread(const Log &log)
{
    const long i = position_of(log, [](const Event &e) { return e.kind == Kind::fail; });
    return i < 0 ? -1 : log[static_cast<std::size_t>(i)].thread;
}

// The threads on which a handler that the program installed was entered.
inline std::vector<int> handler_threads(const Log &log)
{
    std::vector<int> t;
    for (const Event &e : log) {
        if (e.kind == Kind::handler)
            t.push_back(e.thread);
    }
    return t;
}

}  // namespace sigexit_test
