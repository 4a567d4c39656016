// The parsed command line of brivexd. It is the first member (args) of the
// configuration record zv_config (config/config.h).
#ifndef BRIVEX_CONFIG_ARGUMENTS_H
#define BRIVEX_CONFIG_ARGUMENTS_H

inline constexpr int kZvPathSize = 260;  // paths: 259 characters and the terminator

struct arguments {
  int count;                   // option characters parsed so far
  int pid;                     // -e / -f
  int xml_system;              // -x system
  int xml_process;             // -x process
  int xml_shmem;               // -x shmem
  int debug;                   // -d[N]: N, or 1
  char container[kZvPathSize]; // -c
  char diag_path[kZvPathSize]; // -b ("./zv-diag" without an argument)
  int preload;                 // 1; cleared by -l in the action pass
  char actions[30];            // every option character, in order (29 at most)
  char datadir[kZvPathSize];   // --datadir, "/opt/brivex/data"
  char logdir[kZvPathSize];    // --logdir, "/var/log"
  char libdir[kZvPathSize];    // --libdir, "/usr/share/brivex" (or the /opt/brivex one)
  char piddir[kZvPathSize];    // --piddir, "/var/run/brivex"
};

#endif  // BRIVEX_CONFIG_ARGUMENTS_H
