// The suite's main: GoogleTest's, and the one way in which a test of the suite skips or says
// why it failed, which the scripts beside it share. A test that cannot run here says why on one line,
// "skipped: REASON", and exits 77, which CTest counts as skipped (SKIP_RETURN_CODE); make
// test lists each such test with its reason. Here the reason is GTEST_SKIP's message, and a
// run whose every test was skipped exits 77.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

constexpr int skipped = 77;

// A failure's message on one line. An assertion on a check of the suite's (support.hpp) says
// what it found in its own words, which are the reason, without GoogleTest's frame of them.
std::string reason(std::string message)
{
    const std::string opening = "Actual: false (";
    const std::string closing = ")\nExpected: true";
    const std::size_t from = message.find(opening);
    const std::size_t to = message.rfind(closing);
    if (message.starts_with("Value of: ") && from != std::string::npos && to != std::string::npos && from < to)
        message = message.substr(from + opening.size(), to - from - opening.size()) +
                  message.substr(to + closing.size());  // what SCOPED_TRACE adds, if anything
    std::replace(message.begin(), message.end(), '\n', ' ');
    return message;
}

// Prints the reason of each skip in the suite's one form, and at the end of a failed test,
// its first failure on one line, "failed: REASON", which make test lists beside its name.
class Reasons : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo & /*test*/) override { first_failure_.clear(); }

    void OnTestPartResult(const testing::TestPartResult &result) override
    {
        if (result.skipped())
            std::printf("skipped: %s\n", result.message());
        if (result.failed() && first_failure_.empty())
            first_failure_ = reason(result.message());
    }

    void OnTestEnd(const testing::TestInfo &test) override
    {
        if (test.result()->Failed())
            std::printf("failed: %s\n", first_failure_.empty() ? "(no reason given)" : first_failure_.c_str());
    }

    std::string first_failure_;
};

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest &tests = *testing::UnitTest::GetInstance();
    tests.listeners().Append(new Reasons);  // GoogleTest owns it from here
    const int status = RUN_ALL_TESTS();
    if (status == 0 && tests.test_to_run_count() > 0 && tests.skipped_test_count() == tests.test_to_run_count())
        return skipped;
    return status;
}
