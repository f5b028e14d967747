// An LD_PRELOAD library that injects faults into, and records, the platform calls that
// sigexit makes, for the tests, the tracer and the benchmark. Its settings and its log are
// described in interpose.hpp. This file holds the wrappers and what they share; the
// settings, the log's lines, the schedule, the real functions and the threads' numbers
// each have a file of their own.
//
// sem_post and pthread_exit are called from inside sigexit's signal handler, so their
// wrappers and everything they reach are async-signal-safe: the real functions are
// resolved before main, counters are lock-free atomics, and the log is written with
// write(2) from a buffer on the stack.
//
// The library is built without exceptions, so it needs nothing of the C++ runtime and
// does not bring in libgcc_s, whose loading it reports (but on 32-bit ARM, where its unwind
// tables need it); it keeps unwind tables, since pthread_exit unwinds through its frames.

#include "interpose.hpp"
#include "log.hpp"
#include "real.hpp"
#include "schedule.hpp"
#include "settings.hpp"
#include "threads.hpp"

#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

namespace {

using interpose::created;
using interpose::Fn;
using interpose::fn_count;
using interpose::ids;
using interpose::Kind;
using interpose::Line;
using interpose::max_threads;
using interpose::real;
using interpose::thread_word;

struct Start {
    void *(*body)(void *);
    void *arg;
    int index;
};

std::atomic<int> calls[fn_count];
Start starts[max_threads];

// The semaphore that the last sem_timedwait to succeed took, for the post_again fault.
std::atomic<sem_t *> last_taken{nullptr};
std::atomic<int> posted_again{0};  // a word: riscv64 exchanges no smaller atomic without libatomic

// The handlers that the program installed, by signal; the kernel is given a trampoline
// that records the entry and calls them.
std::atomic<void (*)(int)> program_handlers[interpose::max_signal + 1];

// One event of the program's: it waits for its turn (schedule.hpp), held back hold_ms
// first, then its line, with the fields that fields(line) adds, is written (log.hpp) while
// it holds the turn, and the turn passes on.
template <typename Fields>
void log_event(Kind kind, int fn, long hold_ms, Fields fields)
{
    const interpose::Turn turn = interpose::take_turn(kind, fn, hold_ms);
    Line line(kind, fn, turn.open);
    fields(line);
    line.write();
    interpose::pass_turn(turn);
}

// An event that names no function.
template <typename Fields>
void log_event(Kind kind, Fields fields)
{
    log_event(kind, interpose::no_function, 0, fields);
}

constexpr auto no_fields = [](Line & /*line*/) {};

// One call of a wrapped function: numbers it, logs it (the caller's fields(line) adds its
// arguments), tells whether it is to fail, and logs its result.
class Call {
  public:
    explicit Call(Fn fn) : fn_(fn), n_(calls[fn].fetch_add(1) + 1) {}

    template <typename Fields>
    void log(Fields fields) const
    {
        interpose::enter_call(fn_);
        log_event(Kind::call, fn_, 0, [&](Line &l) { fields(l.field("call_number", n_)); });
    }

    // The fail faults
    [[nodiscard]] bool fails() const
    {
        if (interpose::fault(interpose::fault_fail, fn_, interpose::this_thread(), n_) == nullptr)
            return false;
        log_event(Kind::fail, fn_, 0, [&](Line &l) { l.field("call_number", n_); });
        return true;
    }

    [[nodiscard]] int number() const { return n_; }

    // The result, held back hold_ms first; fields(line) adds its done fields.
    template <typename Fields = decltype(no_fields)>
    void done(std::intmax_t result, Fields fields = no_fields, long hold_ms = 0) const
    {
        interpose::leave_call();
        log_event(Kind::done, fn_, hold_ms,
                  [&](Line &l) { fields(l.field("call_number", n_).field("result", result)); });
    }

    // The real call made, or, when this call is to fail, failure in its place: the result,
    // logged.
    template <typename Real>
    [[nodiscard]] int result(Real real_call, int failure) const
    {
        const int r = fails() ? failure : real_call();
        done(r);
        return r;
    }

    // The same for a function that fails with -1 and errno, which is then injected_error.
    template <typename Real>
    [[nodiscard]] int result_or_errno(Real real_call) const
    {
        int r = -1;
        if (fails())
            errno = interpose::injected_error;
        else
            r = real_call();
        done(r);
        return r;
    }

  private:
    Fn fn_;
    int n_;
};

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

const char *policy_name(int policy)
{
    switch (policy) {
    case SCHED_OTHER:
        return "other";
    case SCHED_FIFO:
        return "fifo";
    case SCHED_RR:
        return "rr";
    case SCHED_BATCH:
        return "batch";
    case SCHED_IDLE:
        return "idle";
    default:
        return nullptr;
    }
}

// A policy as a word, or as its number when it has none.
Line &policy_field(Line &l, int policy)
{
    const char *name = policy_name(policy);
    return name != nullptr ? l.field("policy", name) : l.field("policy", policy);
}

// The clock_ns fault: the read waits for the calendar time's next instant whose nanoseconds
// are ns (or takes the present one, if its nanoseconds are ns already), reads the clock, and
// reports that instant. The deadline made from it stays honest: the time is real, only late.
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
    const bool deferred = interpose::enter_handler();
    log_event(Kind::handler, [&](Line &l) { l.field("sig", sig); });
    // The program's handler may end the thread from here; the unwinding passes through
    // this frame and the signal frame below it.
    program_handlers[sig].load()(sig);
    interpose::leave_handler(deferred);
}

void interrupting_handler(int /*sig*/) {}

// The interrupt fault: a one-shot timer that sends SIGURG to this thread ms milliseconds from
// now, with a handler for it, so that a wait begun now is interrupted. The timer, which the
// caller deletes once the wait is over; none if it cannot be made (the wait then runs free,
// and the test that asked for the interruption sees none).
std::optional<timer_t> interrupt_after(long ms)
{
    struct sigaction sa;
    (void)std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = interrupting_handler;  // without SA_RESTART, which no timed wait heeds anyway
    if (real.sigaction(SIGURG, &sa, nullptr) != 0)
        return std::nullopt;
    sigevent sev;
    (void)std::memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = SIGURG;
#if defined(__GLIBC__)
    sev._sigev_un._tid = gettid();  // glibc 2.36 names the field only so
#else
    sev.sigev_notify_thread_id = gettid();
#endif
    timer_t timer{};
    if (timer_create(CLOCK_MONOTONIC, &sev, &timer) != 0)
        return std::nullopt;
    itimerspec when{};
    when.it_value.tv_sec = ms / 1000;
    when.it_value.tv_nsec = ms % 1000 * 1000000;
    if (timer_settime(timer, 0, &when, nullptr) != 0) {
        (void)timer_delete(timer);
        return std::nullopt;
    }
    return timer;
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

// The program's own code, in memory: where a call that is logged only when the program
// makes it must return to.
std::uintptr_t program_text_start = 0;
std::uintptr_t program_text_end = 0;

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
    const Call c(interpose::fn_snprintf);
    c.log([&](Line &l) { l.field("size", static_cast<std::intmax_t>(size)); });
    const int r = real_formatting();
    c.done(r);
    return r;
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
    interpose::set_this_thread(s->index);
    ids[s->index].store(real.pthread_self());
    log_event(Kind::start, interpose::no_function, interpose::amount_of(interpose::fault_delay, s->index), no_fields);
    void *status = s->body(s->arg);
    log_event(Kind::returned, [&](Line &l) { l.field("result", reinterpret_cast<std::intptr_t>(status)); });
    return status;
}

// Before main: the real functions, the settings, and the moves that the schedule puts first.
__attribute__((constructor)) void init()
{
    interpose::resolve_real();
    (void)dl_iterate_phdr(find_program_text, nullptr);
    interpose::read_settings();
    interpose::start_schedule();
}

// Runs in exit, after main has returned or exit was called, on the thread that called it.
__attribute__((destructor)) void finish()
{
    log_event(Kind::end, [](Line &l) { l.field("objects", objects_mapped()); });
}

}  // namespace

// The wrappers ---------------------------------------------------------------------

// They stand in front of the C library's functions: they alone of the library are seen from outside.
#pragma GCC visibility push(default)
// The system headers name these parameters with reserved identifiers, which a
// definition outside the implementation must not use.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) noexcept
{
    const Call c(interpose::fn_sigaction);
    c.log([&](Line &l) {
        l.field("sig", sig);
        if (act != nullptr) {
            l.field("handler", (act->sa_flags & SA_SIGINFO) != 0 ? "program" : disposition(act->sa_handler))
                .hex("flags", static_cast<unsigned>(act->sa_flags))
                .set("mask", &act->sa_mask);
        }
        l.field("old", old == nullptr ? "null" : "set");
    });
    int r = -1;
    if (c.fails()) {
        errno = interpose::injected_error;
    } else if (act != nullptr && (act->sa_flags & SA_SIGINFO) == 0 && sig > 0 && sig <= interpose::max_signal &&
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
    c.done(r);
    return r;
}

int sem_init(sem_t *sem, int pshared, unsigned value) noexcept
{
    const Call c(interpose::fn_sem_init);
    c.log([&](Line &l) { l.pointer("sem", sem).field("pshared", pshared).field("value", value); });
    return c.result_or_errno([&] { return real.sem_init(sem, pshared, value); });
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg) noexcept
{
    const Call c(interpose::fn_pthread_create);
    c.log([&](Line &l) {
        l.field("unwinder", dl_iterate_phdr(find_unwinder, nullptr) != 0 ? "mapped" : "absent")
            .field("objects", objects_mapped())
            .field("target", thread_word(interpose::created_number(created.load() + 1)));
    });
    if (c.fails()) {
        c.done(interpose::injected_error);
        return interpose::injected_error;
    }
    const int n = created.load() + 1;
    const int index = interpose::created_number(n);
    if (index >= max_threads)
        return real.pthread_create(thread, attr, body, arg);
    starts[index] = Start{body, arg, index};
    ids[index].store(pthread_t{});
    created.store(n);
    // Held back, the identifier is created into a local and stored in the caller's slot only
    // when the result is logged, as a C library may do: POSIX promises it there once
    // pthread_create returns, not before the new thread runs. So it is stored late when
    // a late_id fault holds the result back, and, under a schedule, at the result's turn:
    // after the new thread's steps, if the schedule puts them first.
    pthread_t id{};
    const long late_ms = interpose::amount_of(interpose::fault_late_id, index);
    const bool late = late_ms > 0 || interpose::scheduled(interpose::fn_pthread_create);
    const int r = real.pthread_create(late ? &id : thread, attr, start_thread, &starts[index]);
    if (r == 0) {
        // The identifier is stored while the result holds its turn, before its line goes out.
        c.done(
            r,
            [&](Line &) {
                if (late)
                    *thread = id;
                ids[index].store(*thread);
            },
            late_ms);
    } else {
        created.store(n - 1);
        c.done(r);
    }
    return r;
}

int pthread_join(pthread_t thread, void **status)
{
    const Call c(interpose::fn_pthread_join);
    c.log([&](Line &l) { l.field("target", thread_word(interpose::index_of(thread))); });
    return c.result([&] { return real.pthread_join(thread, status); }, interpose::injected_error);
}

int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) noexcept
{
    const Call c(interpose::fn_pthread_sigmask);
    c.log(
        [&](Line &l) { l.field("how", how_name(how)).set("set", set).field("old", old == nullptr ? "null" : "set"); });
    if (c.fails()) {
        c.done(interpose::injected_error);
        return interpose::injected_error;
    }
    // Under a schedule, an opening of SIGUSR1 takes effect once its result is logged.
    sigset_t held;
    const int r = real.pthread_sigmask(how, interpose::defer_opening(how, set, &held), old);
    if (r != 0)
        interpose::cancel_opening();
    c.done(r);
    return r;
}

int sem_wait(sem_t *sem)
{
    const Call c(interpose::fn_sem_wait);
    c.log([&](Line &l) { l.pointer("sem", sem); });
    return c.result_or_errno([&] { return real.sem_wait(sem); });
}

int sem_post(sem_t *sem) noexcept
{
    const Call c(interpose::fn_sem_post);
    c.log([&](Line &l) { l.pointer("sem", sem); });
    return c.result_or_errno([&] { return real.sem_post(sem); });
}

int sem_timedwait(sem_t *sem, const timespec *deadline)
{
    const Call c(interpose::fn_sem_timedwait);
    c.log([&](Line &l) {
        l.pointer("sem", sem)
            .time("calendar_ns", *deadline)
            .field("nsec", static_cast<std::intmax_t>(deadline->tv_nsec));
    });
    int r = -1;
    if (c.fails()) {
        errno = interpose::injected_error;
    } else if (interpose::await_turn(Kind::done, interpose::fn_sem_timedwait) && interpose::take_deadline()) {
        // Under a schedule the wait is made when its result's turn comes; the environment
        // may have made its deadline pass first.
        errno = ETIMEDOUT;
    } else {
        const interpose::Fault *interrupt =
            interpose::fault(interpose::fault_interrupt, interpose::no_function, interpose::unknown_thread, c.number());
        const std::optional<timer_t> timer = interrupt != nullptr ? interrupt_after(interrupt->amount) : std::nullopt;
        r = real.sem_timedwait(sem, deadline);
        const int e = errno;
        if (timer)
            (void)timer_delete(*timer);
        errno = e;
    }
    if (r == 0)
        last_taken.store(sem);
    c.done(r);
    return r;
}

int timespec_get(timespec *ts, int base) noexcept
{
    const Call c(interpose::fn_timespec_get);
    c.log([&](Line &l) { l.field("base", base); });
    if (c.fails()) {
        c.done(0);
        return 0;
    }
    const interpose::Fault *at_ns =
        interpose::fault(interpose::fault_clock_ns, interpose::no_function, interpose::unknown_thread, c.number());
    const int r =
        at_ns != nullptr && base == TIME_UTC ? read_clock_at(ts, base, at_ns->amount) : real.timespec_get(ts, base);
    if (r != 0)
        ts->tv_sec += static_cast<std::time_t>(interpose::amount_of(interpose::fault_clock_shift));
    c.done(r, [&](Line &l) { l.time("calendar_ns", *ts); });
    return r;
}

int pthread_kill(pthread_t thread, int sig) noexcept
{
    const Call c(interpose::fn_pthread_kill);
    c.log([&](Line &l) { l.field("target", thread_word(interpose::index_of(thread))).field("sig", sig); });
    return c.result([&] { return real.pthread_kill(thread, sig); }, interpose::injected_error);
}

#if defined(__GLIBC__)
int backtrace(void **frames, int size)
{
    const Call c(interpose::fn_backtrace);
    c.log([&](Line &l) { l.field("size", size); });
    return c.result([&] { return real.backtrace(frames, size); }, 0);
}
#endif

int setvbuf(FILE *stream, char *buffer, int mode, std::size_t size) noexcept
{
    const Call c(interpose::fn_setvbuf);
    c.log([&](Line &l) {
        l.field("stream", stream == stdout ? "stdout" : "other")
            .field("buffer", buffer == nullptr ? "null" : "given")
            .field("mode", mode == _IOLBF   ? "line"
                           : mode == _IOFBF ? "full"
                           : mode == _IONBF ? "none"
                                            : "unknown")
            .field("size", static_cast<std::intmax_t>(size));
    });
    return c.result([&] { return real.setvbuf(stream, buffer, mode, size); }, EOF);
}

int pthread_getschedparam(pthread_t thread, int *policy, sched_param *param) noexcept
{
    const Call c(interpose::fn_pthread_getschedparam);
    c.log([&](Line &l) { l.field("target", thread_word(interpose::index_of(thread))); });
    const int r = c.fails() ? interpose::injected_error : real.pthread_getschedparam(thread, policy, param);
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
    const Call c(interpose::fn_pthread_setschedparam);
    c.log([&](Line &l) {
        policy_field(l.field("target", thread_word(interpose::index_of(thread))), policy)
            .field("priority", param->sched_priority);
    });
    return c.result([&] { return real.pthread_setschedparam(thread, policy, param); }, interpose::injected_error);
}

// Neither numbered nor made to fail: the program does not look at what puts returns.
int puts(const char *s)
{
    static std::atomic<int> stopped{0};
    const bool stop = interpose::fault(interpose::fault_stop_in_puts) != nullptr && stopped.exchange(1) == 0;
    // Under a schedule the line is written at its turn, not before: a run that the schedule
    // ends first (a process that ends with _Exit) has not written it.
    (void)interpose::await_turn(Kind::puts, interpose::no_function);
    // The stop_in_puts fault: the text in the stream's buffer, and neither its newline nor
    // its write yet.
    const int r = stop ? std::fputs(s, stdout) : real.puts(s);
    log_event(Kind::puts, [&](Line &l) {
        l.field("bytes", static_cast<std::intmax_t>(std::strlen(s)))
            .field("result", r)
            .field("pending", static_cast<std::intmax_t>(__fpending(stdout)));
    });
    if (stop) {
        for (;;)
            (void)pause();
    }
    // The line is out, and the caller has not yet done what follows it: a second message
    // now shows what the buffer holds once the caller is ready for the next one.
    if (interpose::fault(interpose::fault_post_again) != nullptr && posted_again.exchange(1) == 0) {
        if (sem_t *sem = last_taken.load()) {
            log_event(Kind::post_again, [&](Line &l) { l.pointer("sem", sem); });
            (void)real.sem_post(sem);
        }
    }
    return r;
}

// The handler's formatting of its message, called in the handler: what these reach is
// async-signal-safe, as for sem_post, and the formatting is the C library's own. A call
// that a library makes runs as it is, unlogged.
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
    const Call c(interpose::fn_pthread_self);
    c.log(no_fields);
    const pthread_t r = real.pthread_self();
    c.done(0, [](Line &l) { l.field("target", thread_word(interpose::this_thread())); });
    return r;
}

int sched_yield() noexcept
{
    if (!from_program(__builtin_return_address(0)))
        return real.sched_yield();
    const Call c(interpose::fn_sched_yield);
    c.log(no_fields);
    int r = -1;
    if (c.fails())
        errno = interpose::injected_error;
    else
        r = real.sched_yield();
    c.done(r);
    return r;
}

void pthread_exit(void *status)
{
    log_event(Kind::exit, [&](Line &l) { l.field("result", reinterpret_cast<std::intptr_t>(status)); });
    real.pthread_exit(status);
    __builtin_unreachable();  // the pointer's type cannot say that it never returns
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
#pragma GCC visibility pop
