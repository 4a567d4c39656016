// The data files: upload item names and publishing, the caches, the clean-up
// of hidden items, the disk budget, the system information document, the
// system snapshot and the data collector's cycles and layouts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <mntent.h>
#include <regex.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/time_utils.h"
#include "config/config.h"
#include "data/data_collector_thread.h"
#include "data/snapshot_collector.h"
#include "data/system_file.h"
#include "os/os.h"
#include "os/proc_info.h"
#include "os/system_metrics.h"
#include "output/data_directory.h"
#include "output/disk_budget.h"
#include "output/json_out.h"
#include "output/json_test_support.h"
#include "output/upload_files.h"
#include "proc/shm_writer_test_support.h"
#include "tests/full_file_system.h"
#include "tests/host_addresses.h"
#include "util/json.h"

namespace fs = std::filesystem;
using json_test::ExpectStrictJson;
using json_test::LogCapture;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Gunzip(const std::string& path) {
  std::string text;
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return text;
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool Matches(const std::string& text, const char* pattern) {
  regex_t re;
  if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return ok;
}

// Member names of an object, in document order.
std::vector<std::string> Keys(JsonNode* object) {
  std::vector<std::string> keys;
  for (JsonNode* c = zv_json_first_child(object); c; c = c->next) keys.emplace_back(c->key ? c->key : "");
  return keys;
}

int Count(JsonNode* container) {
  int n = 0;
  for (JsonNode* c = zv_json_first_child(container); c; c = c->next) ++n;
  return n;
}

std::string Text(JsonNode* object, const char* key) {
  JsonNode* n = zv_json_find_member(object, key);
  return n && n->tag == JSON_STRING ? n->string_ : std::string("<missing>");
}

// A data directory of its own and a configuration for the data writers.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::string(BRIVEX_BINARY_DIR) + "/data_files_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ + "/data";
    ASSERT_EQ(mkdir(dir_.c_str(), 0775), 0);
    snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s", dir_.c_str());
    snprintf(zv_config.collector_id, sizeof zv_config.collector_id, "c-42");
    snprintf(zv_config.hostname, sizeof zv_config.hostname, "host \"one\"");
    snprintf(zv_config.tenant, sizeof zv_config.tenant, "t1");
    zv_config.collect_period_ms = 20000;
    zv_config.nipd_period_ms = 5000;
    zv_config.summary_period_ms = 0;
    zv_config.disk_space_prune_old = true;
    zv_config.disk_space_mb = 50;
    zv_config.disk_space_time_hours = 72;
    zv_config.compress_polled_data = true;
    zv_config.jvl = jvl_output_t{};
    zv_data_directory_reset();
  }
  void TearDown() override {
    zv_data_directory_reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Touch(const std::string& name, const std::string& text = "x") const {
    std::ofstream(Path(name)) << text;
  }
  std::string root_, dir_;
};

// ---- Names and publishing ------------------------------------------------------

TEST_F(DataDirTest, NamesCarryTimeAndMicroseconds) {
  const std::string d = dir_;
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}-H[0-9]{2}-M[0-9]{2}-S[0-9]{2}-US[0-9]{6}";
  const struct {
    const char* what;
    bool (*build)(char*);
    std::string pattern;
  } cases[] = {
      {"hidden", zv_buildHiddenFileName, "^" + d + "/\\.brivex-" + stamp + "$"},
      {"diag", zv_buildDiagFileName, "^" + d + "/brivex-" + stamp + "\\.diag$"},
      {"system", zv_buildSystemFileName, "^" + d + "/\\.brivex-" + stamp + "\\.sys\\.json$"},
      {"log", [](char* b) { return zv_buildLogDataFileName(b, -1); }, "^" + d + "/\\.brivex-" + stamp + "\\.bin$"},
      {"log 3", [](char* b) { return zv_buildLogDataFileName(b, 3); }, "^" + d + "/\\.brivex-" + stamp + "-3\\.bin$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[kZvPathSize] = {};
    ASSERT_TRUE(c.build(buffer));
    EXPECT_TRUE(Matches(buffer, c.pattern.c_str())) << buffer;
  }
  LogCapture log;
  EXPECT_FALSE(zv_buildHiddenFileName(nullptr));
  EXPECT_EQ(log.count("No storage for filename"), 1);
}

// Each name builder answers false rather than cut a name (a system file cut
// before ".sys.json" would be taken for a data directory and deleted
// unsent), and every name fits while the data directory is no longer than
// the configuration accepts.
TEST_F(DataDirTest, NamesThatWouldBeCutAreFailures) {
  const struct {
    const char* what;
    std::function<bool(char*)> build;
    size_t more;  // characters after the data directory
    const char* suffix;
  } builders[] = {
      {"hidden", zv_buildHiddenFileName, 40, ""},
      {"diag", zv_buildDiagFileName, 44, ".diag"},
      {"system", zv_buildSystemFileName, 49, ".sys.json"},
      {"log", [](char* b) { return zv_buildLogDataFileName(b, -1); }, 44, ".bin"},
      {"log 12345", [](char* b) { return zv_buildLogDataFileName(b, 12345); }, 50, "-12345.bin"},
      {"data directory", [](char* b) { return zv_build_data_file_path(b, kZvPathSize); }, 41, "/"},
  };
  for (size_t length : {kZvDataDirMax, kZvDataDirMax + 1, size_t{210}, size_t{211}, size_t{218},
                        size_t{219}, size_t{259}}) {
    std::string dir = root_ + "/";
    dir += std::string(length - dir.size(), 'd');
    snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s", dir.c_str());
    for (const auto& b : builders) {
      SCOPED_TRACE(std::string(b.what) + " in a data directory of " + std::to_string(length));
      char buffer[kZvPathSize + 16];
      memset(buffer, 0x7f, sizeof buffer);
      LogCapture log;
      const bool fits = length + b.more <= static_cast<size_t>(kZvPathSize - 1);
      EXPECT_EQ(b.build(buffer), fits);
      if (fits) {
        EXPECT_EQ(strlen(buffer), length + b.more);
        EXPECT_EQ(std::string(buffer).substr(strlen(buffer) - strlen(b.suffix)), b.suffix);
      } else {
        EXPECT_EQ(log.count("name longer than 259 characters in data directory " + dir), 1);
      }
      for (size_t i = kZvPathSize; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0x7f);
      if (length <= kZvDataDirMax) {
        EXPECT_TRUE(fits);
      }
    }
  }
  // Nothing was created under the long names.
  EXPECT_TRUE(List(dir_).empty());
}

TEST_F(DataDirTest, ExposeRenamesWithoutTheDot) {
  Touch(".brivex-a.sys.json", "{}");
  ASSERT_TRUE(zv_expose_upload_file(Path(".brivex-a.sys.json").c_str()));
  EXPECT_EQ(List(dir_), std::vector<std::string>{"brivex-a.sys.json"});

  // A directory given with its trailing "/".
  ASSERT_EQ(mkdir(Path(".brivex-d").c_str(), 0775), 0);
  ASSERT_TRUE(zv_expose_upload_file((Path(".brivex-d") + "/").c_str()));
  EXPECT_TRUE(fs::is_directory(Path("brivex-d")));

  LogCapture log;
  Touch("plain");
  EXPECT_FALSE(zv_expose_upload_file(Path("plain").c_str()));     // no marker
  EXPECT_FALSE(zv_expose_upload_file(Path(".brivex-gone").c_str()));  // rename fails
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(DataDirTest, ExposeUsesTheItemsOwnMarker) {
  // A data directory whose own path holds the marker.
  std::string odd = root_ + "/.brivex-odd";
  ASSERT_EQ(mkdir(odd.c_str(), 0775), 0);
  snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s", odd.c_str());
  std::ofstream(odd + "/.brivex-x.bin") << "1";
  ASSERT_TRUE(zv_expose_upload_file((odd + "/.brivex-x.bin").c_str()));
  EXPECT_EQ(List(odd), std::vector<std::string>{"brivex-x.bin"});
}

// ---- Clean-up ------------------------------------------------------------------------

TEST_F(DataDirTest, StartupCleanupRemovesHiddenItemsOnly) {
  ASSERT_EQ(mkdir(Path(".brivex-2024-01-01-H00-M00-S00-US000001").c_str(), 0775), 0);
  Touch(".brivex-2024-01-01-H00-M00-S00-US000001/datafile.json", "{\"half");
  Touch(".brivex-2024-01-01-H00-M00-S00-US000002.sys.json", "{");
  Touch(".brivex-2024-01-01-H00-M00-S00-US000003-1.bin");
  Touch(".brivex-active.sys.json", "{}");
  ASSERT_EQ(mkdir(Path(".brivex-active").c_str(), 0775), 0);  // cache not initialised yet
  ASSERT_EQ(mkdir(Path("brivex-2024-01-01-H00-M00-S00-US000004").c_str(), 0775), 0);
  Touch("foreign.txt");
  Touch(".hidden-foreign");

  zv_data_collect_cleanup(dir_.c_str());
  EXPECT_EQ(List(dir_), (std::vector<std::string>{".brivex-active.sys.json", ".hidden-foreign",
                                                  "brivex-2024-01-01-H00-M00-S00-US000004",
                                                  "foreign.txt"}));
}

TEST_F(DataDirTest, CollectorCleanupLeavesOtherProducersFiles) {
  zv_data_cache_init();
  ASSERT_TRUE(fs::is_directory(Path(".brivex-active")));
  ASSERT_EQ(mkdir(Path(".brivex-2024-01-01-H00-M00-S20-US000001").c_str(), 0775), 0);
  Touch(".brivex-2024-01-01-H00-M00-S20-US000002-1.bin");     // a log writer's
  Touch(".brivex-2024-01-01-H00-M00-S20-US000003.sys.json");  // the main thread's

  zv_data_collect_cleanup(dir_.c_str(), ZvCleanup::kDataDirs);
  EXPECT_EQ(List(dir_), (std::vector<std::string>{".brivex-2024-01-01-H00-M00-S20-US000002-1.bin",
                                                  ".brivex-2024-01-01-H00-M00-S20-US000003.sys.json",
                                                  ".brivex-active"}));
  // At start-up of a process whose cache is live the cache stays too.
  zv_data_collect_cleanup(dir_.c_str());
  EXPECT_EQ(List(dir_), std::vector<std::string>{".brivex-active"});
}

// ---- Caches --------------------------------------------------------------------------

TEST_F(DataDirTest, DataCacheTakesUploadedAndKeptEntries) {
  ASSERT_EQ(mkdir(Path("brivex-one").c_str(), 0775), 0);
  Touch("brivex-one/s_snap.jvl", "[0]");
  zv_data_cache_unlink_and_rename(Path("brivex-one").c_str());  // before init: nothing
  EXPECT_TRUE(fs::exists(Path("brivex-one")));

  zv_data_cache_init();
  zv_data_cache_unlink_and_rename(Path("brivex-one").c_str());
  EXPECT_FALSE(fs::exists(Path("brivex-one")));
  EXPECT_EQ(ReadFile(Path(".brivex-active/s_snap.jvl")), "[0]");

  std::string keep = root_ + "/keep";
  ASSERT_EQ(mkdir(keep.c_str(), 0775), 0);
  std::ofstream(keep + "/brivex-two.bin") << "log";
  zv_datafile_cache_datakeep((keep + "/brivex-two.bin").c_str());
  EXPECT_EQ(ReadFile(Path(".brivex-active")), "log");
}

TEST_F(DataDirTest, SystemFileCacheHoldsTheAcceptedFileAndIsResent) {
  Touch("brivex-a.sys.json", "{\"a\":1}");
  EXPECT_TRUE(zv_sysfile_cache_activate(Path("brivex-a.sys.json").c_str()));
  EXPECT_EQ(zv_data_cache_get_sysfile_name(), Path(".brivex-active.sys.json"));
  EXPECT_EQ(ReadFile(Path(".brivex-active.sys.json")), "{\"a\":1}");

  // The re-send copy never replaces the cache.
  Touch("brivex-0.sys.json", "{\"old\":1}");
  EXPECT_TRUE(zv_sysfile_cache_activate(Path("brivex-0.sys.json").c_str()));
  EXPECT_EQ(ReadFile(Path(".brivex-active.sys.json")), "{\"a\":1}");
  fs::remove(Path("brivex-0.sys.json"));

  ASSERT_TRUE(zv_sysfile_cache_expose());
  EXPECT_EQ(ReadFile(Path("brivex-0.sys.json")), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(Path(".brivex-0.sys.json")));
}

// The fixed names of the system file cache are written where any member of
// the agent's group may plant a link: a link to a root-only file at either
// name leaves that file as it was.
TEST_F(DataDirTest, SystemFileCacheNeverWritesThroughAPlantedLink) {
  const std::string secret = root_ + "/secret";
  std::ofstream(secret) << "root only";
  chmod(secret.c_str(), 0600);
  Touch("brivex-a.sys.json", "{\"a\":1}");
  const struct {
    const char* planted;
    std::function<bool()> write;
    const char* result;  // the file that holds the copy afterwards
  } cases[] = {
      {".brivex-active.sys.json.tmp",
       [&] { return zv_sysfile_cache_activate(Path("brivex-a.sys.json").c_str()); },
       ".brivex-active.sys.json"},
      {".brivex-0.sys.json", [] { return zv_sysfile_cache_expose(); }, "brivex-0.sys.json"},
      {"brivex-0.sys.json", [] { return zv_sysfile_cache_expose(); }, "brivex-0.sys.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    fs::remove(Path(c.planted));
    ASSERT_EQ(symlink(secret.c_str(), Path(c.planted).c_str()), 0);
    EXPECT_TRUE(c.write());
    EXPECT_EQ(ReadFile(secret), "root only");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path(c.result))));
    EXPECT_EQ(ReadFile(Path(c.result)), "{\"a\":1}");
  }
  // A link in place of the cache itself is not read through.
  fs::remove(Path(".brivex-active.sys.json"));
  ASSERT_EQ(symlink(secret.c_str(), Path(".brivex-active.sys.json").c_str()), 0);
  fs::remove(Path("brivex-0.sys.json"));
  EXPECT_FALSE(zv_sysfile_cache_expose());
  EXPECT_FALSE(fs::exists(Path("brivex-0.sys.json")));
}

TEST_F(DataDirTest, ExposeWithoutCacheFails) { EXPECT_FALSE(zv_sysfile_cache_expose()); }

// ---- System information file -----------------------------------------------------

std::vector<std::string> Published(const std::string& dir, const char* suffix) {
  std::vector<std::string> out;
  for (const auto& n : List(dir)) {
    if (n.rfind("brivex-", 0) == 0 && n.size() > strlen(suffix) &&
        n.compare(n.size() - strlen(suffix), strlen(suffix), suffix) == 0) {
      out.push_back(n);
    }
  }
  return out;
}

TEST_F(DataDirTest, SystemFileIsWrittenHiddenThenPublished) {
  zv_data_create_system_file(false);
  auto files = Published(dir_, ".sys.json");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(List(dir_).size(), 1u);  // nothing hidden left behind
  ExpectStrictJson(ReadFile(Path(files[0])));

  // With refresh_cache the new file also becomes the cache, which is exposed.
  zv_data_create_system_file(true);
  EXPECT_TRUE(fs::exists(Path(".brivex-active.sys.json")));
  EXPECT_TRUE(fs::exists(Path("brivex-0.sys.json")));
  EXPECT_EQ(Published(dir_, ".sys.json").size(), 3u);
}

TEST_F(DataDirTest, SystemFileRespectsTheDiskBudget) {
  zv_config.disk_space_prune_old = false;
  zv_config.disk_space_mb = 0;  // the directory itself uses more than 0 KB
  LogCapture log;
  zv_data_create_system_file(false);
  EXPECT_TRUE(List(dir_).empty());
  EXPECT_EQ(log.count("MB are allowed for the agent but"), 1);

  // A refresh is not held back by the budget.
  zv_data_create_system_file(true);
  EXPECT_EQ(Published(dir_, ".sys.json").size(), 2u);
}

TEST_F(DataDirTest, SystemFileThatCannotBeWrittenIsLogged) {
  snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s/missing", dir_.c_str());
  zv_config.disk_space_prune_old = false;
  LogCapture log;
  zv_data_create_system_file(false);  // the budget check fails first
  EXPECT_EQ(log.count("statfs fails for local data dir:"), 1);
  zv_data_create_system_file(true);   // a refresh tries and cannot open
  EXPECT_EQ(log.count("could not create json output file"), 1);
  EXPECT_TRUE(List(dir_).empty());
}

TEST(CloseJsonComplete, AFailedWriteIsReported) {
  LogCapture log;
  _jsonOutFile* out = zv_openJsonOutfile("/dev/full");
  ASSERT_NE(out, nullptr);
  zv_jsonArrayOpen(out);
  for (int i = 0; i < 2000; ++i) zv_jsonU64Value(out, 1234567);
  zv_jsonArrayClose(out);
  EXPECT_FALSE(zv_close_json_complete(out, "/dev/full"));
  EXPECT_GE(log.count("write failed: /dev/full"), 1);
}

// ---- Disk budget ---------------------------------------------------------------------

TEST(DiskBudget, AgeOfUploadNames) {
  const long now = 1709294405;  // 2024-03-01 12:00:05 UTC
  const struct {
    const char* name;
    int64_t hours;
  } cases[] = {
      {"brivex-2024-03-01-H12-M00-S05-US000001", 0},
      {"brivex-2024-02-27-H11-M00-S05-US000001.sys.json", 73},
      {"brivex-2024-02-27-H13-M00-S05-US000001-2.bin", 71},
      {"brivex-0.sys.json", -1},
      {"brivex-zz", -1},
      {".brivex-2024-03-01-H12-M00-S05", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zv_upload_name_age_hours(c.name, now), c.hours);
  }
}

TEST_F(DataDirTest, DiskBudgetChecks) {
  EXPECT_TRUE(zv_avail_disk_space_time());  // empty directory
  EXPECT_TRUE(zv_should_create_data(false));

  // The oldest entry decides, and its age must stay below DiskSpaceTime.
  char name[64];
  time_t old = time(nullptr) - 73 * 3600;
  struct tm utc;
  gmtime_r(&old, &utc);
  strftime(name, sizeof name, "brivex-%Y-%m-%d-H%H-M%M-S%S-US000000", &utc);
  ASSERT_EQ(mkdir(Path(name).c_str(), 0775), 0);
  Touch("brivex-9999-01-01-H00-M00-S00-US000000.bin");
  EXPECT_FALSE(zv_avail_disk_space_time());
  EXPECT_FALSE(zv_should_create_data(false));
  EXPECT_TRUE(zv_should_create_data(true));
  zv_config.disk_space_time_hours = 74;
  EXPECT_TRUE(zv_should_create_data(false));

  LogCapture log;
  snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s/none", dir_.c_str());
  EXPECT_FALSE(zv_avail_disk_space());
  EXPECT_EQ(log.count("statfs fails for local data dir:"), 1);
}

// ---- System information document ---------------------------------------------------

TEST(SystemFile, FamiliesOfFileSystems) {
  const struct {
    const char* type;
    const char* family;
  } cases[] = {{"ext4", "LinuxExt2"}, {"ext3fs", "LinuxExt2"}, {"ufs", "BerkeleyFFS"},
               {"lofs", "Other"},     {"zfs", "Other"},        {"vfat", "FAT32"},
               {"nfs4", "NFS"},       {"hsfs", "RockRidge"},   {"proc", "Unknown"},
               {"EXT4", "Unknown"},   {nullptr, "Unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type ? c.type : "null");
    EXPECT_STREQ(zv_fs_family(c.type), c.family);
  }
}

TEST(SystemFile, ProcessorModelAndReleaseTags) {
  EXPECT_EQ(zv_cpu_model_text("GenuineIntel", "Xeon"), "GenuineIntel: Xeon");
  EXPECT_EQ(zv_cpu_model_text(nullptr, "Xeon"), "Xeon");
  EXPECT_EQ(zv_cpu_model_text("AuthenticAMD", nullptr), "AuthenticAMD: ");
  EXPECT_EQ(zv_cpu_model_text(nullptr, nullptr), "");
  EXPECT_EQ(zv_cpu_model_text(std::string(300, 'v').c_str(), "b").size(), 259u);

  const struct {
    const char* line;
    const char* value;
  } cases[] = {{"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
               {"DISTRIB_DESCRIPTION= Ubuntu 22.04 \r\n", "Ubuntu 22.04"},
               {"NAME \"quoted\" tail", "quoted"},
               {"KEY=\"open", "\"open"},
               {"nothing", ""},
               {"EMPTY=\n", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(zv_output_file_tag(c.line), c.value);
  }
}

TEST_F(DataDirTest, DistroFallsBackInOrder) {
  std::string etc = root_ + "/etc";
  fs::create_directories(etc);
  auto distro = [&] { return zv_system_file_distro("Linux 6.1", etc.c_str()); };
  EXPECT_EQ(distro(), "Linux 6.1");
  std::ofstream(etc + "/lsb-release") << "DISTRIB_ID=x\nDISTRIB_DESCRIPTION=\"Lsb One\"\n";
  EXPECT_EQ(distro(), "Lsb One");
  std::ofstream(etc + "/redhat-release") << "  Red Hat 9 \n";
  EXPECT_EQ(distro(), "Red Hat 9");
  std::ofstream(etc + "/os-release") << "NAME=x\nPRETTY_NAME=\"Pretty 1\"\n";
  EXPECT_EQ(distro(), "Pretty 1");
}

TEST(SystemFile, NullWriterIsLogged) {
  LogCapture log;
  EXPECT_EQ(zv_os_createSystemFileToUpload(nullptr), 0);
  EXPECT_EQ(log.count("jout is null"), 1);
}

// The collector id comes from a downloaded configuration: whatever it holds
// is escaped in the system file and in the data file, so both stay JSON and
// carry the id unchanged.
TEST_F(DataDirTest, CollectorIdIsEscapedLikeEveryOtherText) {
  for (const char* id : {"c\"42", "back\\slash", "tab\tand\nline", "\",\"Tenant\":\"x"}) {
    SCOPED_TRACE(id);
    snprintf(zv_config.collector_id, sizeof zv_config.collector_id, "%s", id);
    std::string text = json_test::Capture([](_jsonOutFile* w) { zv_os_createSystemFileToUpload(w); });
    ExpectStrictJson(text);
    JsonTree doc(zv_json_decode(text.c_str()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(Text(doc.get(), "CollectorId"), id);
    EXPECT_EQ(Text(doc.get(), "Tenant"), "t1");

    SystemSnapshot snapshot;
    snapshot.collector_id = id;
    std::string data = json_test::Capture([&](_jsonOutFile* w) {
      zv_jsonObjectOpen(w);
      snapshot.report(w, DATAFILE_FORMAT_OLD, zv_config.jvl);
      zv_jsonObjectClose(w);
    });
    ExpectStrictJson(data);
    JsonTree file(zv_json_decode(data.c_str()));
    ASSERT_TRUE(file);
    EXPECT_EQ(Text(zv_json_find_member(file.get(), "SystemInfo"), "CollectorID"), id);
  }
}

// The ext4 mount points of this host.
std::set<std::string> HostExt4Mounts() {
  std::set<std::string> dirs;
  FILE* f = setmntent("/proc/self/mounts", "r");
  if (!f) return dirs;
  while (struct mntent* m = getmntent(f)) {
    if (strcmp(m->mnt_type, "ext4") == 0) dirs.insert(m->mnt_dir);
  }
  endmntent(f);
  return dirs;
}

// Interface name -> its IPv4 and IPv6 addresses, from getifaddrs.
TEST_F(DataDirTest, SystemDocumentAgreesWithTheHost) {
  std::string text = json_test::Capture([](_jsonOutFile* w) { zv_os_createSystemFileToUpload(w); });
  ExpectStrictJson(text);
  JsonTree doc(zv_json_decode(text.c_str()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(Keys(doc.get()),
            (std::vector<std::string>{"time", "CollectorVersion", "CollectorBuild", "OS", "OSType",
                                      "Uptime", "Arch", "Version", "distro", "description",
                                      "PackageName", "CollectorId", "Hostname", "Username", "Tenant",
                                      "Processor", "Memory", "SwapAndPhysicalTotal", "Disk",
                                      "NetworkDevice"}));
  EXPECT_EQ(Text(zv_json_find_member(doc.get(), "time"), "TimeZone"), "GMT+0000");
  EXPECT_EQ(Text(doc.get(), "CollectorVersion"), "182");
  EXPECT_EQ(Text(doc.get(), "OS"), "Linux");
  EXPECT_EQ(Text(doc.get(), "CollectorId"), "c-42");
  EXPECT_EQ(Text(doc.get(), "Hostname"), "host \"one\"");
  EXPECT_EQ(Text(doc.get(), "Tenant"), "t1");
  EXPECT_EQ(Text(doc.get(), "PackageName"), "brivexd");

  JsonNode* processors = zv_json_find_member(doc.get(), "Processor");
  ASSERT_EQ(Count(processors), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(Text(zv_json_find_element(processors, 0), "name"), "Processor0");
  EXPECT_EQ(Text(zv_json_find_element(processors, 0), "speed"),
            Text(zv_json_find_element(processors, Count(processors) - 1), "speed"));

  uint64_t mib = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / 1048576;
  EXPECT_EQ(Text(doc.get(), "Memory"), std::to_string(mib));

  std::set<std::string> disks;
  for (JsonNode* d = zv_json_first_child(zv_json_find_member(doc.get(), "Disk")); d; d = d->next) {
    EXPECT_TRUE(disks.insert(Text(d, "name")).second) << "listed twice: " << Text(d, "name");
    EXPECT_EQ(Text(d, "units"), "1048576");
    EXPECT_EQ(Text(d, "storagetype"), "FixedDisk");
  }
  for (const auto& m : HostExt4Mounts()) {
    EXPECT_TRUE(disks.count(m)) << "ext4 mount missing: " << m;
  }

  auto host = HostAddresses();
  std::set<std::string> devices;
  for (JsonNode* n = zv_json_first_child(zv_json_find_member(doc.get(), "NetworkDevice")); n; n = n->next) {
    std::string name = Text(n, "name");
    devices.insert(name);
    std::set<std::string> listed;
    for (JsonNode* a = zv_json_first_child(zv_json_find_member(n, "IpAddress")); a; a = a->next) {
      listed.insert(a->string_);
    }
    EXPECT_EQ(listed, host[name]) << name;
    EXPECT_EQ(Text(n, "up"), Text(n, "admin_status") == "up" ? "1" : "0");
  }
  std::set<std::string> with_addresses;
  for (const auto& [name, addresses] : host) {
    if (!addresses.empty()) with_addresses.insert(name);
  }
  EXPECT_EQ(devices, with_addresses);
  EXPECT_TRUE(devices.count("lo"));
}

bool FakeCpuModel(int index, char* vendor, size_t vendor_size, char* brand, size_t brand_size) {
  if (index == 0) snprintf(vendor, vendor_size, "GenuineIntel");
  snprintf(brand, brand_size, "Xeon %d", index);
  return true;
}

TEST_F(DataDirTest, ProcessorModelsComeFromTheInstalledSource) {
  auto models = [] {
    std::string text = json_test::Capture([](_jsonOutFile* w) { zv_os_createSystemFileToUpload(w); });
    JsonTree doc(zv_json_decode(text.c_str()));
    std::vector<std::string> out;
    for (JsonNode* p = zv_json_first_child(zv_json_find_member(doc.get(), "Processor")); p; p = p->next) {
      out.push_back(Text(p, "model"));
    }
    return out;
  };
  // Without an installed source, the OS layer's cpuinfo reader describes
  // each processor.
  std::vector<std::string> own = models();
  ASSERT_FALSE(own.empty());
  for (size_t i = 0; i < own.size(); ++i) {
    char vendor[260] = {}, brand[260] = {};
    std::string want;
    if (zv_os_get_cpu_description(static_cast<int>(i), vendor, sizeof vendor, brand, sizeof brand)) {
      want = zv_cpu_model_text(vendor[0] ? vendor : nullptr, brand[0] ? brand : nullptr);
    }
    EXPECT_EQ(own[i], want);
  }
  zv_system_file_set_cpu_model(FakeCpuModel);
  std::vector<std::string> got = models();
  zv_system_file_set_cpu_model(nullptr);
  EXPECT_EQ(got[0], "GenuineIntel: Xeon 0");
  if (got.size() > 1) {
    EXPECT_EQ(got[1], "Xeon 1");
  }
}

TEST_F(DataDirTest, InterfacesWithoutAddressesAreLeftOut) {
  // The fixture's interfaces take their addresses from this host: ge5, ib0
  // and ip6tnl0 exist only in the fixture, so they have none.
  const std::string fixture = std::string(BRIVEX_SOURCE_DIR) + "/os/testdata/basic";
  zv_os_set_roots((fixture + "/proc").c_str(), (fixture + "/sys").c_str());
  std::string text = json_test::Capture([](_jsonOutFile* w) {
    zv_jsonObjectOpen(w);
    zv_outputNetworkDataForSystemFile(w);
    zv_jsonObjectClose(w);
  });
  SystemSnapshot snapshot;
  zv_system_snapshot_collect(snapshot);
  zv_os_set_roots(nullptr, nullptr);

  std::set<std::string> want;
  auto host = HostAddresses();
  for (const auto& e : fs::directory_iterator(fixture + "/sys/class/net")) {
    std::string name = e.path().filename().string();
    if (!host[name].empty()) want.insert(name);
  }
  ASSERT_TRUE(want.count("lo"));

  JsonTree doc(zv_json_decode(text.c_str()));
  ASSERT_TRUE(doc) << text;
  std::set<std::string> listed;
  JsonNode* lo = nullptr;
  for (JsonNode* n = zv_json_first_child(zv_json_find_member(doc.get(), "NetworkDevice")); n; n = n->next) {
    listed.insert(Text(n, "name"));
    if (Text(n, "name") == "lo") lo = n;
  }
  EXPECT_EQ(listed, want);
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(Text(lo, "RxSpeed"), "127000000");
  EXPECT_EQ(Text(lo, "type"), "24");
  JsonNode* first = zv_json_first_child(zv_json_find_member(lo, "IpAddress"));
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->string_, "127.0.0.1");  // IPv4 before IPv6

  std::set<std::string> in_snapshot;
  for (const auto& d : snapshot.network_devices) in_snapshot.insert(d.name);
  EXPECT_EQ(in_snapshot, want);
}

// ---- System snapshot ---------------------------------------------------------------

uint64_t g_slot = 0;
uint64_t* SlotSource() { return &g_slot; }

TEST_F(DataDirTest, SystemSnapshotIdentityAndHarvestMark) {
  SystemSnapshot first;
  zv_system_snapshot_collect(first);  // no segment
  EXPECT_EQ(first.collection_duration_us, 0u);
  EXPECT_EQ(first.name, "SYSTEM");
  EXPECT_EQ(first.os, "Linux");
  EXPECT_EQ(first.collector_id, "c-42");
  EXPECT_EQ(first.version, "0.182.0");
  EXPECT_EQ(first.build, "98a03621");
  EXPECT_EQ(first.processors.size(), static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GT(first.memory, 0u);
  EXPECT_GE(first.swap_and_physical_used, first.memory);
  EXPECT_FALSE(first.load_average.empty());
  EXPECT_GT(first.process_count, 0u);
  EXPECT_NEAR(std::stod(first.time), static_cast<double>(time(nullptr)), 5.0);
  for (const DiskSnapshot& d : first.disks) EXPECT_FALSE(d.name.empty());

  zv_snapshot_set_harvest_slot_source(SlotSource);
  g_slot = 0;
  SystemSnapshot a, b;
  zv_system_snapshot_collect(a);
  uint64_t mark = g_slot;
  g_slot -= 20000000;  // as if the previous sample was taken 20 s earlier
  zv_system_snapshot_collect(b);
  EXPECT_EQ(a.collection_duration_us, 0u);
  EXPECT_NE(mark, 0u);
  EXPECT_GE(b.collection_duration_us, 20000000u);
  EXPECT_LT(b.collection_duration_us, 25000000u);

  // Anyone may write the slot: a mark that lies ahead (one hour, or the
  // largest value) gives 0, not the wrapped difference, and is replaced by
  // now so the next sample measures from here again.
  for (uint64_t ahead : {g_slot + 3600000000ULL, ~0ULL}) {
    SCOPED_TRACE(ahead);
    g_slot = ahead;
    SystemSnapshot c;
    zv_system_snapshot_collect(c);
    EXPECT_EQ(c.collection_duration_us, 0u);
    EXPECT_LT(g_slot, ahead);
    EXPECT_GE(g_slot, mark);
  }
  zv_snapshot_set_harvest_slot_source(nullptr);
}

TEST(PolledRecords, TimesAndCodes) {
  std::vector<PolledDataSnapshot> polled;
  struct timeval at {1709294405, 42};  // 2024-03-01 12:00:05.000042 UTC
  zv_snapshot_add_polled(polled, "disk", "93%", 2, 7, at);
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].collect_time, "2024:03:01:12:00:05:000042");
  EXPECT_EQ(polled[0].ec, 2);
  EXPECT_EQ(polled[0].groupid, 7u);

  std::vector<JmxSnapshot> jmx;
  struct timeval jmx_at {1709294405, 123456};
  zv_snapshot_add_jmx(jmx, "heap", 3, 4711, "jvm", -1, "12", jmx_at);
  ASSERT_EQ(jmx.size(), 1u);
  EXPECT_EQ(jmx[0].error_code, -1);
  EXPECT_EQ(jmx[0].millis_since_1970, 1709294405123u);
  std::string text = json_test::Capture([&](_jsonOutFile* w) { jmx[0].report(w, jvl_output_t{}); }, false, false);
  EXPECT_NE(text.find("18446744073709551615"), std::string::npos) << text;

  std::vector<PolledDataSnapshot> none;
  std::vector<JmxSnapshot> none_jmx;
  zv_pd_and_jmx_collect(none, none_jmx);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none_jmx.empty());
}

// ---- The data collector --------------------------------------------------------------

// A clock that the test moves: monotonic and wall time in nanoseconds.
struct FakeClock {
  static inline uint64_t mono_ns = 0;
  static inline uint64_t wall_ns = 0;
  static inline uint64_t advance_in_step_ns = 0;  // added when a sample is taken
  static int Get(clockid_t clock, struct timespec* out) {
    uint64_t v = (clock == CLOCK_REALTIME) ? wall_ns : mono_ns;
    out->tv_sec = static_cast<time_t>(v / 1000000000ULL);
    out->tv_nsec = static_cast<long>(v % 1000000000ULL);
    return 0;
  }
  static void Advance(uint64_t ms) {
    mono_ns += ms * 1000000ULL;
    wall_ns += ms * 1000000ULL;
  }
  // The harvest slot source runs inside every system sample: a slow step.
  static uint64_t* SlowSample() {
    Advance(advance_in_step_ns / 1000000ULL);
    return nullptr;
  }
};

class CollectorTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    FakeClock::mono_ns = 1000ULL * 1000000000ULL;
    FakeClock::wall_ns = 1709294407ULL * 1000000000ULL;  // 2024-03-01 12:00:07 UTC
    FakeClock::advance_in_step_ns = 0;
    zv_time_set_clock_source(FakeClock::Get);
    zv_time_reset_reference();
  }
  void TearDown() override {
    zv_snapshot_set_harvest_slot_source(nullptr);
    zv_time_set_clock_source(nullptr);
    zv_time_reset_reference();
    DataDirTest::TearDown();
  }
  std::vector<std::string> DataDirs() const {
    std::vector<std::string> out;
    for (const auto& n : List(dir_)) {
      if (n.rfind("brivex-", 0) == 0 && fs::is_directory(Path(n))) out.push_back(n);
    }
    return out;
  }
};

TEST_F(CollectorTest, UpdatesEveryFiveSecondsAndCollectsOnBoundaries) {
  DataCollectorThread worker;
  EXPECT_EQ(Published(dir_, ".sys.json").size(), 1u);  // written at construction
  const uint64_t start = 1000000;
  EXPECT_EQ(worker.next_collect_ms(), start + 13000);  // 12:00:20
  EXPECT_EQ(worker.next_update_ms(), start);

  const struct {
    uint64_t advance_ms;  // before the step
    uint64_t wait_ms;     // what the step answers
    size_t dirs;          // published data directories after it
  } steps[] = {
      {0, 5000, 0},     // 12:00:07 update
      {5000, 5000, 0},  // :12 update
      {5000, 3000, 0},  // :17 update, the boundary is nearer
      {3000, 5000, 1},  // :20 collection (and update)
      {5000, 5000, 1},  // :25
      {5000, 5000, 1},  // :30
      {5000, 5000, 1},  // :35
      {5000, 5000, 2},  // :40 collection
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    FakeClock::Advance(s.advance_ms);
    EXPECT_EQ(worker.run_step(), s.wait_ms);
    EXPECT_EQ(DataDirs().size(), s.dirs);
  }
  auto dirs = DataDirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0].substr(0, 35), "brivex-2024-03-01-H12-M00-S20-US000");
  EXPECT_EQ(dirs[1].substr(0, 35), "brivex-2024-03-01-H12-M00-S40-US000");
  EXPECT_EQ(worker.next_collect_ms(), start + 53000);  // 12:01:00
}

TEST_F(CollectorTest, AnOverrunningStepSkipsTheBoundaryItMissed) {
  DataCollectorThread worker;
  FakeClock::Advance(13000);  // 12:00:20
  FakeClock::advance_in_step_ns = 25000ULL * 1000000ULL;
  zv_snapshot_set_harvest_slot_source(FakeClock::SlowSample);
  worker.run_step();  // ends at 12:00:45
  EXPECT_EQ(worker.next_collect_ms(), 1000000 + 53000);  // 12:01:00, :40 skipped
}

TEST_F(CollectorTest, OldLayoutIsOneCompressedDataFile) {
  DataCollectorThread worker;
  int before = g_new_upload_files.load();
  ASSERT_TRUE(worker._create_data_snapshot());
  EXPECT_EQ(g_new_upload_files.load(), before + 1);
  auto dirs = DataDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(List(Path(dirs[0])), std::vector<std::string>{"datafile.json.gz"});
  std::string text = Gunzip(Path(dirs[0]) + "/datafile.json.gz");
  ExpectStrictJson(text);
  JsonTree doc(zv_json_decode(text.c_str()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(Keys(doc.get()), (std::vector<std::string>{"SystemInfo", "SystemSnapshot", "ProcessSnapshots"}));
  EXPECT_EQ(Text(zv_json_find_member(doc.get(), "SystemInfo"), "CollectorID"), "c-42");
  JsonNode* sys = zv_json_find_member(doc.get(), "SystemSnapshot");
  EXPECT_EQ(Count(zv_json_find_member(sys, "Processor")), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(Count(zv_json_find_member(doc.get(), "ProcessSnapshots")), 0);
}

TEST_F(CollectorTest, SplitLayoutIsSystemArrayAndCompressedProcesses) {
  zv_config.jvl.enabled = true;
  zv_config.jvl.SystemSnapshot = 1;
  DataCollectorThread worker;
  ASSERT_TRUE(worker._create_data_snapshot());
  auto dirs = DataDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(List(Path(dirs[0])), (std::vector<std::string>{"processes.gz", "s_snap.jvl"}));
  std::string snap = ReadFile(Path(dirs[0]) + "/s_snap.jvl");
  ExpectStrictJson(snap);
  JsonTree doc(zv_json_decode(snap.c_str()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(Count(doc.get()), 26);
  EXPECT_EQ(doc->head->tag, JSON_NUMBER);  // bare numbers in the new layout
  std::string processes = Gunzip(Path(dirs[0]) + "/processes.gz");
  ExpectStrictJson(processes);
  EXPECT_EQ(processes, "[]\n");
}

TEST_F(CollectorTest, NoDirectoryWhenTheBudgetIsSpent) {
  DataCollectorThread worker;
  zv_config.disk_space_prune_old = false;
  zv_config.disk_space_mb = 0;
  EXPECT_FALSE(worker._create_data_snapshot());
  EXPECT_TRUE(DataDirs().empty());
}

TEST_F(CollectorTest, UnwritableDataDirectoryIsLoggedAndNothingPublished) {
  Touch("file");
  snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s/file/data", dir_.c_str());
  LogCapture log;
  {
    DataCollectorThread worker;  // its system file cannot be written
    EXPECT_FALSE(worker._create_data_snapshot());
  }
  EXPECT_GE(log.count("Could not create directory"), 1);
  EXPECT_EQ(List(dir_), std::vector<std::string>{"file"});
}

TEST_F(CollectorTest, FullDataDirectoryPublishesNothingAndKeepsRunning) {
  // With pruning on every write is tried: what fails is removed, never
  // published half-written.
  int rc = OnFullFileSystem(dir_, [] {
    zv_config.disk_space_prune_old = true;
    LogCapture log;
    DataCollectorThread worker;  // its system file cannot be written
    if (worker._create_data_snapshot()) return 1;
    for (const auto& n : List(zv_config.data_dir)) {
      if (n != "fill") return 2;  // nothing hidden or published left
    }
    if (log.count("write failed") + log.count("open failed") + log.count("Could not create") == 0) return 3;
    // Without pruning the free-space check holds the writers back.
    zv_config.disk_space_prune_old = false;
    zv_data_create_system_file(false);
    if (worker._create_data_snapshot()) return 4;
    // (A file system with no block left reads as a failed query.)
    if (log.count("KB are required by the agent but only") + log.count("statfs fails for local data dir") < 2) {
      return 5;
    }
    return 0;
  });
  if (rc == -1) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(rc, 0);
}

TEST_F(CollectorTest, DestroyedWorkerRemovesItsUnfinishedDirectory) {
  {
    DataCollectorThread worker;
    char buffer[kZvPathSize];
    ASSERT_TRUE(zv_build_data_file_path(buffer, sizeof buffer));
    Touch(std::string(buffer).substr(dir_.size() + 1) + "datafile.json", "{\"half");
    Touch(".brivex-2024-03-01-H12-M00-S07-US000001-1.bin");
  }
  EXPECT_EQ(List(dir_).size(), 2u);  // the system file and the log writer's file
  EXPECT_EQ(Published(dir_, ".sys.json").size(), 1u);
  EXPECT_TRUE(fs::exists(Path(".brivex-2024-03-01-H12-M00-S07-US000001-1.bin")));
}

TEST_F(CollectorTest, FactoryBuildsTheDataCollector) {
  DataCollectorThreadFactory factory;
  std::unique_ptr<Thread> worker = factory.instantiate();
  ASSERT_NE(worker, nullptr);
  EXPECT_NE(dynamic_cast<DataCollectorThread*>(worker.get()), nullptr);
}

// ---- Processes of the host in the data ---------------------------------------------

// A child started with an argument vector, killed and reaped by its pid.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// What ps shows of a process: "ppid user args".
std::string PsLine(pid_t pid) {
  std::string out;
  std::string command = "ps -o ppid=,user=,args= -p " + std::to_string(pid);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  std::istringstream in(out);
  std::string ppid, user, rest;
  in >> ppid >> user;
  std::getline(in >> std::ws, rest);
  return ppid + " " + user + " " + rest;
}

// One reported process, from either layout.
struct SeenProcess {
  std::string ppid, name, command_line, user, status, exit_time;
};

class ProcessDataTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    saved_nipd_ = zv_config.nipd;
    saved_exclude_ = zv_config.exclude;
    zv_config.nipd = true;
    zv_config.nipd_period_ms = 0;            // every step updates the processes
    zv_config.collect_period_ms = 86400000;  // and never collects by itself
    zv_config.exclude = strdup("/tail");
  }
  void TearDown() override {
    free(zv_config.exclude);
    zv_config.exclude = saved_exclude_;
    zv_config.nipd = saved_nipd_;
    DataDirTest::TearDown();
  }
  // Publishes one data directory and answers the processes in it by pid.
  std::map<uint64_t, SeenProcess> Collect(DataCollectorThread& worker) {
    std::map<uint64_t, SeenProcess> seen;
    for (const auto& n : List(dir_)) {
      if (n.rfind("brivex-", 0) == 0) fs::remove_all(Path(n));
    }
    EXPECT_TRUE(worker._create_data_snapshot());
    std::string dir;
    for (const auto& n : List(dir_)) {
      if (n.rfind("brivex-", 0) == 0 && fs::is_directory(Path(n))) dir = Path(n);
    }
    EXPECT_FALSE(dir.empty());
    if (zv_config.jvl.enabled) {
      std::string text = Gunzip(dir + "/processes.gz");
      ExpectStrictJson(text);
      JsonTree doc(zv_json_decode(text.c_str()));
      EXPECT_TRUE(doc);
      if (!doc) return seen;
      auto at = [](JsonNode* a, int i) {
        JsonNode* n = zv_json_find_element(a, i);
        if (!n) return std::string("<missing>");
        if (n->tag == JSON_STRING) return std::string(n->string_);
        return std::to_string(static_cast<uint64_t>(n->number_));
      };
      for (JsonNode* p = zv_json_first_child(doc.get()); p; p = p->next) {
        seen[std::stoull(at(p, 17))] = {at(p, 18), at(p, 1), at(p, 2), at(p, 28), at(p, 27), at(p, 29)};
      }
    } else {
      std::string text = Gunzip(dir + "/datafile.json.gz");
      ExpectStrictJson(text);
      JsonTree doc(zv_json_decode(text.c_str()));
      EXPECT_TRUE(doc);
      if (!doc) return seen;
      for (JsonNode* p = zv_json_first_child(zv_json_find_member(doc.get(), "ProcessSnapshots")); p;
           p = p->next) {
        seen[std::stoull(Text(p, "PID"))] = {Text(p, "PPID"), Text(p, "Name"), Text(p, "CommandLine"),
                                             Text(p, "Uname"), Text(p, "Status"), Text(p, "ExitTime")};
      }
    }
    return seen;
  }
  bool saved_nipd_ = false;
  char* saved_exclude_ = nullptr;
};

TEST_F(ProcessDataTest, StartedProcessesAppearAsPsShowsThemAndExitOnce) {
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "split layout" : "combined layout");
    zv_config.jvl.enabled = split;
    Child sleeper({"/bin/sleep", "3600", "0.4242"});
    Child excluded({"/usr/bin/tail", "-f", "/dev/null"});
    ASSERT_GT(sleeper.pid(), 0);
    ASSERT_GT(excluded.pid(), 0);
    // A process started within the second before an update (start times
    // are whole seconds) is left to the next update: let that second pass.
    const uint64_t started = zv_time_systime_ms();
    while (zv_time_systime_ms() <= started + kZvStartTimeResolutionMs) usleep(1000);
    DataCollectorThread worker;
    worker.run_step();

    const std::string ps = PsLine(sleeper.pid());
    ASSERT_EQ(ps.substr(0, ps.find(' ')), std::to_string(getpid()));
    ASSERT_TRUE(ps.ends_with(" /bin/sleep 3600 0.4242")) << ps;
    auto seen = Collect(worker);
    ASSERT_EQ(seen.count(sleeper.pid()), 1u);
    const SeenProcess& p = seen[sleeper.pid()];
    EXPECT_EQ(p.ppid + " " + p.user + " " + p.command_line, ps);
    EXPECT_EQ(fs::path(p.name).filename(), "sleep");
    EXPECT_EQ(p.status, "Running");
    EXPECT_EQ(p.exit_time, "0");
    EXPECT_EQ(seen.count(excluded.pid()), 0u);
    EXPECT_EQ(seen.count(getpid()), 1u);  // the test itself

    const uint64_t pid = static_cast<uint64_t>(sleeper.pid());
    sleeper.stop();
    worker.run_step();
    seen = Collect(worker);
    ASSERT_EQ(seen.count(pid), 1u);
    EXPECT_EQ(seen[pid].status, "Exited");
    EXPECT_NE(seen[pid].exit_time, "0");
    worker.run_step();
    seen = Collect(worker);
    EXPECT_EQ(seen.count(pid), 0u);  // reported once
    EXPECT_EQ(seen.count(getpid()), 1u);
  }
}

TEST_F(ProcessDataTest, ProcessesOfTheSegmentAreReportedOnceAndFiltered) {
  const int32_t saved_mode = zv_config.aggregation_mode;
  zv_config.aggregation_mode = 1;  // no short-lived suppression: this test is young
  HeapSegment heap(256 * 1024);
  ShmTestWriter w(heap.seg);
  const pid_t self = getpid();
  const uint64_t self_start = zv_os_get_proc_starttime(self, nullptr);
  ASSERT_NE(self_start, 0u);
  ASSERT_TRUE(w.add_proc({.pid = self, .ppid = getppid(), .stime = self_start, .name = "data_files_test",
                          .cmdline = "data_files_test --from-segment", .uid = getuid(), .libver = 183}));
  Child excluded({"/usr/bin/tail", "-f", "/dev/null"});
  ASSERT_GT(excluded.pid(), 0);
  const uint64_t tail_start = zv_os_get_proc_starttime(excluded.pid(), nullptr);
  ASSERT_TRUE(w.add_proc({.pid = excluded.pid(), .ppid = self, .stime = tail_start, .name = "tail", .libver = 183}));
  // A process that has gone, with its exit in the record.
  const uint64_t gone_start = self_start - 30000000;
  ASSERT_TRUE(w.add_proc({.pid = 999999, .ppid = 1, .stime = gone_start, .name = "gone",
                          .exittime = gone_start + 20000000, .usertime = 5, .libver = 183}));
  ASSERT_TRUE(w.add_thread(424242, 1, 4242));  // records of no process: an orphan

  const uint64_t started = zv_time_systime_ms();
  while (zv_time_systime_ms() <= started + kZvStartTimeResolutionMs) usleep(1000);
  DataCollectorThread worker(&heap.seg);
  worker.run_step();
  // The segment's processes are left to the tree.
  for (const auto& sample : worker.manager().samples()) {
    EXPECT_NE(sample.pid, static_cast<uint64_t>(self));
    EXPECT_NE(sample.pid, static_cast<uint64_t>(excluded.pid()));
  }
  auto seen = Collect(worker);
  ASSERT_EQ(seen.count(self), 1u);
  EXPECT_EQ(seen[self].status, "Running");
  EXPECT_EQ(seen[self].ppid, std::to_string(getppid()));
  EXPECT_EQ(fs::path(seen[self].name).filename(), "data_files_test");  // the executable's path
  EXPECT_EQ(seen.count(excluded.pid()), 0u);
  ASSERT_EQ(seen.count(999999), 1u);
  EXPECT_EQ(seen[999999].status, "Exited");
  EXPECT_EQ(seen[999999].exit_time, std::to_string(gone_start + 20000000));
  EXPECT_EQ(seen[999999].command_line, "");

  worker.run_step();
  seen = Collect(worker);
  EXPECT_EQ(seen.count(999999), 0u);  // once
  EXPECT_EQ(seen.count(self), 1u);
  EXPECT_EQ(seen.count(excluded.pid()), 0u);
  EXPECT_FALSE(worker.tree().contains(zv_proc_key(999999, gone_start)));
  EXPECT_TRUE(worker.tree().contains(zv_proc_key(excluded.pid(), tail_start)));  // kept, not written
  EXPECT_FALSE(worker.tree().contains(zv_proc_key(424242, 1)));                  // orphan at its second check
  zv_config.aggregation_mode = saved_mode;
}

}  // namespace
