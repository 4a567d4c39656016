// brivexd's command line and lifecycle, run as its users run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/sandbox.h"

namespace {

using std::chrono::seconds;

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
  // The classic text as it stands, then one line for every option with its
  // long form and argument.
  const std::string want = ReadFile(SourcePath("tests/daemon/data/help.txt")) +
                           ReadFile(SourcePath("tests/daemon/data/help_options.txt"));
  for (const char* option : {"-h", "--help"}) {
    SCOPED_TRACE(option);
    Sandbox::Result r = box.Run({option});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, want);
  }
  // Every long option of the parser has its line.
  for (const char* name : {"--all", "--diag", "--container", "--debug", "--library_off",
                           "--library_on", "--nodaemon", "--help", "--install", "--noinject",
                           "--pid", "--quiet", "--test", "--verbose", "--version", "--xml_dump",
                           "--datadir", "--logdir", "--libdir", "--piddir", "--no-lib",
                           "--del-lib"}) {
    EXPECT_NE(want.find(std::string(name)), std::string::npos) << name;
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
    bool present;
    std::string pid_file;
  } cases[] = {
      {"no pid file", false, ""},
      {"garbage", true, "not a pid\n"},
      {"empty", true, ""},
      {"binary", true, std::string("\x01\xff\x00\x17", 4)},
      {"stale", true, "999999999\n"},
      {"foreign live process", true, "1\n"},  // pid 1 is never brivexd
      {"negative", true, "-5\n"},
  };
  Sandbox box;
  mkdir(box.pid_dir().c_str(), 0775);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = box.pid_dir() + "/brivexd.pid";
    unlink(file.c_str());
    if (c.present) std::ofstream(file, std::ios::binary) << c.pid_file;
    Sandbox::Result r = box.Run(box.AgentArgs({"-p"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.present) {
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
  EXPECT_TRUE(Sandbox::WaitFor([&] { return box.PidFromFile() == pid; }, seconds(10)));
  Sandbox::Result r = box.Stop(pid, SIGTERM);
  EXPECT_EQ(r.status, 0);
  // The system information document comes first on standard output, then
  // the console log.
  EXPECT_EQ(r.out.rfind("{", 0), 0u) << r.out.substr(0, 200);
  EXPECT_NE(r.out.find("\"CollectorVersion\""), std::string::npos);
  EXPECT_NE(r.out.find("[INFO] config: NIPD"), std::string::npos);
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

// The pid directory is the agent's group's to write: a link planted as the
// pid file is replaced, never written through.
TEST_F(StartupTest, PidFileIsNeverWrittenThroughAPlantedLink) {
  Sandbox box;
  const std::string secret = box.root() + "/secret";
  std::ofstream(secret) << "root only\n";
  chmod(secret.c_str(), 0600);
  ASSERT_EQ(mkdir(box.pid_dir().c_str(), 0775), 0);
  ASSERT_EQ(symlink(secret.c_str(), (box.pid_dir() + "/brivexd.pid").c_str()), 0);
  pid_t pid = box.Start(box.AgentArgs({"-D"}));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return box.PidFromFile() == pid; }, seconds(10)))
      << box.StartedOut();
  struct stat st;
  ASSERT_EQ(lstat((box.pid_dir() + "/brivexd.pid").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(secret), "root only\n");
  EXPECT_EQ(box.Stop(pid, SIGTERM).status, 0);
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
  // Every path is composed in 259 characters: the pid file name, cut there,
  // is the cut directory itself, so the agent cannot create it and says so.
  const std::string cut = long_dir.substr(0, 259);
  Sandbox::Result r = box.Run({"-D", "--datadir=" + long_dir, "--logdir=" + long_dir,
                               "--libdir=" + long_dir, "--piddir=" + long_dir});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("can't create: " + cut + " \n"), std::string::npos) << r.err;
  // The other directory options are cut the same way and harm nothing.
  EXPECT_EQ(box.Run({"-x", "process", "--datadir=" + long_dir, "--libdir=" + long_dir}).status, 0);
}

TEST_F(StartupTest, InstallationTestReportsAMissingLibrary) {
  Sandbox box;
  Sandbox::Result r = box.Run({"-t", "--libdir=" + box.root() + "/nolib"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Sandbox::WaitFor(
      [&] { return Contains(box.SyslogLines(), "dlopen failed - " + box.root() + "/nolib"); },
      seconds(5)));
}

TEST_F(StartupTest, OutOfRangeSettingsAreCorrectedInTheConfigurationDump) {
  Sandbox box;
  box.WriteFile("etc/brivex/brivex.conf",
                "CollectPeriod 45\n"
                "MaxUploadSize 500\n"
                "SummaryPeriod 50\n"
                "Tenant 12.5\n"
                "URL http://collector.invalid/SaveData.py/save_data\n"
                "NIPD no\n");
  pid_t pid = box.Start(box.AgentArgs({"-D"}));
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] { return box.StartedOut().find("Network Timeout sec") != std::string::npos; },
      seconds(10)))
      << box.StartedOut();
  Sandbox::Result r = box.Stop(pid, SIGTERM);
  EXPECT_EQ(r.status, 0);
  for (const char* line : {
           "[WARN] Invalid collect period, 45\n",
           "[INFO] MaxUploadSize below 1KiB is not allowed, setting to min.\n",
           "[INFO] config: MaxUploadSize             1024\n",
           "[INFO] config: collect period ms         20000\n",
           "[INFO] config: summary period ms         0\n",  // 50 s is no multiple of 20 s
           "[INFO] config: NIPD                      False\n",
           "[INFO] config: BlockedPeerIP size        ",
           "[INFO] config: Network Timeout sec       ",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("http://"), std::string::npos) << "the upload URL became https";
}

// What a newcomer gets wrong in /etc/brivex, each named with its line and
// file, and the exit status that follows (-1: the agent runs on).
TEST_F(StartupTest, ConfigurationMistakesAreNamedAndRefusedWithExitTwo) {
  const std::string conf = "/etc/brivex/brivex.conf";
  const std::string key_file = "/etc/brivex/collector.key";
  const std::string no_tenant =
      "[ ERR] No Tenant is set in " + conf +
      ": 'linuxtest' is the built-in default, not a tenant. Set Tenant to the tenant id the "
      "collector gave (digits and '.' only).\n";
  const struct {
    const char* what;
    std::string conf;
    const char* key;  // collector.key, or nullptr for none
    int status;
    std::vector<std::string> lines;  // on standard output, in this order
  } cases[] = {
      {"a typo in Tenant",
       "Tennant 1\n",
       nullptr,
       2,
       {"[WARN] Unknown key 'Tennant' at line 1 of " + conf + " (did you mean 'Tenant'?)\n",
        no_tenant, "[ ERR] Tenant value of 'linuxtest' in " + conf + " is invalid.\n"}},
      {"a typo in URLfront",
       "Tenant 1\nURLfornt 127.0.0.1:9\n",
       nullptr,
       -1,
       {"[WARN] Unknown key 'URLfornt' at line 2 of " + conf + " (did you mean 'URLfront'?)\n"}},
      {"only comments",
       "# Tenant 1\n#URLfront 127.0.0.1:9\n",
       nullptr,
       2,
       {"[ ERR] Unable to read configuration file : " + conf + "\n",
        "[ ERR] No setting was found in " + conf +
            ": it holds only comments and blank lines, so the built-in defaults apply\n",
        no_tenant}},
      {"a collector key too short",
       "Tenant 1\n",
       "ABCDEFGHIJKLM\n",
       2,
       {"[ ERR] unable to read a collector key (15 printable characters) from " + key_file +
            ": it holds 13 characters\n",
        "[ ERR] Agent process is exiting: the collector key in " + key_file +
            " holds 13 characters; a collector key is one line of 15 printable characters.\n"}},
      {"a collector key with a blank line after it",
       "Tenant 1\n",
       "ABCDEFGHIJKLMN5\n\n",
       2,
       {"[ ERR] Agent process is exiting: the collector key in " + key_file +
        " holds 16 characters, not all of them printable; a collector key is one line of 15 "
        "printable characters.\n"}},
      {"a good collector key", "Tenant 1\n", "ABCDEFGHIJKLMN5\n", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.WriteFile("etc/brivex/brivex.conf", c.conf);
    if (c.key) box.WriteFile("etc/brivex/collector.key", c.key);
    pid_t pid = box.Start(box.AgentArgs({"-D"}));
    std::string out;
    if (c.status < 0) {
      EXPECT_TRUE(Sandbox::WaitFor(
          [&] { return box.StartedOut().find("config: NIPD") != std::string::npos; }, seconds(10)))
          << box.StartedOut();
      Sandbox::Result r = box.Stop(pid, SIGTERM);
      EXPECT_EQ(r.status, 0);
      out = r.out;
    } else {
      Sandbox::Result r = box.Wait(seconds(20));
      EXPECT_EQ(r.status, c.status);
      out = r.out;
      EXPECT_EQ(out.find("config: NIPD"), std::string::npos) << "no dump after a refusal";
      EXPECT_FALSE(Exists(box.pid_dir() + "/brivexd.pid"));
    }
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "in:\n" << out;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(out.find("ABCDEFGHIJKLM"), std::string::npos) << "the key itself is never logged";
  }
}

TEST_F(StartupTest, TenantCheck) {
  const struct {
    const char* tenant_line;
    int status;  // -1: keeps running
  } cases[] = {
      {"Tenant 12.5\n", -1},
      {"Tenant 12a\n", 2},
      {"", 2},  // the default tenant is letters
      {"Tenant 1234567890\n", 2},  // too long: the default replaces it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tenant_line);
    Sandbox box;
    box.WriteFile("etc/brivex/brivex.conf", std::string(c.tenant_line) + "CollectPeriod 20\n");
    pid_t pid = box.Start(box.AgentArgs({"-D"}));
    if (c.status < 0) {
      ASSERT_TRUE(Sandbox::WaitFor(
          [&] { return box.StartedOut().find("config: NIPD") != std::string::npos; }, seconds(10)))
          << box.StartedOut();
      EXPECT_EQ(box.Stop(pid, SIGTERM).status, 0);
      continue;
    }
    Sandbox::Result r = box.Wait(seconds(20));
    EXPECT_EQ(r.status, c.status);
    const size_t invalid = r.out.find("[ ERR] Tenant value of '");
    ASSERT_NE(invalid, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("' in /etc/brivex/brivex.conf is invalid.\n"
                         "[ ERR] Agent process is exiting.  Contact Zentrova support.\n",
                         invalid),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("config: NIPD"), std::string::npos) << "no dump after a bad tenant";
    if (strlen(c.tenant_line) > 12) {
      EXPECT_NE(r.out.find("[WARN] tenant name is too long using default name\n"), std::string::npos);
      EXPECT_NE(r.out.find("Tenant value of 'linuxtest'"), std::string::npos);
    }
    EXPECT_FALSE(Exists(box.pid_dir() + "/brivexd.pid"));
  }
}

}  // namespace
