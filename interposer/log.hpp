// The log (INTERPOSE_LOG): one line per event, in the words of interpose.hpp: NS T MASK KIND,
// then key=value fields. A line is built on the stack (no stdio, no allocation) and written with one
// write(2) by write(), so it may be made in a signal handler. It only formats and writes: when
// the event happens is the schedule's (schedule.hpp).

#pragma once

#include "interpose.hpp"

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace interpose {

constexpr int no_function = -1;  // an event of a kind that names no function
constexpr int threadless = -3;   // a step written without its thread (turns.T=KIND:NAME)
constexpr int max_signal = 64;   // the highest signal number that a SET names

inline const char *fn_name(int fn)
{
    return functions[fn].name;
}

// Opens path for the log; false if it cannot.
bool open_log(const char *path);

// The clock that a line's NS is read from.
std::int64_t monotonic_ns();

class Line {
  public:
    // NS T MASK KIND, and function=NAME for a call, its failure or its result. open: the
    // thread has SIGUSR1 open, as the event found it.
    Line(Kind kind, int fn, bool open);
    void write();  // writes the line, leaving errno as it was

    Line &field(const char *key, std::intmax_t v);
    Line &field(const char *key, const char *v);
    Line &hex(const char *key, std::uintmax_t v);
    Line &pointer(const char *key, const void *p);
    Line &time(const char *key, const timespec &t);  // in nanoseconds
    Line &set(const char *key, const sigset_t *set);
    // A step of the schedule: T:KIND:NAME, without what is threadless or no_function
    Line &step(const char *key, int thread, Kind kind, int fn);

    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    Line(Line &&) = delete;
    Line &operator=(Line &&) = delete;

  private:
    void put(char c);
    void puts(const char *s);
    void word(const char *s);
    void key_(const char *key);
    void digits(std::intmax_t v);

    char buf_[320] = {};  // the longest line, a stuck line with every thread in it, is about 200
    std::size_t len_ = 0;
};

}  // namespace interpose
