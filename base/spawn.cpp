#include "base/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

// Starts argv with standard input on stdin_fd and standard output on
// stdout_fd (each when 0 or more): 0 with *pid, or an errno value.
int _spawn(const char* const argv[], int stdin_fd, int stdout_fd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int status = posix_spawn_file_actions_init(&actions);
  if (status != 0) return status;
  if ((status = posix_spawnattr_init(&attributes)) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return status;
  }
  int error = 0;
  if (stdin_fd >= 0 && stdin_fd != 0) {
    error = posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  }
  if (error == 0 && stdout_fd >= 0 && stdout_fd != 1) {
    error = posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
  if (error == 0) {
    error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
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
  const int error = _spawn(argv, -1, stdout_fd, &pid);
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
  const int error = _spawn(argv, stdin_fd, ends[1], &child);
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
