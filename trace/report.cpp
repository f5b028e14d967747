// Prints traced runs as text or JSON.

#include "report.hpp"

#include "describe.hpp"
#include "json.hpp"
#include "stats.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>

namespace sigexit_trace {
namespace {

// A call that takes this long leaves a gap in the timeline, which its line explains.
constexpr std::int64_t slow_call_ns = 20000;

using harness::json_string;

// Strings by name, as a JSON object.
void object(std::ostream &os, const std::map<std::string, std::string> &m)
{
    os << "{";
    for (auto a = m.begin(); a != m.end(); ++a)
        os << (a == m.begin() ? "" : ", ") << json_string(a->first) << ": " << json_string(a->second);
    os << "}";
}

// The fields that an event's JSON holds as members of its own, not among its args.
bool held_apart(const std::string &key)
{
    return key == "function" || key == "call_number" || key == "sem" || key == "target" || key == "calendar_ns" ||
           key == "result";
}

}  // namespace

void print_timeline(std::ostream &os, const Trace &t)
{
    os << "sigexit under the tracer: " << outcome(t) << ", " << printed(t) << "\n\n";
    os << "          us  thread   SIGUSR1  event\n";
    for (std::size_t i = 0; i < t.timeline.size(); ++i) {
        const Event &e = t.timeline[i];
        const char *mask = e.thread == tracer ? "-" : e.sigusr1_blocked ? "blocked" : "open";
        char head[64];
        (void)std::snprintf(head, sizeof head, "%12.1f  %-8s %-8s ", us(e.ns), thread_name(e.thread), mask);
        os << head << describe(t, i);
        // A call that took long enough to leave a gap in the timeline says so.
        if (e.is(Kind::call) && !e.waits && e.end_ns - e.ns >= slow_call_ns)
            os << ", took " << format("%.1f", us(e.end_ns - e.ns)) << " us";
        os << '\n';
    }
}

void print_stretches(std::ostream &os, const Trace &t)
{
    os << "\nwhere the time goes, measured (us):\n";
    for (const Stretch &s : t.stretches) {
        const auto ns = t.ns(s);
        char row[128];
        (void)std::snprintf(row, sizeof row, "  %-48s %12s\n", s.name.c_str(),
                            ns ? format("%.1f", us(*ns)).c_str() : "-");
        os << row;
    }
}

void print_summary(std::ostream &os, const std::vector<Trace> &runs)
{
    const auto normal = std::count_if(runs.begin(), runs.end(), [](const Trace &t) { return t.normal; });
    os << runs.size() << " traced runs, " << normal << " of them normal; microseconds\n\n";
    char row[160];
    (void)std::snprintf(row, sizeof row, "  %-48s %10s %10s %10s %10s %5s\n", "", "min", "median", "p95", "max",
                        "runs");
    os << row;
    const std::vector<std::vector<double>> values = stretch_us(runs);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string &name = runs.front().stretches[i].name;
        if (values[i].empty()) {
            (void)std::snprintf(row, sizeof row, "  %-48s %10s %10s %10s %10s %5d\n", name.c_str(), "-", "-", "-", "-",
                                0);
        } else {
            const harness::Summary s = harness::summarise(values[i]);
            (void)std::snprintf(row, sizeof row, "  %-48s %10.1f %10.1f %10.1f %10.1f %5zu\n", name.c_str(), s.min,
                                s.median, s.p95, s.max, values[i].size());
        }
        os << row;
    }
}

void print_json(std::ostream &os, const std::vector<Trace> &runs)
{
    if (runs.size() == 1) {
        const Trace &t = runs.front();
        os << "{\n  \"outcome\": " << json_string(outcome(t))
           << ",\n  \"exit_status\": " << (t.exit_status ? std::to_string(*t.exit_status) : "null")
           << ",\n  \"signal\": " << (t.signal != 0 ? std::to_string(t.signal) : "null")
           << ",\n  \"timed_out\": " << (t.timed_out ? "true" : "false")
           << ",\n  \"failure_status\": " << harness::failure_status << ",\n  \"output\": " << json_string(t.out)
           << ",\n  \"error_output\": " << json_string(t.err) << ",\n  \"normal\": " << (t.normal ? "true" : "false")
           << ",\n  \"timeline\": [\n";
        for (std::size_t i = 0; i < t.timeline.size(); ++i) {
            const Event &e = t.timeline[i];
            os << "    {\"us\": " << format("%.3f", us(e.ns)) << ", \"thread\": " << json_string(thread_name(e.thread))
               << ", \"sigusr1\": "
               << (e.thread == tracer  ? "null"
                   : e.sigusr1_blocked ? "\"blocked\""
                                       : "\"open\"")
               << ", \"kind\": " << json_string(e.kind());
            if (e.has("function")) {
                os << ", \"function\": " << json_string(e.function()) << ", \"call_number\": " << e.call_number();
                if (e.is(Kind::call))
                    os << ", \"waits\": " << (e.waits ? "true" : "false");
                if (e.has("sem"))
                    os << ", \"sem\": " << json_string(e.field("sem"));
                if (e.target() != tracer)
                    os << ", \"target\": " << json_string(thread_name(e.target()));
                if (e.calendar_ns() != 0)
                    os << ", \"calendar_ns\": " << e.calendar_ns();
                if (e.failed)
                    os << ", \"failed\": true";
            }
            // The rest of the fields: a call's arguments, and the fields of each kind (args);
            // a stuck event's turns.T and inside.T as objects by thread (turns, inside).
            std::map<std::string, std::map<std::string, std::string>> objects;
            for (const auto &[key, value] : e.fields) {
                const std::size_t dot = key.find('.');
                if (dot != std::string::npos)
                    objects[key.substr(0, dot)][key.substr(dot + 1)] = value;
                else if (!held_apart(key))
                    objects["args"][key] = value;
            }
            for (const char *key : {"args", "turns", "inside"}) {
                if (!objects[key].empty()) {
                    os << ", " << json_string(key) << ": ";
                    object(os, objects[key]);
                }
            }
            if (const auto result = e.result())
                os << ", \"result\": " << *result;
            if (e.thread != tracer)
                os << ", \"in_handler\": " << (e.in_handler ? "true" : "false");
            if (e.is(Kind::call) && !e.waits)
                os << ", \"took_us\": " << format("%.3f", us(e.end_ns - e.ns));
            os << ", \"event\": " << json_string(describe(t, i));
            os << "}" << (i + 1 < t.timeline.size() ? "," : "") << '\n';
        }
        os << "  ],\n  \"stretches_us\": {\n";
        for (std::size_t i = 0; i < t.stretches.size(); ++i) {
            const auto ns = t.ns(t.stretches[i]);
            os << "    " << json_string(t.stretches[i].key) << ": " << (ns ? format("%.3f", us(*ns)) : "null")
               << (i + 1 < t.stretches.size() ? "," : "") << '\n';
        }
        os << "  }\n}\n";
        return;
    }
    const auto normal = std::count_if(runs.begin(), runs.end(), [](const Trace &t) { return t.normal; });
    os << "{\n  \"runs\": " << runs.size() << ",\n  \"normal_runs\": " << normal << ",\n  \"stretches_us\": {\n";
    const std::vector<std::vector<double>> values = stretch_us(runs);
    for (std::size_t i = 0; i < values.size(); ++i) {
        os << "    " << json_string(runs.front().stretches[i].key) << ": ";
        if (values[i].empty()) {
            os << "null";
        } else {
            const harness::Summary s = harness::summarise(values[i]);
            os << "{\"min\": " << format("%.3f", s.min) << ", \"median\": " << format("%.3f", s.median)
               << ", \"p95\": " << format("%.3f", s.p95) << ", \"max\": " << format("%.3f", s.max)
               << ", \"runs\": " << values[i].size() << "}";
        }
        os << (i + 1 < values.size() ? "," : "") << '\n';
    }
    os << "  }\n}\n";
}

}  // namespace sigexit_trace
