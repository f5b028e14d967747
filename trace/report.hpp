// What the tracer makes of traced runs (harness/timeline.hpp): the timeline and the
// measured stretches as text or JSON, and the picture.
#pragma once

#include "timeline.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace sigexit_trace {

// The harness's words for a run, which the tracer speaks too.
using harness::Act;
using harness::Event;
using harness::format;
using harness::killer;
using harness::Kind;
using harness::main_thread;
using harness::printer;
using harness::role_count;
using harness::Stretch;
using harness::thread_name;
using harness::Trace;
using harness::tracer;
using harness::us;
using harness::victim;
using harness::Wait;

void print_timeline(std::ostream &os, const Trace &t);
void print_stretches(std::ostream &os, const Trace &t);
// min, median, p95 and max of each stretch over the runs that measured it.
void print_summary(std::ostream &os, const std::vector<Trace> &runs);
// One run: the timeline and the stretches; more: the summary.
void print_json(std::ostream &os, const std::vector<Trace> &runs);
// One lane per thread, to time scale.
std::string svg(const Trace &t);

}  // namespace sigexit_trace
