// The host's processes in the data directories of brivexd, run in the
// foreground as a user runs it: processes that the test starts (sleepers,
// one of another user, a child of a shell, a busy loop, a stopped one, a
// short-lived one, one whose pid is taken again by a new process, an
// excluded one) are reported with the values that ps shows at the same
// moment, the exited ones once with their exit, the excluded one never.
//
// The agent samples a process at its last update before a collection; the
// test reads ps (and the stat line, for the tick) when it sees the data
// directory, a moment later. Figures that do not change in between (of
// sleeping and stopped processes) must agree within a tick; the counters of
// the running busy loop must lie between the readings taken at the previous
// directory and at this one.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/child_process.h"
#include "tests/daemon/sandbox.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Registration skipped (the collector id is known), a collection every 20
// seconds, the non-intercepted processes every 5 (the default), tail
// excluded.
constexpr char kConf[] = "Tenant 1\nCollectorID 4242\nCollectPeriod 20\nExclude /tail\n";

// The stat line of a process: its fields after the command name (the state
// is field 0 here), or nothing when it has gone.
std::vector<std::string> StatFields(pid_t pid) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// CPU ticks (user + system) of a process; -1 when it has gone.
long long CpuTicks(pid_t pid) {
  auto f = StatFields(pid);
  return f.size() > 12 ? std::stoll(f[11]) + std::stoll(f[12]) : -1;
}

// What ps shows of one process.
struct PsRow {
  std::string ppid, user, stat, args;
  long long rss_kib = 0, times_s = 0;
  long long ticks = -1;  // the stat line's, read right after ps
};

std::map<pid_t, PsRow> Ps(const std::vector<pid_t>& pids) {
  std::map<pid_t, PsRow> rows;
  std::string list;
  for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
  if (list.empty()) return rows;
  std::string command = "ps -o pid=,ppid=,user=,stat=,rss=,times=,args= -p " + list;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return rows;
  char line[8192];
  while (fgets(line, sizeof line, pipe)) {
    std::istringstream in(line);
    pid_t pid;
    PsRow r;
    if (!(in >> pid >> r.ppid >> r.user >> r.stat >> r.rss_kib >> r.times_s)) continue;
    std::getline(in >> std::ws, r.args);
    while (!r.args.empty() && r.args.back() == '\n') r.args.pop_back();
    rows[pid] = r;
  }
  pclose(pipe);
  for (auto& [pid, r] : rows) r.ticks = CpuTicks(pid);
  return rows;
}

// One reported process.
struct Reported {
  std::string create_time, status, ppid, user, exit_time, name, command_line;
  unsigned long long user_us = 0, kernel_us = 0, working_set = 0;
};

// The processes of one datafile.json.gz by pid (several when a pid was
// reported for two processes), through python3's strict parser; false
// without python3.
constexpr char kDump[] = R"PY(
import gzip, json, sys
doc = json.loads(gzip.open(sys.argv[1]).read().decode("utf-8"))
for p in doc["ProcessSnapshots"]:
    print("\t".join(str(p[k]) for k in ("PID", "CreateTime", "Status", "PPID", "Uname", "UserTime",
          "KernelTime", "WorkingSet", "ExitTime", "Name", "CommandLine")))
)PY";

bool Dump(const std::string& file, std::multimap<pid_t, Reported>* out) {
  if (system("command -v python3 >/dev/null 2>&1") != 0) return false;
  char script[] = "/var/tmp/brivex-processes-XXXXXX.py";
  int fd = mkstemps(script, 3);
  if (fd < 0) return false;
  close(fd);
  std::ofstream(script) << kDump;
  std::string command = std::string("python3 ") + script + " '" + file + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char chunk[65536];
  size_t n;
  while (pipe && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  const int status = pipe ? pclose(pipe) : -1;
  unlink(script);
  EXPECT_EQ(status, 0) << file;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
    if (f.size() == 10) f.push_back("");  // an empty command line
    if (f.size() != 11) continue;
    Reported r{f[1], f[2], f[3], f[4], f[8], f[9], f[10]};
    r.user_us = std::stoull(f[5]);
    r.kernel_us = std::stoull(f[6]);
    r.working_set = std::stoull(f[7]);
    out->emplace(static_cast<pid_t>(std::stol(f[0])), r);
  }
  return true;
}

std::vector<std::string> DataDirectories(const std::string& data) {
  std::vector<std::string> dirs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("brivex-", 0) == 0 && e.is_directory()) dirs.push_back(n);
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// The process's start in the unit of CreateTime (microseconds since 1601),
// as the agent computes it: boot time + start ticks, in whole seconds.
std::string CreateTime(pid_t pid) {
  auto f = StatFields(pid);
  std::string stat = ReadFile("/proc/stat");
  size_t at = stat.find("btime ");
  if (f.size() < 20 || at == std::string::npos) return "";
  const long long btime = std::stoll(stat.substr(at + 6));
  const long long seconds = btime + std::stoll(f[19]) / sysconf(_SC_CLK_TCK);
  return std::to_string(seconds * 1000000LL + 11644473600000000LL);
}

std::string Exe(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

class ProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_SANDBOX(); }
};

TEST_F(ProcessesTest, StartedProcessesAreReportedAsPsShowsThemAndExitedOnesOnce) {
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Every sleep of this run carries the same fraction of a second, made of
  // the test's pid.
  const std::string tag = "0.0" + std::to_string(getpid());
  Child sleeper({"/bin/sleep", "3601", tag});
  Child second({"/bin/sleep", "3602", tag});
  Child other_user({"/bin/sleep", "3603", tag}, nobody->pw_uid);
  Child shell({"/bin/sh", "-c", "/bin/sleep 3604 " + tag + "; exit 0"});
  Child busy({"/bin/sh", "-c", "while :; do :; done", "busy-" + tag});
  Child stopped({"/bin/sh", "-c", "while :; do :; done", "stopped-" + tag});
  Child excluded({"/usr/bin/tail", "-f", "/dev/null"});
  Child short_lived({"/bin/sleep", "3605", tag});
  Child old_owner({"/bin/sleep", "3606", tag});
  for (const Child* c : {&sleeper, &second, &other_user, &shell, &busy, &stopped, &excluded,
                         &short_lived, &old_owner}) {
    ASSERT_GT(c->pid(), 0);
  }
  // The shell's own child, found through its parent.
  pid_t grandchild = -1;
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] {
        std::string children = ReadFile("/proc/" + std::to_string(shell.pid()) + "/task/" +
                                        std::to_string(shell.pid()) + "/children");
        grandchild = children.empty() ? -1 : std::stoi(children);
        return grandchild > 0 && Exe(grandchild) == Exe(sleeper.pid());
      },
      milliseconds(10000)));
  struct Grandchild {
    pid_t pid;
    ~Grandchild() {
      if (pid > 0) kill(pid, SIGKILL);  // its parent, the shell, reaps it
    }
  } reap_grandchild{grandchild};
  // The stopped loop burns some time first, then its figures stand still.
  ASSERT_TRUE(Sandbox::WaitFor([&] { return CpuTicks(stopped.pid()) >= 30; }, milliseconds(30000)));
  kill(stopped.pid(), SIGSTOP);
  ASSERT_TRUE(Sandbox::WaitFor([&] { return StatFields(stopped.pid()).at(0) == "T"; }, milliseconds(5000)));
  // Every process waits for its exec to be done.
  for (const Child* c : {&sleeper, &second, &other_user, &short_lived, &old_owner}) {
    ASSERT_TRUE(Sandbox::WaitFor([&] { return fs::path(Exe(c->pid())).filename() == "sleep"; },
                                 milliseconds(10000)));
  }

  // Pid -> what ps must show it as (while it runs).
  std::map<pid_t, std::string> expected_args = {
      {sleeper.pid(), "/bin/sleep 3601 " + tag},
      {second.pid(), "/bin/sleep 3602 " + tag},
      {other_user.pid(), "/bin/sleep 3603 " + tag},
      {shell.pid(), "/bin/sh -c /bin/sleep 3604 " + tag + "; exit 0"},
      {grandchild, "/bin/sleep 3604 " + tag},
      {busy.pid(), "/bin/sh -c while :; do :; done busy-" + tag},
      {stopped.pid(), "/bin/sh -c while :; do :; done stopped-" + tag},
      {short_lived.pid(), "/bin/sleep 3605 " + tag},
      {old_owner.pid(), "/bin/sleep 3606 " + tag},
  };
  std::map<pid_t, std::string> create_times, names;
  for (const auto& [pid, args] : expected_args) {
    create_times[pid] = CreateTime(pid);
    names[pid] = Exe(pid);
    ASSERT_FALSE(create_times[pid].empty()) << pid;
  }
  const pid_t reused = old_owner.pid();
  const std::string old_create_time = create_times[reused];

  Sandbox box;
  box.WriteFile("etc/brivex/brivex.conf", kConf);
  std::vector<pid_t> alive;
  for (const auto& [pid, args] : expected_args) alive.push_back(pid);
  std::map<pid_t, PsRow> before = Ps(alive);
  const pid_t agent = box.Start(box.AgentArgs({"-D"}));
  ASSERT_GT(agent, 0);

  // The story of the processes that come and go, directory by directory.
  enum class Phase { kAllRunning, kGone, kDone };
  Phase phase = Phase::kAllRunning;
  int short_exited = 0, old_exited = 0, new_running = 0, after_gone = 0;
  pid_t short_lived_pid = -1;
  std::string short_create_time;
  std::unique_ptr<Child> new_owner;
  std::string new_create_time;
  std::set<std::string> seen_dirs;
  for (int directories = 0; phase != Phase::kDone && directories < 8; ++directories) {
    std::string dir;
    ASSERT_TRUE(Sandbox::WaitFor(
        [&] {
          for (const auto& d : DataDirectories(box.data_dir())) {
            if (!seen_dirs.count(d) && fs::exists(box.data_dir() + "/" + d + "/datafile.json.gz")) {
              dir = d;
              return true;
            }
          }
          return false;
        },
        milliseconds(65000)))
        << box.StartedOut();
    seen_dirs.insert(dir);
    std::map<pid_t, PsRow> now = Ps(alive);
    std::multimap<pid_t, Reported> reported;
    if (!Dump(box.data_dir() + "/" + dir + "/datafile.json.gz", &reported)) {
      box.Stop(agent);
      GTEST_SKIP() << "python3 not found";
    }
    SCOPED_TRACE(dir);
    EXPECT_EQ(reported.count(excluded.pid()), 0u);
    EXPECT_EQ(reported.count(getpid()), 1u);  // the test itself, for one

    // Every process of the test that runs: the values ps shows.
    for (pid_t pid : alive) {
      SCOPED_TRACE(expected_args[pid]);
      auto range = reported.equal_range(pid);
      const Reported* r = nullptr;
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second.create_time == create_times[pid]) r = &it->second;
      }
      if (pid == reused && create_times[pid] != old_create_time && !r) continue;  // not yet found
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(now.count(pid), 1u);
      ASSERT_EQ(before.count(pid), 1u);
      const PsRow& ps = now[pid];
      if (ps.stat.substr(0, 1) == "Z") {
        // Ended by someone else: say how, for the one who reads the failure.
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        ADD_FAILURE() << expected_args[pid] << " ended outside the test: code " << info.si_code
                      << ", status " << info.si_status;
      }
      EXPECT_EQ(r->status, "Running");
      EXPECT_EQ(r->exit_time, "0");
      EXPECT_NE(ps.stat.substr(0, 1), "Z");
      EXPECT_EQ(r->ppid, ps.ppid);
      EXPECT_EQ(r->user, ps.user);
      EXPECT_EQ(r->command_line, ps.args);
      EXPECT_EQ(r->command_line, expected_args[pid]);
      EXPECT_EQ(r->name, names[pid]);
      const unsigned long long us_per_tick = 1000000ULL / sysconf(_SC_CLK_TCK);
      const long long ticks = static_cast<long long>((r->user_us + r->kernel_us) / us_per_tick);
      const long long seconds = static_cast<long long>((r->user_us + r->kernel_us) / 1000000);
      if (pid == busy.pid()) {
        // Runs on between the readings: the sample lies between them.
        EXPECT_GE(seconds, before[pid].times_s);
        EXPECT_LE(seconds, ps.times_s);
        EXPECT_GE(ticks + 1, before[pid].ticks);
        EXPECT_LE(ticks, ps.ticks + 1);
      } else {
        // Sleeps or stands stopped: the same figures within a tick.
        EXPECT_EQ(seconds, ps.times_s);
        EXPECT_NEAR(ticks, ps.ticks, 1);
      }
      if (pid == stopped.pid()) {
        EXPECT_EQ(ps.stat.substr(0, 1), "T");
        EXPECT_GE(ticks, 30);
      }
      const long long kib = static_cast<long long>(r->working_set / 1024);
      EXPECT_GE(kib, std::min(before[pid].rss_kib, ps.rss_kib));
      EXPECT_LE(kib, std::max(before[pid].rss_kib, ps.rss_kib));
      EXPECT_GT(kib, 0);
    }
    if (reported.count(other_user.pid())) {
      EXPECT_EQ(reported.find(other_user.pid())->second.user, "nobody");
    }

    // The ones that went: once, as exited, with their exit.
    auto exited = [&](pid_t pid, const std::string& create_time) {
      int count = 0;
      auto range = reported.equal_range(pid);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second.create_time != create_time) continue;
        EXPECT_EQ(it->second.status, "Exited");
        EXPECT_NE(it->second.exit_time, "0");
        ++count;
      }
      return count;
    };
    if (phase == Phase::kGone) {
      short_exited += exited(short_lived_pid, short_create_time);
      old_exited += exited(reused, old_create_time);
      if (new_owner && reported.count(reused)) {
        auto range = reported.equal_range(reused);
        for (auto it = range.first; it != range.second; ++it) {
          if (it->second.create_time == new_create_time) ++new_running;
        }
      }
      ++after_gone;
      // Done when both were reported gone (once) and a directory after
      // that one shows neither, and the new owner of the pid is in.
      if (short_exited == 1 && old_exited == 1 && after_gone >= 2 && (!new_owner || new_running > 0)) {
        const int again = exited(short_lived_pid, short_create_time) + exited(reused, old_create_time);
        if (again == 0) phase = Phase::kDone;
      }
      EXPECT_LE(short_exited, 1);
      EXPECT_LE(old_exited, 1);
    }

    if (phase == Phase::kAllRunning) {
      // The short-lived one ends; the pid of the old owner goes to a new
      // process (started in a later second, so that the start differs).
      short_lived_pid = short_lived.pid();
      short_create_time = create_times[short_lived_pid];
      short_lived.stop();
      old_owner.stop();
      alive.erase(std::remove(alive.begin(), alive.end(), short_lived_pid), alive.end());
      alive.erase(std::remove(alive.begin(), alive.end(), reused), alive.end());
      new_owner = std::make_unique<Child>(
          std::vector<std::string>{"/bin/sleep", "3607", tag}, reused);
      if (new_owner->pid() == reused &&
          Sandbox::WaitFor([&] { return fs::path(Exe(reused)).filename() == "sleep"; },
                           milliseconds(10000))) {
        new_create_time = CreateTime(reused);
        ASSERT_NE(new_create_time, old_create_time) << "the same second: a start the agent cannot tell apart";
        create_times[reused] = new_create_time;
        expected_args[reused] = "/bin/sleep 3607 " + tag;
        names[reused] = Exe(reused);
        alive.push_back(reused);
      } else {
        GTEST_LOG_(INFO) << "pid " << reused << " could not be taken again here: no reuse checked";
        new_owner.reset();
      }
      phase = Phase::kGone;
      now = Ps(alive);
    }
    before = now;
  }
  EXPECT_EQ(phase, Phase::kDone) << "short exited " << short_exited << ", old owner exited "
                                 << old_exited << ", new owner seen " << new_running;
  EXPECT_EQ(kill(agent, 0), 0) << "the agent died";
  Sandbox::Result r = box.Stop(agent, SIGTERM);
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
