/*
 * Numbers threads: each holds its own number in a thread-local, and a created thread's is found
 * from its identifier by searching ids.
 */
#include "threads.hpp"

#include "interpose.hpp"

namespace interpose {

namespace {

// With initial-exec, a read in a signal handler needs no call into the loader, which could
// allocate.
thread_local int thread_index __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

std::atomic<int> created{0};
std::atomic<pthread_t> ids[max_threads];

int this_thread()
{
    return thread_index;
}

void set_this_thread(int index)
{
    thread_index = index;
}

int created_number(int n)
{
    constexpr int roles_created = sizeof created_in_order / sizeof created_in_order[0];
    // The first thread past created_in_order gets role_count, the next role_count + 1; n must be
    // at least 1.
    return n <= roles_created ? created_in_order[n - 1] : role_count + n - 1 - roles_created;
}

const char *thread_word(int index)
{
    if (index < 0)
        return "unknown";
    return index < role_count ? role_names[index] : "other";
}

int index_of(pthread_t id)
{
    const int n = created.load();
    for (int i = 1; i <= n; ++i) {
        const int number = created_number(i);
        // A number from max_threads up has no slot in ids.
        if (number < max_threads && pthread_equal(ids[number].load(), id) != 0)
            return number;
    }
    return unknown_thread;
}

}  // namespace interpose
