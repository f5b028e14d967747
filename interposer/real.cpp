/*
 * Fills one shared table of function pointers by symbol name. resolve_real must run before any
 * call through the table, since its pointers start out null.
 */
#include "real.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace interpose {

Real real;

namespace {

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

}  // namespace

void resolve_real()
{
// A row for another C library expands to nothing, so its absent symbol is never looked up and
// cannot abort the process.
#define INTERPOSE_RESOLVE(name, real_name, libc, ...) INTERPOSE_ON_##libc(resolve(real.real_name, #real_name);)
#define INTERPOSE_RESOLVE_OTHER(real_name, libc) INTERPOSE_ON_##libc(resolve(real.real_name, #real_name);)
    INTERPOSE_FUNCTIONS(INTERPOSE_RESOLVE)
    INTERPOSE_OTHER_REALS(INTERPOSE_RESOLVE_OTHER)
#undef INTERPOSE_RESOLVE_OTHER
#undef INTERPOSE_RESOLVE
#if defined(__GLIBC__)
    resolve(real.vsnprintf_chk, "__vsnprintf_chk");
#endif
}

}  // namespace interpose
