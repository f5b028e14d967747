#include "settings.hpp"

#include "log.hpp"
#include "schedule.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace interpose {

// Filled before main by the library's constructor, which may run before this file's
// dynamic initialisers: so it has none (each member has a constant initialiser).
Settings settings;

namespace {

[[noreturn]] void bad_setting(const char *name)
{
    static const char msg[] = "interpose: cannot parse ";
    (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)!write(STDERR_FILENO, name, std::strlen(name));
    (void)!write(STDERR_FILENO, "\n", 1);
    std::abort();
}

long parse_number(const char *s, const char **end, const char *setting)
{
    char *e = nullptr;
    errno = 0;
    const long v = std::strtol(s, &e, 10);
    if (e == s || errno != 0)
        bad_setting(setting);
    *end = e;
    return v;
}

// A thread by its role's name, as its number; *end is then just past the name.
int parse_thread(const char *s, const char **end, const char *setting)
{
    for (int t = 0; t < thread_count; ++t) {
        const std::size_t n = std::strlen(thread_names[t]);
        if (std::strncmp(s, thread_names[t], n) == 0 && std::strchr(":,", s[n]) != nullptr) {
            *end = s + n;
            return t;
        }
    }
    bad_setting(setting);
}

// name:N or name@T, separated by commas
void parse_fail(const char *s)
{
    while (*s != '\0') {
        const char *sep = std::strpbrk(s, ":@");
        if (sep == nullptr)
            bad_setting("INTERPOSE_FAIL");
        const auto name_len = static_cast<std::size_t>(sep - s);
        int fn = 0;
        while (fn < fn_count && (std::strlen(fn_name(fn)) != name_len || std::strncmp(fn_name(fn), s, name_len) != 0))
            ++fn;
        if (fn == fn_count)
            bad_setting("INTERPOSE_FAIL");
        if (*sep == ':')
            settings.fail[fn].nth_call = static_cast<int>(parse_number(sep + 1, &s, "INTERPOSE_FAIL"));
        else
            settings.fail[fn].thread = parse_thread(sep + 1, &s, "INTERPOSE_FAIL");
        if (*s == ',')
            ++s;
        else if (*s != '\0')
            bad_setting("INTERPOSE_FAIL");
    }
}

// T:MS, separated by commas, into milliseconds by thread
void parse_delays(const char *s, long (&ms)[max_threads], const char *setting)
{
    while (*s != '\0') {
        const int t = parse_thread(s, &s, setting);
        if (*s != ':')
            bad_setting(setting);
        ms[t] = parse_number(s + 1, &s, setting);
        if (*s == ',')
            ++s;
        else if (*s != '\0')
            bad_setting(setting);
    }
}

}  // namespace

void read_settings()
{
    if (const char *path = std::getenv("INTERPOSE_LOG")) {
        if (!open_log(path))
            bad_setting("INTERPOSE_LOG");
    }
    if (const char *s = std::getenv("INTERPOSE_FAIL"))
        parse_fail(s);
    if (const char *s = std::getenv("INTERPOSE_DELAY"))
        parse_delays(s, settings.delay_ms, "INTERPOSE_DELAY");
    if (const char *s = std::getenv("INTERPOSE_LATE_ID"))
        parse_delays(s, settings.late_id_ms, "INTERPOSE_LATE_ID");
    if (const char *s = std::getenv("INTERPOSE_POST_AGAIN")) {
        if (std::strcmp(s, "1") != 0 && std::strcmp(s, "0") != 0)
            bad_setting("INTERPOSE_POST_AGAIN");
        settings.post_again = s[0] == '1';
    }
    if (const char *s = std::getenv("INTERPOSE_CLOCK_SHIFT")) {
        const char *end = nullptr;
        settings.clock_shift = parse_number(s, &end, "INTERPOSE_CLOCK_SHIFT");
    }
    if (const char *s = std::getenv("INTERPOSE_INTERRUPT")) {
        const char *end = nullptr;
        settings.interrupt_call = static_cast<int>(parse_number(s, &end, "INTERPOSE_INTERRUPT"));
        if (*end != ':')
            bad_setting("INTERPOSE_INTERRUPT");
        settings.interrupt_ms = parse_number(end + 1, &end, "INTERPOSE_INTERRUPT");
        if (*end != '\0')
            bad_setting("INTERPOSE_INTERRUPT");
    }
    if (const char *path = std::getenv("INTERPOSE_SCHEDULE")) {
        if (!read_schedule(path))
            bad_setting("INTERPOSE_SCHEDULE");
    }
}

}  // namespace interpose
