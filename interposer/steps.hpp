// The schedule's steps (INTERPOSE_SCHEDULE), read from its file before main: the order of a
// run's events, each named by its thread, its kind and, for a call, its failure or its
// result, the function; and the environment's moves. Taking the turns is schedule.hpp's.

#pragma once

#include "interpose.hpp"

namespace interpose {

constexpr int outside_thread = -2;  // a step of the environment's: "outside sigusr1" or "outside deadline"

// The environment's moves, in the schedule's words.
enum class Move {
    sigusr1,   // SIGUSR1 sent to the process
    deadline,  // the deadline of the current or next sem_timedwait has passed
};
constexpr const char *move_words[] = {"sigusr1", "deadline"};

constexpr int max_steps = 2048;

struct Step {
    int thread;  // or outside_thread
    Kind kind;
    int fn;        // the function that a call, fail or done names; otherwise no_function
    Move move;     // an outside step's
    bool runs_on;  // a handler's ("T handler spin"): the thread runs on until it lands
};
// No member has an initialiser: the schedule is read in the library's constructor, which may
// run before the static initialisation of the file that defines the steps, and an
// initialiser would run then, over the steps already read.

extern Step steps[max_steps];
extern int step_count;        // 0: no schedule
extern bool named[fn_count];  // a function that some step names: its events are scheduled, others' run free

// Reads the schedule's file, before main: 0, or -1 if it cannot be read, or the number of
// the first line that is no step (from 1).
int read_schedule(const char *path);

}  // namespace interpose
