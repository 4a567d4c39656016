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

// Runs argv[0] (looked up in PATH when it holds no "/") with argv, the
// signals at their defaults and none blocked, standard output on stdout_fd
// when it is 0 or more (else inherited), and waits for it. True when the
// program ran and ended: *status is its wait status (0 for a clean exit with
// 0; WIFEXITED/WEXITSTATUS read it). False when it could not be started or
// waited for, with errno set.
bool zv_spawn_wait(const char* const argv[], int stdout_fd, int* status);

// The wait status as one number for a log line: the exit code, 128 + the
// signal for a program killed by one, -1 otherwise.
int zv_spawn_exit_code(int status);

#endif  // BRIVEX_BASE_SPAWN_H
