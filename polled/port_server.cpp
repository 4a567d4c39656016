#include "polled/port_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <regex.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <thread>
#include <tuple>

#include "base/collection_path.h"
#include "base/logging.h"
#include "os/os.h"
#include "output/json_out.h"
#include "util/fd.h"
#include "util/json.h"
#include "util/path_utils.h"
#include "util/string_set.h"

namespace {

// The daemon's main class in brivexjmxd.jar.
constexpr const char* kJmxDaemonMainClass = "com.brivex.jmx.JmxDaemon";
// Connections held at once; more are closed at once.
constexpr size_t kMaxClients = 256;
// A bean list collection that some daemon never answers ends after this.
constexpr int kBeanListWaitMs = 30000;
// A daemon that does not read its messages holds a send at most this long.
constexpr int kSendTimeoutSeconds = 2;
// `java -version` that does not end by then counts as unsupported.
constexpr int kVersionCheckSeconds = 20;

ZvJmxCommandSource g_command_source = nullptr;
ZvJmxResultSink g_result_sink = nullptr;
ZvJmxLauncher g_launcher = nullptr;

std::atomic<bool> g_waitingForBeanListResponses{false};
std::atomic<int> g_listening_port{0};

// ---- Small helpers ----------------------------------------------------------

bool _write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool _read_all(int fd, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    ssize_t n = recv(fd, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, home, shell;
  std::vector<gid_t> groups;
};

bool _account_by_name(const char* name, Account* out) {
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

bool _account_by_uid(uid_t uid, Account* out) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  return _account_by_name(pw.pw_name, out);
}

// Closes every descriptor from first up (in a child before exec).
void _close_from(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  for (int fd = first; fd < 65536; ++fd) close(fd);
}

// In a child: signals back to their defaults, none blocked.
void _reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
  }
}

// In a child: becomes account (groups first). False when a step fails.
bool _become(const Account& a) {
  if (geteuid() != 0) return geteuid() == a.uid;
  if (setgroups(a.groups.size(), a.groups.data()) != 0) return false;
  if (setgid(a.gid) != 0 || setuid(a.uid) != 0) return false;
  return getuid() == a.uid && geteuid() == a.uid;
}

// ---- Finding Java -----------------------------------------------------------

// True when st is a file that only root can change: owned by root, not
// writable by its group or others.
bool _root_only(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct VersionKey {
  dev_t dev;
  ino_t ino;
  time_t ctime;
  long ctime_ns;
  uid_t run_as;
  bool operator<(const VersionKey& o) const {
    return std::tie(dev, ino, ctime, ctime_ns, run_as) < std::tie(o.dev, o.ino, o.ctime, o.ctime_ns, o.run_as);
  }
};

std::mutex g_version_mutex;
std::map<VersionKey, bool> g_version_cache;

// Runs path -version as account (or as the agent when account is null) and
// answers its output (standard output and error), "" when it cannot run.
std::string _run_version(const char* path, const Account* account) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "";
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  const char* argv[] = {path, "-version", nullptr};
  const char* envp[] = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", nullptr};
  pid_t pid = fork();
  if (pid < 0) return "";
  if (pid == 0) {
    _reset_signals();
    dup2(write_end.get(), 1);
    dup2(write_end.get(), 2);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    _close_from(3);
    if (account && !_become(*account)) _exit(126);
    if (chdir("/") != 0) _exit(126);
    execve(path, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(127);
  }
  write_end.reset();
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kVersionCheckSeconds);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    struct pollfd p = {read_end.get(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    if (out.size() < 65536) out.append(buffer, static_cast<size_t>(n));
  }
  kill(pid, SIGKILL);  // a child that already ended is a zombie: harmless
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// The Java executables and users of running Java processes: every process
// that has libjava.so mapped.
void _os_get_java_info(StringSetType* users, StringSetType* javas,
                       std::vector<std::pair<std::string, uid_t>>* java_owners) {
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
    Account a;
    if (users && _account_by_uid(static_cast<uid_t>(uid), &a)) {
      zv_log(ZV_LOG_INFO, 0, "%s is a java application with uid %d and user %s", e->d_name, uid, a.name.c_str());
      addStringToSet(users, a.name.c_str());
    }
    char exe[PATH_MAX];
    ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = '\0';
    if (access(exe, X_OK) != 0) {
      zv_log(ZV_LOG_WARN, 0, "Couldn't execute %s", exe);
      continue;
    }
    if (javas && !stringSetContains(javas, exe) && zv_java_version_is_supported(exe, static_cast<uid_t>(uid))) {
      addStringToSet(javas, exe);
      if (java_owners) java_owners->emplace_back(exe, static_cast<uid_t>(uid));
    }
  }
}

// True when path is a supported Java executable (path given by the agent's
// own settings: checked as its owner when root does not own it alone).
bool _supported(const std::string& path) {
  return access(path.c_str(), X_OK) == 0 && zv_java_version_is_supported(path.c_str(), static_cast<uid_t>(-1));
}

std::string _get_java_path(const StringSetType* javas) {
  const std::string& link = g_collection_path.java_path_file;
  char target[PATH_MAX];
  ssize_t n = link.empty() ? -1 : readlink(link.c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    if (_supported(target)) {
      zv_log(ZV_LOG_INFO, 0, "Using %s symbolic link %s for java_path", link.c_str(), target);
      return target;
    }
  }
  if (const char* home = getenv("JAVA_HOME")) {
    std::string java = std::string(home) + "/bin/java";
    if (_supported(java)) {
      zv_log(ZV_LOG_INFO, 0, "Using JAVA_HOME env variable %s for java_path %s", home, java.c_str());
      return java;
    }
  } else {
    zv_log(ZV_LOG_DEBUG, 0, "env var JAVA_HOME not found\n");
  }
  StringSetType* found = nullptr;
  if (!javas || javas->count == 0) {
    found = createStringSet();
    _os_get_java_info(nullptr, found, nullptr);
    javas = found;
  }
  if (javas && javas->count > 0) {
    std::string java = javas->items[0];
    destroyStringSet(&found);
    zv_log(ZV_LOG_INFO, 0, "Using %s for java_path, from a running java proc", java.c_str());
    return java;
  }
  destroyStringSet(&found);
  if (const char* path = getenv("PATH")) {
    std::string list = path;
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t colon = list.find(':', pos);
      if (colon == std::string::npos) colon = list.size();
      std::string dir = list.substr(pos, colon - pos);
      pos = colon + 1;
      if (dir.empty() || dir[0] != '/') continue;  // never the working directory
      std::string java = dir + "/java";
      if (_supported(java)) {
        zv_log(ZV_LOG_INFO, 0, "Using PATH env variable for java_path %s", java.c_str());
        return java;
      }
    }
  }
  zv_log(ZV_LOG_INFO, 0, "Using /usr/java/latest/bin/java for java_path");
  return "/usr/java/latest/bin/java";
}

// ---- Launching a daemon -----------------------------------------------------

}  // namespace

void zv_jmx_prepare_log_folder(const char* folder) {
  // Missing parents get the agent's usual 0775; only the folder itself is 1777.
  std::string parent = folder;
  size_t slash = parent.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    parent.resize(slash);
    if (zv_recursive_mkdir(parent.c_str(), 0775, false, "brivex") != 0) return;
  }
  UniqueFd dir(zv_open_dir(folder, 01777, false, "brivex", true));
  if (!dir) return;
  struct stat st;
  if (fstat(dir.get(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != 01777) {
    fchmod(dir.get(), 01777);
  }
  for (int i = 0; i <= 8; ++i) {
    std::string name = i == 0 ? "log" : "log" + std::to_string(i);
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (i == 0 ? O_CREAT : 0);
    UniqueFd f(openat(dir.get(), name.c_str(), flags, 0666));
    if (!f) continue;
    if (fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 07777) != 0666) {
      fchmod(f.get(), 0666);
    }
  }
}

namespace {

// Starts the daemon as account with an argument vector; it is detached
// (double fork: the agent never waits for it). The result is the status of
// the middle process: 0 when the daemon's exec succeeded, 127 when it did
// not, 126 when the user could not be taken; -1 when nothing could start.
int _spawn_daemon(const std::vector<std::string>& args, const Account& account) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"HOME=" + account.home, "USER=" + account.name,
                                  "LOGNAME=" + account.name, "SHELL=" + account.shell,
                                  "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C"};
  std::vector<const char*> envp;
  for (const std::string& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  const char* home = account.home.c_str();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t middle = fork();
  if (middle < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  if (middle == 0) {
    _reset_signals();
    setsid();
    pid_t daemon = fork();
    if (daemon < 0) _exit(127);
    if (daemon == 0) {
      int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      // The end that reports a failed exec goes to descriptor 3 (closed by
      // a successful one); every other descriptor of the agent is closed.
      if (pipe_fds[1] != 3 && dup3(pipe_fds[1], 3, O_CLOEXEC) < 0) _exit(127);
      _close_from(4);
      int error = 0;
      if (!_become(account)) {
        error = 126;
      } else {
        if (chdir(home) != 0) (void)!chdir("/");
        umask(022);
        execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
        error = 127;
      }
      unsigned char code = static_cast<unsigned char>(error);
      (void)!write(3, &code, 1);
      _exit(error);
    }
    close(pipe_fds[1]);
    unsigned char code = 0;
    ssize_t n;
    do {
      n = read(pipe_fds[0], &code, 1);
    } while (n < 0 && errno == EINTR);
    _exit(n == 1 ? code : 0);
  }
  close(pipe_fds[1]);
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int _launch_jmx_daemon(const char* java, const char* user, const port_thread_info_type& port) {
  Account account;
  if (!_account_by_name(user, &account)) {
    zv_log(ZV_LOG_ERR, 0, "no account %s for a jmx daemon", user);
    return -1;
  }
  if (geteuid() != 0 && account.uid != geteuid()) return -2;
  // The daemon runs the chosen Java as its user: that file must be one the
  // user could not be given by someone else (root's alone, or the user's own).
  struct stat st;
  if (stat(java, &st) != 0 || !S_ISREG(st.st_mode) || (!_root_only(st) && st.st_uid != account.uid)) {
    zv_log(ZV_LOG_ERR, 0, "not starting a jmx daemon for %s with %s: not a file owned by root or %s alone",
           user, java, user);
    return -1;
  }
  const std::string logdir = std::string(zv_config.args.logdir[0] ? zv_config.args.logdir : "/var/log") +
                             "/jmx-collector";
  zv_jmx_prepare_log_folder(logdir.c_str());
  const std::string jmxdir = port.jmxdir;
  // Java 17 and newer only: never tools.jar.
  const std::string classpath = jmxdir + ":" + jmxdir + "/brivexjmxd-jar-with-dependencies.jar:" + jmxdir +
                                "/brivexjmxd.jar";
  std::vector<std::string> args = {java,
                                   "-Djdk.attach.allowAttachSelf=true",
                                   "-Dbrivex.jmx.log=" + logdir + "/log",
                                   "-XX:+UseSerialGC",
                                   "-XX:TieredStopAtLevel=1",
                                   "-Xss512k",
                                   "-Xms8m",
                                   "-Xmx64m",
                                   "-XX:ReservedCodeCacheSize=16m",
                                   "-XX:CICompilerCount=1",
                                   "-cp",
                                   classpath,
                                   kJmxDaemonMainClass};
  if (port.agent_address.ss_family == AF_INET) {
    args.push_back("-port=" + std::to_string(g_listening_port.load()));
  } else {
    args.push_back(std::string("-socket=") +
                   reinterpret_cast<const sockaddr_un*>(&port.agent_address)->sun_path);
  }
  return _spawn_daemon(args, account);
}

// ---- The client table -------------------------------------------------------

struct JmxClient {
  int sock = -1;  // -1: launched, not connected yet
  int kind = 0;   // 1: identified "JMX Client" (or launched placeholder)
  int pid = 0;
  std::string user;
  int flags = 0;  // bit 0 configuration to send, bit 1 bean list to request, bit 2 stop
  JsonNode* bean_list = nullptr;
  uid_t peer_uid = static_cast<uid_t>(-1);
  MessageReader reader;
  ~JmxClient() {
    if (sock >= 0) close(sock);
    zv_json_delete(bean_list);
  }
};

// The owner of a loopback TCP connection as seen from the server side: the
// entry of /proc/net/tcp (or of tcp6, for a client on a dual-stack socket
// with an IPv4-mapped address, as Java's are) whose local address is the
// peer's and whose remote address is ours.
bool _parse_address(const char* text, uint32_t* address, unsigned* port) {
  // "0100007F:1F90", or in tcp6 "0000000000000000FFFF00000100007F:1F90".
  const char* colon = strchr(text, ':');
  if (!colon) return false;
  size_t hex = static_cast<size_t>(colon - text);
  if (hex == 32) {
    if (strncmp(text, "0000000000000000FFFF0000", 24) != 0) return false;
    text += 24;
    hex = 8;
  }
  if (hex != 8) return false;
  char part[9] = {};
  memcpy(part, text, 8);
  *address = static_cast<uint32_t>(strtoul(part, nullptr, 16));
  *port = static_cast<unsigned>(strtoul(colon + 1, nullptr, 16));
  return true;
}

bool _tcp_peer_uid(int sock, uid_t* uid) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  len = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    UniqueFile f(fopen((std::string(zv_os_proc_root()) + table).c_str(), "re"));
    if (!f) continue;
    char line[512];
    if (!fgets(line, sizeof line, f.get())) continue;  // heading
    while (fgets(line, sizeof line, f.get())) {
      // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
      char local_text[64], remote_text[64];
      unsigned long owner;
      if (sscanf(line, " %*d: %63s %63s %*x %*x:%*x %*x:%*x %*x %lu", local_text, remote_text, &owner) != 3) {
        continue;
      }
      uint32_t la, ra;
      unsigned lp, rp;
      if (!_parse_address(local_text, &la, &lp) || !_parse_address(remote_text, &ra, &rp)) continue;
      // Addresses are in the kernel's byte order, as in the sockaddr.
      if (la == peer.sin_addr.s_addr && lp == ntohs(peer.sin_port) && ra == local.sin_addr.s_addr &&
          rp == ntohs(local.sin_port)) {
        *uid = static_cast<uid_t>(owner);
        return true;
      }
    }
  }
  return false;
}

bool _peer_uid(int sock, sa_family_t family, uid_t* uid) {
  if (family == AF_UNIX) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *uid = cred.uid;
    return true;
  }
  return _tcp_peer_uid(sock, uid);
}

std::string _string_member(JsonNode* object, const char* key) {
  JsonNode* n = zv_json_find_member(object, key);
  return n && n->tag == JSON_STRING ? n->string_ : "";
}

class JmxThread {
 public:
  explicit JmxThread(const port_thread_info_type& port) : port_(port) {}
  bool start();
  void stop();
  bool trigger(unsigned char command);

 private:
  void _run();
  bool _open_listener();
  void _accept();
  void _client_readable(std::list<JmxClient>::iterator it);
  bool _message(JmxClient& c, MessageType& m);  // false: close the connection
  void _identified(JmxClient& c, JsonNode* root);
  void _values(JmxClient& c, JsonNode* root);
  void _bean_list(JmxClient& c, JsonNode* root);
  void _command(unsigned char command);
  void _start_and_stop_jmx_clients(const StringSetType* users, const StringSetType* javas);
  void _send_config(JmxClient& c);
  void _check_bean_list_complete();
  void _create_jmx_bean_list_file();
  void _remove(std::list<JmxClient>::iterator it);
  StringSetType* _command_users();

  port_thread_info_type port_;
  std::thread thread_;
  UniqueFd listener_;
  UniqueFd pipe_read_;
  std::atomic<int> pipe_write_{-1};
  std::list<JmxClient> clients_;  // newest first
  std::vector<ZvJmxCommand> commands_;
  std::chrono::steady_clock::time_point bean_list_deadline_{};
};

bool JmxThread::start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    zv_log(ZV_LOG_ERR, 0, "pipe failed");
    return false;
  }
  pipe_read_.reset(fds[0]);
  pipe_write_ = fds[1];
  try {
    thread_ = std::thread([this] { _run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void JmxThread::stop() {
  if (!thread_.joinable()) return;
  trigger(3);
  zv_log(ZV_LOG_INFO, 0, "waiting for jmx thread to end...");
  thread_.join();
  int fd = pipe_write_.exchange(-1);
  if (fd >= 0) close(fd);
}

bool JmxThread::trigger(unsigned char command) {
  zv_log(ZV_LOG_INFO, 0, "_request_queue(): %d", command);
  int fd = pipe_write_.load();
  if (fd < 0 || write(fd, &command, 1) != 1) {
    zv_log(ZV_LOG_ERR, 0, "Could not trigger send of outgoing port messages");
    return false;
  }
  return true;
}

bool JmxThread::_open_listener() {
  const sa_family_t family = port_.agent_address.ss_family;
  UniqueFd s(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) {
    zv_log(ZV_LOG_ERR, 0, "socket failed");
    return false;
  }
  socklen_t len = port_.agent_address_len;
  if (family == AF_INET) {
    int one = 1;
    if (setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      zv_log(ZV_LOG_ERR, 0, "setsockopt(SO_REUSEADDR), %d", errno);
    }
    len = sizeof(sockaddr_in);
  } else {
    // A leftover socket file; a link there is removed itself, never followed.
    unlink(reinterpret_cast<const sockaddr_un*>(&port_.agent_address)->sun_path);
    len = sizeof(sockaddr_un);
  }
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&port_.agent_address), len) != 0) {
    const int error = errno;
    zv_log(ZV_LOG_ERR, 0, "bind, %d", error);
    // The number alone names neither the port nor the cause.
    std::string where;
    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&port_.agent_address);
      char host[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      where = std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    } else {
      where = reinterpret_cast<const sockaddr_un*>(&port_.agent_address)->sun_path;
    }
    zv_log(ZV_LOG_ERR, 0, "JMX port server: cannot bind %s: %s", where.c_str(), strerror(error));
    return false;
  }
  if (listen(s.get(), 10) != 0) {
    zv_log(ZV_LOG_ERR, 0, "listen, %d", errno);
    return false;
  }
  if (family == AF_INET) {
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
      g_listening_port = ntohs(bound.sin_port);
    }
  }
  listener_ = std::move(s);
  return true;
}

void JmxThread::_run() {
  zv_log(ZV_LOG_INFO, 0, "_jmx_thread(): begin");
  _open_listener();
  {
    unsigned char one = 1;
    if (write(pipe_write_.load(), &one, 1) != 1) zv_log(ZV_LOG_ERR, 0, "Could not trigger send of outgoing port messages");
  }
  bool stopping = false;
  std::vector<struct pollfd> fds;
  std::vector<std::list<JmxClient>::iterator> owners;
  while (!stopping) {
    fds.clear();
    owners.clear();
    fds.push_back({pipe_read_.get(), POLLIN, 0});
    if (listener_) fds.push_back({listener_.get(), POLLIN, 0});
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->sock < 0) continue;
      fds.push_back({it->sock, POLLIN, 0});
      owners.push_back(it);
    }
    int timeout = -1;
    if (g_waitingForBeanListResponses) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bean_list_deadline_ -
                                                                        std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int r = poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      zv_log(ZV_LOG_ERR, 0, "select(), %d, %d", r, errno);
      break;
    }
    if (r == 0 && g_waitingForBeanListResponses) {
      zv_log(ZV_LOG_WARN, 0, "not every jmx daemon sent its bean list in time");
      _create_jmx_bean_list_file();
      g_waitingForBeanListResponses = false;
      _command(1);
      continue;
    }
    size_t first_client = listener_ ? 2 : 1;
    if (listener_ && (fds[1].revents & POLLIN)) _accept();
    for (size_t i = first_client; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) _client_readable(owners[i - first_client]);
    }
    if (fds[0].revents & POLLIN) {
      unsigned char command = 0;
      while (read(pipe_read_.get(), &command, 1) == 1) {
        zv_log(ZV_LOG_INFO, 0, "_request_dequeue(): %d", command);
        _command(command);
        if (command == 3) {
          stopping = true;
          break;
        }
      }
    }
  }
  clients_.clear();
  listener_.reset();
  pipe_read_.reset();
  if (port_.agent_address.ss_family == AF_UNIX) {
    unlink(reinterpret_cast<const sockaddr_un*>(&port_.agent_address)->sun_path);
  }
  g_listening_port = 0;
  g_waitingForBeanListResponses = false;
  zv_log(ZV_LOG_INFO, 0, "_jmx_thread(): exit");
}

void JmxThread::_accept() {
  int s = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) {
    zv_log(ZV_LOG_ERR, 0, "accept failed");
    return;
  }
  if (clients_.size() >= kMaxClients) {
    zv_log(ZV_LOG_WARN, 60, "jmx port: %zu connections held, one more refused", clients_.size());
    close(s);
    return;
  }
  struct timeval tv = {kSendTimeoutSeconds, 0};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (port_.agent_address.ss_family == AF_INET) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  clients_.emplace_front();
  JmxClient& c = clients_.front();
  c.sock = s;
  if (!_peer_uid(s, port_.agent_address.ss_family, &c.peer_uid)) c.peer_uid = static_cast<uid_t>(-1);
}

void JmxThread::_remove(std::list<JmxClient>::iterator it) {
  clients_.erase(it);
  if (g_waitingForBeanListResponses) _check_bean_list_complete();
}

void JmxThread::_client_readable(std::list<JmxClient>::iterator it) {
  for (;;) {
    MessageReader::Status s = it->reader.read(it->sock);
    if (s == MessageReader::kMore) return;
    if (s == MessageReader::kTooLong) {
      zv_log(ZV_LOG_ERR, 0, "message of %u bytes refused", it->reader.announced());
      zv_log(ZV_LOG_ERR, 0, "failed to receive message");
      _remove(it);
      return;
    }
    if (s == MessageReader::kClosed) {
      zv_log(ZV_LOG_INFO, 0, "failed to receive message");
      _remove(it);
      return;
    }
    MessageType m = it->reader.take();
    bool keep = _message(*it, m);
    free(m.data);
    if (!keep) {
      _remove(it);
      return;
    }
  }
}

bool JmxThread::_message(JmxClient& c, MessageType& m) {
  switch (m.id) {
    case ZV_JMX_MSG_IDENTIFY: {
      if (!zv_json_validate(m.data)) {
        zv_log(ZV_LOG_ERR, 0, "json validate of id port client failed");
        return true;
      }
      JsonTree root(zv_json_decode(m.data));
      if (!root) return true;
      std::string user = _string_member(root.get(), "user");
      if (!user.empty()) {
        Account a;
        if (!_account_by_name(user.c_str(), &a) || a.uid != c.peer_uid) {
          zv_log(ZV_LOG_ERR, 0, "jmx client claiming user %s refused: its connection belongs to uid %d",
                 user.c_str(), static_cast<int>(c.peer_uid));
          return false;
        }
      }
      _identified(c, root.get());
      return true;
    }
    case ZV_JMX_MSG_VALUES: {
      if (!zv_json_validate(m.data)) {
        zv_log(ZV_LOG_ERR, 0, "json validate of received JMX values failed");
        return true;
      }
      JsonTree root(zv_json_decode(m.data));
      if (!root) {
        zv_log(ZV_LOG_ERR, 0, "json decode of received JMX values failed");
        return true;
      }
      _values(c, root.get());
      return true;
    }
    case ZV_JMX_MSG_BEAN_LIST: {
      if (!zv_json_validate(m.data)) {
        zv_log(ZV_LOG_ERR, 0, "json validate of received JMX Bean List failed");
        return true;
      }
      JsonNode* root = zv_json_decode(m.data);
      if (!root) {
        zv_log(ZV_LOG_ERR, 0, "json decode of received JMX Bean List failed");
        return true;
      }
      _bean_list(c, root);
      return true;
    }
    default:
      zv_log(ZV_LOG_ERR, 0, "Received message with unknown message id");
      return false;
  }
}

void JmxThread::_identified(JmxClient& c, JsonNode* root) {
  if (_string_member(root, "clientname") == "JMX Client") c.kind = 1;
  c.user = _string_member(root, "user");
  c.pid = static_cast<int>(strtol(_string_member(root, "pid").c_str(), nullptr, 10));
  if (c.kind == 1 && !c.user.empty()) {
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->sock < 0 && it->kind == 1 && it->user == c.user) {
        clients_.erase(it);
        break;
      }
    }
  }
  c.flags |= 1;
  if (g_waitingForBeanListResponses) c.flags |= 2;
  unsigned char four = 4;
  zv_log(ZV_LOG_INFO, 0, "_request_queue(): %d", four);
  if (write(pipe_write_.load(), &four, 1) != 1) {
    zv_log(ZV_LOG_ERR, 0, "Could not trigger send of outgoing port messages");
  }
}

void JmxThread::_values(JmxClient& c, JsonNode* root) {
  if (c.kind != 1) return;  // only an identified daemon reports values
  for (JsonNode* e = zv_json_first_child(root); e; e = e->next) {
    JsonNode* name = zv_json_find_member(e, "name");
    JsonNode* groupid = zv_json_find_member(e, "groupid");
    JsonNode* output = zv_json_find_member(e, "output");
    JsonNode* code = zv_json_find_member(e, "errorCode");
    JsonNode* millis = zv_json_find_member(e, "millisSince1970");
    JsonNode* pid = zv_json_find_member(e, "pid");
    JsonNode* vm = zv_json_find_member(e, "virtualMachineName");
    if (!name || !groupid || !output || !code || !millis || !pid || !vm || name->tag != JSON_STRING ||
        output->tag != JSON_STRING || vm->tag != JSON_STRING || groupid->tag != JSON_NUMBER ||
        code->tag != JSON_NUMBER || millis->tag != JSON_NUMBER || pid->tag != JSON_NUMBER) {
      zv_log(ZV_LOG_ERR, 0, "error: missing data, %p, %p, %p, %p, %p, %p, %p", static_cast<void*>(name),
             static_cast<void*>(groupid), static_cast<void*>(output), static_cast<void*>(code),
             static_cast<void*>(millis), static_cast<void*>(pid), static_cast<void*>(vm));
      continue;
    }
    const uint64_t group = groupid->number_ > 0 ? static_cast<uint64_t>(groupid->number_) : 0;
    // A daemon speaks only for the commands of its own user.
    bool known = false;
    for (const ZvJmxCommand& cmd : commands_) {
      if (cmd.username == c.user && cmd.name == name->string_ && cmd.groupid == group) {
        known = true;
        break;
      }
    }
    if (!known) {
      zv_log(ZV_LOG_WARN, 60, "jmx result %s from the daemon of %s refused: not one of its commands",
             name->string_, c.user.c_str());
      continue;
    }
    const double ms = millis->number_ > 0 ? millis->number_ : 0;
    struct timeval start;
    start.tv_sec = static_cast<time_t>(ms / 1000);
    start.tv_usec = static_cast<suseconds_t>((static_cast<uint64_t>(ms) % 1000) * 1000);
    zv_jmx_result_deliver(name->string_, group, output->string_, static_cast<int>(code->number_), &start,
                          static_cast<int>(pid->number_), vm->string_);
  }
}

void JmxThread::_bean_list(JmxClient& c, JsonNode* root) {
  zv_json_delete(c.bean_list);
  c.bean_list = root;
  if (g_waitingForBeanListResponses) _check_bean_list_complete();
}

void JmxThread::_check_bean_list_complete() {
  for (const JmxClient& c : clients_) {
    if (c.kind == 1 && !c.bean_list) return;
  }
  _create_jmx_bean_list_file();
  g_waitingForBeanListResponses = false;
  unsigned char one = 1;
  if (write(pipe_write_.load(), &one, 1) != 1) zv_log(ZV_LOG_ERR, 0, "Could not trigger send of outgoing port messages");
}

void JmxThread::_create_jmx_bean_list_file() {
  const std::string target = port_.tempbeanlistfile;
  const std::string tmp = target + ".tmp";
  unlink(tmp.c_str());  // a stale one, or a link planted there (removed itself)
  _jsonOutFile* w = zv_createJsonOutfile(tmp.c_str(), 0664);
  if (!w) {
    zv_log(ZV_LOG_ERR, 0, "Couldn't open %s to output JMX Bean List", tmp.c_str());
    return;
  }
  zv_jsonArrayOpen(w);
  for (JmxClient& c : clients_) {
    if (c.kind != 1 || !c.bean_list) continue;
    for (JsonNode* e = zv_json_first_child(c.bean_list); e; e = e->next) {
      JsonNode* process = zv_json_find_member(e, "process");
      JsonNode* objects = zv_json_find_member(e, "objects");
      if (!process || process->tag != JSON_STRING || !objects || objects->tag != JSON_ARRAY) continue;
      zv_jsonObjectOpen(w);
      zv_jsonNamedEscapeStringValue(w, "process", process->string_);
      JsonNode* pid = zv_json_find_member(e, "pid");
      if (pid && pid->tag == JSON_STRING) zv_jsonNamedEscapeStringValue(w, "pid", pid->string_);
      JsonNode* user = zv_json_find_member(e, "user");
      if (user && user->tag == JSON_STRING) zv_jsonNamedEscapeStringValue(w, "user", user->string_);
      zv_jsonMemberName(w, "objects");
      zv_jsonArrayOpen(w);
      for (JsonNode* o = zv_json_first_child(objects); o; o = o->next) {
        JsonNode* name = zv_json_find_member(o, "name");
        JsonNode* attributes = zv_json_find_member(o, "attributes");
        if (!name || name->tag != JSON_STRING || !attributes || attributes->tag != JSON_ARRAY) continue;
        zv_jsonObjectOpen(w);
        zv_jsonNamedEscapeStringValue(w, "name", name->string_);
        zv_jsonMemberName(w, "attributes");
        zv_jsonArrayOpen(w);
        for (JsonNode* a = zv_json_first_child(attributes); a; a = a->next) {
          if (a->tag == JSON_STRING) zv_jsonEscapeStringValue(w, a->string_);
        }
        zv_jsonArrayClose(w);
        zv_jsonObjectClose(w);
      }
      zv_jsonArrayClose(w);
      zv_jsonObjectClose(w);
    }
    zv_json_delete(c.bean_list);
    c.bean_list = nullptr;
  }
  zv_jsonArrayClose(w);
  zv_closeJsonOutfile(w);
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    zv_log(ZV_LOG_ERR, 0, "Couldn't rename %s to %s", tmp.c_str(), target.c_str());
  }
}

StringSetType* JmxThread::_command_users() {
  StringSetType* users = createStringSet();
  for (const ZvJmxCommand& c : commands_) addStringToSet(users, c.username.c_str());
  return users;
}

void JmxThread::_command(unsigned char command) {
  if (!g_waitingForBeanListResponses && (command == 1 || command == 2)) {
    commands_ = g_command_source ? g_command_source() : std::vector<ZvJmxCommand>{};
    StringSetType* users = _command_users();
    StringSetType* javas = createStringSet();
    if (command == 2) {
      g_waitingForBeanListResponses = true;
      bean_list_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBeanListWaitMs);
      StringSetType* java_users = createStringSet();
      _os_get_java_info(java_users, javas, nullptr);
      StringSetType* all = stringSetUnion(java_users, users);
      destroyStringSet(&java_users);
      destroyStringSet(&users);
      users = all;
    }
    _start_and_stop_jmx_clients(users, javas);
    destroyStringSet(&users);
    destroyStringSet(&javas);
  }
  for (auto it = clients_.begin(); it != clients_.end();) {
    auto next = std::next(it);
    if (it->sock >= 0) {
      if (command == 3 || (it->flags & 4)) {
        char zero = 0;
        mesg_send(it->sock, ZV_JMX_MSG_STOP, &zero, 1);
        clients_.erase(it);
        if (command != 3 && g_waitingForBeanListResponses) _check_bean_list_complete();
      } else if (it->kind == 1) {
        if (command == 1 || (it->flags & 1)) _send_config(*it);
        if (command == 2 || (it->flags & 2)) {
          char zero = 0;
          mesg_send(it->sock, ZV_JMX_MSG_BEAN_LIST_REQUEST, &zero, 1);
        }
        it->flags &= ~3;
      }
    }
    it = next;
  }
  if (command == 2 && g_waitingForBeanListResponses) _check_bean_list_complete();
}

void JmxThread::_start_and_stop_jmx_clients(const StringSetType* users, const StringSetType* javas) {
  if (!users) {
    zv_log(ZV_LOG_INFO, 0, "no desired users");
    return;
  }
  for (JmxClient& c : clients_) {
    if (c.kind == 1 && c.sock >= 0 && !stringSetContains(users, c.user.c_str())) c.flags |= 4;
  }
  // Placeholders of users no longer wanted go too.
  clients_.remove_if([&](const JmxClient& c) {
    return c.sock < 0 && c.kind == 1 && !stringSetContains(users, c.user.c_str());
  });
  std::string java;
  for (int32_t i = 0; i < users->count; ++i) {
    const char* user = users->items[i];
    bool present = false;
    for (const JmxClient& c : clients_) {
      if (c.kind == 1 && c.user == user && !(c.flags & 4)) present = true;
    }
    if (present) continue;
    // Chosen only when a daemon must start: finding it may scan every process.
    if (java.empty()) java = _get_java_path(javas);
    ZvJmxLauncher launch = g_launcher ? g_launcher : _launch_jmx_daemon;
    int r = launch(java.c_str(), user, port_);
    if (r == -2) {
      zv_log(ZV_LOG_ERR, 0, "unable to launch jmx daemon for user %s when running as non-root", user);
    } else if (r == -1) {
      zv_log(ZV_LOG_ERR, 0, "_launch_jmx_daemon failed");
    } else {
      zv_log(ZV_LOG_INFO, 0, "_launch_jmx_daemon returned %d", r);
      clients_.emplace_front();
      clients_.front().kind = 1;
      clients_.front().user = user;
    }
  }
}

void JmxThread::_send_config(JmxClient& c) {
  if (c.user.empty()) {
    zv_log(ZV_LOG_ERR, 0, "_create_json_config_file failed, no user");
    return;
  }
  std::string doc = zv_jmx_config_document(commands_, c.user);
  mesg_send(c.sock, ZV_JMX_MSG_CONFIG, doc.data(), static_cast<int>(doc.size()));
}

std::mutex g_thread_mutex;
std::unique_ptr<JmxThread> g_thread;
port_thread_info_type g_port_copy{};
bool g_port_copied = false;

}  // namespace

// ---- Messages ------------------------------------------------------------------

int mesg_send(int sock, unsigned id, const void* data, int length) {
  uint32_t header[2] = {htonl(static_cast<uint32_t>(length)), htonl(id)};
  if (!_write_all(sock, &header[0], 4)) {
    zv_log(ZV_LOG_ERR, 0, "mesg_send msg length failed");
    return 0;
  }
  if (!_write_all(sock, &header[1], 4)) {
    zv_log(ZV_LOG_ERR, 0, "mesg_send msg id failed");
    return 0;
  }
  if (length > 0 && !_write_all(sock, data, static_cast<size_t>(length))) {
    zv_log(ZV_LOG_ERR, 0, "mesg_send msg data failed");
    return 0;
  }
  return 1;
}

MessageType* mesg_recv(int sock) {
  uint32_t header[2];
  if (!_read_all(sock, header, sizeof header)) {
    zv_log(ZV_LOG_ERR, 0, "msg header interrupted");
    return nullptr;
  }
  const uint32_t length = ntohl(header[0]);
  if (length > kZvJmxMaxMessage) {
    zv_log(ZV_LOG_ERR, 0, "message of %u bytes refused", length);
    return nullptr;
  }
  auto* m = static_cast<MessageType*>(calloc(1, sizeof(MessageType)));
  char* data = static_cast<char*>(malloc(length + 1u));
  if (!m || !data) {
    free(m);
    free(data);
    zv_log(ZV_LOG_ERR, 0, "malloc failed");
    return nullptr;
  }
  if (!_read_all(sock, data, length)) {
    free(m);
    free(data);
    zv_log(ZV_LOG_ERR, 0, "msg data interrupted");
    return nullptr;
  }
  data[length] = '\0';
  m->length = length;
  m->id = ntohl(header[1]);
  m->data = data;
  return m;
}

void mesg_free(MessageType** message) {
  if (!message || !*message) return;
  free((*message)->data);
  free(*message);
  *message = nullptr;
}

MessageReader::Status MessageReader::_complete() {
  ready_ = true;
  return kMessage;
}

MessageReader::Status MessageReader::read(int fd) {
  if (ready_) return kMessage;
  for (;;) {
    if (header_used_ < sizeof header_) {
      ssize_t n = recv(fd, header_ + header_used_, sizeof header_ - header_used_, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kMore;
      if (n <= 0) return kClosed;
      header_used_ += static_cast<size_t>(n);
      if (header_used_ < sizeof header_) continue;
      uint32_t words[2];
      memcpy(words, header_, sizeof words);
      length_ = ntohl(words[0]);
      id_ = ntohl(words[1]);
      if (length_ > max_) return kTooLong;
      payload_.clear();
      if (length_ == 0) return _complete();
    }
    char buffer[65536];
    size_t want = std::min<size_t>(sizeof buffer, length_ - payload_.size());
    ssize_t n = recv(fd, buffer, want, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kMore;
    if (n <= 0) return kClosed;
    payload_.append(buffer, static_cast<size_t>(n));
    if (payload_.size() == length_) return _complete();
  }
}

MessageType MessageReader::take() {
  MessageType m{length_, id_, nullptr};
  m.data = static_cast<char*>(malloc(payload_.size() + 1));
  if (m.data) {
    memcpy(m.data, payload_.data(), payload_.size());
    m.data[payload_.size()] = '\0';
  }
  payload_.clear();
  payload_.shrink_to_fit();
  header_used_ = 0;
  ready_ = false;
  return m;
}

// ---- The thread ------------------------------------------------------------------

int zv_jmx_thread_restart_if_needed(port_thread_info_type* port) {
  if (!port) return 1;
  std::lock_guard<std::mutex> lock(g_thread_mutex);
  if (g_port_copied && g_thread && memcmp(&g_port_copy, port, sizeof *port) == 0) return 1;
  g_port_copy = *port;
  g_port_copied = true;
  if (g_thread) {
    g_thread->stop();
    g_thread.reset();
  }
  auto t = std::make_unique<JmxThread>(g_port_copy);
  if (!t->start()) {
    zv_log(ZV_LOG_ERR, 0, "Creation of jmx thread failed");
    return 0;
  }
  g_thread = std::move(t);
  return 1;
}

void zv_jmx_thread_stop() {
  std::lock_guard<std::mutex> lock(g_thread_mutex);
  if (!g_thread) return;
  g_thread->stop();
  g_thread.reset();
}

void zv_jmx_config_update() {
  std::lock_guard<std::mutex> lock(g_thread_mutex);
  if (g_thread) g_thread->trigger(1);
}

void zv_jmx_bean_list_request() {
  std::lock_guard<std::mutex> lock(g_thread_mutex);
  if (g_thread) g_thread->trigger(2);
}

int zv_jmx_listening_port() { return g_listening_port.load(); }

void zv_jmx_bean_list_get(const char* target) {
  if (!target || !*target) return;
  port_thread_info_type port;
  {
    std::lock_guard<std::mutex> lock(g_thread_mutex);
    if (!g_port_copied) return;
    port = g_port_copy;
  }
  const char* file = port.tempbeanlistfile;
  UniqueFd f(open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return;
  f.reset();
  zv_copy_file(file, port.cachedbeanlistfile);
  const std::string to = std::string(target) + "jmx_bean_list";
  if (rename(file, to.c_str()) != 0) {
    zv_log(ZV_LOG_ERR, 0, "Couldn't rename %s to %s", file, to.c_str());
    zv_log(ZV_LOG_ERR, 0, "Deleting %s instead", file);
    zv_unlink(file);
  }
}

// ---- Seams -------------------------------------------------------------------------

void zv_jmx_set_command_source(ZvJmxCommandSource source) { g_command_source = source; }
void zv_jmx_set_result_sink(ZvJmxResultSink sink) { g_result_sink = sink; }
void zv_jmx_set_launcher(ZvJmxLauncher launcher) { g_launcher = launcher; }

bool zv_jmx_result_deliver(const char* name, unsigned long groupid, const char* output, int code,
                           const struct timeval* start, int pid, const char* vm_name) {
  zv_log(ZV_LOG_INFO, 0, "JMX result: Name = %s, pid = %d, vm = %s, code = %d, Value = [%s]", name ? name : "",
         pid, vm_name ? vm_name : "", code, output ? output : "");
  if (!g_result_sink || !g_result_sink(name, groupid, output, code, start, pid, vm_name)) {
    zv_log(ZV_LOG_ERR, 0, "failed to add jmx results to pd_results list");
    return false;
  }
  return true;
}

std::string zv_jmx_config_document(const std::vector<ZvJmxCommand>& commands, const std::string& user) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  _jsonOutFile* w = stream ? zv_jsonOutfileFromFile(stream) : nullptr;
  if (!w) {
    if (stream) fclose(stream);
    free(text);
    zv_log(ZV_LOG_ERR, 0, "Couldn't create file %s", "(jmx configuration in memory)");
    return std::string(1, '\0');
  }
  zv_jsonObjectOpen(w);
  zv_jsonMemberName(w, "commands");
  zv_jsonArrayOpen(w);
  for (const ZvJmxCommand& c : commands) {
    if (c.username != user) continue;
    zv_jsonObjectOpen(w);
    zv_jsonNamedEscapeStringValue(w, "name", c.name.c_str());
    zv_jsonNamedU64Value(w, "groupid", c.groupid);
    zv_jsonNamedU64Value(w, "interval", c.interval_s);
    zv_jsonNamedEscapeStringValue(w, "process", c.process.c_str());
    zv_jsonNamedEscapeStringValue(w, "object", c.object.c_str());
    zv_jsonNamedEscapeStringValue(w, "attribute", c.attribute.c_str());
    if (!c.subattribute.empty()) zv_jsonNamedEscapeStringValue(w, "subattribute", c.subattribute.c_str());
    if (!c.warn_threshold.empty()) zv_jsonNamedEscapeStringValue(w, "warnthreshold", c.warn_threshold.c_str());
    if (!c.crit_threshold.empty()) zv_jsonNamedEscapeStringValue(w, "critthreshold", c.crit_threshold.c_str());
    zv_jsonObjectClose(w);
  }
  zv_jsonArrayClose(w);
  zv_jsonObjectClose(w);
  zv_closeJsonOutfile(w);  // closes the stream: text holds the document
  std::string doc = text ? std::string(text, size) : std::string();
  free(text);
  doc.push_back('\0');
  return doc;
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

bool zv_java_version_is_supported(const char* path, uid_t run_as) {
  if (!path) return false;
  size_t len = strlen(path);
  if (len < 4 || strcmp(path + len - 4, "java") != 0) return false;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Account account;
  const Account* as = nullptr;
  if (!_root_only(st)) {
    // Not root's alone: never run as root; as the user of the Java process
    // it came from, or as the file's owner.
    uid_t uid = run_as != static_cast<uid_t>(-1) ? run_as : st.st_uid;
    if (!_account_by_uid(uid, &account)) return false;
    as = &account;
  }
  VersionKey key{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, as ? as->uid : 0};
  {
    std::lock_guard<std::mutex> lock(g_version_mutex);
    auto it = g_version_cache.find(key);
    if (it != g_version_cache.end()) return it->second;
  }
  std::string out = _run_version(path, as);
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
