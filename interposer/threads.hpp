// Which thread is which: the interposer numbers each thread by its role (interpose.hpp's
// Role), which it tells from the order in which main creates them, and keeps each created
// thread's identifier, to name the thread that a call is given.

#pragma once

#include <pthread.h>

#include <atomic>

namespace interpose {

constexpr int max_threads = 16;
constexpr int unknown_thread = -1;  // the number of a thread that the interposer did not see created

// This thread's number; a new thread's is set before its body runs.
int this_thread();
void set_this_thread(int index);

// The number of the n-th thread that the program creates (from 1): its role, or, for a
// thread created after those of created_in_order, a number of its own past the roles.
int created_number(int n);

// How many threads have been created, and the identifier of each, by number. Both the new
// thread (before its body runs) and pthread_create (once it returns) store it: whichever
// comes first, a thread that learns of the new one through the program (a semaphore, say)
// finds it here.
extern std::atomic<int> created;
extern std::atomic<pthread_t> ids[max_threads];

// The role of the thread numbered index: its name in interpose.hpp, "other" for a number
// past the roles, "unknown" for unknown_thread.
const char *thread_word(int index);

// The number of the created thread whose identifier is id, or unknown_thread.
int index_of(pthread_t id);

}  // namespace interpose
