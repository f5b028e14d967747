// Runs the real sigexit binary as a child process and reports what it did. The binary is the
// one built beside the harness, or the one that SIGEXIT_PROGRAM names.
#pragma once

#include "expected_line.hpp"

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// Where the child's standard output goes.
enum class Output {
    pipe,      // a pipe that the helper reads: stdio holds the line until exit
    terminal,  // a pseudo-terminal that the helper reads: the line comes at once
    dev_full,  // /dev/full: every write fails with ENOSPC
    closed,    // no standard output at all
};

// What the parent leaves of SIGUSR1 to the program, across fork and exec.
enum class Sigusr1 {
    untouched,       // the helper's own disposition and mask: caught nowhere, open
    blocked,         // blocked in the inherited signal mask
    ignored,         // ignored
    pending,         // blocked, and sent to the process (kill) before exec: pending for it
    pending_thread,  // blocked, and sent to the thread that execs (raise): pending for main
};

// A scheduling policy that the parent hands over, with its priority (sched_setscheduler).
struct Scheduling {
    int policy;    // SCHED_FIFO, SCHED_RR, ...
    int priority;  // 1 to 99 for a real-time policy, 0 otherwise
};

struct Options {
    std::string program = {};            // the binary; empty: SIGEXIT_PROGRAM's, or the one built here
    std::vector<std::string> args = {};  // after the program's name
    std::vector<std::string> env = {};   // NAME=VALUE; the child gets only these and the helper's own
    Output output = Output::pipe;
    std::vector<std::string> wrapper = {};  // a command to run the program under (valgrind ...)
    bool interpose = true;                  // preload the interposer and collect its log
    std::vector<std::string> faults = {};   // the interposer's faults, a row each: "delay:killer:300"
    std::string schedule = {};              // the file of steps that the interposer holds the run to
    double timeout = 15;                    // seconds; a child still running then is killed
    Sigusr1 sigusr1 = Sigusr1::untouched;
    std::optional<double> sigusr1_after = {};   // seconds after the start: send SIGUSR1 to the process
    std::optional<rlim_t> address_space = {};   // RLIMIT_AS, bytes
    std::optional<rlim_t> stack = {};           // RLIMIT_STACK, bytes: glibc's default thread stack size
    std::vector<int> cpus = {};                 // run on these CPUs alone; none: wherever the helper may
    std::optional<Scheduling> scheduling = {};  // the policy handed over; none: the helper's own
};

struct Result {
    std::string out;                              // standard output, byte for byte
    std::string err;                              // standard error
    std::optional<int> exit_status;               // set when the child exited
    int signal = 0;                               // the signal that ended it, if any
    bool timed_out = false;                       // still running at the timeout, killed by the helper
    double to_exit = 0;                           // seconds from start to exit
    std::optional<double> to_line;                // seconds from start to its first output byte
    double cpu = 0;                               // user + system seconds
    std::int64_t started_ns = 0;                  // CLOCK_MONOTONIC just before the fork: the start
    std::optional<std::int64_t> sigusr1_sent_ns;  // CLOCK_MONOTONIC just before SIGUSR1 was sent
    std::vector<std::string> log;                 // interposer events, one a line

    // Seconds from the first output byte to exit.
    [[nodiscard]] std::optional<double> line_to_exit() const;
};

// The normal run, as every tool that starts the program judges it: exactly the line on
// standard output, then exit status 0. Another program's line may be given (the benchmark's
// floor prints its own).
bool normal(const Result &r, const std::string &line = expected_line);

// How a run ended: "exit status 0", "killed by signal 11", or "still running at the time
// limit, killed".
std::string outcome(const Result &r);

// The binary that a run starts unless its options name another: SIGEXIT_PROGRAM's, if set
// (another build of the program, a deliberate break of it), or the one built here.
std::string program();

// A file of our own where TMPDIR says (/tmp without it), made empty; its path.
std::string temporary_file(const std::string &prefix);

// Starts the program and waits for it.
Result run(const Options &options = {});

// Runs every set of options, a batch of them at a time, each of a batch on a thread of its own
// (so that each one's SIGUSR1 goes out on time), and returns the results in order.
std::vector<Result> run_all(const std::vector<Options> &options, std::size_t batch);

}  // namespace harness
