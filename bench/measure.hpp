// What the benchmark measures of a run, and how.
#pragma once

#include <string>
#include <vector>

namespace sigexit_bench {

// One run, from outside.
struct Sample {
    double to_line_ms;
    double line_to_exit_ms;
    double cpu_ms;
    double rss_kib;
};

// Where the time goes: one measured stretch of a run, as the tracer names it, with its
// median over the runs that had it.
struct MedianStretch {
    std::string key;
    std::string name;
    double median_us;
};

// Says what went wrong on standard error and exits 1.
[[noreturn]] void die(const std::string &what);

// Runs the program through the launcher (and the wrapper after it: a command that runs the
// program, or nothing) with standard output on a fresh pseudo-terminal, and fills the sample
// from the launcher's report. A run that printed anything but expected, or did not exit 0,
// ends the benchmark: it says what was printed, beside what was expected, and then the status.
void run_once(const std::string &launcher, const std::vector<std::string> &wrapper, const std::string &program,
              const std::string &expected, Sample &sample);

// Runs the program as many times under the interposer, and gives the median of each
// stretch of a run. Every run must be the normal run.
std::vector<MedianStretch> breakdown(int runs);

// Peak resident memory of one run as GNU time reports it, to check the launcher's figure;
// -1 where /usr/bin/time is missing.
long time_rss_kib(const std::string &launcher, const std::string &program);

}  // namespace sigexit_bench
