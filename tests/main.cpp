// The suite's main: GoogleTest's, and the one way in which a test of the suite skips, which
// the scripts beside it share. A test that cannot run here says why on one line,
// "skipped: REASON", and exits 77, which CTest counts as skipped (SKIP_RETURN_CODE); make
// test lists each such test with its reason. Here the reason is GTEST_SKIP's message, and a
// run whose every test was skipped exits 77.

#include <gtest/gtest.h>

#include <cstdio>

namespace {

constexpr int skipped = 77;

// Prints the reason of each skip in the suite's one form.
class SkipReasons : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult &result) override
    {
        if (result.skipped())
            std::printf("skipped: %s\n", result.message());
    }
};

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest &tests = *testing::UnitTest::GetInstance();
    tests.listeners().Append(new SkipReasons);  // GoogleTest owns it from here
    const int status = RUN_ALL_TESTS();
    if (status == 0 && tests.test_to_run_count() > 0 && tests.skipped_test_count() == tests.test_to_run_count())
        return skipped;
    return status;
}
