// Runs sigexit under the interposer and shows what its four threads did: `make trace`.
// What it prints, and its options, are its --help (help below).

#include "interpose.hpp"
#include "options.hpp"
#include "report.hpp"
#include "stats.hpp"

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

// Turns the command line and the environment into a single set of options, runs the program with
// it as often as asked, and keeps one trace per run in the order of the runs. Options are checked
// and the picture file is opened before the first run, so a bad request costs no run. The report
// is then chosen from the traces, and the picture is drawn from the first. The exit status tells
// of the tracer's own success: a traced program that fails still gives 0, while an exception from
// a run or an unwritable picture gives 1.
int main(int argc, char *argv[])
{
    const char *usage = "sigexit_trace [--runs N] [--json] [--svg FILE] [--sigusr1 MODE] [--send-sigusr1 SECONDS] "
                        "[--stdout MODE]";
    std::string help = R"(Runs sigexit once under the interposer and shows what its four threads did: its timeline,
every event of every thread with the time since the start and whether SIGUSR1 was blocked,
then the stretches of the run, measured.

  --runs N                run N times (1 to 10000) and give each stretch's min, median, p95
                          and max instead
  --json                  the same, as JSON
  --svg FILE              also draw the (first) run in FILE, one lane per thread
  --sigusr1 MODE          hand the program SIGUSR1 as a parent may: untouched (the default),
                          blocked, ignored, pending (blocked and sent to the process) or
                          pending-thread (blocked and raised in the thread that execs)
  --send-sigusr1 SECONDS  send SIGUSR1 to the process that long after the start
  --stdout MODE           the program's standard output, which the tracer reads: terminal (a
                          pseudo-terminal, the default), pipe, or full (/dev/full, where
                          every write fails with ENOSPC)
  --help                  this text

The interposer's settings that perturb a run, if set, are handed on to it (see
interposer/interpose.hpp), so that a failure, or a run in a given order, can be traced too:
%s
SIGEXIT_PROGRAM, if set, is the program run in place of the one built beside the tracer.
)";
    // Those settings, and the faults, from the interposer's tables.
    std::string settings = std::string(interpose::setting_names[interpose::setting_faults]) +
                           "=ROW,...  injects a fault for each row, one of\n";
    for (const interpose::FaultKindRow &k : interpose::fault_kinds) {
        // The colon appears only for a fault that takes words. Rows are padded to 16 columns, or
        // by one space when longer: 9 characters grow to 16, 20 grow to 21, so the description
        // never touches the row.
        std::string row = std::string(k.name) + (k.words[0] != '\0' ? ":" : "") + k.words;
        row.resize(std::max<std::size_t>(row.size() + 1, 16), ' ');
        settings += "  " + row + k.what + "\n";
    }
    settings += std::string(interpose::setting_names[interpose::setting_schedule]) +
                "=FILE  holds the run to the order of events in FILE";
    // The help text must keep its %s: without it find returns npos and replace throws, outside the
    // try below.
    help.replace(help.find("%s"), 2, settings);
    bool json = false;
    std::string runs_text = "1";
    std::string svg_path;
    std::string sigusr1 = "untouched";
    std::string send_after;
    std::string stdout_mode = "terminal";
    // The initial values above serve as the defaults; an empty svg_path or send_after means that
    // the option was not given.
    harness::parse_options(argc, argv, usage, help.c_str(),
                           {{"--json", &json},
                            {"--runs", nullptr, &runs_text},
                            {"--svg", nullptr, &svg_path},
                            {"--sigusr1", nullptr, &sigusr1},
                            {"--send-sigusr1", nullptr, &send_after},
                            {"--stdout", nullptr, &stdout_mode}});
    // The upper bound keeps the cast to int in range, and the lower one ensures that
    // traces.front() has an element.
    const auto runs = static_cast<int>(harness::parse_number(runs_text, 1, 10000, true, usage));
    using harness::Sigusr1;
    const std::map<std::string, Sigusr1> modes = {{"untouched", Sigusr1::untouched},
                                                  {"blocked", Sigusr1::blocked},
                                                  {"ignored", Sigusr1::ignored},
                                                  {"pending", Sigusr1::pending},
                                                  {"pending-thread", Sigusr1::pending_thread}};
    const std::map<std::string, harness::Output> outputs = {
        {"terminal", harness::Output::terminal}, {"pipe", harness::Output::pipe}, {"full", harness::Output::dev_full}};
    // Checked before the lookups, since at() throws for an unknown name.
    if (!modes.contains(sigusr1) || !outputs.contains(stdout_mode))
        harness::usage_error(usage);
    harness::Options options;
    options.sigusr1 = modes.at(sigusr1);
    options.output = outputs.at(stdout_mode);
    // Tested as text, so that "0" still asks for a signal, at once, and differs from no option.
    if (!send_after.empty())
        options.sigusr1_after = harness::parse_number(send_after, 0, DBL_MAX, false, usage);

    const auto cannot_write = [&] {
        std::cerr << "sigexit_trace: cannot write " << svg_path << '\n';
        return 1;
    };
    // Opened before the runs, so that a picture that cannot be written fails at once.
    std::ofstream svg;
    // Opening empties an existing FILE, which stays empty if a run then throws.
    if (!svg_path.empty())
        svg.open(svg_path);
    if (!svg_path.empty() && !svg)
        return cannot_write();

    // Every variable for the interposer but the log, which the harness sets: one that is no
    // setting is for the interposer to refuse.
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string variable = *e;
        if (variable.starts_with(interpose::setting_prefix) &&
            !variable.starts_with(std::string(interpose::setting_names[interpose::setting_log]) + "="))
            options.env.push_back(variable);
    }

    std::vector<harness::Trace> traces;
    try {
        for (int i = 0; i < runs; ++i) {
            if (runs > 1)
                harness::progress("run", i + 1, runs);
            const harness::Result r = harness::run(options);
            std::cerr << r.err;  // the program's, and the interposer's refusal of a setting
            traces.push_back(harness::trace_of(r));
        }
    } catch (const std::exception &e) {
        // One failed run ends the whole series: if the 12th of 20 throws, the 11 traces before it
        // are dropped and no report is printed.
        std::cerr << "sigexit_trace: " << e.what() << '\n';
        return 1;
    }

    // Tested before the count, so --json holds for one run and for many.
    if (json) {
        sigexit_trace::print_json(std::cout, traces);
    } else if (runs == 1) {
        sigexit_trace::print_timeline(std::cout, traces.front());
        sigexit_trace::print_stretches(std::cout, traces.front());
    } else {
        sigexit_trace::print_summary(std::cout, traces);
    }

    // The flush brings out a late write error, such as a full disk, while the stream can still be
    // tested; left to the destructor, it would go unnoticed. The report is already printed by
    // then.
    if (svg.is_open() && !(svg << sigexit_trace::svg(traces.front()) << std::flush))
        return cannot_write();
    return 0;
}
