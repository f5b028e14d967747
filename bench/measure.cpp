// Measures sigexit from outside: each run started by the launcher (launcher.cpp) with
// standard output on a pseudo-terminal, so that the line comes as soon as it is written;
// and, from runs under the interposer, where the time of a run goes.

#include "measure.hpp"

#include "stats.hpp"
#include "timeline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

namespace sigexit_bench {
namespace {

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

}  // namespace

[[noreturn]] void die(const std::string &what)
{
    std::cerr << "sigexit_bench: " << what << '\n';
    std::exit(1);
}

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

std::vector<Stretch> breakdown(int runs)
{
    std::vector<harness::Trace> traces;
    for (int i = 0; i < runs; ++i) {
        harness::progress("traced run", i + 1, runs);
        traces.push_back(harness::read(harness::run(harness::options())));
        if (!traces.back().normal)
            die("a traced run was not normal: " + traces.back().outcome);
    }
    const std::vector<std::vector<double>> us = harness::span_us(traces);
    std::vector<Stretch> b;
    for (std::size_t i = 0; i < us.size(); ++i) {
        const harness::Span &s = traces.front().spans[i];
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

}  // namespace sigexit_bench
