// The settings that interpose.hpp lists, read from the environment once, before main. A
// setting that cannot be parsed ends the process, saying which.

#pragma once

#include "interpose.hpp"
#include "threads.hpp"

#include <ctime>

namespace interpose {

constexpr int no_rule = -1;

// INTERPOSE_FAIL's rules for one function.
struct Rule {
    int nth_call = no_rule;  // fail this call of the function, counting from 1
    int thread = no_rule;    // fail every call made by this thread
};

struct Settings {
    Rule fail[fn_count];                // INTERPOSE_FAIL, by function
    long delay_ms[max_threads] = {};    // INTERPOSE_DELAY, by thread
    long late_id_ms[max_threads] = {};  // INTERPOSE_LATE_ID, by thread
    std::time_t clock_shift = 0;        // INTERPOSE_CLOCK_SHIFT
    bool post_again = false;            // INTERPOSE_POST_AGAIN
    bool stop_in_puts = false;          // INTERPOSE_STOP_IN_PUTS
    int interrupt_call = no_rule;       // INTERPOSE_INTERRUPT: this call of sem_timedwait,
    long interrupt_ms = 0;              // this long into it
};

extern Settings settings;

// Fills settings, opens the log (INTERPOSE_LOG) and reads the schedule (INTERPOSE_SCHEDULE).
void read_settings();

}  // namespace interpose
