// The settings that interpose.hpp lists, read from the environment once, before main: the
// faults, the log and the schedule's steps. A setting that cannot be read ends the process,
// saying which, and where.

#include "library.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace interpose {

Step steps[max_steps];
int step_count = 0;
bool named[fn_count];

namespace {

// Filled before main by the library's constructor, which may run before this file's
// dynamic initialisers: so they have none (each member has a constant initialiser).
constexpr int max_faults = 32;
Fault faults[max_faults];
int faults_given = 0;

// What cannot be read is said in one line on stderr, "interpose: " and words (say, then
// refuse), and the process ends.
void say(std::initializer_list<std::string_view> words)
{
    for (const std::string_view w : words)
        (void)!write(STDERR_FILENO, w.data(), w.size());
}

[[noreturn]] void refuse(std::initializer_list<std::string_view> words)
{
    say(words);
    say({"\n"});
    std::abort();
}

// The word of s up to sep, or all of s; taken off s, with its sep.
std::string_view take(std::string_view &s, char sep)
{
    const std::size_t n = s.find(sep);
    const std::string_view w = s.substr(0, n);
    s.remove_prefix(n == std::string_view::npos ? s.size() : n + 1);
    return w;
}

// A decimal number, the whole word; the word ends the row, or a colon or a comma follows it.
bool read_number(std::string_view w, long &v)
{
    char *end = nullptr;
    errno = 0;
    v = std::strtol(w.data(), &end, 10);
    return !w.empty() && end == w.data() + w.size() && errno == 0;
}

// One word of a row, as the kind's WORDS name it (interpose.hpp).
bool read_word(std::string_view name, std::string_view w, Fault &f)
{
    if (name == "NAME") {
        f.fn = function_named(w);
        return f.fn != fn_count;
    }
    const int t = word_index(role_names, w);
    if (name == "T" || (name == "N|T" && t != role_count)) {
        f.thread = t;
        return t != role_count;
    }
    long v = 0;
    if (!read_number(w, v))
        return false;
    if (name == "N" || name == "N|T") {
        f.call = static_cast<int>(v);
        return v >= 1;
    }
    f.amount = v;
    if (name == "NS")
        return v >= 0 && v < 1000000000;  // within a second
    return name == "S" || v >= 0;         // seconds off may be either way
}

// A row: its kind, then, each after a colon, the words that its kind names.
void read_fault(std::string_view row, Fault &f)
{
    std::string_view words = row;
    const std::string_view kind = take(words, ':');
    f.kind = 0;
    while (f.kind < fault_kind_count && kind != fault_kinds[f.kind].name)
        ++f.kind;
    if (f.kind == fault_kind_count) {
        say({"interpose: ", setting_names[setting_faults], ": \"", row, "\" is no fault:"});
        for (const FaultKindRow &k : fault_kinds)
            say({" ", k.name});
        refuse({});
    }
    const std::string_view shape = fault_kinds[f.kind].words;
    const auto colons = [](std::string_view s) { return std::count(s.begin(), s.end(), ':'); };
    std::string_view names = shape;
    // A first word in brackets, "[N:]", may be left out: the row then has one word fewer.
    if (!shape.empty() && shape.front() == '[' && colons(row) == colons(shape))
        (void)take(names, ':');
    bool read = colons(row) == (names.empty() ? 0 : colons(names) + 1);  // as many words as it names
    while (read && !names.empty()) {
        std::string_view name = take(names, ':');
        if (!name.empty() && (name.front() == '[' || name.front() == ']'))
            name.remove_prefix(1);  // "[N" or "]NS": the word that may be left out, or the next
        read = read_word(name, take(words, ':'), f);
    }
    if (!read) {
        refuse({"interpose: ", setting_names[setting_faults], ": \"", row, "\" is not ", kind, shape.empty() ? "" : ":",
                shape});
    }
}

// The rows, separated by commas; none if there is nothing.
void read_faults(std::string_view rows)
{
    for (bool more = !rows.empty(); more;) {
        if (faults_given == max_faults)
            refuse({"interpose: ", setting_names[setting_faults], ": more than 32 rows"});
        more = rows.find(',') != std::string_view::npos;
        read_fault(take(rows, ','), faults[faults_given++]);
    }
}

// One line of the schedule: "# ...", "ordered NAME" (NAME's events are ordered though no
// step names it), "outside MOVE", or "T KIND" or "T KIND NAME" in the log's words, NAME a
// call's function, or spin for a handler's; false if it is none of these, or has more words.
bool read_step(std::string_view line)
{
    const std::string_view first = take(line, ' ');
    if (!first.empty() && first.front() == '#')
        return true;
    const std::string_view kind = take(line, ' ');
    const std::string_view name = take(line, ' ');
    if (first.empty() || !line.empty())
        return first.empty() && kind.empty();  // a blank line; one that begins with a space is no step
    if (first == "ordered") {
        const int f = function_named(kind);
        if (f != fn_count)
            named[f] = true;
        return f != fn_count && name.empty();
    }
    if (kind.empty() || step_count == max_steps)
        return false;
    Step &s = steps[step_count++];
    if (first == "outside") {
        const int m = word_index(move_words, kind);
        s = Step{outside_thread, Kind::outside, no_function, Move(m), false};
        return m < static_cast<int>(sizeof move_words / sizeof move_words[0]) && name.empty();
    }
    const int t = word_index(role_names, first);
    const int k = word_index(kind_words, kind);
    const bool names_a_call = Kind(k) == Kind::call || Kind(k) == Kind::fail || Kind(k) == Kind::done;
    const bool runs_on = Kind(k) == Kind::handler && name == "spin";
    const int f = names_a_call ? function_named(name) : fn_count;
    s = Step{t, Kind(k), f == fn_count ? no_function : f, Move::sigusr1, runs_on};
    if (s.fn != no_function)
        named[s.fn] = true;
    // A call names its function; a handler may say spin; no other step has a third word.
    return t != role_count && k != kind_count && (names_a_call ? s.fn != no_function : runs_on || name.empty());
}

// The schedule's file, one step a line.
void read_schedule(const char *path)
{
    std::FILE *f = std::fopen(path, "re");
    char line[1024];
    for (int number = 1; f != nullptr && std::fgets(line, sizeof line, f) != nullptr; ++number) {
        if (read_step(std::string_view(line, std::strcspn(line, "\n"))))
            continue;
        char digits[12];
        const std::to_chars_result n = std::to_chars(digits, digits + sizeof digits, number);
        refuse({"interpose: ", setting_names[setting_schedule], ": line ",
                std::string_view(digits, static_cast<std::size_t>(n.ptr - digits)), " of ", path, " is no step"});
    }
    if (f == nullptr || std::ferror(f) != 0)
        refuse({"interpose: ", setting_names[setting_schedule], ": ", path, " cannot be read"});
    (void)std::fclose(f);
}

}  // namespace

const Fault *fault(int kind, int fn, int thread, int call)
{
    for (int i = 0; i < faults_given; ++i) {
        const Fault &f = faults[i];
        if (f.kind == kind && (f.fn == no_function || f.fn == fn) &&
            (f.thread == unknown_thread || f.thread == thread) && (f.call == 0 || f.call == call))
            return &f;
    }
    return nullptr;
}

long amount_of(int kind, int thread)
{
    const Fault *f = fault(kind, no_function, thread);
    return f != nullptr ? f->amount : 0;
}

void read_settings()
{
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view name(*e, std::strcspn(*e, "="));
        if (name.substr(0, setting_prefix.size()) == setting_prefix &&
            word_index(setting_names, name) == setting_count) {
            say({"interpose: ", name, " is no setting:"});
            for (const char *setting : setting_names)
                say({" ", setting});
            refuse({});
        }
    }
    if (const char *path = std::getenv(setting_names[setting_log]); path != nullptr && !open_log(path))
        refuse({"interpose: ", setting_names[setting_log], ": ", path, " cannot be opened"});
    if (const char *rows = std::getenv(setting_names[setting_faults]))
        read_faults(rows);
    if (const char *path = std::getenv(setting_names[setting_schedule]))
        read_schedule(path);
}

}  // namespace interpose
