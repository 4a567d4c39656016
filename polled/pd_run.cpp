#include "polled/pd_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/logging.h"
#include "base/time_utils.h"
#include "config/config.h"
#include "util/fd.h"

extern char** environ;

namespace {

std::atomic<uint64_t> g_script_counter{0};

// The first of the usual places of util-linux su.
const char* _su_path() {
  static const char* const kPlaces[] = {"/bin/su", "/usr/bin/su"};
  for (const char* p : kPlaces) {
    if (access(p, X_OK) == 0) return p;
  }
  return kPlaces[0];
}

// The script directory: a real directory of the agent's own that only it can
// write. Opened (never through a link) and checked; -1 (logged) otherwise.
UniqueFd _open_script_dir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0711) != 0 && errno != EEXIST) {
    zv_log(ZV_LOG_ERR, 0, "mkdir failed for %s: %d", dir.c_str(), errno);
    return UniqueFd();
  }
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    zv_log(ZV_LOG_ERR, 0, "%s is not a directory of the agent's own", dir.c_str());
    return UniqueFd();
  }
  if ((st.st_mode & 07777) != 0711 && fchmod(fd.get(), 0711) != 0) {
    zv_log(ZV_LOG_ERR, 0, "chmod failed for %s: %d", dir.c_str(), errno);
    return UniqueFd();
  }
  return fd;
}

// The script file, removed when the run is over.
struct ScriptFile {
  UniqueFd dir;
  std::string name;
  std::string path;
  ~ScriptFile() {
    if (dir && !name.empty()) unlinkat(dir.get(), name.c_str(), 0);
  }
};

// Writes cmd.script into a new file that the user the command runs as owns
// and may read and run (0700); false (logged) when it cannot be made so.
bool _write_script(const _pd_cmds_t& cmd, int worker, const std::string& dir_path,
                   ScriptFile* file) {
  file->dir = _open_script_dir(dir_path);
  if (!file->dir) return false;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    char name[96];
    snprintf(name, sizeof name, "brivexd_%d_%d_%llu", worker, static_cast<int>(getpid()),
             static_cast<unsigned long long>(g_script_counter.fetch_add(1)));
    fd.reset(openat(file->dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0700));
    if (fd) {
      file->name = name;
    } else if (errno != EEXIST) {
      zv_log(ZV_LOG_ERR, 0, "open() %d, %s\n", errno, (dir_path + "/" + name).c_str());
      return false;
    }
  }
  if (!fd) {
    zv_log(ZV_LOG_ERR, 0, "open() %d, %s\n", EEXIST, dir_path.c_str());
    return false;
  }
  file->path = dir_path + "/" + file->name;
  const char* text = cmd.script;
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(fd.get(), text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      zv_log(ZV_LOG_ERR, 0, "failed to write to:%s, error:%s", file->path.c_str(),
             strerror(errno));
      break;
    }
    text += n;
    left -= static_cast<size_t>(n);
  }
  // Executable by the user it runs as: a shell that runs the file itself
  // (env, exec, nice ...) needs the execute bit. The user gets the file only
  // once it is written; the directory keeps it from being replaced.
  if (fchmod(fd.get(), 0700) != 0) {
    zv_log(ZV_LOG_ERR, 0, "polled data: %s: chmod failed for %s: %d", cmd.name,
           file->path.c_str(), errno);
    return false;
  }
  if (cmd.switch_user) {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwnam_r(cmd.username, &entry, buffer, sizeof buffer, &found) != 0 || !found ||
        fchown(fd.get(), found->pw_uid, found->pw_gid) != 0) {
      zv_log(ZV_LOG_ERR, 0, "polled data: %s: script file not given to %s: %d", cmd.name,
             cmd.username, errno);
      return false;
    }
  }
  return true;
}

// In the child, before exec: only async-signal-safe calls.
[[noreturn]] void _child(const std::vector<char*>& argv, int null_fd, int out_fd) {
  setsid();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  umask(022);
  if (dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0) _exit(127);
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 65536); ++fd) close(static_cast<int>(fd));
  }
  execve(argv[0], argv.data(), environ);
  _exit(127);
}

// SIGTERM to the group, then SIGKILL once grace_ms have passed without the
// leader ending (the leader is not reaped here, so the group id stays ours).
void _end_group(pid_t group, uint64_t grace_ms) {
  killpg(group, SIGTERM);
  const uint64_t until = zvi_time_monotonic_ms() + grace_ms;
  while (zvi_time_monotonic_ms() < until) {
    siginfo_t info {};
    if (waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == group) {
      break;
    }
    poll(nullptr, 0, 20);
  }
  // Whatever is left of the group (members that ignored SIGTERM, or the
  // user's shell behind su) goes too.
  killpg(group, SIGKILL);
}

}  // namespace

std::string zv_pd_script_dir(const char* data_dir) {
  std::string dir = data_dir ? data_dir : "";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  size_t slash = dir.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "" : dir.substr(0, slash));
  return parent + "/pd_scripts";
}

PdRunOutcome pd_run_command(const _pd_cmds_t& cmd, int worker, const PdRunLimits& limits,
                            const std::atomic<bool>* abort) {
  PdRunOutcome outcome;
  ScriptFile script;
  std::string line;
  if (cmd.shell) {
    std::string dir = limits.script_dir.empty() ? zv_pd_script_dir(zv_config.data_dir)
                                                : limits.script_dir;
    if (!_write_script(cmd, worker, dir, &script)) return outcome;
    line = std::string(cmd.shell) + " " + script.path;
  } else {
    line = cmd.script ? cmd.script : "";
  }

  std::string su = _su_path();
  std::vector<std::string> args;
  if (cmd.switch_user) {
    args = {su, "--session-command", line, "--", cmd.username};
  } else {
    args = {"/bin/sh", "-c", line};
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    zv_log(ZV_LOG_ERR, 0, "pd cmd: running: '%s' error %d ferror() %d", cmd.name, errno, 1);
    return outcome;
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  UniqueFd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_fd) return outcome;

  pid_t pid = fork();
  if (pid == 0) _child(argv, null_fd.get(), write_end.get());
  write_end.reset();
  if (pid < 0) {
    zv_log(ZV_LOG_ERR, 0, "pd cmd: running: '%s' error %d ferror() %d", cmd.name, errno, 0);
    return outcome;
  }

  const uint64_t deadline = zvi_time_monotonic_ms() + limits.timeout_ms;
  auto aborted = [&] { return abort && abort->load(std::memory_order_relaxed); };
  bool ended_early = false;
  char block[4096];
  // 1. Output to its end (or the deadline).
  while (read_end) {
    uint64_t now = zvi_time_monotonic_ms();
    if (now >= deadline || aborted()) {
      ended_early = true;
      break;
    }
    uint64_t wait = deadline - now;
    struct pollfd p = {read_end.get(), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(wait < 100 ? wait : 100));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = read(read_end.get(), block, sizeof block);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      zv_log(ZV_LOG_ERR, 0, "pd cmd: running: '%s' error %d ferror() %d", cmd.name, errno, 1);
      break;
    }
    if (n == 0) break;
    size_t room = limits.max_output - std::min(limits.max_output, outcome.output.size());
    size_t keep = std::min(room, static_cast<size_t>(n));
    outcome.output.append(block, keep);
    if (keep < static_cast<size_t>(n) && !outcome.output_cut) {
      outcome.output_cut = true;
      zv_log(ZV_LOG_WARN, 0, "polled data: %s: output cut at %zu bytes", cmd.name,
             limits.max_output);
    }
  }
  read_end.reset();
  // 2. The exit (or the deadline).
  int status = 0;
  bool reaped = false;
  while (!ended_early) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      reaped = true;
      break;
    }
    if (got < 0 && errno != EINTR) break;
    if (zvi_time_monotonic_ms() >= deadline || aborted()) {
      ended_early = true;
      break;
    }
    poll(nullptr, 0, 2);
  }
  if (ended_early) {
    outcome.timed_out = !aborted();
    if (outcome.timed_out) {
      zv_log(ZV_LOG_WARN, 0, "polled data: %s: time-out after %llu ms, process group %d ended",
             cmd.name, static_cast<unsigned long long>(limits.timeout_ms),
             static_cast<int>(pid));
    } else {
      zv_log(ZV_LOG_INFO, 0, "polled data: %s: stopped, process group %d ended", cmd.name,
             static_cast<int>(pid));
    }
    _end_group(pid, 1000);
  }
  if (!reaped) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  outcome.code = !ended_early && WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  return outcome;
}
