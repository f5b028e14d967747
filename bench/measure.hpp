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

// One run of the program, started by the harness's runner with standard output on a fresh
// pseudo-terminal: its times, and its CPU time and peak memory from wait4. A run that is not
// the normal one (the line, then exit status 0) ends the benchmark: it says what was printed,
// beside the line expected, and how the run ended.
Sample run_once(const std::string &program, const std::string &line);

// Runs the program as many times under the interposer, and gives the median of each
// stretch of a run. Every run must be the normal run.
std::vector<MedianStretch> breakdown(int runs);

// Peak resident memory by GNU time, of as many runs again as there are samples, into the
// samples, and true; false, and the runner's figures left, where /usr/bin/time is missing.
// The runner's figure counts what a child shares with the benchmark up to its exec, which is
// more than all of the program on musl; GNU time starts the program itself.
bool time_rss_kib(const std::string &program, std::vector<Sample> &samples);

}  // namespace sigexit_bench
