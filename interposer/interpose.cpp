// An LD_PRELOAD library that injects faults into, and records, the platform calls that
// sigexit makes, for the tests, the tracer and the benchmark. Its settings and its log are
// described in interpose.hpp.
//
// sem_post and pthread_exit are called from inside sigexit's signal handler, so their
// wrappers and everything they reach are async-signal-safe: the real functions are
// resolved before main, counters are lock-free atomics, and the log is written with
// write(2) from a buffer on the stack.
//
// The library is built without exceptions, so it needs nothing of the C++ runtime and
// does not bring in libgcc_s, whose loading it reports; it keeps unwind tables, since
// pthread_exit unwinds through its frames.

#include "interpose.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <execinfo.h>  // backtrace, which the program calls on glibc alone
#endif

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using interpose::Fn;
using interpose::fn_count;
using interpose::Kind;

const char *fn_name(Fn fn)
{
    return interpose::functions[fn].name;
}

constexpr int no_rule = -1;
constexpr int max_threads = 16;
constexpr int max_signal = 64;

struct Rule {
    int nth_call = no_rule;  // fail this call of the function, counting from 1
    int thread = no_rule;    // fail every call made by this thread
};

struct Start {
    void *(*body)(void *);
    void *arg;
    int index;
};

Rule rules[fn_count];
std::atomic<int> calls[fn_count];
long delay_ms[max_threads];
long late_id_ms[max_threads];
std::time_t clock_shift;
bool post_again;
int log_fd = -1;

// The semaphore that the last sem_timedwait to succeed took, for INTERPOSE_POST_AGAIN.
std::atomic<sem_t *> last_taken{nullptr};
std::atomic<int> posted_again{0};  // a word: riscv64 exchanges no smaller atomic without libatomic

Start starts[max_threads];
std::atomic<int> created{0};
// Each created thread's identifier, stored both by the new thread before its body runs and
// by pthread_create once it returns: whichever comes first, a thread that learns of the new
// one through the program (a semaphore, say) finds it here.
std::atomic<pthread_t> ids[max_threads];
thread_local int thread_index __attribute__((tls_model("initial-exec"))) = 0;

// The handlers that the program installed, by signal; the kernel is given a trampoline
// that records the entry and calls them.
std::atomic<void (*)(int)> program_handlers[max_signal + 1];

struct Real {
    decltype(&::sigaction) sigaction;
    decltype(&::sem_init) sem_init;
    decltype(&::pthread_create) pthread_create;
    decltype(&::pthread_join) pthread_join;
    decltype(&::pthread_sigmask) pthread_sigmask;
    decltype(&::sem_wait) sem_wait;
    decltype(&::sem_post) sem_post;
    decltype(&::sem_timedwait) sem_timedwait;
    decltype(&::timespec_get) timespec_get;
    decltype(&::pthread_kill) pthread_kill;
#if defined(__GLIBC__)
    decltype(&::backtrace) backtrace;
#endif
    decltype(&::setvbuf) setvbuf;
    decltype(&::pthread_exit) pthread_exit;
    decltype(&::puts) puts;
} real;

template <typename F>
void resolve(F &fn, const char *name)
{
    fn = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if (fn == nullptr) {
        static const char msg[] = "interpose: cannot resolve a wrapped function\n";
        (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
        std::abort();
    }
}

// The role of the thread that was created index-th (main is 0).
const char *thread_name(int index)
{
    if (index < 0)
        return "unknown";
    return index < interpose::thread_count ? interpose::thread_names[index] : "other";
}

std::int64_t monotonic_ns()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The schedule (INTERPOSE_SCHEDULE) --------------------------------------------------
//
// A schedule is the order of a run's events, each named by its thread, its kind and, for
// a call, its failure or its result, the function. Each event waits for its turn before it
// is logged, and passes the turn on once it is; the log is then the schedule, line by line.
// The waits are on a futex, and the handler's own event waits the same way: nothing on
// that path is unsafe in a signal handler. An event waits for as long as any event makes
// progress; when none has for schedule_patience_ns, the run cannot follow its schedule,
// and the waiter says which step it could not reach and ends the process.

// The futex operations, as <linux/futex.h> numbers them (FUTEX_WAIT 0, FUTEX_WAKE 1, each
// with FUTEX_PRIVATE_FLAG 128); musl's headers do not include the kernel's.
constexpr int futex_private_flag = 128;
constexpr int futex_wait_private = futex_private_flag;  // FUTEX_WAIT is 0
constexpr int futex_wake_private = 1 + futex_private_flag;

constexpr int no_function = -1;
constexpr int outside_thread = -2;  // a step of the environment's: "outside sigusr1" or "outside deadline"
// The environment's moves, as an outside step's fn.
constexpr int move_sigusr1 = 0;   // SIGUSR1 sent to the process
constexpr int move_deadline = 1;  // the deadline of the current or next sem_timedwait has passed
constexpr const char *move_words[] = {"sigusr1", "deadline"};
constexpr int max_steps = 2048;
constexpr std::int64_t schedule_patience_ns = 5000000000;  // longer than any wait of the program

struct Step {
    int thread;
    Kind kind;
    int fn;  // or no_function
};

Step steps[max_steps];
int step_count = 0;                // 0: no schedule
bool named[fn_count];              // a function that some step names: its events are scheduled, others' run free
std::atomic<int> deadline_passed;  // a move_deadline made and not yet taken by a sem_timedwait
std::atomic<int> turn{0};
std::atomic<std::int64_t> last_turn_ns{0};
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the turn is the futex word");

int *futex_word()
{
    return reinterpret_cast<int *>(&turn);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

[[noreturn]] void stuck(int at);

// What each thread waits at its turn to do, for the stuck line: its kind and function, as
// (kind + 1) * 64 + function + 1; 0 while it waits for no turn.
std::atomic<int> waiting[max_threads];
// The call that each thread is inside (between its call line and its result), as function + 1;
// for the stuck line too: a thread that waits for no turn may be blocked in one.
std::atomic<int> inside[max_threads];

int waiting_code(Kind kind, int fn)
{
    return (static_cast<int>(kind) + 1) * 64 + fn + 1;
}

// Under a schedule SIGUSR1 lands only where the schedule puts the handler. An event waits
// for its turn with SIGUSR1 held back, and the program's own opening of SIGUSR1 is held back
// until its result has been logged; only while the next step is this thread's own handler,
// and the program has SIGUSR1 open, may it land during the wait.
thread_local bool opening_deferred __attribute__((tls_model("initial-exec"))) = false;

void sigusr1_mask(int how)
{
    sigset_t usr1;
    (void)sigemptyset(&usr1);
    (void)sigaddset(&usr1, SIGUSR1);
    (void)real.pthread_sigmask(how, &usr1, nullptr);
}

// Waits until the event of this thread, of this kind and function, is the next step; true
// then, and the event holds the turn until pass_turn. False when there is no schedule, or
// the run has gone past its end: the event then runs free. open: the program has SIGUSR1
// open (the thread has it held back).
bool take_turn(Kind kind, int fn, bool open)
{
    if (step_count == 0)
        return false;
    for (;;) {
        const int at = turn.load();
        const Step &s = steps[at < step_count ? at : 0];
        if (at >= step_count || (s.thread == thread_index && s.kind == kind && s.fn == fn)) {
            waiting[thread_index].store(0);
            return at < step_count;
        }
        waiting[thread_index].store(waiting_code(kind, fn));
        const bool handler_next = open && s.thread == thread_index && s.kind == Kind::handler;
        if (handler_next)
            sigusr1_mask(SIG_UNBLOCK);  // the handler may now interrupt this wait, for good
        timespec wait{0, 50000000};
        (void)syscall(SYS_futex, futex_word(), futex_wait_private, at, &wait, nullptr, 0);
        if (handler_next)
            sigusr1_mask(SIG_BLOCK);
        if (turn.load() == at && monotonic_ns() - last_turn_ns.load() > schedule_patience_ns)
            stuck(at);
    }
}

void make_move(const Step &s);

// Passes the turn on, making the environment's moves that come next on the way.
void pass_turn()
{
    last_turn_ns.store(monotonic_ns());
    for (int at = turn.fetch_add(1) + 1; at < step_count && steps[at].kind == Kind::outside; at = turn.fetch_add(1) + 1)
        make_move(steps[at]);
    (void)syscall(SYS_futex, futex_word(), futex_wake_private, INT32_MAX, nullptr, nullptr, 0);
}

// Whether a schedule orders the events of this function (or, with no_function, of a kind
// that names none). A function that no step names runs free.
bool schedules(int fn)
{
    return step_count > 0 && (fn == no_function || named[fn]);
}

void hold(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// One line of the log, built on the stack from words and integers (no stdio, no
// allocation) and written when it goes out of scope. It starts with the time, the
// thread and its mask.
//
// This is where an event is held back, before it happens: for hold_ms milliseconds when
// a setting delays it (INTERPOSE_DELAY, INTERPOSE_LATE_ID), and then, under a schedule,
// until its turn, which it holds, with SIGUSR1 held back, until the line is written.
class Line {
  public:
    // KIND, and its first words: a call, its failure or its result names the function
    // and the number of the call.
    explicit Line(Kind kind, int fn = no_function, bool scheduled = true, long hold_ms = 0)
        : scheduled_(scheduled && schedules(fn)),
          opens_(scheduled_ && opening_deferred && kind == Kind::done && fn == interpose::fn_pthread_sigmask)
    {
        sigset_t usr1;
        (void)sigemptyset(&usr1);
        (void)sigaddset(&usr1, SIGUSR1);
        (void)real.pthread_sigmask(SIG_BLOCK, scheduled_ ? &usr1 : nullptr, &mask_);
        if (opens_)
            opening_deferred = false;
        const bool open = opens_ || sigismember(&mask_, SIGUSR1) != 1;
        if (hold_ms > 0)
            hold(hold_ms);
        held_ = scheduled_ && take_turn(kind, fn, open);
        if (log_fd < 0)
            return;
        number(monotonic_ns());
        word(thread_name(thread_index));
        word(open ? "open" : "blocked");
        word(interpose::word(kind));
        if (fn != no_function)
            word(fn_name(Fn(fn)));
    }
    Line(Kind kind, Fn fn, int n) : Line(kind, int(fn)) { number(n); }
    // A result, held back hold_ms first
    Line(Kind kind, Fn fn, int n, std::intmax_t result, long hold_ms) : Line(kind, int(fn), true, hold_ms)
    {
        number(n).number(result);
    }

    // s, straight after what the line already holds
    Line &append(const char *s)
    {
        puts(s);
        return *this;
    }

    Line &word(const char *s)
    {
        if (len_ != 0)
            put(' ');
        puts(s);
        return *this;
    }

    Line &number(std::intmax_t v)
    {
        if (len_ != 0)
            put(' ');
        digits(v);
        return *this;
    }

    Line &field(const char *key, std::intmax_t v)
    {
        key_(key);
        digits(v);
        return *this;
    }

    Line &field(const char *key, const char *v)
    {
        key_(key);
        puts(v);
        return *this;
    }

    Line &hex(const char *key, std::uintmax_t v)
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

    Line &pointer(const char *key, const void *p) { return hex(key, reinterpret_cast<std::uintptr_t>(p)); }

    Line &time(const char *key, const timespec &t)
    {
        key_(key);
        digits(t.tv_sec);
        put('.');
        for (long scale = 100000000; scale > 0; scale /= 10)
            put(static_cast<char>('0' + t.tv_nsec / scale % 10));
        return *this;
    }

    Line &set(const char *key, const sigset_t *set)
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

    ~Line()
    {
        const int saved = errno;
        if (log_fd >= 0) {
            put('\n');
            (void)!write(log_fd, buf_, len_);
        }
        if (held_)
            pass_turn();
        if (scheduled_) {
            (void)real.pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
            if (opens_)
                sigusr1_mask(SIG_UNBLOCK);  // the program's opening, held back until now
        }
        errno = saved;
    }

    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    Line(Line &&) = delete;
    Line &operator=(Line &&) = delete;

  private:
    void put(char c)
    {
        if (len_ < sizeof buf_)
            buf_[len_++] = c;
    }

    void puts(const char *s)
    {
        while (*s != '\0')
            put(*s++);
    }

    void key_(const char *key)
    {
        word(key);
        put('=');
    }

    void digits(std::intmax_t v)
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

    char buf_[256] = {};
    std::size_t len_ = 0;
    bool scheduled_;
    bool opens_;         // the result of the program's opening of SIGUSR1, which opens it
    bool held_ = false;  // this event's turn
    sigset_t mask_{};    // the thread's mask before the line
};

// The environment's moves. SIGUSR1 sent to the process from outside, as kill(1) would: it
// goes to a thread that has it open, or stays pending for the process until one opens it.
// The deadline passing: the sem_timedwait that waits for its result's turn, or the next
// one, returns as a wait whose deadline passed before any post does.
void make_move(const Step &s)
{
    (void)Line(Kind::outside, no_function, false).word(move_words[s.fn]);
    if (s.fn == move_sigusr1)
        (void)kill(getpid(), SIGUSR1);
    else
        deadline_passed.store(1);
}

// Under a schedule, waits for the turn of this thread's next event, before the call that
// makes it: for a call whose outcome the schedule decides. True if the turn is held.
bool await_turn(Kind kind, int fn)
{
    if (!schedules(fn))
        return false;
    sigset_t usr1;
    sigset_t old;
    (void)sigemptyset(&usr1);
    (void)sigaddset(&usr1, SIGUSR1);
    (void)real.pthread_sigmask(SIG_BLOCK, &usr1, &old);
    const bool held = take_turn(kind, fn, sigismember(&old, SIGUSR1) != 1);
    (void)real.pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return held;
}

// The run could not reach step at: say which, what each thread that waits for its turn
// would do next (T=KIND or T=KIND:NAME), and which call each other one is inside
// (T=inside:NAME), and end the run there.
void stuck(int at)
{
    // One thread says it and ends the run; any other that finds the run stuck waits for
    // that, so that the line is out before the process is gone.
    static std::atomic<int> said{0};
    if (said.exchange(1) != 0) {
        for (;;)
            (void)pause();
    }
    {
        const Step &s = steps[at];
        Line l(Kind::stuck, no_function, false);
        l.number(at + 1).word(thread_name(s.thread)).word(interpose::word(s.kind));
        if (s.fn != no_function)
            l.word(fn_name(Fn(s.fn)));
        for (int t = 0; t < interpose::thread_count; ++t) {
            const int w = waiting[t].load();
            const int fn = w % 64 - 1;
            if (w == 0 && inside[t].load() != 0) {
                l.word(interpose::thread_names[t]).append("=inside:").append(fn_name(Fn(inside[t].load() - 1)));
                continue;
            }
            if (w == 0)
                continue;
            l.word(interpose::thread_names[t]).append("=").append(interpose::kind_words[w / 64 - 1]);
            if (fn != no_function)
                l.append(":").append(fn_name(Fn(fn)));
        }
    }
    (void)kill(getpid(), SIGKILL);
    for (;;)
        (void)pause();
}

// One call of a wrapped function: numbers it, logs it (the caller adds the arguments to
// the line that call() returns), tells whether it is to fail, and logs its result.
class Call {
  public:
    explicit Call(Fn fn) : fn_(fn), n_(calls[fn].fetch_add(1) + 1) {}

    [[nodiscard]] Line log() const
    {
        inside[thread_index].store(fn_ + 1);
        return Line(Kind::call, fn_, n_);
    }

    [[nodiscard]] bool fails() const
    {
        const Rule &r = rules[fn_];
        if (r.nth_call != n_ && r.thread != thread_index)
            return false;
        (void)Line(Kind::fail, fn_, n_);
        return true;
    }

    [[nodiscard]] Line done(std::intmax_t result, long hold_ms = 0) const
    {
        inside[thread_index].store(0);
        return Line(Kind::done, fn_, n_, result, hold_ms);
    }

  private:
    Fn fn_;
    int n_;
};

int index_of(pthread_t id)
{
    const int n = created.load();
    for (int i = 1; i <= n && i < max_threads; ++i) {
        if (pthread_equal(ids[i].load(), id) != 0)
            return i;
    }
    return no_rule;
}

// cppcheck-suppress constParameter ; a function pointer, not a pointer to data
const char *disposition(void (*handler)(int))
{
    if (handler == SIG_DFL)
        return "default";
    if (handler == SIG_IGN)
        return "ignore";
    return "program";
}

const char *how_name(int how)
{
    switch (how) {
    case SIG_BLOCK:
        return "block";
    case SIG_UNBLOCK:
        return "unblock";
    case SIG_SETMASK:
        return "setmask";
    default:
        return "unknown";
    }
}

void trampoline(int sig)
{
    Line(Kind::handler).number(sig);
    // The program's handler may end the thread from here; the unwinding passes through
    // this frame and the signal frame below it.
    program_handlers[sig].load()(sig);
}

int find_unwinder(dl_phdr_info *info, std::size_t /*size*/, void * /*data*/)
{
    return info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libgcc_s.so") != nullptr ? 1 : 0;
}

int count_object(dl_phdr_info * /*info*/, std::size_t /*size*/, void *count)
{
    ++*static_cast<int *>(count);
    return 0;
}

// How many objects (the program, its libraries, the loader) are mapped now.
int objects_mapped()
{
    int n = 0;
    (void)dl_iterate_phdr(count_object, &n);
    return n;
}

void *start_thread(void *p)
{
    const Start *s = static_cast<const Start *>(p);
    thread_index = s->index;
    ids[s->index].store(pthread_self());
    (void)Line(Kind::start, no_function, true, delay_ms[s->index]);
    void *status = s->body(s->arg);
    Line(Kind::returned).number(reinterpret_cast<std::intptr_t>(status));
    return status;
}

// Settings ------------------------------------------------------------------------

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

// A thread by its role's name, as its index; *end is then just past the name.
int parse_thread(const char *s, const char **end, const char *setting)
{
    for (int t = 0; t < interpose::thread_count; ++t) {
        const std::size_t n = std::strlen(interpose::thread_names[t]);
        if (std::strncmp(s, interpose::thread_names[t], n) == 0 && std::strchr(":,", s[n]) != nullptr) {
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
        while (fn < fn_count &&
               (std::strlen(fn_name(Fn(fn))) != name_len || std::strncmp(fn_name(Fn(fn)), s, name_len) != 0))
            ++fn;
        if (fn == fn_count)
            bad_setting("INTERPOSE_FAIL");
        if (*sep == ':')
            rules[fn].nth_call = static_cast<int>(parse_number(sep + 1, &s, "INTERPOSE_FAIL"));
        else
            rules[fn].thread = parse_thread(sep + 1, &s, "INTERPOSE_FAIL");
        if (*s == ',')
            ++s;
        else if (*s != '\0')
            bad_setting("INTERPOSE_FAIL");
    }
}

// The schedule's file: one step a line, "THREAD KIND" or "THREAD KIND FUNCTION" (for call,
// fail and done), in the log's words. Read once, before main, into the table of steps.
void read_schedule(const char *path)
{
    static char text[64 * 1024];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        bad_setting("INTERPOSE_SCHEDULE");
    std::size_t len = 0;
    ssize_t n = 0;
    while (len < sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0)
        len += static_cast<std::size_t>(n);
    (void)close(fd);
    if (n < 0 || len == sizeof text - 1)
        bad_setting("INTERPOSE_SCHEDULE");
    char *save = nullptr;
    for (char *line = strtok_r(text, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        char *words = nullptr;
        const char *thread = strtok_r(line, " ", &words);
        const char *kind = strtok_r(nullptr, " ", &words);
        const char *fn = strtok_r(nullptr, " ", &words);
        if (thread == nullptr || thread[0] == '#')
            continue;
        if (kind == nullptr || step_count == max_steps)
            bad_setting("INTERPOSE_SCHEDULE");
        Step &s = steps[step_count++];
        if (std::strcmp(thread, "outside") == 0) {
            const int move = std::strcmp(kind, move_words[move_sigusr1]) == 0    ? move_sigusr1
                             : std::strcmp(kind, move_words[move_deadline]) == 0 ? move_deadline
                                                                                 : no_function;
            if (move == no_function || fn != nullptr)
                bad_setting("INTERPOSE_SCHEDULE");
            s = Step{outside_thread, Kind::outside, move};
            continue;
        }
        s.thread = -1;
        for (int t = 0; t < interpose::thread_count; ++t) {
            if (std::strcmp(thread, interpose::thread_names[t]) == 0)
                s.thread = t;
        }
        int k = 0;
        while (k < interpose::kind_count && std::strcmp(kind, interpose::kind_words[k]) != 0)
            ++k;
        s.kind = Kind(k);
        s.fn = no_function;
        for (int f = 0; fn != nullptr && f < fn_count; ++f) {
            if (std::strcmp(fn, fn_name(Fn(f))) == 0)
                s.fn = f;
        }
        const bool names_a_call = s.kind == Kind::call || s.kind == Kind::fail || s.kind == Kind::done;
        if (s.thread < 0 || k == interpose::kind_count || names_a_call != (s.fn != no_function))
            bad_setting("INTERPOSE_SCHEDULE");
        if (s.fn != no_function)
            named[s.fn] = true;
    }
    last_turn_ns.store(monotonic_ns());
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

__attribute__((constructor)) void init()
{
    resolve(real.sigaction, "sigaction");
    resolve(real.sem_init, "sem_init");
    resolve(real.pthread_create, "pthread_create");
    resolve(real.pthread_join, "pthread_join");
    resolve(real.pthread_sigmask, "pthread_sigmask");
    resolve(real.sem_wait, "sem_wait");
    resolve(real.sem_post, "sem_post");
    resolve(real.sem_timedwait, "sem_timedwait");
    resolve(real.timespec_get, "timespec_get");
    resolve(real.pthread_kill, "pthread_kill");
#if defined(__GLIBC__)
    resolve(real.backtrace, "backtrace");
#endif
    resolve(real.setvbuf, "setvbuf");
    resolve(real.pthread_exit, "pthread_exit");
    resolve(real.puts, "puts");

    if (const char *path = std::getenv("INTERPOSE_LOG")) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            bad_setting("INTERPOSE_LOG");
        // Keep clear of the standard descriptors, which a test may have closed.
        log_fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        (void)close(fd);
    }
    if (const char *s = std::getenv("INTERPOSE_FAIL"))
        parse_fail(s);
    if (const char *s = std::getenv("INTERPOSE_DELAY"))
        parse_delays(s, delay_ms, "INTERPOSE_DELAY");
    if (const char *s = std::getenv("INTERPOSE_LATE_ID"))
        parse_delays(s, late_id_ms, "INTERPOSE_LATE_ID");
    if (const char *s = std::getenv("INTERPOSE_POST_AGAIN")) {
        if (std::strcmp(s, "1") != 0 && std::strcmp(s, "0") != 0)
            bad_setting("INTERPOSE_POST_AGAIN");
        post_again = s[0] == '1';
    }
    if (const char *path = std::getenv("INTERPOSE_SCHEDULE")) {
        read_schedule(path);
        for (; turn.load() < step_count && steps[turn.load()].kind == Kind::outside; turn.fetch_add(1))
            make_move(steps[turn.load()]);  // the schedule's first moves come before main
    }
    if (const char *s = std::getenv("INTERPOSE_CLOCK_SHIFT")) {
        const char *end = nullptr;
        clock_shift = parse_number(s, &end, "INTERPOSE_CLOCK_SHIFT");
    }
}

// Runs in exit, after main has returned or exit was called, on the thread that called it.
__attribute__((destructor)) void finish()
{
    Line(Kind::end).field("objects", objects_mapped());
}

}  // namespace

// The wrappers ---------------------------------------------------------------------

// The system headers name these parameters with reserved identifiers, which a
// definition outside the implementation must not use.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) noexcept
{
    const Call c(interpose::fn_sigaction);
    {
        Line l = c.log();
        l.field("sig", sig);
        if (act != nullptr) {
            l.field("handler", (act->sa_flags & SA_SIGINFO) != 0 ? "program" : disposition(act->sa_handler))
                .hex("flags", static_cast<unsigned>(act->sa_flags))
                .set("mask", &act->sa_mask);
        }
        l.field("old", old == nullptr ? "null" : "set");
    }
    int r = -1;
    if (c.fails()) {
        errno = interpose::injected_error;
    } else if (act != nullptr && (act->sa_flags & SA_SIGINFO) == 0 && sig > 0 && sig <= max_signal &&
               std::strcmp(disposition(act->sa_handler), "program") == 0) {
        struct sigaction through = *act;
        through.sa_handler = trampoline;
        void (*previous)(int) = program_handlers[sig].exchange(act->sa_handler);
        r = real.sigaction(sig, &through, old);
        if (r != 0)
            program_handlers[sig].store(previous);
    } else {
        r = real.sigaction(sig, act, old);
    }
    if (r == 0 && old != nullptr && old->sa_handler == trampoline)
        old->sa_handler = program_handlers[sig].load();
    (void)c.done(r);
    return r;
}

int sem_init(sem_t *sem, int pshared, unsigned value) noexcept
{
    const Call c(interpose::fn_sem_init);
    (void)c.log().pointer("sem", sem).field("pshared", pshared).field("value", value);
    int r = -1;
    if (c.fails())
        errno = interpose::injected_error;
    else
        r = real.sem_init(sem, pshared, value);
    (void)c.done(r);
    return r;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg) noexcept
{
    const Call c(interpose::fn_pthread_create);
    (void)c.log()
        .field("unwinder", dl_iterate_phdr(find_unwinder, nullptr) != 0 ? "mapped" : "absent")
        .field("objects", objects_mapped());
    if (c.fails()) {
        (void)c.done(interpose::injected_error);
        return interpose::injected_error;
    }
    const int index = created.load() + 1;
    if (index >= max_threads)
        return real.pthread_create(thread, attr, body, arg);
    starts[index] = Start{body, arg, index};
    ids[index].store(pthread_t{});
    created.store(index);
    // Held back, the identifier is created into a local and stored in the caller's slot only
    // when the result is logged, as a C library may do: POSIX promises it there once
    // pthread_create returns, not before the new thread runs. So it is stored late when
    // INTERPOSE_LATE_ID holds the result back, and, under a schedule, at the result's turn:
    // after the new thread's steps, if the schedule puts them first.
    pthread_t id{};
    const bool late = late_id_ms[index] > 0 || schedules(interpose::fn_pthread_create);
    const int r = real.pthread_create(late ? &id : thread, attr, start_thread, &starts[index]);
    if (r == 0) {
        Line l = c.done(r, late_id_ms[index]);
        if (late)
            *thread = id;
        ids[index].store(*thread);
        l.field("thread", thread_name(index));
    } else {
        created.store(index - 1);
        (void)c.done(r);
    }
    return r;
}

int pthread_join(pthread_t thread, void **status)
{
    const Call c(interpose::fn_pthread_join);
    (void)c.log().field("thread", thread_name(index_of(thread)));
    const int r = c.fails() ? interpose::injected_error : real.pthread_join(thread, status);
    (void)c.done(r);
    return r;
}

int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) noexcept
{
    const Call c(interpose::fn_pthread_sigmask);
    (void)c.log().field("how", how_name(how)).set("set", set).field("old", old == nullptr ? "null" : "set");
    if (c.fails()) {
        (void)c.done(interpose::injected_error);
        return interpose::injected_error;
    }
    // Under a schedule, an opening of SIGUSR1 takes effect once its result is logged.
    sigset_t held = set != nullptr ? *set : sigset_t{};
    const bool opens = step_count > 0 && set != nullptr && sigismember(set, SIGUSR1) == (how == SIG_UNBLOCK ? 1 : 0) &&
                       (how == SIG_UNBLOCK || how == SIG_SETMASK);
    if (opens) {
        if (how == SIG_UNBLOCK)
            (void)sigdelset(&held, SIGUSR1);
        else
            (void)sigaddset(&held, SIGUSR1);
        opening_deferred = true;
    }
    const int r = real.pthread_sigmask(how, opens ? &held : set, old);
    if (r != 0)
        opening_deferred = false;
    (void)c.done(r);
    return r;
}

int sem_wait(sem_t *sem)
{
    const Call c(interpose::fn_sem_wait);
    (void)c.log().pointer("sem", sem);
    int r = -1;
    if (c.fails())
        errno = interpose::injected_error;
    else
        r = real.sem_wait(sem);
    (void)c.done(r);
    return r;
}

int sem_post(sem_t *sem) noexcept
{
    const Call c(interpose::fn_sem_post);
    (void)c.log().pointer("sem", sem);
    int r = -1;
    if (c.fails())
        errno = interpose::injected_error;
    else
        r = real.sem_post(sem);
    (void)c.done(r);
    return r;
}

int sem_timedwait(sem_t *sem, const timespec *deadline)
{
    const Call c(interpose::fn_sem_timedwait);
    (void)c.log().pointer("sem", sem).time("deadline", *deadline);
    int r = -1;
    if (c.fails()) {
        errno = interpose::injected_error;
    } else if (await_turn(Kind::done, interpose::fn_sem_timedwait) && deadline_passed.exchange(0) != 0) {
        // Under a schedule the wait is made when its result's turn comes; the environment
        // may have made its deadline pass first.
        errno = ETIMEDOUT;
    } else {
        r = real.sem_timedwait(sem, deadline);
    }
    if (r == 0)
        last_taken.store(sem);
    (void)c.done(r);
    return r;
}

int timespec_get(timespec *ts, int base) noexcept
{
    const Call c(interpose::fn_timespec_get);
    (void)c.log().field("base", base);
    if (c.fails()) {
        (void)c.done(0);
        return 0;
    }
    const int r = real.timespec_get(ts, base);
    if (r != 0)
        ts->tv_sec += clock_shift;
    (void)c.done(r).time("time", *ts);
    return r;
}

int pthread_kill(pthread_t thread, int sig) noexcept
{
    const Call c(interpose::fn_pthread_kill);
    (void)c.log().field("thread", thread_name(index_of(thread))).field("sig", sig);
    const int r = c.fails() ? interpose::injected_error : real.pthread_kill(thread, sig);
    (void)c.done(r);
    return r;
}

#if defined(__GLIBC__)
int backtrace(void **frames, int size)
{
    const Call c(interpose::fn_backtrace);
    (void)c.log().field("size", size);
    const int r = c.fails() ? 0 : real.backtrace(frames, size);
    (void)c.done(r);
    return r;
}
#endif

int setvbuf(FILE *stream, char *buffer, int mode, std::size_t size) noexcept
{
    const Call c(interpose::fn_setvbuf);
    (void)c.log()
        .field("stream", stream == stdout ? "stdout" : "other")
        .field("buffer", buffer == nullptr ? "null" : "given")
        .field("mode", mode == _IOLBF   ? "line"
                       : mode == _IOFBF ? "full"
                       : mode == _IONBF ? "none"
                                        : "unknown")
        .field("size", static_cast<std::intmax_t>(size));
    const int r = c.fails() ? EOF : real.setvbuf(stream, buffer, mode, size);
    (void)c.done(r);
    return r;
}

// Neither numbered nor made to fail: the program does not look at what puts returns.
int puts(const char *s)
{
    const int r = real.puts(s);
    (void)Line(Kind::puts).number(static_cast<std::intmax_t>(std::strlen(s))).number(r);
    // The line is out, and the caller has not yet done what follows it: a second message
    // now shows what the buffer holds once the caller is ready for the next one.
    if (post_again && posted_again.exchange(1) == 0) {
        if (sem_t *sem = last_taken.load()) {
            (void)Line(Kind::post_again).pointer("sem", sem);
            (void)real.sem_post(sem);
        }
    }
    return r;
}

void pthread_exit(void *status)
{
    Line(Kind::exit).number(reinterpret_cast<std::intptr_t>(status));
    real.pthread_exit(status);
    __builtin_unreachable();  // the pointer's type cannot say that it never returns
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
