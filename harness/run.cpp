#include "run.hpp"

#include "interpose.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>
#include <utility>

namespace harness {
namespace {

// Reports errno, so call it straight after the call that failed, before anything else can
// overwrite it.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Ends the child's whole process group, which it leads (a wrapper's children are in it too),
// or the child alone if it has none yet.
void end_group(pid_t pid)
{
    if (kill(-pid, SIGKILL) != 0)
        (void)kill(pid, SIGKILL);
}

// The steady clock is CLOCK_MONOTONIC, the clock of the interposer's log.
std::int64_t now_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Seconds on the same clock as now_ns, so a value can be compared with started_ns_ / 1e9.
double now()
{
    return static_cast<double>(now_ns()) / 1e9;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        (void)close(fd);
    // -1 makes a second close_fd do nothing, and ppoll skips a negative descriptor.
    fd = -1;
}

// Variables the sanitizers read are passed on, so a sanitizer run can configure itself; then
// the interposer's settings.
std::vector<std::string> child_environment(const Options &options, const std::string &log_path)
{
    // This list is the child's whole environment: execve gets it in place of the helper's own, so
    // anything else the child needs has to be in options.env.
    std::vector<std::string> env = options.env;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char *value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
#ifdef SIGEXIT_LD_PREFIX
    env.emplace_back("QEMU_LD_PREFIX=" SIGEXIT_LD_PREFIX);  // for the emulator that binfmt_misc starts
#endif
    // Without the interposer nothing would read these settings, and the run would pass for one
    // with faults. No log file has been made at this point, since the constructor makes one only
    // for an interposed run.
    if (!options.interpose && (!options.faults.empty() || !options.schedule.empty()))
        throw std::invalid_argument("faults or a schedule for a run without the interposer");
    if (options.interpose) {
        env.push_back("LD_PRELOAD=" INTERPOSE_LIB);
        env.push_back(std::string(interpose::setting_names[interpose::setting_log]) + "=" + log_path);
    }
    if (!options.faults.empty()) {
        // The rows travel in one variable, joined by commas: "a:b:1" and "c:d:2" become
        // "a:b:1,c:d:2".
        std::string rows;
        for (const std::string &row : options.faults)
            rows += (rows.empty() ? "" : ",") + row;
        env.push_back(std::string(interpose::setting_names[interpose::setting_faults]) + "=" + rows);
    }
    if (!options.schedule.empty())
        env.push_back(std::string(interpose::setting_names[interpose::setting_schedule]) + "=" + options.schedule);
    return env;
}

// The array that execve wants, with a null pointer at its end. It points into the strings, which
// must stay alive and unchanged until exec. It is built before the fork because allocating memory
// is not async-signal-safe.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), p.begin(), [](std::string &s) -> char * { return s.data(); });
    return p;
}

// Reads what is there now; false once the other end is gone.
bool drain(int fd, std::string &into, std::optional<double> *first_byte, double started)
{
    char buf[4096];
    // Goes on until read has nothing left, so the descriptor must be non-blocking, or the loop
    // would hang on a quiet child.
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            // Set once, at the first read that brings data. It is the time the helper saw the
            // byte, slightly after the child wrote it.
            if (first_byte != nullptr && !first_byte->has_value())
                *first_byte = now() - started;
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN: nothing more for now. Anything else is the end: end of file, or EIO from
        // a terminal whose other side has closed.
        return n < 0 && errno == EAGAIN;
    }
}

// In the child, between fork and exec: what the parent hands the program besides its
// standard streams. Only async-signal-safe calls.
void hand_over(const Options &options, const cpu_set_t &cpus)
{
    sigset_t usr1;
    (void)sigemptyset(&usr1);
    (void)sigaddset(&usr1, SIGUSR1);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (options.sigusr1 == Sigusr1::ignored)
        (void)sigaction(SIGUSR1, &ignore, nullptr);
    else if (options.sigusr1 != Sigusr1::untouched)
        (void)sigprocmask(SIG_BLOCK, &usr1, nullptr);
    if (options.sigusr1 == Sigusr1::pending)
        (void)kill(getpid(), SIGUSR1);  // pending for the process
    if (options.sigusr1 == Sigusr1::pending_thread)
        (void)raise(SIGUSR1);  // pending for this thread, which becomes main
    // Read back, so that a run never passes for a hand-over that did not happen.
    struct sigaction disposition {};
    sigset_t held;
    sigset_t pending;
    const bool blocked = options.sigusr1 != Sigusr1::untouched && options.sigusr1 != Sigusr1::ignored;
    const bool is_pending = options.sigusr1 == Sigusr1::pending || options.sigusr1 == Sigusr1::pending_thread;
    if ((options.sigusr1 == Sigusr1::ignored &&
         (sigaction(SIGUSR1, nullptr, &disposition) != 0 || disposition.sa_handler != SIG_IGN)) ||
        (blocked && (sigprocmask(SIG_BLOCK, nullptr, &held) != 0 || sigismember(&held, SIGUSR1) != 1)) ||
        (is_pending && (sigpending(&pending) != 0 || sigismember(&pending, SIGUSR1) != 1)))
        _exit(126);
    for (const auto &[resource, limit] : {std::pair{RLIMIT_AS, options.address_space}, {RLIMIT_STACK, options.stack}}) {
        if (limit) {
            const rlimit l{*limit, *limit};
            if (setrlimit(resource, &l) != 0)
                _exit(126);
        }
    }
    if (!options.cpus.empty() && sched_setaffinity(0, sizeof cpus, &cpus) != 0)
        _exit(126);
    if (options.scheduling) {
        sched_param param{};
        param.sched_priority = options.scheduling->priority;
        if (sched_setscheduler(0, options.scheduling->policy, &param) != 0)
            _exit(126);
    }
}

// A child that has been started: ended with its group and reaped, if it has not been, and its
// log removed, however the run ends.
struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    int out = -1;
    int err = -1;
    std::string log_path;

    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child()
    {
        if (pid > 0) {
            end_group(pid);
            (void)waitpid(pid, nullptr, 0);
        }
        close_fd(pidfd);
        close_fd(out);
        close_fd(err);
        if (!log_path.empty())
            (void)unlink(log_path.c_str());
    }
};

// Forks and execs the program as the options say; started_ns is the start.
void start(Child &c, const Options &options, std::int64_t &started_ns)
{
    if (options.interpose)
        c.log_path = temporary_file("sigexit-log");

    std::vector<std::string> argv_strings = options.wrapper;
    argv_strings.push_back(options.program.empty() ? program() : options.program);
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings = child_environment(options, c.log_path);
    std::vector<char *> argv = pointers(argv_strings);
    std::vector<char *> envp = pointers(env_strings);

    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        fail("pipe2");
    int out_read = -1;
    int out_write = -1;
    switch (options.output) {
    case Output::pipe: {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            fail("pipe2");
        out_read = p[0];
        out_write = p[1];
        break;
    }
    case Output::terminal: {
        termios raw{};
        cfmakeraw(&raw);  // no translation: the helper sees the program's bytes as written
        if (openpty(&out_read, &out_write, nullptr, &raw, nullptr) != 0)
            fail("openpty");
        (void)fcntl(out_read, F_SETFD, FD_CLOEXEC);
        (void)fcntl(out_write, F_SETFD, FD_CLOEXEC);
        break;
    }
    case Output::dev_full:
        out_write = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (out_write < 0)
            fail("open /dev/full");
        break;
    case Output::closed:
        break;
    }
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0)
        fail("open /dev/null");
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (const int cpu : options.cpus)
        CPU_SET(cpu, &cpus);

    const pid_t parent = getpid();
    started_ns = now_ns();
    c.pid = fork();
    if (c.pid < 0)
        fail("fork");
    if (c.pid == 0) {
        // Only async-signal-safe calls from here to exec. The program leads a process group
        // of its own, which the helper ends whole when it gives up on it, and it is killed
        // when the helper's thread that started it ends, however that ends: nothing of it
        // outlives the helper.
        (void)setpgid(0, 0);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
        (void)dup2(null_in, STDIN_FILENO);
        if (out_write >= 0)
            (void)dup2(out_write, STDOUT_FILENO);
        else
            (void)close(STDOUT_FILENO);
        (void)dup2(err_pipe[1], STDERR_FILENO);
        hand_over(options, cpus);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    (void)setpgid(c.pid, c.pid);  // as the child does: the group is there before either goes on
    (void)close(null_in);
    (void)close(err_pipe[1]);
    if (out_write >= 0)
        (void)close(out_write);
    c.out = out_read;
    c.err = err_pipe[0];
    for (const int fd : {c.out, c.err}) {
        if (fd >= 0)
            (void)fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
    if (c.pidfd < 0)
        fail("pidfd_open");
}

}  // namespace

Result run(const Options &options)
{
    Child c;
    Result r;
    start(c, options, r.started_ns);
    const double started = static_cast<double>(r.started_ns) / 1e9;
    const double deadline = started + options.timeout;
    bool exited = false;
    while (!exited) {
        pollfd fds[3] = {{c.pidfd, POLLIN, 0}, {c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
        const double t = now();
        if (t >= deadline) {
            r.timed_out = true;
            end_group(c.pid);
            break;
        }
        double until = deadline;
        if (options.sigusr1_after && !r.sigusr1_sent_ns) {
            if (t >= started + *options.sigusr1_after) {
                r.sigusr1_sent_ns = now_ns();
                (void)kill(c.pid, SIGUSR1);
                continue;
            }
            until = std::min(until, started + *options.sigusr1_after);
        }
        const double left = until - t;
        const timespec wait_for{static_cast<time_t>(left), static_cast<long>((left - std::floor(left)) * 1e9)};
        const int n = ppoll(fds, 3, &wait_for, nullptr);
        if (n < 0 && errno != EINTR)
            fail("ppoll");
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !drain(c.out, r.out, &r.to_line, started))
            close_fd(c.out);
        if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !drain(c.err, r.err, nullptr, started))
            close_fd(c.err);
        exited = (fds[0].revents & POLLIN) != 0;
    }

    int status = 0;
    rusage usage{};
    if (wait4(c.pid, &status, 0, &usage) != c.pid)
        fail("wait4");
    r.to_exit = now() - started;
    c.pid = -1;
    r.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (WIFEXITED(status))
        r.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);

    // Whatever the child wrote before it ended is still there to read.
    for (int *fd : {&c.out, &c.err}) {
        if (*fd < 0)
            continue;
        pollfd p{*fd, POLLIN, 0};
        while (poll(&p, 1, 1000) > 0 &&
               drain(*fd, fd == &c.out ? r.out : r.err, fd == &c.out ? &r.to_line : nullptr, started)) {
        }
        close_fd(*fd);
    }

    if (!c.log_path.empty()) {
        std::ifstream log(c.log_path);
        for (std::string line; std::getline(log, line);)
            r.log.push_back(line);
    }
    return r;
}

bool normal(const Result &r, const std::string &line)
{
    return r.exit_status == 0 && r.out == line;
}

std::string outcome(const Result &r)
{
    if (r.timed_out)
        return "still running at the time limit, killed";
    if (r.exit_status)
        return "exit status " + std::to_string(*r.exit_status);
    return "killed by signal " + std::to_string(r.signal);
}

std::string program()
{
    const char *path = std::getenv("SIGEXIT_PROGRAM");
    return path != nullptr && path[0] != '\0' ? path : SIGEXIT_PATH;
}

// mkstemp replaces the X's in path with a unique ending and creates the file, so the name is taken
// when it is returned. The caller has to delete the file.
std::string temporary_file(const std::string &prefix)
{
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/" + prefix + "-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0)
        fail("mkstemp in " + path);
    (void)close(fd);
    return path;
}

// Both times count from the same start, so their difference needs no clock: a line at 0.25 s and
// an exit at 1.0 s give 0.75. Without output there is no value.
std::optional<double> Result::line_to_exit() const
{
    if (!to_line)
        return std::nullopt;
    return to_exit - *to_line;
}

std::vector<Result> run_all(const std::vector<Options> &options, std::size_t batch)
{
    std::vector<Result> results;
    results.reserve(options.size());
    for (std::size_t first = 0; first < options.size(); first += batch) {
        std::vector<std::future<Result>> runs;
        for (std::size_t i = first; i < std::min(options.size(), first + batch); ++i)
            runs.push_back(std::async(std::launch::async, [&o = options[i]] { return run(o); }));
        std::transform(runs.begin(), runs.end(), std::back_inserter(results),
                       [](std::future<Result> &r) { return r.get(); });
    }
    return results;
}

}  // namespace harness
