// Starting another program with an argument vector, never through a shell:
// names, settings and answers reach the program as single arguments and are
// never parsed as a command line.
//
//   int status = 0;
//   const char* argv[] = {"tar", "-cf", "-", "--", name, nullptr};
//   if (!zv_spawn_wait(argv, out_fd, &status)) ...   // errno says why
//
// Logs nothing: the agent log itself runs programs (the archive's tar) while
// it holds its own lock, so each caller reports in its own way.
#ifndef BRIVEX_BASE_SPAWN_H
#define BRIVEX_BASE_SPAWN_H

#include <sys/types.h>

#include <vector>

// Runs argv[0] (looked up in PATH when it holds no "/") with argv, the
// signals at their defaults and none blocked, standard output on stdout_fd
// when it is 0 or more (else inherited), and waits for it. True when the
// program ran and ended: *status is its wait status (0 for a clean exit with
// 0; WIFEXITED/WEXITSTATUS read it). False when it could not be started or
// waited for, with errno set.
bool zv_spawn_wait(const char* const argv[], int stdout_fd, int* status);

// Starts argv[0] like zv_spawn_wait, with standard input on stdin_fd (when
// 0 or more) and standard output on a new pipe, and returns at once: the
// read end of the pipe (close-on-exec; the caller owns it), with the
// program's pid in *pid. -1 when the pipe or the program could not be made,
// with errno set. Reap the program with zv_spawn_reap.
int zv_spawn_reader(const char* const argv[], int stdin_fd, int* pid);

// Waits for a program started by zv_spawn_reader: true with its wait status
// in *status, false when it cannot be waited for (errno set).
bool zv_spawn_reap(int pid, int* status);

// The wait status as one number for a log line: the exit code, 128 + the
// signal for a program killed by one, -1 otherwise.
int zv_spawn_exit_code(int status);

// What zv_spawn_run saw of a program.
struct ZvRunResult {
  bool started = false;    // false: it could not be started (error says why)
  bool timed_out = false;  // it was stopped at the deadline (status: how it ended)
  int status = 0;          // wait status once it ended
  int error = 0;           // errno value when not started or not waited for
};

// An account a program runs as: its groups are set first, then its group
// and user (real, effective and saved).
struct ZvSpawnUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// How zv_spawn_run starts a program, beyond its argument vector.
struct ZvSpawnOptions {
  // The program as an open descriptor (O_PATH will do), checked by the
  // caller: run through execveat(AT_EMPTY_PATH), never looked up by name
  // again; argv[0] then only names it. A script is run through /dev/fd,
  // which needs /proc. -1: argv[0] is looked up as below.
  int exec_fd = -1;
  // Run as this account (the agent must be root, or be that account
  // already). Null: as the agent.
  const ZvSpawnUser* user = nullptr;
  // The program's whole environment (null-terminated). Null: the agent's.
  const char* const* envp = nullptr;
  // Its working directory. Null: the agent's.
  const char* directory = nullptr;
  // Left running in a session of its own and never waited for (it is not
  // the agent's child): the result says only whether it started, and
  // timeout_ms is not used.
  bool detach = false;
};

// Runs argv[0] (looked up in PATH when it holds no "/") in a process group
// of its own, standard input on /dev/null, standard output on stdout_fd and
// standard error on stderr_fd (each when 0 or more, else inherited), and
// waits at most timeout_ms: then the group gets SIGTERM, and SIGKILL two
// seconds later when it is still there. The program is always reaped.
// With any option set the program is started by fork, and no descriptor of
// the agent's but the three reaches it. A program that could not be started
// (its exec failed, or the account or the working directory could not be
// taken) is not started, with the errno value in error.
ZvRunResult zv_spawn_run(const char* const argv[], int stdout_fd, int stderr_fd, int timeout_ms,
                         const ZvSpawnOptions& options = ZvSpawnOptions());

// The outcome in words for a log line, e.g. "exit code 0", "exit code 2",
// "killed by signal 9", "timed out after 30 s (killed by signal 15)",
// "could not be started: No such file or directory". Writes into buffer.
const char* zv_spawn_describe(const ZvRunResult& result, int timeout_ms, char* buffer,
                              unsigned size);

// True when the program ran and exited with 0 in time.
inline bool zv_spawn_succeeded(const ZvRunResult& result) {
  return result.started && !result.timed_out && result.error == 0 && result.status == 0;
}

#endif  // BRIVEX_BASE_SPAWN_H
