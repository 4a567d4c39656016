#include "base/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

// How a program is started: its standard streams (a descriptor of ours
// when 0 or more, else inherited; kNullInput for /dev/null) and whether it
// leads a process group of its own.
struct SpawnSetup {
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool own_group = false;
};
constexpr int kNullInput = -2;

// Starts argv with the signals at their defaults and none blocked: 0 with
// *pid, or an errno value.
int _spawn(const char* const argv[], const SpawnSetup& setup, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) return error;
  if ((error = posix_spawnattr_init(&attributes)) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  if (setup.stdin_fd == kNullInput) {
    error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else if (setup.stdin_fd >= 0 && setup.stdin_fd != 0) {
    error = posix_spawn_file_actions_adddup2(&actions, setup.stdin_fd, 0);
  }
  if (error == 0 && setup.stdout_fd >= 0 && setup.stdout_fd != 1) {
    error = posix_spawn_file_actions_adddup2(&actions, setup.stdout_fd, 1);
  }
  if (error == 0 && setup.stderr_fd >= 0 && setup.stderr_fd != 2) {
    error = posix_spawn_file_actions_adddup2(&actions, setup.stderr_fd, 2);
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
  if (error == 0 && setup.own_group) {
    error = posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (error == 0) error = posix_spawnattr_setflags(&attributes, flags);
  if (error == 0) {
    error = posix_spawnp(pid, argv[0], &actions, &attributes, const_cast<char* const*>(argv),
                         environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

}  // namespace

bool zv_spawn_wait(const char* const argv[], int stdout_fd, int* status) {
  if (!argv || !argv[0] || !status) {
    errno = EINVAL;
    return false;
  }
  pid_t pid = -1;
  SpawnSetup setup;
  setup.stdout_fd = stdout_fd;
  const int error = _spawn(argv, setup, &pid);
  if (error != 0) {
    errno = error;
    return false;
  }
  int waited;
  while ((waited = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return waited == pid;
}

int zv_spawn_exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int zv_spawn_reader(const char* const argv[], int stdin_fd, int* pid) {
  if (!argv || !argv[0] || !pid) {
    errno = EINVAL;
    return -1;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  pid_t child = -1;
  SpawnSetup setup;
  setup.stdin_fd = stdin_fd;
  setup.stdout_fd = ends[1];
  const int error = _spawn(argv, setup, &child);
  close(ends[1]);
  if (error != 0) {
    close(ends[0]);
    errno = error;
    return -1;
  }
  *pid = child;
  return ends[0];
}

bool zv_spawn_reap(int pid, int* status) {
  int waited;
  while ((waited = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return waited == pid;
}

namespace {

// Waits for pid until the monotonic deadline (milliseconds); true when it
// was reaped, with its status.
bool _reap_until(pid_t pid, long long deadline_ms, int* status) {
  for (;;) {
    pid_t waited = waitpid(pid, status, WNOHANG);
    if (waited == pid) return true;
    if (waited < 0 && errno != EINTR) return false;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long now_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
    if (now_ms >= deadline_ms) return false;
    // Short at first, so that quick programs cost little.
    long long pause = deadline_ms - now_ms;
    static constexpr long long kLongestPause = 20;
    struct timespec wait = {0, static_cast<long>((pause < kLongestPause ? pause : kLongestPause) *
                                                 1000000)};
    nanosleep(&wait, nullptr);
  }
}

long long _now_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

}  // namespace

ZvRunResult zv_spawn_run(const char* const argv[], int stdout_fd, int stderr_fd, int timeout_ms) {
  ZvRunResult result;
  if (!argv || !argv[0]) {
    result.error = EINVAL;
    return result;
  }
  pid_t pid = -1;
  SpawnSetup setup;
  setup.stdin_fd = kNullInput;
  setup.stdout_fd = stdout_fd;
  setup.stderr_fd = stderr_fd;
  setup.own_group = true;
  result.error = _spawn(argv, setup, &pid);
  if (result.error != 0) return result;
  result.started = true;
  if (_reap_until(pid, _now_ms() + (timeout_ms < 0 ? 0 : timeout_ms), &result.status)) {
    return result;
  }
  if (errno == ECHILD) {
    result.error = ECHILD;
    return result;
  }
  result.timed_out = true;
  kill(-pid, SIGTERM);
  if (_reap_until(pid, _now_ms() + 2000, &result.status)) return result;
  kill(-pid, SIGKILL);
  if (!zv_spawn_reap(pid, &result.status)) result.error = errno;
  return result;
}

const char* zv_spawn_describe(const ZvRunResult& result, int timeout_ms, char* buffer,
                              unsigned size) {
  if (!buffer || size == 0) return "";
  if (!result.started) {
    snprintf(buffer, size, "could not be started: %s", strerror(result.error));
    return buffer;
  }
  char how[64];
  if (result.error != 0) {
    snprintf(how, sizeof how, "not waited for: %s", strerror(result.error));
  } else if (WIFEXITED(result.status)) {
    snprintf(how, sizeof how, "exit code %d", WEXITSTATUS(result.status));
  } else if (WIFSIGNALED(result.status)) {
    snprintf(how, sizeof how, "killed by signal %d", WTERMSIG(result.status));
  } else {
    snprintf(how, sizeof how, "status %d", result.status);
  }
  if (result.timed_out) {
    snprintf(buffer, size, "timed out after %d s (%s)", timeout_ms / 1000, how);
  } else {
    snprintf(buffer, size, "%s", how);
  }
  return buffer;
}
