#include "base/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

bool zv_spawn_wait(const char* const argv[], int stdout_fd, int* status) {
  if (!argv || !argv[0] || !status) {
    errno = EINVAL;
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if ((errno = posix_spawn_file_actions_init(&actions)) != 0) return false;
  if ((errno = posix_spawnattr_init(&attributes)) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  int error = 0;
  if (stdout_fd >= 0 && stdout_fd != 1) {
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
  pid_t pid = -1;
  if (error == 0) {
    error = posix_spawnp(&pid, argv[0], &actions, &attributes, const_cast<char* const*>(argv),
                         environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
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
