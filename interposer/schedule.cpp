// The schedule's turns, the environment's moves and the stuck line (schedule.hpp).
//
// The waits are on a futex, and the handler's own event waits the same way: nothing on that
// path is unsafe in a signal handler. An event waits for as long as any event makes
// progress; when none has for schedule_patience_ms, the run cannot follow its schedule, and
// the waiter says which step it could not reach and ends the process.
//
// The masks that the schedule sets are no events of the program's: it sets them with the C
// library's pthread_sigmask, through the pointer that real holds, not with the wrapper.

#include "schedule.hpp"

#include "log.hpp"
#include "real.hpp"
#include "steps.hpp"
#include "threads.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace interpose {

namespace {

// The futex operations, as <linux/futex.h> numbers them (FUTEX_WAIT 0, FUTEX_WAKE 1, each
// with FUTEX_PRIVATE_FLAG 128); musl's headers do not include the kernel's.
constexpr int futex_private_flag = 128;
constexpr int futex_wait_private = futex_private_flag;  // FUTEX_WAIT is 0
constexpr int futex_wake_private = 1 + futex_private_flag;

constexpr int schedule_patience_ms = 5000;  // longer than any wait of the program

std::atomic<int> deadline_passed;  // a Move::deadline made and not yet taken by a sem_timedwait
std::atomic<int> turn{0};
timespec schedule_start{};  // CLOCK_MONOTONIC when the schedule started, before the program's threads began
// Since schedule_start, in an int: a 64-bit atomic on armel is a call into libatomic.
std::atomic<int> last_turn_ms{0};
// A thread that runs on into its spin (a handler step's runs_on) is given this long before any
// other step is taken, so that a call that it makes there comes before its handler can land.
constexpr int run_on_ms = 3;
std::atomic<int> steps_held_until_ms{0};
// Lock-free "sometimes" (1) is armel's (ARMv5) answer: there an atomic operation is a call to
// libgcc's __sync functions, which change the word itself through the kernel's compare-and-swap.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && ATOMIC_INT_LOCK_FREE != 0, "the turn is the futex word");

// Milliseconds since schedule_start. No 64-bit division: on a 32-bit target that is a call
// into libgcc_s (__divdi3), which the interposer would then load of its own.
int schedule_ms()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int>(now.tv_sec - schedule_start.tv_sec) * 1000 +
           static_cast<int>((now.tv_nsec - schedule_start.tv_nsec) / 1000000);
}

int *futex_word()
{
    return reinterpret_cast<int *>(&turn);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

// What each thread waits at its turn to do, for the stuck line: its kind and function, as
// (kind + 1) * 64 + function + 1; 0 while it waits for no turn.
std::atomic<int> waiting[max_threads];
// The call that each thread is inside, as function + 1 (enter_call).
std::atomic<int> inside[max_threads];

int waiting_code(Kind kind, int fn)
{
    return (static_cast<int>(kind) + 1) * 64 + fn + 1;
}

// Under a schedule SIGUSR1 lands only where the schedule puts the handler. An event waits
// for its turn with SIGUSR1 held back, and the program's own opening of SIGUSR1 is held back
// until its result has been logged and the thread's own next step is its handler (a signal
// already pending lands then, and not at an event of the thread's that the schedule puts
// before it); only while the next step is this thread's own handler, and the program has
// SIGUSR1 open, may it land during the wait.
thread_local bool opening_deferred __attribute__((tls_model("initial-exec"))) = false;

// The set that holds SIGUSR1 alone.
sigset_t sigusr1_set()
{
    sigset_t usr1;
    (void)sigemptyset(&usr1);
    (void)sigaddset(&usr1, SIGUSR1);
    return usr1;
}

void sigusr1_mask(int how)
{
    const sigset_t usr1 = sigusr1_set();
    (void)(*real.pthread_sigmask)(how, &usr1, nullptr);
}

// Whether this thread has SIGUSR1 open, for a line that takes no turn.
bool sigusr1_open()
{
    sigset_t mask;
    (void)(*real.pthread_sigmask)(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGUSR1) != 1;
}

void hold(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// PREFIX and thread t's name, in key: a key of the stuck line ("turns.killer").
const char *thread_key(char (&key)[32], const char *prefix, int t)
{
    std::size_t n = 0;
    for (const char *p : {prefix, role_names[t]}) {
        while (*p != '\0' && n < sizeof key - 1)
            key[n++] = *p++;
    }
    key[n] = '\0';
    return key;
}

// Whether a thread has begun to end the run.
std::atomic<int> run_ending{0};

// Ends the run with one line of this kind, whose words say() writes, and kills the process.
// One thread says why and ends the run; any other that would end it too waits for that, so
// that the line is out before the process is gone.
template <typename Say>
[[noreturn]] void end_run(Kind kind, Say say)
{
    if (run_ending.exchange(1) == 0) {
        Line l(kind, no_function, sigusr1_open());
        say(l);
        l.write();
    } else {
        for (;;)
            (void)pause();
    }
    (void)kill(getpid(), SIGKILL);
    for (;;)
        (void)pause();
}

// The run could not reach step at: say which, what each thread that waits for its turn
// would do next (turns.T=KIND[:NAME]), and which call each other one is inside
// (inside.T=NAME), and end the run there.
[[noreturn]] void end_stuck(int at)
{
    end_run(Kind::stuck, [at](Line &l) {
        const Step &s = steps[at];
        l.field("step", at + 1).step("next", s.thread, s.kind, s.fn);
        char key[32];
        for (int t = 0; t < role_count; ++t) {
            const int w = waiting[t].load();
            if (w == 0 && inside[t].load() != 0)
                l.field(thread_key(key, "inside.", t), fn_name(inside[t].load() - 1));
            else if (w != 0)
                l.step(thread_key(key, "turns.", t), threadless, Kind(w / 64 - 1), w % 64 - 1);
        }
    });
}

// The first step from at on that is this thread's: the one that its next event must be.
int next_own_step(int self, int at)
{
    while (at < step_count && steps[at].thread != self)
        ++at;
    return at;
}

// An event that the schedule does not have where it comes: the thread's own next step is
// another. Waiting for a turn that never comes could let another step hide the event (its
// handler, say, ending the thread from inside the wait), so the run is ended at once, with
// the line that names the event and the step that was due.
[[noreturn]] void end_unexpected(Kind kind, int fn, int at)
{
    end_run(Kind::unexpected, [kind, fn, at](Line &l) {
        const Step &s = steps[at];
        l.step("event", threadless, kind, fn).field("step", at + 1).step("next", s.thread, s.kind, s.fn);
    });
}

// Waits until the event of this thread, of this kind and function, is the next step; true
// then, and the event holds the turn until pass_turn. False when there is no schedule, or
// the run has gone past its end: the event then runs free. open: the program has SIGUSR1
// open (the thread has it held back). An event that is not the thread's own next step ends
// the run at once, even where that step is the thread's handler: a thread whose next step
// is its handler waits for it at the end of its last event (await_handler), or, in a spin,
// makes no call until it lands. Only a thread's start, before its body runs, and the result
// of a call already logged, which the handler may land inside (a recorded run's pending
// signal, taken as its opening takes effect), wait for a handler that comes first.
// A thread with no step left waits for the schedule's end, and runs free after it: a
// schedule may stop short of the run's end.
bool wait_for_step(Kind kind, int fn, bool open)
{
    if (step_count == 0)
        return false;
    const int self = this_thread();
    for (;;) {
        const int at = turn.load();
        if (at >= step_count) {
            waiting[self].store(0);
            return false;
        }
        const int own = next_own_step(self, at);
        const Step *s = own < step_count ? &steps[own] : nullptr;
        if (s != nullptr &&
            (s->kind == Kind::handler ? kind != Kind::handler && kind != Kind::start && kind != Kind::done
                                      : s->kind != kind || s->fn != fn))
            end_unexpected(kind, fn, own);
        if (own == at && s != nullptr && s->kind == kind) {
            waiting[self].store(0);
            while (schedule_ms() < steps_held_until_ms.load())
                hold(1);
            return true;
        }
        waiting[self].store(waiting_code(kind, fn));
        const bool handler_next = open && own == at && s != nullptr && s->kind == Kind::handler;
        if (handler_next)
            sigusr1_mask(SIG_UNBLOCK);  // the handler may now interrupt this wait, for good
        timespec wait{0, 50000000};
        (void)syscall(SYS_futex, futex_word(), futex_wait_private, at, &wait, nullptr, 0);
        if (handler_next)
            sigusr1_mask(SIG_BLOCK);
        if (turn.load() == at && schedule_ms() - last_turn_ms.load() > schedule_patience_ms)
            end_stuck(at);
    }
}

// The thread's own next step is its handler, and the program has SIGUSR1 open: the thread
// waits for it here, at the end of its last event, with SIGUSR1 open once the handler's
// turn has come, so that the handler lands before the program's next call, which the model
// does not make. A handler that lands in a spin (runs_on) is not waited for: the thread
// runs on, and a call that it makes before the handler lands ends the run at once
// (wait_for_step).
void await_handler()
{
    const int self = this_thread();
    for (;;) {
        const int at = turn.load();
        const int own = next_own_step(self, at);
        if (own >= step_count || steps[own].kind != Kind::handler || steps[own].runs_on) {
            waiting[self].store(0);
            return;
        }
        waiting[self].store(waiting_code(Kind::handler, no_function));
        if (own == at)
            sigusr1_mask(SIG_UNBLOCK);  // the handler's turn: it may land now
        timespec wait{0, 50000000};
        (void)syscall(SYS_futex, futex_word(), futex_wait_private, at, &wait, nullptr, 0);
        if (own == at)
            sigusr1_mask(SIG_BLOCK);
        if (turn.load() == at && schedule_ms() - last_turn_ms.load() > schedule_patience_ms)
            end_stuck(at);
    }
}

// The environment's moves. SIGUSR1 sent to the process from outside, as kill(1) would: it
// goes to a thread that has it open, or stays pending for the process until one opens it.
// The deadline passing: the sem_timedwait that waits for its result's turn, or the next
// one, returns as a wait whose deadline passed before any post does.
void make_move(const Step &s)
{
    Line(Kind::outside, no_function, sigusr1_open()).field("move", move_words[static_cast<int>(s.move)]).write();
    if (s.move == Move::sigusr1)
        (void)kill(getpid(), SIGUSR1);
    else
        deadline_passed.store(1);
}

// The next step's turn, with the environment's moves that come next made on the way.
void advance_turn()
{
    last_turn_ms.store(schedule_ms());
    for (int at = turn.fetch_add(1) + 1; at < step_count && steps[at].kind == Kind::outside; at = turn.fetch_add(1) + 1)
        make_move(steps[at]);
    (void)syscall(SYS_futex, futex_word(), futex_wake_private, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace

void start_schedule()
{
    (void)clock_gettime(CLOCK_MONOTONIC, &schedule_start);
    for (; turn.load() < step_count && steps[turn.load()].kind == Kind::outside; turn.fetch_add(1))
        make_move(steps[turn.load()]);
}

bool scheduled(int fn)
{
    return step_count > 0 && (fn == no_function || named[fn]);
}

Turn take_turn(Kind kind, int fn, long hold_ms)
{
    Turn t{};
    t.scheduled = scheduled(fn);
    const sigset_t usr1 = sigusr1_set();
    (void)(*real.pthread_sigmask)(SIG_BLOCK, t.scheduled ? &usr1 : nullptr, &t.mask);
    t.open = opening_deferred || sigismember(&t.mask, SIGUSR1) != 1;
    if (hold_ms > 0)
        hold(hold_ms);
    t.held = t.scheduled && wait_for_step(kind, fn, t.open);
    return t;
}

void pass_turn(const Turn &t)
{
    const int saved = errno;
    if (t.held) {
        const int next = next_own_step(this_thread(), turn.load() + 1);
        if (next < step_count && steps[next].kind == Kind::handler && steps[next].runs_on)
            steps_held_until_ms.store(schedule_ms() + run_on_ms);  // the thread runs on into its spin
        advance_turn();
    }
    if (t.scheduled) {
        (void)(*real.pthread_sigmask)(SIG_SETMASK, &t.mask, nullptr);
        const int own = next_own_step(this_thread(), turn.load());
        bool program_open = sigismember(&t.mask, SIGUSR1) != 1;
        if (opening_deferred && (own >= step_count || steps[own].kind == Kind::handler)) {
            opening_deferred = false;
            program_open = true;
            sigusr1_mask(SIG_UNBLOCK);  // the program's opening, held back until now
        }
        if (program_open && own < step_count && steps[own].kind == Kind::handler) {
            await_handler();
            sigusr1_mask(SIG_UNBLOCK);  // as the program has it
        }
    }
    errno = saved;
}

bool await_turn(Kind kind, int fn)
{
    if (!scheduled(fn))
        return false;
    const sigset_t usr1 = sigusr1_set();
    sigset_t old;
    (void)(*real.pthread_sigmask)(SIG_BLOCK, &usr1, &old);
    const bool held = wait_for_step(kind, fn, sigismember(&old, SIGUSR1) != 1);
    (void)(*real.pthread_sigmask)(SIG_SETMASK, &old, nullptr);
    return held;
}

bool take_deadline()
{
    return deadline_passed.exchange(0) != 0;
}

const sigset_t *defer_opening(int how, const sigset_t *set, sigset_t *held)
{
    const bool opens = step_count > 0 && set != nullptr && sigismember(set, SIGUSR1) == (how == SIG_UNBLOCK ? 1 : 0) &&
                       (how == SIG_UNBLOCK || how == SIG_SETMASK);
    if (!opens)
        return set;
    *held = *set;
    if (how == SIG_UNBLOCK)
        (void)sigdelset(held, SIGUSR1);
    else
        (void)sigaddset(held, SIGUSR1);
    opening_deferred = true;
    return held;
}

void cancel_opening()
{
    opening_deferred = false;
}

bool enter_handler()
{
    const bool deferred = opening_deferred;
    opening_deferred = false;
    return deferred;
}

void leave_handler(bool deferred)
{
    opening_deferred = deferred;
}

void enter_call(int fn)
{
    inside[this_thread()].store(fn + 1);
}

void leave_call()
{
    inside[this_thread()].store(0);
}

}  // namespace interpose
