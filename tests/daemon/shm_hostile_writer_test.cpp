// brivexd beside a hostile writer: while the agent runs in its sandbox, a
// process that joined its IPC namespace scribbles into the record segment
// and the detail segments (headers, lengths, types, claims, counts, tlvLast,
// the control block, the rings' offsets and events) for ten collection
// periods. The agent stays up, publishes a data directory at every period
// boundary with a document that parses, and stops cleanly. Built with
// -DBRIVEX_SANITIZE=ON this runs the agent under AddressSanitizer and
// UBSan, whose reports would end it or show on its standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/daemon/sandbox.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kPeriods = 10;
constexpr int kPeriodSeconds = 20;  // the shortest collection period there is

// The collector id is known (no registration); no collector answers on port
// 1, so every data directory stays where it was published. The segment is
// read every second (NIPDPeriod), and every detail segment is made.
constexpr char kConf[] =
    "Tenant 1\nCollectorID 4242\nCollectPeriod 20\nNIPDPeriod 1\n"
    "URLfront 127.0.0.1:1\nURL https://127.0.0.1:1/SaveData.py/save_data\n"
    "SocketDetails true\nFileDetails true\nLogURL true\nLogSQL true\n";

std::vector<std::string> PublishedDirectories(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("brivex-", 0) == 0 && e.is_directory()) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Seconds of the day of a name "brivex-%Y-%m-%d-H%H-M%M-S%S-US...".
int SecondOfDay(const std::string& name) {
  int y, mo, d, h, mi, s;
  if (sscanf(name.c_str(), "brivex-%d-%d-%d-H%d-M%d-S%d", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
  return h * 3600 + mi * 60 + s;
}

// A program started here with an argument vector, its standard output on a
// pipe; stopped by its pid.
class Started {
 public:
  explicit Started(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    out_ = out[0];
  }
  ~Started() {
    if (pid_ > 0) Stop();
    if (out_ >= 0) close(out_);
  }
  pid_t pid() const { return pid_; }
  // False once it has ended (it is reaped then, and its pid never used again).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  // SIGTERM, then its exit status (128 + signal) and everything it printed.
  int Stop(std::string* printed = nullptr) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return Wait(printed);
  }
  // Reads what it prints until it ends; its exit status (128 + signal).
  int Wait(std::string* printed = nullptr) {
    if (pid_ <= 0) return -1;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (printed) *printed = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Checks a gzipped data file with Python's strict parser: "" when it parses
// (or without python3), else what went wrong. *marked: the processes whose
// name begins with the scribbler's mark (-1 without python3).
std::string StrictJsonProblem(const std::string& path, int* marked) {
  *marked = -1;
  if (system("command -v python3 >/dev/null 2>&1") != 0) return "";
  const std::vector<std::string> args = {
      "/usr/bin/env", "python3", "-c",
      "import gzip, json, sys\n"
      "def bad(c): raise ValueError('constant ' + c)\n"
      "doc = json.loads(gzip.open(sys.argv[1]).read().decode('utf-8'), parse_constant=bad)\n"
      "ps = doc['ProcessSnapshots']\n"
      "print('ok', len(ps), sum(p['Name'].startswith('scribbled') for p in ps))\n",
      path};
  Started python(args);
  std::string printed;
  const int status = python.Wait(&printed);
  int total = 0;
  if (sscanf(printed.c_str(), "ok %d %d", &total, marked) == 2) return "";
  return "not strict JSON (status " + std::to_string(status) + "): " + printed;
}

TEST(ShmHostileWriter, AgentStaysUpAndPublishesEveryPeriod) {
  SKIP_WITHOUT_SANDBOX();
  Sandbox box;
  box.WriteFile("etc/brivex/brivex.conf", kConf);
  const std::string data = box.data_dir();
  const pid_t agent = box.Start(box.AgentArgs({"-D"}));
  ASSERT_GT(agent, 0);

  // The scribbler joins the agent's IPC namespace, once the agent is in its
  // own, and waits there for the segment.
  auto ipc_namespace = [](const std::string& pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + pid + "/ns/ipc", ec).string();
  };
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] {
        const std::string theirs = ipc_namespace(std::to_string(agent));
        return !theirs.empty() && theirs != ipc_namespace("self");
      },
      milliseconds(20000)))
      << "the agent never entered a namespace of its own";
  Started scribbler({"/usr/bin/nsenter", "-t", std::to_string(agent), "-i", BRIVEX_SCRIBBLER,
                     std::to_string(getpid()), ipc_namespace("self")});
  ASSERT_GT(scribbler.pid(), 0);
  GTEST_LOG_(INFO) << "scribbler seed " << getpid();

  // Directories published from the first boundary after the scribbler began.
  std::set<std::string> before;
  for (const auto& d : PublishedDirectories(data)) before.insert(d);
  std::set<std::string> seen;
  const bool all = Sandbox::WaitFor(
      [&] {
        box.StartedErr();  // keeps the agent's output flowing
        if (kill(agent, 0) != 0 || !scribbler.running()) return true;
        for (const auto& d : PublishedDirectories(data)) {
          if (!before.count(d)) seen.insert(d);
        }
        return seen.size() >= static_cast<size_t>(kPeriods);
      },
      seconds((kPeriods + 3) * kPeriodSeconds));
  EXPECT_TRUE(all);
  EXPECT_EQ(kill(agent, 0), 0) << "the agent died\n" << box.StartedErr();
  ASSERT_TRUE(scribbler.running()) << "the scribbler ended early";
  std::string scribbled;
  EXPECT_EQ(scribbler.Stop(&scribbled), 0);
  EXPECT_EQ(scribbled.rfind("attached 1 ", 0), 0u) << scribbled;
  GTEST_LOG_(INFO) << "scribbler: " << scribbled;

  Sandbox::Result r = box.Stop(agent, SIGTERM, seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;

  // One directory per boundary, none missed, each with a whole document.
  ASSERT_GE(seen.size(), static_cast<size_t>(kPeriods));
  std::vector<std::string> dirs(seen.begin(), seen.end());
  bool python = true;
  int reported = 0;
  for (size_t i = 0; i < dirs.size(); ++i) {
    SCOPED_TRACE(dirs[i]);
    EXPECT_EQ(SecondOfDay(dirs[i]) % kPeriodSeconds, 0);
    if (i > 0) {
      EXPECT_EQ((SecondOfDay(dirs[i]) - SecondOfDay(dirs[i - 1]) + 86400) % 86400, kPeriodSeconds)
          << dirs[i - 1];
    }
    const std::string file = data + "/" + dirs[i] + "/datafile.json.gz";
    ASSERT_TRUE(fs::exists(file));
    int marked = 0;
    EXPECT_EQ(StrictJsonProblem(file, &marked), "");
    if (marked < 0) python = false;
    reported += marked > 0 ? marked : 0;
  }
  // Records the scribbler wrote reached the reports (hostile names and all),
  // so the walk, the tree and the report ran over them.
  if (python) {
    EXPECT_GT(reported, 0);
  }
  GTEST_LOG_(INFO) << reported << " scribbled processes reported";
}

}  // namespace
