/*
 * The protocol of sigexit, for Spin: the four threads in the program's order of steps, their
 * SIGUSR1 masks, the semaphores, the message buffer, stdout and the deadline (docs/proof.md
 * tells what is modelled and what is left out; `make verify` checks it).
 *
 * A run prints each event in the log's words (EV THREAD MASK CODE WORDS, CODE its row of the
 * table below), and what the tracer does not see as NOTE NAME [N]. One step of a thread is
 * one atomic block; a signal that the thread may take is taken between any two of them (the
 * `unless` below each body, whose guard Spin tries first).
 *
 * Switches: a PROPERTY_* to check it; a VARIANT_* to break one step; OBSERVE with the
 * generated trace.pml to replay one traced run; PARENT=N, OUTSIDE_MAX=0, LATE_DEADLINE,
 * OUTPUT=N, FAULT_THREAD=T with FAULT_EVENT=E: the environment of the runs drawn.
 * FAILURE_STATUS, a thread's status when it gives up, is the program's: model/runs.py
 * defines it from the tracer's JSON.
 */

#define MAIN    0
#define KILLER  1
#define PRINTER 2
#define VICTIM  3

/* SIGUSR1's disposition */
#define DEFAULT 0
#define IGNORED 1
#define HANDLER 2

/* How the parent hands SIGUSR1 over (PARENT=N; NOTE PARENT N) */
#define HANDOVER_UNTOUCHED      0  /* as it is */
#define HANDOVER_BLOCKED        1
#define HANDOVER_IGNORED        2
#define HANDOVER_PENDING        3  /* blocked, and pending for the process */
#define HANDOVER_PENDING_THREAD 4  /* blocked, and pending for the thread that execs */

/* The events: each its number, for the observer (trace.pml), and the log's kind and fields
 * (model/runs.py reads this table); %d and %e are filled in by the run, SIGUSR1 stands for
 * the build's number. */
#define E_BLOCK          (1, "call function=pthread_sigmask how=block set=SIGUSR1 old=null")
#define E_UNBLOCK        (2, "call function=pthread_sigmask how=unblock set=SIGUSR1 old=null")
#define E_SIGACTION      (3, "call function=sigaction sig=SIGUSR1 handler=program flags=0x0 mask=none old=null")
#define E_INIT_READY     (4, "call function=sem_init sem=ready pshared=0 value=0")
#define E_INIT_MESSAGE   (5, "call function=sem_init sem=message pshared=0 value=0")
#define E_CREATE_KILLER  (6, "call function=pthread_create target=killer")
#define E_CREATE_PRINTER (7, "call function=pthread_create target=printer")
#define E_CREATE_VICTIM  (8, "call function=pthread_create target=victim")
#define E_JOIN_KILLER    (9, "call function=pthread_join target=killer waits=true")
#define E_JOINED_KILLER  (10, "done function=pthread_join target=killer result=0")
#define E_JOIN_VICTIM    (11, "call function=pthread_join target=victim waits=true")
#define E_JOINED_VICTIM  (12, "done function=pthread_join target=victim result=0")
#define E_JOIN_PRINTER   (13, "call function=pthread_join target=printer waits=true")
#define E_JOINED_PRINTER (14, "done function=pthread_join target=printer result=0")
#define E_END            (15, "end exit_status=%d")        /* the process begins to exit */
#define E_START          (16, "start")
#define E_WAIT_READY     (17, "call function=sem_wait sem=ready waits=true")
#define E_WOKEN_READY    (18, "done function=sem_wait sem=ready result=0")
#define E_KILL           (19, "call function=pthread_kill target=victim sig=SIGUSR1")
#define E_EXIT           (20, "exit in_handler=false result=%d")
#define E_CLOCK          (21, "call function=timespec_get base=1")   /* TIME_UTC */
#define E_WAIT_MESSAGE   (22, "call function=sem_timedwait sem=message waits=true deadline=clock+%ds")
#define E_WOKEN_MESSAGE  (23, "done function=sem_timedwait sem=message result=0")
#define E_TIMED_OUT      (24, "done function=sem_timedwait sem=message result=-1")
#define E_LINE           (25, "puts pending=0 text=%e")     /* stdout line-buffered: written at puts */
#define E_POST_READY     (26, "call function=sem_post sem=ready")
#define E_HANDLER        (27, "handler")                    /* enters sig_handler */
#define E_POST_MESSAGE   (28, "call function=sem_post sem=message in_handler=true")
#define E_EXIT_HANDLER   (29, "exit in_handler=true result=%d")
#define E_KILLED         (30, "killed sig=SIGUSR1")         /* the default action: no event of the program's */
#define E_SELF           (31, "call function=pthread_self") /* the victim's identifier, stored as its next step */
#define E_YIELD          (32, "call function=sched_yield")
#define E_FORMAT         (33, "call function=snprintf in_handler=true size=256")   /* the whole buffer */
#define E_KILL_NONE      (34, "call function=pthread_kill target=none sig=SIGUSR1")  /* no thread's identifier */
#define CODE_(n, words) n
#define CODE(event) CODE_ event
#define WORDS_(n, words) words
#define WORDS(event) WORDS_ event

mtype = { none, message };

/* What standard output is (OUTPUT=N; a run notes a full one as NOTE STDOUT_FULL) */
#define OUTPUT_WRITABLE 0
#define OUTPUT_FULL     1   /* every write fails: /dev/full */

#define WAIT_SECONDS   2    /* the deadline, after the printer's clock read (E_WAIT_MESSAGE's value) */
#define FAILED_POST    -1   /* the result of a failed sem_post or sem_wait */
#define INJECTED_ERROR 11   /* EAGAIN: the error number that a failed pthread_kill returns */

#ifdef PROPERTY_KILLER_GIVES_UP
#define FAULTS
#endif

#ifdef OBSERVE
#include "trace.pml"         /* the traced run, obs_*[] and OBS_*, and its environment: PARENT, OUTPUT, OUTSIDE_MAX */
#endif
#ifdef PARENT
#define ENVIRONMENT(n) (n == PARENT)   /* one of them: a traced run's, or the runs drawn for one */
#else
#define ENVIRONMENT(n) true  /* any of them */
#endif
#ifdef OUTPUT
#define OUTPUT_IS(n) (n == OUTPUT)   /* one of them */
#else
#define OUTPUT_IS(n) true    /* either */
#endif

byte ready, messages;        /* the semaphores' counts */
bool mask[4];                /* SIGUSR1 blocked */
bool thread_pending[4];
bool process_pending;
byte disposition = DEFAULT;
bool alive[4];
bool joined[4];
bool slot[4];                /* main's threads[] holds the identifier: pthread_create stored it */
bool handed_over;            /* the victim's own identifier, recorded before its ready post */
bool program_run = true;     /* the program's run, which nothing clears */
mtype buffer = none;          /* print_buffer's text */
byte lines;                  /* puts of the buffer */
bool output_full;            /* every write fails, and sets stdout's error flag */
#define WRITTEN (output_full -> 0 : lines)  /* lines that the output took: each at its puts, or none */
bool line_printed;
bool exited, killed;         /* the process has ended; by SIGUSR1's default action */
byte status = 255;           /* main's exit status */
bool main_blocked;
bool outside;                /* a SIGUSR1 came from outside, or was pending at the start */
bool early_deadline;         /* a wait of the printer timed out before the line */
int killer_status;           /* which main reads at its join */
bool gave_up;                /* the killer: one of its calls failed */
bool failed;                 /* a call has failed */
#ifdef OUTSIDE_MAX
byte outside_left = OUTSIDE_MAX;  /* a bound on the sends from outside: a traced run's count, or none */
#define MAY_SEND (outside_left > 0)
#define SENT outside_left--
#else
#define MAY_SEND true        /* any number of them */
#define SENT skip
#endif

#ifdef LATE_DEADLINE
#define DEADLINE_MAY_PASS (lines > 0 || failed)
#else
#define DEADLINE_MAY_PASS true
#endif

#ifdef OBSERVE
byte pos;
#define OBS_OK(t, e, m) (pos < OBS_N && obs_thread[pos] == t && obs_event[pos] == e && obs_mask[pos] == m)
/* ... and with the value that the traced event has: a thread's status at its exit (OBS_ANY: any) */
#define OBS_VALUE(v) (obs_value[pos] == OBS_ANY || obs_value[pos] == v)
#define OBS_STEP pos++
#else
#define OBS_OK(t, e, m) true
#define OBS_VALUE(v) true
#define OBS_STEP skip
#endif

/* An event of thread t, with the mask that the tracer would show for it, and its value. */
#define EVENT_V(t, e, v) OBS_OK(t, CODE(e), mask[t]) && OBS_VALUE(v) -> OBS_STEP; PRINT(t, mask[t], e, v)
#define PRINT(t, m, e, v) printf("EV %d %d %d ", t, m, CODE(e)); printf(WORDS(e), v); printf("\n")
#define EVENT(t, e) EVENT_V(t, e, 0)

/* A call that the interposer can make fail may fail, one call in a run at most (FAULTS), as the
 * interposer fails it, in place of the call; the thread then goes the program's way. */
#if defined(FAULTS)
#define MAY_FAIL(t, e) (!failed)
#elif defined(FAULT_EVENT)
#define MAY_FAIL(t, e) (!failed && t == FAULT_THREAD && CODE(e) == FAULT_EVENT)
#else
#define MAY_FAIL(t, e) false
#endif
#define FAILED_V(t, e, v) MAY_FAIL(t, e) && EVENT_V(t, e, v); printf("NOTE FAIL\n"); failed = true
#define FAIL(t, e) atomic { FAILED_V(t, e, 0) }
/* ... and the process ends with _Exit(1) at once, as it stands: no step of another thread comes
 * between. */
#define FAIL_EXIT(t, e) atomic { FAILED_V(t, e, 0); status = 1; printf("NOTE QUICK_EXIT 1\n"); exited = true }
/* Thread t's call e, with its effect if it has one; or its failure, after which the thread goes
 * on with fails. */
#define CALL_V(t, e, v, fails, ...) \
    if \
    :: atomic { EVENT_V(t, e, v); __VA_ARGS__ } \
    :: atomic { FAILED_V(t, e, v) }; fails \
    fi
#define CALL(t, e, fails, ...) CALL_V(t, e, 0, fails, __VA_ARGS__)

#ifdef PROPERTY_HANDLER_ON_VICTIM_ONLY
#define CHECK_HANDLER(t) assert(t == VICTIM)
#else
#define CHECK_HANDLER(t) skip
#endif
#ifdef PROPERTY_ONE_UNTORN_LINE
#define CHECK_LINE assert(lines <= 1 && buffer == message)  /* a printed line is exactly the formatted message */
#else
#define CHECK_LINE skip
#endif
#ifdef PROPERTY_LIVE_IDENTIFIER
#define CHECK_SEND assert(KNOWN && !joined[VICTIM])
#else
#define CHECK_SEND skip
#endif
#ifdef VARIANT_ID_FROM_CREATE
#define KNOWN slot[VICTIM]           /* the identifier that pthread_create stored */
#else
#define KNOWN handed_over            /* the one that the victim handed over */
#endif

#define TAKES(t) (alive[t] && !mask[t] && (thread_pending[t] || process_pending) && disposition != IGNORED && \
                  !exited && (disposition == DEFAULT || OBS_OK(t, CODE(E_HANDLER), 1)))

/* Thread t takes SIGUSR1: the default action ends the process; the handler runs on t with
 * SIGUSR1 blocked, writes the message, posts it and ends t from inside. */
inline take(t) {
    atomic {
        if
        :: thread_pending[t] -> thread_pending[t] = false
        :: else -> process_pending = false
        fi;
        if
        :: disposition == DEFAULT ->             /* the tracer sees no event of this */
           PRINT(t, mask[t], E_KILLED, 0);
           killed = true;
           exited = true
        :: else ->
           OBS_STEP; PRINT(t, 1, E_HANDLER, 0);
           mask[t] = true;
           CHECK_HANDLER(t)
        fi
    }
    if
    :: !exited ->
#ifndef VARIANT_POST_BEFORE_FORMAT
       atomic { EVENT(t, E_FORMAT); buffer = message }
#endif
       if
       :: atomic { EVENT(t, E_POST_MESSAGE); messages++ }
#ifdef VARIANT_POST_BEFORE_FORMAT
          atomic { EVENT(t, E_FORMAT); buffer = message }
#endif
          atomic { EVENT_V(t, E_EXIT_HANDLER, 0); alive[t] = false }  /* with the post's result */
       :: FAIL(t, E_POST_MESSAGE);               /* nothing posted: the printer waits for nothing */
#ifdef VARIANT_POST_BEFORE_FORMAT
          atomic { EVENT(t, E_FORMAT); buffer = message }
#endif
          atomic { EVENT_V(t, E_EXIT_HANDLER, FAILED_POST); alive[t] = false }
       fi
    :: else -> skip
    fi
}

#define GIVE_UP(st) \
    atomic { EVENT_V(KILLER, E_EXIT, st); killer_status = st; gave_up = true; alive[KILLER] = false }; \
    goto killer_end

proctype Killer() {
    {{
        atomic { EVENT(KILLER, E_START) }
        CALL(KILLER, E_BLOCK, GIVE_UP(FAILURE_STATUS), mask[KILLER] = true);
#ifndef VARIANT_NO_READY_WAIT
        CALL(KILLER, E_WAIT_READY, GIVE_UP(FAILED_POST));
        atomic { ready > 0 && EVENT(KILLER, E_WOKEN_READY); ready-- }
#endif
        if
        :: FAIL(KILLER, E_KILL); GIVE_UP(INJECTED_ERROR)  /* the send fails: nothing is sent */
        :: skip
        fi;
        atomic {
            if                                   /* the identifier and the traced event: one guard */
            :: KNOWN && EVENT(KILLER, E_KILL)
            :: !KNOWN && EVENT(KILLER, E_KILL_NONE); printf("NOTE SEND_TO_NONE\n")
            fi;
            if
            :: KNOWN && joined[VICTIM] -> printf("NOTE SEND_TO_JOINED\n")
            :: else -> skip
            fi;
            CHECK_SEND;
            if
            :: alive[VICTIM] -> thread_pending[VICTIM] = true
            :: else -> skip                      /* ended, not yet joined: nothing is sent */
            fi
        }
        atomic { EVENT_V(KILLER, E_EXIT, 0); alive[KILLER] = false }  /* with the send's result */
killer_end:
        skip
    } unless { TAKES(KILLER) -> take(KILLER) }
    } unless { exited }
}

proctype Printer() {
    {{
        atomic { EVENT(PRINTER, E_START) }
        CALL(PRINTER, E_BLOCK, goto printer_end, mask[PRINTER] = true);
        do
        :: CALL(PRINTER, E_CLOCK, break);
           /* the deadline, from the clock read; a failed wait fails at once: nothing taken */
           CALL_V(PRINTER, E_WAIT_MESSAGE, WAIT_SECONDS, break);
           if
           :: atomic { messages > 0 && EVENT(PRINTER, E_WOKEN_MESSAGE); messages-- }
           :: atomic { DEADLINE_MAY_PASS && OBS_OK(PRINTER, CODE(E_TIMED_OUT), mask[PRINTER]) ->
                       printf("NOTE DEADLINE\n");   /* the environment's: the time passes */
                       EVENT(PRINTER, E_TIMED_OUT); early_deadline = early_deadline || lines == 0 };
              break                              /* the deadline may pass at any moment */
           fi;
           atomic { EVENT_V(PRINTER, E_LINE, buffer); CHECK_LINE; lines++ }
           line_printed = true;
           buffer = none                         /* memset: the clear, after the print */
        od;
printer_end:
        atomic { EVENT_V(PRINTER, E_EXIT, FAILURE_STATUS); alive[PRINTER] = false }
    } unless { TAKES(PRINTER) -> take(PRINTER) }
    } unless { exited }
}

proctype Victim() {
    {{
        atomic { EVENT(VICTIM, E_START) }
#if !defined(VARIANT_STORE_AFTER_POST) && !defined(VARIANT_ID_FROM_CREATE)
        atomic { EVENT(VICTIM, E_SELF) }
        handed_over = true;                      /* victim_id = ...: the store, a step of its own */
#endif
#ifdef VARIANT_OPEN_BEFORE_POST
        atomic { EVENT(VICTIM, E_UNBLOCK); mask[VICTIM] = false }
#endif
        if
        :: atomic { EVENT(VICTIM, E_POST_READY); ready++ }
        :: FAIL_EXIT(VICTIM, E_POST_READY)       /* nothing else could wake the killer */
        fi;
#ifdef VARIANT_STORE_AFTER_POST
        atomic { EVENT(VICTIM, E_SELF) }
        handed_over = true;
#endif
#ifndef VARIANT_OPEN_BEFORE_POST
        CALL(VICTIM, E_UNBLOCK, goto victim_end, mask[VICTIM] = false);  /* a signal sent to it goes with it */
#endif
        /* sched_yield(), then the spin until the signal lands. The model lets the killer act
         * while the victim spins, as the yield lets it on one CPU under SCHED_FIFO. A failed
         * yield changes nothing. */
        if
        :: atomic { EVENT(VICTIM, E_YIELD) }
        :: FAIL(VICTIM, E_YIELD)
        fi;
        do
        :: !program_run -> break                 /* the spin: a loop that tests run */
        od;
        atomic { EVENT_V(VICTIM, E_EXIT, 0); alive[VICTIM] = false };  /* not reached */
        goto victim_done
victim_end:
        atomic { EVENT_V(VICTIM, E_EXIT, FAILURE_STATUS); alive[VICTIM] = false }
victim_done:
        skip
    } unless { TAKES(VICTIM) -> take(VICTIM) }
    } unless { exited }
}

/* pthread_create: the new thread inherits main's mask; its identifier reaches main's slot
 * before the thread runs, or only after it may have run (LATE_STORE). STORE says when, for
 * the schedule that model/runs.py makes of a run: the call returns then. */
#define create(t, thread) \
    if \
    :: atomic { EVENT(MAIN, E_CREATE_##t) } \
       if \
       :: atomic { slot[t] = true; printf("STORE %d\n", t); alive[t] = true; mask[t] = mask[MAIN]; run thread() } \
       :: atomic { alive[t] = true; mask[t] = mask[MAIN]; run thread() }; \
          atomic { slot[t] = true; printf("STORE %d\n", t); printf("NOTE LATE_STORE %d\n", t) } \
       fi \
    :: FAIL(MAIN, E_CREATE_##t); goto main_fails   /* no thread: main returns 1 */ \
    fi

/* main's join of thread t, with what main does then; a failed join ends the process at once. */
#define join(t, ...) \
    if \
    :: atomic { EVENT(MAIN, E_JOIN_##t) } \
       atomic { !alive[t] && EVENT(MAIN, E_JOINED_##t); joined[t] = true; __VA_ARGS__ } \
    :: FAIL_EXIT(MAIN, E_JOIN_##t) \
    fi

/* The killer's status, which main reads at its join: a killer that gave up leaves a victim
 * that nothing ends, and main exits 1 at once, with _Exit, whose end the tracer does not see. */
#ifdef VARIANT_KILLER_STATUS_UNREAD
#define READ_STATUS              /* main reads no status */
#else
#define READ_STATUS \
    if \
    :: killer_status != 0 -> status = 1; printf("NOTE QUICK_EXIT 1\n"); alive[MAIN] = false; exited = true \
    :: else -> skip \
    fi
#endif

proctype Main() {
    {{
#ifndef VARIANT_MAIN_OPEN
        CALL(MAIN, E_BLOCK, goto main_fails, mask[MAIN] = true; main_blocked = true);
#endif
        CALL(MAIN, E_SIGACTION, goto main_fails, disposition = HANDLER);
        CALL(MAIN, E_INIT_READY, goto main_fails);
        CALL(MAIN, E_INIT_MESSAGE, goto main_fails);
        create(KILLER, Killer);
        create(PRINTER, Printer);
        create(VICTIM, Victim);
#ifdef VARIANT_SLOT_ORDER_JOINS
        join(VICTIM);
        join(KILLER, READ_STATUS);
#else
        join(KILLER, READ_STATUS);
        join(VICTIM);
#endif
        join(PRINTER);
        /* A run that printed no line fails, and so does one whose line could not be written:
         * its write failed at puts, and main finds stdout's error flag after its final flush. */
        atomic { status = (line_printed && !output_full -> 0 : 1); EVENT_V(MAIN, E_END, status);
                 alive[MAIN] = false; exited = true };
        goto main_done
main_fails:                                      /* a set-up step failed: main returns 1 */
        atomic { status = 1; EVENT_V(MAIN, E_END, status); alive[MAIN] = false; exited = true }
main_done:
        skip
    } unless { TAKES(MAIN) -> take(MAIN) }
    } unless { exited }
}

/* Whoever started the program: SIGUSR1 handed over (HANDOVER_*), stdout (OUTPUT_*), then any
 * number of SIGUSR1s sent to the process at any moment (OUTSIDE_MAX bounds them). A send that
 * changes nothing (one already pending; one ignored while main has it open) is left out: each
 * send is then undone only by a thread that takes it, and no run has the sender alone acting
 * for ever, so every_run_ends stays the program's. */
init {
    atomic {
#ifdef OBSERVE
        obs_init();
#endif
        if
        :: ENVIRONMENT(HANDOVER_UNTOUCHED) -> skip
        :: ENVIRONMENT(HANDOVER_BLOCKED) -> mask[MAIN] = true; printf("NOTE PARENT %d\n", HANDOVER_BLOCKED)
        :: ENVIRONMENT(HANDOVER_IGNORED) -> disposition = IGNORED; printf("NOTE PARENT %d\n", HANDOVER_IGNORED)
        :: ENVIRONMENT(HANDOVER_PENDING) -> mask[MAIN] = true; process_pending = true; outside = true;
           printf("NOTE PARENT %d\n", HANDOVER_PENDING)
        :: ENVIRONMENT(HANDOVER_PENDING_THREAD) -> mask[MAIN] = true; thread_pending[MAIN] = true; outside = true;
           printf("NOTE PARENT %d\n", HANDOVER_PENDING_THREAD)
        fi;
        if
        :: OUTPUT_IS(OUTPUT_WRITABLE) -> skip
        :: OUTPUT_IS(OUTPUT_FULL) -> output_full = true; printf("NOTE STDOUT_FULL\n")
        fi;
        alive[MAIN] = true;
        run Main()
    }
    do
    :: atomic {
           MAY_SEND && !exited && !process_pending && !(disposition == IGNORED && !mask[MAIN]) ->
           SENT; outside = true; process_pending = true;
           printf("NOTE OUTSIDE\n")
       }
    :: break
    od
}

#ifdef OBSERVE_PREFIX
/* The traced run's first OBS_N events, in order: the search looks for this. */
active proctype prefix() {
end:
    atomic { pos == OBS_N -> assert(false) }
}
#endif

/* How the run ended, once it has. */
active proctype outcome() {
end:
    atomic {
        exited ->
        /* Each property's words are PROPERTIES in model/verify.py. */
#ifdef PROPERTY_STATUS_WITH_LINE
        assert(killed || status != 0 || (lines == 1 && WRITTEN == 1));
#endif
#ifdef PROPERTY_NORMAL_RUN
        assert(outside || early_deadline || (lines == 1 && status == (output_full -> 1 : 0) && !killed));
#endif
#ifdef PROPERTY_KILLER_GIVES_UP
        assert(!gave_up || status == 1);
#endif
#ifdef PROPERTY_OUTSIDE_SIGNAL
        assert(!outside || early_deadline || (lines == 1 && status == (output_full -> 1 : 0) && !killed) ||
               (killed && !main_blocked));
#endif
#if defined(OBSERVE) && !defined(OBSERVE_PREFIX)
        /* The traced run, event for event, ended the same way, with its exit status and the
         * lines that its output took: the search looks for this. */
        assert(!(pos == OBS_N && killed == OBS_KILLED && (killed || status == OBS_STATUS && WRITTEN == OBS_WRITTEN)));
#endif
        skip
    }
}
