// The polled-data scheduler: a primary thread that owns the run list of the
// script commands in force and queues the due ones, in the order they became
// due, for a pool of pdThreadCount workers, which run them (polled/pd_run.h),
// store their results (polled/pd_results.h) and hand them back for the next
// run.
//
// pd_start and pd_stop are declared in polled/polled_data.h. The primary
// thread wakes at least once a second, and earlier when the first command
// of the run list is due sooner or a worker hands a command back, so a
// command starts within a few milliseconds of its time while a worker is
// free.
//
// Threads: the run list belongs to the primary thread; the dispatch queue is
// guarded by the queue mutex (with a condition the workers wait on); the done
// stack is lock-free (workers push, the primary takes all). Configuration
// arrives through pdr_xchange (polled/pd_config.h).
//
// Test seams: pd_scheduler_cycle and pd_worker_step are one pass of the
// primary thread and of a worker, called by tests without any thread
// (clocks injected with zv_time_set_clock_source); pd_scheduler_set_runner
// replaces running a process.
#ifndef BRIVEX_POLLED_PD_SCHEDULER_H
#define BRIVEX_POLLED_PD_SCHEDULER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "polled/pd_config.h"
#include "polled/pd_run.h"

// Runs one command for a worker (worker: its number).
using PdRunner = PdRunOutcome (*)(const _pd_cmds_t& cmd, int worker);
// Null restores the real runner (pd_run_command with pd_scheduler_limits()).
void pd_scheduler_set_runner(PdRunner runner);

// Limits of every run: the time-out comes from pdTimeout of the agent
// configuration; the output cap is 1 MiB.
PdRunLimits pd_scheduler_limits();

// One pass of the primary thread at the monotonic clock: take a new
// configuration, take back the commands the workers finished, queue the due
// ones. Answers how many were queued.
size_t pd_scheduler_cycle();

// One pass of a worker: takes the oldest queued command (waiting up to
// wait_ms for one), runs it, stores its result, reschedules it and hands it
// back. False when nothing was queued.
bool pd_worker_step(int worker, uint64_t wait_ms);

// What a command with the event "jmx_bean_list" asks for: a bean list of the
// JMX collection, which installs the request here (null: nothing is asked).
using PdBeanListHook = void (*)();
void pd_set_jmx_bean_list_hook(PdBeanListHook hook);

// Wakes the primary thread at once (a new configuration was installed).
void pd_scheduler_wake();

// The names of the commands queued now, oldest first (tests).
std::vector<std::string> pd_scheduler_queued_names();

// The earliest next_run_ms of the run list (0 when empty).
uint64_t pd_scheduler_next_due_ms();

// Frees the run list, the queue and the done stack and forgets the
// configuration in force (tests; no thread may be running).
void pd_scheduler_reset();

#endif  // BRIVEX_POLLED_PD_SCHEDULER_H
