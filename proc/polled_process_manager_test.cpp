// The non-intercepted processes against a /proc tree that the test changes
// between updates: new pids, the ones started during the collection, pid
// reuse, exclusions, exits reported once, processes that the process tree
// takes over; and the process tree's grouping of segment records.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/time_utils.h"
#include "config/config.h"
#include "config/test_support.h"
#include "os/os.h"
#include "os/os_test_util.h"
#include "output/data_directory.h"
#include "output/json_out.h"
#include "proc/polled_process_manager_lin.h"
#include "proc/proc_tree.h"
#include "proc/shm_writer_test_support.h"
#include "util/json.h"

namespace {

constexpr uint64_t kBootTime = 1700000000;            // btime of the fixture
constexpr uint64_t kEpochDiffMs = 11644473600000ULL;  // 1601 to 1970

uint64_t Hz() { return static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }

// Start time in microseconds since 1601 of a process started at boot + s.
uint64_t StartUs(uint64_t s) { return (kBootTime + s) * 1000000ULL + kEpochDiffMs * 1000ULL; }

// Wall milliseconds since 1601 at boot + s.
uint64_t NowMs(uint64_t s) { return (kBootTime + s) * 1000ULL + kEpochDiffMs; }

struct FakeProcess {
  int pid;
  int ppid = 1;
  uint64_t started = 100;  // seconds after boot
  std::string exe = "/usr/bin/alpha";
  std::string cmdline = "alpha --flag";
  unsigned uid = 0;
  uint64_t utime_ticks = 7, stime_ticks = 3, rss = 5, minflt = 11, majflt = 2;
  uint64_t resident = 0;  // statm's count of resident pages; no statm when 0
  bool kernel = false;    // a kernel thread: no executable, no command line
};

// A /proc tree of the test's own.
class FakeProc {
 public:
  FakeProc() {
    tree_.write("stat", "cpu  1 2 3 4\nbtime " + std::to_string(kBootTime) + "\n");
  }
  const std::string& root() const { return tree_.path(); }

  void put(const FakeProcess& p) {
    const std::string dir = std::to_string(p.pid);
    std::filesystem::remove_all(root() + "/" + dir);
    const std::string comm = std::filesystem::path(p.exe).filename().string();
    tree_.write(dir + "/stat",
                std::to_string(p.pid) + " (" + comm + ") S " + std::to_string(p.ppid) + " 1 1 0 1 " +
                    (p.kernel ? "2129984 " : "4194560 ") +
                    std::to_string(p.minflt) + " 0 " + std::to_string(p.majflt) + " 0 " +
                    std::to_string(p.utime_ticks) + " " + std::to_string(p.stime_ticks) +
                    " 0 0 20 0 1 0 " + std::to_string(p.started * Hz()) + " 4096000 " +
                    std::to_string(p.rss) + " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0\n");
    const std::string uid = std::to_string(p.uid);
    tree_.write(dir + "/status", "Name:\t" + comm + "\nState:\tS (sleeping)\nPPid:\t" + std::to_string(p.ppid) +
                                     "\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n");
    std::string raw = p.cmdline;
    for (char& c : raw) {
      if (c == ' ') c = '\0';
    }
    raw.push_back('\0');
    if (p.kernel) raw.clear();
    tree_.write(dir + "/cmdline", raw);
    if (p.resident) tree_.write(dir + "/statm", "900 " + std::to_string(p.resident) + " 2 1 0 40 0\n");
    if (!p.kernel) std::filesystem::create_symlink(p.exe, root() + "/" + dir + "/exe");
  }
  void remove(int pid) { std::filesystem::remove_all(root() + "/" + std::to_string(pid)); }

 private:
  TempTree tree_;
};

struct Reported {
  uint64_t pid;
  std::string status;
  bool operator==(const Reported& o) const { return pid == o.pid && status == o.status; }
};
std::ostream& operator<<(std::ostream& os, const Reported& r) { return os << r.pid << " " << r.status; }

std::string Member(JsonNode* object, const char* key) {
  JsonNode* n = zv_json_find_member(object, key);
  return n && n->tag == JSON_STRING ? n->string_ : std::string("<missing>");
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zv_os_set_roots(proc_.root().c_str(), nullptr);
    saved_exclude_ = zv_config.exclude;
    saved_include_ = zv_config.include;
    saved_given_ = zv_config.proc_info_given;
    zv_config.exclude = strdup("forbidden");
    zv_config.include = nullptr;
    zv_config.proc_info_given = false;
    out_path_ = proc_.root() + "/report.json";
  }
  void TearDown() override {
    free(zv_config.exclude);
    zv_config.exclude = saved_exclude_;
    zv_config.include = saved_include_;
    zv_config.proc_info_given = saved_given_;
    zv_os_set_roots(nullptr, nullptr);
  }

  // One NIPD update at boot + s, then one report in the old layout; answers
  // what was reported and keeps the parsed document in doc_.
  std::vector<Reported> Cycle(uint64_t s) {
    manager_.add_new_pids(tree_, NowMs(s));
    manager_.update_all(tree_);
    return Report();
  }
  std::vector<Reported> Report() {
    _jsonOutFile* out = zv_openJsonOutfile(out_path_.c_str());
    EXPECT_NE(out, nullptr);
    if (!out) return {};
    zv_jsonArrayOpen(out);
    manager_.report_all(out, true);
    zv_jsonArrayClose(out);
    EXPECT_TRUE(zv_close_json_complete(out, out_path_.c_str()));
    std::string text;
    {
      FILE* f = fopen(out_path_.c_str(), "rb");
      char buf[4096];
      size_t n;
      while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      if (f) fclose(f);
    }
    doc_.reset(zv_json_decode(text.c_str()));
    EXPECT_TRUE(doc_) << text;
    std::vector<Reported> got;
    if (!doc_) return got;
    for (JsonNode* p = zv_json_first_child(doc_.get()); p; p = p->next) {
      got.push_back({std::stoull(Member(p, "PID")), Member(p, "Status")});
    }
    return got;
  }
  JsonNode* Sample(uint64_t pid) {
    for (JsonNode* p = zv_json_first_child(doc_.get()); p; p = p->next) {
      if (Member(p, "PID") == std::to_string(pid)) return p;
    }
    return nullptr;
  }

  FakeProc proc_;
  HeapSegment heap_{64 * 1024};
  ProcTree tree_{&heap_.seg};
  PolledProcessManager manager_;
  JsonTree doc_{nullptr};
  std::string out_path_;
  char* saved_exclude_ = nullptr;
  char* saved_include_ = nullptr;
  bool saved_given_ = false;
};

TEST_F(ManagerTest, NewSampleCarriesIdentityAndFiguresOfTheProcess) {
  proc_.put({.pid = 10, .ppid = 4, .started = 100, .exe = "/usr/bin/alpha", .cmdline = "alpha -x  y",
             .uid = 0, .utime_ticks = 250, .stime_ticks = 125, .rss = 3, .minflt = 1234, .majflt = 56,
             .resident = 4});
  ASSERT_EQ(Cycle(200), (std::vector<Reported>{{10, "Running"}}));
  JsonNode* p = Sample(10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Member(p, "LibVer"), "0");
  EXPECT_EQ(Member(p, "PPID"), "4");
  EXPECT_EQ(Member(p, "Name"), "/usr/bin/alpha");
  EXPECT_EQ(Member(p, "CommandLine"), "alpha -x  y");
  EXPECT_EQ(Member(p, "Uname"), "root");
  EXPECT_EQ(Member(p, "CreateTime"), std::to_string(StartUs(100)));
  EXPECT_EQ(Member(p, "ExitTime"), "0");
  EXPECT_EQ(Member(p, "UserTime"), std::to_string(250 * 1000000 / Hz()));
  EXPECT_EQ(Member(p, "KernelTime"), std::to_string(125 * 1000000 / Hz()));
  // statm's exact count, not the stat line's quick reading.
  EXPECT_EQ(Member(p, "WorkingSet"), std::to_string(4 * sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(Member(p, "PageFaultCount"), "56");
  EXPECT_EQ(Member(p, "Arch"), "64");
}

// Each step changes the tree, runs one update at its time and one report.
TEST_F(ManagerTest, PidsComeGoAndAreReused) {
  struct Step {
    const char* what;
    std::function<void(FakeProc&)> change;
    uint64_t at;  // seconds after boot
    std::vector<Reported> reported;
  };
  const Step steps[] = {
      {"first scan: one included, one excluded, one started during the collection",
       [](FakeProc& p) {
         p.put({.pid = 10, .started = 100});
         p.put({.pid = 11, .started = 100, .exe = "/usr/bin/forbidden-tool"});
         p.put({.pid = 12, .started = 200, .exe = "/usr/bin/late"});
         p.put({.pid = 13, .started = 100, .exe = "/usr/sbin/sshd"});  // built-in exclusion
       },
       200, {{10, "Running"}}},
      {"the late one is picked up next period", [](FakeProc&) {}, 205, {{10, "Running"}, {12, "Running"}}},
      {"a pid that goes is reported once as exited", [](FakeProc& p) { p.remove(10); }, 210,
       {{10, "Exited"}, {12, "Running"}}},
      {"and then no more", [](FakeProc&) {}, 215, {{12, "Running"}}},
      {"pid 12 reused by a new process: the old one exits",
       [](FakeProc& p) { p.put({.pid = 12, .started = 216, .exe = "/usr/bin/newer"}); }, 220,
       {{12, "Exited"}}},
      {"the new process of pid 12 is discovered", [](FakeProc&) {}, 225, {{12, "Running"}}},
      {"the excluded pid reused by an included process stays unsampled",
       [](FakeProc& p) { p.put({.pid = 11, .started = 221, .exe = "/usr/bin/welcome"}); }, 230,
       {{12, "Running"}}},
      {"a new pid joins after the known ones", [](FakeProc& p) { p.put({.pid = 9, .started = 226}); }, 235,
       {{12, "Running"}, {9, "Running"}}},
      {"the pid of the process that exited is taken by a new one, which is discovered",
       [](FakeProc& p) { p.put({.pid = 10, .started = 236, .exe = "/usr/bin/later"}); }, 240,
       {{12, "Running"}, {9, "Running"}, {10, "Running"}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change(proc_);
    EXPECT_EQ(Cycle(s.at), s.reported);
  }
  // The reused pid's new sample has the new process's start and name.
  JsonNode* p = Sample(12);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Member(p, "CreateTime"), std::to_string(StartUs(216)));
  EXPECT_EQ(Member(p, "Name"), "/usr/bin/newer");
  EXPECT_TRUE(manager_.known_pids().find(11));  // still known, never sampled
  EXPECT_TRUE(manager_.known_pids().find(13));
}

TEST_F(ManagerTest, AnExecRenewsNameAndCommandLine) {
  proc_.put({.pid = 15, .started = 100, .exe = "/usr/bin/wrapper", .cmdline = "wrapper --go"});
  ASSERT_EQ(Cycle(200), (std::vector<Reported>{{15, "Running"}}));
  EXPECT_EQ(Member(Sample(15), "Name"), "/usr/bin/wrapper");
  // The same process (same start) runs another program.
  proc_.put({.pid = 15, .started = 100, .exe = "/opt/real/server", .cmdline = "server -p 80",
             .utime_ticks = 90});
  ASSERT_EQ(Cycle(205), (std::vector<Reported>{{15, "Running"}}));
  EXPECT_EQ(Member(Sample(15), "Name"), "/opt/real/server");
  EXPECT_EQ(Member(Sample(15), "CommandLine"), "server -p 80");
  EXPECT_EQ(Member(Sample(15), "CreateTime"), std::to_string(StartUs(100)));
  EXPECT_EQ(Member(Sample(15), "UserTime"), std::to_string(90 * 1000000 / Hz()));
}

TEST_F(ManagerTest, AReusedPidsLastReportIsTheOldProcesss) {
  proc_.put({.pid = 16, .started = 100, .exe = "/usr/bin/old", .cmdline = "old --x", .utime_ticks = 40});
  ASSERT_EQ(Cycle(200), (std::vector<Reported>{{16, "Running"}}));
  proc_.put({.pid = 16, .started = 201, .exe = "/usr/bin/new", .cmdline = "new --y", .utime_ticks = 1});
  ASSERT_EQ(Cycle(205), (std::vector<Reported>{{16, "Exited"}}));
  EXPECT_EQ(Member(Sample(16), "Name"), "/usr/bin/old");
  EXPECT_EQ(Member(Sample(16), "CommandLine"), "old --x");
  EXPECT_EQ(Member(Sample(16), "CreateTime"), std::to_string(StartUs(100)));
  EXPECT_EQ(Member(Sample(16), "UserTime"), std::to_string(40 * 1000000 / Hz()));
  ASSERT_EQ(Cycle(210), (std::vector<Reported>{{16, "Running"}}));
  EXPECT_EQ(Member(Sample(16), "Name"), "/usr/bin/new");
  EXPECT_EQ(Member(Sample(16), "CommandLine"), "new --y");
}

// Every period finds the new processes and the gone ones in the listing of
// /proc and opens nothing of a process it knows; the report reads each
// running sample's stat line and resident size, nothing else.
TEST_F(ManagerTest, PeriodsOpenNothingOfKnownProcessesAndTheReportTwoFiles) {
  for (int pid : {17, 18}) proc_.put({.pid = pid, .started = 100, .resident = 6});
  ASSERT_EQ(Cycle(200).size(), 2u);
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::map<int, std::string> watched;
  for (const char* pid : {"17", "18"}) {
    int w = inotify_add_watch(fd, (proc_.root() + "/" + pid).c_str(), IN_OPEN);
    ASSERT_GE(w, 0);
    watched[w] = pid;
  }
  auto opened = [&] {
    std::multiset<std::string> names;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(buffer + at);
        if (e->len) names.insert(watched[e->wd] + "/" + e->name);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    return names;
  };
  for (uint64_t at : {205, 210, 215}) {
    manager_.add_new_pids(tree_, NowMs(at));
    manager_.update_all(tree_);
  }
  EXPECT_EQ(opened(), std::multiset<std::string>{});
  const std::vector<Reported> reported = Report();  // in the order of discovery
  EXPECT_EQ(std::multiset<uint64_t>({reported.at(0).pid, reported.at(1).pid}),
            (std::multiset<uint64_t>{17, 18}));
  EXPECT_EQ(opened(), (std::multiset<std::string>{"17/stat", "17/statm", "18/stat", "18/statm"}));
  close(fd);
}

TEST_F(ManagerTest, AGoneProcessIsSeenAtThePeriodAndUpdateListsWhenNeeded) {
  proc_.put({.pid = 19, .started = 100});
  ASSERT_EQ(Cycle(200).size(), 1u);
  proc_.remove(19);
  manager_.update_all(tree_);  // no listing since the last update: it lists
  ASSERT_EQ(manager_.samples().size(), 1u);
  EXPECT_FALSE(manager_.samples().front().running);
  EXPECT_FALSE(manager_.known_pids().find(19));
  // An unreadable /proc tells nothing: the samples stay as they are.
  proc_.put({.pid = 21, .started = 100});
  ASSERT_EQ(Cycle(205), (std::vector<Reported>{{19, "Exited"}, {21, "Running"}}));
  zv_os_set_roots((proc_.root() + "/missing").c_str(), nullptr);
  manager_.update_all(tree_);
  ASSERT_EQ(manager_.samples().size(), 1u);
  EXPECT_TRUE(manager_.samples().front().running);
}

TEST_F(ManagerTest, KernelThreadsStayKnownAndAProcessWithoutPathIsTriedAgain) {
  proc_.put({.pid = 2, .ppid = 0, .started = 0, .exe = "/kthreadd", .kernel = true});
  proc_.put({.pid = 22, .started = 100});
  std::filesystem::remove(proc_.root() + "/22/exe");  // unreadable for now
  EXPECT_TRUE(Cycle(200).empty());
  EXPECT_TRUE(manager_.known_pids().find(2));
  EXPECT_FALSE(manager_.known_pids().find(22));
  std::filesystem::create_symlink("/usr/bin/alpha", proc_.root() + "/22/exe");
  EXPECT_EQ(Cycle(205), (std::vector<Reported>{{22, "Running"}}));
  EXPECT_TRUE(manager_.known_pids().find(2));
}

TEST_F(ManagerTest, AnExitedSampleKeepsItsFirstExitTime) {
  proc_.put({.pid = 20, .started = 100});
  ASSERT_EQ(Cycle(200).size(), 1u);
  proc_.remove(20);
  manager_.add_new_pids(tree_, NowMs(205));
  manager_.update_all(tree_);
  ASSERT_EQ(manager_.samples().size(), 1u);
  const uint64_t exit_time = manager_.samples().front().exit_time;
  EXPECT_NE(exit_time, 0u);
  EXPECT_FALSE(manager_.samples().front().running);
  manager_.update_all(tree_);  // not running: not refreshed
  EXPECT_EQ(manager_.samples().front().exit_time, exit_time);
  EXPECT_EQ(Report(), (std::vector<Reported>{{20, "Exited"}}));
  EXPECT_NE(Member(Sample(20), "ExitTime"), "0");
  EXPECT_TRUE(Report().empty());
}

TEST_F(ManagerTest, UnknownUserStillGivesASampleWithoutUname) {
  proc_.put({.pid = 30, .started = 100, .uid = 3999999999u});
  ASSERT_EQ(Cycle(200), (std::vector<Reported>{{30, "Running"}}));
  EXPECT_EQ(Member(Sample(30), "Uname"), "");
  EXPECT_EQ(Member(Sample(30), "CommandLine"), "alpha --flag");
}

TEST_F(ManagerTest, ProcessesOfTheTreeAreLeftToIt) {
  ShmTestWriter writer(heap_.seg);
  proc_.put({.pid = 40, .started = 100});
  proc_.put({.pid = 41, .started = 100, .exe = "/usr/bin/later-intercepted"});
  ASSERT_NE(writer.add_proc({.pid = 40, .ppid = 1, .stime = StartUs(100), .name = "alpha"}), 0u);
  tree_.build();
  EXPECT_EQ(Cycle(200), (std::vector<Reported>{{41, "Running"}}));
  EXPECT_TRUE(manager_.known_pids().find(40));  // known, never sampled

  // The library reaches pid 41: its sample goes, without a last report.
  ASSERT_NE(writer.add_proc({.pid = 41, .ppid = 1, .stime = StartUs(100), .name = "later"}), 0u);
  tree_.build();
  EXPECT_TRUE(Cycle(205).empty());
  EXPECT_TRUE(manager_.samples().empty());

  // A record of another start time (a reused pid) is another process.
  proc_.put({.pid = 42, .started = 100});
  ASSERT_NE(writer.add_proc({.pid = 42, .ppid = 1, .stime = StartUs(90), .name = "older"}), 0u);
  tree_.build();
  EXPECT_EQ(Cycle(210), (std::vector<Reported>{{42, "Running"}}));
}

// A summary folds what a report would show at that moment: the figures of
// the process now, and a reused pid as the old process's end.
TEST_F(ManagerTest, SummaryFoldsTheFiguresOfTheMomentAndNoticesAReusedPid) {
  struct Folded {
    uint64_t pid;
    bool running;
    uint64_t create_time, user_us, kernel_us, working_set;
    std::string name;
    bool operator==(const Folded& o) const {
      return pid == o.pid && running == o.running && create_time == o.create_time &&
             user_us == o.user_us && kernel_us == o.kernel_us && working_set == o.working_set &&
             name == o.name;
    }
  };
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  auto folded = [&](uint64_t started, uint64_t utime, uint64_t stime, uint64_t resident,
                    const char* exe, bool running = true) {
    return Folded{71, running, StartUs(started) * 10, utime * 1000000 / Hz(), stime * 1000000 / Hz(),
                  resident * page, exe};
  };
  struct Step {
    const char* what;
    std::function<void(FakeProc&)> change;
    uint64_t at;  // seconds after boot
    std::vector<Folded> folded;
  };
  const Step steps[] = {
      {"first seen: its figures at once",
       [](FakeProc& p) {
         p.put({.pid = 71, .started = 100, .exe = "/usr/bin/busy", .utime_ticks = 300, .stime_ticks = 40,
                .resident = 9});
       },
       200, {folded(100, 300, 40, 9, "/usr/bin/busy")}},
      {"it ran on and grew: the new figures",
       [](FakeProc& p) {
         p.put({.pid = 71, .started = 100, .exe = "/usr/bin/busy", .utime_ticks = 900, .stime_ticks = 70,
                .resident = 15});
       },
       205, {folded(100, 900, 70, 15, "/usr/bin/busy")}},
      {"its pid taken by another process: the old one ends with its last figures",
       [](FakeProc& p) {
         p.put({.pid = 71, .started = 206, .exe = "/usr/bin/other", .utime_ticks = 1, .stime_ticks = 1,
                .resident = 2});
       },
       210, {folded(100, 900, 70, 15, "/usr/bin/busy", false)}},
      {"the new process of the pid is summarised from then on", [](FakeProc&) {}, 215,
       {folded(206, 1, 1, 2, "/usr/bin/other")}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change(proc_);
    manager_.add_new_pids(tree_, NowMs(s.at));
    manager_.update_all(tree_);
    std::vector<Folded> got;
    manager_.summarise_all([&](const ProcessSnapshot& p) {
      got.push_back({p.pid, p.running, p.create_time, p.user_time, p.kernel_time, p.working_set, p.name});
    });
    ASSERT_EQ(got.size(), s.folded.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i] == s.folded[i])
          << "pid " << got[i].pid << " running " << got[i].running << " create " << got[i].create_time
          << " user " << got[i].user_us << " kernel " << got[i].kernel_us << " working set "
          << got[i].working_set << " " << got[i].name;
    }
  }
}

// An intercepted process's records are held to the start time that /proc
// gives their pid. One that started before the running process is a process
// that has gone: reported once more as exited, its records freed. A start
// time that the running pid cannot have had (after its process's start, at
// or before the boot, not a whole second as every start time is) comes from
// a broken or hostile writer: logged at most once a minute, not reported,
// and the records are left alone.
TEST_F(ManagerTest, RecordsOfARunningPidGoOnlyWhenTheirStartTimeSaysAnEarlierProcess) {
  config_test::LogCapture log;
  HeapSegment heap;  // room for the SOCKETS records
  ProcTree tree(&heap.seg);
  ShmTestWriter writer(heap.seg);
  struct Case {
    int pid;
    uint64_t stime;
    const char* reported;  // its status, or nullptr when not reported
    bool records_stay;
  } const cases[] = {
      {70, StartUs(100), "Running", true},     // the running process itself
      {71, StartUs(90), "Exited", false},      // an earlier process of that pid
      {72, StartUs(110), nullptr, true},       // after the running process started
      {73, StartUs(0), nullptr, true},         // at the boot
      {74, StartUs(100) + 1, nullptr, true},   // not a whole second
  };
  std::map<int, std::vector<size_t>> records;
  for (const Case& c : cases) {
    proc_.put({.pid = c.pid, .started = 100});
    records[c.pid].push_back(writer.add_proc({.pid = c.pid, .ppid = 1, .stime = c.stime, .name = "alpha"}));
    // An open TCP client socket: harvested, the record stays while the process runs.
    records[c.pid].push_back(writer.add_sockets(c.pid, c.stime, {{.fd = 3, .flags = 0x1011}}));
    for (size_t off : records[c.pid]) ASSERT_NE(off, 0u);
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    tree.build();
    std::map<int, std::string> seen;
    zv_proc_tree_samples(tree, [&](ProcessSnapshot& s, bool) {
      seen[static_cast<int>(s.pid)] = s.running ? "Running" : "Exited";
    });
    for (const Case& c : cases) {
      SCOPED_TRACE("pid " + std::to_string(c.pid));
      if (pass == 1 && !c.records_stay) continue;  // gone with the first pass
      if (c.reported) {
        EXPECT_EQ(seen[c.pid], c.reported);
      } else {
        EXPECT_FALSE(seen.count(c.pid));
      }
      for (size_t off : records[c.pid]) {
        _zv_tlv_type_struct h;
        ASSERT_TRUE(heap.seg.header(off, &h));
        EXPECT_EQ(h.type != ZV_TLV_EMPTY, c.records_stay) << "record type " << h.type;
      }
    }
  }
  int lines = 0;
  for (const std::string& l : config_test::LogCapture::lines()) {
    lines += l.find("which the running process of that pid cannot have") != std::string::npos;
  }
  EXPECT_EQ(lines, 1) << log.all();
}

TEST_F(ManagerTest, ProcStartedWithinTheLastSecondIsSkippedAndForgotten) {
  // Start times are whole seconds: a process that shows boot + 100 s may have
  // started as late as 100.999 s, after a tree read at 100.5 s, and be in the
  // segment by now. It is skipped until its second has passed.
  proc_.put({.pid = 50, .started = 100});
  for (uint64_t after_ms : {1, 500, 1000}) {
    SCOPED_TRACE(after_ms);
    manager_.add_new_pids(tree_, NowMs(100) + after_ms);
    EXPECT_TRUE(manager_.samples().empty());
    EXPECT_FALSE(manager_.known_pids().find(50));
  }
  manager_.add_new_pids(tree_, NowMs(100) + 1001);
  EXPECT_EQ(manager_.samples().size(), 1u);
}

TEST_F(ManagerTest, ReportInTheNewLayout) {
  proc_.put({.pid = 60, .ppid = 7, .started = 100, .cmdline = "alpha"});
  manager_.add_new_pids(tree_, NowMs(200));
  _jsonOutFile* out = zv_openJsonOutfile(out_path_.c_str());
  ASSERT_NE(out, nullptr);
  zv_jsonOutfileUseQuotes(out, 0);
  zv_jsonArrayOpen(out);
  manager_.report_all(out, false);
  zv_jsonArrayClose(out);
  ASSERT_TRUE(zv_close_json_complete(out, out_path_.c_str()));
  FILE* f = fopen(out_path_.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[8192];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  JsonTree doc(zv_json_decode(buf));
  ASSERT_TRUE(doc) << buf;
  JsonNode* p = zv_json_first_child(doc.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->tag, JSON_ARRAY);
  JsonNode* pid = zv_json_find_element(p, 17);
  JsonNode* ppid = zv_json_find_element(p, 18);
  JsonNode* status = zv_json_find_element(p, 27);
  ASSERT_TRUE(pid && ppid && status);
  EXPECT_EQ(pid->number_, 60);
  EXPECT_EQ(ppid->number_, 7);
  EXPECT_EQ(std::string(status->string_), "Running");
}

TEST_F(ManagerTest, UnreadableProcIsLoggedAndAddsNothing) {
  zv_os_set_roots((proc_.root() + "/missing").c_str(), nullptr);
  manager_.add_new_pids(tree_, NowMs(200));
  EXPECT_TRUE(manager_.samples().empty());
  EXPECT_TRUE(manager_.known_pids().get_all().empty());
}

// ---- The process tree --------------------------------------------------------------

TEST(ProcTree, GroupsRecordsByProcessAndKeepsTheLargerProcCount) {
  HeapSegment heap(256 * 1024);
  ShmTestWriter w(heap.seg);
  struct Case {
    const char* what;
    uint64_t first_count, second_count;
    uint64_t kept;  // the count of the record that stays
  };
  const Case cases[] = {{"smaller first", 3, 5, 5}, {"larger first", 5, 3, 5}, {"equal", 4, 4, 4}};
  int32_t pid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++pid;
    const size_t a = w.add_proc({.pid = pid, .stime = 77, .name = "x", .proc_count = c.first_count});
    const size_t b = w.add_proc({.pid = pid, .stime = 77, .name = "x", .proc_count = c.second_count});
    ASSERT_TRUE(a && b);
    ProcTree tree(&heap.seg);
    tree.build();
    ProcTreeItem* item = tree.find(zv_proc_key(pid, 77));
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->has_proc());
    const size_t kept = item->proc();
    const size_t gone = kept == a ? b : a;
    EXPECT_EQ(kept, c.second_count >= c.first_count ? b : a);
    _zv_tlv_type_struct h;
    ASSERT_TRUE(heap.seg.header(gone, &h));
    EXPECT_EQ(h.type, static_cast<uint64_t>(ZV_TLV_EMPTY));
    ASSERT_TRUE(heap.seg.header(kept, &h));
    EXPECT_EQ(h.type, static_cast<uint64_t>(ZV_TLV_PROC));
    tree.build();  // the same records again: no change
    EXPECT_EQ(tree.find(zv_proc_key(pid, 77))->proc(), kept);
  }
}

TEST(ProcTree, ReusedPidIsAnotherItemAndOrphansGoAtTheSecondCheck) {
  HeapSegment heap(256 * 1024);
  ShmTestWriter w(heap.seg);
  ASSERT_TRUE(w.add_proc({.pid = 7, .stime = 1000, .name = "old"}));
  ASSERT_TRUE(w.add_proc({.pid = 7, .stime = 2000, .name = "new"}));
  const size_t t1 = w.add_thread(8, 3000, 81);
  const size_t t2 = w.add_thread(8, 3000, 82);
  ASSERT_TRUE(t1 && t2);
  ASSERT_TRUE(w.add(ZV_TLV_INIT, 9, 1, 1, std::vector<unsigned char>(16)));  // not collectable
  ProcTree tree(&heap.seg);
  tree.build();
  EXPECT_EQ(tree.size(), 3u);
  ProcTreeItem* threads_only = tree.find(zv_proc_key(8, 3000));
  ASSERT_NE(threads_only, nullptr);
  EXPECT_EQ(threads_only->threads().size(), 2u);
  EXPECT_FALSE(threads_only->is_orphan());
  EXPECT_TRUE(threads_only->is_orphan());
  _zv_tlv_type_struct h;
  ASSERT_TRUE(heap.seg.header(t1, &h));
  EXPECT_EQ(h.type, static_cast<uint64_t>(ZV_TLV_EMPTY));
  EXPECT_FALSE(tree.find(zv_proc_key(7, 1000))->is_orphan());
}

TEST(ProcTree, CleanupLeavesARecordThatAnotherProcessTookSince) {
  HeapSegment heap(256 * 1024);
  ShmTestWriter w(heap.seg);
  const size_t t = w.add_thread(5, 50, 51);
  ASSERT_TRUE(t);
  ProcTree tree(&heap.seg);
  tree.build();
  // The record is freed and taken by another process before the clean-up.
  ASSERT_TRUE(heap.seg.free_record(t));
  ASSERT_EQ(w.add_thread(6, 60, 61), t);
  tree.find(zv_proc_key(5, 50))->cleanup_shm();
  _zv_tlv_type_struct h;
  ASSERT_TRUE(heap.seg.header(t, &h));
  EXPECT_EQ(h.type, static_cast<uint64_t>(ZV_TLV_THREAD));
  EXPECT_EQ(h.pid, 6);
}

TEST(ProcTree, PopulateTakesTheProcessRecord) {
  TempTree no_processes;  // pid 70 is gone
  ScopedRoots roots(no_processes.path(), no_processes.path());
  HeapSegment heap(256 * 1024);
  ShmTestWriter w(heap.seg);
  const uint64_t now_us = zv_time_since_win_epoch_100ns() / 10;
  const uint64_t old_start = now_us - 3600ULL * 1000000ULL;
  ASSERT_TRUE(w.add_proc({.pid = 70, .ppid = 2, .stime = old_start, .flags = 0x10, .name = "server",
                          .cmdline = "server --port 80", .exittime = old_start + 5000000,
                          .usertime = 11, .systime = 12, .working_set = 3, .major_faults = 4,
                          .minor_faults = 5, .uid = 0, .libver = 183, .tio_read = 21,
                          .tio_write = 22, .send_num = 23, .recv_num = 24, .fio_read = 25,
                          .fio_write = 26}));
  ProcTree tree(&heap.seg);
  tree.build();
  ProcTreeItem* item = tree.find(zv_proc_key(70, old_start));
  ASSERT_NE(item, nullptr);
  ProcessSnapshot s;
  ASSERT_TRUE(item->populate(s));
  EXPECT_EQ(s.pid, 70u);
  EXPECT_EQ(s.ppid, 2u);
  EXPECT_EQ(s.name, "server");
  EXPECT_EQ(s.command_line, "server --port 80");
  EXPECT_EQ(s.user, "root");
  EXPECT_EQ(s.create_time, old_start * 10);
  EXPECT_EQ(s.exit_time, (old_start + 5000000) * 10);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.is_64bit);
  EXPECT_EQ(s.lib_ver, 183u);
  EXPECT_FALSE(s.is_nipd());
  EXPECT_EQ(s.user_time, 11u);
  EXPECT_EQ(s.kernel_time, 12u);
  EXPECT_EQ(s.working_set, 3u * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(s.page_fault_count, 4u);
  EXPECT_EQ(s.minor_faults, 5u);
  EXPECT_EQ(s.sock_read + s.sock_write + s.sock_sends + s.sock_recv, 21u + 22 + 23 + 24);
  EXPECT_EQ(s.file_read, 25u);
  EXPECT_EQ(s.file_write, 26u);
  EXPECT_TRUE(s.suppressed);  // lived 5 s, mode 0

  // The process has gone: its record is a local copy and its segment space
  // free, whatever the segment holds there from now on.
  EXPECT_TRUE(item->local());
  _zv_tlv_type_struct h;
  ASSERT_TRUE(heap.seg.header(heap.seg.first(), &h));
  EXPECT_EQ(h.type, static_cast<uint64_t>(ZV_TLV_EMPTY));
  ASSERT_TRUE(w.add_proc({.pid = 71, .stime = old_start, .name = "intruder"}));
  ProcessSnapshot again;
  ASSERT_TRUE(item->populate(again));
  EXPECT_EQ(again.pid, 70u);
  EXPECT_EQ(again.name, "server");
}

TEST(ProcTree, ShortLivedProcessesBySlpAggregation) {
  const int32_t saved = zv_config.aggregation_mode;
  struct Case {
    int mode;
    uint64_t lived_s;
    bool suppressed;
  };
  const Case cases[] = {{0, 30, true}, {1, 30, false}, {2, 30, true}, {0, 81, false}, {2, 81, false}};
  int32_t pid = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.lived_s));
    zv_config.aggregation_mode = c.mode;
    HeapSegment heap(64 * 1024);
    ShmTestWriter w(heap.seg);
    const uint64_t start = 13000000000000000ULL;
    ASSERT_TRUE(w.add_proc({.pid = ++pid, .stime = start, .name = "short",
                            .exittime = start + c.lived_s * 1000000ULL}));
    ProcTree tree(&heap.seg);
    tree.build();
    ProcessSnapshot s;
    ASSERT_TRUE(tree.find(zv_proc_key(pid, start))->populate(s));
    EXPECT_EQ(s.suppressed, c.suppressed);
  }
  zv_config.aggregation_mode = saved;
}

TEST(ProcTree, NoSegmentGivesAnEmptyTree) {
  TlvSegment unbound;
  ProcTree tree(&unbound);
  tree.build();
  EXPECT_EQ(tree.size(), 0u);
}

}  // namespace
