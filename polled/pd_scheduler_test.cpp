#include "polled/pd_scheduler.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "polled/pd_results.h"
#include "polled/pd_run.h"
#include "polled/pd_test_support.h"
#include "polled/polled_data.h"

namespace {

using pdtest::Advance;
using pdtest::Logged;

std::mutex g_ran_mutex;
std::vector<std::string> g_ran;

PdRunOutcome FakeRun(const _pd_cmds_t& cmd, int) {
  {
    std::lock_guard<std::mutex> lock(g_ran_mutex);
    g_ran.push_back(cmd.name);
  }
  PdRunOutcome out;
  out.output = std::string("out-") + cmd.name;
  out.code = 0;
  return out;
}

std::vector<std::string> Ran() {
  std::lock_guard<std::mutex> lock(g_ran_mutex);
  return g_ran;
}

void Process(const std::string& commands) {
  std::string text = "{\"commands\": [" + commands + "]}";
  pd_config_process(text.data());
}

std::string Cmd(const char* name, const char* interval, const char* extra = "") {
  return std::string("{\"name\": \"") + name + "\", \"interval\": \"" + interval +
         "\", \"username\": \"root\", \"script\": \"x\"" + extra + "}";
}

// Results delivered now, as "name=value/code@group", in delivery order.
std::vector<std::string> Delivered() {
  std::vector<std::string> out;
  pd_results_t* chain = pd_results_get();
  for (pd_results_t* r = chain; r; r = r->next) {
    out.push_back(std::string(r->name) + "=" + r->value + "/" + std::to_string(r->code) + "@" +
                  std::to_string(r->groupid));
  }
  pd_results_free(chain);
  return out;
}

// Runs every queued command on "worker 0" at once.
int RunQueued() {
  int n = 0;
  while (pd_worker_step(0, 0)) ++n;
  return n;
}

class PdScheduler : public pdtest::PolledTest {
 protected:
  void SetUp() override {
    PolledTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_ran_mutex);
      g_ran.clear();
    }
    pd_scheduler_set_runner(FakeRun);
  }
};

// ---- Dispatch --------------------------------------------------------------------------------

TEST_F(PdScheduler, DueCommandsAreQueuedInRunListOrderAndRunOneAfterTheOther) {
  Process(Cmd("a", "0") + "," + Cmd("b", "0") + "," + Cmd("later", "10"));
  EXPECT_EQ(pd_scheduler_cycle(), 2u);
  const std::vector<std::string> queued = pd_scheduler_queued_names();
  EXPECT_EQ(queued, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(RunQueued(), 2);
  EXPECT_EQ(Ran(), queued);
}

TEST_F(PdScheduler, OneShotRunsOncePerConfiguration) {
  Process(Cmd("once", "0"));
  for (int i = 0; i < 5; ++i) {
    pd_scheduler_cycle();
    RunQueued();
    Advance(60000);
  }
  EXPECT_EQ(Ran(), std::vector<std::string>{"once"});
  // The same command in a new configuration runs again.
  Process(Cmd("once", "0"));
  pd_scheduler_cycle();
  RunQueued();
  EXPECT_EQ(Ran().size(), 2u);
}

TEST_F(PdScheduler, IntervalsAndCronRunOnTheirBoundariesAndAreRescheduled) {
  // 12:00:03.250: the 10 s commands are next due at 12:00:10.000, the
  // minute one at 12:01:00.
  Process(Cmd("every10", "10") + "," + Cmd("cron10", "*/10 * * * * *") + "," +
          Cmd("minute", "0 * * * * *"));
  std::vector<std::string> runs;
  for (int step = 0; step < 700; ++step) {  // to 12:01:13.250 in steps of 0.1 s
    pd_scheduler_cycle();
    RunQueued();
    for (const std::string& name : Ran()) runs.push_back(name + "@" + std::to_string(step));
    {
      std::lock_guard<std::mutex> lock(g_ran_mutex);
      g_ran.clear();
    }
    Advance(100);
  }
  // 12:00:10.000 is step 67.5: the first cycle at or after it is step 68,
  // then every 100 steps (10 s); the minute at 12:01:00.000 is step 567.5.
  std::vector<std::string> want;
  for (int s = 68; s < 700; s += 100) {
    want.push_back("every10@" + std::to_string(s));
    want.push_back("cron10@" + std::to_string(s));
    if (s == 568) want.push_back("minute@568");
  }
  std::sort(runs.begin(), runs.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(runs, want);
}

TEST_F(PdScheduler, ConfigurationWithoutCommandsKeepsTheScriptsRunning) {
  Process(Cmd("keep", "10"));
  pd_scheduler_cycle();
  Process("");  // "commands": [] is a configuration with no command: an empty list
  pd_config_process(const_cast<char*>("{}"));
  Advance(7000);
  pd_scheduler_cycle();
  RunQueued();
  EXPECT_EQ(Ran(), std::vector<std::string>{"keep"});
}

TEST_F(PdScheduler, NewConfigurationReplacesTheListAndOldCommandsDoNotReturn) {
  Process(Cmd("old", "0") + "," + Cmd("old-queued", "0"));
  pd_scheduler_cycle();
  ASSERT_EQ(pd_scheduler_queued_names().size(), 2u);
  // One old command runs, then a new configuration arrives while the other waits.
  ASSERT_TRUE(pd_worker_step(0, 0));
  Process(Cmd("new", "10"));
  pd_scheduler_cycle();  // new list in force
  RunQueued();           // the old queued one is skipped
  EXPECT_EQ(Ran().size(), 1u);
  Advance(7000);
  pd_scheduler_cycle();
  RunQueued();
  ASSERT_EQ(Ran().size(), 2u);
  EXPECT_EQ(Ran()[1], "new");
  pd_scheduler_cycle();
  EXPECT_EQ(pd_scheduler_next_due_ms(), pdtest::g_mono_ms + 9750u);
}

TEST_F(PdScheduler, EventCommandRunsNothingAndGivesCode2) {
  static int asked = 0;
  asked = 0;
  pd_set_jmx_bean_list_hook([] { ++asked; });
  Process(Cmd("beans", "0", ", \"event\": \"jmx_bean_list\"") + "," +
          Cmd("other", "0", ", \"event\": \"something\""));
  pd_scheduler_cycle();
  RunQueued();
  pd_set_jmx_bean_list_hook(nullptr);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(Ran().empty());
  std::vector<std::string> got = Delivered();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"beans=/2@0", "other=/2@0"}));
}

// ---- Results -------------------------------------------------------------------------------

TEST_F(PdScheduler, GroupIsDeliveredOnceAllItsCommandsHaveResults) {
  Process(Cmd("g1", "10", ", \"groupid\": \"7\"") + "," + Cmd("g2", "10", ", \"groupid\": \"7\"") +
          "," + Cmd("g3", "10", ", \"groupid\": \"7\"") + "," + Cmd("solo", "10"));
  timeval t {1709294410, 42};
  ASSERT_TRUE(pd_results_process("g1", 7, "1", 0, &t, 0, nullptr, false));
  ASSERT_TRUE(pd_results_process("solo", 0, "s", 0, &t, 0, nullptr, false));
  EXPECT_EQ(Delivered(), std::vector<std::string>{"solo=s/0@0"});
  ASSERT_TRUE(pd_results_process("g2", 7, "2", 0, &t, 0, nullptr, false));
  // g1 again before g3: a second node starts for it.
  ASSERT_TRUE(pd_results_process("g1", 7, "1b", 0, &t, 0, nullptr, false));
  EXPECT_EQ(Delivered(), std::vector<std::string>{});
  ASSERT_TRUE(pd_results_process("g3", 7, "3", 1, &t, 0, nullptr, false));
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"g3=3/1@7", "g2=2/0@7", "g1=1/0@7"}));
  EXPECT_EQ(pd_results_count(), 1u);  // g1's second result waits for its group
  EXPECT_FALSE(pd_results_process(nullptr, 0, "v", 0, &t, 0, nullptr, false));
  EXPECT_FALSE(pd_results_process("n", 0, nullptr, 0, &t, 0, nullptr, false));
  EXPECT_FALSE(pd_results_process("n", 0, "v", 0, nullptr, 0, nullptr, false));
}

TEST_F(PdScheduler, JmxResultsKeepTheirProcessAndMachineName) {
  timeval t {1709294410, 500000};
  ASSERT_TRUE(pd_results_add_jmx("heap", 0, "123", -1, t, 4242, "app.Main"));
  pd_results_t* chain = pd_results_get();
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->is_jmx, 1);
  EXPECT_EQ(chain->pid, 4242);
  EXPECT_STREQ(chain->vm_name, "app.Main");
  EXPECT_EQ(chain->code, -1);
  EXPECT_EQ(chain->start_usec, 500000);
  pd_results_free(chain);
}

// The delivery period of the results in force for a test, restored after.
class DeliveryPeriod {
 public:
  DeliveryPeriod(uint32_t collect_ms, uint32_t summary_ms)
      : collect_(zv_config.collect_period_ms), summary_(zv_config.summary_period_ms) {
    zv_config.collect_period_ms = collect_ms;
    zv_config.summary_period_ms = summary_ms;
  }
  ~DeliveryPeriod() {
    zv_config.collect_period_ms = collect_;
    zv_config.summary_period_ms = summary_;
  }

 private:
  uint32_t collect_, summary_;
};

std::string TenCommandsEvery10s() {
  std::string commands;
  for (int i = 0; i < 10; ++i) {
    commands += (i ? "," : "") + Cmd(("c" + std::to_string(i)).c_str(), "10");
  }
  return commands;
}

// Results of the ten commands in turn, valued "v<n>" from first.
void StoreResults(int first, int count) {
  const timeval t{1709294410, 0};
  for (int n = first; n < first + count; ++n) {
    const std::string name = "c" + std::to_string(n % 10);
    ASSERT_TRUE(pd_results_process(name.c_str(), 0, ("v" + std::to_string(n)).c_str(), 0, &t, 0,
                                   nullptr, false));
  }
}

// Whatever the byte bound, one summary period's results of the configured
// commands reach the summary: SummaryPeriod 3600 with ten commands every
// 10 s keeps all 3,600.
TEST_F(PdScheduler, UndeliveredResultsKeepOnePeriodOfTheConfiguredCommands) {
  const DeliveryPeriod period(20000, 3600000);
  const struct {
    const char* what;
    std::string commands;
    size_t max_bytes;  // 0: the default
    int results;
  } cases[] = {
      {"ten commands every 10 s, the default bound", TenCommandsEvery10s(), 0, 3600},
      {"the same within a bound of one byte", TenCommandsEvery10s(), 1, 3600},
      {"a cron every 10 s within a bound of one byte", Cmd("c0", "*/10 * * * * *"), 1, 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pd_results_cleanup();
    Process(c.commands);
    pd_results_set_max_bytes(c.max_bytes);
    StoreResults(0, c.results);
    EXPECT_EQ(pd_results_count(), static_cast<size_t>(c.results));
    EXPECT_EQ(Delivered().size(), static_cast<size_t>(c.results));
    EXPECT_FALSE(Logged("undelivered results dropped")) << pdtest::AllLines();
  }
}

// Beyond one period's results the oldest go once the bound is passed; the
// log tells how many, at most once a minute.
TEST_F(PdScheduler, UndeliveredResultsBeyondOnePeriodAreBoundByBytesOldestFirst) {
  const DeliveryPeriod period(20000, 3600000);
  Process(TenCommandsEvery10s());
  pd_results_set_max_bytes(1);
  StoreResults(0, 3700);
  const size_t kept = pd_results_count();
  EXPECT_GE(kept, 3600u);
  EXPECT_LT(kept, 3700u);
  std::vector<std::string> got = Delivered();
  EXPECT_EQ(std::count(got.begin(), got.end(), "c0=v0/0@0"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "c9=v3699/0@0"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "c0=v" + std::to_string(3700 - kept) + "/0@0"), 1);
  EXPECT_TRUE(Logged("polled data: 1 undelivered results dropped")) << pdtest::AllLines();

  // Without commands only the bytes count: three results of about 1000
  // bytes within a bound for three.
  Process("");
  pd_results_cleanup();
  pd_results_set_max_bytes(3 * (sizeof(pd_results_t) + 1000));
  const timeval t{1709294410, 0};
  std::string big(900, 'v');
  for (int i = 0; i < 5; ++i) pd_results_process("solo", 0, big.c_str(), 0, &t, 0, nullptr, false);
  EXPECT_EQ(pd_results_count(), 3u);
  EXPECT_LE(pd_results_bytes(), 3 * (sizeof(pd_results_t) + 1000));

  // Results waiting for their group go oldest first too, and the group
  // completes for the newest nodes only.
  pd_results_cleanup();
  const DeliveryPeriod no_summary(20000, 0);
  Process(Cmd("g1", "10", ", \"groupid\": \"9\"") + "," + Cmd("g2", "10", ", \"groupid\": \"9\""));
  pd_results_set_max_bytes(1);
  for (const char* v : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}) {
    ASSERT_TRUE(pd_results_process("g1", 9, v, 0, &t, 0, nullptr, false));
  }
  const size_t g1_kept = pd_results_count();
  EXPECT_LT(g1_kept, 10u);
  pd_results_set_max_bytes(0);
  for (int i = 0; i < 10; ++i) pd_results_process("g2", 9, "x", 0, &t, 0, nullptr, false);
  got = Delivered();
  EXPECT_EQ(static_cast<size_t>(std::count_if(got.begin(), got.end(),
                                              [](const std::string& r) { return r.rfind("g1=", 0) == 0; })),
            g1_kept);
  EXPECT_EQ(std::count(got.begin(), got.end(), "g1=a/0@9"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "g1=j/0@9"), 1);
}

// ---- Real runs -------------------------------------------------------------------------------

class PdRun : public pdtest::PolledTest {
 protected:
  void SetUp() override {
    PolledTest::SetUp();
    zv_time_set_clock_source(nullptr);  // real time: runs end on it
    char dir[] = "/var/tmp/polled_run_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    chmod(root_.c_str(), 0755);
    limits_.script_dir = root_ + "/pd_scripts";
    limits_.timeout_ms = 20000;
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    PolledTest::TearDown();
  }
  PdRunOutcome Run(const char* script, const char* shell = nullptr) {
    _pd_cmds_t cmd {};
    cmd.name = const_cast<char*>("t");
    cmd.script = const_cast<char*>(script);
    cmd.shell = const_cast<char*>(shell);
    return pd_run_command(cmd, 3, limits_, nullptr);
  }
  std::string root_;
  PdRunLimits limits_;
};

TEST_F(PdRun, OutputAndExitCodeOfScripts) {
  const struct {
    const char* script;
    const char* shell;
    std::string want;
    int code;
  } cases[] = {
      {"echo hi-$((6*7))", nullptr, "hi-42\n", 0},
      {"exit 3", nullptr, "", 3},
      {"echo out; echo err >&2; exit 255", nullptr, "out\nerr\n", 255},
      {"kill -9 $$", nullptr, "", 2},
      {"head -c 10000 /dev/zero | tr '\\0' x", nullptr, std::string(10000, 'x'), 0},
      // Through a script file: the text reaches the interpreter as written.
      {"a=$(echo sub)\nb=`echo tick`\necho \"$a $b\"\nexit 4\n", "/bin/sh", "sub tick\n", 4},
      {"print('py')", "/usr/bin/env python3", "py\n", 0},
      // A shell that runs the file itself: it must be executable.
      {"#!/bin/sh\necho direct\n", "/usr/bin/env", "direct\n", 0},
      {"#!/bin/sh\necho exec\n", "exec", "exec\n", 0},
      {"no-such-command-h16", nullptr, "", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    if (c.shell && strstr(c.shell, "python3") && system("command -v python3 >/dev/null") != 0) {
      continue;
    }
    PdRunOutcome out = Run(c.script, c.shell);
    if (c.code != 127) {
      EXPECT_EQ(out.output, c.want);
    }
    EXPECT_EQ(out.code, c.code);
    EXPECT_FALSE(out.timed_out);
  }
  // Every script file is gone; the directory is the agent's, 0711.
  struct stat st {};
  ASSERT_EQ(stat(limits_.script_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_TRUE(std::filesystem::is_empty(limits_.script_dir));
}

TEST_F(PdRun, ScriptFileIsPrivateWhileItRuns) {
  PdRunOutcome out = Run("stat -c '%a %U' \"$0\"; ls \"$(dirname \"$0\")\" | wc -l", "/bin/sh");
  EXPECT_EQ(out.output, "700 " + std::string(geteuid() == 0 ? "root" : getenv("USER") ? getenv("USER") : "") + "\n1\n");
}

TEST_F(PdRun, ScriptDirectoryThatIsALinkOrNotOursIsRefused) {
  std::filesystem::create_directory(root_ + "/elsewhere");
  std::filesystem::create_directory_symlink(root_ + "/elsewhere", limits_.script_dir);
  PdRunOutcome out = Run("echo x", "/bin/sh");
  EXPECT_EQ(out.code, 2);
  EXPECT_EQ(out.output, "");
  EXPECT_TRUE(Logged("is not a directory of the agent's own"));
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/elsewhere"));
}

TEST_F(PdRun, ChildStartsWithResetUmaskSignalsAndDescriptors) {
  mode_t old = umask(0);
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  signal(SIGUSR2, SIG_IGN);
  int leak = open("/dev/null", O_RDONLY);  // no close-on-exec
  PdRunOutcome out = Run("umask; grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd");
  close(leak);
  signal(SIGUSR2, SIG_DFL);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  umask(old);
  EXPECT_EQ(out.output,
            "0022\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n0\n1\n2\n3\n");
}

// Waits up to 20 s for pred.
template <typename Pred>
bool WaitFor(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The live (not zombie) processes whose process group is pgid.
int GroupMembers(pid_t pgid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid, pgrp;
    if (sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

TEST_F(PdRun, TimeOutEndsTheWholeProcessGroupWithCode2) {
  limits_.timeout_ms = 500;
  const std::string pidfile = root_ + "/pid";
  // A child that ignores SIGTERM, and one in the background.
  std::string script = "echo $$ > " + pidfile + "; (trap '' TERM; sleep 1000) & sleep 1000";
  PdRunOutcome out = Run(script.c_str());
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.code, 2);
  EXPECT_TRUE(Logged("polled data: t: time-out after 500 ms, process group"));
  std::ifstream in(pidfile);
  pid_t pgid = 0;
  in >> pgid;
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(WaitFor([&] { return GroupMembers(pgid) == 0; }));
}

TEST_F(PdRun, OutputPastTheCapIsReadAndDropped) {
  limits_.max_output = 1000;
  PdRunOutcome out = Run("head -c 300000 /dev/zero | tr '\\0' y; echo done >&2");
  EXPECT_EQ(out.output, std::string(1000, 'y'));
  EXPECT_EQ(out.code, 0);
  EXPECT_TRUE(out.output_cut);
  EXPECT_TRUE(Logged("polled data: t: output cut at 1000 bytes"));
}

// ---- Threads -------------------------------------------------------------------------------

class PdThreads : public PdRun {
 protected:
  void SetUp() override {
    PdRun::SetUp();
    snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s/data", root_.c_str());
    zv_config.pd_thread_count = 3;
    zv_config.pd_timeout_s = 30;
  }
  void TearDown() override {
    pd_stop();
    PdRun::TearDown();
  }
};

TEST_F(PdThreads, PoolRunsTheCommandsAndStopEndsWhatStillRuns) {
  const std::string pidfile = root_ + "/pid";
  pd_start();
  Process(std::string("{\"name\": \"one\", \"interval\": \"0\", \"username\": \"root\", \"script\": \"echo one\"},") +
          "{\"name\": \"sleeper\", \"interval\": \"0\", \"username\": \"root\", \"shell\": \"/bin/sh\", "
          "\"script\": \"echo $$ > " + pidfile + "; exec sleep 1000\"}");
  ASSERT_TRUE(WaitFor([&] { return pd_results_count() >= 1 && std::filesystem::exists(pidfile); }));
  std::vector<std::string> got = Delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "one=one\n/0@0");
  pid_t pgid = 0;
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream in(pidfile);
    return static_cast<bool>(in >> pgid);
  }));
  auto before = std::chrono::steady_clock::now();
  pd_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(GroupMembers(pgid), 0);
  EXPECT_TRUE(Logged("PolledData : primary thread started"));
  EXPECT_TRUE(Logged("PolledData : primary thread stopping"));
  EXPECT_TRUE(Logged("PolledData : worker thread start - 0x"));
  EXPECT_TRUE(Logged("PolledData : worker thread stop - 0x"));
  EXPECT_TRUE(Logged("PolledData : Execute (tid = 0x"));
  EXPECT_TRUE(Logged("PolledData : Result (tid = 0x"));
}

TEST_F(PdThreads, NewThreadCountReplacesThePoolAndRunsGoOn) {
  Process(std::string("{\"name\": \"tick\", \"interval\": \"1\", \"username\": \"root\", "
                      "\"script\": \"echo tick\"}"));
  pd_start();
  ASSERT_TRUE(WaitFor([] { return pd_results_count() >= 1; }));
  __atomic_store_n(&zv_config.pd_thread_count, 2, __ATOMIC_RELAXED);  // as a reload would
  auto starts = [] {
    std::lock_guard<std::mutex> lock(pdtest::g_lines_mutex);
    int n = 0;
    for (const std::string& l : pdtest::g_lines) n += l.find("worker thread start") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return starts() == 5; })) << pdtest::AllLines();
  pd_results_cleanup();
  ASSERT_TRUE(WaitFor([] { return pd_results_count() >= 2; }));
  std::vector<std::string> got = Delivered();
  for (const std::string& r : got) EXPECT_EQ(r, "tick=tick\n/0@0");
}

}  // namespace
