// What the interposer (this folder's library) and the tools that load it agree on.
//
// The interposer is a shared library loaded into sigexit with LD_PRELOAD. It reads
// these variables once, before main; the program itself reads none:
//
//   INTERPOSE_LOG=path          append one line per event (below) to path
//   INTERPOSE_FAULTS=row,...    the faults that perturb the run, one row each: its kind and
//                               its words, joined by colons, as the table of faults below
//                               has them (INTERPOSE_FAULTS=fail:sem_post:2,delay:killer:300)
//   INTERPOSE_SCHEDULE=path     the run's events in the order they must happen, one a line,
//                               "T KIND" or "T KIND NAME" in the log's words (victim call
//                               sem_post); "# ..." is a comment. Each event waits for its
//                               turn. The events of a function that no line names run free,
//                               unless a line "ordered NAME" names it. Two lines are the
//                               environment's moves, made when their turn comes:
//                                 outside sigusr1   SIGUSR1 sent to the process
//                                 outside deadline  the sem_timedwait that waits for its
//                                                   result's turn, or the next one, returns
//                                                   -1 (ETIMEDOUT) and takes nothing
// Under a schedule SIGUSR1 lands where the schedule puts the handler: it is held back while
// an event waits and, once the program opens it, until the thread's own next step is its
// handler, unless the program blocks it again first; the thread then waits for it at the
// end of its last event, or, after a line "T handler spin", runs on until it lands.
// pthread_create stores the new identifier at its result's turn; sem_timedwait and puts wait
// for their turn before they reach the C library.
// An event that is not its thread's own next step ends the run at once (an unexpected line);
// so does a call made in a spin. Only a thread's start, and the result of a call already
// logged, wait for a handler that comes before them. A run that makes no step for 5 s is
// ended (a stuck line). A thread with no step left waits for the schedule's end, then runs
// free.
//
// A setting that cannot be read (a row or a line of none of these shapes, a log that cannot be
// opened), and a variable INTERPOSE_* that is none of these, end the process before main with
// one line on stderr that names the setting and its row or line.
//
// A thread T is named by its role in sigexit: main, killer, printer or victim (Role, below),
// told apart by the order in which main creates them (created_in_order); a thread created
// after those is "other".
//
// Every line of the log is the same four words, then key=value fields and nothing else:
//   NS T MASK KIND key=value...
//                     NS: CLOCK_MONOTONIC in nanoseconds; T: the thread; MASK: "blocked"
//                     or "open", SIGUSR1 in T's signal mask at that moment; KIND: the event
// The kinds, and the functions with the fields of their lines, are the tables below. The
// thread that a call names is target=T, "unknown" if the interposer cannot tell; a calendar
// time, in nanoseconds, is calendar_ns=; a SET is "none", "null" (no set given), or signal
// numbers joined by commas. A value is one word; a step of the schedule in a value is
// T:KIND:NAME ("killer:call:sem_wait"). A key T.THREAD is THREAD's (turns.killer=...).

#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace interpose {

// Where word stands among words: its index, or how many there are if it is none of them.
template <std::size_t N>
constexpr int word_index(const char *const (&words)[N], std::string_view word)
{
    int i = 0;
    while (i < static_cast<int>(N) && word != words[i])
        ++i;
    return i;
}

// The settings above, by name. A variable whose name begins with the prefix and is none
// of them is refused.
enum Setting : int { setting_log, setting_faults, setting_schedule, setting_count };
constexpr const char *setting_names[setting_count] = {"INTERPOSE_LOG", "INTERPOSE_FAULTS", "INTERPOSE_SCHEDULE"};
constexpr std::string_view setting_prefix = "INTERPOSE_";

// The faults that INTERPOSE_FAULTS injects, one row each:
//   X(KIND, WORDS, WHAT)
// KIND     the row's first word (interpose::fault_KIND)
// WORDS    the words that follow it, each after a colon: NAME a wrapped function; T a
//          thread; N which call of a function, counting from 1 in all threads; MS
//          milliseconds; S seconds, which may be negative; NS nanoseconds within a second,
//          from 0 to 999999999. N|T is either. A first word in brackets may be left out:
//          the row is then of every call.
// WHAT     what it does, in a few words (the tracer's --help shows them)
// More on some of them:
// fail          the call returns its function's failure (injected_error where that is an
//               error number), with errno injected_error, and does not reach the C library
// late_id       pthread_create stores T's identifier in the caller's variable, and returns,
//               only then, as POSIX allows; T runs meanwhile
// interrupt     the signal is SIGURG, which the program leaves open and alone, with a handler
//               of the interposer's: the real wait is interrupted as by any handled signal
// clock_ns      the read waits for the calendar time's next instant whose nanoseconds are
//               NS, then reports that instant: it is real, up to a second late
// post_again    once the first puts has returned, the semaphore that the last successful
//               sem_timedwait took is posted once more (a post_again line): a second
//               message, of whatever the buffer then holds
// stop_in_puts  the first puts puts its text in stdout's buffer without the newline, logs
//               its event and stops its thread for good, as inside a puts that has not finished
// A delay and a late identifier hold back the line that logs the event, before its turn.
#define INTERPOSE_FAULT_KINDS(X)                                                                                       \
    X(fail, "NAME:N|T", "the N-th call of NAME fails, or each call of NAME by thread T")                               \
    X(delay, "T:MS", "thread T starts MS milliseconds late")                                                           \
    X(late_id, "T:MS", "pthread_create stores thread T's identifier MS milliseconds late")                             \
    X(clock_shift, "S", "timespec_get reports the calendar time S seconds off")                                        \
    X(clock_ns, "[N:]NS", "the N-th timespec_get, or each, reads the clock when its nanoseconds are NS")               \
    X(interrupt, "N:MS", "a handled signal interrupts the N-th sem_timedwait MS ms into it")                           \
    X(post_again, "", "a second post, after the first puts, of the last semaphore taken")                              \
    X(stop_in_puts, "", "the first puts leaves its line unwritten and stops its thread")

enum FaultKind : int {
#define INTERPOSE_FAULT_KIND(kind, ...) fault_##kind,
    INTERPOSE_FAULT_KINDS(INTERPOSE_FAULT_KIND)
#undef INTERPOSE_FAULT_KIND
        fault_kind_count
};

struct FaultKindRow {
    const char *name;
    const char *words;
    const char *what;
};

constexpr FaultKindRow fault_kinds[fault_kind_count] = {
#define INTERPOSE_FAULT_KIND(kind, words, what) {#kind, words, what},
    INTERPOSE_FAULT_KINDS(INTERPOSE_FAULT_KIND)
#undef INTERPOSE_FAULT_KIND
};

// The threads by role: the one numbering of the interposer and of every tool that reads it.
enum Role : int { role_main, role_killer, role_printer, role_victim };
constexpr int role_count = role_victim + 1;
constexpr const char *role_names[role_count] = {"main", "killer", "printer", "victim"};

// The roles of the threads that main creates, in the order in which it creates them.
constexpr Role created_in_order[] = {role_killer, role_printer, role_victim};

// The kinds of event, in the log's words, each with its fields.
enum class Kind {
    call,        // function= call_number= FIELDS...: T makes the N-th call of NAME, counting
                 //   from 1 in all threads (FIELDS below)
    fail,        // function= call_number=: ... and that call is made to fail
    done,        // function= call_number= result= FIELDS...: ... and it returned result (signed)
    start,       // T's body begins (after any delay)
    handler,     // sig=: a handler that the program installed is entered for sig
    exit,        // result=: T called pthread_exit with result, its status (signed)
    returned,    // result=: T returned from its body instead
    puts,        // bytes= result= pending=: T's puts of bytes bytes returned result; stdio
                 //   holds pending bytes of the line not yet written (0 once it is written)
    post_again,  // sem=0xADDR: the post_again fault posts sem, inside that puts
    end,         // objects=: the process is exiting, with that many objects mapped
    stuck,       // step= next=T:KIND[:NAME] turns.T=KIND[:NAME]... inside.T=NAME...: the run
                 //   could not reach step N of its schedule (from 1), next; turns.T, the next
                 //   event of each thread that waits for its turn; inside.T, the call that
                 //   each other is inside. The interposer then kills the process
    outside,     // move=sigusr1|deadline: the schedule's "outside" step, made on thread T
    unexpected,  // event=KIND[:NAME] step= next=T:KIND[:NAME]: T's event came where its own
                 //   next step is step N, next. The interposer then kills the process
    count        // not a kind: how many there are
};
constexpr int kind_count = static_cast<int>(Kind::count);
constexpr const char *kind_words[] = {"call", "fail",       "done", "start", "handler", "exit",      "return",
                                      "puts", "post_again", "end",  "stuck", "outside", "unexpected"};
static_assert(sizeof kind_words / sizeof kind_words[0] == kind_count, "a word for each kind");
constexpr const char *word(Kind k)
{
    return kind_words[static_cast<int>(k)];
}

// The functions that the interposer wraps, one row each:
//   X(NAME, REAL, LIBC, WAITS, CALL, DONE, WORDS)
// NAME     the function, as the log names it (interpose::fn_NAME, functions[fn_NAME])
// REAL     the C library's function that its wrapper calls: NAME itself, but for snprintf
// LIBC     the C libraries that have it: any, or glibc alone
// WAITS    whether a call waits for another thread: for a post, or for its end
// CALL     the fields of its call lines, DONE those of its done lines (each said below),
//          beside function, call_number and, on a done line, result
// WORDS    how the tracer shows its arguments: {KEY} is a field's value in the tracer's
//          words (trace/describe.cpp), the rest is written as it stands
// The fields' values, where a field's name does not say it:
//   handler=program|default|ignore flags=0xHEX mask=SET old=null|set (sigaction's call line
//   carries only sig= and old= when no action is given); sem=0xADDR; unwinder=mapped|absent
//   (libgcc_s, which glibc's pthread_exit needs); objects=N, how many objects are mapped
//   (program, libraries, loader); how=block|unblock|setmask; calendar_ns=, a deadline or
//   the time reported; nsec=, the deadline's tv_nsec as given (1000000000 or more if not
//   carried into its seconds); stream=stdout|other buffer=given|null mode=line|full|none;
//   policy=other|fifo|rr|batch|idle, else its number (none, and priority=none, where
//   pthread_getschedparam failed); snprintf's size=, the buffer's (glibc's fortified
//   __snprintf_chk is logged as it), and its result, the length that it formatted;
//   pthread_self's target=, whose identifier it returned (its result is 0).
// The last three rows are logged only when the program itself calls them, not a library.
#define INTERPOSE_FUNCTIONS(X)                                                                                         \
    X(sigaction, sigaction, any, false, "sig handler flags mask old", "",                                              \
      "{sig}, {handler}, flags {flags}, mask {mask}")                                                                  \
    X(sem_init, sem_init, any, false, "sem pshared value", "", "{sem}, pshared {pshared}, value {value}")              \
    X(pthread_create, pthread_create, any, false, "unwinder objects target", "", "{target}")                           \
    X(pthread_join, pthread_join, any, true, "target", "", "{target}")                                                 \
    X(pthread_sigmask, pthread_sigmask, any, false, "how set old", "", "{how}, {set}")                                 \
    X(sem_wait, sem_wait, any, true, "sem", "", "{sem}")                                                               \
    X(sem_post, sem_post, any, false, "sem", "", "{sem}")                                                              \
    X(sem_timedwait, sem_timedwait, any, true, "sem calendar_ns nsec", "", "{sem}")                                    \
    X(timespec_get, timespec_get, any, false, "base", "calendar_ns", "{base}")                                         \
    X(pthread_kill, pthread_kill, any, false, "target sig", "", "{target}, {sig}")                                     \
    X(backtrace, backtrace, glibc, false, "size", "", "size {size}")                                                   \
    X(setvbuf, setvbuf, any, false, "stream buffer mode size", "", "{stream}, {buffer}, {mode}-buffered, size {size}") \
    X(pthread_getschedparam, pthread_getschedparam, any, false, "target", "policy priority", "{target}")               \
    X(pthread_setschedparam, pthread_setschedparam, any, false, "target policy priority", "",                          \
      "{target}, {policy}, priority {priority}")                                                                       \
    X(snprintf, vsnprintf, any, false, "size", "", "print_buffer, size {size}")                                        \
    X(pthread_self, pthread_self, any, false, "", "target", "")                                                        \
    X(sched_yield, sched_yield, any, false, "", "", "")

enum Fn : int {
#define INTERPOSE_FN(name, ...) fn_##name,
    INTERPOSE_FUNCTIONS(INTERPOSE_FN)
#undef INTERPOSE_FN
        fn_count
};

struct Function {
    const char *name;
    const char *call_fields;
    const char *done_fields;
    bool waits;
    const char *words;
};

constexpr Function functions[fn_count] = {
#define INTERPOSE_FUNCTION(name, real, libc, waits, call, done, words) {#name, call, done, waits, words},
    INTERPOSE_FUNCTIONS(INTERPOSE_FUNCTION)
#undef INTERPOSE_FUNCTION
};

// The function that the log's word names, or fn_count if it names none.
constexpr int function_named(std::string_view name)
{
    int fn = 0;
    while (fn < fn_count && name != functions[fn].name)
        ++fn;
    return fn;
}

// The error of a call that a fail row fails: its errno, and its result where the function
// returns an error number.
constexpr int injected_error = EAGAIN;

}  // namespace interpose
