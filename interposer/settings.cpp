#include "settings.hpp"

#include "log.hpp"
#include "steps.hpp"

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
    const std::size_t n = std::strcspn(s, ":,");
    const int t = word_index(thread_names, {s, n});
    if (t == thread_count)
        bad_setting(setting);
    *end = s + n;
    return t;
}

// name:N or name@T, separated by commas
void parse_fail(const char *s)
{
    while (*s != '\0') {
        const char *sep = std::strpbrk(s, ":@");
        if (sep == nullptr)
            bad_setting(setting_names[setting_fail]);
        const auto name_len = static_cast<std::size_t>(sep - s);
        const int fn = interpose::function_named({s, name_len});
        if (fn == fn_count)
            bad_setting(setting_names[setting_fail]);
        if (*sep == ':')
            settings.fail[fn].nth_call = static_cast<int>(parse_number(sep + 1, &s, setting_names[setting_fail]));
        else
            settings.fail[fn].thread = parse_thread(sep + 1, &s, setting_names[setting_fail]);
        if (*s == ',')
            ++s;
        else if (*s != '\0')
            bad_setting(setting_names[setting_fail]);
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
    if (const char *path = std::getenv(setting_names[setting_log])) {
        if (!open_log(path))
            bad_setting(setting_names[setting_log]);
    }
    if (const char *s = std::getenv(setting_names[setting_fail]))
        parse_fail(s);
    if (const char *s = std::getenv(setting_names[setting_delay]))
        parse_delays(s, settings.delay_ms, setting_names[setting_delay]);
    if (const char *s = std::getenv(setting_names[setting_late_id]))
        parse_delays(s, settings.late_id_ms, setting_names[setting_late_id]);
    if (const char *s = std::getenv(setting_names[setting_post_again])) {
        if (std::strcmp(s, "1") != 0 && std::strcmp(s, "0") != 0)
            bad_setting(setting_names[setting_post_again]);
        settings.post_again = s[0] == '1';
    }
    if (const char *s = std::getenv(setting_names[setting_stop_in_puts])) {
        if (std::strcmp(s, "1") != 0 && std::strcmp(s, "0") != 0)
            bad_setting(setting_names[setting_stop_in_puts]);
        settings.stop_in_puts = s[0] == '1';
    }
    if (const char *s = std::getenv(setting_names[setting_clock_shift])) {
        const char *end = nullptr;
        settings.clock_shift = parse_number(s, &end, setting_names[setting_clock_shift]);
    }
    if (const char *s = std::getenv(setting_names[setting_interrupt])) {
        const char *end = nullptr;
        settings.interrupt_call = static_cast<int>(parse_number(s, &end, setting_names[setting_interrupt]));
        if (*end != ':')
            bad_setting(setting_names[setting_interrupt]);
        settings.interrupt_ms = parse_number(end + 1, &end, setting_names[setting_interrupt]);
        if (*end != '\0')
            bad_setting(setting_names[setting_interrupt]);
    }
    if (const char *path = std::getenv(setting_names[setting_schedule])) {
        if (!read_schedule(path))
            bad_setting(setting_names[setting_schedule]);
    }
}

}  // namespace interpose
