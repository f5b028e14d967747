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
    (void)std::fprintf(stderr, "%s%s %d of %d%s", terminal ? "\r" : "", what, i, n, terminal ? "" : "\n");
    if (terminal && i == n)
        (void)std::fprintf(stderr, "\n");
}

struct Summary {
    double min, median, p95, max;
};

// Nearest-rank percentile of sorted values.
inline double percentile(const std::vector<double> &sorted, double p)
{
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Of at least one value.
inline Summary summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), median, percentile(v, 95), v.back()};
}

}  // namespace harness
