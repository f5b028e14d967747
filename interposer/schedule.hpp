// When each event happens: held back by a delay or a late_id fault, and, under
// INTERPOSE_SCHEDULE, in the schedule's order, with the environment's moves ("outside"
// steps) made at their turns and a run that cannot follow its schedule ended with the
// stuck line. This is the only part of the interposer that waits.
//
// A schedule is the order of a run's events (steps.hpp). Each event waits for its turn before
// it is logged, and passes the turn on once it is; the log is then the schedule, line by line.

#pragma once

#include "interpose.hpp"

#include <signal.h>

namespace interpose {

// Makes the moves that the schedule puts before every event of the program.
void start_schedule();

// Whether a schedule orders the events of this function (or, with no_function, of a kind
// that names none). A function that no step names runs free.
bool scheduled(int fn);

// An event's turn: take_turn before its line is written, pass_turn once the line is out.
struct Turn {
    bool scheduled;  // a schedule orders this event
    bool open;       // SIGUSR1 open for the program on this thread (the log's MASK)
    bool held;       // this event holds the turn
    sigset_t mask;   // the thread's mask before the turn
};

// This is where an event is held back, before it happens: for hold_ms milliseconds when a
// fault delays it (delay, late_id), and then, under a schedule, until its turn, which it
// holds, with SIGUSR1 held back, until pass_turn.
Turn take_turn(Kind kind, int fn, long hold_ms);

// Passes the turn on and gives the thread its mask back. Where the thread's next step is
// its handler and the program has SIGUSR1 open, this is where it lands: the thread waits
// for it here, at the end of its last event. Leaves errno as it was.
void pass_turn(const Turn &turn);

// Under a schedule, waits for the turn of this thread's next event, before the call that
// makes it: for a call whose outcome the schedule decides. True if the turn is held; the
// event that is logged next, in this thread, holds it then.
bool await_turn(Kind kind, int fn);

// Whether the environment has made a deadline pass that no sem_timedwait has yet taken:
// true once for each "outside deadline".
bool take_deadline();

// Under a schedule, the program's opening of SIGUSR1 takes effect once its result has been
// logged: the set to give the real pthread_sigmask in place of set (built in held), which
// keeps SIGUSR1 blocked until then. cancel_opening: that pthread_sigmask failed.
const sigset_t *defer_opening(int how, const sigset_t *set, sigset_t *held);
void cancel_opening();

// A handler runs with its signal blocked, whatever the program's opening: the opening that
// is held back is set aside while it runs (enter_handler returns it) and back after it.
bool enter_handler();
void leave_handler(bool deferred);

// The call that this thread is inside, between its call line and its result, for the
// stuck line: a thread that waits for no turn may be blocked in one.
void enter_call(int fn);
void leave_call();

}  // namespace interpose
