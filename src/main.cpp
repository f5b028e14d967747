// sigexit: a thread that spins is ended from outside by SIGUSR1, whose handler
// ends that thread from inside; a printer thread reports the signal.
// Build and run with `make run`; it prints one line and exits two seconds later.

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#if defined(__GLIBC__)
#include <execinfo.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

extern "C" {
[[noreturn]] void sig_handler(int sig);
[[noreturn]] void *victim_thread(void *arg);
[[noreturn]] void *killer_thread(void *arg);
[[noreturn]] void *printer_thread(void *arg);
}

namespace {

constexpr std::size_t print_buffer_size = 256;
constexpr std::intptr_t failure_status = -14;  // how a thread says "I gave up"
constexpr std::time_t message_wait_seconds = 2;

constexpr std::size_t ready_sem = 0;    // posted by the victim once it runs
constexpr std::size_t message_sem = 1;  // posted by the handler once the message is written
constexpr std::size_t sem_count = 2;

constexpr std::size_t victim_slot = 0;
constexpr std::size_t killer_slot = 1;
constexpr std::size_t printer_slot = 2;
constexpr std::size_t thread_count = 3;

// Nothing ever stores to run. Being volatile, every read of it is a real load that no
// optimiser may fold into a constant, so the spin stays a spin. The handler may end the
// victim in the middle of a read, so a read must take no lock, which it would then leave
// held: the build checks that reading an atomic bool is plain instructions here.
volatile std::atomic<bool> run{true};
static_assert(ATOMIC_BOOL_LOCK_FREE != 0, "reading run must take no lock");

sem_t sems[sem_count];
pthread_t threads[thread_count];  // written by pthread_create in main, read by main's joins
pthread_t victim_id;              // written by the victim before its ready post, read by the killer after it
char print_buffer[print_buffer_size];
bool line_printed;           // set by the printer once it has printed; read by main after joining it
char stdout_buffer[BUFSIZ];  // stdio's buffer for the line, so that no thread allocates one

// A thread's status is an integer carried in the pointer that pthread_exit takes.
[[noreturn]] void exit_thread(std::intptr_t status)
{
    pthread_exit(reinterpret_cast<void *>(status));  // NOLINT(performance-no-int-to-ptr)
}

// Adds SIGUSR1 to the calling thread's signal mask (SIG_BLOCK) or removes it (SIG_UNBLOCK).
int mask_sigusr1(int how)
{
    sigset_t set;
    (void)sigemptyset(&set);
    (void)sigaddset(&set, SIGUSR1);
    return pthread_sigmask(how, &set, nullptr);
}

// glibc's pthread_exit unwinds the thread with libgcc_s. The program names that library,
// so the loader has mapped it, but glibc looks up the unwinder in it only on first use;
// the first backtrace does that lookup, the same one, and glibc keeps what it found. Done
// here, before any thread exists, nothing is looked up or allocated inside the handler.
// musl's pthread_exit does not unwind: it runs the thread's cleanup handlers and ends it.
bool load_unwinder()
{
#if defined(__GLIBC__)
    void *frame = nullptr;
    return backtrace(&frame, 1) == 1;
#else
    return true;
#endif
}

}  // namespace

// The x86 ABIs promise a 16-byte aligned stack at a call, and the compiler's SSE code
// relies on it; qemu-user 7.2 enters a signal handler with the stack 8 bytes off. The
// handler realigns its own frame rather than fault on an aligned store, and everything it
// calls then finds the alignment that it expects.
#if defined(__i386__) || defined(__x86_64__)
#define SIGEXIT_REALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define SIGEXIT_REALIGN_STACK
#endif

// Runs on the victim, the only thread with SIGUSR1 open, which is spinning (or just
// opening SIGUSR1 for itself, or yielding before its spin) when the signal lands. Neither
// snprintf nor pthread_exit is on the POSIX list of async-signal-safe functions; both are
// safe here because the interrupted code holds no lock and no state that this handler uses
// (the spin only reads run), and the unwinder that pthread_exit needs was loaded before the
// threads.
SIGEXIT_REALIGN_STACK void sig_handler(int sig)
{
    (void)std::snprintf(print_buffer, sizeof print_buffer, "signal %d recieved", sig);
    const int s = sem_post(&sems[message_sem]);
    // The thread ends here, inside the handler: pthread_exit unwinds the victim's stack
    // through the signal frame, so the interrupted spin never resumes.
    exit_thread(s);
}

void *victim_thread(void * /*arg*/)
{
    // The victim hands over its own identifier. POSIX promises the one that pthread_create
    // stores in main's slot only once pthread_create has returned, which may be after the
    // victim has posted and the killer has sent (musl stores it then). This write comes
    // before the post, and the killer reads it after its wait: the semaphore orders the two.
    victim_id = pthread_self();
    int s = sem_post(&sems[ready_sem]);
    // Without the post the killer waits for ever, and main for the killer: nothing else can
    // wake it. So a failed post ends the run here, with the status of any failed step.
    if (s != 0)
        std::_Exit(EXIT_FAILURE);

    // Under SCHED_FIFO or SCHED_RR, inherited from whoever started the program, a spinning
    // victim would hold its CPU against the killer and the printer, at the same priority,
    // whenever something stops the killer for a while (a tracer, a page fault) or the
    // yield below is refused. So it leaves the real-time class for itself before it
    // spins: the other threads, still real-time, then run whenever they are ready. It
    // does so with SIGUSR1 still blocked, so the handler never lands inside these calls.
    int policy = 0;
    sched_param param{};
    s = pthread_getschedparam(pthread_self(), &policy, &param);
    if (s != 0)
        exit_thread(s);
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        param.sched_priority = 0;  // the only priority of SCHED_OTHER
        s = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
        if (s != 0)
            exit_thread(s);
    }

    // Only now, with the killer released, may the signal land: one that is already
    // pending (sent from outside, from the killer while the victim left the real-time
    // class, or blocked by whoever started the program) is taken here, and the killer's
    // own send then finds the victim gone.
    if (mask_sigusr1(SIG_UNBLOCK) != 0)
        exit_thread(failure_status);

    // The post has woken the killer. Once, here, the victim steps behind the threads that
    // are ready to run on its CPU, the killer among them, which sends: the signal lands in
    // the yield or in the spin. The yield may fail (a seccomp filter can refuse it): the
    // spin then holds off nobody, since the victim no longer runs under a real-time policy.
    (void)sched_yield();

    while (run.load(std::memory_order_relaxed)) {
        // Busy on purpose: no sleep, no yield, no blocking call, until SIGUSR1 lands.
    }
    exit_thread(0);  // not reached: nothing clears run
}

void *killer_thread(void * /*arg*/)
{
    if (mask_sigusr1(SIG_BLOCK) != 0)
        exit_thread(failure_status);

    int s = sem_wait(&sems[ready_sem]);
    if (s != 0)
        exit_thread(s);

    // The victim has posted, so the identifier that it handed over is there. The victim may
    // already have ended, by a SIGUSR1 from outside; it has not been joined yet, so the
    // identifier is still valid, and pthread_kill then sends nothing and returns 0.
    s = pthread_kill(victim_id, SIGUSR1);
    exit_thread(s);
}

void *printer_thread(void * /*arg*/)
{
    if (mask_sigusr1(SIG_BLOCK) != 0)
        exit_thread(failure_status);

    while (run.load(std::memory_order_relaxed)) {
        std::timespec deadline{};
        if (std::timespec_get(&deadline, TIME_UTC) != TIME_UTC)
            exit_thread(failure_status);
        // An absolute point on the calendar clock: moving the system time moves it.
        deadline.tv_sec += message_wait_seconds;

        // A handled signal that reaches the printer interrupts the wait, which Linux never
        // restarts after a handler (signal(7)): it waits again, for the same deadline.
        int s = 0;
        do
            s = sem_timedwait(&sems[message_sem], &deadline);
        while (s != 0 && errno == EINTR);
        if (s != 0)
            exit_thread(failure_status);  // timed out or failed; no second message comes

        (void)std::puts(print_buffer);
        line_printed = true;
        (void)std::memset(print_buffer, 0, sizeof print_buffer);
    }
    exit_thread(0);  // not reached: nothing clears run
}

int main()
{
    // Blocked first, before the handler exists, so that there is no moment at which the
    // handler is installed and main could take the signal. Every thread that main creates
    // inherits the mask: a SIGUSR1 from outside stays pending until the victim opens it, and
    // the handler never runs on main, the killer or the printer.
    if (mask_sigusr1(SIG_BLOCK) != 0)
        return EXIT_FAILURE;

    struct sigaction sa;
    (void)std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_handler;
    if (sigaction(SIGUSR1, &sa, nullptr) != 0)
        return EXIT_FAILURE;

    if (sem_init(&sems[ready_sem], 0, 0) != 0)
        return EXIT_FAILURE;
    if (sem_init(&sems[message_sem], 0, 0) != 0)
        return EXIT_FAILURE;
    if (!load_unwinder())
        return EXIT_FAILURE;
    // A static buffer, so that the printer's first puts allocates none, and line-buffered,
    // so that the line is written when it is printed, to a terminal, a pipe or a file alike.
    if (std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer) != 0)
        return EXIT_FAILURE;

    // The victim comes last: the killer and the printer are already waiting for it.
    if (pthread_create(&threads[killer_slot], nullptr, killer_thread, nullptr) != 0)
        return EXIT_FAILURE;
    if (pthread_create(&threads[printer_slot], nullptr, printer_thread, nullptr) != 0)
        return EXIT_FAILURE;
    if (pthread_create(&threads[victim_slot], nullptr, victim_thread, nullptr) != 0)
        return EXIT_FAILURE;

    // The killer is joined before the victim. A SIGUSR1 from outside can end the victim
    // before the killer sends; the victim's identifier must still be valid for that send,
    // and a join ends it (glibc and musl may unmap the thread's stack, which holds it).
    for (const std::size_t slot : {killer_slot, victim_slot, printer_slot}) {
        // The printer may be inside puts. exit would flush stdout under it (glibc flushes at
        // exit without the stream's lock) and could write the line a second time; _Exit
        // ends the process as it stands, and a line already printed is already written.
        void *status = nullptr;
        if (pthread_join(threads[slot], &status) != 0)
            std::_Exit(EXIT_FAILURE);
        // A killer that gave up (its mask, its wait or its send failed) leaves a victim that
        // nothing will end, and a join of it that never returns: the run has failed. A send
        // that found the victim already ended, by a SIGUSR1 from outside, returned 0.
        if (slot == killer_slot && status != nullptr)
            std::_Exit(EXIT_FAILURE);
    }

    // The line is the program's only output: a run in which the printer gave up before the
    // message came, and so printed nothing, is a failure, and so is one whose line could not
    // be written. The printer's own status cannot tell: it ends with the same one either way.
    if (!line_printed)
        return EXIT_FAILURE;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        return EXIT_FAILURE;
    return EXIT_SUCCESS;
}
