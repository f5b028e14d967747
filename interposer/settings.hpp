// The settings that interpose.hpp lists, read from the environment once, before main. A
// setting that cannot be read ends the process, saying which, and where.

#pragma once

#include "interpose.hpp"
#include "log.hpp"
#include "threads.hpp"

namespace interpose {

// One row of INTERPOSE_FAULTS. What it does not name is left as it is here.
struct Fault {
    int kind = fault_kind_count;  // its first word, a FaultKind
    int fn = no_function;         // NAME
    int thread = unknown_thread;  // T
    int call = 0;                 // N
    long amount = 0;              // MS or S
};

// The row of this kind whose function, thread and call, where it names them, are these; null
// if there is none.
const Fault *fault(int kind, int fn = no_function, int thread = unknown_thread, int call = 0);

// The MS or S of the row of this kind for thread T (a delay, a late identifier), or, for a
// kind that names no thread, of the kind's row; 0 if there is none.
long amount_of(int kind, int thread = unknown_thread);

// Reads the faults (INTERPOSE_FAULTS), opens the log (INTERPOSE_LOG) and reads the schedule
// (INTERPOSE_SCHEDULE).
void read_settings();

}  // namespace interpose
