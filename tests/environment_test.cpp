// The environments a parent can hand the program: an inherited signal mask or disposition,
// a SIGUSR1 pending or sent from outside, limits on memory and stacks, a busy processor, a
// real-time scheduling policy.
// Whatever the parent does, the handler runs on the victim alone.

#include "run.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace sigexit_test {

using namespace harness;  // the runner and the words of its log
namespace {

// A process that keeps one CPU busy for as long as it lives.
class BusyProcess {
  public:
    explicit BusyProcess(int cpu)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pid_ = fork();
        if (pid_ == 0) {
            (void)sched_setaffinity(0, sizeof set, &set);
            for (;;) {
                // spins until killed
            }
        }
    }
    ~BusyProcess()
    {
        if (pid_ > 0) {
            (void)kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
    }
    BusyProcess(const BusyProcess &) = delete;
    BusyProcess &operator=(const BusyProcess &) = delete;

  private:
    pid_t pid_ = -1;
};

// The CPUs that this process may run on, in order.
std::vector<int> allowed_cpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
        }
    }
    return cpus;
}

// What a run came to, in the terms the tests below judge it by.
enum class Outcome {
    normal,          // the line, exit 0, nothing on standard error
    setup_failed,    // exit 1, nothing on either stream
    lost_line,       // exit 1 after the line could not be written, nothing on standard error
    no_line,         // exit 1 after the printer gave up before the message came, nothing printed
    killed_by_usr1,  // ended by SIGUSR1's default action before main blocked it, nothing printed
    loader_failed,   // the dynamic loader could not map the program's libraries: before main
    exec_failed,     // the kernel could not map the program or its loader: SIGSEGV from execve
    other,
};

const char *name_of(Outcome o)
{
    switch (o) {
    case Outcome::normal:
        return "normal";
    case Outcome::setup_failed:
        return "setup_failed";
    case Outcome::lost_line:
        return "lost_line";
    case Outcome::no_line:
        return "no_line";
    case Outcome::killed_by_usr1:
        return "killed_by_usr1";
    case Outcome::loader_failed:
        return "loader_failed";
    case Outcome::exec_failed:
        return "exec_failed";
    case Outcome::other:
        break;
    }
    return "other";
}

Outcome outcome_of(const Result &r, Output output)
{
    if (r.exit_status == 127 && r.out.empty() &&
        r.err.find("error while loading shared libraries") != std::string::npos)
        return Outcome::loader_failed;
    if (r.timed_out || !r.err.empty())
        return Outcome::other;
    if (r.signal == SIGUSR1 && r.out.empty())
        return Outcome::killed_by_usr1;
    if (output != Output::dev_full && normal_run(r, untimed))
        return Outcome::normal;
    if (r.exit_status == 1 && r.out.empty() && r.to_exit < deadline_min)
        return Outcome::setup_failed;
    if (r.exit_status == 1 && r.out.empty())
        return output == Output::dev_full ? Outcome::lost_line : Outcome::no_line;
    return Outcome::other;
}

// When main had SIGUSR1 blocked: the time of the result of its first pthread_sigmask,
// which blocks it, or nothing if main never got that far.
std::optional<std::int64_t> main_blocked_sigusr1_at(const Log &log)
{
    const Event *e = done_of(log, "pthread_sigmask", 1);
    return e && e->thread == main_thread && e->result() == 0 ? std::optional(e->ns) : std::nullopt;
}

constexpr std::size_t batch = 12;  // runs at once: they spin only briefly, and mostly wait

}  // namespace

// Inherited state, one environment a row -------------------------------------------------

struct Environment {
    const char *name;
    Sigusr1 sigusr1 = Sigusr1::untouched;
    std::optional<rlim_t> stack = {};
    std::vector<std::string> faults = {};       // the interposer's
    std::size_t cpus = 0;                       // run on this many CPUs alone; 0: wherever
    bool busy_cpu = false;                      // a busy process shares the first of them
    std::optional<Scheduling> scheduling = {};  // the policy handed over
    bool handler_before_send = false;           // the victim takes a pending SIGUSR1 before the killer sends
};

class Environments : public testing::TestWithParam<Environment> {};

TEST_P(Environments, run_normally)
{
    const Environment &c = GetParam();
    const std::vector<int> allowed = allowed_cpus();
    if (allowed.size() < c.cpus)
        GTEST_SKIP() << "needs " << c.cpus << " CPUs, and this process may run on " << allowed.size();
    if (c.scheduling) {
        if (const int e = may_schedule(*c.scheduling); e != 0)
            GTEST_SKIP() << "this machine does not let a process take that policy: " << std::strerror(e);
    }
    std::optional<BusyProcess> busy;
    if (c.busy_cpu)
        busy.emplace(allowed.front());
    Options o{.output = Output::terminal,
              .faults = c.faults,
              .sigusr1 = c.sigusr1,
              .stack = c.stack,
              .cpus = std::vector<int>(allowed.begin(), allowed.begin() + static_cast<long>(c.cpus)),
              .scheduling = c.scheduling};
    const Result r = run(o);

    // Sharing its only CPU with a busy process, the printer may wake late from its wait.
    EXPECT_TRUE(
        normal_run(r, {.line_within = std::nullopt, .exit_max = c.busy_cpu ? deadline_max_loaded : deadline_max}));
    const Log log = parse(r.log);
    EXPECT_EQ(handler_threads(log), (std::vector<int>{victim}));
    EXPECT_EQ(exits(log), normal_exits);
    if (c.handler_before_send) {
        const long handler = position_of(log, [](const Event &e) { return e.is(Kind::handler); });
        const long send = position_of(log, [](const Event &e) { return e.is(Kind::call, "pthread_kill"); });
        EXPECT_LT(handler, send) << "the pending signal was not what ended the victim";
        // The victim has ended but is not yet joined: its identifier is still valid.
        EXPECT_EQ(result_of(log, "pthread_kill", 1), 0);
    }
}

constexpr rlim_t mib = rlim_t{1024} * 1024;

INSTANTIATE_TEST_SUITE_P(
    , Environments,
    testing::Values(Environment{.name = "sigusr1_blocked_in_the_inherited_mask", .sigusr1 = Sigusr1::blocked},
                    Environment{.name = "sigusr1_ignored_by_the_parent", .sigusr1 = Sigusr1::ignored},
                    // Taken by the victim as it opens SIGUSR1; the killer's send then finds it gone.
                    Environment{.name = "sigusr1_pending_for_the_process", .sigusr1 = Sigusr1::pending},
                    // Pending for main alone, which never opens SIGUSR1: it changes nothing.
                    Environment{.name = "sigusr1_pending_for_the_thread_that_execs",
                                .sigusr1 = Sigusr1::pending_thread},
                    // Thread stacks too big for glibc's cache of them are unmapped at the join,
                    // and with them the thread's identifier: the killer sends to a victim that has
                    // ended but, joined after the killer, still exists.
                    Environment{.name = "sigusr1_pending_killer_late_stacks_of_64_mib",
                                .sigusr1 = Sigusr1::pending,
                                .stack = 64 * mib,
                                .faults = {"delay:killer:300"},
                                .handler_before_send = true},
                    Environment{.name = "one_cpu_shared_with_a_busy_process", .cpus = 1, .busy_cpu = true},
                    // Every thread inherits the policy; the victim leaves it for SCHED_OTHER
                    // before it spins, so on one CPU the others still run when they are ready.
                    Environment{.name = "sched_fifo_on_one_cpu", .cpus = 1, .scheduling = Scheduling{SCHED_FIFO, 10}},
                    Environment{.name = "sched_fifo_on_two_cpus", .cpus = 2, .scheduling = Scheduling{SCHED_FIFO, 10}},
                    Environment{.name = "sched_rr_on_one_cpu", .cpus = 1, .scheduling = Scheduling{SCHED_RR, 10}},
                    Environment{.name = "sched_fifo_at_the_highest_priority_on_one_cpu",
                                .cpus = 1,
                                .scheduling = Scheduling{SCHED_FIFO, sched_get_priority_max(SCHED_FIFO)}}),
    CaseName());

// A real-time run that something stops ---------------------------------------------------

struct RealTimeRun {
    const char *name;
    std::vector<std::string> wrapper = {};  // the program runs under it; it needs its tool
    std::vector<std::string> faults = {};   // the interposer's (it is loaded only with some)
    bool policy_in_wrapper = false;         // the wrapper itself takes SCHED_FIFO (with chrt), not its parent
    Outcome outcome = Outcome::normal;
};

class RealTimeRuns : public testing::TestWithParam<RealTimeRun> {};

// Under SCHED_FIFO on one CPU, a victim that kept the real-time class would spin at the
// killer's priority and hold the CPU against it whenever the killer is stopped (a tracer
// stops it at each call) or the victim's yield is refused: the run never ended. The
// victim leaves the class before it spins, and each run ends as the row says.
TEST_P(RealTimeRuns, end_on_one_cpu_under_sched_fifo)
{
    const RealTimeRun &c = GetParam();
    if (const int e = may_schedule(sched_fifo); e != 0)
        GTEST_SKIP() << "this machine does not let a process take SCHED_FIFO: " << std::strerror(e);
    std::vector<std::string> wrapper = c.wrapper;
    if (!wrapper.empty() && wrapper[0] == "strace") {
        if (std::string(STRACE_PATH).empty())
            FAIL() << "strace not found: apt-get install strace";
        wrapper[0] = STRACE_PATH;
    }
    std::replace(wrapper.begin(), wrapper.end(), std::string("chrt"), std::string(CHRT_PATH));
    if (std::find(wrapper.begin(), wrapper.end(), "") != wrapper.end())
        FAIL() << "chrt not found: apt-get install util-linux";
    if (!wrapper.empty() && wrapper[0] == "deny") {
        if (deny_path.empty())
            GTEST_SKIP() << "a seccomp filter here would judge the emulator's system calls, not the program's";
        wrapper[0] = deny_path;
    }
    Options o{.wrapper = wrapper,
              .interpose = !c.faults.empty(),
              .faults = c.faults,
              .timeout = 15,
              .cpus = {allowed_cpus().front()},
              .scheduling = c.policy_in_wrapper ? std::nullopt : std::optional(sched_fifo)};
#if defined(SIGEXIT_SANITIZE)
    // LeakSanitizer's check at exit stops the threads with ptrace, which a tracer already
    // holds, and waits for them with sched_yield, which a row refuses: it is left out here,
    // and AddressSanitizer's checks stay. (The first of two same-named variables is the one
    // that the program reads: the suite's own ASAN_OPTIONS come after the options' env.)
    o.env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0:exitcode=86:detect_leaks=0");
#endif
    const Result r = run(o);
    if (r.err.starts_with(no_filter))
        GTEST_SKIP() << r.err;

    // strace writes its report to a file, and slows every call: the times are not judged.
    // The output first: a run that printed another line says so, beside the expected one.
    ASSERT_TRUE(output_is(r, c.outcome == Outcome::normal ? the_line : ""));
    EXPECT_EQ(std::string(name_of(outcome_of(r, Output::pipe))), name_of(c.outcome)) << summary(r);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(, RealTimeRuns, testing::Values(
    // strace from the start, at the parent's policy, runs chrt, which gives the program
    // SCHED_FIFO: strace stops the killer between its wake and its send.
    RealTimeRun{.name = "strace_from_the_start",
                .wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "chrt", "-f", "10"},
                .policy_in_wrapper = true},
    // strace itself under SCHED_FIFO, beside the program on its CPU.
    RealTimeRun{.name = "strace_under_sched_fifo", .wrapper = {"strace", "-f", "-qq", "-o", "/dev/null"}},
    RealTimeRun{.name = "sched_yield_fails", .faults = {"fail:sched_yield:1"}},
    RealTimeRun{.name = "sched_yield_refused_by_seccomp", .wrapper = {"deny", "sched_yield"}},
    // The victim ends at once, outside any handler: the killer's send finds it gone and
    // returns 0, and the printer gives up after its wait, with nothing printed.
    RealTimeRun{.name = "victim_cannot_leave_the_real_time_class", .wrapper = {"deny", "sched_setscheduler"},
                .outcome = Outcome::no_line}),
    CaseName());
// clang-format on

// A starved run -----------------------------------------------------------------------

// Under SCHED_IDLE, on one CPU that busy processes share, the program's threads run only now
// and then, and the printer's two seconds may pass before the message comes (with 8 busy
// processes they did in every run measured: nothing printed, the exit 12 to 24 s after the
// start). Either way the status tells: the line and 0, or nothing and 1.
TEST(Starvation, ends_with_the_line_and_0_or_nothing_and_1)
{
#if defined(SIGEXIT_EMULATED)
    GTEST_SKIP() << "under qemu-user a starved run did not end within the 90 s that this test gives it";
#else
    const int cpu = allowed_cpus().front();
    std::optional<BusyProcess> busy[8];
    for (std::optional<BusyProcess> &b : busy)
        b.emplace(cpu);
    const Result r =
        run({.output = Output::terminal, .timeout = 90, .cpus = {cpu}, .scheduling = Scheduling{SCHED_IDLE, 0}});

    ASSERT_TRUE(printed_the_line_or_nothing(r));
    const Outcome o = outcome_of(r, Output::terminal);
    EXPECT_TRUE(o == Outcome::normal || o == Outcome::no_line) << name_of(o) << ", " << summary(r);
#endif
}

// A SIGUSR1 from outside, at any moment ------------------------------------------------

struct OutsideSignal {
    const char *name;
    Output output;
    Outcome completed;  // what a run must come to once main has blocked SIGUSR1
};

class OutsideSignals : public testing::TestWithParam<OutsideSignal> {};

// Sent before main has blocked it, the signal may end the process by its default action.
// Once main has blocked it (the log tells when), it either ends the victim early, which
// prints the line once, or stays pending until the process exits: the run comes to what it
// would have come to without the signal. No run hangs, prints two lines or a torn one, or
// skips its final status.
TEST_P(OutsideSignals, kill_only_before_main_blocks_them)
{
    const OutsideSignal &c = GetParam();
    std::vector<double> delays;  // seconds after the start
    for (int tenth_ms = 0; tenth_ms <= 30; ++tenth_ms)
        delays.push_back(tenth_ms * 1e-4);
    delays.insert(delays.end(), {0.005, 0.02, 0.1, 1.0, 1.9});  // the spin, then after the line
    constexpr int repeats = 2;
    std::vector<Options> options;
    for (int i = 0; i < repeats; ++i) {
        std::transform(delays.begin(), delays.end(), std::back_inserter(options),
                       [&](double d) { return Options{.output = c.output, .timeout = 10, .sigusr1_after = d}; });
    }

    const std::vector<Result> results = run_all(options, batch);
    int after_block = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result &r = results[i];
        ASSERT_TRUE(printed_the_line_or_nothing(r));
        const Outcome o = outcome_of(r, c.output);
        ASSERT_TRUE(r.sigusr1_sent_ns.has_value()) << "SIGUSR1 was never sent: " << summary(r);
        const std::optional<std::int64_t> blocked = main_blocked_sigusr1_at(parse(r.log));
        const bool sent_after_block = blocked && *r.sigusr1_sent_ns > *blocked;
        after_block += sent_after_block ? 1 : 0;
        const std::string when = "SIGUSR1 after " + std::to_string(*options[i].sigusr1_after * 1e3) + " ms, " +
                                 (sent_after_block ? "after" : "before") + " main blocked it: ";
        if (sent_after_block)
            EXPECT_EQ(std::string(name_of(o)), name_of(c.completed)) << when << summary(r);
        else
            EXPECT_TRUE(o == c.completed || o == Outcome::killed_by_usr1) << when << name_of(o) << ", " << summary(r);
    }
    // The sweep reaches past main's start: at least the signals sent at 1 s and at 1.9 s, as
    // the log tells, came once main had blocked SIGUSR1 (under emulation the start is slow).
    EXPECT_GE(after_block, repeats * 2);
}

INSTANTIATE_TEST_SUITE_P(, OutsideSignals,
                         testing::Values(OutsideSignal{"output_on_a_pipe", Output::pipe, Outcome::normal},
                                         OutsideSignal{"output_on_a_full_device", Output::dev_full,
                                                       Outcome::lost_line}),
                         CaseName());

// Limits on the address space ------------------------------------------------------------

// Whether, under this limit, the kernel itself fails to exec the program: past the point
// of no return, execve cannot map it or its loader, and the kernel kills the process with
// SIGSEGV before any of its code runs. strace watches a shell that sets the limit and execs.
bool exec_fails_under(rlim_t limit)
{
    if (std::string(STRACE_PATH).empty()) {
        ADD_FAILURE() << "strace not found: apt-get install strace";
        return false;
    }
    const std::string kib = std::to_string(limit / 1024);
    const Result r = run({.wrapper = {STRACE_PATH, "-f", "-qq", "-e", "trace=execve", "/bin/sh", "-c",
                                      "ulimit -v " + kib + " && exec \"$0\""},
                          .interpose = false,
                          .timeout = 10});
    return r.err.find(" = -1 ENOMEM") != std::string::npos &&
           r.err.find("+++ killed by SIGSEGV +++") != std::string::npos;
}

TEST(AddressSpaceLimits, swept_around_thread_starts_exit_1_or_run_normally)
{
#if defined(SIGEXIT_SANITIZE)
    GTEST_SKIP() << "a sanitizer build reserves more address space than any limit here allows";
#elif defined(SIGEXIT_EMULATED)
    GTEST_SKIP() << "qemu-user reserves the guest's address space itself: a limit would measure the emulator";
#else
    constexpr rlim_t page = 4096;
    const auto limited = [](rlim_t limit) {
        return Options{.output = Output::terminal, .interpose = false, .timeout = 10, .address_space = limit};
    };
    const auto run_under = [&](const std::vector<rlim_t> &limits) {
        std::vector<Options> options(limits.size());
        std::transform(limits.begin(), limits.end(), options.begin(), limited);
        return run_all(options, batch);
    };
    const auto normal = [](const Result &r) { return outcome_of(r, Output::terminal) == Outcome::normal; };

    // The smallest limit under which the program runs normally, found by splitting the
    // range into a batch of probes at a time.
    rlim_t fails = 0;
    rlim_t runs = 1024 * mib;
    const Result plenty = run(limited(runs));
    ASSERT_TRUE(normal_run(plenty, untimed)) << "with 1 GiB of address space, which is plenty";
    while (runs - fails > page) {
        std::vector<rlim_t> probes;
        for (std::size_t i = 1; i <= batch; ++i) {
            const rlim_t p = (fails + (runs - fails) * i / (batch + 1)) / page * page;
            if (p > fails && p < runs && (probes.empty() || probes.back() != p))
                probes.push_back(p);
        }
        if (probes.empty())
            break;
        const std::vector<Result> results = run_under(probes);
        for (std::size_t i = 0; i < probes.size(); ++i) {
            ASSERT_TRUE(printed_the_line_or_nothing(results[i])) << "limit " << probes[i] << " bytes";
            if (normal(results[i])) {
                runs = probes[i];
                break;
            }
            fails = probes[i];
        }
    }
    const rlim_t boundary = runs;

    // Across the three thread stacks below the boundary, a page at a time near it, and
    // a little above it.
    rlim_t stack = 8 * mib;
    if (rlimit l{}; getrlimit(RLIMIT_STACK, &l) == 0 && l.rlim_cur != RLIM_INFINITY)
        stack = l.rlim_cur;
    std::vector<rlim_t> limits;
    for (rlim_t below = 4 * stack; below > 64 * page; below -= stack / 8) {
        if (below < boundary)
            limits.push_back(boundary - below);
    }
    for (rlim_t p = 0; p < 64; ++p)
        limits.push_back(boundary - 48 * page + p * page);

    const std::vector<Result> results = run_under(limits);
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(printed_the_line_or_nothing(results[i])) << "limit " << limits[i] << " bytes";
        Outcome o = outcome_of(results[i], Output::terminal);
        // A program as small as a musl build fits so tight a limit that exec, not the loader,
        // is the first to fail; a SIGSEGV with nothing written is that, or a fault.
        if (o == Outcome::other && results[i].signal == SIGSEGV && results[i].out.empty() && results[i].err.empty() &&
            exec_fails_under(limits[i]))
            o = Outcome::exec_failed;
        EXPECT_TRUE(o == Outcome::normal || o == Outcome::setup_failed || o == Outcome::loader_failed ||
                    o == Outcome::exec_failed)
            << "limit " << limits[i] << " bytes (boundary " << boundary << "): " << summary(results[i]);
        if (o == Outcome::setup_failed) {
            EXPECT_LT(results[i].to_exit, at_once) << "limit " << limits[i];
        }
        EXPECT_EQ(o == Outcome::normal, limits[i] >= boundary) << "limit " << limits[i] << ", boundary " << boundary;
    }
#endif
}

}  // namespace sigexit_test
