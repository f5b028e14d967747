// The picture of a traced run: one lane per thread, what each is doing drawn to time scale,
// the hand-offs as arrows between lanes, the printer's deadlines, and any SIGUSR1 sent from
// outside. Stretches in which nothing happens for a long time (the printer's two-second
// wait) are cut out of the axis and marked, so that the busy parts keep a readable scale.

#include "describe.hpp"
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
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

// A set of four lanes under a time axis.
struct Band {
    double axis_y;
    double top;
    double lane_height;
    double bar_height;
    [[nodiscard]] double y(int thread) const { return top + lane_height * thread + lane_height / 2; }
    [[nodiscard]] double bottom() const { return top + lane_height * role_count; }
};

enum class State { starting, running, waiting, spinning, handler };

struct Look {
    State state;
    const char *name;
    const char *fill;
    const char *stroke;
};

constexpr Look looks[] = {
    {State::starting, "exec and loading", "#eeeeee", "#bbbbbb"},
    {State::running, "running", "#4c78a8", "#4c78a8"},
    {State::waiting, "waiting", "#dde3ea", "#9aa7b5"},
    {State::spinning, "spinning", "#f58518", "#f58518"},
    {State::handler, "inside the handler", "#d62728", "#d62728"},
};

const Look &look(State s)
{
    return *std::find_if(std::begin(looks), std::end(looks), [s](const Look &l) { return l.state == s; });
}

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

std::string esc(const std::string &s)
{
    std::string e;
    for (const char c : s) {
        switch (c) {
        case '&':
            e += "&amp;";
            break;
        case '<':
            e += "&lt;";
            break;
        case '>':
            e += "&gt;";
            break;
        case '"':
            e += "&quot;";
            break;
        default:
            e += c;
        }
    }
    return e;
}

bool sent_from_outside(const Event &e)
{
    return e.is(Act::send) || (e.is(Kind::outside) && e.field("move") == "sigusr1");
}

std::string num(double v)
{
    char buf[32];
    (void)std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// What each thread did, from one entry of its own to the next.
std::vector<Bar> bars(const Trace &t)
{
    std::vector<Bar> s;
    const std::int64_t reaped = t.timeline.back().ns;
    for (int thread = 0; thread < role_count; ++thread) {
        std::vector<const Event *> own;
        for (const Event &e : t.timeline) {
            if (e.thread == thread)
                own.push_back(&e);
        }
        if (own.empty())
            continue;
        if (thread == main_thread)
            s.push_back({thread, State::starting, 0, own.front()->ns});
        State state = State::running;
        std::int64_t since = own.front()->ns;
        bool ended = false;
        for (std::size_t i = 0; i < own.size() && !ended; ++i) {
            const Event &e = *own[i];
            const auto change = [&](State next) {
                if (e.ns > since)
                    s.push_back({thread, state, since, e.ns});
                state = next;
                since = e.ns;
            };
            if (e.is(Kind::call) && e.waits) {
                change(State::waiting);
            } else if (e.is(Kind::done)) {
                change(State::running);
            } else if (e.is(Kind::handler)) {
                // The thread ran its own code from its last call until the signal came.
                const std::int64_t spin_from = i > 0 ? std::max(own[i - 1]->end_ns, since) : since;
                if (spin_from > since && state == State::running)
                    s.push_back({thread, state, since, spin_from});
                if (e.ns > spin_from)
                    s.push_back({thread, State::spinning, spin_from, e.ns});
                state = State::handler;
                since = e.ns;
            } else if (e.ends_thread()) {
                change(state);
                ended = true;
            }
        }
        if (!ended && reaped > since)
            s.push_back({thread, state, since, reaped});
    }
    return s;
}

// Cuts the axis wherever nothing happens for longer than an eighth of the run (and at
// least 100 ms); what remains is drawn to one scale. The time before main's first call
// (exec and loading) and after the process's exit are left out.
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

class Axis {
  public:
    Axis(std::vector<Panel> p, double x, double w) : p_(std::move(p))
    {
        const double drawn = std::accumulate(p_.begin(), p_.end(), 0.0, [](double sum, const Panel &q) {
            return sum + static_cast<double>(q.to - q.from);
        });
        const double usable = w - cut_width * static_cast<double>(p_.size() - 1);
        for (Panel &q : p_) {
            q.w = usable * static_cast<double>(q.to - q.from) / drawn;
            q.x = x;
            x += q.w + cut_width;
        }
    }

    // Where a time is drawn; inside a cut, at the cut's middle.
    [[nodiscard]] double x(std::int64_t ns) const
    {
        if (ns < p_.front().from)
            return p_.front().x;
        const auto q = std::find_if(p_.begin(), p_.end(), [ns](const Panel &p) { return ns <= p.to; });
        if (q == p_.end())
            return p_.back().x + p_.back().w;
        if (ns < q->from)
            return q->x - cut_width / 2;
        return q->x + q->w * static_cast<double>(ns - q->from) / static_cast<double>(q->to - q->from);
    }

    [[nodiscard]] bool shows(std::int64_t ns) const { return ns >= p_.front().from && ns <= p_.back().to; }

    [[nodiscard]] const std::vector<Panel> &panels() const { return p_; }

  private:
    std::vector<Panel> p_;
};

void ticks(std::ostringstream &o, const Axis &axis, const Band &band, bool in_us)
{
    for (const Panel &q : axis.panels()) {
        const double unit = in_us ? 1e3 : 1e6;
        const double span = static_cast<double>(q.to - q.from) / unit;
        const double raw = span / std::max(1.0, q.w / 90);
        const double magnitude = std::pow(10, std::floor(std::log10(raw)));
        // The first of 1, 2 and 5 times a power of ten that gives ticks at least 90 px apart.
        constexpr double steps[] = {1, 2, 5, 10};
        const double step = magnitude * *std::find_if(std::begin(steps), std::end(steps) - 1,
                                                      [&](double m) { return m * magnitude >= raw * 0.999; });
        const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
        const double first = std::ceil(static_cast<double>(q.from) / unit / step) * step;
        for (int k = 0; (first + k * step) * unit <= static_cast<double>(q.to); ++k) {
            const double v = first + k * step;
            const double x = axis.x(std::llround(v * unit));
            char label[32];
            (void)std::snprintf(label, sizeof label, "%.*f %s", decimals, v, in_us ? "us" : "ms");
            o << "<line x1=\"" << num(x) << "\" y1=\"" << band.axis_y << "\" x2=\"" << num(x) << "\" y2=\""
              << band.bottom() << "\" stroke=\"#eeeeee\"/>\n";
            o << "<text x=\"" << num(x) << "\" y=\"" << band.axis_y - 6 << "\" class=\"tick\">" << label << "</text>\n";
        }
    }
    // The cuts: two slanted strokes across the axis and the lanes, and how much was cut.
    const auto &p = axis.panels();
    for (std::size_t i = 1; i < p.size(); ++i) {
        const double x = p[i].x - cut_width / 2;
        for (const double dx : {-4.0, 4.0})
            o << "<line x1=\"" << num(x + dx - 5) << "\" y1=\"" << band.bottom() << "\" x2=\"" << num(x + dx + 5)
              << "\" y2=\"" << band.axis_y << "\" stroke=\"#999999\" stroke-width=\"1.5\"/>\n";
        char label[48];
        (void)std::snprintf(label, sizeof label, "%.3f s cut", static_cast<double>(p[i].from - p[i - 1].to) / 1e9);
        o << "<text x=\"" << num(x) << "\" y=\"" << band.bottom() + 14 << "\" class=\"cut\">" << label << "</text>\n";
    }
}

void lanes(std::ostringstream &o, const Axis &axis, const Band &band, const std::vector<Bar> &all, const char *cls)
{
    for (int thread = 0; thread < role_count; ++thread) {
        const double y = band.y(thread);
        o << "<g class=\"" << cls << "\" id=\"" << cls << '-' << thread_name(thread) << "\">\n";
        o << "<text x=\"" << left - 12 << "\" y=\"" << num(y + 4) << "\" class=\"name\">" << thread_name(thread)
          << "</text>\n";
        o << "<line x1=\"" << left << "\" y1=\"" << num(y) << "\" x2=\"" << width - right << "\" y2=\"" << num(y)
          << "\" stroke=\"#e4e4e4\"/>\n";
        for (const Bar &s : all) {
            if (s.thread != thread)
                continue;
            for (const Panel &q : axis.panels()) {
                const std::int64_t from = std::max(s.from, q.from);
                const std::int64_t to = std::min(s.to, q.to);
                if (to <= from)
                    continue;
                const double x1 = axis.x(from);
                const double w = std::max(1.0, axis.x(to) - x1);
                const Look &l = look(s.state);
                const double h =
                    s.state == State::waiting || s.state == State::starting ? band.bar_height * 0.6 : band.bar_height;
                o << "<rect x=\"" << num(x1) << "\" y=\"" << num(y - h / 2) << "\" width=\"" << num(w) << "\" height=\""
                  << num(h) << "\" fill=\"" << l.fill << "\" stroke=\"" << l.stroke << "\" stroke-width=\"0.5\"><title>"
                  << thread_name(thread) << ": " << l.name << "</title></rect>\n";
            }
        }
        o << "</g>\n";
    }
}

// A note beside an entry, above or below its lane, where the axis shows it.
void note(std::ostringstream &o, const Axis &axis, const Band &band, const Event &e, const std::string &text,
          bool below, const char *anchor = "start")
{
    if (!axis.shows(e.ns))
        return;
    const double x = axis.x(e.ns);
    const double y = band.y(e.thread) + (below ? band.bar_height / 2 + 13 : -band.bar_height / 2 - 5);
    if (x > width - right - 110)
        anchor = "end";  // no room after it
    o << "<text x=\"" << num(x + (std::string(anchor) == "end" ? -3 : 3)) << "\" y=\"" << num(y)
      << "\" class=\"note\" text-anchor=\"" << anchor << "\">" << esc(text) << "</text>\n";
}

void arrow(std::ostringstream &o, const Axis &axis, const Band &band, const Event &from, const Event &to,
           const char *cls, const std::string &badge, const std::string &label)
{
    if (!axis.shows(from.ns) || !axis.shows(to.ns))
        return;
    const double x1 = axis.x(from.ns);
    const double x2 = axis.x(to.ns);
    const double dir = to.thread > from.thread ? 1 : -1;
    const double y1 = band.y(from.thread) + dir * band.bar_height / 2;
    const double y2 = band.y(to.thread) - dir * (band.bar_height / 2 + 2);
    o << "<line class=\"" << cls << "\" x1=\"" << num(x1) << "\" y1=\"" << num(y1) << "\" x2=\"" << num(x2)
      << "\" y2=\"" << num(y2) << "\" marker-end=\"url(#head-" << cls << ")\"/>\n";
    if (badge.empty())
        return;
    const double bx = (x1 + x2) / 2 + 12;
    const double by = (y1 + y2) / 2;
    o << "<circle cx=\"" << num(bx) << "\" cy=\"" << num(by) << "\" r=\"8\" class=\"badge\"/>\n";
    o << "<text x=\"" << num(bx) << "\" y=\"" << num(by + 4) << "\" class=\"badge\">" << badge << "</text>\n";
    if (!label.empty())
        o << "<text x=\"" << num(bx + 12) << "\" y=\"" << num(by + 4) << "\" class=\"note\">" << esc(label)
          << "</text>\n";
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

void arrows(std::ostringstream &o, const Axis &axis, const Band &band, const Trace &t, bool labelled)
{
    for (const int thread : {killer, printer, victim}) {
        if (const Stretch *s = find_stretch(t, std::string("create_") + thread_name(thread)))
            arrow(o, axis, band, t.timeline[static_cast<std::size_t>(s->from)],
                  t.timeline[static_cast<std::size_t>(s->to)], "create", "", "");
    }
    for (std::size_t i = 0; i < std::size(handoffs); ++i) {
        if (const Stretch *s = find_stretch(t, handoffs[i].key))
            arrow(o, axis, band, t.timeline[static_cast<std::size_t>(s->from)],
                  t.timeline[static_cast<std::size_t>(s->to)], "handoff", labelled ? std::to_string(i + 1) : "",
                  labelled ? us_text(*t.ns(*s)) : "");
    }
}

// The printer's deadlines: each two seconds after the clock read before its wait.
void deadlines(std::ostringstream &o, const Axis &axis, const Band &band, const Trace &t)
{
    for (std::size_t i = 0; i < t.waits.size(); ++i) {
        const Wait &w = t.waits[i];
        if (w.clock_read < 0)
            continue;
        const double x = axis.x(w.deadline_ns);
        const double y = band.y(printer);
        o << "<line class=\"deadline\" x1=\"" << num(x) << "\" y1=\"" << num(y - band.lane_height / 2 + 2) << "\" x2=\""
          << num(x) << "\" y2=\"" << num(y + band.lane_height / 2 - 2) << "\"/>\n";
        const bool woken = w.wake >= 0 && t.timeline[static_cast<std::size_t>(w.wake)].result() == 0;
        o << "<text x=\"" << num(x - 4) << "\" y=\""
          << num(i % 2 == 0 ? y - band.lane_height / 2 + 11 : y + band.lane_height / 2 - 4)
          << "\" class=\"note deadline-label\" text-anchor=\"end\">deadline " << i + 1 << (woken ? ", not reached" : "")
          << "</text>\n";
    }
}

void notes(std::ostringstream &o, const Axis &axis, const Band &band, const Trace &t)
{
    for (const Event &e : t.timeline) {
        const std::string status = e.result() ? std::to_string(*e.result()) : std::string();
        if (e.is(Kind::exit))
            note(o, axis, band, e, "pthread_exit(" + status + ")", e.thread == victim);
        else if (e.is(Kind::returned))
            note(o, axis, band, e, "return " + status, e.thread == victim);
        else if (e.is(Kind::puts))
            note(o, axis, band, e, "line written", true);
        else if (e.is(Kind::end))
            note(o, axis, band, e, "exit", false, "end");
    }
}

// A SIGUSR1 sent to the process from outside, by the tracer or by the schedule: a line
// across every lane, since it is sent to no thread in particular.
void sends(std::ostringstream &o, const Axis &axis, const Band &band, const Trace &t)
{
    for (const Event &e : t.timeline) {
        if (!sent_from_outside(e) || !axis.shows(e.ns))
            continue;
        const double x = axis.x(e.ns);
        o << "<line class=\"send\" x1=\"" << num(x) << "\" y1=\"" << band.top << "\" x2=\"" << num(x) << "\" y2=\""
          << band.bottom() << "\"><title>SIGUSR1 sent to the process at " << num(us(e.ns)) << " us</title></line>\n";
        o << "<text x=\"" << num(x + 3) << "\" y=\"" << band.top + 10
          << "\" class=\"note send-label\">SIGUSR1 sent</text>\n";
    }
}

}  // namespace

std::string svg(const Trace &t)
{
    const std::vector<Bar> all = bars(t);
    const Band overview{84, 98, 44, 16};
    const Axis whole(overview_panels(t), left, width - left - right);

    // The stretch magnified below: from the victim's start to the printer's line.
    const auto victim_start = std::find_if(t.timeline.begin(), t.timeline.end(),
                                           [](const Event &e) { return e.thread == victim && e.is(Kind::start); });
    const auto line =
        std::find_if(t.timeline.begin(), t.timeline.end(), [](const Event &e) { return e.is(Kind::puts); });
    const bool magnify = victim_start != t.timeline.end() && line != t.timeline.end() && victim_start->ns < line->ns;
    const Band close{overview.bottom() + 78, overview.bottom() + 92, 54, 20};
    const double legend_top = (magnify ? close.bottom() : overview.bottom()) + 40;
    const double height = legend_top + 24.0 * (std::size(handoffs) + 1) + 20;

    std::ostringstream o;
    o << R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" << width << "\" height=\"" << num(height)
      << "\" viewBox=\"0 0 " << width << ' ' << num(height)
      << "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n";
    o << R"(<style>
text { font-size: 12px; fill: #222222; }
.title { font-size: 16px; font-weight: bold; }
.heading { font-size: 13px; font-weight: bold; }
.sub { font-size: 12px; fill: #555555; }
.tick { font-size: 10px; fill: #777777; text-anchor: middle; }
.cut { font-size: 10px; fill: #777777; text-anchor: middle; }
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
<rect width="100%" height="100%" fill="#ffffff"/>
)";
    o << "<text x=\"" << left << "\" y=\"24\" class=\"title\">sigexit: one run, thread by thread</text>\n";
    o << "<text x=\"" << left << "\" y=\"44\" class=\"sub\">" << esc(outcome(t)) << "; " << esc(printed(t))
      << ". Time since the start, cut where nothing happens";
    if (const Stretch *exec = find_stretch(t, "start_to_main"))
        o << " (and " << us_text(*t.ns(*exec)) << " of exec and loading before main's first call)";
    o << ".</text>\n";

    if (magnify) {
        const double x1 = whole.x(victim_start->ns);
        const double x2 = whole.x(line->ns);
        o << "<rect class=\"window\" x=\"" << num(x1 - 2) << "\" y=\"" << overview.top << "\" width=\""
          << num(x2 - x1 + 4) << "\" height=\"" << overview.bottom() - overview.top << "\"/>\n";
    }
    ticks(o, whole, overview, false);
    lanes(o, whole, overview, all, "lane");
    arrows(o, whole, overview, t, false);
    deadlines(o, whole, overview, t);
    notes(o, whole, overview, t);
    sends(o, whole, overview, t);

    if (magnify) {
        const std::int64_t pad = (line->ns - victim_start->ns) / 20;
        const Axis near({{victim_start->ns - pad, line->ns + pad, 0, 0}}, left, width - left - right);
        o << "<text x=\"" << left << "\" y=\"" << close.axis_y - 26
          << "\" class=\"heading\">Magnified (yellow above): from the victim's start to the line, "
          << us_text(line->ns - victim_start->ns) << "</text>\n";
        ticks(o, near, close, true);
        lanes(o, near, close, all, "close-lane");
        arrows(o, near, close, t, true);
        notes(o, near, close, t);
        sends(o, near, close, t);
    }

    // The legend: what the colours and marks mean, then the numbered hand-offs.
    double x = left;
    const double key_y = legend_top - 14;
    for (const Look &l : looks) {
        o << "<rect x=\"" << num(x) << "\" y=\"" << num(key_y) << "\" width=\"14\" height=\"10\" fill=\"" << l.fill
          << "\" stroke=\"" << l.stroke << "\"/>";
        o << "<text x=\"" << num(x + 19) << "\" y=\"" << num(key_y + 9) << "\">" << l.name << "</text>\n";
        x += 32 + 6.8 * static_cast<double>(std::string(l.name).size());
    }
    o << "<line class=\"deadline\" x1=\"" << num(x) << "\" y1=\"" << num(key_y - 2) << "\" x2=\"" << num(x)
      << "\" y2=\"" << num(key_y + 12) << "\"/><text x=\"" << num(x + 6) << "\" y=\"" << num(key_y + 9)
      << "\">the printer's deadline: its clock read + 2 s</text>\n";
    double y = legend_top + 14;
    for (std::size_t i = 0; i < std::size(handoffs); ++i) {
        const Stretch *s = find_stretch(t, handoffs[i].key);
        o << "<circle cx=\"" << left + 8 << "\" cy=\"" << num(y - 4) << "\" r=\"8\" class=\"badge\"/>"
          << "<text x=\"" << left + 8 << "\" y=\"" << num(y) << "\" class=\"badge\">" << i + 1 << "</text>"
          << "<text x=\"" << left + 24 << "\" y=\"" << num(y) << "\">" << esc(handoffs[i].label) << ": "
          << (s != nullptr ? us_text(*t.ns(*s)) : std::string("not in this run")) << "</text>\n";
        y += 22;
    }
    o << "<text x=\"" << left << "\" y=\"" << num(y) << "\">";
    if (const Stretch *spin = find_stretch(t, "victim_spin"))
        o << "The victim spun for " << us_text(*t.ns(*spin)) << ". ";
    o << "Dashed grey arrows: main creates a thread, which starts.</text>\n";
    o << "</svg>\n";
    return o.str();
}

}  // namespace sigexit_trace
