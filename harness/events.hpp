// Reads the interposer's log (see interpose.hpp) into events.
#pragma once

#include "interpose.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace harness {

// The threads by role, as indices into interpose::thread_names.
constexpr int main_thread = 0;
constexpr int killer = 1;
constexpr int printer = 2;
constexpr int victim = 3;
constexpr int no_thread = -1;  // a name that is none of them ("unknown", "other")

// The status with which a thread of sigexit ends when a call of its fails.
constexpr int failure_status = -14;

// The thread that the log names by its role.
inline int thread_of(const std::string &name)
{
    const int t = interpose::word_index(interpose::thread_names, name);
    return t < interpose::thread_count ? t : no_thread;
}

using interpose::Kind;

// The kind that the log's word names, if it names one.
inline std::optional<Kind> kind_of(const std::string &word)
{
    const int k = interpose::word_index(interpose::kind_words, word);
    return k < interpose::kind_count ? std::optional<Kind>(Kind(k)) : std::nullopt;
}

// One line of the log: NS T MASK KIND, then words; key=value words are fields.
struct Event {
    std::int64_t ns = 0;
    int thread = -1;
    bool sigusr1_blocked = false;
    Kind kind = Kind::call;
    std::vector<std::string> words;  // the words after the kind that are not fields
    std::map<std::string, std::string> fields;

    // call, fail and done: the function and the number of its call.
    [[nodiscard]] bool is(Kind k, const std::string &name) const
    {
        return kind == k && !words.empty() && words[0] == name;
    }
    [[nodiscard]] int call_number() const { return words.size() > 1 ? std::stoi(words[1]) : -1; }
    // done: the result; exit, return: the status; handler: the signal.
    [[nodiscard]] std::int64_t value() const
    {
        const std::size_t i = kind == Kind::done ? 2 : 0;
        return words.size() > i ? std::stoll(words[i]) : INT64_MIN;
    }
    [[nodiscard]] std::string field(const std::string &key) const
    {
        const auto it = fields.find(key);
        return it == fields.end() ? std::string("(none)") : it->second;
    }
};

using Log = std::vector<Event>;

inline Log parse(const std::vector<std::string> &lines)
{
    Log log;
    for (const std::string &line : lines) {
        std::istringstream in(line);
        Event e;
        std::string thread;
        std::string mask;
        std::string kind;
        if (!(in >> e.ns >> thread >> mask >> kind) || !kind_of(kind))
            continue;
        e.kind = *kind_of(kind);
        e.thread = thread_of(thread);
        e.sigusr1_blocked = mask == "blocked";
        for (std::string w; in >> w;) {
            const std::size_t eq = w.find('=');
            if (eq == std::string::npos)
                e.words.push_back(w);
            else
                e.fields[w.substr(0, eq)] = w.substr(eq + 1);
        }
        log.push_back(std::move(e));
    }
    return log;
}

// One event as a step of a schedule (INTERPOSE_SCHEDULE): "victim call sem_post",
// "victim handler".
inline std::string step_of(const Event &e)
{
    if (e.kind == Kind::outside)
        return "outside " + (e.words.empty() ? std::string() : e.words[0]);
    std::string s = e.thread >= 0 && e.thread < interpose::thread_count ? interpose::thread_names[e.thread] : "other";
    s += ' ';
    s += interpose::word(e.kind);
    if ((e.kind == Kind::call || e.kind == Kind::fail || e.kind == Kind::done) && !e.words.empty())
        s += ' ' + e.words[0];
    return s;
}

// The steps of a run: what a schedule of it holds, one a line. A stuck or unexpected line,
// which says where a scheduled run stopped, is none.
inline std::vector<std::string> steps_of(const Log &log)
{
    std::vector<std::string> steps;
    for (const Event &e : log) {
        if (e.kind != Kind::stuck && e.kind != Kind::unexpected)
            steps.push_back(step_of(e));
    }
    return steps;
}

}  // namespace harness
