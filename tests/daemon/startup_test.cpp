// brivexd's command line and lifecycle, run as its users run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/sandbox.h"

namespace {

using std::chrono::seconds;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_SANDBOX(); }
};

TEST_F(StartupTest, HelpTextByteForByteAndExitOne) {
  Sandbox box;
  const std::string want = ReadFile(SourcePath("tests/daemon/data/help.txt"));
  for (const char* option : {"-h", "--help"}) {
    SCOPED_TRACE(option);
    Sandbox::Result r = box.Run({option});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, want);
  }
}

TEST_F(StartupTest, OneShotOptionsExitWithTheirStatusAndMessages) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // exact standard output
    const char* err;  // exact standard error
  } cases[] = {
      {{"-V"}, 0,
       "Zentrova Agent Version 0.182.0 Build 98a03621 (Package: brivexd )\n"
       "Copyright (c) Zentrova. All rights reserved.\n",
       ""},
      {{"-a", "-p"}, 1, "", "Invalid set of options. 'a' can not appear with 'p'.\n"},
      {{"-t", "-x", "system"}, 1, "", "Invalid set of options. 't' can not appear with 'x'.\n"},
      {{"-x", "foo"}, 1, "",
       "foo is an invalid argument value for -x.  Expected 'system' or 'process'.\n"},
      {{"-x", "PROCESS"}, 0, "", ""},
      {{"-c", "any-container"}, 0, "", ""},
      {{"-e", "1234"}, 0, "", ""},
      {{"-f", "1"}, 0, "", ""},
      {{"-g", "x"}, 1, "", "g is only a valid argument on 64-bit linux.\n"},
      {{"-i", "12"}, 1, "", "i is not a valid argument on Solaris. \n"},
      {{"-c", std::string(5000, 'c')}, 0, "", ""},
  };
  Sandbox box;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1].substr(0, 20) : ""));
    Sandbox::Result r = box.Run(box.AgentArgs(c.args));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(StartupTest, UnknownOptionNamesProgramAndFirstArgument) {
  Sandbox box;
  Sandbox::Result r = box.Run({"-z", "more"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid option"), std::string::npos);
  EXPECT_NE(r.err.find(BrivexdPath() + " -z\n"), std::string::npos);
}

TEST_F(StartupTest, PidOptionWithoutARunningAgent) {
  const struct {
    const char* name;
    const char* pid_file;  // nullptr: no file
  } cases[] = {
      {"no pid file", nullptr},
      {"garbage", "not a pid\n"},
      {"empty", ""},
      {"binary", std::string("\x01\xff\x00\x17", 4).c_str()},
      {"stale", "999999999\n"},
      {"foreign live process", "1\n"},  // pid 1 is never brivexd
      {"negative", "-5\n"},
  };
  Sandbox box;
  mkdir(box.pid_dir().c_str(), 0775);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = box.pid_dir() + "/brivexd.pid";
    unlink(file.c_str());
    if (c.pid_file) std::ofstream(file) << c.pid_file;
    Sandbox::Result r = box.Run(box.AgentArgs({"-p"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.pid_file) {
      EXPECT_TRUE(Exists(file)) << "a stale file is left alone";
    }
  }
}

TEST_F(StartupTest, ForegroundAgentBannerPidFileSecondInstanceAndSigterm) {
  Sandbox box;
  pid_t pid = box.Start(box.AgentArgs({"-D"}));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return box.PidFromFile() == pid; }, seconds(10)));
  const std::string banner = "Zentrova Agent Started -- Agent Version 0.182.0 98a03621 (Package: "
                             "brivexd, pid: " + std::to_string(pid) + ")";
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] { return box.StartedOut().find(banner) != std::string::npos; }, seconds(10)))
      << box.StartedOut();
  EXPECT_TRUE(Sandbox::WaitFor([&] { return Contains(box.SyslogLines(), banner); }, seconds(10)));
  EXPECT_EQ(ReadFile(box.pid_dir() + "/brivexd.pid"), std::to_string(pid) + "\n");

  // -p finds it; a second instance refuses to start.
  Sandbox::Result p = box.Run(box.AgentArgs({"-p"}));
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, std::to_string(pid) + "\n");
  Sandbox::Result second = box.Run(box.AgentArgs({"-D"}));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "brivexd is already running, pid " + std::to_string(pid) + "\n");

  // No collector: the retry line once, at error level.
  EXPECT_TRUE(Sandbox::WaitFor(
      [&] { return box.StartedOut().find("could not retrieve a Collector ID") != std::string::npos; },
      seconds(10)));

  Sandbox::Result r = box.Stop(pid, SIGTERM);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Zentrova Agent Exiting"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[ ERR] process signal 15"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(box.pid_dir() + "/brivexd.pid"));
  EXPECT_TRUE(Contains(box.SyslogLines(), "Zentrova Agent Exiting"));
}

TEST_F(StartupTest, SighupIsLoggedAndIgnored) {
  Sandbox box;
  pid_t pid = box.Start(box.AgentArgs({"-D"}));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return box.PidFromFile() == pid; }, seconds(10)));
  kill(pid, SIGHUP);
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] { return box.StartedOut().find("process signal 1\n") != std::string::npos; }, seconds(10)));
  EXPECT_EQ(kill(pid, 0), 0) << "still running";
  EXPECT_EQ(box.Stop(pid, SIGINT).status, 0);
}

TEST_F(StartupTest, QuietRunsInTheForegroundWithoutAnyOutput) {
  Sandbox box;
  pid_t pid = box.Start(box.AgentArgs({"-q"}));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return box.PidFromFile() == pid; }, seconds(10)));
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] { return Contains(box.SyslogLines(), "Zentrova Agent Started"); }, seconds(10)));
  Sandbox::Result r = box.Stop(pid, SIGTERM);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(StartupTest, DebugStaysInTheForegroundAndLogsToTheConsole) {
  Sandbox box;
  pid_t pid = box.Start(box.AgentArgs({"-d3"}));
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] { return box.StartedOut().find("Zentrova Agent Started") != std::string::npos; },
      seconds(10)));
  EXPECT_EQ(box.PidFromFile(), pid);
  Sandbox::Result r = box.Stop(pid, SIGTERM);
  EXPECT_EQ(r.status, 0);
  // Logged before the console is on: syslog only (info is below the
  // default threshold), so the console shows what follows the banner.
  EXPECT_NE(r.out.find("Zentrova Agent Exiting"), std::string::npos);
}

TEST_F(StartupTest, DaemonisesAndStopsThroughItsPidFile) {
  Sandbox box;
  Sandbox::Result parent = box.Run(box.AgentArgs({}), seconds(20));
  EXPECT_EQ(parent.status, 0);
  EXPECT_EQ(parent.out, "");
  pid_t pid = 0;
  ASSERT_TRUE(Sandbox::WaitFor([&] { return (pid = box.PidFromFile()) > 0; }, seconds(10)));
  EXPECT_TRUE(Sandbox::WaitFor(
      [&] { return Contains(box.SyslogLines(), "Zentrova Agent Started"); }, seconds(10)));
  Sandbox::Result r = box.Stop(pid, SIGTERM);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(Exists(box.pid_dir() + "/brivexd.pid"));
  EXPECT_TRUE(Contains(box.SyslogLines(), "Zentrova Agent Exiting"));
}

TEST_F(StartupTest, PidDirectoryThatCannotBeCreatedExitsThree) {
  Sandbox box;
  std::ofstream(box.root() + "/plain-file") << "x";
  Sandbox::Result r = box.Run({"-D", "--datadir=" + box.data_dir(),
                               "--piddir=" + box.root() + "/plain-file/pid"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("can't create: " + box.root() + "/plain-file/pid/brivexd.pid \n"),
            std::string::npos);
  EXPECT_NE(r.err.find("Unable to create pidfile, does the directory exist? You may need to "
                       "reinstall to rebuild this directory\n"),
            std::string::npos);
}

TEST_F(StartupTest, OverlongDirectoryValuesAreCutAt259Characters) {
  Sandbox box;
  std::string long_dir = box.root() + "/p";
  while (long_dir.size() < 400) long_dir += "/abcdefghijklmnopqrstuvwxyz";
  const std::vector<std::string> args = {"--datadir=" + box.data_dir(), "--piddir=" + long_dir};
  std::vector<std::string> start = args;
  start.insert(start.begin(), "-D");
  pid_t pid = box.Start(start);
  // Every path is composed in 259 characters: the pid file sits at the cut
  // path, where -p with the same option finds it again.
  const std::string cut = long_dir.substr(0, 259);
  ASSERT_TRUE(Sandbox::WaitFor([&] { return Exists(cut); }, seconds(10))) << box.StartedErr();
  std::vector<std::string> query = args;
  query.insert(query.begin(), "-p");
  Sandbox::Result p = box.Run(query);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, std::to_string(pid) + "\n");
  EXPECT_EQ(box.Stop(pid, SIGTERM).status, 0);
  EXPECT_FALSE(Exists(cut));
}

TEST_F(StartupTest, InstallationTestReportsAMissingLibrary) {
  Sandbox box;
  Sandbox::Result r = box.Run({"-t", "--libdir=" + box.root() + "/nolib"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Sandbox::WaitFor(
      [&] { return Contains(box.SyslogLines(), "dlopen failed - " + box.root() + "/nolib"); },
      seconds(5)));
}

}  // namespace
