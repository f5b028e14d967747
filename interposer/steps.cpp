// The schedule's steps, read from its file (steps.hpp).

#include "steps.hpp"

#include "log.hpp"
#include "threads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace interpose {

Step steps[max_steps];
int step_count = 0;
bool named[fn_count];

namespace {

// A step's words: "outside MOVE", or "THREAD KIND" or "THREAD KIND FUNCTION" (for call,
// fail and done), in the log's words; false if they name no step.
bool parse_step(const char *thread, const char *kind, const char *fn, Step &s)
{
    if (std::strcmp(thread, "outside") == 0) {
        const int m = word_index(move_words, kind);
        if (m == static_cast<int>(sizeof move_words / sizeof move_words[0]) || fn != nullptr)
            return false;
        s = Step{outside_thread, Kind::outside, no_function, Move(m), false};
        return true;
    }
    const int t = word_index(role_names, thread);
    s.thread = t < role_count ? t : unknown_thread;
    const int k = word_index(kind_words, kind);
    s.kind = Kind(k);
    s.runs_on = s.kind == Kind::handler && fn != nullptr && std::strcmp(fn, "spin") == 0;
    if (s.runs_on)
        fn = nullptr;
    const int f = fn == nullptr ? fn_count : function_named(fn);
    s.fn = f == fn_count ? no_function : f;
    const bool names_a_call = s.kind == Kind::call || s.kind == Kind::fail || s.kind == Kind::done;
    return s.thread != unknown_thread && k != kind_count && names_a_call == (s.fn != no_function);
}

}  // namespace

// One step a line; a line that begins with # is a comment, and "ordered NAME" names a
// function whose events the schedule orders, though no step may name one. Read once,
// before main, into the table of steps.
int read_schedule(const char *path)
{
    static char text[64 * 1024];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::size_t len = 0;
    ssize_t n = 0;
    while (len < sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0)
        len += static_cast<std::size_t>(n);
    (void)close(fd);
    if (n < 0 || len == sizeof text - 1)
        return -1;
    int number = 0;
    for (char *line = text, *next = nullptr; *line != '\0'; line = next) {
        ++number;
        next = line + std::strcspn(line, "\n");
        if (*next == '\n')
            *next++ = '\0';
        char *words = nullptr;
        const char *thread = strtok_r(line, " ", &words);
        const char *kind = strtok_r(nullptr, " ", &words);
        const char *fn = strtok_r(nullptr, " ", &words);
        if (thread == nullptr || thread[0] == '#')
            continue;
        if (std::strcmp(thread, "ordered") == 0) {  // "ordered NAME": NAME's events are scheduled
            const int f = kind == nullptr ? fn_count : function_named(kind);
            if (f == fn_count)
                return number;
            named[f] = true;
            continue;
        }
        if (kind == nullptr || step_count == max_steps)
            return number;
        Step &s = steps[step_count++];
        if (!parse_step(thread, kind, fn, s))
            return number;
        if (s.fn != no_function)
            named[s.fn] = true;
    }
    return 0;
}

}  // namespace interpose
