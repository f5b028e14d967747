// Many copies of the program at once: each one keeps to its own signal and its own line.

#include "expect.hpp"
#include "log_questions.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstddef>
#include <string>
#include <vector>

namespace sigexit_test {

using namespace harness;  // the runner and the words of its log

constexpr std::size_t copies = 24;

TEST(Concurrency, many_copies_at_once_each_signal_their_own_victim_and_print_their_line)
{
    const std::vector<Result> results =
        run_all(std::vector<Options>(copies, Options{.output = Output::terminal, .timeout = 30}), copies);

    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result &r = results[i];
        EXPECT_EQ(r.out, the_line) << "copy " << i;
        EXPECT_EQ(r.err, "") << "copy " << i;
        EXPECT_EQ(r.exit_status, 0) << "copy " << i;
        ASSERT_TRUE(r.to_line.has_value()) << "copy " << i;
        EXPECT_GE(*r.line_to_exit(), deadline_min) << "copy " << i;
        // Two dozen copies spin at once on purpose: a printer may wake late.
        EXPECT_LE(*r.line_to_exit(), deadline_max_loaded) << "copy " << i;

        // The killer sends to its own process's victim, and the handler runs there, once.
        const Log log = parse(r.log);
        const std::vector<Event> sends = calls_of(log, "pthread_kill");
        ASSERT_EQ(sends.size(), 1U) << "copy " << i;
        EXPECT_EQ(sends[0].field("thread"), "victim") << "copy " << i;
        EXPECT_EQ(result_of(log, "pthread_kill", 1), 0) << "copy " << i;
        EXPECT_EQ(handler_threads(log), (std::vector<int>{victim})) << "copy " << i;
    }
}

}  // namespace sigexit_test
