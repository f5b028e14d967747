// The normal run under valgrind's memory checker and its thread-error detector.

#include "run.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sigexit_test {

using namespace harness;  // the runner and the words of its log

struct Tool {
    const char *name;
    std::vector<std::string> options;
    bool suppresses = false;  // the options name a suppression file, which must have hidden something
};

class Valgrind : public testing::TestWithParam<Tool> {};

TEST_P(Valgrind, finds_no_error_in_a_normal_run)
{
#if defined(SIGEXIT_EMULATED)
    GTEST_SKIP() << "the host's valgrind cannot run a program built for another processor";
#elif defined(SIGEXIT_SANITIZE)
    GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
#else
    if (std::string(VALGRIND_PATH).empty())
        FAIL() << "valgrind not found: apt-get install valgrind";
#if defined(SIGEXIT_MUSL)
    // Its preloaded library loads, but in a normal run valgrind 3.19's helgrind reported 35
    // errors from 32 contexts on musl 1.2.3: 25 on data inside musl's libc.so, 7 on the
    // program's own data (print_buffer, line_printed, victim_id).
    if (std::string(GetParam().name) == "helgrind")
        GTEST_SKIP() << "helgrind reports races inside musl's own libc.so, which no suppression here covers";
#endif
    std::vector<std::string> wrapper = {VALGRIND_PATH, std::string("--tool=") + GetParam().name, "--error-exitcode=99",
                                        // The default scheduler can starve the printer past its deadline.
                                        "--fair-sched=yes"};
    wrapper.insert(wrapper.end(), GetParam().options.begin(), GetParam().options.end());
    const Result r = run({.output = Output::pipe, .wrapper = wrapper, .interpose = false, .timeout = 60});
    // memcheck must redirect functions of the dynamic loader, which it finds only in the
    // loader's debugging symbols; Debian ships them for the host's own architecture alone.
    if (r.err.find("Fatal error at startup: a function redirection") != std::string::npos)
        GTEST_SKIP() << "valgrind cannot start here without the C library's debugging symbols for this target";
    // Debian builds each tool's preloaded part against glibc, with glibc's checked functions.
    if (r.err.find("Error relocating") != std::string::npos && r.err.find("vgpreload_") != std::string::npos)
        GTEST_SKIP() << "this valgrind tool's preloaded library needs glibc and cannot load into a musl program";
    // On i386, valgrind 3.19's helgrind fails an assertion of its own (hg_main.c, in its
    // handling of a client request) during a normal run, and ends the program.
    if (r.err.find("Helgrind: hg_main.c:") != std::string::npos && r.err.find("Assertion") != std::string::npos)
        GTEST_SKIP() << "helgrind failed an assertion of its own on this target, before any report";

    // The printer still waits its two seconds after the line. The tool's own work at the
    // exit (memcheck's leak search, say) comes on top, so the upper bound is a loaded one;
    // the tool's report is on standard error.
    EXPECT_TRUE(normal_run(r, {.line_within = std::nullopt, .exit_max = deadline_max_loaded, .quiet = false}));
    EXPECT_NE(r.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << r.err;
    if (GetParam().suppresses) {
        EXPECT_EQ(r.err.find("(suppressed: 0 from 0)"), std::string::npos)
            << "the suppressions hid nothing: the tool now sees the hand-off, and the file can go. " << r.err;
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(, Valgrind,
                         testing::Values(Tool{"memcheck", {"--leak-check=full", "--errors-for-leak-kinds=definite"}},
                                         Tool{"drd", {}},
                                         // valgrind 3.19's helgrind does not see sem_timedwait take the
                                         // message that the handler posted (helgrind.supp).
                                         Tool{"helgrind", {"--suppressions=" HELGRIND_SUPPRESSIONS}, true}),
                         CaseName());

}  // namespace sigexit_test
