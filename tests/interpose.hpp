// What the test interposer (interpose.cpp) and the tests that load it agree on.
//
// The interposer is a shared library loaded into sigexit with LD_PRELOAD. It reads
// these variables once, before main; the program itself reads none:
//
//   INTERPOSE_LOG=path          append one line per event (below) to path
//   INTERPOSE_FAIL=rule,...     name:N  the N-th call of name (counting from 1, in all
//                                       threads) fails
//                               name@T  every call of name made by thread T fails
//   INTERPOSE_DELAY=T:MS,...    thread T sleeps MS milliseconds before its body runs
//   INTERPOSE_CLOCK_SHIFT=S     timespec_get reports the calendar time S seconds off
//
// Threads are numbered in the order they are created: 0 is main, 1 the first thread
// that main creates, 2 the second, and so on.
//
// Events, one per line:
//   call NAME N T       thread T made the N-th call of NAME
//   fail NAME N T       ... and that call was made to fail
//   create T            thread T was created
//   exit T STATUS MASK  thread T called pthread_exit with STATUS (a signed integer);
//                       MASK is "blocked" or "open": SIGUSR1 in its signal mask then
//   return T STATUS     thread T returned from its body instead
//   join T / joined T   main began / finished joining thread T

#pragma once

#include <cerrno>

namespace interpose {

// A failed call that returns an error number returns this one; a failed call that
// returns -1 sets errno to it.
constexpr int injected_error = EAGAIN;

}  // namespace interpose
