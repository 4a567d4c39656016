#include "base/logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<int, std::string>> g_syslog_lines;
int64_t g_now = 1000000;

void _capture(int priority, const char* message) { g_syslog_lines.emplace_back(priority, message); }
int64_t _clock() { return g_now; }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_syslog_lines.clear();
    g_now = 1000000;
    zv_log_set_syslog_sink(_capture);
    zv_log_set_clock(_clock);
    zv_log_reset_repeats();
    unsetenv("ZV_AGENT_LOG_LEVEL");
    zv_log_threshold_from_env();
    zv_log_set_console(false);
  }
  void TearDown() override {
    zv_log_set_archive(LogArchiveSettings{});
    zv_log_set_syslog_sink(nullptr);
    zv_log_set_clock(nullptr);
    unsetenv("ZV_AGENT_LOG_LEVEL");
    zv_log_threshold_from_env();
  }
};

TEST_F(LogTest, SyslogThresholdFollowsTheEnvironment) {
  const struct {
    const char* env;  // nullptr: unset
    std::vector<int> reaching;
  } cases[] = {
      {nullptr, {2}},
      {"1", {2}},
      {"2", {2, 3}},
      {"3", {2, 3, 4}},
      {"4", {2}},
      {"junk", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) setenv("ZV_AGENT_LOG_LEVEL", c.env, 1); else unsetenv("ZV_AGENT_LOG_LEVEL");
    zv_log_threshold_from_env();
    g_syslog_lines.clear();
    for (int level = 0; level <= 6; ++level) zv_log(level, 0, "level %d", level);
    std::vector<int> got;
    for (const auto& [priority, text] : g_syslog_lines) got.push_back(text.back() - '0');
    EXPECT_EQ(got, c.reaching);
  }
}

TEST_F(LogTest, PrioritiesFollowTheLevels) {
  setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
  zv_log_threshold_from_env();
  zv_log(2, 0, "e");
  zv_log(3, 0, "w");
  zv_log(4, 0, "i");
  ASSERT_EQ(g_syslog_lines.size(), 3u);
  EXPECT_EQ(g_syslog_lines[0].first, LOG_ERR);
  EXPECT_EQ(g_syslog_lines[1].first, LOG_WARNING);
  EXPECT_EQ(g_syslog_lines[2].first, LOG_INFO);
}

TEST_F(LogTest, RepeatsAreDroppedWithinTheInterval) {
  zv_log(2, 60, "disk full");
  zv_log(2, 60, "disk full");
  zv_log(2, 60, "net down");
  g_now += 59;
  zv_log(2, 60, "disk full");
  g_now += 1;
  zv_log(2, 60, "disk full");
  zv_log(2, 0, "disk full");  // 0 never suppresses
  std::vector<std::string> got;
  for (const auto& line : g_syslog_lines) got.push_back(line.second);
  EXPECT_EQ(got, (std::vector<std::string>{"disk full", "net down", "disk full", "disk full"}));
}

TEST_F(LogTest, CountedRepeatsAreDroppedAndTheirNumberFollowsTheNextLine) {
  zv_log_counted(2, 60, "sync failed");
  g_now += 10;
  zv_log_counted(2, 60, "sync failed");
  zv_log_counted(3, 60, "other");
  g_now += 10;
  zv_log_counted(2, 60, "sync failed");
  g_now += 40;
  zv_log_counted(2, 60, "sync failed");  // 60 s after the first: logged, with the count
  g_now += 60;
  zv_log_counted(2, 60, "sync failed");  // nothing dropped since: no count line
  zv_log_counted(2, 0, "sync failed");   // 0 never suppresses
  zv_log_counted(2, 0, "sync failed");
  std::vector<std::pair<int, std::string>> want = {
      {LOG_ERR, "sync failed"},
      {LOG_ERR, "sync failed"},
      {LOG_ERR, "last message repeated 2 times in 60 s"},
      {LOG_ERR, "sync failed"},
      {LOG_ERR, "sync failed"},
      {LOG_ERR, "sync failed"},
  };
  EXPECT_EQ(g_syslog_lines, want);
}

TEST_F(LogTest, FullRepeatTableLogsWithoutRecording) {
  for (int i = 0; i < 100; ++i) zv_log(2, 60, "message %d", i);
  g_syslog_lines.clear();
  zv_log(2, 60, "one more");
  zv_log(2, 60, "one more");
  zv_log(2, 60, "message 7");
  ASSERT_EQ(g_syslog_lines.size(), 2u);
  EXPECT_EQ(g_syslog_lines[0].second, "one more");
  EXPECT_EQ(g_syslog_lines[1].second, "one more");
}

std::atomic<int> g_counted{0};
void _count(int, const char*) { g_counted.fetch_add(1); }

TEST_F(LogTest, RepeatTableIsSafeUnderConcurrentCallers) {
  zv_log_set_syslog_sink(_count);
  g_counted = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) zv_log(2, 60, "repeated %d", i % 50);
    });
  }
  for (auto& t : threads) t.join();
  // The clock stands still: each of the 50 texts is logged exactly once.
  EXPECT_EQ(g_counted.load(), 50);
}

TEST_F(LogTest, LongMessagesAreCutAt1023Characters) {
  std::string text(5000, 'x');
  zv_log(2, 0, "%s", text.c_str());
  ASSERT_EQ(g_syslog_lines.size(), 1u);
  EXPECT_EQ(g_syslog_lines[0].second.size(), 1023u);
}

TEST_F(LogTest, ConsoleLinesCarryThePrefix) {
  zv_log_set_console(true);
  testing::internal::CaptureStdout();
  zv_log(1, 0, "a");
  zv_log(2, 0, "b");
  zv_log(3, 0, "c");
  zv_log(4, 0, "d");
  zv_log(5, 0, "e");
  zv_log(9, 0, "f");
  zv_write_log("banner %d", 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[ ERR] a\n[ ERR] b\n[WARN] c\n[INFO] d\n[ DBG] e\n[ DBG] f\nbanner 1\n");
}

TEST_F(LogTest, BannerAlwaysReachesSyslogAtInfo) {
  zv_write_log("Zentrova Agent Exiting");
  ASSERT_EQ(g_syslog_lines.size(), 1u);
  EXPECT_EQ(g_syslog_lines[0].first, LOG_INFO);
}

TEST_F(LogTest, PerrorCarriesTheSystemErrorText) {
  errno = ENOENT;
  zv_perror("validate_lib_wrap: fopen");
  EXPECT_TRUE(g_syslog_lines.empty());  // level 1 never reaches syslog
  zv_log_set_console(true);
  testing::internal::CaptureStdout();
  errno = ENOENT;
  zv_perror("validate_lib_wrap: fopen");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ ERR] validate_lib_wrap: fopen: No such file or directory\n");
}

// The archive, in a temporary directory.
class ArchiveTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    char tmpl[] = "/tmp/brivex-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    settings_.active = true;
    settings_.directory = dir_;
  }
  void TearDown() override {
    LogTest::TearDown();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
  LogArchiveSettings settings_;
};

TEST_F(ArchiveTest, LinesAreStampedAndNamedAfterUtcTime) {
  g_now = 1700000000;  // 2023-11-14 22:13:20 UTC
  const mode_t saved = umask(0);  // the agent runs with umask 0
  zv_log_set_archive(settings_);
  zv_log(3, 0, "first");
  umask(saved);
  settings_.time_stamp = false;
  zv_log_set_archive(settings_);
  zv_log(4, 0, "second");
  EXPECT_EQ(Files(), (std::vector<std::string>{"D14-H22-M13-S20"}));
  EXPECT_EQ(Read("D14-H22-M13-S20"), "D14-H22-M13-S20 [WARN]  first\n[INFO]  second\n");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "D14-H22-M13-S20").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST_F(ArchiveTest, LevelMaskAndFilterWordsSelectArchivedLines) {
  settings_.time_stamp = false;
  settings_.level_mask = 2 | 4;  // Warn and Info
  settings_.filter = "disk net";
  zv_log_set_archive(settings_);
  zv_log(2, 0, "disk error");        // level not archived, still reaches syslog
  zv_log(3, 0, "disk slow");
  zv_log(4, 0, "network up");
  zv_log(4, 0, "cpu busy");
  ASSERT_EQ(Files().size(), 1u);
  EXPECT_EQ(Read(Files()[0]), "[WARN]  disk slow\n[INFO]  network up\n");
  ASSERT_EQ(g_syslog_lines.size(), 1u);
  EXPECT_EQ(g_syslog_lines[0].second, "disk error");
}

// The archive directory is the agent's group's to write: whatever is
// planted under the name of the next archive file is replaced, never
// written through (and a FIFO cannot block the log).
TEST_F(ArchiveTest, PlantedEntriesAtTheFileNameAreReplacedNotWrittenThrough) {
  const std::string secret = dir_ + ".secret";
  const struct {
    const char* what;
    std::function<int(const std::string&)> plant;
  } cases[] = {
      {"a symbolic link", [&](const std::string& at) { return symlink(secret.c_str(), at.c_str()); }},
      {"a hard link", [&](const std::string& at) { return link(secret.c_str(), at.c_str()); }},
      {"a FIFO", [](const std::string& at) { return mkfifo(at.c_str(), 0666); }},
      {"another user's file",
       [](const std::string& at) {
         int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         if (fd < 0) return -1;
         close(fd);
         return geteuid() == 0 ? chown(at.c_str(), 65534, 65534) : 0;
       }},
  };
  settings_.time_stamp = false;
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_now = 1700000000 + 60 * row++;
    { std::ofstream(secret) << "root only\n"; }
    chmod(secret.c_str(), 0600);
    zv_log_set_archive(settings_);  // the next line starts a new file
    char stamp[32];
    time_t t = static_cast<time_t>(g_now);
    struct tm tm_utc;
    gmtime_r(&t, &tm_utc);
    strftime(stamp, sizeof stamp, "D%d-H%H-M%M-S%S", &tm_utc);
    ASSERT_EQ(c.plant(dir_ + stamp), 0);
    zv_log(3, 0, "line %d", row);
    EXPECT_EQ(Read(".secret"), "root only\n");
    struct stat st;
    ASSERT_EQ(lstat((dir_ + stamp).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(Read(stamp), "[WARN]  line " + std::to_string(row) + "\n");
  }
}

TEST_F(ArchiveTest, FullFilesRotateAndPackIntoTarArchivesKeepingTheNewest) {
  settings_.file_size = 1;  // every line fills a file
  settings_.archive_size = 2;
  settings_.archive_keep = 2;
  zv_log_set_archive(settings_);
  for (int i = 0; i < 8; ++i) {
    g_now = 1700000000 + i;
    zv_log(2, 0, "line %d", i);
  }
  // Eight files made four archives of two; the two oldest were removed.
  EXPECT_EQ(Files(), (std::vector<std::string>{"D14-H22-M13-S24--D14-H22-M13-S25.tar",
                                               "D14-H22-M13-S26--D14-H22-M13-S27.tar"}));
  std::string cmd = "tar -tf '" + dir_ + "D14-H22-M13-S26--D14-H22-M13-S27.tar' > '" + dir_ +
                    ".list'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(Read(".list"), "D14-H22-M13-S26\nD14-H22-M13-S27\n");
}

// Names planted in the group-writable archive directory are packed as
// they are: none reaches a shell, none is taken for an option of tar.
TEST_F(ArchiveTest, PlantedNamesArePackedAndNeverRunAsCommands) {
  const struct {
    const char* name;
  } kPlanted[] = {
      {"x;touch${IFS}INJECTED;"},
      {"$(touch${IFS}INJECTED)"},
      {"`touch INJECTED`"},
      {"--checkpoint-action=exec=touch INJECTED"},
      {"-Ipwn"},
  };
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);  // where a shell would have made INJECTED
  for (const auto& planted : kPlanted) {
    SCOPED_TRACE(planted.name);
    std::ofstream(dir_ + planted.name) << "planted\n";
    settings_.file_size = 1;
    settings_.archive_size = 1;
    settings_.archive_keep = 40;
    zv_log_set_archive(settings_);
    g_now = 1700000000;
    zv_log(2, 0, "rotate");
    EXPECT_FALSE(access((dir_ + "INJECTED").c_str(), F_OK) == 0);
    EXPECT_FALSE(access((std::string(cwd) + "/INJECTED").c_str(), F_OK) == 0);
    // Both the log file and the planted file went into the archive.
    std::vector<std::string> files = Files();
    ASSERT_EQ(files.size(), 1u) << testing::PrintToString(files);
    EXPECT_NE(files[0].find(".tar"), std::string::npos);
    std::string cmd = "tar -tf '" + dir_ + files[0] + "' > '" + dir_ + ".list'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_NE(Read(".list").find(planted.name), std::string::npos) << Read(".list");
    EXPECT_NE(Read(".list").find("D14-H22-M13-S20"), std::string::npos) << Read(".list");
    unlink((dir_ + files[0]).c_str());
  }
  ASSERT_EQ(chdir(cwd), 0);
}

// A link planted under the name the next archive will take is replaced,
// not written through.
TEST_F(ArchiveTest, LinkAtTheArchiveNameIsNotFollowed) {
  const std::string victim = dir_ + ".victim";
  std::ofstream(victim) << "root only\n";
  // The one file to pack is the log file the next message starts.
  g_now = 1700000000;
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "D14-H22-M13-S20--D14-H22-M13-S20.tar").c_str()), 0);
  settings_.file_size = 1;
  settings_.archive_size = 1;
  settings_.archive_keep = 40;  // the archive counter goes on from earlier tests
  zv_log_set_archive(settings_);
  zv_log(2, 0, "rotate");
  EXPECT_EQ(Read(".victim"), "root only\n");
  struct stat st;
  ASSERT_EQ(lstat((dir_ + "D14-H22-M13-S20--D14-H22-M13-S20.tar").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Files(), (std::vector<std::string>{"D14-H22-M13-S20--D14-H22-M13-S20.tar"}));
}

// A failing tar is reported with its arguments and exit code, and the
// files stay for the next rotation.
TEST_F(ArchiveTest, FailingTarIsReportedWithItsExitCode) {
  const char* saved_path = getenv("PATH");
  const std::string path = saved_path ? saved_path : "";
  const std::string bin = dir_ + ".bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  std::ofstream(bin + "/tar") << "#!/bin/sh\nexit 3\n";
  ASSERT_EQ(chmod((bin + "/tar").c_str(), 0755), 0);
  setenv("PATH", bin.c_str(), 1);
  settings_.file_size = 1;
  settings_.archive_size = 1;
  zv_log_set_archive(settings_);
  g_now = 1700000000;
  zv_log(2, 0, "rotate");
  setenv("PATH", path.c_str(), 1);
  bool reported = false;
  for (const auto& [priority, line] : g_syslog_lines) {
    reported = reported || (line.find("tar cmd: tar -cf - -C " + dir_ +
                                      " --remove-files -- D14-H22-M13-S20") == 0 &&
                            line.find("failed: return code: 3") != std::string::npos);
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(Read("D14-H22-M13-S20"), "D14-H22-M13-S20 [ ERR]  rotate\n");
}

TEST_F(ArchiveTest, UnopenableDirectoryReportsOnStandardError) {
  settings_.directory = dir_ + "missing/";
  zv_log_set_archive(settings_);
  testing::internal::CaptureStderr();
  zv_log(2, 0, "lost");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("LogCollection: cannot open file: " + dir_ + "missing/"), std::string::npos);
  ASSERT_EQ(g_syslog_lines.size(), 1u);  // still sent to syslog
}

}  // namespace
