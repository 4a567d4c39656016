#include "base/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/logging.h"
#include "base/time_utils.h"

namespace {

constexpr int kMaxSignal = 72;

// Written by the handler (any thread), read and cleared by the main thread.
volatile sig_atomic_t g_pending[kMaxSignal + 1];
volatile sig_atomic_t g_any_pending = 0;

ZvSignalActions g_actions{nullptr, nullptr};

// Written by the handler when it records a signal, so that a wait of the
// main thread wakes at once; -1 until the handlers are installed.
int g_wake_fd = -1;

uint64_t _monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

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
    if (g_wake_fd >= 0) {
      const int saved = errno;
      const uint64_t one = 1;
      ssize_t ignored = write(g_wake_fd, &one, sizeof one);  // async-signal-safe
      (void)ignored;
      errno = saved;
    }
  }
}

void register_for_signals() {
  if (g_wake_fd < 0) g_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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

bool zv_signal_wait_ms(uint64_t ms) {
  if (g_wake_fd < 0) {
    if (!zv_signal_pending()) zv_sleep_ms(ms);
    return zv_signal_pending();
  }
  const uint64_t until = _monotonic_ms() + ms;
  while (!zv_signal_pending()) {
    const uint64_t now = _monotonic_ms();
    if (now >= until) break;
    const uint64_t left = until - now;
    struct pollfd p = {g_wake_fd, POLLIN, 0};
    const int n = poll(&p, 1, left > 86400000u ? 86400000 : static_cast<int>(left));
    if (n < 0 && errno != EINTR) {
      zv_sleep_ms(left);  // cannot wait on the descriptor: sleep out the time
      break;
    }
    if (n > 0) {
      uint64_t count;
      ssize_t ignored = read(g_wake_fd, &count, sizeof count);  // a stale count is dropped
      (void)ignored;
    }
  }
  return zv_signal_pending();
}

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
