// The command line of the tools that run the program (the tracer, the benchmark): long
// options, parsed with getopt_long (`--runs 5`, `--runs=5`, an unambiguous abbreviation).
// --help prints the usage and the help, and exits 0; a word that is no option, or an option
// without its value, prints the usage, and exits with status 2.
#pragma once

#include <getopt.h>

#include <cmath>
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

// usage is the synopsis ("sigexit_trace [--runs N] [--json]"); help, what --help prints after
// it: what the tool does and each option.
inline void parse_options(int argc, char *argv[], const char *usage, const char *help,
                          const std::vector<Option> &options)
{
    // Each name without its "--", and its own code, its position from 1: getopt_long tells
    // options of one code apart by none of their abbreviations.
    std::vector<option> longs;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const Option &o = options[i];
        longs.push_back(
            {o.name + 2, o.flag != nullptr ? no_argument : required_argument, nullptr, static_cast<int>(i) + 1});
    }
    longs.push_back({"help", no_argument, nullptr, static_cast<int>(longs.size()) + 1});
    longs.push_back({nullptr, 0, nullptr, 0});
    optind = 1;
    for (int c; (c = getopt_long(argc, argv, "", longs.data(), nullptr)) != -1;) {
        const auto i = static_cast<std::size_t>(c - 1);
        if (c < 1 || i > options.size())
            usage_error(usage);  // '?': unknown, or without its value; getopt has said which
        if (i == options.size()) {
            std::cout << "usage: " << usage << "\n\n" << help;
            std::exit(std::cout.flush() ? 0 : 1);
        }
        if (options[i].flag != nullptr)
            *options[i].flag = true;
        else
            *options[i].value = optarg;
    }
    if (optind != argc)
        usage_error(usage);  // a word that is no option
}

// A number from the command line, from min to max, and a whole one if it must be.
inline double parse_number(const std::string &s, double min, double max, bool whole, const char *usage)
{
    char *end = nullptr;
    const double n = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0' || !(n >= min && n <= max) || (whole && n != std::floor(n)))
        usage_error(usage);
    return n;
}

}  // namespace harness
