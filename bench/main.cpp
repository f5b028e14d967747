// Measures sigexit from outside: how soon the line comes, how close the exit is to two
// seconds after it, and what a run costs in CPU time and memory: `make bench`. How, and its
// options, are its --help (help below).

#include "expected_line.hpp"
#include "measure.hpp"
#include "options.hpp"
#include "report.hpp"
#include "stats.hpp"

#include <algorithm>
#include <string>
#include <vector>

int main(int argc, char *argv[])
{
    using namespace sigexit_bench;
    const char *usage = "sigexit_bench [--runs N] [--json] [--program PATH] [--floor PATH]";
    const char *help = R"(Measures sigexit from outside: how soon the line comes, how close the exit is to two seconds
after it, and what a run costs in CPU time and memory.

Each run is started by the harness's runner, with standard output on a pseudo-terminal so
that the line comes as soon as it is written; its CPU time is wait4's, as the runner reports
it. In the same session it times a trivial program that only prints a line, the floor, and
gives sigexit's start-to-line median as a ratio to it, which means the same on a fast and a
slow machine. Peak resident memory is GNU time's (/usr/bin/time -f %M), of as many runs
again, since a child of the benchmark counts what it shares with it up to its exec; without
/usr/bin/time it is the runner's, from wait4, and the output says which. Then it runs the program
as many times again under the interposer and reports the median of each stretch of a run, as
the tracer measures it: where the time goes.

  --runs N          time N runs (1 to 100000; 20 unless given)
  --json            the same, as JSON
  --program PATH    time this build of the program instead of the one built here (its
                    stretches are not broken down: the interposer is this build's)
  --floor PATH      the floor program (the one built here unless given)
  --help            this text
)";
    bool json = false;
    std::string runs_text = "20";
    std::string program = SIGEXIT_PATH;
    std::string floor_program = FLOOR_PATH;
    harness::parse_options(argc, argv, usage, help,
                           {{"--json", &json},
                            {"--runs", nullptr, &runs_text},
                            {"--program", nullptr, &program},
                            {"--floor", nullptr, &floor_program}});
    const int runs = harness::parse_runs(runs_text, 100000, usage);

    std::vector<Sample> samples(static_cast<std::size_t>(runs));
    std::vector<Sample> floor_samples(static_cast<std::size_t>(runs));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        harness::progress("run", static_cast<int>(i) + 1, runs);
        floor_samples[i] = run_once(floor_program, "floor\n");
        samples[i] = run_once(program, harness::expected_line);
    }

    std::vector<double> floor_ms(floor_samples.size());
    std::transform(floor_samples.begin(), floor_samples.end(), floor_ms.begin(),
                   [](const Sample &s) { return s.to_line_ms; });
    // The stretches are those of the program built here, under the interposer built with it.
    const bool rss_by_gnu_time = time_rss_kib(program, samples);
    const Measured measured{program, samples, harness::summarise(floor_ms), rss_by_gnu_time,
                            program == SIGEXIT_PATH ? breakdown(runs) : std::vector<MedianStretch>{}};
    if (json)
        print_json(measured);
    else
        print_table(measured);
    return 0;
}
