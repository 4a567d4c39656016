// Java for the JMX daemons: finding it, checking it once, asking its version
// and starting a daemon with it, each as an unprivileged user where it can be.
//
// A program is run only as a ZvCheckedProgram: its name is resolved once to
// its real path, which is then walked from "/" one component at a time
// without following a link; every folder on the way is root's and writable
// by nobody else (or sticky, as /tmp is), and the file is a regular file of
// root's that nobody else may change and that every user may run. The
// folders the JVM loads its code from (its home's "lib" and "lib/server")
// are held to the same rule when they exist. What is run is the descriptor
// so opened (execveat): a name swapped or a link flipped afterwards changes
// nothing. A Java of a user's own is never used.
//
// Who runs what:
// - `java -version` runs as nobody (as the agent itself when the agent is
//   not root), never as root;
// - a daemon runs as the user it is for; the daemon of root runs a Java that
//   the agent's own settings name or that a process of root's runs, never
//   one found by looking at another user's process.
//
//   std::vector<ZvJavaFound> javas;
//   zv_java_processes(users, &javas);
//   ZvCheckedProgram java = zv_java_choose(&javas, /*for_root=*/false);
//   if (java.valid()) zv_jmx_launch_daemon(java, "app1", port, listening_port);
#ifndef BRIVEX_POLLED_JAVA_RUNTIME_H
#define BRIVEX_POLLED_JAVA_RUNTIME_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/config.h"
#include "util/fd.h"
#include "util/string_set.h"

// ---- Accounts ----------------------------------------------------------------

// An account of the password database with its groups.
struct ZvAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, home, shell;
  std::vector<gid_t> groups;
};

// The account of that name or uid: false when there is none.
bool zv_account_by_name(const char* name, ZvAccount* out);
bool zv_account_by_uid(uid_t uid, ZvAccount* out);

// ---- Programs opened once ----------------------------------------------------

// A program file opened once (O_PATH) after the checks above; it is run
// through its descriptor. Move-only.
class ZvCheckedProgram {
 public:
  ZvCheckedProgram() = default;
  // Opens name: true when every check holds. code_folders are folders
  // beside the program's own folder, named from its parent ("lib" for
  // ".../bin/java" is ".../lib"), that must pass the folder check when they
  // exist. On failure *why says which check failed, and path() stays name.
  bool open(const char* name, const std::vector<std::string>& code_folders, std::string* why);
  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // The real path opened (the name asked for when not opened).
  const std::string& path() const { return path_; }
  // The file's identity when opened: device, inode and change time.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }
  const struct timespec& changed() const { return changed_; }

 private:
  UniqueFd fd_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  struct timespec changed_ = {0, 0};
};

// ---- Java --------------------------------------------------------------------

// A Java executable of running Java processes, checked and of a supported
// version; run_by_root when a process of root's runs it.
struct ZvJavaFound {
  std::string path;
  bool run_by_root = false;
};

// Every process of procfs with a file named libjava.so mapped is a Java
// process: its owner's account name goes into users (when not null) and its
// executable into javas (when not null) when it passes the checks and
// reports a supported version. Executables that fail are logged and left out.
void zv_java_processes(StringSetType* users, std::vector<ZvJavaFound>* javas);

// Opens name as a Java executable (the checks above, the JVM's own library
// folders included): true when usable.
bool zv_java_open(const char* name, ZvCheckedProgram* program, std::string* why);

// True when a line of `java -version` output names version 17 or newer.
bool zv_java_version_text_supported(const char* text);

// True when program is named "java" and `java -version`, run from its
// descriptor as nobody (as the agent when the agent is not root) with an
// argument vector and an environment of its own, names version 17 or newer.
// Answers are kept per file (device, inode, change time).
bool zv_java_version_is_supported(const ZvCheckedProgram& program);

// The Java for a daemon, first usable one wins: the link java_path_file of
// the collection paths, JAVA_HOME/bin/java, the executables of running Java
// processes (javas, or found now when null or empty; for_root: only those
// that a process of root's runs), "java" in each folder of PATH,
// /usr/java/latest/bin/java. The choice is logged. When
// none is usable the result is not valid and its path is the last name
// tried.
ZvCheckedProgram zv_java_choose(const std::vector<ZvJavaFound>* javas, bool for_root);

// ---- The JMX daemon's log ----------------------------------------------------

// The daemons' log folder below the agent's log directory, and in it one
// folder per user (named as the account) where that user's daemon writes
// "log" and moves it to "log1" .. "log8" once it would pass
// kZvJmxLogMaxBytes; no file there is ever larger.
inline constexpr const char kZvJmxLogFolder[] = "jmx-collector";
inline constexpr const char kZvJmxLogName[] = "log";
inline constexpr int kZvJmxLogRotations = 8;
inline constexpr long kZvJmxLogMaxBytes = 1L << 20;

// Makes top (root's, 0755; a top of mode 1777 left by an older agent is
// made 0755) and in it the folder of account (0700, owned by the account),
// each created without following a link. An existing folder is used only
// when it is a folder of the account's that nobody else may write; it is
// never changed. The folder's path, or "" when it cannot be used (logged).
std::string zv_jmx_prepare_log_folder(const char* top, const ZvAccount& account);

// ---- The JMX daemon ----------------------------------------------------------

// Starts the JMX daemon for user with java (by its descriptor), detached,
// as that user, talking to the agent at port (the TCP port listening_port
// for an IPv4 address): 0 when it started, 127 when it could not be run,
// 126 when the user could not be taken; -1 when it was not tried (no such
// account, no usable java), -2 when not allowed (another user while the
// agent is not root).
int zv_jmx_launch_daemon(const ZvCheckedProgram& java, const char* user,
                         const port_thread_info_type& port, int listening_port);

#endif  // BRIVEX_POLLED_JAVA_RUNTIME_H
