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
    resolve(real.sigaction, "sigaction");
    resolve(real.sem_init, "sem_init");
    resolve(real.pthread_create, "pthread_create");
    resolve(real.pthread_join, "pthread_join");
    resolve(real.pthread_sigmask, "pthread_sigmask");
    resolve(real.sem_wait, "sem_wait");
    resolve(real.sem_post, "sem_post");
    resolve(real.sem_timedwait, "sem_timedwait");
    resolve(real.timespec_get, "timespec_get");
    resolve(real.pthread_kill, "pthread_kill");
#if defined(__GLIBC__)
    resolve(real.backtrace, "backtrace");
#endif
    resolve(real.setvbuf, "setvbuf");
    resolve(real.pthread_exit, "pthread_exit");
    resolve(real.puts, "puts");
    resolve(real.vsnprintf, "vsnprintf");
#if defined(__GLIBC__)
    resolve(real.vsnprintf_chk, "__vsnprintf_chk");
#endif
    resolve(real.pthread_self, "pthread_self");
    resolve(real.sched_yield, "sched_yield");
}

}  // namespace interpose
