// What a run of sigexit looks like from outside, and the time bounds the tests allow.
// The bounds are generous on purpose: a loaded two-core machine must still pass.
#pragma once

#include "expected_line.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace sigexit_test {

// The line with the number of SIGUSR1 that the target's own <signal.h> gives.
inline const std::string the_line = harness::expected_line;

// glibc's pthread_exit unwinds the thread with libgcc_s, which main loads with backtrace
// before the threads; musl's pthread_exit does not unwind, and main has nothing to load.
#if defined(SIGEXIT_MUSL)
constexpr bool loads_unwinder = false;
#else
constexpr bool loads_unwinder = true;
#endif

constexpr double at_once = 1.5;       // seconds: "without waiting" for anything
constexpr double deadline_min = 1.9;  // the printer's two-second wait, seen from outside
constexpr double deadline_max = 2.5;
constexpr double deadline_max_loaded = 3.5;  // the same, where a test loads the machine on purpose
constexpr double never_ends = 4.0;           // long enough to see the printer give up, then stop

// A table's rows name themselves: in test names, and in place of a dump of their bytes.
struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case> &info) const
    {
        return info.param.name;
    }
};

template <typename Case>
requires requires(const Case &c)
{
    c.name;
}
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

}  // namespace sigexit_test
