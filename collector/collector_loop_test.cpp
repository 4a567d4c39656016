// The collector loop's passes, driven with fake clocks and operations over a
// real data directory in a temporary folder.
#include "collector/collector_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/logging.h"
#include "collector/upload.h"
#include "config/config.h"
#include "output/data_directory.h"
#include "output/upload_files.h"

namespace {

std::vector<std::string> g_log;
void _sink(int, const char* message) { g_log.emplace_back(message); }
int64_t g_log_now = 0;  // the log's clock where a test sets it
bool Logged(const std::string& text) {
  for (const std::string& l : g_log) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// An upload entry name for a Unix time ("brivex-%Y-%m-%d-H%H-M%M-S%S-US000000").
std::string NameAt(time_t t, const std::string& suffix = "") {
  struct tm fields;
  gmtime_r(&t, &fields);
  char text[64];
  strftime(text, sizeof text, "brivex-%Y-%m-%d-H%H-M%M-S%S-US000000", &fields);
  return text + suffix;
}

// Everything the loop did outside itself.
struct Fake {
  uint64_t mono = 1000;
  int64_t wall = 1'700'000'000;
  std::vector<uint64_t> sleeps;
  std::vector<std::string> uploaded;  // base names
  std::vector<int> pending;
  std::map<std::string, bool> fail;  // base name -> upload fails
  std::function<void(const std::string&)> on_upload;
  int64_t wall_per_upload = 0;
  std::vector<std::string> calls;  // other operations, in order
  std::string hostname = "host-a";
  bool expose = true;
  int do_config_result = 2;
  long do_collector_result = 304;
  int polled_result = 2;
  long fe_status = 200;
  std::string fe_path;
  std::vector<std::string> error_messages;
  std::vector<std::string> sent_content;  // what file requests read from their descriptor
  int disk_full_calls = 0;  // avail_disk_space answers false this many times

  ZvLoopOps ops() {
    ZvLoopOps o;
    o.monotonic_sec = [this] { return mono; };
    o.wall_sec = [this] { return wall; };
    o.sleep_ms = [this](uint64_t ms) { sleeps.push_back(ms); };
    o.process_signals = [this] { calls.push_back("signals"); };
    o.upload = [this](const char* path, const char* name, const char* value, int left) {
      std::string base = strrchr(path, '/') + 1;
      uploaded.push_back(base);
      pending.push_back(left);
      calls.push_back(std::string("upload ") + name + "=" + value);
      wall += wall_per_upload;
      if (on_upload) on_upload(base);
      return !fail[base];
    };
    o.upload_opened = [this](const char* path, const ZvOpenedFile& file, const char* name,
                             const char* value) {
      std::string content(file.size, '\0');
      ssize_t got = read(file.fd, content.data(), content.size());
      content.resize(got > 0 ? static_cast<size_t>(got) : 0);
      sent_content.push_back(content);
      std::string base = strrchr(path, '/') + 1;
      uploaded.push_back(base);
      pending.push_back(0);
      calls.push_back(std::string("upload ") + name + "=" + value);
      return !fail[base];
    };
    o.upload_error_message = [this](const char* m) { error_messages.emplace_back(m); };
    o.upload_init_file = [this] { calls.push_back("init"); };
    o.alive = [this] { calls.push_back("alive"); };
    o.post_time = [this] { calls.push_back("time"); };
    o.gethostname = [this](char* b, size_t n) {
      snprintf(b, n, "%s", hostname.c_str());
      return 0;
    };
    o.create_system_file = [this](bool r) { calls.push_back(r ? "sysfile refresh" : "sysfile"); };
    o.sysfile_expose = [this] { return expose; };
    o.do_config = [this](int kind) {
      calls.push_back("config " + std::to_string(kind));
      return do_config_result;
    };
    o.apply_agent_config = [this] { calls.push_back("apply config"); };
    o.do_collector = [this] {
      calls.push_back("version");
      return do_collector_result;
    };
    o.do_update = [this] { calls.push_back("update"); };
    o.get_polled_config = [this] {
      calls.push_back("pd");
      return polled_result;
    };
    o.apply_polled_config = [this] { calls.push_back("apply pd"); };
    o.restart_log_threads = [this] { calls.push_back("log threads"); };
    o.get_fe_path = [this] { return fe_status; };
    o.fe_path = [this] { return fe_path.c_str(); };
    o.reload_plugins = [this] {
      calls.push_back("plugins");
      return true;
    };
    o.upload_diag = [this] { calls.push_back("diag"); };
    o.avail_disk_space = [this] {
      if (disk_full_calls > 0) {
        --disk_full_calls;
        return false;
      }
      return true;
    };
    o.monitor_kstats = [this] { calls.push_back("kstats"); };
    return o;
  }
  bool called(const std::string& what) const {
    for (const std::string& c : calls) {
      if (c == what) return true;
    }
    return false;
  }
};

class CollectorLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brivex-loop-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ + "/data";
    keep_ = root_ + "/keep";
    mkdir(data_.c_str(), 0775);
    mkdir(keep_.c_str(), 0775);
    snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s", data_.c_str());
    zv_config.data_keep_dir[0] = '\0';
    zv_config.data_keep = 0;
    zv_config.upload_newest_first = false;
    zv_config.throttle_time = 0;
    zv_config.disk_space_prune_old = false;
    zv_config.disk_space_time_hours = 72;
    zv_config.upload_next = zv_config.upload_next_data = zv_config.upload_next_logs = 0;
    snprintf(zv_config.hostname, sizeof zv_config.hostname, "%s", "host-a");
    memset(g_server_cmds, 0, sizeof g_server_cmds);
    streamer_req_backoff = false;
    zv_data_directory_reset();
    zv_data_cache_init();
    g_log.clear();
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    zv_log_threshold_from_env();
    zv_log_reset_repeats();
    zv_log_set_syslog_sink(_sink);
  }
  void TearDown() override {
    zv_log_set_syslog_sink(nullptr);
    zv_log_set_clock(nullptr);
    zv_data_directory_reset();
    std::string rm = "rm -rf '" + root_ + "'";
    (void)!system(rm.c_str());
  }

  // A published data directory (with its main file) or a file.
  std::string Entry(const std::string& name, const std::string& dir = "") {
    std::string path = (dir.empty() ? data_ : dir) + "/" + name;
    if (name.find(".sys.") != std::string::npos || name.find(".bin") != std::string::npos) {
      std::ofstream(path) << "{}";
    } else {
      mkdir(path.c_str(), 0775);
      std::ofstream(path + "/datafile.json") << "{}";
    }
    return path;
  }
  std::vector<std::string> Names(int count, const std::string& suffix = "") {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(NameAt(1'699'990'000 + i * 20, suffix));
    return names;
  }

  std::string root_, data_, keep_;
  Fake fake_;
};

TEST(UploadOrder, OldestFirstOrSystemFilesFirstThenNewestFirst) {
  const std::vector<std::string> listed = {"brivex-1",     "brivex-2.sys.json", "brivex-3",
                                           "brivex-4.bin", "brivex-5.sys.json", "brivex-6"};
  std::vector<std::string> same = listed;
  zv_upload_order(same, false);
  EXPECT_EQ(same, listed);
  std::vector<std::string> newest = listed;
  zv_upload_order(newest, true);
  EXPECT_EQ(newest, (std::vector<std::string>{"brivex-2.sys.json", "brivex-5.sys.json", "brivex-6",
                                              "brivex-4.bin", "brivex-3", "brivex-1"}));
  std::vector<std::string> empty;
  zv_upload_order(empty, true);
  EXPECT_TRUE(empty.empty());
}

TEST(PruneChoice, AgeCountAndKeepExcess) {
  const int64_t now = 1'700'000'000;
  const struct {
    std::vector<std::string> names;
    size_t want;
  } cases[] = {
      {{NameAt(now - 73 * 3600), NameAt(now - 71 * 3600)}, 1},
      {{"brivex-0.sys.json", NameAt(now - 80 * 3600), NameAt(now - 73 * 3600)}, 2},
      {{NameAt(now - 72 * 3600 - 1800)}, 0},                    // 72 whole hours is not above 72
      {{NameAt(now - 71 * 3600), NameAt(now - 90 * 3600)}, 0},  // stops at the first young one
      {{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.empty() ? "empty" : c.names.back());
    EXPECT_EQ(zv_prune_age_count(c.names, now, 72), c.want);
  }
  EXPECT_EQ(zv_datakeep_excess(3, 3), 1u);
  EXPECT_EQ(zv_datakeep_excess(5, 3), 3u);
  EXPECT_EQ(zv_datakeep_excess(2, 3), 0u);
  EXPECT_EQ(zv_datakeep_excess(0, 0), 0u);
}

TEST(ScanDir, SortedFilteredAndMissingDirectoryLogged) {
  g_log.clear();
  zv_log_set_syslog_sink(_sink);
  std::vector<std::string> none = zv_scandir("/nonexistent-brivex-dir", _is_upfile);
  zv_log_set_syslog_sink(nullptr);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(Logged("/nonexistent-brivex-dir, path does not exist"));
  EXPECT_TRUE(zv_upload_file_filter("brivex-x"));
  EXPECT_FALSE(zv_upload_file_filter(".brivex-x"));
  EXPECT_FALSE(_is_upfile("zv-diag"));
}

TEST_F(CollectorLoopTest, PassSendsEveryEntryOnceInOrderAndRemovesThem) {
  for (bool newest : {false, true}) {
    SCOPED_TRACE(newest ? "newest first" : "oldest first");
    zv_config.upload_newest_first = newest;
    fake_.uploaded.clear();
    fake_.pending.clear();
    std::vector<std::string> names = Names(10);
    names[4] += ".sys.json";
    for (const std::string& n : names) Entry(n);
    Entry(".brivex-hidden");  // still being written: never listed
    g_new_upload_files = 7;
    CollectorLoop loop(fake_.ops());
    EXPECT_TRUE(loop.upload_pass());
    std::vector<std::string> want = names;
    zv_upload_order(want, newest);
    EXPECT_EQ(fake_.uploaded, want);
    EXPECT_EQ(fake_.pending.front(), 10);
    EXPECT_EQ(fake_.pending.back(), 1);
    EXPECT_EQ(g_new_upload_files, 0);
    for (const std::string& n : names) EXPECT_FALSE(Exists(data_ + "/" + n)) << n;
    // The last data directory is the data cache now.
    EXPECT_TRUE(Exists(data_ + "/.brivex-active/datafile.json"));
    EXPECT_TRUE(fake_.called("init"));
    EXPECT_EQ(loop.alive_next(), fake_.mono + 120);
    EXPECT_TRUE(fake_.sleeps.empty()) << "ThrottleTime 0";
    EXPECT_TRUE(Exists(data_ + "/.brivex-hidden"));
    unlink((data_ + "/.brivex-hidden/datafile.json").c_str());
    rmdir((data_ + "/.brivex-hidden").c_str());
  }
}

TEST_F(CollectorLoopTest, FailedThirdUploadStopsThePassAndPrunesOverBudget) {
  std::vector<std::string> names = Names(6);
  for (const std::string& n : names) Entry(n);
  fake_.fail[names[2]] = true;
  zv_config.disk_space_prune_old = true;
  fake_.disk_full_calls = 2;  // two deletions bring the directory within its budget
  CollectorLoop loop(fake_.ops());
  EXPECT_FALSE(loop.upload_pass());
  EXPECT_EQ(fake_.uploaded, (std::vector<std::string>{names[0], names[1], names[2]}));
  EXPECT_FALSE(fake_.called("init"));
  // names[2] failed and waits; pruning took the two oldest of what was left.
  EXPECT_FALSE(Exists(data_ + "/" + names[2]));
  EXPECT_FALSE(Exists(data_ + "/" + names[3]));
  EXPECT_TRUE(Exists(data_ + "/" + names[4]));
  EXPECT_TRUE(Exists(data_ + "/" + names[5]));
  EXPECT_TRUE(
      Logged("DiskSpacePruneOld - DiskSpace - removed old data - " + data_ + "/" + names[2]));
  // What is kept and when the next try is, on one line.
  EXPECT_TRUE(Logged("upload of " + names[2] + " failed: 4 items wait in " + data_ +
                     "; the next try is in 1 s"));

  // Without pruning a failed pass deletes nothing.
  zv_config.disk_space_prune_old = false;
  fake_.uploaded.clear();
  fake_.fail[names[4]] = true;
  fake_.disk_full_calls = 5;
  zv_config.upload_next = fake_.mono + 20;  // as a failed upload sets it
  fake_.on_upload = [&](const std::string&) { zv_config.upload_next = fake_.mono + 20; };
  EXPECT_FALSE(loop.upload_pass());
  EXPECT_TRUE(Exists(data_ + "/" + names[4]));
  EXPECT_TRUE(Exists(data_ + "/" + names[5]));
  EXPECT_TRUE(Logged("upload of " + names[4] + " failed: 2 items wait in " + data_ +
                     "; the next try is in 20 s"));
}

TEST_F(CollectorLoopTest, PruningByAgeKeepsYoungEntriesAndUnnamedOnes) {
  zv_config.disk_space_prune_old = true;
  fake_.wall = static_cast<int64_t>(time(nullptr));
  std::string old = NameAt(fake_.wall - 73 * 3600);
  std::string young = NameAt(fake_.wall - 71 * 3600);
  Entry(old);
  Entry(young);
  Entry("brivex-0.sys.json");
  CollectorLoop loop(fake_.ops());
  loop.prune();
  EXPECT_FALSE(Exists(data_ + "/" + old));
  EXPECT_TRUE(Exists(data_ + "/" + young));
  EXPECT_TRUE(Exists(data_ + "/brivex-0.sys.json"));
  EXPECT_TRUE(
      Logged("DiskSpacePruneOld - DiskSpaceTime - removed old data - " + data_ + "/" + old));
}

TEST_F(CollectorLoopTest, ThrottleBackoffCommandsAndTheTimeBoundEndAPass) {
  const struct {
    const char* name;
    uint64_t throttle;
    int64_t wall_per_upload;
    int set_flag;  // flag raised by the second answer, 0 none
    bool backoff;  // the second answer asks for a back-off
    size_t want_uploads;
  } cases[] = {
      {"throttle", 250, 0, 0, false, 5},
      {"back-off", 0, 0, 0, true, 2},
      {"system file command", 0, 0, kZvCmdSendSystemFile, false, 2},
      {"purge command", 0, 0, kZvCmdPurgeUploads, false, 2},
      {"29 seconds", 0, 10, 0, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rm = "rm -rf '" + data_ + "'/brivex-*";
    (void)!system(rm.c_str());
    std::vector<std::string> names = Names(5);
    for (const std::string& n : names) Entry(n);
    Fake fake;
    fake.wall_per_upload = c.wall_per_upload;
    fake.on_upload = [&](const std::string& base) {
      if (base != names[1]) return;
      if (c.set_flag) g_server_cmds[c.set_flag] = 1;
      if (c.backoff) streamer_req_backoff = true;
    };
    zv_config.throttle_time = c.throttle;
    memset(g_server_cmds, 0, sizeof g_server_cmds);
    g_log.clear();
    CollectorLoop loop(fake.ops());
    EXPECT_TRUE(loop.upload_pass()) << "ends as completed";
    EXPECT_EQ(fake.uploaded.size(), c.want_uploads);
    EXPECT_FALSE(streamer_req_backoff);
    if (c.throttle) {
      EXPECT_EQ(fake.sleeps, std::vector<uint64_t>(4, c.throttle));
    }
    if (c.wall_per_upload) {
      EXPECT_TRUE(Logged("we spent more than 30 secs here - 1700000000 1700000030"));
    }
  }
  zv_config.throttle_time = 0;
}

TEST_F(CollectorLoopTest, DeadlinesHoldBackDataOrLogEntries) {
  std::string data = Entry(NameAt(1'699'990'000));
  std::string log = Entry(NameAt(1'699'990'001, ".bin"));
  std::string sys = Entry(NameAt(1'699'990'002, ".sys.json"));
  (void)data;
  (void)log;
  (void)sys;
  zv_config.upload_next_data = fake_.mono + 600;
  CollectorLoop loop(fake_.ops());
  EXPECT_TRUE(loop.upload_pass());
  EXPECT_EQ(fake_.uploaded, (std::vector<std::string>{NameAt(1'699'990'001, ".bin")}));
  fake_.uploaded.clear();
  zv_config.upload_next_data = 0;
  zv_config.upload_next_logs = fake_.mono + 1;
  Entry(NameAt(1'699'990'003, ".bin"));
  EXPECT_TRUE(loop.upload_pass());
  EXPECT_EQ(fake_.uploaded.size(), 2u);
  EXPECT_TRUE(Exists(data_ + "/" + NameAt(1'699'990'003, ".bin")));
  zv_config.upload_next_logs = 0;
}

// A collector that makes the agent wait (a 503 with the longest
// Retry-After, a data back-off) does not stop pruning: the producers go on
// writing while nothing goes out.
TEST_F(CollectorLoopTest, PruningGoesOnWhileUploadsWait) {
  const struct {
    const char* name;
    bool pass_due;  // false: upload_next in the future; true: data back-off
  } cases[] = {
      {"no pass before upload_next", false},
      {"data entries held back", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rm = "rm -rf '" + data_ + "' && mkdir '" + data_ + "'";
    ASSERT_EQ(system(rm.c_str()), 0);
    std::vector<std::string> names = Names(4);
    for (const std::string& n : names) Entry(n);
    Fake fake;
    zv_config.disk_space_prune_old = true;
    if (c.pass_due) {
      zv_config.upload_next_data = fake.mono + kZvRetryAfterMaxSec;
    } else {
      zv_config.upload_next = fake.mono + kZvRetryAfterMaxSec;
    }
    fake.disk_full_calls = 2;  // two deletions bring the directory within its budget
    CollectorLoop loop(fake.ops());
    loop.run_pass();
    EXPECT_TRUE(fake.uploaded.empty());
    EXPECT_FALSE(Exists(data_ + "/" + names[0]));
    EXPECT_FALSE(Exists(data_ + "/" + names[1]));
    EXPECT_TRUE(Exists(data_ + "/" + names[2]));
    // At most every 20 seconds while the wait lasts.
    fake.disk_full_calls = 1;
    fake.mono += 19;
    loop.run_pass();
    EXPECT_TRUE(Exists(data_ + "/" + names[2]));
    fake.mono += 1;
    loop.run_pass();
    EXPECT_FALSE(Exists(data_ + "/" + names[2]));
    EXPECT_TRUE(Exists(data_ + "/" + names[3]));
    EXPECT_TRUE(fake.uploaded.empty());
    zv_config.upload_next = zv_config.upload_next_data = 0;
    zv_config.disk_space_prune_old = false;
  }
}

TEST_F(CollectorLoopTest, DataKeepMovesEntriesAndKeepsTheNewestCount) {
  snprintf(zv_config.data_keep_dir, sizeof zv_config.data_keep_dir, "%s", keep_.c_str());
  zv_config.data_keep = 3;
  std::vector<std::string> kept = Names(3);
  for (const std::string& n : kept) Entry(n, keep_);
  std::string fresh = NameAt(1'700'000'000);
  std::string file = NameAt(1'700'000'001, ".sys.json");
  Entry(fresh);
  Entry(file);
  CollectorLoop loop(fake_.ops());
  EXPECT_TRUE(loop.upload_pass());
  EXPECT_FALSE(Exists(keep_ + "/" + kept[0]));
  EXPECT_FALSE(Exists(keep_ + "/" + kept[1]));
  EXPECT_TRUE(Exists(keep_ + "/" + kept[2]));
  EXPECT_TRUE(Exists(keep_ + "/" + fresh + "/datafile.json"));
  EXPECT_TRUE(Exists(keep_ + "/" + file));
  EXPECT_FALSE(Exists(data_ + "/" + fresh));
  EXPECT_FALSE(Exists(data_ + "/" + file));
  EXPECT_TRUE(Logged("Moving to: " + keep_ + "/" + fresh));
  // On one file system a failed rename is an error.
  EXPECT_FALSE(_datakeep_move_file("brivex-missing", keep_.c_str(), false));
  EXPECT_TRUE(Logged("rename failed, -1, 2"));
  EXPECT_TRUE(Logged("rename failed from " + data_ + "/brivex-missing to " + keep_ + "/brivex-missing"));

  // DataKeep set by a command while no DataKeepDir was configured: removed.
  zv_config.data_keep_dir[0] = '\0';
  std::string another = NameAt(1'700'000'100);
  Entry(another);
  EXPECT_TRUE(loop.upload_pass());
  EXPECT_FALSE(Exists(data_ + "/" + another));
  EXPECT_FALSE(Exists(keep_ + "/" + another));

  // A keep directory that cannot take it: the entry still goes, never twice.
  snprintf(zv_config.data_keep_dir, sizeof zv_config.data_keep_dir, "%s", "/nonexistent-keep");
  std::string third = NameAt(1'700'000'200);
  Entry(third);
  EXPECT_TRUE(loop.upload_pass());
  EXPECT_FALSE(Exists(data_ + "/" + third));
  zv_config.data_keep = 0;
}

TEST_F(CollectorLoopTest, DataKeepAcrossFileSystemsCopiesThenDeletesTheSource) {
  char tmpl[] = "/dev/shm/brivex-loop-keep-XXXXXX";
  if (!mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm here";
  const std::string keep = tmpl;
  struct stat a, b;
  if (stat(keep.c_str(), &a) != 0 || stat(data_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    rmdir(keep.c_str());
    GTEST_SKIP() << "/dev/shm is on the data directory's file system";
  }
  const std::string dir = NameAt(1'700'000'000);
  const std::string file = NameAt(1'700'000'001, ".sys.json");
  Entry(dir);
  Entry(file);
  EXPECT_TRUE(_datakeep_move_file(dir.c_str(), keep.c_str(), true));
  EXPECT_TRUE(_datakeep_move_file(file.c_str(), keep.c_str(), false));
  // Expected across file systems: no rename failure is reported.
  EXPECT_FALSE(Logged("rename failed"));
  EXPECT_TRUE(Exists(keep + "/" + dir + "/datafile.json"));
  EXPECT_TRUE(Exists(keep + "/" + file));
  EXPECT_FALSE(Exists(data_ + "/" + dir));
  EXPECT_FALSE(Exists(data_ + "/" + file));
  // The data cache holds a copy of the last kept entry.
  EXPECT_TRUE(Exists(data_ + "/.brivex-active"));
  // Any other rename failure keeps nothing: the caller removes the entry.
  const std::string missing = NameAt(1'700'000'002);
  EXPECT_FALSE(_datakeep_move_file(missing.c_str(), keep.c_str(), false));
  EXPECT_TRUE(Logged("copy failed from " + data_ + "/" + missing));
  std::string rm = "rm -rf '" + keep + "'";
  (void)!system(rm.c_str());
}

// The re-send copy of the system file is kept after its upload while a
// link planted in the keep directory under its name points at a root-only
// file: the file keeps its content, the keep directory gets the copy. On
// the same file system (rename) and across file systems (copy).
TEST_F(CollectorLoopTest, KeptCopyNeverWritesThroughAPlantedLink) {
  const std::string secret = root_ + "/secret";
  std::ofstream(secret) << "root only";
  chmod(secret.c_str(), 0600);
  char tmpl[] = "/dev/shm/brivex-loop-keep-XXXXXX";
  const std::string other_fs = mkdtemp(tmpl) ? tmpl : "";
  for (const std::string& keep : {keep_, other_fs}) {
    if (keep.empty()) continue;
    SCOPED_TRACE(keep);
    snprintf(zv_config.data_keep_dir, sizeof zv_config.data_keep_dir, "%s", keep.c_str());
    zv_config.data_keep = 10;
    ASSERT_EQ(symlink(secret.c_str(), (keep + "/brivex-0.sys.json").c_str()), 0);
    std::ofstream(data_ + "/brivex-0.sys.json") << "{\"SystemFile\":1}";
    CollectorLoop loop(fake_.ops());
    EXPECT_TRUE(loop.upload_pass());
    EXPECT_EQ(ReadFile(secret), "root only");
    struct stat st;
    ASSERT_EQ(lstat((keep + "/brivex-0.sys.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(keep + "/brivex-0.sys.json"), "{\"SystemFile\":1}");
    EXPECT_FALSE(Exists(data_ + "/brivex-0.sys.json"));
  }
  if (!other_fs.empty()) (void)!system(("rm -rf '" + other_fs + "'").c_str());
  zv_config.data_keep = 0;
}

// DataKeepDir under a world-writable sticky folder (as /tmp/brivex/data is)
// that a local user prepared first: nothing is kept there, the directory a
// link points at keeps its mode and stays empty, and the uploaded entry is
// removed as without keeping.
TEST_F(CollectorLoopTest, KeepDirectoryOthersPlantedIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's directory";
  const struct {
    const char* what;
    bool link;  // tmp/brivex is a link to the root-only directory, else another user's directory
    const char* reason;
  } cases[] = {
      {"a link to a root-only directory", true, "is a symbolic link in a directory others can write"},
      {"another user's directory", false, "is owned by uid 65534"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = root_ + "/case" + std::to_string(row++);
    const std::string tmp = base + "/tmp";
    const std::string secret = base + "/secret";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.c_str(), 0), 0);
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    if (c.link) {
      ASSERT_EQ(mkdir((secret + "/data").c_str(), 0700), 0);
      ASSERT_EQ(symlink(secret.c_str(), (tmp + "/brivex").c_str()), 0);
    } else {
      ASSERT_EQ(mkdir((tmp + "/brivex").c_str(), 0777), 0);
      ASSERT_EQ(mkdir((tmp + "/brivex/data").c_str(), 0777), 0);
      ASSERT_EQ(chown((tmp + "/brivex").c_str(), 65534, 65534), 0);
    }
    snprintf(zv_config.data_keep_dir, sizeof zv_config.data_keep_dir, "%s/brivex/data", tmp.c_str());
    zv_config.data_keep = 1;
    const std::string entry = NameAt(1'700'000'000 + row);
    Entry(entry);
    g_log.clear();
    CollectorLoop loop(fake_.ops());
    EXPECT_TRUE(loop.upload_pass());
    EXPECT_FALSE(Exists(data_ + "/" + entry));
    EXPECT_TRUE(Logged(std::string("not using directory ") + zv_config.data_keep_dir + ": " + tmp +
                       "/brivex " + c.reason));
    EXPECT_FALSE(Logged("Moving to"));
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_FALSE(Exists(tmp + "/brivex/data/" + entry));
    EXPECT_FALSE(Exists(secret + "/data/" + entry));
  }
  zv_config.data_keep = 0;
}

TEST_F(CollectorLoopTest, CommandsRunInOrderAndStayPendingUntilDone) {
  const struct {
    const char* name;
    int flag;
    int do_config;
    long version;
    int polled;
    bool expose;
    std::vector<std::string> want_calls;
    bool stays;
  } cases[] = {
      {"system file cached", kZvCmdSendSystemFile, 2, 304, 2, true, {"sysfile"}, false},
      {"system file no cache", kZvCmdSendSystemFile, 2, 304, 2, false, {"sysfile refresh"}, false},
      {"agent config new",
       kZvCmdGetAgentConfig,
       1,
       304,
       2,
       true,
       {"config 2", "apply config"},
       false},
      {"agent config failed", kZvCmdGetAgentConfig, 0, 304, 2, true, {"config 2"}, false},
      {"update 200", kZvCmdGetAgentUpdate, 2, 200, 2, true, {"version", "update"}, false},
      {"update 304", kZvCmdGetAgentUpdate, 2, 304, 2, true, {"version"}, false},
      {"update 500", kZvCmdGetAgentUpdate, 2, 500, 2, true, {"version"}, true},
      {"polled failed", kZvCmdGetPdConfig, 2, 304, 0, true, {"pd"}, true},
      {"polled new", kZvCmdGetPdConfig, 2, 304, 1, true, {"pd", "apply pd"}, false},
      {"polled same", kZvCmdGetPdConfig, 2, 304, 2, true, {"pd"}, false},
      {"log config new", kZvCmdGetLogConfig, 1, 304, 2, true, {"config 5", "log threads"}, false},
      {"log config same", kZvCmdGetLogConfig, 2, 304, 2, true, {"config 5"}, false},
      {"plugins", kZvCmdReloadPlugins, 2, 304, 2, true, {"plugins"}, false},
      {"diagnostic", kZvCmdSendDiagnostic, 2, 304, 2, true, {"diag"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake;
    fake.do_config_result = c.do_config;
    fake.do_collector_result = c.version;
    fake.polled_result = c.polled;
    fake.expose = c.expose;
    memset(g_server_cmds, 0, sizeof g_server_cmds);
    g_server_cmds[c.flag] = 1;
    CollectorLoop loop(fake.ops());
    loop.handle_commands();
    EXPECT_EQ(fake.calls, c.want_calls);
    EXPECT_EQ(g_server_cmds[c.flag] != 0, c.stays);
    if (c.stays) {  // retried on a later pass (a polled-data request 20 s later)
      fake.calls.clear();
      fake.mono += 20;
      loop.handle_commands();
      EXPECT_EQ(fake.calls, c.want_calls);
    }
  }
  // All at once: purge, diagnostic, then 1 to 8 in index order.
  Fake fake;
  for (int i = 1; i <= kZvCmdCount; ++i) g_server_cmds[i] = 1;
  fake.do_config_result = 2;
  fake.fe_status = 404;
  CollectorLoop loop(fake.ops());
  loop.handle_commands();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"diag", "sysfile", "config 2", "version", "pd",
                                                  "config 5", "plugins"}));
  for (int i = 1; i <= kZvCmdCount; ++i) EXPECT_EQ(g_server_cmds[i], 0) << i;
}

// With the collector away, the polled-data request waits 20 s after a
// failure and twice as long after each further one, up to 300 s; its log
// lines come at most once a minute, with the number dropped meanwhile.
TEST_F(CollectorLoopTest, FailedPolledDataRequestBacksOffAndItsLinesAreCounted) {
  Fake& fake = fake_;
  fake.polled_result = 0;
  g_server_cmds[kZvCmdGetPdConfig] = 1;
  CollectorLoop loop(fake.ops());
  const uint64_t t0 = fake.mono;
  zv_log_set_clock([] { return g_log_now; });
  std::vector<uint64_t> tries;
  for (uint64_t t = t0; t <= t0 + 1200; ++t) {
    fake.mono = t;
    g_log_now = static_cast<int64_t>(t);
    fake.calls.clear();
    loop.handle_commands();
    if (fake.called("pd")) tries.push_back(t - t0);
  }
  EXPECT_EQ(tries, (std::vector<uint64_t>{0, 20, 60, 140, 300, 600, 900, 1200}));
  EXPECT_EQ(g_server_cmds[kZvCmdGetPdConfig], 1) << "still asked for";

  std::vector<std::string> failed;
  for (const std::string& l : g_log) {
    if (l == "Failed to retrieve polled data configuration file." ||
        l.rfind("last message repeated", 0) == 0) {
      failed.push_back(l);
    }
  }
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "Failed to retrieve polled data configuration file.",
                        "Failed to retrieve polled data configuration file.",
                        "last message repeated 1 times in 60 s",
                        "Failed to retrieve polled data configuration file.",
                        "Failed to retrieve polled data configuration file.",
                        "Failed to retrieve polled data configuration file.",
                        "Failed to retrieve polled data configuration file.",
                        "Failed to retrieve polled data configuration file.",
                    }));
  EXPECT_TRUE(Logged("polled data: 3 requests failed in a row; the next in 80 s")) << [&] {
    std::string all;
    for (const std::string& l : g_log) all += l + "\n";
    return all;
  }();

  // An answer ends the back-off: the next request goes out at once.
  fake.polled_result = 2;
  fake.mono = t0 + 1500;
  loop.handle_commands();
  EXPECT_EQ(g_server_cmds[kZvCmdGetPdConfig], 0);
  fake.polled_result = 0;
  g_server_cmds[kZvCmdGetPdConfig] = 1;
  fake.calls.clear();
  fake.mono = t0 + 1501;
  loop.handle_commands();
  EXPECT_TRUE(fake.called("pd"));
  fake.calls.clear();
  fake.mono = t0 + 1520;
  loop.handle_commands();
  EXPECT_FALSE(fake.called("pd"));
  fake.mono = t0 + 1521;
  loop.handle_commands();
  EXPECT_TRUE(fake.called("pd"));
}

TEST_F(CollectorLoopTest, PurgeDeletesEveryWaitingEntryAndWritesASystemFile) {
  std::vector<std::string> names = Names(4);
  for (const std::string& n : names) Entry(n);
  g_server_cmds[kZvCmdPurgeUploads] = 1;
  CollectorLoop loop(fake_.ops());
  loop.handle_commands();
  for (const std::string& n : names) EXPECT_FALSE(Exists(data_ + "/" + n));
  EXPECT_TRUE(Exists(data_ + "/.brivex-active"));
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"sysfile"});
  EXPECT_EQ(g_server_cmds[kZvCmdPurgeUploads], 0);
  // Nothing to purge: no system file.
  fake_.calls.clear();
  g_server_cmds[kZvCmdPurgeUploads] = 1;
  loop.handle_commands();
  EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(CollectorLoopTest, FileRequestSendsTheFileOrReportsWhyNot) {
  std::string file = root_ + "/asked.txt";
  std::ofstream(file) << "x";
  // A FIFO whose name selects the log-data kind: opened blocking, it would
  // hold the loop until a writer came.
  std::string fifo = root_ + "/pipe.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  std::string link = root_ + "/link.txt";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  std::string big = root_ + "/big.bin";
  std::ofstream(big) << "";
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(kZvFileRequestMaxBytes) + 1), 0);
  std::string limit = root_ + "/limit.bin";
  std::ofstream(limit) << "";
  ASSERT_EQ(truncate(limit.c_str(), static_cast<off_t>(kZvFileRequestMaxBytes)), 0);
  const struct {
    const char* name;
    long status;
    std::string path;
    std::string want_upload;   // "" none
    std::string want_message;  // "" none
    std::string want_log;
  } cases[] = {
      {"regular file", 200, file, "asked.txt", "", ""},
      {"missing", 200, root_ + "/missing", "",
       "Can't open " + root_ + "/missing: No such file or directory",
       "Can't open " + root_ + "/missing"},
      {"directory", 200, root_, "", "Expected File. " + root_ + " is a directory.", ""},
      {"fifo", 200, fifo, "", "Expected File. " + fifo + " is not a regular file.", ""},
      {"device", 200, "/dev/null", "", "Expected File. /dev/null is not a regular file.", ""},
      {"link to a file", 200, link, "link.txt", "", ""},
      {"over the cap", 200, big, "",
       "Expected File. " + big + " is larger than 20971520 bytes.", ""},
      {"at the cap", 200, limit, "limit.bin", "", ""},
      {"not answered", 0, file, "", "", ""},
      {"refused", 404, file, "", "", ""},
  };
  for (const auto& c : cases) {
    for (int flag : {kZvCmdFileRequest, kZvCmdFileRequest2}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(flag));
      Fake fake;
      fake.fe_status = c.status;
      fake.fe_path = c.path;
      g_log.clear();
      g_server_cmds[flag] = 1;
      CollectorLoop loop(fake.ops());
      loop.handle_commands();
      EXPECT_EQ(g_server_cmds[flag], 0);
      if (c.want_upload.empty()) {
        EXPECT_TRUE(fake.uploaded.empty());
      } else {
        EXPECT_EQ(fake.uploaded, std::vector<std::string>{c.want_upload});
        EXPECT_EQ(fake.calls, std::vector<std::string>{"upload file_request=success"});
        EXPECT_EQ(fake.pending, std::vector<int>{0});
        ASSERT_EQ(fake.sent_content.size(), 1u);
        if (c.path == limit) {
          EXPECT_EQ(fake.sent_content[0].size(), kZvFileRequestMaxBytes);
        } else {
          EXPECT_EQ(fake.sent_content[0], "x");
        }
      }
      if (c.want_message.empty()) {
        EXPECT_TRUE(fake.error_messages.empty());
      } else {
        EXPECT_EQ(fake.error_messages, std::vector<std::string>{c.want_message});
      }
      if (!c.want_log.empty()) {
        EXPECT_TRUE(Logged(c.want_log));
      }
    }
  }
}

TEST_F(CollectorLoopTest, TimersOfThePass) {
  Fake& fake = fake_;
  CollectorLoop loop(fake.ops());
  const uint64_t t0 = fake.mono;
  EXPECT_EQ(loop.hostname_next(), t0 + 60);
  EXPECT_EQ(loop.alive_next(), t0 + 120);
  EXPECT_EQ(loop.clock_next(), t0 + 3600);

  // First pass: signals first, then at once an (empty, so incomplete) upload
  // pass; the sleep and the run-queue sample end it.
  loop.run_pass();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"signals", "kstats"}));
  EXPECT_EQ(fake.sleeps, std::vector<uint64_t>{1000});

  // Host name changed: stored and a system file written at t0 + 60.
  fake.hostname = "host-b";
  fake.mono = t0 + 59;
  fake.calls.clear();
  loop.run_pass();
  EXPECT_FALSE(fake.called("sysfile"));
  fake.mono = t0 + 60;
  loop.run_pass();
  EXPECT_TRUE(fake.called("sysfile"));
  EXPECT_STREQ(zv_config.hostname, "host-b");
  EXPECT_EQ(loop.hostname_next(), t0 + 120);

  // Keep-alive due at t0 + 120 unless an upload pass completed.
  fake.calls.clear();
  fake.mono = t0 + 121;
  loop.run_pass();
  EXPECT_TRUE(fake.called("alive"));
  EXPECT_EQ(loop.alive_next(), t0 + 241);
  Entry(NameAt(1'699'990'000));
  fake.mono = t0 + 200;
  loop.run_pass();
  EXPECT_EQ(loop.alive_next(), t0 + 320) << "pushed by a completed pass";

  // No upload pass before upload_next.
  Entry(NameAt(1'699'990'100));
  zv_config.upload_next = t0 + 500;
  fake.uploaded.clear();
  loop.run_pass();
  EXPECT_TRUE(fake.uploaded.empty());
  zv_config.upload_next = 0;

  // Clock report hourly.
  fake.calls.clear();
  fake.mono = t0 + 3600;
  loop.run_pass();
  EXPECT_TRUE(fake.called("time"));
  EXPECT_EQ(loop.clock_next(), t0 + 7200);
}

}  // namespace
