#include "tests/daemon/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

const std::vector<std::string> kOverlaid = {"etc", "opt", "run", "tmp", "usr/share", "dev"};
// A package installation also writes the package database, the programs,
// the logs and the caches that its triggers refresh (man-db's index).
const std::vector<std::string> kOverlaidSystem = {"etc",     "opt",     "run",       "tmp", "usr",
                                                  "var/lib", "var/log", "var/cache", "dev"};

void _mkdirs(const std::string& path) {
  std::string cmd = "mkdir -p '" + path + "'";
  if (system(cmd.c_str()) != 0) throw std::runtime_error("mkdir -p " + path);
}

void _drain(int& fd, std::string& into) {
  if (fd < 0) return;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      close(fd);
      fd = -1;
    }
    return;  // EAGAIN or closed
  }
}

int _decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for pid with a deadline; -1 when it did not end in time.
int _wait_pid(pid_t pid, std::chrono::seconds timeout, const std::function<void()>& pump) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return _decode(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > until) return -1;
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void* AttachInNamespace(pid_t pid, key_t key, size_t* size) {
  void* addr = nullptr;
  std::thread t([&] {
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/ipc";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (setns(fd, CLONE_NEWIPC) == 0) {
      const int id = shmget(key, 0, 0);
      struct shmid_ds ds;
      if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0) {
        void* p = shmat(id, nullptr, 0);
        if (p != reinterpret_cast<void*>(-1)) {
          addr = p;
          if (size) *size = ds.shm_segsz;
        }
      }
    }
    close(fd);
  });
  t.join();
  return addr;
}

std::string BrivexdPath() { return std::string(BRIVEX_BINARY_DIR) + "/bin/brivexd"; }

std::string SourcePath(const std::string& relative) {
  return std::string(BRIVEX_SOURCE_DIR) + "/" + relative;
}

bool Sandbox::Available() {
  static int available = -1;
  if (available < 0) {
    char tmpl[] = "/var/tmp/brivex-probe-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    std::string root = tmpl;
    std::string cmd = "mkdir -p " + root + "/up " + root + "/work && unshare --mount --ipc "
                      "--propagation private sh -c 'mount -t overlay overlay -o lowerdir=/etc,"
                      "upperdir=" + root + "/up,workdir=" + root + "/work /etc' >/dev/null 2>&1";
    available = system(cmd.c_str()) == 0 ? 1 : 0;
    std::string rm = "rm -rf '" + root + "'";
    (void)!system(rm.c_str());
  }
  return available == 1;
}

Sandbox::Sandbox(Dirs dirs) : overlaid_(dirs == Dirs::kSystem ? kOverlaidSystem : kOverlaid) {
  // Daemons that fork are reparented to this process, so they can be
  // waited for.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  char tmpl[] = "/var/tmp/brivex-sandbox-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
  chmod(root_.c_str(), 0755);
  for (const std::string& d : overlaid_) {
    _mkdirs(root_ + "/layers/" + d + "/up");
    _mkdirs(root_ + "/layers/" + d + "/work");
    // The merged directory takes the upper layer's owner and mode: the same
    // as the real one (/tmp stays world-writable with the sticky bit).
    struct stat real;
    if (stat(("/" + d).c_str(), &real) == 0) {
      const std::string up = root_ + "/layers/" + d + "/up";
      (void)!chown(up.c_str(), real.st_uid, real.st_gid);
      chmod(up.c_str(), real.st_mode & 07777);
    }
  }
  _mkdirs(data_dir());
  // The default tenant is not numeric and stops the agent: every sandbox
  // starts with a configuration that names one.
  WriteFile("etc/brivex/brivex.conf", "Tenant 1\n");

  syslog_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string sock = root_ + "/syslog.sock";
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  if (bind(syslog_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind syslog socket");
  }
  chmod(sock.c_str(), 0666);
  syslog_thread_ = std::thread([this] { _syslog_loop(); });
}

Sandbox::~Sandbox() {
  if (started_ > 0) {
    kill(started_, SIGKILL);
    int status;
    waitpid(started_, &status, 0);
  }
  if (started_out_ >= 0) close(started_out_);
  if (started_err_ >= 0) close(started_err_);
  stopping_ = true;
  shutdown(syslog_fd_, SHUT_RDWR);
  if (syslog_thread_.joinable()) syslog_thread_.join();
  close(syslog_fd_);
  if (!getenv("BRIVEX_KEEP_SANDBOX")) {
    std::string rm = "rm -rf '" + root_ + "'";
    (void)!system(rm.c_str());
  }
}

void Sandbox::_syslog_loop() {
  char buffer[8192];
  while (!stopping_) {
    struct pollfd p = {syslog_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(syslog_fd_, buffer, sizeof buffer - 1, 0);
    if (n <= 0) continue;
    buffer[n] = '\0';
    // "<pri>Mon dd hh:mm:ss tag[pid]: text"
    std::string line(buffer, static_cast<size_t>(n));
    size_t colon = line.find("]: ");
    std::string text = colon == std::string::npos ? line : line.substr(colon + 3);
    std::lock_guard<std::mutex> lock(mutex_);
    syslog_lines_.push_back(line.substr(0, line.find('>') + 1) + text);
  }
}

std::vector<std::string> Sandbox::SyslogLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return syslog_lines_;
}

void Sandbox::WriteFile(const std::string& fixed_path, const std::string& text) const {
  for (const std::string& d : overlaid_) {
    std::string prefix = d + "/";
    if (fixed_path.compare(0, prefix.size(), prefix) == 0) {
      std::string path = root_ + "/layers/" + d + "/up/" + fixed_path.substr(prefix.size());
      _mkdirs(path.substr(0, path.rfind('/')));
      std::ofstream(path, std::ios::binary) << text;
      return;
    }
  }
  throw std::runtime_error("not below an overlaid directory: " + fixed_path);
}

std::string Sandbox::ReadLayer(const std::string& fixed_path) const {
  for (const std::string& d : overlaid_) {
    std::string prefix = d + "/";
    if (fixed_path.compare(0, prefix.size(), prefix) == 0) {
      return ReadFile(root_ + "/layers/" + d + "/up/" + fixed_path.substr(prefix.size()));
    }
  }
  return "";
}

std::string Sandbox::LayerPath(const std::string& fixed_path) const {
  for (const std::string& d : overlaid_) {
    std::string prefix = d + "/";
    if (fixed_path.compare(0, prefix.size(), prefix) == 0) {
      return root_ + "/layers/" + d + "/up/" + fixed_path.substr(prefix.size());
    }
  }
  throw std::runtime_error("not below an overlaid directory: " + fixed_path);
}

std::vector<std::string> Sandbox::AgentArgs(std::vector<std::string> extra) const {
  extra.push_back("--datadir=" + data_dir());
  extra.push_back("--piddir=" + pid_dir());
  return extra;
}

std::vector<std::string> Sandbox::_command(const std::string& program,
                                           const std::vector<std::string>& args) const {
  std::string script = "set -e\n";
  for (const std::string& d : overlaid_) {
    std::string layer = root_ + "/layers/" + d;
    script += "mount -t overlay overlay -o lowerdir=/" + d + ",upperdir=" + layer +
              "/up,workdir=" + layer + "/work /" + d + "\n";
  }
  script += "touch /dev/log && mount --bind " + root_ + "/syslog.sock /dev/log\n";
  script += "exec \"$@\"\n";
  std::vector<std::string> argv = {"unshare", "--mount", "--ipc", "--propagation", "private",
                                   "sh",      "-c",      script,  "sh",            program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

pid_t Sandbox::_spawn(const std::vector<std::string>& argv, int* out_fd, int* err_fd) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  *out_fd = out[0];
  *err_fd = err[0];
  return pid;
}

Sandbox::Result Sandbox::RunProgram(const std::string& program,
                                    const std::vector<std::string>& args,
                                    std::chrono::seconds timeout) {
  int out_fd, err_fd;
  pid_t pid = _spawn(_command(program, args), &out_fd, &err_fd);
  Result r;
  r.status = _wait_pid(pid, timeout, [&] {
    _drain(out_fd, r.out);
    _drain(err_fd, r.err);
  });
  if (r.status < 0) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
  }
  // A daemonised child may keep the pipes open: read what is there.
  _drain(out_fd, r.out);
  _drain(err_fd, r.err);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  return r;
}

Sandbox::Result Sandbox::Run(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  return RunProgram(BrivexdPath(), args, timeout);
}

pid_t Sandbox::Start(const std::vector<std::string>& args) {
  return StartProgram(BrivexdPath(), args);
}

pid_t Sandbox::StartProgram(const std::string& program, const std::vector<std::string>& args) {
  started_out_text_.clear();
  started_err_text_.clear();
  started_ = _spawn(_command(program, args), &started_out_, &started_err_);
  return started_;
}

void Sandbox::_pump() {
  _drain(started_out_, started_out_text_);
  _drain(started_err_, started_err_text_);
}

std::string Sandbox::StartedOut() {
  _pump();
  return started_out_text_;
}

std::string Sandbox::StartedErr() {
  _pump();
  return started_err_text_;
}

Sandbox::Result Sandbox::Stop(pid_t pid, int sig, std::chrono::seconds timeout) {
  kill(pid, sig);
  Result r;
  r.status = _wait_pid(pid, timeout, [this] { _pump(); });
  if (r.status < 0) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
  }
  if (pid == started_) started_ = -1;
  _pump();
  r.out = started_out_text_;
  r.err = started_err_text_;
  return r;
}

Sandbox::Result Sandbox::Wait(std::chrono::seconds timeout) {
  Result r;
  r.status = _wait_pid(started_, timeout, [this] { _pump(); });
  if (r.status >= 0) started_ = -1;
  _pump();
  r.out = started_out_text_;
  r.err = started_err_text_;
  return r;
}

pid_t Sandbox::PidFromFile() const {
  std::ifstream in(pid_dir() + "/brivexd.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}
