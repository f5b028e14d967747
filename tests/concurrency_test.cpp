// Many copies of the program at once: each one keeps to its own signal and its own line.

#include "run.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstddef>
#include <string>
#include <vector>

namespace sigexit_test {

using namespace harness;  // the runner and the words of its log

constexpr std::size_t copies = 24;

TEST(Concurrency, copies_each_signal_their_own_victim_and_print_their_line)
{
    const std::vector<Result> results =
        run_all(std::vector<Options>(copies, Options{.output = Output::terminal, .timeout = 30}), copies);

    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result &r = results[i];
        // From the line to the exit, as the process itself saw them: with two dozen copies
        // on the machine, the helper may read a line late. They spin at once on purpose, so a
        // printer may wake late too: the loaded bound.
        EXPECT_TRUE(normal_run(r, untimed)) << "copy " << i;
        const Log log = parse(r.log);
        const std::vector<Event> printed = events_of(log, Kind::puts);
        const std::vector<Event> end = events_of(log, Kind::end);
        ASSERT_EQ(printed.size(), 1U) << "copy " << i;
        ASSERT_EQ(end.size(), 1U) << "copy " << i;
        const double line_to_exit = static_cast<double>(end[0].ns - printed[0].ns) / 1e9;
        EXPECT_GE(line_to_exit, deadline_min) << "copy " << i;
        EXPECT_LE(line_to_exit, deadline_max_loaded) << "copy " << i;

        // The killer sends to its own process's victim, and the handler runs there, once.
        const std::vector<Event> sends = calls_of(log, "pthread_kill");
        ASSERT_EQ(sends.size(), 1U) << "copy " << i;
        EXPECT_EQ(sends[0].field("target"), "victim") << "copy " << i;
        EXPECT_EQ(result_of(log, "pthread_kill", 1), 0) << "copy " << i;
        EXPECT_EQ(handler_threads(log), (std::vector<int>{victim})) << "copy " << i;
    }
}

}  // namespace sigexit_test
