// The wrappers of the calls that sigexit makes (interpose.hpp), and the library's start and
// end. sem_post, snprintf and pthread_exit are called in sigexit's signal handler: what their
// wrappers reach is async-signal-safe (library.hpp).

#include "library.hpp"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

interpose::Real interpose::real;

using namespace interpose;

namespace {

struct Start {
    void *(*body)(void *);
    void *arg;
    int index;
};

std::atomic<int> calls[fn_count];
Start starts[max_threads];

// How many threads have been created, and the identifier of each, by number. Both the new
// thread (before its body runs) and pthread_create (once it returns) store it: whichever
// comes first, a thread that learns of the new one through the program finds it here.
std::atomic<int> created{0};
std::atomic<pthread_t> ids[max_threads];

// The semaphore that the last sem_timedwait to succeed took, for the post_again fault.
std::atomic<sem_t *> last_taken{nullptr};
std::atomic<int> posted_again{0};  // a word: riscv64 exchanges no smaller atomic without libatomic

// The handlers that the program installed, by signal; the kernel is given a trampoline
// that records the entry and calls them.
std::atomic<void (*)(int)> program_handlers[max_signal + 1];

// The program's own code, in memory: where a call that is logged only when the program
// makes it must return to.
std::uintptr_t program_text_start = 0;
std::uintptr_t program_text_end = 0;

// The number of the n-th thread that main creates (from 1): its role, or one of its own
// past the roles.
int created_number(int n)
{
    constexpr int roles_created = sizeof created_in_order / sizeof created_in_order[0];
    return n <= roles_created ? created_in_order[n - 1] : role_count + n - 1 - roles_created;
}

// The number of the created thread whose identifier is id, or unknown_thread.
int index_of(pthread_t id)
{
    const int n = created.load();
    for (int i = 1; i <= n; ++i) {
        const int number = created_number(i);
        if (number < max_threads && pthread_equal(ids[number].load(), id) != 0)
            return number;
    }
    return unknown_thread;
}

// One event of the program's: held back hold_ms, then its line (fields(line) adds its
// fields) written at its turn, which then passes on. The program finds errno as its call (or
// its handler's interruption) left it: the waits for a turn may change it.
template <typename Fields>
void log_event(Kind kind, int fn, long hold_ms, Fields fields)
{
    const int saved = errno;
    const Turn turn = take_turn(kind, fn, hold_ms);
    Line line(kind, fn, turn.open);
    fields(line);
    line.write();
    pass_turn(turn);
    errno = saved;
}

constexpr auto no_fields = [](Line & /*line*/) {};

// One call of a wrapped function, numbered among its function's calls and logged as it is
// made (fields(line) adds its arguments): fails() tells whether a fail row fails it, and
// done() logs its result.
struct Call {
    Fn fn;
    int n;

    template <typename Fields>
    Call(Fn f, Fields fields) : fn(f), n(calls[f].fetch_add(1) + 1)
    {
        log_event(Kind::call, fn, 0, [&](Line &l) { fields(l.field("call_number", n)); });
    }

    // A call that fails logs so, and sets errno to injected_error.
    [[nodiscard]] bool fails() const
    {
        if (fault(fault_fail, fn, this_thread, n) == nullptr)
            return false;
        log_event(Kind::fail, fn, 0, [&](Line &l) { l.field("call_number", n); });
        errno = injected_error;
        return true;
    }

    template <typename Fields = decltype(no_fields)>
    void done(std::intmax_t result, Fields fields = no_fields, long hold_ms = 0) const
    {
        log_event(Kind::done, fn, hold_ms, [&](Line &l) { fields(l.field("call_number", n).field("result", result)); });
    }

    // The real call's result, or failure in its place when it fails; logged.
    template <typename Real>
    [[nodiscard]] int result(Real real_call, int failure) const
    {
        const int r = fails() ? failure : real_call();
        done(r);
        return r;
    }
};

// A value's word in a table of pairs, or fallback.
struct Named {
    int value;
    const char *word;  // cppcheck-suppress unusedStructMember ; read through word_of's table
};

template <std::size_t N>
const char *word_of(const Named (&table)[N], int value, const char *fallback = "unknown")
{
    const auto *n = std::find_if(table, table + N, [&](const Named &t) { return t.value == value; });
    return n != table + N ? n->word : fallback;
}

constexpr Named hows[] = {{SIG_BLOCK, "block"}, {SIG_UNBLOCK, "unblock"}, {SIG_SETMASK, "setmask"}};
constexpr Named policies[] = {
    {SCHED_OTHER, "other"}, {SCHED_FIFO, "fifo"}, {SCHED_RR, "rr"}, {SCHED_BATCH, "batch"}, {SCHED_IDLE, "idle"}};
constexpr Named modes[] = {{_IOLBF, "line"}, {_IOFBF, "full"}, {_IONBF, "none"}};

// A policy as a word, or as its number when it has none.
Line &policy_field(Line &l, int policy)
{
    const char *name = word_of(policies, policy, nullptr);
    return name != nullptr ? l.field("policy", name) : l.field("policy", policy);
}

// cppcheck-suppress constParameter ; a function pointer, not a pointer to data
bool is_program_handler(void (*handler)(int))
{
    return handler != SIG_DFL && handler != SIG_IGN;
}

// The clock_ns fault's read of the calendar time, at the instant whose nanoseconds are ns.
int read_clock_at(timespec *ts, int base, long ns)
{
    timespec now{};
    if (real.timespec_get(&now, base) == 0)
        return 0;
    const timespec at{now.tv_sec + (now.tv_nsec > ns ? 1 : 0), ns};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        // a handled signal: the wait goes on to the same instant
    }
    const int r = real.timespec_get(ts, base);
    if (r != 0)
        *ts = at;
    return r;
}

void trampoline(int sig)
{
    const bool deferred = defer_opening(false);
    log_event(Kind::handler, no_function, 0, [&](Line &l) { l.field("sig", sig); });
    // The program's handler may end the thread from here; the unwinding passes through
    // this frame and the signal frame below it.
    program_handlers[sig].load()(sig);
    (void)defer_opening(deferred);
}

// The real sigaction, with a handler of the program's given to the kernel as the trampoline,
// and the trampoline, where the old action is it, given back as the program's handler.
int install(int sig, const struct sigaction *act, struct sigaction *old)
{
    int r = 0;
    if (act != nullptr && (act->sa_flags & SA_SIGINFO) == 0 && sig > 0 && sig <= max_signal &&
        is_program_handler(act->sa_handler)) {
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
    return r;
}

void interrupting_handler(int /*sig*/) {}

// The interrupt fault: a one-shot timer that sends SIGURG, handled, to this thread ms
// milliseconds from now. false if it cannot be made: the wait then runs free, uninterrupted.
bool interrupt_after(long ms, timer_t *timer)
{
    struct sigaction sa;
    (void)std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = interrupting_handler;  // without SA_RESTART, which no timed wait heeds anyway
    sigevent sev;
    (void)std::memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = SIGURG;
#if defined(__GLIBC__)
    sev._sigev_un._tid = gettid();  // glibc 2.36 names the field only so
#else
    sev.sigev_notify_thread_id = gettid();
#endif
    itimerspec when{};
    when.it_value.tv_sec = ms / 1000;
    when.it_value.tv_nsec = ms % 1000 * 1000000;
    if (real.sigaction(SIGURG, &sa, nullptr) != 0 || timer_create(CLOCK_MONOTONIC, &sev, timer) != 0)
        return false;
    if (timer_settime(*timer, 0, &when, nullptr) == 0)
        return true;
    (void)timer_delete(*timer);
    return false;
}

// The n-th sem_timedwait, as its wrapper makes it.
int timed_wait(sem_t *sem, const timespec *deadline, int n)
{
    // Under a schedule the wait is made when its result's turn comes; the environment
    // may have made its deadline pass first.
    if (await_turn(Kind::done, fn_sem_timedwait) && take_deadline()) {
        errno = ETIMEDOUT;
        return -1;
    }
    const Fault *interrupt = fault(fault_interrupt, no_function, unknown_thread, n);
    timer_t timer{};
    const bool timed = interrupt != nullptr && interrupt_after(interrupt->amount, &timer);
    const int waited = real.sem_timedwait(sem, deadline);
    const int e = errno;
    if (timed)
        (void)timer_delete(timer);
    errno = e;
    return waited;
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

// The first object that the loader reports is the program: its executable segments' span.
int find_program_text(dl_phdr_info *info, std::size_t /*size*/, void * /*data*/)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0)
            continue;
        const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (program_text_start == 0 || start < program_text_start)
            program_text_start = start;
        if (start + ph.p_memsz > program_text_end)
            program_text_end = start + ph.p_memsz;
    }
    return 1;
}

// Whether a call that returns to this address was made by the program, not by a library.
bool from_program(const void *return_address)
{
    const auto a = reinterpret_cast<std::uintptr_t>(return_address);
    return a >= program_text_start && a < program_text_end;
}

// A formatting into a buffer of size bytes, logged as a call of snprintf when the program
// makes it (it returns to return_address).
template <typename Format>
int formatting(const void *return_address, std::size_t size, Format real_formatting)
{
    if (!from_program(return_address))
        return real_formatting();
    const Call c(fn_snprintf, [&](Line &l) { l.field("size", static_cast<std::intmax_t>(size)); });
    const int r = real_formatting();
    c.done(r);
    return r;
}

void *start_thread(void *p)
{
    const Start *s = static_cast<const Start *>(p);
    this_thread = s->index;
    ids[s->index].store(real.pthread_self());
    log_event(Kind::start, no_function, amount_of(fault_delay, s->index), no_fields);
    void *status = s->body(s->arg);
    log_event(Kind::returned, no_function, 0,
              [&](Line &l) { l.field("result", reinterpret_cast<std::intptr_t>(status)); });
    return status;
}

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

// Before main: the real functions, the settings, and the moves that the schedule puts first.
__attribute__((constructor)) void init()
{
#define INTERPOSE_RESOLVE(name, real_name, libc, ...) INTERPOSE_ON_##libc(resolve(real.real_name, #real_name);)
    INTERPOSE_FUNCTIONS(INTERPOSE_RESOLVE)
    INTERPOSE_OTHER_REALS(INTERPOSE_RESOLVE)
#undef INTERPOSE_RESOLVE
#if defined(__GLIBC__)
    resolve(real.vsnprintf_chk, "__vsnprintf_chk");
#endif
    this_thread = role_main;
    (void)dl_iterate_phdr(find_program_text, nullptr);
    read_settings();
    start_schedule();
}

// Runs in exit, after main has returned or exit was called, on the thread that called it.
__attribute__((destructor)) void finish()
{
    log_event(Kind::end, no_function, 0, [](Line &l) { l.field("objects", objects_mapped()); });
}

}  // namespace

// The wrappers, in front of the C library's functions: they alone of the library are seen from outside.
#pragma GCC visibility push(default)
// The system headers name these parameters with reserved identifiers, which a
// definition outside the implementation must not use.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) noexcept
{
    const Call c(fn_sigaction, [&](Line &l) {
        l.field("sig", sig);
        if (act != nullptr) {
            const bool program = (act->sa_flags & SA_SIGINFO) != 0 || is_program_handler(act->sa_handler);
            l.field("handler", program                      ? "program"
                               : act->sa_handler == SIG_DFL ? "default"
                                                            : "ignore")
                .hex("flags", static_cast<unsigned>(act->sa_flags))
                .set("mask", &act->sa_mask);
        }
        l.field("old", old == nullptr ? "null" : "set");
    });
    return c.result([&] { return install(sig, act, old); }, -1);
}

int sem_init(sem_t *sem, int pshared, unsigned value) noexcept
{
    const Call c(fn_sem_init, [&](Line &l) { l.pointer("sem", sem).field("pshared", pshared).field("value", value); });
    return c.result([&] { return real.sem_init(sem, pshared, value); }, -1);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg) noexcept
{
    const int n = created.load() + 1;
    const int index = created_number(n);
    const Call c(fn_pthread_create, [&](Line &l) {
        l.field("unwinder", dl_iterate_phdr(find_unwinder, nullptr) != 0 ? "mapped" : "absent")
            .field("objects", objects_mapped())
            .field("target", thread_word(index));
    });
    if (c.fails()) {
        c.done(injected_error);
        return injected_error;
    }
    if (index >= max_threads)
        return real.pthread_create(thread, attr, body, arg);
    starts[index] = Start{body, arg, index};
    ids[index].store(pthread_t{});
    created.store(n);
    // Held back (late_id, or a schedule), the identifier is created into a local and stored in
    // the caller's variable at the result's turn: POSIX promises it there only once
    // pthread_create returns, not before the new thread runs.
    pthread_t id{};
    const long late_ms = amount_of(fault_late_id, index);
    const bool late = late_ms > 0 || scheduled(fn_pthread_create);
    const int r = real.pthread_create(late ? &id : thread, attr, start_thread, &starts[index]);
    if (r != 0) {
        created.store(n - 1);
        c.done(r);
        return r;
    }
    // The identifier is stored while the result holds its turn, before its line goes out.
    c.done(
        r,
        [&](Line &) {
            if (late)
                *thread = id;
            ids[index].store(*thread);
        },
        late_ms);
    return r;
}

int pthread_join(pthread_t thread, void **status)
{
    const Call c(fn_pthread_join, [&](Line &l) { l.field("target", thread_word(index_of(thread))); });
    return c.result([&] { return real.pthread_join(thread, status); }, injected_error);
}

int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) noexcept
{
    const Call c(fn_pthread_sigmask, [&](Line &l) {
        l.field("how", word_of(hows, how)).set("set", set).field("old", old == nullptr ? "null" : "set");
    });
    return c.result([&] { return set_mask(how, set, old); }, injected_error);
}

int sem_wait(sem_t *sem)
{
    const Call c(fn_sem_wait, [&](Line &l) { l.pointer("sem", sem); });
    return c.result([&] { return real.sem_wait(sem); }, -1);
}

int sem_post(sem_t *sem) noexcept
{
    const Call c(fn_sem_post, [&](Line &l) { l.pointer("sem", sem); });
    return c.result([&] { return real.sem_post(sem); }, -1);
}

int sem_timedwait(sem_t *sem, const timespec *deadline)
{
    const Call c(fn_sem_timedwait, [&](Line &l) {
        l.pointer("sem", sem)
            .time("calendar_ns", *deadline)
            .field("nsec", static_cast<std::intmax_t>(deadline->tv_nsec));
    });
    const int r = c.result([&] { return timed_wait(sem, deadline, c.n); }, -1);
    if (r == 0)
        last_taken.store(sem);
    return r;
}

int timespec_get(timespec *ts, int base) noexcept
{
    const Call c(fn_timespec_get, [&](Line &l) { l.field("base", base); });
    if (c.fails()) {
        c.done(0);
        return 0;
    }
    const Fault *at_ns = fault(fault_clock_ns, no_function, unknown_thread, c.n);
    const int r =
        at_ns != nullptr && base == TIME_UTC ? read_clock_at(ts, base, at_ns->amount) : real.timespec_get(ts, base);
    if (r != 0)
        ts->tv_sec += static_cast<std::time_t>(amount_of(fault_clock_shift));
    c.done(r, [&](Line &l) { l.time("calendar_ns", *ts); });
    return r;
}

int pthread_kill(pthread_t thread, int sig) noexcept
{
    const Call c(fn_pthread_kill, [&](Line &l) { l.field("target", thread_word(index_of(thread))).field("sig", sig); });
    return c.result([&] { return real.pthread_kill(thread, sig); }, injected_error);
}

#if defined(__GLIBC__)
int backtrace(void **frames, int size)
{
    const Call c(fn_backtrace, [&](Line &l) { l.field("size", size); });
    return c.result([&] { return real.backtrace(frames, size); }, 0);
}
#endif

int setvbuf(FILE *stream, char *buffer, int mode, std::size_t size) noexcept
{
    const Call c(fn_setvbuf, [&](Line &l) {
        l.field("stream", stream == stdout ? "stdout" : "other")
            .field("buffer", buffer == nullptr ? "null" : "given")
            .field("mode", word_of(modes, mode))
            .field("size", static_cast<std::intmax_t>(size));
    });
    return c.result([&] { return real.setvbuf(stream, buffer, mode, size); }, EOF);
}

int pthread_getschedparam(pthread_t thread, int *policy, sched_param *param) noexcept
{
    const Call c(fn_pthread_getschedparam, [&](Line &l) { l.field("target", thread_word(index_of(thread))); });
    const int r = c.fails() ? injected_error : real.pthread_getschedparam(thread, policy, param);
    c.done(r, [&](Line &l) {
        if (r == 0)
            policy_field(l, *policy).field("priority", param->sched_priority);
        else
            l.field("policy", "none").field("priority", "none");
    });
    return r;
}

int pthread_setschedparam(pthread_t thread, int policy, const sched_param *param) noexcept
{
    const Call c(fn_pthread_setschedparam, [&](Line &l) {
        policy_field(l.field("target", thread_word(index_of(thread))), policy).field("priority", param->sched_priority);
    });
    return c.result([&] { return real.pthread_setschedparam(thread, policy, param); }, injected_error);
}

// Neither numbered nor made to fail: the program does not look at what puts returns.
int puts(const char *s)
{
    static std::atomic<int> stopped{0};
    const bool stop = fault(fault_stop_in_puts) != nullptr && stopped.exchange(1) == 0;
    // Under a schedule the line is written at its turn, not before: a run that the schedule
    // ends first (a process that ends with _Exit) has not written it.
    (void)await_turn(Kind::puts, no_function);
    const int r = stop ? std::fputs(s, stdout) : real.puts(s);  // stop_in_puts: no newline, nothing written
    log_event(Kind::puts, no_function, 0, [&](Line &l) {
        l.field("bytes", static_cast<std::intmax_t>(std::strlen(s)))
            .field("result", r)
            .field("pending", static_cast<std::intmax_t>(__fpending(stdout)));
    });
    if (stop) {
        for (;;)
            (void)pause();
    }
    // The line is out, and the caller has not yet done what follows it.
    if (fault(fault_post_again) != nullptr && posted_again.exchange(1) == 0) {
        if (sem_t *sem = last_taken.load()) {
            log_event(Kind::post_again, no_function, 0, [&](Line &l) { l.pointer("sem", sem); });
            (void)real.sem_post(sem);
        }
    }
    return r;
}

// The handler's formatting of its message; a call that a library makes runs unlogged.
int snprintf(char *s, std::size_t size, const char *format, ...) noexcept
{
    std::va_list ap;
    va_start(ap, format);
    const int r = formatting(__builtin_return_address(0), size, [&] { return real.vsnprintf(s, size, format, ap); });
    va_end(ap);
    return r;
}

#if defined(__GLIBC__)
// glibc's <stdio.h>, with _FORTIFY_SOURCE, makes the program's snprintf into this call.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __snprintf_chk(char *s, std::size_t maxlen, int flag, std::size_t slen, const char *format, ...) noexcept
{
    std::va_list ap;
    va_start(ap, format);
    const int r = formatting(__builtin_return_address(0), maxlen,
                             [&] { return real.vsnprintf_chk(s, maxlen, flag, slen, format, ap); });
    va_end(ap);
    return r;
}
#endif

// The victim's identifier, which it hands over: the store that follows is the program's
// next step after this call's result.
pthread_t pthread_self() noexcept
{
    if (!from_program(__builtin_return_address(0)))
        return real.pthread_self();
    const Call c(fn_pthread_self, no_fields);
    const pthread_t r = real.pthread_self();
    c.done(0, [](Line &l) { l.field("target", thread_word(this_thread)); });
    return r;
}

int sched_yield() noexcept
{
    if (!from_program(__builtin_return_address(0)))
        return real.sched_yield();
    const Call c(fn_sched_yield, no_fields);
    return c.result([] { return real.sched_yield(); }, -1);
}

void pthread_exit(void *status)
{
    log_event(Kind::exit, no_function, 0, [&](Line &l) { l.field("result", reinterpret_cast<std::intptr_t>(status)); });
    real.pthread_exit(status);
    __builtin_unreachable();  // the pointer's type cannot say that it never returns
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
#pragma GCC visibility pop
