/*
 * Keeps each thread's number in thread-local storage, and finds another's by scanning the
 * identifiers stored so far.
 */
#include "threads.hpp"

#include "interpose.hpp"

namespace interpose {

namespace {

// Initial-exec: read without a call that might allocate, since wrappers read it inside a signal
// handler.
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

const char *thread_word(int index)
{
    if (index < 0)
        return "unknown";
    return index < thread_count ? thread_names[index] : "other";
}

int index_of(pthread_t id)
{
    const int n = created.load();
    // From 1: slot 0 is not searched, so main's identifier gives unknown_thread.
    for (int i = 1; i <= n && i < max_threads; ++i) {
        if (pthread_equal(ids[i].load(), id) != 0)
            return i;
    }
    return unknown_thread;
}

}  // namespace interpose
