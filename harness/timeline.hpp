// Reads one run of sigexit under the interposer (its log: interpose.hpp) into a timeline
// of what the four threads did, and measures the stretches of the run: what the tracer
// shows and the benchmark sums up.
#pragma once

#include "events.hpp"
#include "run.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace harness {

// The threads are numbered as the interposer numbers them (events.hpp); the tracer, which
// starts the program, is none of them.
constexpr int tracer = -1;
constexpr int thread_count = interpose::thread_count;
const char *thread_name(int thread);

// What the tracer itself does, which no line of the log says: its own entries, on no thread.
enum class Act {
    begin,   // forks and execs the program
    send,    // sends SIGUSR1 to the process, as from outside (Options::sigusr1_after)
    reaped,  // has collected the exit status
};
const char *word(Act a);  // "begin", "send", "reaped"

// What an entry of the timeline is: an event of the log, by its kind (interpose.hpp), or an
// act of the tracer's.
using What = std::variant<Kind, Act>;

// One line of the timeline: an event of the log, or an act of the tracer's, and its fields.
// (The tracer puts it in words for people: trace/describe.hpp.)
struct Entry {
    std::int64_t ns = 0;      // since the start
    std::int64_t end_ns = 0;  // a call: when it returned (ns if it never did)
    int thread = tracer;
    bool sigusr1_blocked = false;
    bool in_handler = false;  // the victim, between the handler's entry and its end
    // A call and its result are one call entry, unless the call waits: then its return is
    // a done entry of its own. A failure that the interposer made is the call's.
    What what = Kind::call;
    bool waits = false;                       // a call that blocks (interpose::functions' waits)
    std::string call;                         // the function, for call and done
    int call_number = 0;                      // ... and which call of it, counting from 1 in all threads
    std::map<std::string, std::string> args;  // the call's other fields as the interposer logged them;
                                              // handler, send: sig; puts: bytes, pending; outside: move; stuck: step,
                                              // and next, the step that it could not make;
                                              // unexpected: event, step and next, the step due
    std::string sem;                          // "ready", "message" or "unknown", for semaphore calls
    int target = tracer;                      // the thread that pthread_create, pthread_join or pthread_kill names,
                                              // or whose identifier pthread_self returned
    std::int64_t calendar_ns = 0;             // timespec_get: the time it gave; sem_timedwait: the deadline
    std::optional<std::int64_t> result;       // a call's result; exit, return: the thread's status; puts: its result
    bool failed = false;                      // made to fail by the interposer
    std::map<int, std::string> turns;         // stuck: by thread, the next step of each that waits for its
                                              // turn ("start", "call sem_wait")
    std::map<int, std::string> inside;        // ... and the call that each other one is inside

    [[nodiscard]] bool is(What w) const { return what == w; }
    [[nodiscard]] bool ends_thread() const { return is(Kind::exit) || is(Kind::returned); }
    // The kind as a word, the JSON's "kind": the log's word, or the tracer's.
    [[nodiscard]] const char *kind() const;
};

// A measured stretch between two entries of the timeline.
struct Stretch {
    std::string key;   // for JSON
    std::string name;  // for people
    long from = -1;    // entries; -1 when the run had no such event
    long to = -1;
    bool from_return = false;  // measured from when the from entry's call returned
    [[nodiscard]] bool measured() const { return from >= 0 && to >= 0; }
};

// One of the printer's timed waits.
struct Wait {
    long clock_read = -1;            // the timespec_get entry before it
    long call = -1;                  // the sem_timedwait entry
    long wake = -1;                  // its return
    std::int64_t deadline_ns = 0;    // on the timeline's clock
    std::int64_t after_read_ns = 0;  // the deadline minus the time the clock read gave
};

struct Trace {
    std::vector<Entry> timeline;     // in time order
    std::vector<Stretch> stretches;  // every stretch, measured or not, in a fixed order
    std::vector<Wait> waits;
    std::string out;                 // what the program printed
    std::string err;                 // what it wrote to standard error
    std::optional<int> exit_status;  // how the run ended: the status it exited with,
    int signal = 0;                  // or the signal that ended it,
    bool timed_out = false;          // or killed at the tracer's time limit
    bool normal = false;             // the normal run: the line, then exit status 0

    [[nodiscard]] std::optional<std::int64_t> ns(const Stretch &s) const;
};

// The questions that the timeline is asked, by the measuring here and by the tests: the
// position of the first entry after `after` that matches, or -1; and a match for an entry of
// a thread and kind, and of a call and a semaphore (by role) when they are given.
using Match = std::function<bool(const Entry &)>;
long position_of(const Trace &t, const Match &match, long after = -1);
Match is(int thread, What what, const std::string &call = {}, const std::string &sem = {});

// How a run is started to be traced: standard output on a pseudo-terminal, so that the
// line is written when puts is called, and the interposer's log.
Options options();

// The timeline of a run, read from its log, and its stretches measured.
Trace trace_of(const Result &run);

// How a run ended: "exit status 0", "killed by signal 11", or "still running at the
// tracer's time limit, killed"
std::string outcome(const Trace &t);

// What it printed: `printed "LINE"`, or `printed nothing`; and the first line of out
std::string printed(const Trace &t);
std::string first_line(const std::string &out);

// Each stretch's figures over the runs that measured it, in microseconds, in the stretches' order.
std::vector<std::vector<double>> stretch_us(const std::vector<Trace> &runs);

// Figures as the timeline prints them.
inline double us(std::int64_t ns)
{
    return static_cast<double>(ns) / 1e3;
}
std::string format(const char *fmt, double v);

}  // namespace harness
