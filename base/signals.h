// Signals: the handler only records a signal; the main thread takes the
// recorded signals at fixed points (each pass of the registration loop and
// of the collector loop) and acts there.
#ifndef BRIVEX_BASE_SIGNALS_H
#define BRIVEX_BASE_SIGNALS_H

#include <cstdint>

// What the main thread does for the signals that act. The program sets both
// at start-up; a null action does nothing.
struct ZvSignalActions {
  void (*exit_sequence)();  // SIGINT, SIGTERM, SIGUSR1; does not return
  void (*reload)();                      // SIGUSR2
};
void zv_signal_set_actions(const ZvSignalActions& actions);

// Installs the recording handler for every signal except those that keep
// their default action (SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGKILL,
// SIGBUS, SIGSEGV, SIGSYS, SIGCHLD, SIGSTOP). A signal the system refuses is
// logged and left alone.
void register_for_signals();

// The installed handler: marks the signal pending (async-signal-safe).
void signal_handler(int signal);

// Takes the pending signals in ascending order: logs each, runs the exit
// sequence for SIGINT, SIGTERM and SIGUSR1 (not returning), the reload for
// SIGUSR2, nothing more for the others. Main thread only.
void _process_pending_signals();

// True when a signal is pending (the caller may cut a wait short).
bool zv_signal_pending();

// Waits up to ms milliseconds, cut short when a signal arrives (or is
// already pending); answers whether one is pending. Before
// register_for_signals() it sleeps the time out. Main thread: the waits of
// the registration and collector loops, so that a signal is taken at once.
bool zv_signal_wait_ms(uint64_t ms);

// Crash evidence: the signals that end the agent with a fault (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS) first write the signal and the
// faulting thread's stack into the evidence file, then take their default
// action as before (the handler resets itself and the signal is raised
// again). The next start finds the file and sends a diagnostic bundle.
// The file is created anew (O_EXCL | O_NOFOLLOW, mode 0600) after a stale
// entry is removed, so a link planted at its name is never followed.
void zv_crash_evidence_install();
// The evidence file; empty or null: none is written. Main thread, whenever
// the configuration names the data directory.
void zv_crash_evidence_set_file(const char* path);

#endif  // BRIVEX_BASE_SIGNALS_H
