// Running one polled-data script command: its output (standard output and
// standard error together) and its exit code.
//
// How a command runs:
//   - without shell, script is the command line; with shell, script goes into
//     a file and the command line is shell, a blank and the file's path;
//   - as the agent's own user the command line goes to "/bin/sh -c"; as
//     another user (switch_user) to su as one argument:
//     su --session-command LINE -- USER, so that the user's own shell sees the
//     text exactly as written (no shell of the agent parses it first);
//   - the child starts in a process group of its own with umask 022, no
//     signal blocked, every signal at its default, standard input /dev/null
//     and no other descriptor of the agent;
//   - a run longer than the time-out has its process group ended (SIGTERM,
//     then SIGKILL) and gives code 2; output past the cap is read and
//     dropped; both are logged.
//
// Script files live in a private directory of the agent ("pd_scripts" beside
// the data directory: owned by the agent, mode 0711, so others can reach a
// file they know the name of but cannot list or write the directory). Each
// file is created exclusively, without following links, written, then made
// mode 0700 and given to the user it runs as (through its descriptor), so
// that a shell that runs the file itself can; removed after the run. The
// user may change its own file, never put another in its place.
#ifndef BRIVEX_POLLED_PD_RUN_H
#define BRIVEX_POLLED_PD_RUN_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "polled/pd_config.h"

struct PdRunLimits {
  uint64_t timeout_ms = 300000;      // per run
  size_t max_output = 1u << 20;      // bytes of output kept
  std::string script_dir;            // "" : pd_scripts beside zv_config.data_dir
};

struct PdRunOutcome {
  std::string output;
  int code = 2;          // exit status 0-255; 2 when killed, timed out or not started
  bool timed_out = false;
  bool output_cut = false;
};

// Runs cmd (worker is the worker's number, used in the script file's name).
// When *abort becomes true (pd_stop; may be null) the run is ended like one
// that timed out, within a tenth of a second.
PdRunOutcome pd_run_command(const _pd_cmds_t& cmd, int worker, const PdRunLimits& limits,
                            const std::atomic<bool>* abort);

// The script directory beside data_dir ("<parent>/pd_scripts").
std::string zv_pd_script_dir(const char* data_dir);


#endif  // BRIVEX_POLLED_PD_RUN_H
