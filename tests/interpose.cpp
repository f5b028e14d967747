// A test-only LD_PRELOAD library that injects faults into, and records, the platform
// calls that sigexit makes. Its settings and its log are described in interpose.hpp.
//
// sem_post and pthread_exit are called from inside sigexit's signal handler, so their
// wrappers and everything they reach are async-signal-safe: the real functions are
// resolved before main, counters are lock-free atomics, and the log is written with
// write(2) from a buffer on the stack.

#include "interpose.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Wraps a fixed set of thread, semaphore, signal and clock functions so that chosen calls fail,
// threads start late, the clock reads wrong and events are logged. The constructor looks up the
// real functions and turns the settings into rules, delays and a clock shift, which the wrappers
// afterwards only read. A wrapper listed here first asks should_fail, which counts and logs the
// call, and then either reports an error without reaching the real function or forwards the call.
// The enumerators index the names, rules and counters alike, so a new one needs its name at the
// same position, before fn_count.
enum Fn : std::size_t {
    fn_sigaction,
    fn_sem_init,
    fn_pthread_create,
    fn_pthread_join,
    fn_pthread_sigmask,
    fn_sem_wait,
    fn_sem_post,
    fn_sem_timedwait,
    fn_timespec_get,
    fn_pthread_kill,
    fn_count
};

constexpr const char *fn_names[fn_count] = {
    "sigaction", "sem_init", "pthread_create", "pthread_join", "pthread_sigmask",
    "sem_wait",  "sem_post", "sem_timedwait",  "timespec_get", "pthread_kill",
};

// Can match no call: call numbers start at 1 and thread numbers at 0, so an unset half of a Rule
// stays inert without a separate flag. index_of also returns it for a thread it does not know.
constexpr int no_rule = -1;
constexpr int max_threads = 16;

struct Rule {
    int nth_call = no_rule;  // fail this call of the function, counting from 1
    int thread = no_rule;    // fail every call made by this thread
};

// What start_thread needs to run the program's own body. The id is filled in only after the real
// pthread_create has returned, so the new thread itself must not rely on it.
struct Start {
    void *(*body)(void *);
    void *arg;
    int index;
    pthread_t id;
};

Rule rules[fn_count];
std::atomic<int> calls[fn_count];
long delay_ms[max_threads];
std::time_t clock_shift;
int log_fd = -1;

// Static storage, because a new thread reads its slot through a pointer after pthread_create may
// have returned. Slot 0 stays unused, as 0 is main.
Start starts[max_threads];
std::atomic<int> created{0};
// Threads that do not pass through start_thread keep 0. The initial-exec model reaches the
// variable at a fixed offset from the thread pointer, with no call that might allocate, so the
// signal handler's wrappers can read it.
thread_local int thread_index __attribute__((tls_model("initial-exec"))) = 0;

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
    decltype(&::pthread_exit) pthread_exit;
} real;

template <typename F>
void resolve(F &fn, const char *name)
{
    // RTLD_NEXT searches the objects after this library; a default lookup could find the wrapper
    // itself, which would then call itself without end.
    fn = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if (fn == nullptr) {
        static const char msg[] = "interpose: cannot resolve a wrapped function\n";
        (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
        std::abort();
    }
}

// Log lines are built on the stack from words and integers: no stdio, no allocation.
class Line {
  public:
    Line &word(const char *s)
    {
        if (len_ != 0)
            put(' ');
        while (*s != '\0')
            put(*s++);
        return *this;
    }

    Line &number(std::intmax_t v)
    {
        char digits[24];
        std::size_t n = 0;
        const bool negative = v < 0;
        // Negating in unsigned arithmetic keeps the lowest intmax_t value defined, where -v would
        // overflow. For -45, u is 45, the loop stores '5' then '4', and the output loop reverses
        // them after the sign.
        std::uintmax_t u = negative ? 0 - static_cast<std::uintmax_t>(v) : static_cast<std::uintmax_t>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (len_ != 0)
            put(' ');
        if (negative)
            put('-');
        while (n > 0)
            put(digits[--n]);
        return *this;
    }

    // The line goes out when the temporary dies, at the end of the full expression that built it,
    // in a single write. errno is restored because a wrapper may run inside a signal handler, and
    // the code it interrupted must not see errno change.
    ~Line()
    {
        if (log_fd < 0)
            return;
        put('\n');
        const int saved = errno;
        (void)!write(log_fd, buf_, len_);
        errno = saved;
    }

    Line() = default;
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

  private:
    void put(char c)
    {
        // Characters beyond the buffer are dropped, so a long line is cut short and never overruns
        // the stack.
        if (len_ < sizeof buf_)
            buf_[len_++] = c;
    }

    char buf_[128] = {};
    std::size_t len_ = 0;
};

// Counts and logs a call of fn, and tells whether this call is to fail.
bool should_fail(Fn fn)
{
    // fetch_add returns the old count, so adding 1 numbers the first call 1, and two threads
    // calling at once get different numbers. Calls made to fail are counted too.
    const int n = calls[fn].fetch_add(1) + 1;
    Line().word("call").word(fn_names[fn]).number(n).number(thread_index);
    const Rule &r = rules[fn];
    // Either half of the rule is enough. With sem_post:2 the first call has n = 1 and passes, the
    // second fails, and the third passes again.
    if (r.nth_call != n && r.thread != thread_index)
        return false;
    Line().word("fail").word(fn_names[fn]).number(n).number(thread_index);
    return true;
}

int index_of(pthread_t id)
{
    // created is stored after the id of the newest slot, so each slot up to the loaded count
    // already holds its id.
    const int n = created.load();
    for (int i = 1; i <= n && i < max_threads; ++i) {
        if (pthread_equal(starts[i].id, id) != 0)
            return i;
    }
    return no_rule;
}

void *start_thread(void *p)
{
    const Start *s = static_cast<const Start *>(p);
    // Set before the delay and the body, so that the first call the body makes is already logged
    // and matched under this thread's number.
    thread_index = s->index;
    if (delay_ms[s->index] > 0) {
        // Splits milliseconds into seconds and nanoseconds: 2600 gives 2 s and 600000000 ns.
        // nanosleep writes the time left back into t, so a sleep cut short by a signal resumes and
        // does not start over.
        timespec t{delay_ms[s->index] / 1000, (delay_ms[s->index] % 1000) * 1000000};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
    // A body that ends through pthread_exit never comes back here, so the "return" line appears
    // only for a real return.
    void *status = s->body(s->arg);
    Line().word("return").number(s->index).number(reinterpret_cast<std::intptr_t>(status));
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
    // strtol reports overflow only through errno and leaves it alone on success, so an old value
    // would look like an error. A sign is accepted, which a negative clock shift needs; callers
    // that want a range check it themselves.
    errno = 0;
    const long v = std::strtol(s, &e, 10);
    if (e == s || errno != 0)
        bad_setting(setting);
    *end = e;
    return v;
}

// name:N or name@T, separated by commas
void parse_fail(const char *s)
{
    while (*s != '\0') {
        const char *sep = std::strpbrk(s, ":@");
        if (sep == nullptr)
            bad_setting("INTERPOSE_FAIL");
        const auto name_len = static_cast<std::size_t>(sep - s);
        std::size_t fn = 0;
        // Comparing the length as well as the characters keeps a mere prefix from matching: "sem"
        // is not taken for sem_init.
        while (fn < fn_count && (std::strlen(fn_names[fn]) != name_len || std::strncmp(fn_names[fn], s, name_len) != 0))
            ++fn;
        if (fn == fn_count)
            bad_setting("INTERPOSE_FAIL");
        // Moves s past the digits. For "sem_post:2,sem_wait@1" the first pass sets nth_call of
        // sem_post to 2 and leaves s at the comma; the second sets thread of sem_wait to 1 and
        // ends at the terminator.
        const long v = parse_number(sep + 1, &s, "INTERPOSE_FAIL");
        (*sep == ':' ? rules[fn].nth_call : rules[fn].thread) = static_cast<int>(v);
        if (*s == ',')
            ++s;
        else if (*s != '\0')
            bad_setting("INTERPOSE_FAIL");
    }
}

// T:MS, separated by commas
void parse_delay(const char *s)
{
    while (*s != '\0') {
        const long t = parse_number(s, &s, "INTERPOSE_DELAY");
        // t indexes delay_ms, so it must be checked before the store below. "1:800" stores 800 in
        // delay_ms[1].
        if (*s != ':' || t < 0 || t >= max_threads)
            bad_setting("INTERPOSE_DELAY");
        delay_ms[t] = parse_number(s + 1, &s, "INTERPOSE_DELAY");
        if (*s == ',')
            ++s;
        else if (*s != '\0')
            bad_setting("INTERPOSE_DELAY");
    }
}

__attribute__((constructor)) void init()
{
    // Resolved ahead of everything else, since a wrapper that forwards before its pointer is set
    // would call through null.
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
    resolve(real.pthread_exit, "pthread_exit");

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
        parse_delay(s);
    if (const char *s = std::getenv("INTERPOSE_CLOCK_SHIFT")) {
        const char *end = nullptr;
        clock_shift = parse_number(s, &end, "INTERPOSE_CLOCK_SHIFT");
    }
}

}  // namespace

// The wrappers ---------------------------------------------------------------------

// The system headers name these parameters with reserved identifiers, which a
// definition outside the implementation must not use.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) noexcept
{
    if (should_fail(fn_sigaction)) {
        errno = interpose::injected_error;
        return -1;
    }
    return real.sigaction(sig, act, old);
}

int sem_init(sem_t *sem, int pshared, unsigned value) noexcept
{
    // An injected failure leaves the semaphore untouched. The sem_ functions and sigaction report
    // through -1 and errno, which is set after should_fail has done its logging; the pthread_
    // functions return the error number itself.
    if (should_fail(fn_sem_init)) {
        errno = interpose::injected_error;
        return -1;
    }
    return real.sem_init(sem, pshared, value);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg) noexcept
{
    if (should_fail(fn_pthread_create))
        return interpose::injected_error;
    const int index = created.load() + 1;
    if (index >= max_threads)
        return real.pthread_create(thread, attr, body, arg);
    // Filled before the real call because the new thread may enter start_thread before that call
    // returns. If creation fails, created does not advance and the next attempt reuses this slot
    // and number.
    starts[index] = Start{body, arg, index, {}};
    const int r = real.pthread_create(thread, attr, start_thread, &starts[index]);
    if (r == 0) {
        starts[index].id = *thread;
        created.store(index);
        Line().word("create").number(index);
    }
    return r;
}

int pthread_join(pthread_t thread, void **status)
{
    // Looked up before joining, while the id still names this thread; once joined, the system may
    // give the same id to another.
    const int index = index_of(thread);
    Line().word("join").number(index);
    if (should_fail(fn_pthread_join))
        return interpose::injected_error;
    const int r = real.pthread_join(thread, status);
    Line().word("joined").number(index);
    return r;
}

int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) noexcept
{
    if (should_fail(fn_pthread_sigmask))
        return interpose::injected_error;
    return real.pthread_sigmask(how, set, old);
}

int sem_wait(sem_t *sem)
{
    if (should_fail(fn_sem_wait)) {
        errno = interpose::injected_error;
        return -1;
    }
    return real.sem_wait(sem);
}

int sem_post(sem_t *sem) noexcept
{
    if (should_fail(fn_sem_post)) {
        errno = interpose::injected_error;
        return -1;
    }
    return real.sem_post(sem);
}

int sem_timedwait(sem_t *sem, const timespec *deadline)
{
    if (should_fail(fn_sem_timedwait)) {
        errno = interpose::injected_error;
        return -1;
    }
    return real.sem_timedwait(sem, deadline);
}

int timespec_get(timespec *ts, int base) noexcept
{
    // timespec_get signals failure by returning 0, not through an error number, so none is set
    // here.
    if (should_fail(fn_timespec_get))
        return 0;
    const int r = real.timespec_get(ts, base);
    // Only a successful read is shifted. sem_timedwait passes its deadline on unchanged, so with a
    // shift of -1 a deadline computed as two seconds ahead passes after about one real second.
    if (r != 0)
        ts->tv_sec += clock_shift;
    return r;
}

int pthread_kill(pthread_t thread, int sig) noexcept
{
    if (should_fail(fn_pthread_kill))
        return interpose::injected_error;
    return real.pthread_kill(thread, sig);
}

void pthread_exit(void *status)
{
    // A null set makes pthread_sigmask only report the current mask. The real function is called
    // directly so that this query is neither counted, logged nor made to fail as one of the
    // program's calls. The line must be written before the real pthread_exit, which does not
    // return.
    sigset_t mask;
    (void)sigemptyset(&mask);
    (void)real.pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    Line()
        .word("exit")
        .number(thread_index)
        .number(reinterpret_cast<std::intptr_t>(status))
        .word(sigismember(&mask, SIGUSR1) == 1 ? "blocked" : "open");
    real.pthread_exit(status);
    __builtin_unreachable();  // the pointer's type cannot say that it never returns
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
