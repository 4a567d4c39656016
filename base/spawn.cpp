#include "base/spawn.h"

#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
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

namespace {

// ---- Starting by fork, for what posix_spawn cannot do -----------------------
// Everything the child needs is made before the fork: between fork and exec
// it makes system calls only (the agent has threads, whose locks a child
// must not touch).

bool _needs_fork(const ZvSpawnOptions& o) {
  return o.exec_fd >= 0 || o.user || o.envp || o.directory || o.detach;
}

// In the child: tells the parent why it did not start, and ends.
[[noreturn]] void _child_fail(int report, int error) {
  while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// In the child: every descriptor from 3 up closes at exec (the program's
// own descriptor and the report pipe only then).
void _cloexec_from_3() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = 3; fd < 65536; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// In the child: its descriptors, account and directory, then the exec.
[[noreturn]] void _child_exec(const char* const argv[], const SpawnSetup& setup,
                              const ZvSpawnOptions& o, char* const* envp, int report) {
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setup.own_group && setpgid(0, 0) != 0) _child_fail(report, errno);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) _child_fail(report, errno);
  const int wanted[3] = {null, setup.stdout_fd >= 0 ? setup.stdout_fd : 1,
                         setup.stderr_fd >= 0 ? setup.stderr_fd : 2};
  for (int target = 0; target < 3; ++target) {
    if (wanted[target] == target) {
      fcntl(target, F_SETFD, 0);
    } else if (dup2(wanted[target], target) < 0) {
      _child_fail(report, errno);
    }
  }
  _cloexec_from_3();
  if (o.directory && chdir(o.directory) != 0) _child_fail(report, errno);
  if (o.user && (getuid() != o.user->uid || geteuid() != o.user->uid)) {
    // The raw calls: the C library's would try to tell threads this
    // process no longer has.
    if (syscall(SYS_setgroups, o.user->groups.size(), o.user->groups.data()) != 0 ||
        syscall(SYS_setresgid, o.user->gid, o.user->gid, o.user->gid) != 0 ||
        syscall(SYS_setresuid, o.user->uid, o.user->uid, o.user->uid) != 0) {
      _child_fail(report, errno);
    }
  }
  if (o.user && (getuid() != o.user->uid || geteuid() != o.user->uid)) _child_fail(report, EPERM);
  char* const* args = const_cast<char* const*>(argv);
  if (o.exec_fd >= 0) {
    syscall(SYS_execveat, o.exec_fd, "", args, envp, AT_EMPTY_PATH);
    if (errno == ENOENT) {
      // A script: its interpreter opens it as /dev/fd/N, which must stay open.
      fcntl(o.exec_fd, F_SETFD, 0);
      syscall(SYS_execveat, o.exec_fd, "", args, envp, AT_EMPTY_PATH);
    }
  } else if (strchr(argv[0], '/')) {
    execve(argv[0], args, envp);
  } else {
    execvpe(argv[0], args, envp);
  }
  _child_fail(report, errno);
}

// Starts argv as options say: 0 with *pid (0 when detached: nobody waits
// for it), or an errno value.
int _fork_spawn(const char* const argv[], const SpawnSetup& setup, const ZvSpawnOptions& o,
                pid_t* pid) {
  char* const* envp = o.envp ? const_cast<char* const*>(o.envp) : environ;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return error;
  }
  if (child == 0) {
    close(report[0]);
    if (o.detach) {
      // The middle process: a session of its own, the program in it as its
      // child, and gone at once so that init adopts the program.
      if (setsid() < 0) _child_fail(report[1], errno);
      pid_t program = fork();
      if (program < 0) _child_fail(report[1], errno);
      if (program > 0) _exit(0);
    }
    _child_exec(argv, setup, o, envp, report[1]);
  }
  close(report[1]);
  if (setup.own_group) setpgid(child, child);  // no matter who runs first
  int error = 0;
  ssize_t n;
  while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n != static_cast<ssize_t>(sizeof error)) error = 0;  // the exec closed the pipe
  if (o.detach || error != 0) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    *pid = 0;
    return error;
  }
  *pid = child;
  return 0;
}

}  // namespace

ZvRunResult zv_spawn_run(const char* const argv[], int stdout_fd, int stderr_fd, int timeout_ms,
                         const ZvSpawnOptions& options) {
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
  setup.own_group = !options.detach;
  if (_needs_fork(options)) {
    result.error = _fork_spawn(argv, setup, options, &pid);
  } else {
    result.error = _spawn(argv, setup, &pid);
  }
  if (result.error != 0) return result;
  if (options.detach) {
    result.started = true;
    return result;
  }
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
