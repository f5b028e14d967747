// When each event happens: held back by a delay or a late_id fault, and, under
// INTERPOSE_SCHEDULE, in the schedule's order, so that the log is the schedule line by line.
// The waits are on a futex, safe in the handler too. The masks that the schedule sets are
// no events of the program's: it sets them with the C library's pthread_sigmask.

#include "library.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace interpose {

namespace {

// The futex operations, as <linux/futex.h> numbers them (FUTEX_WAIT 0, FUTEX_WAKE 1, each
// with FUTEX_PRIVATE_FLAG 128); musl's headers do not include the kernel's.
constexpr int futex_wait_private = 128;
constexpr int futex_wake_private = 1 + 128;

constexpr int schedule_patience_ms = 5000;  // longer than any wait of the program

std::atomic<int> turn{0};          // the step whose turn it is
std::atomic<int> deadline_passed;  // a Move::deadline made and not yet taken by a sem_timedwait
timespec schedule_start{};         // CLOCK_MONOTONIC before the program's threads began
// Since schedule_start, in an int: a 64-bit atomic on armel is a call into libatomic.
std::atomic<int> last_turn_ms{0};
// A thread that runs on into its spin (a handler step's runs_on) is given this long before any
// other step is taken, so that a call that it makes there comes before its handler can land.
constexpr int run_on_ms = 3;
std::atomic<int> steps_held_until_ms{0};
// Lock-free "sometimes" (1) is armel's (ARMv5) answer: there an atomic operation is a call to
// libgcc's __sync functions, which change the word itself through the kernel's compare-and-swap.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && ATOMIC_INT_LOCK_FREE != 0, "the turn is the futex word");

// For the stuck line: what each thread waits at its turn to do, as (kind + 1) * 64 + function
// + 1, 0 while it waits for no turn; and the call that each is inside, as function + 1.
std::atomic<int> waiting[max_threads];
std::atomic<int> inside[max_threads];
constexpr const char *turns_keys[] = {"turns.main", "turns.killer", "turns.printer", "turns.victim"};
constexpr const char *inside_keys[] = {"inside.main", "inside.killer", "inside.printer", "inside.victim"};
static_assert(sizeof turns_keys == sizeof role_names && sizeof inside_keys == sizeof role_names, "a key for each role");

// The program's opening of SIGUSR1, held back until the thread's own next step is its
// handler: a signal already pending lands then, not at an event that the schedule puts first.
thread_local bool opening_deferred __attribute__((tls_model("initial-exec"))) = false;

// Milliseconds since schedule_start. No 64-bit division: on a 32-bit target that is a call
// into libgcc_s (__divdi3), which the interposer would then load of its own.
int schedule_ms()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int>(now.tv_sec - schedule_start.tv_sec) * 1000 +
           static_cast<int>((now.tv_nsec - schedule_start.tv_nsec) / 1000000);
}

void hold(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Blocks (SIG_BLOCK) or opens (SIG_UNBLOCK) SIGUSR1 on this thread; the mask before, in old.
void sigusr1_mask(int how, sigset_t *old = nullptr)
{
    sigset_t usr1;
    (void)sigemptyset(&usr1);
    (void)sigaddset(&usr1, SIGUSR1);
    (void)(*real.pthread_sigmask)(how, &usr1, old);
}

bool sigusr1_open()
{
    sigset_t mask;
    (void)(*real.pthread_sigmask)(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGUSR1) != 1;
}

// Whether a thread has begun to end the run.
std::atomic<int> run_ending{0};

// Ends the run at step at with a stuck or an unexpected line (interpose.hpp), and kills the
// process. One thread says why; any other that would end the run too waits for that, so that
// the line is out before the process is gone.
[[noreturn]] void end_run(Kind why, int at, Kind event = Kind::count, int fn = no_function)
{
    if (run_ending.exchange(1) == 0) {
        Line l(why, no_function, sigusr1_open());
        if (why == Kind::unexpected)
            l.step("event", threadless, event, fn);
        l.field("step", at + 1).step("next", steps[at].thread, steps[at].kind, steps[at].fn);
        for (int t = 0; why == Kind::stuck && t < role_count; ++t) {
            const int w = waiting[t].load();
            if (w != 0)
                l.step(turns_keys[t], threadless, Kind(w / 64 - 1), w % 64 - 1);
            else if (inside[t].load() != 0)
                l.field(inside_keys[t], functions[inside[t].load() - 1].name);
        }
        l.write();
        (void)kill(getpid(), SIGKILL);
    }
    for (;;)
        (void)pause();
}

// The first step from at on that is this thread's: the one that its next event must be.
int next_own_step(int at)
{
    while (at < step_count && steps[at].thread != this_thread)
        ++at;
    return at;
}

bool is_handler(int at)
{
    return at < step_count && steps[at].kind == Kind::handler;
}

// Waits, for 50 ms at most, for the turn to pass step at, as what (for the stuck line), with
// SIGUSR1 open meanwhile if open. A run whose turn has stood still too long is stuck there.
void wait_past(int at, int what, bool open)
{
    waiting[this_thread].store(what);
    if (open)
        sigusr1_mask(SIG_UNBLOCK);  // the handler may now interrupt this wait, for good
    timespec wait{0, 50000000};
    (void)syscall(SYS_futex, &turn, futex_wait_private, at, &wait, nullptr, 0);
    if (open)
        sigusr1_mask(SIG_BLOCK);
    if (turn.load() == at && schedule_ms() - last_turn_ms.load() > schedule_patience_ms)
        end_run(Kind::stuck, at);
}

// Waits until this event is the next step; true then, and the event holds the turn until
// pass_turn. False past the schedule's end: the event then runs free. open: the program has
// SIGUSR1 open (the thread has it held back). The handler may land inside a call's result (a
// recorded run's pending signal, taken as its opening takes effect).
bool wait_for_step(Kind kind, int fn, bool open)
{
    for (int at = turn.load(); at < step_count; at = turn.load()) {
        const int own = next_own_step(at);
        const bool other = is_handler(own) ? kind != Kind::handler && kind != Kind::start && kind != Kind::done
                                           : own < step_count && (steps[own].kind != kind || steps[own].fn != fn);
        if (other)
            end_run(Kind::unexpected, own, kind, fn);  // at once: a step before it might hide it
        if (own == at && steps[at].kind == kind) {
            waiting[this_thread].store(0);
            while (schedule_ms() < steps_held_until_ms.load())
                hold(1);
            return true;
        }
        wait_past(at, (static_cast<int>(kind) + 1) * 64 + fn + 1, open && own == at && is_handler(own));
    }
    waiting[this_thread].store(0);
    return false;
}

// The thread's own next step is its handler, and the program has SIGUSR1 open: the thread
// waits for it here, at the end of its last event, so that it lands before the program's
// next call, which the model does not make. A handler in a spin (runs_on) is not waited for.
void await_handler()
{
    for (;;) {
        const int at = turn.load();
        const int own = next_own_step(at);
        if (!is_handler(own) || steps[own].runs_on)
            break;
        wait_past(at, (static_cast<int>(Kind::handler) + 1) * 64, own == at);  // the handler's turn: it may land
    }
    waiting[this_thread].store(0);
}

// The next step's turn, with the environment's moves that come next made on the way:
// SIGUSR1 sent to the process, as kill(1) would, or the deadline passing.
void advance_turn()
{
    last_turn_ms.store(schedule_ms());
    for (int at = turn.fetch_add(1) + 1; at < step_count && steps[at].kind == Kind::outside;
         at = turn.fetch_add(1) + 1) {
        Line(Kind::outside, no_function, sigusr1_open())
            .field("move", move_words[static_cast<int>(steps[at].move)])
            .write();
        if (steps[at].move == Move::sigusr1)
            (void)kill(getpid(), SIGUSR1);
        else
            deadline_passed.store(1);
    }
    (void)syscall(SYS_futex, &turn, futex_wake_private, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace

void start_schedule()
{
    (void)clock_gettime(CLOCK_MONOTONIC, &schedule_start);
    turn.store(-1);
    advance_turn();  // to the first step, past the moves that come before it
}

bool scheduled(int fn)
{
    return step_count > 0 && (fn == no_function || named[fn]);
}

Turn take_turn(Kind kind, int fn, long hold_ms)
{
    if (kind == Kind::call || kind == Kind::done)
        inside[this_thread].store(kind == Kind::call ? fn + 1 : 0);
    Turn t{};
    t.scheduled = scheduled(fn);
    if (t.scheduled)
        sigusr1_mask(SIG_BLOCK, &t.mask);
    else
        (void)(*real.pthread_sigmask)(SIG_BLOCK, nullptr, &t.mask);
    t.open = opening_deferred || sigismember(&t.mask, SIGUSR1) != 1;
    if (hold_ms > 0)
        hold(hold_ms);
    t.held = t.scheduled && wait_for_step(kind, fn, t.open);
    return t;
}

void pass_turn(const Turn &t)
{
    if (t.held) {
        const int next = next_own_step(turn.load() + 1);
        if (is_handler(next) && steps[next].runs_on)
            steps_held_until_ms.store(schedule_ms() + run_on_ms);  // the thread runs on into its spin
        advance_turn();
    }
    if (t.scheduled) {
        (void)(*real.pthread_sigmask)(SIG_SETMASK, &t.mask, nullptr);
        const int own = next_own_step(turn.load());
        bool program_open = sigismember(&t.mask, SIGUSR1) != 1;
        if (opening_deferred && (own >= step_count || is_handler(own))) {
            opening_deferred = false;
            program_open = true;
            sigusr1_mask(SIG_UNBLOCK);  // the program's opening, held back until now
        }
        if (program_open && is_handler(own)) {
            await_handler();
            sigusr1_mask(SIG_UNBLOCK);  // as the program has it
        }
    }
}

bool await_turn(Kind kind, int fn)
{
    if (!scheduled(fn))
        return false;
    sigset_t old;
    sigusr1_mask(SIG_BLOCK, &old);
    const bool held = wait_for_step(kind, fn, sigismember(&old, SIGUSR1) != 1);
    (void)(*real.pthread_sigmask)(SIG_SETMASK, &old, nullptr);
    return held;
}

bool take_deadline()
{
    return deadline_passed.exchange(0) != 0;
}

int set_mask(int how, const sigset_t *set, sigset_t *old)
{
    const bool usr1 = set != nullptr && sigismember(set, SIGUSR1) == 1;
    const bool opens = set != nullptr && (how == SIG_UNBLOCK ? usr1 : how == SIG_SETMASK && !usr1);
    const int own = next_own_step(turn.load());
    // Held back while the thread has a step to make before its handler, and opened at once if not.
    const bool defer = opens && own < step_count && !is_handler(own);
    sigset_t held{};
    if (defer) {
        held = *set;  // the set with SIGUSR1 kept blocked
        (void)(how == SIG_UNBLOCK ? sigdelset(&held, SIGUSR1) : sigaddset(&held, SIGUSR1));
    }
    const bool was_deferred = opening_deferred;
    const int r = real.pthread_sigmask(how, defer ? &held : set, old);
    if (r != 0)
        return r;
    if (was_deferred && old != nullptr)
        (void)sigdelset(old, SIGUSR1);  // as the program has it
    if (opens || usr1)
        opening_deferred = defer;  // a block of SIGUSR1 cancels an opening held back
    return r;
}

bool defer_opening(bool deferred)
{
    const bool was = opening_deferred;
    opening_deferred = deferred;
    return was;
}

}  // namespace interpose
