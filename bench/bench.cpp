// Measures sigexit from outside: how soon the line comes, how close the exit is to two
// seconds after it, and what a run costs in CPU time and memory.
//
//   sigexit_bench [--runs N] [--json] [--program PATH] [--floor PATH] [--launcher PATH]
//
// Each run starts the program through a small static launcher (see launcher.cpp), with
// standard output on a pseudo-terminal so that the line comes as soon as it is written.
// In the same session it times a trivial program that only prints a line, the floor, and
// gives sigexit's start-to-line median as a ratio to it, which means the same on a fast
// and a slow machine. Then, with the tracer built, it runs the program as many times again
// under the tracer and reports the median of each stretch of a run: where the time goes.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "stats.hpp"
#ifdef SIGEXIT_TRACE
#include "trace.hpp"
#endif

namespace {

struct Sample {
    double to_line_ms;
    double line_to_exit_ms;
    double cpu_ms;
    double rss_kib;
};

using sigexit_stats::Summary;

[[noreturn]] void die(const std::string &what)
{
    std::cerr << "sigexit_bench: " << what << '\n';
    std::exit(1);
}

long long monotonic_ns()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The strings as an argument vector for exec, ending in a null pointer.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), p.begin(), [](std::string &s) -> char * { return s.data(); });
    return p;
}

// Runs argv through the launcher with standard output on a fresh pseudo-terminal.
// Returns what the program printed; fills the sample from the launcher's report.
std::string run_once(const std::string &launcher, const std::vector<std::string> &command, Sample &sample)
{
    termios raw{};
    cfmakeraw(&raw);
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
        die(std::string("openpty: ") + std::strerror(errno));
    (void)fcntl(master, F_SETFD, FD_CLOEXEC);
    (void)fcntl(slave, F_SETFD, FD_CLOEXEC);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        die(std::string("pipe2: ") + std::strerror(errno));

    std::vector<std::string> args = {launcher};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char *> argv = pointers(args);

    const pid_t pid = fork();
    if (pid < 0)
        die(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // The copies that dup2 makes stay open across exec; everything else closes.
        (void)dup2(slave, STDOUT_FILENO);
        (void)dup2(report[1], 3);
        execv(argv[0], argv.data());
        _exit(127);
    }
    (void)close(slave);
    (void)close(report[1]);

    std::string out;
    long long line_ns = 0;
    char buf[256];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            if (line_ns == 0)
                line_ns = monotonic_ns();
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the program and the launcher have closed the terminal
        }
    }
    (void)close(master);

    std::string line;
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            line.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    (void)close(report[0]);
    int launcher_status = 0;
    (void)waitpid(pid, &launcher_status, 0);
    if (!WIFEXITED(launcher_status) || WEXITSTATUS(launcher_status) != 0)
        die("the launcher failed for " + command.front());

    long long started = 0;
    long long ended = 0;
    int status = 0;
    long long user_us = 0;
    long long system_us = 0;
    long rss = 0;
    std::istringstream in(line);
    if (!(in >> started >> ended >> status >> user_us >> system_us >> rss))
        die("unreadable report from the launcher: " + line);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(command.front() + " did not exit with status 0");
    if (line_ns == 0)
        die(command.front() + " printed nothing");

    sample.to_line_ms = static_cast<double>(line_ns - started) / 1e6;
    sample.line_to_exit_ms = static_cast<double>(ended - line_ns) / 1e6;
    sample.cpu_ms = static_cast<double>(user_us + system_us) / 1e3;
    sample.rss_kib = static_cast<double>(rss);
    return out;
}

Summary summarise(const std::vector<Sample> &samples, double Sample::*field)
{
    std::vector<double> v(samples.size());
    std::transform(samples.begin(), samples.end(), v.begin(), [field](const Sample &s) { return s.*field; });
    return sigexit_stats::summarise(v);
}

// Where the time goes: each measured stretch of a run, as the tracer gives it, with its
// median over the runs that had it.
struct Stretch {
    std::string key;
    std::string name;
    double median_us;
};

#ifdef SIGEXIT_TRACE
std::vector<Stretch> breakdown(int runs)
{
    std::vector<sigexit_trace::Trace> traces;
    for (int i = 0; i < runs; ++i) {
        sigexit_stats::progress("traced run", i + 1, runs);
        traces.push_back(sigexit_trace::read(sigexit_test::run(sigexit_trace::options())));
        if (!traces.back().normal)
            die("a traced run was not normal: " + traces.back().outcome);
    }
    const std::vector<std::vector<double>> us = sigexit_trace::span_us(traces);
    std::vector<Stretch> b;
    for (std::size_t i = 0; i < us.size(); ++i) {
        const sigexit_trace::Span &s = traces.front().spans[i];
        if (!us[i].empty())
            b.push_back({s.key, s.name, sigexit_stats::summarise(us[i]).median});
    }
    return b;
}
#else
std::vector<Stretch> breakdown(int /*runs*/)
{
    return {};  // built without the tracer
}
#endif

// Peak resident memory of one run as GNU time reports it, to check the launcher's figure.
long time_rss_kib(const std::string &launcher, const std::string &program)
{
    const char *gnu_time = "/usr/bin/time";
    if (access(gnu_time, X_OK) != 0)
        return -1;
    char path[] = "/tmp/sigexit-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return -1;
    (void)close(fd);
    Sample ignored{};
    (void)run_once(launcher, {gnu_time, "-f", "%M", "-o", path, program}, ignored);
    long kib = -1;
    std::ifstream(path) >> kib;
    (void)unlink(path);
    return kib;
}

struct Metric {
    const char *name;
    const char *key;
    const char *unit;
    double Sample::*field;
};

constexpr Metric metrics[] = {
    {"start to line", "start_to_line_ms", "ms", &Sample::to_line_ms},
    {"line to exit", "line_to_exit_ms", "ms", &Sample::line_to_exit_ms},
    {"CPU time", "cpu_ms", "ms", &Sample::cpu_ms},
    {"peak RSS", "peak_rss_kib", "KiB", &Sample::rss_kib},
};

struct Target {
    const char *what;
    bool met;
};

void print_table(const std::string &program, int runs, const std::vector<Sample> &samples, const Summary &floor,
                 long gnu_time_rss, const std::vector<Stretch> &stretches)
{
    const std::string name = program.substr(program.find_last_of('/') + 1);
    std::printf("%d runs of %s, standard output on a pseudo-terminal\n\n", runs, name.c_str());
    std::printf("%-15s %12s %12s %12s %12s\n", "", "min", "median", "p95", "max");
    for (const Metric &m : metrics) {
        const Summary s = summarise(samples, m.field);
        const int decimals = std::strcmp(m.unit, "KiB") == 0 ? 0 : 3;
        std::printf("%-15s", m.name);
        for (const double v : {s.min, s.median, s.p95, s.max})
            std::printf(" %8.*f %-3s", decimals, v, m.unit);
        std::printf("\n");
    }
    const Summary line = summarise(samples, &Sample::to_line_ms);
    std::printf("\nfloor, a program that only prints a line: start to line %.3f ms (median)\n", floor.median);
    std::printf("start to line, as a ratio to the floor: %.2fx\n", line.median / floor.median);
    if (gnu_time_rss >= 0)
        std::printf("peak RSS of one run by /usr/bin/time -f %%M: %ld KiB\n", gnu_time_rss);

    const Summary to_exit = summarise(samples, &Sample::line_to_exit_ms);
    const Summary cpu = summarise(samples, &Sample::cpu_ms);
    const Summary rss = summarise(samples, &Sample::rss_kib);
    const Target targets[] = {
        {"line to exit within 2 ms of 2000 ms (median)", std::fabs(to_exit.median - 2000) <= 2},
        {"CPU time under 5 ms (median)", cpu.median < 5},
        {"peak RSS under 2 MiB (median)", rss.median < 2048},
        {"start to line within 1.5x the floor (median)", line.median <= 1.5 * floor.median},
    };
    std::printf("\n");
    for (const Target &t : targets)
        std::printf("%-50s %s\n", t.what, t.met ? "met" : "missed");

    if (stretches.empty()) {
        std::printf("\nno breakdown of the time: the tracer is not built (BUILD_TESTING, SIGEXIT_TRACE)\n");
        return;
    }
    std::printf("\nwhere the time goes: medians of %d runs under the tracer, in microseconds\n", runs);
    for (const Stretch &s : stretches)
        std::printf("  %-48s %12.1f\n", s.name.c_str(), s.median_us);
}

void print_json(const std::string &program, int runs, const std::vector<Sample> &samples, const Summary &floor,
                long gnu_time_rss, const std::vector<Stretch> &stretches)
{
    const auto summary = [](const Summary &s) {
        char buf[160];
        (void)std::snprintf(buf, sizeof buf, R"({"min": %.4f, "median": %.4f, "p95": %.4f, "max": %.4f})", s.min,
                            s.median, s.p95, s.max);
        return std::string(buf);
    };
    std::printf("{\n  \"program\": \"%s\",\n  \"runs\": %d,\n", program.c_str(), runs);
    for (const Metric &m : metrics)
        std::printf("  \"%s\": %s,\n", m.key, summary(summarise(samples, m.field)).c_str());
    std::printf("  \"floor_start_to_line_ms\": %s,\n", summary(floor).c_str());
    std::printf("  \"start_to_line_ratio_to_floor\": %.4f,\n",
                summarise(samples, &Sample::to_line_ms).median / floor.median);
    std::printf("  \"gnu_time_peak_rss_kib\": %ld,\n", gnu_time_rss);
    std::printf("  \"traced_median_us\": {");
    for (std::size_t i = 0; i < stretches.size(); ++i)
        std::printf("%s\n    \"%s\": %.3f", i == 0 ? "" : ",", stretches[i].key.c_str(), stretches[i].median_us);
    std::printf("%s}\n}\n", stretches.empty() ? "" : "\n  ");
}

[[noreturn]] void usage()
{
    std::cerr << "usage: sigexit_bench [--runs N] [--json] [--program PATH] [--floor PATH] [--launcher PATH]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char *argv[])
{
    const std::string the_line = "signal " + std::to_string(SIGUSR1) + " recieved\n";
    int runs = 20;
    bool json = false;
    std::string program = SIGEXIT_PATH;
    std::string floor_program = FLOOR_PATH;
    std::string launcher = LAUNCHER_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--json")
            json = true;
        else if (a == "--runs" && has_value)
            runs = sigexit_stats::parse_runs(argv[++i], 100000).value_or(0);
        else if (a == "--program" && has_value)
            program = argv[++i];
        else if (a == "--floor" && has_value)
            floor_program = argv[++i];
        else if (a == "--launcher" && has_value)
            launcher = argv[++i];
        else
            usage();
    }
    if (runs < 1)
        usage();

    std::vector<Sample> samples(static_cast<std::size_t>(runs));
    std::vector<Sample> floor_samples(static_cast<std::size_t>(runs));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        sigexit_stats::progress("run", static_cast<int>(i) + 1, runs);
        if (run_once(launcher, {floor_program}, floor_samples[i]) != "floor\n")
            die("the floor printed something else");
        if (run_once(launcher, {program}, samples[i]) != the_line)
            die(program + " printed something else");
    }
    const long gnu_time_rss = time_rss_kib(launcher, program);
    const std::vector<Stretch> stretches = program == SIGEXIT_PATH ? breakdown(runs) : std::vector<Stretch>{};

    const Summary floor = summarise(floor_samples, &Sample::to_line_ms);
    if (json)
        print_json(program, runs, samples, floor, gnu_time_rss, stretches);
    else
        print_table(program, runs, samples, floor, gnu_time_rss, stretches);
    return 0;
}
