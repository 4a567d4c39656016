#include "polled/java_runtime.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <regex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "base/collection_path.h"
#include "base/logging.h"
#include "base/spawn.h"
#include "os/os.h"
#include "util/path_utils.h"

namespace {

// The daemon's main class in brivexjmxd.jar.
constexpr const char* kJmxDaemonMainClass = "com.brivex.jmx.JmxDaemon";
// `java -version` that does not end by then counts as unsupported.
constexpr int kVersionCheckMs = 20000;
// What is read of its output.
constexpr size_t kVersionOutputMax = 65536;
// The folders of a Java home that the JVM loads its libraries from, named
// from the parent of bin/.
const std::vector<std::string> kJavaCodeFolders = {"lib", "lib/server"};
// Where the agent runs programs from, and what they get as PATH.
constexpr const char kPlainPath[] = "PATH=/usr/local/bin:/usr/bin:/bin";

// ---- Checks ------------------------------------------------------------------

// A folder that only root can change: root's, and writable by nobody else
// unless sticky (then nobody else can replace what root owns in it).
bool _root_folder(const struct stat& st, std::string* why, const std::string& shown) {
  if (!S_ISDIR(st.st_mode)) {
    *why = shown + " is not a folder";
    return false;
  }
  if (st.st_uid != 0) {
    *why = shown + " is owned by uid " + std::to_string(st.st_uid);
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    *why = shown + " may be written by others";
    return false;
  }
  return true;
}

// Walks the absolute real path (no "." or "..", no empty components) from
// dir one folder at a time without following links, each folder checked.
// The last folder's descriptor, -1 on failure (*why).
int _walk_folders(int dir, const std::string& start, const std::vector<std::string>& parts,
                  std::string* why) {
  UniqueFd at(fcntl(dir, F_DUPFD_CLOEXEC, 0));
  std::string shown = start;
  for (const std::string& part : parts) {
    if (!at) break;
    shown += (shown.empty() || shown.back() != '/' ? "/" : "") + part;
    UniqueFd next(openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!next || fstat(next.get(), &st) != 0) {
      *why = shown + (errno == ENOTDIR ? " is a link or not a folder"
                                       : ": " + std::string(strerror(errno)));
      return -1;
    }
    if (!_root_folder(st, why, shown)) return -1;
    at = std::move(next);
  }
  return at.release();
}

std::vector<std::string> _components(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts;
}

// ---- Version answers ---------------------------------------------------------

struct VersionKey {
  dev_t dev;
  ino_t ino;
  time_t ctime;
  long ctime_ns;
  bool operator<(const VersionKey& o) const {
    return std::tie(dev, ino, ctime, ctime_ns) < std::tie(o.dev, o.ino, o.ctime, o.ctime_ns);
  }
};

std::mutex g_version_mutex;
std::map<VersionKey, bool> g_version_cache;

// The account unprivileged checks run as: nobody.
ZvSpawnUser _nobody() {
  ZvSpawnUser user;
  ZvAccount a;
  if (zv_account_by_name("nobody", &a)) {
    user.uid = a.uid;
    user.gid = a.gid;
  } else {
    user.uid = 65534;
    user.gid = 65534;
  }
  return user;
}

// program -version, from its descriptor, as nobody; its output (standard
// output and error), "" when it cannot run.
std::string _run_version(const ZvCheckedProgram& program) {
  UniqueFd out(memfd_create("java-version", MFD_CLOEXEC));
  if (!out) return "";
  const ZvSpawnUser nobody = _nobody();
  const char* envp[] = {kPlainPath, "LANG=C", nullptr};
  const char* argv[] = {program.path().c_str(), "-version", nullptr};
  ZvSpawnOptions options;
  options.exec_fd = program.fd();
  options.user = geteuid() == 0 ? &nobody : nullptr;
  options.envp = envp;
  options.directory = "/";
  ZvRunResult r = zv_spawn_run(argv, out.get(), out.get(), kVersionCheckMs, options);
  if (!r.started) {
    zv_log(ZV_LOG_WARN, 0, "Couldn't execute %s: %s", program.path().c_str(), strerror(r.error));
    return "";
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  off_t at = 0;
  while (text.size() < kVersionOutputMax && (n = pread(out.get(), buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// True when name is usable as Java: opened, checked and supported.
bool _usable(const char* name, ZvCheckedProgram* program, std::string* why) {
  if (!zv_java_open(name, program, why)) return false;
  if (!zv_java_version_is_supported(*program)) {
    *why = "not a supported java";
    return false;
  }
  return true;
}

bool _usable_logged(const std::string& name, ZvCheckedProgram* program) {
  std::string why;
  if (_usable(name.c_str(), program, &why)) return true;
  zv_log(ZV_LOG_INFO, 300, "not using %s as java: %s", name.c_str(), why.c_str());
  return false;
}

bool _ends_in_java(const std::string& path) {
  return path.size() >= 4 && path.compare(path.size() - 4, 4, "java") == 0;
}

}  // namespace

// ---- Accounts ------------------------------------------------------------------

bool zv_account_by_name(const char* name, ZvAccount* out) {
  if (!name || !*name) return false;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  out->name = pw.pw_name;
  out->home = pw.pw_dir ? pw.pw_dir : "/";
  out->shell = pw.pw_shell ? pw.pw_shell : "/bin/sh";
  int count = 32;
  out->groups.assign(static_cast<size_t>(count), 0);
  while (getgrouplist(pw.pw_name, pw.pw_gid, out->groups.data(), &count) < 0) {
    out->groups.assign(static_cast<size_t>(count) * 2, 0);
    count *= 2;
  }
  out->groups.resize(static_cast<size_t>(count));
  return true;
}

bool zv_account_by_uid(uid_t uid, ZvAccount* out) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  return zv_account_by_name(pw.pw_name, out);
}

// ---- Programs opened once ----------------------------------------------------------

bool ZvCheckedProgram::open(const char* name, const std::vector<std::string>& code_folders,
                            std::string* why) {
  fd_.reset();
  path_ = name ? name : "";
  char real[PATH_MAX];
  if (!name || !realpath(name, real)) {
    *why = strerror(errno);
    return false;
  }
  const std::string resolved = real;
  std::vector<std::string> parts = _components(resolved);
  if (parts.empty()) {
    *why = "not a file";
    return false;
  }
  const std::string file = parts.back();
  parts.pop_back();
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!root || fstat(root.get(), &st) != 0 || !_root_folder(st, why, "/")) {
    if (why->empty()) *why = strerror(errno);
    return false;
  }
  UniqueFd folder(_walk_folders(root.get(), "", parts, why));
  if (!folder) return false;
  UniqueFd f(openat(folder.get(), file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!f || fstat(f.get(), &st) != 0) {
    *why = strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = S_ISLNK(st.st_mode) ? "a link" : "not a regular file";
    return false;
  }
  if (st.st_uid != 0) {
    *why = "owned by uid " + std::to_string(st.st_uid);
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "may be written by others";
    return false;
  }
  if ((st.st_mode & S_IXOTH) == 0) {
    *why = "not executable by every user";
    return false;
  }
  if (!code_folders.empty() && !parts.empty()) {
    // Named from the parent of the program's folder, each walked as above;
    // a missing one is no matter.
    std::vector<std::string> up(parts.begin(), parts.end() - 1);
    std::string home;
    for (const std::string& p : up) home += "/" + p;
    UniqueFd base(_walk_folders(root.get(), "", up, why));
    if (!base) return false;
    for (const std::string& code : code_folders) {
      UniqueFd at(fcntl(base.get(), F_DUPFD_CLOEXEC, 0));
      std::string shown = home;
      for (const std::string& part : _components(code)) {
        shown += "/" + part;
        UniqueFd next(
            openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT) break;
        struct stat folder_st;
        if (!next || fstat(next.get(), &folder_st) != 0) {
          *why = shown + " is a link or not a folder";
          return false;
        }
        if (!_root_folder(folder_st, why, shown)) return false;
        at = std::move(next);
      }
    }
  }
  fd_ = std::move(f);
  path_ = resolved;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  changed_ = st.st_ctim;
  why->clear();
  return true;
}

// ---- Java ----------------------------------------------------------------------------

bool zv_java_open(const char* name, ZvCheckedProgram* program, std::string* why) {
  return program->open(name, kJavaCodeFolders, why);
}

bool zv_java_version_text_supported(const char* text) {
  static regex_t re;
  static int compiled = [] {
    const char* pattern = "ersion +\"(1[7-9]|[2-9][0-9]|[1-9][0-9][0-9])([^0-9]|$)";
    int r = regcomp(&re, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB);
    if (r != 0) {
      char error[256];
      regerror(r, &re, error, sizeof error);
      zv_log(ZV_LOG_ERR, 0, "regcomp of %s failed : %s", pattern, error);
    }
    return r == 0 ? 1 : 0;
  }();
  if (!compiled || !text) return false;
  return regexec(&re, text, 0, nullptr, 0) == 0;
}

bool zv_java_version_is_supported(const ZvCheckedProgram& program) {
  if (!program.valid() || !_ends_in_java(program.path())) return false;
  const VersionKey key{program.device(), program.inode(), program.changed().tv_sec,
                       program.changed().tv_nsec};
  {
    std::lock_guard<std::mutex> lock(g_version_mutex);
    auto it = g_version_cache.find(key);
    if (it != g_version_cache.end()) return it->second;
  }
  const std::string out = _run_version(program);
  bool supported = false;
  size_t pos = 0;
  while (pos < out.size() && !supported) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    supported = zv_java_version_text_supported(out.substr(pos, nl - pos).c_str());
    pos = nl + 1;
  }
  std::lock_guard<std::mutex> lock(g_version_mutex);
  g_version_cache[key] = supported;
  return supported;
}

void zv_java_processes(StringSetType* users, std::vector<ZvJavaFound>* javas) {
  const std::string root = zv_os_proc_root();
  UniqueDir dir(opendir(root.c_str()));
  if (!dir) return;
  while (struct dirent* e = readdir(dir.get())) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string base = root + "/" + e->d_name;
    UniqueFile maps(fopen((base + "/maps").c_str(), "re"));
    if (!maps) continue;
    char line[512];
    bool java = false;
    while (fgets(line, sizeof line, maps.get())) {
      if (strcasestr(line, "libjava.so")) {
        java = true;
        break;
      }
    }
    if (!java) continue;
    UniqueFile status(fopen((base + "/status").c_str(), "re"));
    int uid = -1;
    while (status && fgets(line, sizeof line, status.get())) {
      if (strncmp(line, "Uid:", 4) == 0) {
        sscanf(line, "Uid: %d", &uid);
        break;
      }
    }
    if (uid < 0) continue;
    ZvAccount a;
    if (users && zv_account_by_uid(static_cast<uid_t>(uid), &a)) {
      zv_log(ZV_LOG_INFO, 0, "%s is a java application with uid %d and user %s", e->d_name, uid,
             a.name.c_str());
      addStringToSet(users, a.name.c_str());
    }
    if (!javas) continue;
    char exe[PATH_MAX];
    ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = '\0';
    bool seen = false;
    for (ZvJavaFound& f : *javas) {
      if (f.path == exe) {
        f.run_by_root = f.run_by_root || uid == 0;
        seen = true;
      }
    }
    if (seen) continue;
    ZvCheckedProgram program;
    std::string why;
    if (!_usable(exe, &program, &why)) {
      zv_log(ZV_LOG_INFO, 300, "not using %s (the java of process %s) as java: %s", exe, e->d_name,
             why.c_str());
      continue;
    }
    javas->push_back({program.path(), uid == 0});
  }
}

ZvCheckedProgram zv_java_choose(const std::vector<ZvJavaFound>* javas, bool for_root) {
  ZvCheckedProgram program;
  const std::string& link = g_collection_path.java_path_file;
  struct stat st;
  if (!link.empty() && lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      _usable_logged(link, &program)) {
    zv_log(ZV_LOG_INFO, 0, "Using %s symbolic link %s for java_path", link.c_str(),
           program.path().c_str());
    return program;
  }
  if (const char* home = getenv("JAVA_HOME")) {
    const std::string java = std::string(home) + "/bin/java";
    if (_usable_logged(java, &program)) {
      zv_log(ZV_LOG_INFO, 0, "Using JAVA_HOME env variable %s for java_path %s", home,
             program.path().c_str());
      return program;
    }
  } else {
    zv_log(ZV_LOG_DEBUG, 0, "env var JAVA_HOME not found\n");
  }
  std::vector<ZvJavaFound> found;
  if (!javas || javas->empty()) {
    zv_java_processes(nullptr, &found);
    javas = &found;
  }
  for (const ZvJavaFound& f : *javas) {
    // Root's daemon never runs what was found by looking at another user's process.
    if (for_root && !f.run_by_root) continue;
    if (_usable_logged(f.path, &program)) {
      zv_log(ZV_LOG_INFO, 0, "Using %s for java_path, from a running java proc",
             program.path().c_str());
      return program;
    }
  }
  if (const char* path = getenv("PATH")) {
    std::string list = path;
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t colon = list.find(':', pos);
      if (colon == std::string::npos) colon = list.size();
      const std::string folder = list.substr(pos, colon - pos);
      pos = colon + 1;
      if (folder.empty() || folder[0] != '/') continue;  // never the working directory
      if (_usable_logged(folder + "/java", &program)) {
        zv_log(ZV_LOG_INFO, 0, "Using PATH env variable for java_path %s", program.path().c_str());
        return program;
      }
    }
  }
  zv_log(ZV_LOG_INFO, 0, "Using /usr/java/latest/bin/java for java_path");
  _usable_logged("/usr/java/latest/bin/java", &program);
  return program;
}

// ---- The JMX daemon's log ----------------------------------------------------------------

std::string zv_jmx_prepare_log_folder(const char* top, const ZvAccount& account) {
  const std::string name = account.name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    zv_log(ZV_LOG_ERR, 0, "no jmx log folder for the account name %s", name.c_str());
    return "";
  }
  // Missing parents get the agent's usual 0775; the top is root's alone.
  std::string parent = top;
  size_t slash = parent.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    parent.resize(slash);
    if (zv_recursive_mkdir(parent.c_str(), 0775, false, "brivex") != 0) return "";
  }
  UniqueFd dir(zv_open_dir(top, 0755, false, nullptr, true));
  if (!dir) return "";
  struct stat st;
  if (fstat(dir.get(), &st) != 0) return "";
  if (st.st_uid == geteuid() && (st.st_mode & 07777) == 01777) {
    // Shared by every user's daemon in older versions: the agent's own.
    fchmod(dir.get(), 0755);
  }
  const std::string folder = std::string(top) + "/" + name;
  bool made = mkdirat(dir.get(), name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    zv_log(ZV_LOG_ERR, 0, "Could not create directory %s: %s", folder.c_str(), strerror(errno));
    return "";
  }
  UniqueFd own(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!own || fstat(own.get(), &st) != 0) {
    zv_log(ZV_LOG_ERR, 0, "not using %s for the jmx log of %s: %s", folder.c_str(), name.c_str(),
           errno == ENOTDIR || errno == ELOOP ? "a link or not a folder" : strerror(errno));
    return "";
  }
  if (made && st.st_uid == geteuid()) {
    if ((account.uid != st.st_uid && fchown(own.get(), account.uid, account.gid) != 0) ||
        fchmod(own.get(), 0700) != 0 || fstat(own.get(), &st) != 0) {
      zv_log(ZV_LOG_ERR, 0, "not using %s for the jmx log of %s: %s", folder.c_str(), name.c_str(),
             strerror(errno));
      return "";
    }
  }
  if (st.st_uid != account.uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    zv_log(ZV_LOG_ERR, 0, "not using %s for the jmx log of %s: owned by uid %d, mode %04o",
           folder.c_str(), name.c_str(), static_cast<int>(st.st_uid),
           static_cast<unsigned>(st.st_mode & 07777));
    return "";
  }
  return folder;
}

// ---- The JMX daemon ------------------------------------------------------------------------

int zv_jmx_launch_daemon(const ZvCheckedProgram& java, const char* user,
                         const port_thread_info_type& port, int listening_port) {
  ZvAccount account;
  if (!zv_account_by_name(user, &account)) {
    zv_log(ZV_LOG_ERR, 0, "no account %s for a jmx daemon", user);
    return -1;
  }
  if (geteuid() != 0 && account.uid != geteuid()) return -2;
  if (!java.valid()) {
    zv_log(ZV_LOG_ERR, 0, "not starting a jmx daemon for %s: no usable java (%s)", user,
           java.path().c_str());
    return -1;
  }
  const std::string top =
      std::string(zv_config.args.logdir[0] ? zv_config.args.logdir : "/var/log") + "/" +
      kZvJmxLogFolder;
  const std::string folder = zv_jmx_prepare_log_folder(top.c_str(), account);
  const std::string jmxdir = port.jmxdir;
  // Java 17 and newer only: never tools.jar.
  const std::string classpath =
      jmxdir + ":" + jmxdir + "/brivexjmxd-jar-with-dependencies.jar:" + jmxdir + "/brivexjmxd.jar";
  std::vector<std::string> args = {java.path(),
                                   "-Djdk.attach.allowAttachSelf=true",
                                   "-XX:+UseSerialGC",
                                   "-XX:TieredStopAtLevel=1",
                                   "-Xss512k",
                                   "-Xms8m",
                                   "-Xmx64m",
                                   "-XX:ReservedCodeCacheSize=16m",
                                   "-XX:CICompilerCount=1"};
  if (!folder.empty()) {
    // Without a folder of its own the daemon keeps no log.
    args.push_back("-Dbrivex.jmx.log=" + folder + "/" + kZvJmxLogName);
    args.push_back("-Dbrivex.jmx.logMaxBytes=" + std::to_string(kZvJmxLogMaxBytes));
  }
  args.insert(args.end(), {"-cp", classpath, kJmxDaemonMainClass});
  if (port.agent_address.ss_family == AF_INET) {
    args.push_back("-port=" + std::to_string(listening_port));
  } else {
    args.push_back(std::string("-socket=") +
                   reinterpret_cast<const sockaddr_un*>(&port.agent_address)->sun_path);
  }
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const std::vector<std::string> env = {"HOME=" + account.home,
                                        "USER=" + account.name,
                                        "LOGNAME=" + account.name,
                                        "SHELL=" + account.shell,
                                        kPlainPath,
                                        "LANG=C"};
  std::vector<const char*> envp;
  for (const std::string& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  ZvSpawnUser as;
  as.uid = account.uid;
  as.gid = account.gid;
  as.groups = account.groups;
  ZvSpawnOptions options;
  options.exec_fd = java.fd();
  options.user = &as;
  options.envp = envp.data();
  options.directory = "/";
  options.detach = true;
  UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  ZvRunResult r = zv_spawn_run(argv.data(), null.get(), null.get(), 0, options);
  if (r.started) return 0;
  zv_log(ZV_LOG_ERR, 0, "the jmx daemon for %s could not be started with %s: %s", user,
         java.path().c_str(), strerror(r.error));
  return r.error == EPERM ? 126 : 127;
}
