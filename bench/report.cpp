// Reports what the benchmark measured.

#include "report.hpp"

#include "json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace sigexit_bench {
namespace {

using harness::Summary;

// Pulls one figure out of the samples, chosen by pointer to member, so the same function serves
// the table's rows, the targets and the JSON.
Summary summarise(const std::vector<Sample> &samples, double Sample::*field)
{
    // Sized before the copy, because transform writes through begin() and does not grow the
    // vector.
    std::vector<double> v(samples.size());
    std::transform(samples.begin(), samples.end(), v.begin(), [field](const Sample &s) { return s.*field; });
    return harness::summarise(v);
}

struct Metric {
    const char *name;
    const char *key;
    const char *unit;
    double Sample::*field;
};

// Both print_table and print_json walk this array, so a new entry appears in both outputs, in this
// order. The targets are listed separately in print_table.
constexpr Metric metrics[] = {
    {"start to line", "start_to_line_ms", "ms", &Sample::to_line_ms},
    {"line to exit", "line_to_exit_ms", "ms", &Sample::line_to_exit_ms},
    {"CPU time", "cpu_ms", "ms", &Sample::cpu_ms},
    {"peak RSS", "peak_rss_kib", "KiB", &Sample::rss_kib},
};

// Where the peak RSS of the runs comes from, as the output says it.
const char *rss_by(const Measured &m)
{
    return m.rss_by_gnu_time ? "/usr/bin/time -f %M" : "wait4";
}

struct Target {
    const char *what;
    bool met;
};

}  // namespace

void print_table(const Measured &m)
{
    const std::vector<Sample> &samples = m.samples;
    const Summary &floor = m.floor;
    const int runs = static_cast<int>(samples.size());
    const std::string &program = m.program;
    // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
    // kept; "/a/b/sigexit" gives "sigexit".
    const std::string name = program.substr(program.find_last_of('/') + 1);
    const char *of_runs = runs == 1 ? "run" : "runs";
    std::printf("%d %s of %s, standard output on a pseudo-terminal\n\n", runs, of_runs, name.c_str());
    std::printf("%-15s %12s %12s %12s %12s\n", "", "min", "median", "p95", "max");
    for (const Metric &metric : metrics) {
        const Summary s = summarise(samples, metric.field);
        // The unit picks the precision: whole KiB, thousandths of a millisecond. strcmp compares
        // the text, where == would compare pointers.
        const int decimals = std::strcmp(metric.unit, "KiB") == 0 ? 0 : 3;
        std::string row = metric.name;
        // Pads to the heading's first column, %-15s; a name longer than 15 characters would be
        // cut.
        row.resize(15, ' ');
        for (const double v : {s.min, s.median, s.p95, s.max}) {
            // A cell is normally 1 + 8 + 1 + 3 = 13 characters, the width of a " %12s" heading, so
            // the two formats must change together.
            char cell[48];
            (void)std::snprintf(cell, sizeof cell, " %8.*f %-3s", decimals, v, metric.unit);
            row += cell;
        }
        std::printf("%s\n", row.substr(0, row.find_last_not_of(' ') + 1).c_str());  // no trailing spaces
    }
    const Summary line = summarise(samples, &Sample::to_line_ms);
    std::printf("\nfloor, a program that only prints a line: start to line %.3f ms (median)\n", floor.median);
    std::printf("start to line, as a ratio to the floor: %.2fx\n", line.median / floor.median);
    if (m.rss_by_gnu_time)
        std::printf("peak RSS by %s, of as many runs again\n", rss_by(m));
    else
        std::printf("peak RSS by %s, which counts what a run shares with the benchmark: no /usr/bin/time\n", rss_by(m));

    const Summary to_exit = summarise(samples, &Sample::line_to_exit_ms);
    const Summary cpu = summarise(samples, &Sample::cpu_ms);
    const Summary rss = summarise(samples, &Sample::rss_kib);
    // Judged on unrounded medians: 2001.4 ms is 1.4 away and met, and exactly 2 away still counts,
    // while the CPU and memory limits are strict. A ratio of 1.504 prints as 1.50x yet misses.
    const Target targets[] = {
        {"line to exit within 2 ms of 2000 ms (median)", std::fabs(to_exit.median - 2000) <= 2},
        {"CPU time under 5 ms (median)", cpu.median < 5},
        {"peak RSS under 2 MiB (median)", rss.median < 2048},
        {"start to line within 1.5x the floor (median)", line.median <= 1.5 * floor.median},
    };
    std::printf("\n");
    for (const Target &t : targets)
        std::printf("%-50s %s\n", t.what, t.met ? "met" : "missed");

    if (m.stretches.empty())
        return;  // another program than the one built here: it has no stretches to trace
    std::printf("\nwhere the time goes: medians of %d %s under the tracer, in microseconds\n", runs, of_runs);
    for (const MedianStretch &s : m.stretches)
        std::printf("  %-48s %12.1f\n", s.name.c_str(), s.median_us);
}

void print_json(const Measured &m)
{
    // Writes only the value, a nested object that it closes itself; the caller must have written
    // the key just before.
    const auto summary = [](harness::Json &j, const Summary &s) {
        j.object().key("min").value(s.min, 4).key("median").value(s.median, 4).key("p95").value(s.p95, 4);
        j.key("max").value(s.max, 4).end();
    };
    using harness::Json;
    Json j(std::cout);
    // This object stays open through all the calls below, until the last end().
    j.object(Json::lines).key("program").value(m.program).key("runs").value(m.samples.size());
    for (const Metric &metric : metrics)
        summary(j.key(metric.key), summarise(m.samples, metric.field));
    j.key("peak_rss_by").value(rss_by(m));
    summary(j.key("floor_start_to_line_ms"), m.floor);
    j.key("start_to_line_ratio_to_floor").value(summarise(m.samples, &Sample::to_line_ms).median / m.floor.median, 4);
    // Opened even when there are no stretches, so the key is present with an empty object, where
    // the table leaves the section out.
    j.key("traced_median_us").object(Json::lines);
    for (const MedianStretch &s : m.stretches)
        j.key(s.key).value(s.median_us, 3);
    // The first end() closes traced_median_us, the second the outer object.
    j.end().end();
}

}  // namespace sigexit_bench
