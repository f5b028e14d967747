// Reads one run of sigexit under the interposer (its log: interpose.hpp) into a timeline
// of what the four threads did, and measures the stretches of the run.
#pragma once

#include "events.hpp"
#include "run.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// The tracer, which starts the program, is none of the threads (events.hpp).
constexpr int tracer = no_thread;
inline const char *thread_name(int thread)
{
    return thread >= 0 && thread < role_count ? interpose::role_names[thread] : "-";
}

// A measured stretch between two events of the timeline.
struct Stretch {
    std::string key;   // for JSON
    std::string name;  // for people
    long from = -1;    // events; -1 when the run had no such event
    long to = -1;
    bool from_return = false;             // measured from when the from event's call returned
    std::optional<std::int64_t> ns = {};  // to's time less from's; none when the run had no such stretch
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
    Result run;                      // as the runner saw it: what it printed, how it ended
    std::vector<Event> timeline;     // in time order: the log's events, read, and the tracer's acts
    std::vector<Stretch> stretches;  // every stretch, measured or not, in a fixed order
    std::vector<Wait> waits;

    // The stretch that a key names; unmeasured if there is none.
    [[nodiscard]] Stretch stretch(const std::string &key) const;
};

// The timeline's questions, as a log's (events.hpp); and a match for an event of a thread and
// kind, and of a call and a semaphore (by role) when they are given.
inline long position_of(const Trace &t, const Match &match, long after = -1)
{
    return position_of(t.timeline, match, after);
}
Match is(int thread, What what, const std::string &call = {}, const std::string &sem = {});

// The timeline of a run, read from its log, and its stretches measured.
Trace trace_of(const Result &run);

}  // namespace harness
