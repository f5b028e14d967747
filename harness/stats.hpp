// What the benchmark and the tracer share: their progress over a number of runs, and the
// summary they give of a set of measurements.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace harness {

// "WHAT I of N" on standard error: over the last one on a terminal, a line each elsewhere.
inline void progress(const char *what, int i, int n)
{
    const bool terminal = isatty(STDERR_FILENO) != 0;
    (void)std::fprintf(stderr, "%s%s %d of %d%s", terminal ? "\r" : "", what, i, n, !terminal || i == n ? "\n" : "");
}

struct Summary {
    double min, median, p95, max;
};

// Of at least one value; p95 is the nearest-rank percentile.
inline Summary summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(n)));
    return {v.front(), median, v[std::max<std::size_t>(rank, 1) - 1], v.back()};
}

}  // namespace harness
