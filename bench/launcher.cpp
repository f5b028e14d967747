// Starts one program and reports how it ran, for the benchmark.
//
//   sigexit_launcher PROGRAM [ARG...]
//
// Runs PROGRAM as its child with the launcher's own standard streams, waits for it, and
// writes one line to descriptor 3: the monotonic times just before the fork and just after
// the child was reaped, the wait status, the child's user and system CPU time, and its peak
// resident memory, all as integers (nanoseconds, microseconds, KiB).
//
// A child's peak resident memory includes the image of the process that forked it, up to
// its exec. The launcher is linked statically and touches almost nothing, so that what it
// reports is the program's own figure, not the benchmark's.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

constexpr int report_fd = 3;

long long monotonic_ns()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

long long microseconds(const timeval &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_usec;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;

    const pid_t launcher = getpid();
    const long long started = monotonic_ns();
    const pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        // The program ends with the launcher, which the benchmark ends with its group.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher)
            _exit(127);
        (void)close(report_fd);
        execv(argv[1], argv + 1);
        _exit(127);
    }

    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return 2;
    const long long ended = monotonic_ns();

    char line[160];
    const int n = std::snprintf(line, sizeof line, "%lld %lld %d %lld %lld %ld\n", started, ended, status,
                                microseconds(usage.ru_utime), microseconds(usage.ru_stime), usage.ru_maxrss);
    if (n <= 0 || write(report_fd, line, static_cast<std::size_t>(n)) != n)
        return 2;
    return 0;
}
