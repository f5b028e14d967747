// What the interposer (interpose.cpp) and the tools that load it agree on.
//
// The interposer is a shared library loaded into sigexit with LD_PRELOAD. It reads
// these variables once, before main; the program itself reads none:
//
//   INTERPOSE_LOG=path          append one line per event (below) to path
//   INTERPOSE_FAIL=rule,...     name:N  the N-th call of name (counting from 1, in all
//                                       threads) fails
//                               name@T  every call of name made by thread T fails
//   INTERPOSE_DELAY=T:MS,...    thread T sleeps MS milliseconds before its body runs
//                               (INTERPOSE_DELAY=victim:800)
//   INTERPOSE_LATE_ID=T:MS,...  pthread_create stores thread T's identifier in the caller's
//                               variable only MS milliseconds after T was created, and
//                               returns then; T runs meanwhile
//   INTERPOSE_CLOCK_SHIFT=S     timespec_get reports the calendar time S seconds off
//   INTERPOSE_POST_AGAIN=1      once the first puts has returned, post once more the
//                               semaphore that the last successful sem_timedwait took: a
//                               second message, of whatever the buffer then holds
//
// A thread T is named by its role in sigexit: main, killer, printer or victim. (The
// interposer tells them apart by the order in which main creates them: the killer, the
// printer, then the victim. A thread created after those is "other".)
//
// Every line of the log begins with the same three words:
//   NS T MASK ...     NS: CLOCK_MONOTONIC in nanoseconds; T: the thread; MASK: "blocked"
//                     or "open", SIGUSR1 in T's signal mask at that moment
// and goes on with one event:
//   call NAME N ARG...     T makes the N-th call of NAME, with its arguments as
//                          key=value words (below)
//   fail NAME N            ... and that call is made to fail
//   done NAME N RESULT ... ... and it returned RESULT (a signed integer); timespec_get
//                          adds time=S.NNNNNNNNN, the time it reported
//   start                  T's body begins (after any delay)
//   handler SIG            a handler that the program installed is entered for SIG
//   exit STATUS            T called pthread_exit with STATUS (a signed integer)
//   return STATUS          T returned from its body instead
//   puts BYTES RESULT      T's puts of a string of BYTES bytes returned RESULT: the line
//                          has been handed to stdio (and, on a terminal, written)
//   post-again sem=0xADDR  INTERPOSE_POST_AGAIN posts sem, inside that puts
//   end objects=N          the process is exiting: main returned or exit was called;
//                          N objects are mapped then
//
// The arguments, by function:
//   sigaction        sig= handler=program|default|ignore flags=0xHEX mask=SET old=null|set
//   sem_init         sem=0xADDR pshared= value=
//   pthread_create   unwinder=mapped|absent (libgcc_s, which glibc's pthread_exit needs)
//                    objects=N (how many objects are mapped: program, libraries, loader)
//   pthread_join     thread=T
//   pthread_sigmask  how=block|unblock|setmask set=SET old=null|set
//   sem_wait, sem_post            sem=0xADDR
//   sem_timedwait    sem=0xADDR deadline=S.NNNNNNNNN
//   timespec_get     base=
//   pthread_kill     thread=T sig=
//   backtrace        size=
//   setvbuf          stream=stdout|other buffer=given|null mode=line|full|none size=
// A SET is "none", "null" (no set given), or signal numbers joined by commas. A done
// line of pthread_create adds thread=T, the thread it created. A thread=T that the
// interposer cannot tell is "unknown".

#pragma once

#include <cerrno>

namespace interpose {

// The threads by role, in the order in which they come to exist.
constexpr int thread_count = 4;
constexpr const char *thread_names[thread_count] = {"main", "killer", "printer", "victim"};

// A failed call that returns an error number returns this one; a failed call that
// returns -1 sets errno to it.
constexpr int injected_error = EAGAIN;

}  // namespace interpose
