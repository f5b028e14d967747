#include "log.hpp"

#include "threads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace interpose {

namespace {

int log_fd = -1;

}  // namespace

bool open_log(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Keep clear of the standard descriptors, which a test may have closed.
    log_fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    (void)close(fd);
    return true;
}

std::int64_t monotonic_ns()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

Line::Line(Kind kind, int fn, bool open)
{
    if (log_fd < 0)
        return;
    digits(monotonic_ns());
    word(thread_word(this_thread()));
    word(open ? "open" : "blocked");
    word(interpose::word(kind));
    if (fn != no_function)
        field("function", fn_name(fn));
}

void Line::write()
{
    const int saved = errno;
    if (log_fd >= 0) {
        put('\n');
        (void)!::write(log_fd, buf_, len_);
    }
    errno = saved;
}

void Line::word(const char *s)
{
    put(' ');
    puts(s);
}

Line &Line::field(const char *key, std::intmax_t v)
{
    key_(key);
    digits(v);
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
    char d[2 * sizeof v];
    std::size_t n = 0;
    do {
        d[n++] = "0123456789abcdef"[v % 16];
        v /= 16;
    } while (v != 0);
    while (n > 0)
        put(d[--n]);
    return *this;
}

Line &Line::pointer(const char *key, const void *p)
{
    return hex(key, reinterpret_cast<std::uintptr_t>(p));
}

Line &Line::time(const char *key, const timespec &t)
{
    key_(key);
    digits(static_cast<std::intmax_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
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
        digits(sig);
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
    puts(interpose::word(kind));
    if (fn != no_function) {
        put(':');
        puts(fn_name(fn));
    }
    return *this;
}

void Line::put(char c)
{
    if (len_ < sizeof buf_)
        buf_[len_++] = c;
}

void Line::puts(const char *s)
{
    while (*s != '\0')
        put(*s++);
}

void Line::key_(const char *key)
{
    word(key);
    put('=');
}

void Line::digits(std::intmax_t v)
{
    char d[24];
    std::size_t n = 0;
    std::uintmax_t u = v < 0 ? 0 - static_cast<std::uintmax_t>(v) : static_cast<std::uintmax_t>(v);
    do {
        d[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0)
        put('-');
    while (n > 0)
        put(d[--n]);
}

}  // namespace interpose
