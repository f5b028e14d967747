// Reports what the benchmark measured.

#include "report.hpp"

#include "json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace sigexit_bench {
namespace {

using harness::Summary;

// Gathers one field of all the samples, chosen by the pointer to member, into a plain list for the
// harness to summarise. The samples stay in run order.
Summary summarise(const std::vector<Sample> &samples, double Sample::*field)
{
    std::vector<double> v(samples.size());
    std::transform(samples.begin(), samples.end(), v.begin(), [field](const Sample &s) { return s.*field; });
    return harness::summarise(v);
}

// One measured figure as both printers need it: name heads the table's row, key is its JSON
// member, and field says which number of a Sample to summarise.
struct Metric {
    const char *name;
    const char *key;
    const char *unit;
    double Sample::*field;
};

// The order here is the order of the rows and of the JSON members. The keys carry their unit, so a
// change of unit in run_once needs a new key too.
constexpr Metric metrics[] = {
    {"start to line", "start_to_line_ms", "ms", &Sample::to_line_ms},
    {"line to exit", "line_to_exit_ms", "ms", &Sample::line_to_exit_ms},
    {"CPU time", "cpu_ms", "ms", &Sample::cpu_ms},
    {"peak RSS", "peak_rss_kib", "KiB", &Sample::rss_kib},
};

// A goal and whether this benchmark met it. The text repeats the limit that the condition tests,
// so the two must change together.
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
    // Without a slash find_last_of gives npos, and adding 1 wraps it to 0, which keeps the whole
    // name; "/a/b/sigexit" has its last slash at 4 and is cut from 5.
    const std::string name = program.substr(program.find_last_of('/') + 1);
    const char *of_runs = runs == 1 ? "run" : "runs";
    std::printf("%d %s of %s, standard output on a pseudo-terminal\n\n", runs, of_runs, name.c_str());
    std::printf("%-15s %12s %12s %12s %12s\n", "", "min", "median", "p95", "max");
    for (const Metric &metric : metrics) {
        const Summary s = summarise(samples, metric.field);
        // The unit picks the precision: whole KiB, but milliseconds to the microsecond.
        const int decimals = std::strcmp(metric.unit, "KiB") == 0 ? 0 : 3;
        std::string row = metric.name;
        // Pads the name to the heading's first column. Each cell below is then 1 + 8 + 1 + 3 = 13
        // characters, as wide as the heading's space and 12, so the columns line up.
        row.resize(15, ' ');
        for (const double v : {s.min, s.median, s.p95, s.max}) {
            char cell[48];
            (void)std::snprintf(cell, sizeof cell, " %8.*f %-3s", decimals, v, metric.unit);
            row += cell;
        }
        // The unit is padded to three characters, so a row in "ms" ends in a space that one in
        // "KiB" does not have.
        std::printf("%s\n", row.substr(0, row.find_last_not_of(' ') + 1).c_str());  // no trailing spaces
    }
    const Summary line = summarise(samples, &Sample::to_line_ms);
    std::printf("\nfloor, a program that only prints a line: start to line %.3f ms (median)\n", floor.median);
    // With medians of 0.6 ms for the program and 0.4 ms for the floor this prints 1.50x, which
    // still meets the last target below.
    std::printf("start to line, as a ratio to the floor: %.2fx\n", line.median / floor.median);
    if (m.gnu_time_rss_kib >= 0)
        std::printf("peak RSS of one run by /usr/bin/time -f %%M: %ld KiB\n", m.gnu_time_rss_kib);

    const Summary to_exit = summarise(samples, &Sample::line_to_exit_ms);
    const Summary cpu = summarise(samples, &Sample::cpu_ms);
    const Summary rss = summarise(samples, &Sample::rss_kib);
    // The conditions use the unrounded medians: 2002.0004 ms shows as 2002.000 in the table and
    // yet misses the first target. That one allows 2 ms either way, limits included, while exactly
    // 5 ms of CPU time or 2048 KiB is a miss.
    const Target targets[] = {
        {"line to exit within 2 ms of 2000 ms (median)", std::fabs(to_exit.median - 2000) <= 2},
        {"CPU time under 5 ms (median)", cpu.median < 5},
        {"peak RSS under 2 MiB (median)", rss.median < 2048},
        {"start to line within 1.5x the floor (median)", line.median <= 1.5 * floor.median},
    };
    std::printf("\n");
    // A missed target is only reported; it does not change the exit status.
    for (const Target &t : targets)
        std::printf("%-50s %s\n", t.what, t.met ? "met" : "missed");

    if (m.stretches.empty())
        return;  // another program than the one built here: it has no stretches to trace
    // The number of samples serves here as well, because main asks breakdown for the same number
    // of runs.
    std::printf("\nwhere the time goes: medians of %d %s under the tracer, in microseconds\n", runs, of_runs);
    for (const MedianStretch &s : m.stretches)
        std::printf("  %-48s %12.1f\n", s.name.c_str(), s.median_us);
}

void print_json(const Measured &m)
{
    const std::vector<Sample> &samples = m.samples;
    const std::vector<MedianStretch> &stretches = m.stretches;
    // Formats one summary as a JSON object with four decimals. It returns a string of its own,
    // since buf is gone once the lambda returns.
    const auto summary = [](const Summary &s) {
        char buf[160];
        (void)std::snprintf(buf, sizeof buf, R"({"min": %.4f, "median": %.4f, "p95": %.4f, "max": %.4f})", s.min,
                            s.median, s.p95, s.max);
        return std::string(buf);
    };
    // json_string supplies the quotes, so the format has none around the program.
    std::printf("{\n  \"program\": %s,\n  \"runs\": %zu,\n", harness::json_string(m.program).c_str(), samples.size());
    for (const Metric &metric : metrics)
        std::printf("  \"%s\": %s,\n", metric.key, summary(summarise(samples, metric.field)).c_str());
    std::printf("  \"floor_start_to_line_ms\": %s,\n", summary(m.floor).c_str());
    std::printf("  \"start_to_line_ratio_to_floor\": %.4f,\n",
                summarise(samples, &Sample::to_line_ms).median / m.floor.median);
    // Unlike the table, which leaves the line out, the JSON keeps the member and shows -1 when
    // there is no figure.
    std::printf("  \"gnu_time_peak_rss_kib\": %ld,\n", m.gnu_time_rss_kib);
    std::printf("  \"traced_median_us\": {");
    // The comma goes before each entry but the first, so none trails. With no stretches the braces
    // close at once as {}.
    for (std::size_t i = 0; i < stretches.size(); ++i)
        std::printf("%s\n    %s: %.3f", i == 0 ? "" : ",", harness::json_string(stretches[i].key).c_str(),
                    stretches[i].median_us);
    std::printf("%s}\n}\n", stretches.empty() ? "" : "\n  ");
}

}  // namespace sigexit_bench
