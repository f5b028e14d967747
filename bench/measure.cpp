// Measures sigexit from outside: each run started by the harness's runner, with standard
// output on a pseudo-terminal, so that the line comes as soon as it is written; and, from
// runs under the interposer, where the time of a run goes.

#include "measure.hpp"

#include "expected_line.hpp"
#include "json.hpp"
#include "run.hpp"
#include "stats.hpp"
#include "timeline.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace sigexit_bench {
namespace {

// The harness's judgement of a run, said: what it printed beside the line expected (and
// where the expected line is made, when it printed another), then how it ended.
void judge(const harness::Result &r, const std::string &what, const std::string &line)
{
    if (harness::normal(r, line))
        return;
    std::string said = what + ": not a normal run: standard output: expected " + harness::json_string(line) +
                       ", printed " + harness::json_string(r.out);
    if (r.out != line && line == harness::expected_line)
        said += std::string(" (") + harness::expected_line_source + ")";
    if (r.timed_out)
        said += "; still running at the time limit, killed";
    else if (r.exit_status)
        said += "; exit status " + std::to_string(*r.exit_status);
    else
        said += "; killed by signal " + std::to_string(r.signal);
    die(said);
}

}  // namespace

[[noreturn]] void die(const std::string &what)
{
    std::cerr << "sigexit_bench: " << what << '\n';
    std::exit(1);
}

Sample run_once(const std::string &program, const std::string &line)
{
    const harness::Result r =
        harness::run({.program = program, .output = harness::Output::terminal, .interpose = false});
    judge(r, program, line);
    return {*r.to_line * 1e3, *r.line_to_exit() * 1e3, r.cpu * 1e3, static_cast<double>(r.peak_rss_kib)};
}

std::vector<MedianStretch> breakdown(int runs)
{
    std::vector<harness::Trace> traces;
    for (int i = 0; i < runs; ++i) {
        harness::progress("traced run", i + 1, runs);
        const harness::Result r = harness::run(harness::options());
        judge(r, "a traced run", harness::expected_line);
        traces.push_back(harness::trace_of(r));
    }
    const std::vector<std::vector<double>> us = harness::stretch_us(traces);
    std::vector<MedianStretch> b;
    for (std::size_t i = 0; i < us.size(); ++i) {
        const harness::Stretch &s = traces.front().stretches[i];
        if (!us[i].empty())
            b.push_back({s.key, s.name, harness::summarise(us[i]).median});
    }
    return b;
}

bool time_rss_kib(const std::string &program, std::vector<Sample> &samples)
{
    const char *gnu_time = "/usr/bin/time";
    if (access(gnu_time, X_OK) != 0)
        return false;
    // Memory is not timed: these runs go a batch at a time.
    constexpr std::size_t at_once = 10;
    std::vector<std::string> paths;
    std::vector<harness::Options> options;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        paths.push_back(harness::temporary_file("sigexit-bench"));
        options.push_back({.program = program,
                           .output = harness::Output::terminal,
                           .wrapper = {gnu_time, "-f", "%M", "-o", paths.back()},
                           .interpose = false});
    }
    const std::vector<harness::Result> results = harness::run_all(options, at_once);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        judge(results[i], program + " under " + gnu_time, harness::expected_line);
        long kib = -1;
        std::ifstream(paths[i]) >> kib;
        (void)unlink(paths[i].c_str());
        if (kib <= 0)
            die(std::string(gnu_time) + " gave no peak memory for " + program);
        samples[i].rss_kib = static_cast<double>(kib);
    }
    return true;
}

}  // namespace sigexit_bench
