#include "base/signals.h"

#include <execinfo.h>
#include <fcntl.h>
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

// The evidence file, in one of two buffers so that the handler never reads
// one half-written.
char g_evidence_paths[2][4096];
std::atomic<const char*> g_evidence_file{nullptr};
int g_evidence_slot = 0;

void _write_text(int fd, const char* text) {
  ssize_t ignored = write(fd, text, strlen(text));
  (void)ignored;
}

// Async-signal-safe decimal text of n.
void _write_number(int fd, int n) {
  char digits[16];
  int i = sizeof digits;
  unsigned value = n < 0 ? 0u : static_cast<unsigned>(n);
  do {
    digits[--i] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && i > 0);
  ssize_t ignored = write(fd, digits + i, sizeof digits - static_cast<size_t>(i));
  (void)ignored;
}

void _crash_handler(int sig) {
  const int saved = errno;
  const char* path = g_evidence_file.load(std::memory_order_acquire);
  if (path && path[0] != '\0') {
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      _write_text(fd, "brivexd ended by signal ");
      _write_number(fd, sig);
      _write_text(fd, " in thread ");
      _write_number(fd, static_cast<int>(gettid()));
      _write_text(fd, "\n");
      void* frames[64];
      int count = backtrace(frames, 64);
      backtrace_symbols_fd(frames, count, fd);
      close(fd);
    }
  }
  errno = saved;
  // The action is back at its default: the signal again ends the process
  // as it would have (and dumps core where the system is set to).
  raise(sig);
}

}  // namespace

void zv_crash_evidence_set_file(const char* path) {
  g_evidence_slot ^= 1;
  char* slot = g_evidence_paths[g_evidence_slot];
  snprintf(slot, sizeof g_evidence_paths[0], "%s", path ? path : "");
  g_evidence_file.store(slot, std::memory_order_release);
}

void zv_crash_evidence_install() {
  // The first backtrace loads the unwinder, which must not happen inside
  // the handler.
  void* frame[1];
  backtrace(frame, 1);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = _crash_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS}) sigaction(sig, &sa, nullptr);
}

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
