// The real functions behind the wrappers, found with dlsym(RTLD_NEXT) before main, so that
// no wrapper, and nothing on the signal handler's path, looks a symbol up.

#pragma once

#include "interpose.hpp"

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

// What a row of a table names for the C libraries that have it (interpose.hpp's LIBC).
#define INTERPOSE_ON_any(x) x
#if defined(__GLIBC__)
#define INTERPOSE_ON_glibc(x) x
#else
#define INTERPOSE_ON_glibc(x)
#endif

// The real functions that no row of interpose::functions names, which the wrappers of
// pthread_exit and puts call: X(REAL, LIBC).
#define INTERPOSE_OTHER_REALS(X) X(pthread_exit, any) X(puts, any)

namespace interpose {

struct Real {
// A member named for the real function, of its type; a name in parentheses would declare none.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define INTERPOSE_REAL(name, real, libc, ...) INTERPOSE_ON_##libc(decltype(&::real) real;)
#define INTERPOSE_OTHER_REAL(real, libc) INTERPOSE_ON_##libc(decltype(&::real) real;)
    // NOLINTEND(bugprone-macro-parentheses)
    INTERPOSE_FUNCTIONS(INTERPOSE_REAL)
    INTERPOSE_OTHER_REALS(INTERPOSE_OTHER_REAL)
#undef INTERPOSE_OTHER_REAL
#undef INTERPOSE_REAL
#if defined(__GLIBC__)
    // What glibc's fortified snprintf calls at last: __vsnprintf_chk, with the same arguments.
    int (*vsnprintf_chk)(char *s, std::size_t maxlen, int flag, std::size_t slen, const char *format, va_list ap);
#endif
};

extern Real real;

// Fills real; a function that cannot be found ends the process, saying so.
void resolve_real();

}  // namespace interpose
