// The picture of a traced run: one lane per thread, what each is doing drawn to time scale,
// the hand-offs as arrows between lanes, the printer's deadlines, and any SIGUSR1 sent from
// outside. Where nothing happens for long (the printer's two-second wait) the axis is cut;
// the stretch from the victim's start to the line is drawn again below, magnified.

#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace sigexit_trace {
using namespace harness;  // a run's words: its events, threads and stretches
namespace {

// All drawing lengths are in SVG units. The lanes run from x = 100 to 1070, which leaves 970 for
// the time axis.
constexpr double width = 1100;
constexpr double left = 100;  // lane names
constexpr double right = 30;
// The room that a cut takes on the axis, however much time it stands for.
constexpr double cut_width = 30;

// An element: each % in its pattern is the next value, as the stream writes it (a number to
// a tenth: svg() sets it so), and a % after the last is itself.
template <typename... V>
void put(std::ostream &o, const char *pattern, const V &...values)
{
    const auto next = [&](const auto &value) {
        while (*pattern != '\0' && *pattern != '%')
            o << *pattern++;
        if (*pattern == '%') {
            o << value;
            ++pattern;
        }
    };
    (next(values), ...);
    o << pattern << '\n';
}

std::string esc(const std::string &s)
{
    std::string e;
    for (const char c : s)
        e += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '"' ? "&quot;" : std::string(1, c);
    return e;
}

// What a thread is doing, and how it is drawn: its colours, and its bar's share of a lane's.
struct Look {
    const char *name, *fill, *stroke;
    double height;
};
constexpr Look starting = {"exec and loading", "#eeeeee", "#bbbbbb", 0.6};
constexpr Look running = {"running", "#4c78a8", "#4c78a8", 1};
constexpr Look waiting = {"waiting", "#dde3ea", "#9aa7b5", 0.6};
constexpr Look spinning = {"spinning", "#f58518", "#f58518", 1};
constexpr Look handler = {"inside the handler", "#d62728", "#d62728", 1};
constexpr const Look *looks[] = {&starting, &running, &waiting, &spinning, &handler};  // the legend's order

// The stretches of the hand-offs, which get arrows, numbered in the legend; main's creation
// of each thread (the stretches create_T) gets a dashed one.
constexpr const char *handoffs[] = {"ready_post_to_killer_wakes", "send_to_handler", "message_post_to_printer_wakes"};

// A part of the time axis that is drawn; the parts between are cut out.
struct Panel {
    // Times in nanoseconds; x and w are the place in the drawing, left at 0 until Axis computes
    // them.
    std::int64_t from, to;
    double x, w;
};

// Panels of time over four lanes, each lane `lane` high with bars `bar` high, the first at `top`.
struct View {
    std::vector<Panel> panels;
    double top, lane, bar;
    [[nodiscard]] double y(int thread) const { return top + lane * thread + lane / 2; }
    [[nodiscard]] double bottom() const { return top + lane * role_count; }
    [[nodiscard]] bool shows(std::int64_t ns) const { return ns >= panels.front().from && ns <= panels.back().to; }
    // Where a time is drawn; inside a cut, at the cut's middle.
    [[nodiscard]] double x(std::int64_t ns) const
    {
        const auto q = std::find_if(panels.begin(), panels.end(), [ns](const Panel &p) { return ns <= p.to; });
        if (q == panels.end())
            return panels.back().x + panels.back().w;
        if (ns < q->from)
            return q == panels.begin() ? q->x : q->x - cut_width / 2;
        return q->x + q->w * static_cast<double>(ns - q->from) / static_cast<double>(q->to - q->from);
    }
};

// The signal has two possible sources, the tracer itself or a step of the schedule. An outside
// entry can also move the deadline, so its "move" field has to be checked.
bool sent_from_outside(const Event &e)
{
    return e.is(Act::send) || (e.is(Kind::outside) && e.field("move") == "sigusr1");
}

// A view's time axis: the points that it must show, in panels to one scale across the
// picture, each padded by a share of its span: the axis is cut where nothing happens for `cut`.
View view(std::vector<std::int64_t> points, std::int64_t cut, double pad, double top, double lane)
{
    std::sort(points.begin(), points.end());
    View v{{}, top, lane, lane * 0.37};
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i == 0 || points[i] - points[i - 1] > cut)
            v.panels.push_back({points[i], points[i], 0, 0});
        v.panels.back().to = points[i];
    }
    double drawn = 0;
    for (Panel &q : v.panels) {
        const auto margin = std::max<std::int64_t>(std::llround(static_cast<double>(q.to - q.from) * pad), 1000);
        q.from = std::max<std::int64_t>(q.from - margin, 0);
        q.to += margin;
        drawn += static_cast<double>(q.to - q.from);
    }
    double x = left;
    for (Panel &q : v.panels) {
        q.w = (width - left - right - cut_width * static_cast<double>(v.panels.size() - 1)) *
              static_cast<double>(q.to - q.from) / drawn;
        q.x = x;
        x += q.w + cut_width;
    }
    return v;
}

// The whole run: the events on threads and the printer's deadlines, cut wherever nothing
// happens for longer than an eighth of the run (and at least 100 ms). The time before
// main's first call (exec and loading) and after the process's exit are left out.
View whole_run(const Trace &t)
{
    std::vector<std::int64_t> points;
    for (const Event &e : t.timeline) {
        if (e.thread != tracer || sent_from_outside(e))
            points.push_back(e.ns);
    }
    std::transform(t.waits.begin(), t.waits.end(), std::back_inserter(points),
                   [](const Wait &w) { return w.deadline_ns; });
    if (points.empty())
        points.push_back(0);
    const auto [first, last] = std::minmax_element(points.begin(), points.end());
    return view(points, std::max<std::int64_t>((*last - *first) / 8, 100000000), 1.0 / 25, 98, 44);
}

// The time axis over each panel, and each cut: two slanted strokes and how much was cut.
void ticks(std::ostream &o, const View &v, bool in_us)
{
    const double unit = in_us ? 1e3 : 1e6;
    const double axis_y = v.top - 14;
    for (const Panel &q : v.panels) {
        // The least of 1, 2 and 5 times a power of ten that gives ticks at least 90 px apart
        // (give or take a rounding error).
        const double least = 0.999 * static_cast<double>(q.to - q.from) / unit / std::max(1.0, q.w / 90);
        double step = std::pow(10, std::ceil(std::log10(least)));
        step /= step / 5 >= least ? 5 : step / 2 >= least ? 2 : 1;
        const double first = std::ceil(static_cast<double>(q.from) / unit / step) * step;
        for (int k = 0; (first + k * step) * unit <= static_cast<double>(q.to); ++k) {
            const double at = first + k * step;
            const double x = v.x(std::llround(at * unit));
            put(o, R"(<line x1="%" y1="%" x2="%" y2="%" stroke="#eeeeee"/>)", x, axis_y, x, v.bottom());
            put(o, R"(<text x="%" y="%" class="tick">%</text>)", x, axis_y - 6,
                format(in_us ? "%.10g us" : "%.10g ms", at));
        }
    }
    for (std::size_t i = 1; i < v.panels.size(); ++i) {
        const double x = v.panels[i].x - cut_width / 2;
        put(o, R"(<path d="M%,% L%,% M%,% L%,%" stroke="#999999" stroke-width="1.5"/>)", x - 9, v.bottom(), x + 1,
            axis_y, x - 1, v.bottom(), x + 9, axis_y);
        put(o, R"(<text x="%" y="%" class="cut">%</text>)", x, v.bottom() + 14,
            format("%.3f s cut", static_cast<double>(v.panels[i].from - v.panels[i - 1].to) / 1e9));
    }
}

// Each thread's lane: what it did, from one event of its own to the next, a bar each;
// main's exec and loading first.
void lanes(std::ostream &o, const View &v, const Trace &t, const std::string &cls)
{
    for (int thread = 0; thread < role_count; ++thread) {
        const std::string name = thread_name(thread);
        const double y = v.y(thread);
        put(o, R"(<g class="%" id="%-%">)", cls, cls, name);
        put(o, R"(<text x="%" y="%" class="name">%</text>)", left - 12, y + 4, name);
        put(o, R"(<line x1="%" y1="%" x2="%" y2="%" stroke="#e4e4e4"/>)", left, y, width - right, y);
        const Look *state = &starting;
        std::int64_t since = thread == main_thread ? 0 : INT64_MAX;  // no bar before its first event
        std::int64_t last_end = 0;                                   // the end of its event before
        const auto change = [&](std::int64_t ns, const Look *next) {
            const Look &l = *state;
            if (v.x(ns) > v.x(since))  // in the view, and not inside a cut
                put(o,
                    R"(<rect x="%" y="%" width="%" height="%" fill="%" stroke="%" stroke-width="0.5">)"
                    "<title>%: %</title></rect>",
                    v.x(since), y - v.bar * l.height / 2, std::max(1.0, v.x(ns) - v.x(since)), v.bar * l.height, l.fill,
                    l.stroke, name, l.name);
            state = next;
            since = ns;
        };
        bool ended = false;
        for (const Event &e : t.timeline) {
            if (e.thread != thread || ended)
                continue;
            if (state == &starting || e.is(Kind::done))
                change(e.ns, &running);
            if (e.is(Kind::call) && e.waits) {
                change(e.ns, &waiting);
            } else if (e.is(Kind::handler)) {
                // The thread ran its own code from its last call until the signal came.
                change(std::max(last_end, since), &spinning);
                change(e.ns, &handler);
            }
            ended = e.is(Kind::exit) || e.is(Kind::returned);
            if (ended)
                change(e.ns, state);
            last_end = e.end_ns;
        }
        if (state != &starting && !ended)
            change(t.timeline.back().ns, state);  // until it was reaped
        o << "</g>\n";
    }
}

// Microseconds, or milliseconds once they are many (under emulation, say).
std::string duration(std::int64_t ns)
{
    return ns < 10000000 ? format("%.1f us", us(ns)) : format("%.1f ms", us(ns) / 1e3);
}

// A stretch's time, or the words given for one that the run did not measure.
std::string took(const Trace &t, const std::string &key, const std::string &otherwise = "")
{
    const Stretch s = t.stretch(key);
    return s.ns ? duration(*s.ns) : otherwise;
}

void badge(std::ostream &o, double x, double y, std::ptrdiff_t n)
{
    put(o, R"(<circle cx="%" cy="%" r="8" class="badge"/>)", x, y);
    put(o, R"(<text x="%" y="%" class="badge">%</text>)", x, y + 4, n);
}

// Main's creation of each thread, dashed, and the hand-offs, numbered in the magnified view.
void arrows(std::ostream &o, const View &v, const Trace &t, bool close)
{
    for (const Stretch &s : t.stretches) {
        const auto *const h = std::find(std::begin(handoffs), std::end(handoffs), s.key);
        const bool create = s.key.starts_with("create_");
        if (!s.ns || (!create && h == std::end(handoffs)))
            continue;
        const Event &from = t.timeline[static_cast<std::size_t>(s.from)];
        const Event &to = t.timeline[static_cast<std::size_t>(s.to)];
        if (!v.shows(from.ns) || !v.shows(to.ns))
            continue;
        const double dir = to.thread > from.thread ? 1 : -1;
        const double x1 = v.x(from.ns);
        const double x2 = v.x(to.ns);
        const double y1 = v.y(from.thread) + dir * v.bar / 2;
        const double y2 = v.y(to.thread) - dir * (v.bar / 2 + 2);
        const char *cls = create ? "create" : "handoff";
        put(o, R"-(<line class="%" x1="%" y1="%" x2="%" y2="%" marker-end="url(#head-%)"/>)-", cls, x1, y1, x2, y2,
            cls);
        if (close && !create)
            badge(o, (x1 + x2) / 2 + 12, (y1 + y2) / 2, h - std::begin(handoffs) + 1);
    }
}

// The printer's deadlines: each two seconds after the clock read before its wait.
void deadlines(std::ostream &o, const View &v, const Trace &t)
{
    const double y = v.y(printer);
    for (std::size_t i = 0; i < t.waits.size(); ++i) {
        const Wait &w = t.waits[i];
        const double x = v.x(w.deadline_ns);
        const bool woken = w.wake >= 0 && t.timeline[static_cast<std::size_t>(w.wake)].result() == 0;
        if (w.clock_read < 0)
            continue;
        put(o, R"(<line class="deadline" x1="%" y1="%" x2="%" y2="%"/>)", x, y - v.lane / 2 + 2, x, y + v.lane / 2 - 2);
        put(o, R"(<text x="%" y="%" class="note deadline-label" text-anchor="end">deadline %</text>)", x - 4,
            i % 2 == 0 ? y - v.lane / 2 + 11 : y + v.lane / 2 - 4,
            std::to_string(i + 1) + (woken ? ", not reached" : ""));
    }
}

// How each thread and the process end, and the line written, beside the lane; and a SIGUSR1
// sent to the process from outside, by the tracer or by the schedule: a line across every
// lane, since it is sent to no thread in particular.
void marks(std::ostream &o, const View &v, const Trace &t)
{
    for (const Event &e : t.timeline) {
        const double x = v.x(e.ns);
        const std::string status = e.result() ? std::to_string(*e.result()) : std::string();
        const std::string note = e.is(Kind::exit)       ? "pthread_exit(" + status + ")"
                                 : e.is(Kind::returned) ? "return " + status
                                 : e.is(Kind::puts)     ? "line written"
                                 : e.is(Kind::end)      ? "exit"
                                                        : "";
        const bool below = e.is(Kind::puts) || (e.thread == victim && !e.is(Kind::end));
        const bool end = e.is(Kind::end) || x > width - right - 110;  // no room after it
        if (!note.empty() && v.shows(e.ns))
            put(o, R"(<text x="%" y="%" class="note" text-anchor="%">%</text>)", x + (end ? -3 : 3),
                v.y(e.thread) + (below ? v.bar / 2 + 13 : -v.bar / 2 - 5), end ? "end" : "start", note);
        if (!sent_from_outside(e) || !v.shows(e.ns))
            continue;
        put(o,
            R"(<line class="send" x1="%" y1="%" x2="%" y2="%"><title>SIGUSR1 sent to the process at % us</title></line>)",
            x, v.top, x, v.bottom(), us(e.ns));
        put(o, R"(<text x="%" y="%" class="note send-label">SIGUSR1 sent</text>)", x + 3, v.top + 10);
    }
}

// One view: the whole run, or (close) the magnified stretch.
void draw(std::ostream &o, const View &v, const Trace &t, bool close)
{
    ticks(o, v, close);
    lanes(o, v, t, close ? "close-lane" : "lane");
    arrows(o, v, t, close);
    if (!close)
        deadlines(o, v, t);
    marks(o, v, t);
}

constexpr const char *head =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="%" height="%" viewBox="0 0 % %" font-family="DejaVu Sans, Helvetica, Arial, sans-serif">
<style>
text { font-size: 12px; fill: #222222; }
.title { font-size: 16px; font-weight: bold; }
.heading { font-size: 13px; font-weight: bold; }
.sub { font-size: 12px; fill: #555555; }
.tick, .cut { font-size: 10px; fill: #777777; text-anchor: middle; }
.name { font-size: 13px; font-weight: bold; text-anchor: end; }
.note { font-size: 11px; fill: #333333; }
.deadline-label { fill: #7b4fa6; }
circle.badge { fill: #ffffff; stroke: #222222; }
text.badge { fill: #222222; font-size: 10px; font-weight: bold; text-anchor: middle; }
.create { stroke: #999999; stroke-width: 1; stroke-dasharray: 3 2; }
.handoff { stroke: #222222; stroke-width: 1.6; }
.deadline { stroke: #9467bd; stroke-width: 1.5; stroke-dasharray: 5 3; }
.send { stroke: #d62728; stroke-width: 1.2; stroke-dasharray: 2 2; }
.send-label { fill: #d62728; }
.window { fill: #fff4c2; }
</style>
<defs>
<marker id="head-handoff" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" orient="auto"><path d="M0,0 L10,5 L0,10 z" fill="#222222"/></marker>
<marker id="head-create" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="6" markerHeight="6" orient="auto"><path d="M0,0 L10,5 L0,10 z" fill="#999999"/></marker>
</defs>
<rect width="100%" height="100%" fill="#ffffff"/>)";

}  // namespace

std::string svg(const Trace &t)
{
    const View whole = whole_run(t);
    // The stretch magnified below: from the victim's start to the printer's line.
    const long start = position_of(t, is(victim, Kind::start));
    const long line = position_of(t, is(printer, Kind::puts));
    const std::int64_t from = start >= 0 ? t.timeline[static_cast<std::size_t>(start)].ns : 0;
    const std::int64_t to = line >= 0 ? t.timeline[static_cast<std::size_t>(line)].ns : 0;
    const bool magnify = start >= 0 && line >= 0 && from < to;
    const View near = view({from, to}, INT64_MAX, 1.0 / 20, whole.bottom() + 92, 54);
    const double legend_top = (magnify ? near.bottom() : whole.bottom()) + 40;
    const double height = legend_top + 24.0 * (std::size(handoffs) + 1) + 20;

    std::ostringstream o;
    o << std::fixed << std::setprecision(1);
    put(o, head, width, height, width, height);
    put(o, R"(<text x="%" y="24" class="title">sigexit: one run, thread by thread</text>)", left);
    const std::string exec = took(t, "start_to_main");
    put(o, R"(<text x="%" y="44" class="sub">%; %. Time since the start, cut where nothing happens%.</text>)", left,
        esc(outcome(t.run)), esc(printed(t.run)),
        exec.empty() ? "" : " (and " + exec + " of exec and loading before main's first call)");
    if (magnify) {
        put(o, R"(<rect class="window" x="%" y="%" width="%" height="%"/>)", whole.x(from) - 2, whole.top,
            whole.x(to) - whole.x(from) + 4, whole.bottom() - whole.top);
        put(o,
            R"(<text x="%" y="%" class="heading">Magnified (yellow above): from the victim's start to the line, %</text>)",
            left, near.top - 40, duration(to - from));
        draw(o, near, t, true);
    }
    draw(o, whole, t, false);  // over the yellow window

    // The legend: what the colours and marks mean, then the numbered hand-offs.
    double x = left;
    const double key_y = legend_top - 14;
    for (const Look *l : looks) {
        put(o, R"(<rect x="%" y="%" width="14" height="10" fill="%" stroke="%"/><text x="%" y="%">%</text>)", x, key_y,
            l->fill, l->stroke, x + 19, key_y + 9, l->name);
        x += 32 + 6.8 * static_cast<double>(std::string(l->name).size());
    }
    put(o,
        R"(<line class="deadline" x1="%" y1="%" x2="%" y2="%"/><text x="%" y="%">the printer's deadline: its clock read )"
        "+ 2 s</text>",
        x, key_y - 2, x, key_y + 12, x + 6, key_y + 9);
    double y = legend_top + 14;
    for (const char *const &key : handoffs) {
        badge(o, left + 8, y - 4, &key - handoffs + 1);
        put(o, R"(<text x="%" y="%">%: %</text>)", left + 24, y, t.stretch(key).name, took(t, key, "not in this run"));
        y += 22;
    }
    const std::string spin = took(t, "victim_spin");
    put(o, R"(<text x="%" y="%">%Dashed grey arrows: main creates a thread, which starts.</text></svg>)", left, y,
        spin.empty() ? "" : "The victim spun for " + spin + ". ");
    return o.str();
}

}  // namespace sigexit_trace
