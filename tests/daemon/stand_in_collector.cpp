#include "tests/daemon/stand_in_collector.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/daemon/sandbox.h"

pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_path,
            const std::string& err_path) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(out_path.empty() ? "/dev/null" : out_path.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_path.empty() ? "/dev/null" : err_path.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

namespace {

namespace fs = std::filesystem;

// Whether pid has ended (and then reaped).
bool Ended(pid_t pid, int* status) { return waitpid(pid, status, WNOHANG) == pid; }

}  // namespace

std::string StandInCollector::Program() {
  return std::string(BRIVEX_BINARY_DIR) + "/bin/brivex-collector";
}

StandInCollector::StandInCollector(const std::string& dir) : dir_(dir) {
  fs::create_directories(dir_);
  const pid_t pid = Spawn({Program(), "--make-cert", dir_ + "/certs"}, "", "");
  if (pid <= 0) return;
  int status = 0;
  if (!Sandbox::WaitFor([&] { return Ended(pid, &status); }, std::chrono::seconds(30))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return;
  }
  made_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

StandInCollector::~StandInCollector() { Stop(); }

void StandInCollector::Serve(const std::string& flag, const std::string& text) {
  const std::string path = dir_ + "/" + flag.substr(flag.find_first_not_of('-')) + ".json";
  std::ofstream(path + ".tmp", std::ios::binary) << text;
  std::rename((path + ".tmp").c_str(), path.c_str());
  for (const auto& [f, p] : served_) {
    if (f == flag) return;
  }
  served_.emplace_back(flag, path);
}

bool StandInCollector::Start(const std::vector<std::string>& extra) {
  if (!made_ || pid_ > 0) return false;
  std::vector<std::string> args = {Program(),
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--cert",
                                   dir_ + "/certs/server.pem",
                                   "--key",
                                   dir_ + "/certs/server.key",
                                   "--store",
                                   store()};
  for (const auto& [flag, path] : served_) args.insert(args.end(), {flag, path});
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = Spawn(args, dir_ + "/collector.out", dir_ + "/collector.err");
  if (pid_ <= 0) return false;
  // The first line, or the end of the program.
  std::string text;
  int status = 0;
  bool ended = false;
  Sandbox::WaitFor(
      [&] {
        if (ended) return true;
        text = output();
        if (text.find('\n') != std::string::npos) return true;
        ended = Ended(pid_, &status);
        return ended;
      },
      std::chrono::seconds(10));
  if (ended) pid_ = -1;
  const std::string line = text.substr(0, text.find('\n'));
  const std::string prefix = "listening on https://";
  const size_t colon = line.rfind(':');
  if (line.rfind(prefix, 0) != 0 || colon == std::string::npos) {
    Stop();
    return false;
  }
  address_ = line.substr(prefix.size());
  port_ = atoi(line.c_str() + colon + 1);
  return port_ > 0;
}

void StandInCollector::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string StandInCollector::output() const { return ReadFile(dir_ + "/collector.out"); }
std::string StandInCollector::errors() const { return ReadFile(dir_ + "/collector.err"); }

std::vector<std::string> StandInCollector::Parts(const std::string& name) const {
  std::vector<std::string> parts;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(uploads(), ec)) {
    if (e.path().filename().string()[0] == '.') continue;  // still being stored
    const std::string part = e.path().string() + "/" + name;
    if (fs::exists(part)) parts.push_back(part);
  }
  std::sort(parts.begin(), parts.end());
  return parts;
}
