// Many copies of the program at once: each one keeps to its own signal and its own line.

#include "expect.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sigexit_test {

using namespace harness;  // the runner and the words of its log

constexpr int copies = 24;

TEST(Concurrency, many_copies_at_once_each_print_exactly_their_line)
{
    std::vector<Child> children;
    children.reserve(copies);
    for (int i = 0; i < copies; ++i)
        children.emplace_back(Options{.interpose = false, .timeout = 30});

    for (int i = 0; i < copies; ++i) {
        const Result r = children[static_cast<std::size_t>(i)].wait();
        EXPECT_EQ(r.out, the_line) << "copy " << i;
        EXPECT_EQ(r.err, "") << "copy " << i;
        EXPECT_EQ(r.exit_status, 0) << "copy " << i;
    }
}

}  // namespace sigexit_test
