// Reads one run of sigexit under the interposer (its log: interpose.hpp) into a timeline
// of what the four threads did, and measures the stretches of the run, which the tracer
// shows, and sums up over runs.
#pragma once

#include "events.hpp"
#include "run.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// The threads are numbered by role, as the interposer numbers them (events.hpp); the tracer,
// which starts the program, is none of them.
constexpr int tracer = no_thread;
const char *thread_name(int thread);

// A measured stretch between two events of the timeline.
struct Stretch {
    std::string key;   // for JSON
    std::string name;  // for people
    long from = -1;    // events; -1 when the run had no such event
    long to = -1;
    bool from_return = false;  // measured from when the from event's call returned
    [[nodiscard]] bool measured() const { return from >= 0 && to >= 0; }
};

// One of the printer's timed waits.
struct Wait {
    long clock_read = -1;            // the timespec_get event before it
    long call = -1;                  // the sem_timedwait event
    long wake = -1;                  // its return
    std::int64_t deadline_ns = 0;    // on the timeline's clock
    std::int64_t after_read_ns = 0;  // the deadline minus the time the clock read gave
};

struct Trace {
    std::vector<Event> timeline;     // in time order: the log's events, read, and the tracer's acts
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
// position of the first event after `after` that matches, or -1; and a match for an event of
// a thread and kind, and of a call and a semaphore (by role) when they are given.
using Match = std::function<bool(const Event &)>;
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
