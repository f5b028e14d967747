// Traced runs as text or JSON.

#include "report.hpp"

#include "json.hpp"
#include "stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>

namespace sigexit_trace {
using namespace harness;  // a run's words: its events, threads and stretches
namespace {

// A call that takes this long leaves a gap in the timeline, which its line explains.
constexpr std::int64_t slow_call_ns = 20000;

// The fields that an event's JSON holds as members of its own, not among its args.
constexpr const char *held_apart[] = {"function", "call_number", "sem", "target", "calendar_ns", "result"};

// An event as data: its kind and its fields under the log's keys, and its words.
void event_json(Json &j, const Trace &t, std::size_t i)
{
    const Event &e = t.timeline[i];
    j.object().key("us").value(us(e.ns), 3).key("thread").value(thread_name(e.thread)).key("sigusr1");
    // The tracer's own events have no signal mask to report, so they pass an empty optional where
    // print_timeline shows "-".
    j.value(e.thread == tracer ? std::optional<std::string>() : e.sigusr1_blocked ? "blocked" : "open");
    j.key("kind").value(e.kind());
    // Only an event that names a function gets these members. Within them, an absent field, a
    // target equal to tracer (no thread of the run) or a calendar time of 0 leaves its key out.
    if (e.has("function")) {
        j.key("function").value(e.function()).key("call_number").value(e.call_number());
        if (e.is(Kind::call))
            j.key("waits").value(e.waits);
        if (e.has("sem"))
            j.key("sem").value(e.field("sem"));
        if (e.target() != tracer)
            j.key("target").value(thread_name(e.target()));
        if (e.calendar_ns() != 0)
            j.key("calendar_ns").value(e.calendar_ns());
        if (e.failed)
            j.key("failed").value(true);
    }
    // The rest of the fields: a call's arguments, and the fields of each kind (args); a stuck
    // event's turns.T and inside.T as objects by thread (turns, inside).
    std::map<std::string, std::map<std::string, std::string>> objects;
    // The split is at the first dot: turns.killer = 3 becomes objects["turns"]["killer"] = "3",
    // while a key without a dot goes to args. A field that gets a member of its own above must
    // also be listed in held_apart, or it would appear a second time in args.
    for (const auto &[key, value] : e.fields) {
        const std::size_t dot = key.find('.');
        if (dot != std::string::npos)
            objects[key.substr(0, dot)][key.substr(dot + 1)] = value;
        else if (std::find(std::begin(held_apart), std::end(held_apart), key) == std::end(held_apart))
            objects["args"][key] = value;
    }
    // The maps are sorted, so objects and their members come out in key order whatever the order
    // of the fields. A group that got no field has no entry, so no empty args is written.
    for (const auto &[name, members] : objects) {
        j.key(name).object();
        for (const auto &[key, value] : members)
            j.key(key).value(value);
        j.end();
    }
    // The test is for presence, not for value: a result of 0 is written too.
    if (const auto result = e.result())
        j.key("result").value(*result);
    if (e.thread != tracer)
        j.key("in_handler").value(e.in_handler);
    // This end closes the object opened at the top, which leaves the writer inside the caller's
    // timeline array for the next event.
    j.key("event").value(describe(t, i)).end();
}

// Each stretch's figures over the runs that measured it, in microseconds, in the stretches' order.
std::vector<std::vector<double>> stretch_us(const std::vector<Trace> &runs)
{
    // Needs at least one run. The first run sets the number of lists and the others are matched by
    // position, so every run must hold the same stretches in the same order.
    std::vector<std::vector<double>> v(runs.front().stretches.size());
    for (const Trace &t : runs) {
        for (std::size_t i = 0; i < t.stretches.size(); ++i) {
            // A run that did not measure a stretch adds nothing, so the lists can differ in length
            // and one can be empty.
            if (const auto ns = t.stretches[i].ns)
                v[i].push_back(us(*ns));
        }
    }
    return v;
}

long normal_runs(const std::vector<Trace> &runs)
{
    return std::count_if(runs.begin(), runs.end(), [](const Trace &t) { return normal(t.run); });
}

}  // namespace

void print_timeline(std::ostream &os, const Trace &t)
{
    os << "sigexit under the tracer: " << outcome(t.run) << ", " << printed(t.run) << "\n\n";
    os << "          us  thread   SIGUSR1  event\n";
    for (std::size_t i = 0; i < t.timeline.size(); ++i) {
        const Event &e = t.timeline[i];
        const char *mask = e.thread == tracer ? "-" : e.sigusr1_blocked ? "blocked" : "open";
        // The columns take 12 + 2 + 8 + 1 + 8 + 1 = 32 characters, which is where "event" starts
        // in the heading above; change both together.
        char head[64];
        (void)std::snprintf(head, sizeof head, "%12.1f  %-8s %-8s ", us(e.ns), thread_name(e.thread), mask);
        os << head << describe(t, i);
        // A call marked as waiting gets no such note, however long it lasts. For others, 25000 ns
        // adds ", took 25.0 us" and 19999 ns adds nothing.
        if (e.is(Kind::call) && !e.waits && e.end_ns - e.ns >= slow_call_ns)
            os << ", took " << format("%.1f", us(e.end_ns - e.ns)) << " us";
        os << '\n';
    }
}

void print_stretches(std::ostream &os, const Trace &t)
{
    os << "\nwhere the time goes, measured (us):\n";
    for (const Stretch &s : t.stretches) {
        char row[128];
        (void)std::snprintf(row, sizeof row, "  %-48s %12s\n", s.name.c_str(),
                            s.ns ? format("%.1f", us(*s.ns)).c_str() : "-");
        os << row;
    }
}

void print_summary(std::ostream &os, const std::vector<Trace> &runs)
{
    os << runs.size() << " traced runs, " << normal_runs(runs) << " of them normal; microseconds\n\n";
    char row[160];
    (void)std::snprintf(row, sizeof row, "  %-48s %10s %10s %10s %10s %5s\n", "", "min", "median", "p95", "max",
                        "runs");
    os << row;
    const std::vector<std::vector<double>> values = stretch_us(runs);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // summarise reads the first and last value, so an empty list must not reach it; the zeros
        // of the empty Summary are never printed, since figure gives "-" instead. For 4, 1, 3, 2
        // the row shows min 1.0, median 2.5, p95 4.0 (rank 3.8 rounded up to 4), max 4.0 and 4
        // runs.
        const Summary s = values[i].empty() ? Summary{} : summarise(values[i]);
        const auto figure = [&](double v) { return values[i].empty() ? std::string("-") : format("%.1f", v); };
        (void)std::snprintf(row, sizeof row, "  %-48s %10s %10s %10s %10s %5zu\n",
                            runs.front().stretches[i].name.c_str(), figure(s.min).c_str(), figure(s.median).c_str(),
                            figure(s.p95).c_str(), figure(s.max).c_str(), values[i].size());
        os << row;
    }
}

void print_json(std::ostream &os, const std::vector<Trace> &runs)
{
    Json j(os);
    j.object();
    // The two shapes share the key stretches_us but not its contents: one number per stretch for a
    // single run, an object of figures per stretch for several. An empty vector would take the
    // second path, where stretch_us calls front(), so callers must pass at least one run.
    if (runs.size() == 1) {
        const Trace &t = runs.front();
        const Result &r = t.run;
        j.key("outcome").value(outcome(r)).key("exit_status").value(r.exit_status);
        // Signal number 0 stands for no signal and is passed as an empty optional.
        j.key("signal").value(r.signal != 0 ? std::optional(r.signal) : std::nullopt);
        j.key("timed_out").value(r.timed_out).key("failure_status").value(failure_status);
        j.key("output").value(r.out).key("error_output").value(r.err);
        j.key("normal").value(normal(r)).key("timeline").array();
        for (std::size_t i = 0; i < t.timeline.size(); ++i)
            event_json(j, t, i);
        // The first end closes the timeline array, so stretches_us becomes a member of the outer
        // object.
        j.end().key("stretches_us").object();
        // An unmeasured stretch keeps its key and passes NAN as its figure.
        for (const Stretch &s : t.stretches)
            j.key(s.key).value(s.ns ? us(*s.ns) : NAN, 3);
        j.end().end();
        return;
    }
    j.key("runs").value(runs.size()).key("normal_runs").value(normal_runs(runs)).key("stretches_us").object();
    const std::vector<std::vector<double>> values = stretch_us(runs);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The key is written before the check for values, so both branches below must write
        // exactly one value for it.
        j.key(runs.front().stretches[i].key);
        if (values[i].empty()) {
            j.null();
            continue;
        }
        // The inner runs counts the runs that measured this stretch, and can be smaller than the
        // outer runs.
        const Summary s = summarise(values[i]);
        j.object().key("min").value(s.min, 3).key("median").value(s.median, 3).key("p95").value(s.p95, 3);
        j.key("max").value(s.max, 3).key("runs").value(values[i].size()).end();
    }
    j.end().end();
}

}  // namespace sigexit_trace
