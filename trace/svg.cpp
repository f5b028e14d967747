// The picture of a traced run: one lane per thread, what each is doing drawn to time scale,
// the hand-offs as arrows between lanes, the printer's deadlines, and any SIGUSR1 sent from
// outside. Stretches in which nothing happens for a long time (the printer's two-second
// wait) are cut out of the axis and marked, so that the busy parts keep a readable scale;
// the stretch from the victim's start to the line is drawn again below, magnified.

#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace sigexit_trace {
namespace {

constexpr double width = 1100;
constexpr double left = 100;  // lane names
constexpr double right = 30;
constexpr double cut_width = 30;

std::string num(double v)
{
    return format("%.1f", v);
}

// A value in an element: a number, to a tenth, or words.
// Implicit on purpose: a pattern's values are written as they stand, put(o, "%", {1.5, "a"}).
struct Value {
    // cppcheck-suppress noExplicitConstructor
    Value(double v) : text(num(v)) {}  // NOLINT(google-explicit-constructor)
    // cppcheck-suppress noExplicitConstructor
    Value(std::string v) : text(std::move(v)) {}  // NOLINT(google-explicit-constructor)
    // cppcheck-suppress noExplicitConstructor
    Value(const char *v) : text(v) {}  // NOLINT(google-explicit-constructor)
    std::string text;
};

// An element: each % in its pattern is the next value, and a % after the last is itself.
void put(std::ostream &o, const char *pattern, std::initializer_list<Value> values)
{
    const Value *v = values.begin();
    for (const char *c = pattern; *c != '\0'; ++c)
        o << (*c == '%' && v != values.end() ? (v++)->text : std::string(1, *c));
    o << '\n';
}

std::string esc(const std::string &s)
{
    std::string e;
    for (const char c : s)
        e += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string(1, c);
    return e;
}

enum class State { starting, running, waiting, spinning, handler };

struct Look {
    const char *name, *fill, *stroke;
};

constexpr Look looks[] = {
    // in State's order
    {"exec and loading", "#eeeeee", "#bbbbbb"},
    {"running", "#4c78a8", "#4c78a8"},
    {"waiting", "#dde3ea", "#9aa7b5"},
    {"spinning", "#f58518", "#f58518"},
    {"inside the handler", "#d62728", "#d62728"},
};

struct Bar {
    int thread;
    State state;
    std::int64_t from, to;
};

// A part of the time axis that is drawn; the parts between are cut out.
struct Panel {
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
        if (ns < panels.front().from)
            return panels.front().x;
        const auto q = std::find_if(panels.begin(), panels.end(), [ns](const Panel &p) { return ns <= p.to; });
        if (q == panels.end())
            return panels.back().x + panels.back().w;
        if (ns < q->from)
            return q->x - cut_width / 2;
        return q->x + q->w * static_cast<double>(ns - q->from) / static_cast<double>(q->to - q->from);
    }
};

// The panels laid out to one scale across the picture, with a cut between each two.
View view(std::vector<Panel> p, double top, double lane, double bar)
{
    const double drawn = std::accumulate(
        p.begin(), p.end(), 0.0, [](double sum, const Panel &q) { return sum + static_cast<double>(q.to - q.from); });
    const double usable = width - left - right - cut_width * static_cast<double>(p.size() - 1);
    double x = left;
    for (Panel &q : p) {
        q.w = usable * static_cast<double>(q.to - q.from) / drawn;
        q.x = x;
        x += q.w + cut_width;
    }
    return {std::move(p), top, lane, bar};
}

bool sent_from_outside(const Event &e)
{
    return e.is(Act::send) || (e.is(Kind::outside) && e.field("move") == "sigusr1");
}

// What each thread did, from one entry of its own to the next.
std::vector<Bar> bars(const Trace &t)
{
    std::vector<Bar> s;
    for (int thread = 0; thread < role_count; ++thread) {
        State state = State::running;
        std::int64_t since = -1;     // the time of the thread's state
        std::int64_t last_end = -1;  // the end of its entry before
        const auto change = [&](std::int64_t ns, State next) {
            if (ns > since)
                s.push_back({thread, state, since, ns});
            state = next;
            since = ns;
        };
        bool ended = false;
        for (const Event &e : t.timeline) {
            if (e.thread != thread || ended)
                continue;
            if (since < 0 && thread == main_thread)
                s.push_back({thread, State::starting, 0, e.ns});
            if (since < 0)
                since = e.ns;
            if (e.is(Kind::call) && e.waits) {
                change(e.ns, State::waiting);
            } else if (e.is(Kind::done)) {
                change(e.ns, State::running);
            } else if (e.is(Kind::handler)) {
                // The thread ran its own code from its last call until the signal came.
                change(std::max(last_end, since), State::spinning);
                change(e.ns, State::handler);
            } else if (e.ends_thread()) {
                change(e.ns, state);
                ended = true;
            }
            last_end = e.end_ns;
        }
        if (since >= 0 && !ended)
            change(t.timeline.back().ns, state);  // until it was reaped
    }
    return s;
}

// Cuts the axis wherever nothing happens for longer than an eighth of the run (and at
// least 100 ms). The time before main's first call (exec and loading) and after the
// process's exit are left out.
std::vector<Panel> overview_panels(const Trace &t)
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
    std::sort(points.begin(), points.end());
    const std::int64_t cut = std::max<std::int64_t>((points.back() - points.front()) / 8, 100000000);
    std::vector<Panel> p{{points.front(), points.front(), 0, 0}};
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (points[i] - points[i - 1] > cut)
            p.push_back({points[i], points[i], 0, 0});
        else
            p.back().to = points[i];
    }
    for (Panel &q : p) {
        const std::int64_t pad = std::max<std::int64_t>((q.to - q.from) / 25, 1000);
        q.from = std::max<std::int64_t>(q.from - pad, 0);
        q.to += pad;
    }
    return p;
}

void ticks(std::ostream &o, const View &v, bool in_us)
{
    const double unit = in_us ? 1e3 : 1e6;
    const double axis_y = v.top - 14;
    for (const Panel &q : v.panels) {
        // The first of 1, 2, 5 and 10 times a power of ten that gives ticks at least 90 px apart.
        const double raw = static_cast<double>(q.to - q.from) / unit / std::max(1.0, q.w / 90);
        const double magnitude = std::pow(10, std::floor(std::log10(raw)));
        double step = magnitude;
        for (const double m : {2, 5, 10}) {
            if (step < raw * 0.999)
                step = m * magnitude;
        }
        const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
        const std::string label = "%." + std::to_string(decimals) + (in_us ? "f us" : "f ms");
        const double first = std::ceil(static_cast<double>(q.from) / unit / step) * step;
        for (int k = 0; (first + k * step) * unit <= static_cast<double>(q.to); ++k) {
            const double x = v.x(std::llround((first + k * step) * unit));
            put(o, R"(<line x1="%" y1="%" x2="%" y2="%" stroke="#eeeeee"/>)", {x, axis_y, x, v.bottom()});
            put(o, R"(<text x="%" y="%" class="tick">%</text>)",
                {x, axis_y - 6, format(label.c_str(), first + k * step)});
        }
    }
    // The cuts: two slanted strokes across the axis and the lanes, and how much was cut.
    for (std::size_t i = 1; i < v.panels.size(); ++i) {
        const double x = v.panels[i].x - cut_width / 2;
        for (const double dx : {-4.0, 4.0})
            put(o, R"(<line x1="%" y1="%" x2="%" y2="%" stroke="#999999" stroke-width="1.5"/>)",
                {x + dx - 5, v.bottom(), x + dx + 5, axis_y});
        put(o, R"(<text x="%" y="%" class="cut">%</text>)",
            {x, v.bottom() + 14,
             format("%.3f s cut", static_cast<double>(v.panels[i].from - v.panels[i - 1].to) / 1e9)});
    }
}

void lanes(std::ostream &o, const View &v, const std::vector<Bar> &all, const char *cls)
{
    for (int thread = 0; thread < role_count; ++thread) {
        const std::string name = thread_name(thread);
        const double y = v.y(thread);
        put(o, R"(<g class="%" id="%-%">)", {cls, cls, name});
        put(o, R"(<text x="%" y="%" class="name">%</text>)", {left - 12, y + 4, name});
        put(o, R"(<line x1="%" y1="%" x2="%" y2="%" stroke="#e4e4e4"/>)", {left, y, width - right, y});
        for (const Bar &b : all) {
            for (const Panel &q : v.panels) {
                const std::int64_t from = std::max(b.from, q.from);
                const std::int64_t to = std::min(b.to, q.to);
                if (b.thread != thread || to <= from)
                    continue;
                const Look &l = looks[static_cast<int>(b.state)];
                const double h = b.state == State::waiting || b.state == State::starting ? v.bar * 0.6 : v.bar;
                put(o,
                    R"(<rect x="%" y="%" width="%" height="%" fill="%" stroke="%" stroke-width="0.5">)"
                    "<title>%: %</title></rect>",
                    {v.x(from), y - h / 2, std::max(1.0, v.x(to) - v.x(from)), h, l.fill, l.stroke, name, l.name});
            }
        }
        o << "</g>\n";
    }
}

// The hand-offs that get arrows, numbered in the legend.
struct Handoff {
    const char *key;
    const char *label;
};

constexpr Handoff handoffs[] = {
    {"ready_post_to_killer_wakes", "the victim's ready post wakes the killer"},
    {"send_to_handler", "the killer's pthread_kill: the handler runs on the victim"},
    {"message_post_to_printer_wakes", "the handler's message post wakes the printer"},
};

const Stretch *find_stretch(const Trace &t, const std::string &key)
{
    const auto s = std::find_if(t.stretches.begin(), t.stretches.end(), [&](const Stretch &x) { return x.key == key; });
    return s != t.stretches.end() && s->measured() ? &*s : nullptr;
}

// Microseconds, or milliseconds once they are many (under emulation, say).
std::string us_text(std::int64_t ns)
{
    return ns < 10000000 ? num(static_cast<double>(ns) / 1e3) + " us" : num(static_cast<double>(ns) / 1e6) + " ms";
}

void badge(std::ostream &o, double x, double y, std::size_t n)
{
    put(o, R"(<circle cx="%" cy="%" r="8" class="badge"/>)", {x, y});
    put(o, R"(<text x="%" y="%" class="badge">%</text>)", {x, y + 4, std::to_string(n)});
}

// Main's creation of each thread, dashed, and the hand-offs, numbered and timed if labelled.
void arrows(std::ostream &o, const View &v, const Trace &t, bool labelled)
{
    const std::initializer_list<int> created = {killer, printer, victim};
    std::vector<std::string> keys;
    std::transform(created.begin(), created.end(), std::back_inserter(keys),
                   [](int thread) { return std::string("create_") + thread_name(thread); });
    std::transform(std::begin(handoffs), std::end(handoffs), std::back_inserter(keys),
                   [](const Handoff &h) { return std::string(h.key); });
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const Stretch *s = find_stretch(t, keys[i]);
        if (s == nullptr)
            continue;
        const Event &from = t.timeline[static_cast<std::size_t>(s->from)];
        const Event &to = t.timeline[static_cast<std::size_t>(s->to)];
        if (!v.shows(from.ns) || !v.shows(to.ns))
            continue;
        const double x1 = v.x(from.ns);
        const double x2 = v.x(to.ns);
        const double dir = to.thread > from.thread ? 1 : -1;
        const double y1 = v.y(from.thread) + dir * v.bar / 2;
        const double y2 = v.y(to.thread) - dir * (v.bar / 2 + 2);
        const char *cls = i < 3 ? "create" : "handoff";
        put(o, R"-(<line class="%" x1="%" y1="%" x2="%" y2="%" marker-end="url(#head-%)"/>)-",
            {cls, x1, y1, x2, y2, cls});
        if (i >= 3 && labelled) {
            badge(o, (x1 + x2) / 2 + 12, (y1 + y2) / 2, i - 2);
            put(o, R"(<text x="%" y="%" class="note">%</text>)",
                {(x1 + x2) / 2 + 24, (y1 + y2) / 2 + 4, us_text(*t.ns(*s))});
        }
    }
}

// The printer's deadlines: each two seconds after the clock read before its wait.
void deadlines(std::ostream &o, const View &v, const Trace &t)
{
    const double y = v.y(printer);
    for (std::size_t i = 0; i < t.waits.size(); ++i) {
        const Wait &w = t.waits[i];
        if (w.clock_read < 0)
            continue;
        const double x = v.x(w.deadline_ns);
        const bool woken = w.wake >= 0 && t.timeline[static_cast<std::size_t>(w.wake)].result() == 0;
        put(o, R"(<line class="deadline" x1="%" y1="%" x2="%" y2="%"/>)",
            {x, y - v.lane / 2 + 2, x, y + v.lane / 2 - 2});
        put(o, R"(<text x="%" y="%" class="note deadline-label" text-anchor="end">deadline %</text>)",
            {x - 4, i % 2 == 0 ? y - v.lane / 2 + 11 : y + v.lane / 2 - 4,
             std::to_string(i + 1) + (woken ? ", not reached" : "")});
    }
}

// How each thread and the process end, and the line written, beside the lane.
void notes(std::ostream &o, const View &v, const Trace &t)
{
    for (const Event &e : t.timeline) {
        const std::string status = e.result() ? std::to_string(*e.result()) : std::string();
        const std::string text = e.is(Kind::exit)       ? "pthread_exit(" + status + ")"
                                 : e.is(Kind::returned) ? "return " + status
                                 : e.is(Kind::puts)     ? "line written"
                                 : e.is(Kind::end)      ? "exit"
                                                        : "";
        if (text.empty() || !v.shows(e.ns))
            continue;
        const bool below = e.is(Kind::puts) || (e.thread == victim && !e.is(Kind::end));
        const double x = v.x(e.ns);
        const bool end = e.is(Kind::end) || x > width - right - 110;  // no room after it
        put(o, R"(<text x="%" y="%" class="note" text-anchor="%">%</text>)",
            {x + (end ? -3 : 3), v.y(e.thread) + (below ? v.bar / 2 + 13 : -v.bar / 2 - 5), end ? "end" : "start",
             esc(text)});
    }
}

// A SIGUSR1 sent to the process from outside, by the tracer or by the schedule: a line
// across every lane, since it is sent to no thread in particular.
void sends(std::ostream &o, const View &v, const Trace &t)
{
    for (const Event &e : t.timeline) {
        if (!sent_from_outside(e) || !v.shows(e.ns))
            continue;
        const double x = v.x(e.ns);
        put(o,
            R"(<line class="send" x1="%" y1="%" x2="%" y2="%"><title>SIGUSR1 sent to the process at % us</title></line>)",
            {x, v.top, x, v.bottom(), us(e.ns)});
        put(o, R"(<text x="%" y="%" class="note send-label">SIGUSR1 sent</text>)", {x + 3, v.top + 10});
    }
}

// One view: the whole run, or (close) the magnified stretch.
void draw(std::ostream &o, const View &v, const Trace &t, const std::vector<Bar> &all, bool close)
{
    ticks(o, v, close);
    lanes(o, v, all, close ? "close-lane" : "lane");
    arrows(o, v, t, close);
    if (!close)
        deadlines(o, v, t);
    notes(o, v, t);
    sends(o, v, t);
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
    const std::vector<Bar> all = bars(t);
    const View whole = view(overview_panels(t), 98, 44, 16);

    // The stretch magnified below: from the victim's start to the printer's line.
    const auto victim_start = std::find_if(t.timeline.begin(), t.timeline.end(),
                                           [](const Event &e) { return e.thread == victim && e.is(Kind::start); });
    const auto line =
        std::find_if(t.timeline.begin(), t.timeline.end(), [](const Event &e) { return e.is(Kind::puts); });
    const bool magnify = victim_start != t.timeline.end() && line != t.timeline.end() && victim_start->ns < line->ns;
    const std::int64_t pad = magnify ? (line->ns - victim_start->ns) / 20 : 0;
    const View near = magnify ? view({{victim_start->ns - pad, line->ns + pad, 0, 0}}, whole.bottom() + 92, 54, 20)
                              : View{{}, whole.bottom(), 0, 0};
    const double legend_top = near.bottom() + 40;
    const double height = legend_top + 24.0 * (std::size(handoffs) + 1) + 20;

    std::ostringstream o;
    put(o, head, {width, height, width, height});
    put(o, R"(<text x="%" y="24" class="title">sigexit: one run, thread by thread</text>)", {left});
    const Stretch *exec = find_stretch(t, "start_to_main");
    put(o, R"(<text x="%" y="44" class="sub">%; %. Time since the start, cut where nothing happens%.</text>)",
        {left, esc(outcome(t)), esc(printed(t)),
         exec != nullptr ? " (and " + us_text(*t.ns(*exec)) + " of exec and loading before main's first call)" : ""});
    if (magnify) {
        const double x1 = whole.x(victim_start->ns);
        const double x2 = whole.x(line->ns);
        put(o, R"(<rect class="window" x="%" y="%" width="%" height="%"/>)",
            {x1 - 2, whole.top, x2 - x1 + 4, whole.bottom() - whole.top});
    }
    draw(o, whole, t, all, false);
    if (magnify) {
        put(o,
            R"(<text x="%" y="%" class="heading">Magnified (yellow above): from the victim's start to the line, %</text>)",
            {left, near.top - 40, us_text(line->ns - victim_start->ns)});
        draw(o, near, t, all, true);
    }

    // The legend: what the colours and marks mean, then the numbered hand-offs.
    double x = left;
    const double key_y = legend_top - 14;
    for (const Look &l : looks) {
        put(o, R"(<rect x="%" y="%" width="14" height="10" fill="%" stroke="%"/><text x="%" y="%">%</text>)",
            {x, key_y, l.fill, l.stroke, x + 19, key_y + 9, l.name});
        x += 32 + 6.8 * static_cast<double>(std::string(l.name).size());
    }
    put(o,
        R"(<line class="deadline" x1="%" y1="%" x2="%" y2="%"/><text x="%" y="%">the printer's deadline: its clock read )"
        "+ 2 s</text>",
        {x, key_y - 2, x, key_y + 12, x + 6, key_y + 9});
    double y = legend_top + 14;
    for (std::size_t i = 0; i < std::size(handoffs); ++i) {
        const Stretch *s = find_stretch(t, handoffs[i].key);
        badge(o, left + 8, y - 4, i + 1);
        put(o, R"(<text x="%" y="%">%: %</text>)",
            {left + 24, y, handoffs[i].label, s != nullptr ? us_text(*t.ns(*s)) : "not in this run"});
        y += 22;
    }
    const Stretch *spin = find_stretch(t, "victim_spin");
    put(o, R"(<text x="%" y="%">%Dashed grey arrows: main creates a thread, which starts.</text></svg>)",
        {left, y, spin != nullptr ? "The victim spun for " + us_text(*t.ns(*spin)) + ". " : ""});
    return o.str();
}

}  // namespace sigexit_trace
