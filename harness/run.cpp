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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <stdexcept>
#include <utility>

namespace harness {
namespace {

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

// The clock of the interposer's log.
std::int64_t now_ns()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * std::int64_t{1000000000} + now.tv_nsec;
}

double seconds_since(std::int64_t ns)
{
    return static_cast<double>(now_ns() - ns) / 1e9;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        (void)close(fd);
    fd = -1;
}

// A pipe whose read end, the helper's, does not block.
void open_pipe(int &read_end, int &write_end)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        fail("pipe2");
    (void)fcntl(p[0], F_SETFL, O_NONBLOCK);
    read_end = p[0];
    write_end = p[1];
}

// Variables the sanitizers read are passed on, so a sanitizer run can configure itself; then
// the interposer's settings.
std::vector<std::string> child_environment(const Options &options, const std::string &log_path)
{
    std::vector<std::string> env = options.env;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char *value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
#ifdef SIGEXIT_LD_PREFIX
    env.emplace_back("QEMU_LD_PREFIX=" SIGEXIT_LD_PREFIX);  // for the emulator that binfmt_misc starts
#endif
    if (!options.interpose)
        return env;
    std::string faults;
    for (const std::string &row : options.faults)
        faults += (faults.empty() ? "" : ",") + row;
    env.push_back("LD_PRELOAD=" INTERPOSE_LIB);
    for (const auto &[setting, value] : {std::pair{interpose::setting_log, log_path},
                                         {interpose::setting_faults, faults},
                                         {interpose::setting_schedule, options.schedule}}) {
        if (!value.empty())
            env.push_back(std::string(interpose::setting_names[setting]) + "=" + value);
    }
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), p.begin(), [](std::string &s) -> char * { return s.data(); });
    return p;
}

// Reads what is there now; closes fd once the other end is gone.
void drain(int &fd, std::string &into, std::optional<double> *first_byte, std::int64_t started_ns)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // EAGAIN: nothing more for now. Anything else is the end: end of file, or EIO from
            // a terminal whose other side has closed.
            if (n == 0 || errno != EAGAIN)
                close_fd(fd);
            return;
        }
        if (first_byte != nullptr && !first_byte->has_value())
            *first_byte = seconds_since(started_ns);
        into.append(buf, static_cast<std::size_t>(n));
    }
}

// In the child, between fork and exec: what the parent hands the program besides its
// standard streams, each call checked, so that a run never passes for a hand-over that did
// not happen. Only async-signal-safe calls.
void hand_over(const Options &options)
{
    const Sigusr1 s = options.sigusr1;
    sigset_t usr1;
    (void)sigemptyset(&usr1);
    (void)sigaddset(&usr1, SIGUSR1);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    const bool blocked = s != Sigusr1::untouched && s != Sigusr1::ignored;
    const bool pending = s == Sigusr1::pending || s == Sigusr1::pending_thread;
    if (s == Sigusr1::ignored)
        (void)sigaction(SIGUSR1, &ignore, nullptr);
    if (blocked)
        (void)sigprocmask(SIG_BLOCK, &usr1, nullptr);
    if (s == Sigusr1::pending)
        (void)kill(getpid(), SIGUSR1);  // pending for the process
    if (s == Sigusr1::pending_thread)
        (void)raise(SIGUSR1);  // pending for this thread, which becomes main
    // Read back, so that a run never passes for a hand-over that did not happen.
    struct sigaction disposition {};
    sigset_t held;
    sigset_t waiting;
    if ((s == Sigusr1::ignored &&
         (sigaction(SIGUSR1, nullptr, &disposition) != 0 || disposition.sa_handler != SIG_IGN)) ||
        (blocked && (sigprocmask(SIG_BLOCK, nullptr, &held) != 0 || sigismember(&held, SIGUSR1) != 1)) ||
        (pending && (sigpending(&waiting) != 0 || sigismember(&waiting, SIGUSR1) != 1)))
        _exit(126);
    for (const auto &[resource, limit] : {std::pair{RLIMIT_AS, options.address_space}, {RLIMIT_STACK, options.stack}}) {
        if (limit) {
            const rlimit l{*limit, *limit};
            if (setrlimit(resource, &l) != 0)
                _exit(126);
        }
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (const int cpu : options.cpus)
        CPU_SET(cpu, &cpus);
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

}  // namespace

Result run(const Options &options)
{
    if (!options.interpose && (!options.faults.empty() || !options.schedule.empty()))
        throw std::invalid_argument("faults or a schedule for a run without the interposer");
    Child c;
    Result r;
    if (options.interpose)
        c.log_path = temporary_file("sigexit-log");
    std::vector<std::string> argv_strings = options.wrapper;
    argv_strings.push_back(options.program.empty() ? program() : options.program);
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings = child_environment(options, c.log_path);
    std::vector<char *> argv = pointers(argv_strings);
    std::vector<char *> envp = pointers(env_strings);

    int out_write = -1;  // the program's standard output; c.out is the helper's end
    int err_write = -1;
    open_pipe(c.err, err_write);
    if (options.output == Output::pipe)
        open_pipe(c.out, out_write);
    if (options.output == Output::terminal) {
        termios raw{};
        cfmakeraw(&raw);  // no translation: the helper sees the program's bytes as written
        if (openpty(&c.out, &out_write, nullptr, &raw, nullptr) != 0)
            fail("openpty");
        (void)fcntl(c.out, F_SETFD, FD_CLOEXEC);
        (void)fcntl(c.out, F_SETFL, O_NONBLOCK);
        (void)fcntl(out_write, F_SETFD, FD_CLOEXEC);
    }
    // Opened here, not between fork and exec: there, under qemu-user, a child of the
    // threaded helper now and then never reached its exec.
    if (options.output == Output::dev_full && (out_write = open("/dev/full", O_WRONLY | O_CLOEXEC)) < 0)
        fail("open /dev/full");
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0)
        fail("open /dev/null");
    const pid_t parent = getpid();
    r.started_ns = now_ns();
    c.pid = fork();
    if (c.pid < 0)
        fail("fork");
    if (c.pid == 0) {
        // Only async-signal-safe calls from here to exec. The program leads a process group
        // of its own, which the helper ends whole when it gives up on it, and it is killed
        // when the helper's thread that started it ends, however that ends: nothing of it
        // outlives the helper.
        (void)setpgid(0, 0);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || dup2(null_in, STDIN_FILENO) < 0 ||
            dup2(err_write, STDERR_FILENO) < 0 ||
            (options.output != Output::closed && dup2(out_write, STDOUT_FILENO) < 0))
            _exit(126);
        if (options.output == Output::closed)
            (void)close(STDOUT_FILENO);
        hand_over(options);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    (void)setpgid(c.pid, c.pid);  // as the child does: the group is there before either goes on
    (void)close(null_in);
    close_fd(err_write);
    close_fd(out_write);
    c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
    if (c.pidfd < 0)
        fail("pidfd_open");

    const auto after = [&r](double seconds) { return r.started_ns + static_cast<std::int64_t>(seconds * 1e9); };
    const std::int64_t deadline = after(options.timeout);
    // When SIGUSR1 is to be sent; INT64_MAX: never, or it has been.
    std::int64_t send_at = options.sigusr1_after ? after(*options.sigusr1_after) : INT64_MAX;
    for (bool exited = false; !exited;) {
        const std::int64_t t = now_ns();
        if (t >= deadline) {
            r.timed_out = true;
            end_group(c.pid);
            break;
        }
        if (t >= send_at) {
            r.sigusr1_sent_ns = t;
            (void)kill(c.pid, SIGUSR1);
            send_at = INT64_MAX;
        }
        const std::int64_t left = std::min(deadline, send_at) - t;
        const timespec wait_for{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        pollfd fds[3] = {{c.pidfd, POLLIN, 0}, {c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
        if (ppoll(fds, 3, &wait_for, nullptr) < 0 && errno != EINTR)
            fail("ppoll");
        if (fds[1].revents != 0)
            drain(c.out, r.out, &r.to_line, r.started_ns);
        if (fds[2].revents != 0)
            drain(c.err, r.err, nullptr, r.started_ns);
        exited = (fds[0].revents & POLLIN) != 0;
    }

    int status = 0;
    rusage usage{};
    if (wait4(c.pid, &status, 0, &usage) != c.pid)
        fail("wait4");
    r.to_exit = seconds_since(r.started_ns);
    c.pid = -1;
    r.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (WIFEXITED(status))
        r.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);

    // Whatever the child wrote before it ended is still there to read.
    for (pollfd p{c.out, POLLIN, 0}; c.out >= 0 && poll(&p, 1, 1000) > 0;)
        drain(c.out, r.out, &r.to_line, r.started_ns);
    for (pollfd p{c.err, POLLIN, 0}; c.err >= 0 && poll(&p, 1, 1000) > 0;)
        drain(c.err, r.err, nullptr, r.started_ns);

    std::ifstream log(c.log_path);
    for (std::string line; std::getline(log, line);)
        r.log.push_back(line);
    return r;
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
