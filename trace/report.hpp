// What the tracer makes of traced runs (harness/timeline.hpp): the timeline in words, the
// measured stretches as text or JSON, and the picture.
#pragma once

#include "timeline.hpp"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace sigexit_trace {

// What a run printed: `printed "LINE"` (its first line), or `printed nothing`.
std::string printed(const harness::Result &r);
// Figures as the tracer prints them.
std::string format(const char *fmt, double v);
inline double us(std::int64_t ns)
{
    return static_cast<double>(ns) / 1e3;
}

// What the i-th event of the timeline says: "sem_timedwait(message) returns 0: woken by the post"
std::string describe(const harness::Trace &t, std::size_t i);
void print_timeline(std::ostream &os, const harness::Trace &t);
void print_stretches(std::ostream &os, const harness::Trace &t);
// min, median, p95 and max of each stretch over the runs that measured it.
void print_summary(std::ostream &os, const std::vector<harness::Trace> &runs);
// One run: the timeline and the stretches; more: the summary.
void print_json(std::ostream &os, const std::vector<harness::Trace> &runs);
// One lane per thread, to time scale.
std::string svg(const harness::Trace &t);

}  // namespace sigexit_trace
