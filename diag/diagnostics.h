// The diagnostic bundle: what support staff need to analyse an installation,
// gathered into one directory D, packed as the gzip-compressed tar archive
// D + ".tar.gz" (entries named from D's last component) and D removed.
//
//   D/shmem.txt             the version line, then the record segment's report
//   D/tasklist.txt          "ps -ef"
//   D/config/               the configuration directory (secrets left out)
//   D/system-active.json    the system file cache, when there is one
//   D/system-created.json   a system information document written now
//   D/backtrace, coredump   the crash evidence files, when present
//   D/logs/                 the JMX daemons' logs and their rotations 1 to 8:
//                           logs/USER/ from the folder of each user's daemon,
//                           logs/ itself from an older agent's shared folder
//                           (root's files only); a file of another owner, or
//                           larger than a daemon lets it grow, is left out
//   D/dk/                   the kept data files of DataKeepDir
//   D/upload_directory.txt  "ls -al" of the data directory
//   D/docker/*.txt, lxd/*.txt  docker and lxc outputs (empty without the program)
//   D/brivex_poll.conf      the polled-data configuration fetched now
//
// How it is gathered:
// - every program is started with an argument vector (never a shell), with a
//   time-out, its standard output on a file the bundle creates, and its
//   outcome logged; a program that is not installed leaves its files empty;
// - every copy is made by the agent itself: entries are opened without
//   following a symbolic link and without blocking, and only regular files
//   and directories are copied (links, FIFOs, sockets and devices are
//   skipped with a log);
// - secrets never enter the bundle: the collector key file and the proxy key
//   file are left out, every line of a configuration file whose key names a
//   password has its value replaced by "<redacted>", and the collector key
//   and proxy password are replaced wherever else they appear in a copied
//   configuration file;
// - D and its folders are mode 0700, the files in it and the archive 0660.
//
// Runs on the calling thread (the collector loop, the exit path, the -b
// action).
#ifndef BRIVEX_DIAG_DIAGNOSTICS_H
#define BRIVEX_DIAG_DIAGNOSTICS_H

#include <string>

#include "config/config.h"

struct _jsonOutFile;

// Builds a bundle at directory D and packs it; the path of the tar archive
// before compression (D + ".tar"; the file made is that path + ".gz"), or an
// empty text when no bundle could be made: D or D + ".tar.gz" is a symbolic
// link, D exists and is not a stale bundle directory of this agent's (a
// directory of its user with mode 0700 holding the mark file that the agent
// leaves in its working folders; such a one is removed first), D cannot be
// created, or the packing fails. D itself is removed at the end.
std::string zv_diag_handler(const collect_config& config, const char* directory);

// Builds a bundle for upload: in a hidden working folder of the data
// directory, named from zv_buildDiagFileName, published into the data
// directory as "brivex-<time>.diag.tar.gz" only once complete, with a copy
// ".brivex-active.diag.tar.gz" (mode 0660, replaced whole) beside it.
void zv_upload_diag(const collect_config& config);

// Crash evidence is not written on this platform: both do nothing.
void zv_write_backtrace(int signal_number);
void zv_write_coredump();

// The writer of the system information document (data/system_file.h sits
// above this library; agent start-up installs zv_os_createSystemFileToUpload).
// Without one, system-created.json is left out.
using ZvDiagSystemFileFn = int (*)(_jsonOutFile* out);
void zv_diag_set_system_file_hook(ZvDiagSystemFileFn writer);

// What the bundle reads besides the configuration and the collection paths;
// tests point these elsewhere. Main thread, before a bundle is made.
struct ZvDiagSources {
  // The daemons' log folder and the log's name (USER/log, USER/log1 .. 8).
  std::string jmx_log = "/var/log/jmx-collector/log";
  int command_timeout_ms = 30000;                      // per program
};
ZvDiagSources& zv_diag_sources();

#endif  // BRIVEX_DIAG_DIAGNOSTICS_H
