// The real functions behind the wrappers, found with dlsym(RTLD_NEXT) before main, so that
// no wrapper, and nothing on the signal handler's path, looks a symbol up.

#pragma once

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#if defined(__GLIBC__)
#include <execinfo.h>  // backtrace, which the program calls on glibc alone
#endif

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>

namespace interpose {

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
    decltype(&::vsnprintf) vsnprintf;
#if defined(__GLIBC__)
    // What glibc's fortified snprintf calls at last: __vsnprintf_chk, with the same arguments.
    int (*vsnprintf_chk)(char *s, std::size_t maxlen, int flag, std::size_t slen, const char *format, va_list ap);
#endif
    decltype(&::pthread_self) pthread_self;
    decltype(&::sched_yield) sched_yield;
};

extern Real real;

// Fills real; a function that cannot be found ends the process, saying so.
void resolve_real();

}  // namespace interpose
