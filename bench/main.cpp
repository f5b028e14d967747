// Measures sigexit from outside: how soon the line comes, how close the exit is to two
// seconds after it, and what a run costs in CPU time and memory: `make bench`. How, and its
// options, are its --help (help below).

#include "expected_line.hpp"
#include "json.hpp"
#include "options.hpp"
#include "run.hpp"
#include "stats.hpp"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char *const usage = "sigexit_bench [--runs N] [--json]";
const char *const help = R"(Measures sigexit from outside: how soon the line comes, how close the exit is to two seconds
after it, and what a run costs in CPU time and memory.

Each run is started by the harness's runner, standard output on a pseudo-terminal, and its
CPU time is wait4's. Each is paired with a run of the floor, a program that only prints a
line, and the start-to-line median is given as a ratio to the floor's. Peak resident memory
is GNU time's (/usr/bin/time -f %M), of as many runs again. SIGEXIT_PROGRAM, if set, is the
program timed in place of the one built here. sigexit_trace --runs N says where the time goes.

  --runs N   time N runs (1 to 100000; 20 unless given)
  --json     the same, as JSON
  --help     this text
)";
const char *const gnu_time = "/usr/bin/time";

[[noreturn]] void die(const std::string &what)
{
    std::cerr << "sigexit_bench: " << what << '\n';
    std::exit(1);
}

// A run that is not the normal one (the line, then exit status 0) ends the benchmark, saying
// what it printed beside the line expected (and where that is made), then how it ended.
harness::Result judged(harness::Result r, const std::string &what, const std::string &line)
{
    if (harness::normal(r, line))
        return r;
    const std::string source =
        line == harness::expected_line ? std::string(" (") + harness::expected_line_source + ")" : "";
    die(what + ": not a normal run: standard output: expected " + harness::json_string(line) + ", printed " +
        harness::json_string(r.out) + (r.out != line ? source : "") + "; " + harness::outcome(r));
}

struct Metric {
    const char *name;  // for people, with its unit
    const char *key;   // for JSON
    int decimals;
    std::vector<double> values = {};  // one a run
    harness::Summary s = {};
};

}  // namespace

int main(int argc, char *argv[])
{
    bool json = false;
    std::string runs_text = "20";
    harness::parse_options(argc, argv, usage, help, {{"--json", &json}, {"--runs", nullptr, &runs_text}});
    const auto runs = static_cast<int>(harness::parse_number(runs_text, 1, 100000, true, usage));
    const std::string program = harness::program();
    if (access(gnu_time, X_OK) != 0)
        die(std::string(gnu_time) + " not found: apt-get install time");

    Metric line{"start to line, ms", "start_to_line_ms", 3};
    Metric to_exit{"line to exit, ms", "line_to_exit_ms", 3};
    Metric cpu{"CPU time, ms", "cpu_ms", 3};
    Metric rss{"peak RSS, KiB", "peak_rss_kib", 0};
    Metric floor{"floor: start to line, ms", "floor_start_to_line_ms", 3};
    const harness::Options timed{.output = harness::Output::terminal, .interpose = false};
    harness::Options floor_run = timed;
    floor_run.program = FLOOR_PATH;
    harness::Options rss_run = timed;
    rss_run.wrapper = {gnu_time, "-f", "%M"};  // on standard error, after the program's nothing
    for (int i = 0; i < runs; ++i) {
        harness::progress("run", i + 1, runs);
        floor.values.push_back(*judged(harness::run(floor_run), FLOOR_PATH, "floor\n").to_line * 1e3);
        const harness::Result r = judged(harness::run(timed), program, harness::expected_line);
        line.values.push_back(*r.to_line * 1e3);
        to_exit.values.push_back(*r.line_to_exit() * 1e3);
        cpu.values.push_back(r.cpu * 1e3);
    }
    // Memory is not timed: these runs go ten at a time.
    for (const harness::Result &r : harness::run_all(std::vector(static_cast<std::size_t>(runs), rss_run), 10)) {
        judged(r, program + " under " + gnu_time, harness::expected_line);
        // GNU time's figure is its last line, after what the program wrote on standard error.
        const std::size_t last = r.err.find_last_of('\n', r.err.size() < 2 ? 0 : r.err.size() - 2);
        const char *figure = r.err.c_str() + (last == std::string::npos ? 0 : last + 1);
        char *end = nullptr;
        rss.values.push_back(std::strtod(figure, &end));
        if (end == figure || rss.values.back() <= 0)
            die(std::string(gnu_time) + " gave no peak memory for " + program + ": " + harness::json_string(r.err));
    }
    const std::array metrics{&line, &to_exit, &cpu, &rss, &floor};
    for (Metric *m : metrics)
        m->s = harness::summarise(m->values);
    const double ratio = line.s.median / floor.s.median;

    if (json) {
        harness::Json j(std::cout);
        j.object().key("program").value(program).key("runs").value(runs);
        for (const Metric *m : metrics) {
            j.key(m->key).object().key("min").value(m->s.min, 4).key("median").value(m->s.median, 4);
            j.key("p95").value(m->s.p95, 4).key("max").value(m->s.max, 4).end();
        }
        j.key("peak_rss_by").value("/usr/bin/time -f %M").key("start_to_line_ratio_to_floor").value(ratio, 4).end();
        return 0;
    }
    const std::string name = program.substr(program.find_last_of('/') + 1);
    std::printf("%d %s of %s, standard output on a pseudo-terminal; peak RSS by %s -f %%M\n\n", runs,
                runs == 1 ? "run" : "runs", name.c_str(), gnu_time);
    std::printf("%-24s %10s %10s %10s %10s\n", "", "min", "median", "p95", "max");
    for (const Metric *m : metrics) {
        std::printf("%-24s %10.*f %10.*f %10.*f %10.*f\n", m->name, m->decimals, m->s.min, m->decimals, m->s.median,
                    m->decimals, m->s.p95, m->decimals, m->s.max);
    }
    std::printf("start to line, as a ratio to the floor's: %.2fx\n\n", ratio);
    const std::pair<const char *, bool> goals[] = {
        {"line to exit within 2 ms of 2000 ms (median)", std::fabs(to_exit.s.median - 2000) <= 2},
        {"CPU time under 5 ms (median)", cpu.s.median < 5},
        {"peak RSS under 2 MiB (median)", rss.s.median < 2048},
        {"start to line within 1.5x the floor (median)", ratio <= 1.5},
    };
    for (const auto &[goal, met] : goals)
        std::printf("%-50s %s\n", goal, met ? "met" : "missed");
    return 0;
}
