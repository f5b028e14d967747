// What the interposer's files share. All but the reading of the settings may run in a
// signal handler: no allocation, no locks, and write(2) for the log.

#pragma once

#include "interpose.hpp"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#if defined(__GLIBC__)
#include <execinfo.h>  // backtrace, which the program calls on glibc alone
#endif

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// What a row of a table names for the C libraries that have it (interpose.hpp's LIBC).
#define INTERPOSE_ON_any(x) x
#if defined(__GLIBC__)
#define INTERPOSE_ON_glibc(x) x
#else
#define INTERPOSE_ON_glibc(x)
#endif

// The real functions that no row of interpose::functions names, in the rows' shape.
#define INTERPOSE_OTHER_REALS(X) X(pthread_exit, pthread_exit, any, ) X(puts, puts, any, )

namespace interpose {

constexpr int no_function = -1;     // an event of a kind that names no function
constexpr int unknown_thread = -1;  // a thread that the interposer did not see created
constexpr int outside_thread = -2;  // the environment, whose moves are steps of a schedule
constexpr int threadless = -3;      // a step written without its thread (turns.T=KIND:NAME)
constexpr int max_signal = 64;      // the highest signal number that a SET names
constexpr int max_threads = 16;

// The C library's functions behind the wrappers, found with dlsym(RTLD_NEXT) before main,
// so that no wrapper, and nothing on the signal handler's path, looks a symbol up.
struct Real {
// A member named for the real function, of its type; a name in parentheses would declare none.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define INTERPOSE_REAL(name, real, libc, ...) INTERPOSE_ON_##libc(decltype(&::real) real;)
    // NOLINTEND(bugprone-macro-parentheses)
    INTERPOSE_FUNCTIONS(INTERPOSE_REAL)
    INTERPOSE_OTHER_REALS(INTERPOSE_REAL)
#undef INTERPOSE_REAL
#if defined(__GLIBC__)
    // What glibc's fortified snprintf calls at last: __vsnprintf_chk, with the same arguments.
    int (*vsnprintf_chk)(char *s, std::size_t maxlen, int flag, std::size_t slen, const char *format, va_list ap);
#endif
};
extern Real real;

// The threads, numbered by role (interpose.hpp's created_in_order): this one's, other
// (role_count) but on main (set before main) and on a thread that the interposer starts.
extern thread_local int this_thread __attribute__((tls_model("initial-exec")));
const char *thread_word(int index);  // its role's name, "other" past them, else "unknown"

// One row of INTERPOSE_FAULTS. What it does not name is left as it is here.
struct Fault {
    int kind = fault_kind_count;  // its first word, a FaultKind
    int fn = no_function;         // NAME
    int thread = unknown_thread;  // T
    int call = 0;                 // N
    long amount = 0;              // MS, S or NS
};

// The row of this kind whose function, thread and call, where it names them, are these.
const Fault *fault(int kind, int fn = no_function, int thread = unknown_thread, int call = 0);
// Its amount, for thread T or of a kind that names no thread; 0 if there is no such row.
long amount_of(int kind, int thread = unknown_thread);

// The environment's moves, in the schedule's words.
enum class Move { sigusr1, deadline };
constexpr const char *move_words[] = {"sigusr1", "deadline"};

// A step of the schedule; no member has an initialiser (settings.cpp's faults say why).
struct Step {
    int thread;  // or outside_thread
    Kind kind;
    int fn;        // the function that a call, fail or done names; otherwise no_function
    Move move;     // an outside step's
    bool runs_on;  // a handler's ("T handler spin"): the thread runs on until it lands
};
constexpr int max_steps = 2048;
extern Step steps[max_steps];
extern int step_count;        // 0: no schedule
extern bool named[fn_count];  // a function that some step names: its events are scheduled

// Reads the settings, before main: the faults, the log, and the schedule.
void read_settings();
bool open_log(const char *path);

// A line of the log (NS T MASK KIND, then fields), built on the stack and written with one
// write(2). open: the thread has SIGUSR1 open, as the event found it.
class Line {
  public:
    Line(Kind kind, int fn, bool open);
    void write();  // leaves errno as it was

    Line &field(const char *key, std::intmax_t v);
    Line &field(const char *key, const char *v);
    Line &hex(const char *key, std::uintmax_t v);
    Line &pointer(const char *key, const void *p) { return hex(key, reinterpret_cast<std::uintptr_t>(p)); }
    Line &time(const char *key, const timespec &t)  // in nanoseconds
    {
        return field(key, static_cast<std::intmax_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
    }
    Line &set(const char *key, const sigset_t *set);
    Line &step(const char *key, int thread, Kind kind, int fn);  // T:KIND:NAME, as it has them

  private:
    void put(char c);
    void puts(const char *s);
    void key_(const char *key);
    void number(std::uintmax_t v, bool hex);

    char buf_[320] = {};  // the longest line, a stuck line with every thread in it, is about 200
    std::size_t len_ = 0;
};

// The schedule (schedule.cpp): when each event happens.
void start_schedule();   // makes the moves that come before every event of the program
bool scheduled(int fn);  // whether the schedule orders its events (no_function: of a kind)

// An event's turn: take_turn before its line is written, pass_turn once the line is out.
struct Turn {
    bool scheduled;  // a schedule orders this event
    bool open;       // SIGUSR1 open for the program on this thread (the log's MASK)
    bool held;       // this event holds the turn
    sigset_t mask;   // the thread's mask before the turn
};

// Holds the event back hold_ms milliseconds (a delay, a late_id), then, under a schedule,
// until its turn, which it holds with SIGUSR1 blocked until pass_turn.
Turn take_turn(Kind kind, int fn, long hold_ms);
// Passes the turn on and gives the thread its mask back; where the thread's next step is its
// handler, waits for it here.
void pass_turn(const Turn &turn);
// Waits for the turn of this event before the call that makes it, for a call whose outcome
// the schedule decides: true if it holds the turn, which its line then takes.
bool await_turn(Kind kind, int fn);
// Whether the environment has made a deadline pass that no sem_timedwait has yet taken.
bool take_deadline();
// The program's pthread_sigmask: under a schedule, an opening of SIGUSR1 takes effect only
// once the thread's next step is its handler; a block before then cancels it.
int set_mask(int how, const sigset_t *set, sigset_t *old);
// A handler runs with its signal blocked: an opening held back is set aside while it runs
// (defer_opening(false)) and restored after (defer_opening(was)). Returns what was held back.
bool defer_opening(bool deferred);

}  // namespace interpose
