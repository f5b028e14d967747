// sigexit_deny: runs a command with some system calls refused, as a container's seccomp
// profile may refuse them: each fails with EPERM, and the kernel runs nothing of it.
// Usage: sigexit_deny NAME[,NAME...] COMMAND [ARG...]; a name that it does not know, or a
// filter that the kernel does not take, ends it with status 2, saying why.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned arch = 0;  // none known: the build stops below
#endif
static_assert(arch != 0, "sigexit_deny knows the audit architecture only of x86-64, i386 and arm64");

struct Syscall {
    const char *name;
    long number;
};

// The calls that the tests refuse: the ones that the program's threads make to yield, to
// read and leave the real-time class and to send SIGUSR1 (glibc sends with tgkill, musl with tkill),
// and futex, which the C library's waits make (the manual page says what each C library does).
constexpr Syscall known[] = {
    {"sched_yield", SYS_sched_yield},
    {"sched_setscheduler", SYS_sched_setscheduler},
    {"sched_getscheduler", SYS_sched_getscheduler},
    {"sched_getparam", SYS_sched_getparam},
    {"tgkill", SYS_tgkill},
    {"tkill", SYS_tkill},
    {"getpid", SYS_getpid},
    {"futex", SYS_futex},
};

[[noreturn]] void fail(const std::string &why)
{
    (void)std::fprintf(stderr, "sigexit_deny: %s\n", why.c_str());
    (void)std::fflush(stderr);
    _exit(2);
}

long number_of(const std::string &name)
{
    const Syscall *s =
        std::find_if(std::begin(known), std::end(known), [&](const Syscall &k) { return name == k.name; });
    if (s == std::end(known))
        fail("no system call that it knows is named " + name);
    return s->number;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 3)
        fail("usage: sigexit_deny NAME[,NAME...] COMMAND [ARG...]");
    std::vector<long> denied;
    const std::string names = argv[1];
    for (std::size_t from = 0; from <= names.size();) {
        std::size_t to = names.find(',', from);
        if (to == std::string::npos)
            to = names.size();
        denied.push_back(number_of(names.substr(from, to - from)));
        from = to + 1;
    }

    // A call of another architecture's numbering is killed: its number would mean another call.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const long n : denied) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(n), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};

    // Without privileges, the kernel takes a filter only from a process that can gain none.
    // A kernel or a container that takes none makes the tests that need one skip, on the
    // first words of this report (support.hpp).
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail(std::string("no seccomp filter here: prctl(PR_SET_NO_NEW_PRIVS): ") + std::strerror(errno));
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        fail(std::string("no seccomp filter here: prctl(PR_SET_SECCOMP): ") + std::strerror(errno));
    execvp(argv[2], argv + 2);
    fail(std::string("cannot run ") + argv[2] + ": " + std::strerror(errno));
}
