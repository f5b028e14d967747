// Measures sigexit from outside: each run started by the harness's runner through the
// launcher (launcher.cpp), with standard output on a pseudo-terminal, so that the line comes
// as soon as it is written; and, from runs under the interposer, where the time of a run goes.

#include "measure.hpp"

#include "expected_line.hpp"
#include "json.hpp"
#include "run.hpp"
#include "stats.hpp"
#include "timeline.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace sigexit_bench {

[[noreturn]] void die(const std::string &what)
{
    std::cerr << "sigexit_bench: " << what << '\n';
    std::exit(1);
}

// What a run printed, against what was expected: both, and where the expected line is made
// when it was the line.
std::string other_output(const std::string &program, const std::string &out, const std::string &expected)
{
    std::string said = program + ": standard output: expected " + harness::json_string(expected) + ", printed " +
                       harness::json_string(out);
    if (expected == harness::expected_line)
        said += std::string(" (") + harness::expected_line_source + ")";
    return said;
}

void run_once(const std::string &launcher, const std::vector<std::string> &wrapper, const std::string &program,
              const std::string &expected, Sample &sample)
{
    std::vector<std::string> command = {launcher};
    command.insert(command.end(), wrapper.begin(), wrapper.end());
    const harness::Result r = harness::run({.program = program,
                                            .output = harness::Output::terminal,
                                            .wrapper = command,
                                            .interpose = false,
                                            .report = true});
    if (r.exit_status != 0)
        die("the launcher failed for " + program);
    if (r.out != expected)
        die(other_output(program, r.out, expected));

    long long started = 0;
    long long ended = 0;
    int status = 0;
    long long user_us = 0;
    long long system_us = 0;
    long rss = 0;
    std::istringstream in(r.report);
    if (!(in >> started >> ended >> status >> user_us >> system_us >> rss))
        die("unreadable report from the launcher: " + r.report);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(program + " did not exit with status 0");
    if (!r.to_line)
        die(program + ": no time for its line");

    // The runner's clock and the launcher's are both CLOCK_MONOTONIC. The launcher's start is
    // just before its fork of the program: its own exec is not the program's time.
    const long long line_ns = r.started_ns + std::llround(*r.to_line * 1e9);
    sample.to_line_ms = static_cast<double>(line_ns - started) / 1e6;
    sample.line_to_exit_ms = static_cast<double>(ended - line_ns) / 1e6;
    sample.cpu_ms = static_cast<double>(user_us + system_us) / 1e3;
    sample.rss_kib = static_cast<double>(rss);
}

std::vector<MedianStretch> breakdown(int runs)
{
    std::vector<harness::Trace> traces;
    for (int i = 0; i < runs; ++i) {
        harness::progress("traced run", i + 1, runs);
        traces.push_back(harness::trace_of(harness::run(harness::options())));
        if (traces.back().out != harness::expected_line)
            die(other_output("a traced run", traces.back().out, harness::expected_line));
        if (!traces.back().normal)
            die("a traced run was not normal: " + harness::outcome(traces.back()) + ", " +
                harness::printed(traces.back()));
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

long time_rss_kib(const std::string &launcher, const std::string &program)
{
    const char *gnu_time = "/usr/bin/time";
    if (access(gnu_time, X_OK) != 0)
        return -1;
    const std::string path = harness::temporary_file("sigexit-bench");
    Sample ignored{};
    run_once(launcher, {gnu_time, "-f", "%M", "-o", path}, program, harness::expected_line, ignored);
    long kib = -1;
    std::ifstream(path) >> kib;
    (void)unlink(path.c_str());
    return kib;
}

}  // namespace sigexit_bench
