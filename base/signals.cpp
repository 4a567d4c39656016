#include "base/signals.h"

#include <signal.h>

#include <atomic>
#include <cstring>

#include "base/logging.h"

namespace {

constexpr int kMaxSignal = 72;

// Written by the handler (any thread), read and cleared by the main thread.
volatile sig_atomic_t g_pending[kMaxSignal + 1];
volatile sig_atomic_t g_any_pending = 0;

ZvSignalActions g_actions{nullptr, nullptr};

bool _keeps_default(int sig) {
  switch (sig) {
    case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGFPE: case SIGKILL:
    case SIGBUS: case SIGSEGV: case SIGSYS: case SIGCHLD: case SIGSTOP:
      return true;
    default:
      return false;
  }
}

}  // namespace

void zv_signal_set_actions(const ZvSignalActions& actions) { g_actions = actions; }

void signal_handler(int signal) {
  if (signal > 0 && signal <= kMaxSignal) {
    g_pending[signal] = 1;
    g_any_pending = 1;
  }
}

void register_for_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = signal_handler;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (_keeps_default(sig)) continue;
    if (sigaction(sig, &sa, nullptr) != 0) {
      char description[256];
      snprintf(description, sizeof description, "%s", strsignal(sig));
      zv_log(ZV_LOG_INFO, 0, "Failed to register for signal %02d (%s)", sig, description);
    }
  }
}

bool zv_signal_pending() { return g_any_pending != 0; }

void _process_pending_signals() {
  if (!g_any_pending) return;
  g_any_pending = 0;
  for (int sig = 1; sig < kMaxSignal; ++sig) {
    if (!g_pending[sig]) continue;
    g_pending[sig] = 0;
    // The handler cannot log safely; the report is written here.
    zv_log(ZV_LOG_ERR, 0, "signal recvd, %d", sig);
    zv_log(ZV_LOG_ERR, 0, "process signal %d", sig);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGUSR1) {
      if (g_actions.exit_sequence) g_actions.exit_sequence();
      return;
    }
    if (sig == SIGUSR2 && g_actions.reload) g_actions.reload();
  }
}
