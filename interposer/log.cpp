// The log's lines (INTERPOSE_LOG) and the threads' names in them: a line is built on the
// stack and written with one write(2), so that it may be made in a signal handler.

#include "library.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace interpose {

namespace {

int log_fd = -1;

}  // namespace

thread_local int this_thread = role_count;

const char *thread_word(int index)
{
    if (index < 0)
        return "unknown";
    return index < role_count ? role_names[index] : "other";
}

bool open_log(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Keep clear of the standard descriptors, which a test may have closed.
    log_fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    (void)close(fd);
    return log_fd >= 0;
}

Line::Line(Kind kind, int fn, bool open)
{
    if (log_fd < 0)
        return;
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    number(static_cast<std::uintmax_t>(now.tv_sec) * 1000000000 + static_cast<std::uintmax_t>(now.tv_nsec), false);
    for (const char *w : {thread_word(this_thread), open ? "open" : "blocked", word(kind)}) {
        put(' ');
        puts(w);
    }
    if (fn != no_function)
        field("function", functions[fn].name);
}

void Line::write()
{
    const int saved = errno;
    if (log_fd >= 0) {
        buf_[len_++] = '\n';  // put left room for it
        (void)!::write(log_fd, buf_, len_);
    }
    errno = saved;
}

Line &Line::field(const char *key, std::intmax_t v)
{
    key_(key);
    if (v < 0)
        put('-');
    number(v < 0 ? 0 - static_cast<std::uintmax_t>(v) : static_cast<std::uintmax_t>(v), false);
    return *this;
}

Line &Line::field(const char *key, const char *v)
{
    key_(key);
    puts(v);
    return *this;
}

Line &Line::hex(const char *key, std::uintmax_t v)
{
    key_(key);
    puts("0x");
    number(v, true);
    return *this;
}

Line &Line::set(const char *key, const sigset_t *set)
{
    key_(key);
    if (set == nullptr) {
        puts("null");
        return *this;
    }
    bool any = false;
    for (int sig = 1; sig <= max_signal; ++sig) {
        if (sigismember(set, sig) != 1)
            continue;
        if (any)
            put(',');
        number(static_cast<std::uintmax_t>(sig), false);
        any = true;
    }
    if (!any)
        puts("none");
    return *this;
}

Line &Line::step(const char *key, int thread, Kind kind, int fn)
{
    key_(key);
    if (thread != threadless) {
        puts(thread_word(thread));
        put(':');
    }
    puts(word(kind));
    if (fn != no_function) {
        put(':');
        puts(functions[fn].name);
    }
    return *this;
}

void Line::put(char c)
{
    if (len_ < sizeof buf_ - 1)  // a line too long loses its last fields, never its newline
        buf_[len_++] = c;
}

void Line::puts(const char *s)
{
    while (*s != '\0')
        put(*s++);
}

void Line::key_(const char *key)
{
    put(' ');
    puts(key);
    put('=');
}

void Line::number(std::uintmax_t v, bool hex)
{
    char d[24];
    std::size_t n = 0;
    do {
        d[n++] = "0123456789abcdef"[hex ? v % 16 : v % 10];
        v = hex ? v / 16 : v / 10;
    } while (v != 0);
    while (n > 0)
        put(d[--n]);
}

}  // namespace interpose
