// How the benchmark reports what it measured: a table for people, or JSON.
#pragma once

#include "measure.hpp"
#include "stats.hpp"

#include <string>
#include <vector>

namespace sigexit_bench {

// Everything one benchmark measured.
struct Measured {
    std::string program;
    std::vector<Sample> samples;
    harness::Summary floor;  // start to line of the program that only prints a line, ms
    bool rss_by_gnu_time;    // the samples' peak memory is GNU time's, not the runner's
    std::vector<MedianStretch> stretches;
};

// The figures and the targets, then where the time goes.
void print_table(const Measured &m);
void print_json(const Measured &m);

}  // namespace sigexit_bench
