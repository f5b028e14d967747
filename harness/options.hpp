// The command line of the tools that run the program (the tracer, the benchmark): flags,
// options that take a value, and the count of runs. A word that is none of them, or an
// option without its value, prints the usage and exits with status 2.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace harness {

struct Option {
    const char *name;              // "--json"
    bool *flag = nullptr;          // a flag: set when it is given
    std::string *value = nullptr;  // an option with a value: the word after it
};

[[noreturn]] inline void usage_error(const char *usage)
{
    std::cerr << "usage: " << usage << '\n';
    std::exit(2);
}

inline void parse_options(int argc, const char *const argv[], const char *usage, const std::vector<Option> &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const auto o = std::find_if(options.begin(), options.end(), [&](const Option &o) { return word == o.name; });
        if (o == options.end())
            usage_error(usage);
        if (o->flag != nullptr) {
            *o->flag = true;
        } else {
            if (i + 1 == argc)
                usage_error(usage);
            *o->value = argv[++i];
        }
    }
}

// A number of runs from the command line, 1 to max.
inline int parse_runs(const std::string &s, long max, const char *usage)
{
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0' || errno != 0 || n < 1 || n > max)
        usage_error(usage);
    return static_cast<int>(n);
}

}  // namespace harness
