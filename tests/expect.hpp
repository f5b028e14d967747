// What a run of sigexit looks like from outside, and the time bounds the tests allow.
// The bounds are generous on purpose: a loaded two-core machine must still pass.
#pragma once

#include <string>

namespace sigexit_test {

inline const std::string the_line = "signal 10 recieved\n";  // SIGUSR1 is 10 on Linux x86-64

constexpr double at_once = 1.5;        // seconds: "without waiting" for anything
constexpr double deadline_min = 1.9;   // the printer's two-second wait, seen from outside
constexpr double deadline_max = 5.0;
constexpr double never_ends = 4.0;     // long enough to see the printer give up, then stop

}  // namespace sigexit_test
