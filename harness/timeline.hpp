// Reads one run of sigexit under the interposer (its log: interpose.hpp) into a timeline
// of what the four threads did, and measures the stretches of the run: what the tracer
// shows and the benchmark sums up.
#pragma once

#include "events.hpp"
#include "run.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// The threads are numbered as the interposer numbers them (events.hpp); the tracer, which
// starts the program, is none of them.
constexpr int tracer = -1;
constexpr int thread_count = interpose::thread_count;
const char *thread_name(int thread);

enum class Mark {
    begin,    // the tracer forks and execs the program
    call,     // a call that does not block, with its result
    waits,    // a blocking call begins: sem_wait, sem_timedwait, pthread_join
    wakes,    // ... and returns
    start,    // a thread's body begins
    handler,  // the signal handler is entered
    line,     // puts has written the line
    exit,     // pthread_exit, or a return from the body
    end,      // the process begins to exit
    outside,  // a schedule's move of the environment (args: move, sigusr1 or deadline)
    stuck,    // a scheduled run could not go on (args: step, what the step is, and by each
              // thread's name its next event, or inside:NAME, the call that it is in)
    reaped,   // the tracer has collected the exit status
};

// The kind of an entry, as a word (the JSON's "kind").
const char *mark_name(Mark m);

// One line of the timeline: its kind and its fields. (The tracer puts it in words for
// people: trace/describe.hpp.)
struct Entry {
    std::int64_t ns = 0;      // since the start
    std::int64_t end_ns = 0;  // a call: when it returned (ns if it never did)
    int thread = tracer;
    bool sigusr1_blocked = false;
    bool in_handler = false;  // the victim, between the handler's entry and its end
    Mark mark = Mark::call;
    std::string call;                         // the function, for call, waits and wakes
    int call_number = 0;                      // ... and which call of it, counting from 1 in all threads
    std::map<std::string, std::string> args;  // its arguments as the interposer logged them; for a
                                              // handler, sig; for an exit, status and how
    std::string sem;                          // "ready" or "message", for semaphore calls
    int target = tracer;                      // the thread that pthread_create, pthread_join or pthread_kill names
    std::int64_t calendar_ns = 0;             // timespec_get: the time it gave; sem_timedwait: the deadline
    std::optional<std::int64_t> result;
    bool failed = false;  // made to fail by the interposer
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
    std::optional<int> exit_status;  // how the run ended: the status it exited with,
    int signal = 0;                  // or the signal that ended it,
    bool timed_out = false;          // or killed at the tracer's time limit
    bool normal = false;             // the normal run: the line, then exit status 0

    [[nodiscard]] std::optional<std::int64_t> ns(const Stretch &s) const;
};

// How a run is started to be traced: standard output on a pseudo-terminal, so that the
// line is written when puts is called, and the interposer's log.
Options options();

Trace read(const Result &run);

// Each stretch's figures over the runs that measured it, in microseconds, in the stretches' order.
std::vector<std::vector<double>> stretch_us(const std::vector<Trace> &runs);

// Figures as the timeline prints them.
inline double us(std::int64_t ns)
{
    return static_cast<double>(ns) / 1e3;
}
std::string format(const char *fmt, double v);

}  // namespace harness
