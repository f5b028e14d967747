// The timeline in words, for people: what the tracer prints, and the "event" of its JSON.
// Made from the entries' kinds and fields; nothing reads it back.
#pragma once

#include "timeline.hpp"

#include <cstddef>
#include <string>

namespace sigexit_trace {

// What the i-th entry of the timeline says: "sem_timedwait(message) returns 0: woken by the post"
std::string describe(const harness::Trace &t, std::size_t i);

}  // namespace sigexit_trace
