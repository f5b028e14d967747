// Runs sigexit under the interposer and shows what its four threads did.
//
//   sigexit_trace [--runs N] [--json] [--svg FILE]
//
// One run: its timeline, every event of every thread with the time since the start and
// whether SIGUSR1 was blocked, then the hand-offs between the threads, measured. --runs N
// repeats the run and gives each measurement's min, median, p95 and max instead; --json
// gives the same as JSON; --svg FILE also draws the (first) run, one lane per thread.
//
// INTERPOSE_FAIL, INTERPOSE_DELAY and INTERPOSE_CLOCK_SHIFT, if set, are handed on to the
// interposer (see tests/interpose.hpp), so that a failure can be traced too.

#include "stats.hpp"
#include "trace.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void usage()
{
    std::cerr << "usage: sigexit_trace [--runs N] [--json] [--svg FILE]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char *argv[])
{
    int runs = 1;
    bool json = false;
    std::string svg_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--json")
            json = true;
        else if (a == "--runs" && has_value)
            runs = sigexit_stats::parse_runs(argv[++i], 10000).value_or(0);
        else if (a == "--svg" && has_value)
            svg_path = argv[++i];
        else
            usage();
    }
    if (runs < 1)
        usage();

    // Opened before the runs, so that a picture that cannot be written fails at once.
    std::ofstream svg;
    if (!svg_path.empty()) {
        svg.open(svg_path);
        if (!svg) {
            std::cerr << "sigexit_trace: cannot write " << svg_path << '\n';
            return 1;
        }
    }

    sigexit_test::Options options = sigexit_trace::options();
    for (const char *name : {"INTERPOSE_FAIL", "INTERPOSE_DELAY", "INTERPOSE_CLOCK_SHIFT"}) {
        if (const char *value = std::getenv(name))
            options.env.push_back(std::string(name) + "=" + value);
    }

    std::vector<sigexit_trace::Trace> traces;
    try {
        for (int i = 0; i < runs; ++i) {
            if (runs > 1)
                sigexit_stats::progress("run", i + 1, runs);
            traces.push_back(sigexit_trace::read(sigexit_test::run(options)));
        }
    } catch (const std::exception &e) {
        std::cerr << "sigexit_trace: " << e.what() << '\n';
        return 1;
    }

    if (json) {
        sigexit_trace::print_json(std::cout, traces);
    } else if (runs == 1) {
        sigexit_trace::print_timeline(std::cout, traces.front());
        sigexit_trace::print_spans(std::cout, traces.front());
    } else {
        sigexit_trace::print_summary(std::cout, traces);
    }

    if (svg.is_open()) {
        svg << sigexit_trace::svg(traces.front());
        svg.close();
        if (!svg) {
            std::cerr << "sigexit_trace: cannot write " << svg_path << '\n';
            return 1;
        }
    }
    return 0;
}
