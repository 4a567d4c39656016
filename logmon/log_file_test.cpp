#include "logmon/log_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "output/data_directory.h"
#include "output/json_test_support.h"
#include "output/upload_files.h"
#include "tests/full_file_system.h"

namespace {

namespace fs = std::filesystem;
using json_test::ExpectStrictJson;
using json_test::LogCapture;

using FileOwner = std::unique_ptr<_LogUploadFile, LogUploadFileDestroyer>;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::string(BRIVEX_BINARY_DIR) + "/log_file_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s", dir_.c_str());
    zv_config.disk_space_prune_old = true;
    zv_config.disk_space_mb = 50;
    zv_config.disk_space_time_hours = 72;
    zv_config.keep_log_files_current = false;
    zv_config.max_upload_size = 1048576;
    zv_data_directory_reset();
    g_new_upload_files.store(0);
  }
  void TearDown() override {
    zv_data_directory_reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The one published file's name (empty, with a failure, unless there is
  // exactly one entry and it is published).
  std::string Published() const {
    const auto names = List();
    if (names.size() != 1 || names[0].rfind("brivex-", 0) != 0) {
      ADD_FAILURE() << "expected one published file, found " << names.size();
      return "";
    }
    return names[0];
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

// The document with every event time replaced by T; the times are checked
// to lie in [from, to].
std::string WithoutTimes(const std::string& text, time_t from, time_t to) {
  static const std::regex time_value("\"([0-9]+)\"\\]");
  std::string out;
  auto end = std::sregex_iterator();
  size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), time_value); it != end; ++it) {
    const long long t = std::stoll((*it)[1].str());
    EXPECT_GE(t, from);
    EXPECT_LE(t, to);
    out += text.substr(last, it->position() - last) + "\"T\"]";
    last = it->position() + it->length();
  }
  return out + text.substr(last);
}

TEST_F(LogFileTest, CompactLayoutOfSectionsAndEvents) {
  const std::string tab_name = "/var/log/a\"b\\c.log";
  const struct {
    const char* what;
    int id;
    std::function<void(_LogUploadFile*)> body;
    const char* want;
  } cases[] = {
      {"no section", 7, [](_LogUploadFile*) {}, "{\"Version\" : \"1.0\",\"Messages\" : []}"},
      {"section without events", 7,
       [](_LogUploadFile* f) { upload_file_set_log_json(f, 12); },
       "{\"Version\" : \"1.0\",\"Messages\" : [{\"Log\" : \"12\",\"Events\" : []}]}"},
      {"events, escaping and two sections", 12,
       [&](_LogUploadFile* f) {
         upload_file_set_log_json(f, 12);
         upload_file_set_name_json(f, "/var/log/app.log");
         upload_file_add_event_json(f, "first line", 11);
         upload_file_add_event_json(f, "tab\there \x01 \"q\" \\", 20);
         upload_file_set_log_json(f, -1);
         upload_file_set_name_json(f, tab_name.c_str());
         upload_file_add_event_json(f, "caf\xc3\xa9 \xff", 8);
         upload_file_set_name_json(f, nullptr);
         upload_file_add_event_json(f, "", 1);
       },
       "{\"Version\" : \"1.0\",\"Messages\" : ["
       "{\"Log\" : \"12\",\"Events\" : [[\"first line\",\"/var/log/app.log\",\"T\"],"
       "[\"tab\\there \\u0001 \\\"q\\\" \\\\\",\"/var/log/app.log\",\"T\"]]},"
       "{\"Log\" : \"18446744073709551615\",\"Events\" : ["
       "[\"caf\xc3\xa9 \xef\xbf\xbd\",\"/var/log/a\\\"b\\\\c.log\",\"T\"],[\"\",\"\",\"T\"]]}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_new_upload_files.store(0);
    const time_t from = time(nullptr);
    _LogUploadFile* f = upload_file_create_json(c.id);
    ASSERT_NE(f, nullptr);
    // Written under a hidden name, mode 0660 whatever the umask.
    struct stat st;
    ASSERT_EQ(lstat(f->path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_NE(std::string(f->path).find("/.brivex-"), std::string::npos);
    c.body(f);
    const uint64_t estimate = f->size;
    upload_file_publish_json(&f);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(g_new_upload_files.load(), 1);
    const std::string name = Published();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.substr(name.size() - (std::to_string(c.id).size() + 5)), "-" + std::to_string(c.id) + ".bin");
    ASSERT_EQ(lstat((dir_ + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    const std::string text = Read(name);
    EXPECT_EQ(WithoutTimes(text, from, time(nullptr)), c.want);
    ExpectStrictJson(text);
    EXPECT_LE(text.size(), estimate);  // the estimate is an upper bound
    fs::remove(dir_ + "/" + name);
  }
}

TEST_F(LogFileTest, LogIdMinusOneNamesTheFileDotBin) {
  _LogUploadFile* f = upload_file_create_json(-1);
  ASSERT_NE(f, nullptr);
  upload_file_publish_json(&f);
  const std::string name = Published();
  ASSERT_GE(name.size(), 5u);
  EXPECT_EQ(name.substr(name.size() - 4), ".bin");
  EXPECT_EQ(name.find("--1"), std::string::npos);
}

TEST_F(LogFileTest, EventLimitPerSectionAndItsStatus) {
  const struct {
    int limit;
    int accepted;  // events before the test first answers true (-1: never within 50)
  } cases[] = {{3, 3}, {1, 1}, {0, -1}, {-5, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    FileOwner f(upload_file_create_json(1));
    ASSERT_NE(f, nullptr);
    upload_file_set_log_json(f.get(), 5);
    int added = 0;
    while (added < 50 && !upload_file_out_of_space_json(f.get(), c.limit, 4)) {
      ASSERT_EQ(upload_file_add_event_json(f.get(), "abc", 4), 1);
      ++added;
    }
    EXPECT_EQ(added, c.accepted < 0 ? 50 : c.accepted);
    EXPECT_EQ(f->event_limit_reached, c.accepted < 0 ? 0 : 1);
    EXPECT_EQ(f->size_limit_reached, 0);
  }

  // The full section carries the status; the next section starts afresh.
  _LogUploadFile* f = upload_file_create_json(1);
  ASSERT_NE(f, nullptr);
  upload_file_set_log_json(f, 5);
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(upload_file_out_of_space_json(f, 2, 2));
    upload_file_add_event_json(f, "x", 2);
  }
  EXPECT_TRUE(upload_file_out_of_space_json(f, 2, 2));
  upload_file_set_log_json(f, 6);
  upload_file_add_event_json(f, "y", 2);
  upload_file_publish_json(&f);
  const std::string text = Read(Published());
  EXPECT_EQ(WithoutTimes(text, 0, time(nullptr)),
            "{\"Version\" : \"1.0\",\"Messages\" : ["
            "{\"Log\" : \"5\",\"Events\" : [[\"x\",\"\",\"T\"],[\"x\",\"\",\"T\"]],\"Status\" : [\"EventLimitReached\"]},"
            "{\"Log\" : \"6\",\"Events\" : [[\"y\",\"\",\"T\"]]}]}");
  ExpectStrictJson(text);
}

TEST_F(LogFileTest, SizeLimitRefusesTheEventThatWouldReachItAndMarksTheFile) {
  zv_config.max_upload_size = 1024;
  _LogUploadFile* f = upload_file_create_json(2);
  ASSERT_NE(f, nullptr);
  upload_file_set_log_json(f, 2);
  upload_file_set_name_json(f, "/var/log/sized.log");
  const std::string line(99, 'a');
  int added = 0;
  uint64_t before = 0;
  while (true) {
    before = f->size;
    if (upload_file_out_of_space_json(f, 0, 100)) break;
    ASSERT_EQ(upload_file_add_event_json(f, line.c_str(), 100), 1);
    ++added;
  }
  EXPECT_GT(added, 3);
  EXPECT_EQ(f->size_limit_reached, 1);
  EXPECT_EQ(f->event_limit_reached, 0);
  EXPECT_LT(before, 1024u);
  // The event refused would have brought the estimate to the limit or past it
  // (100 bytes of text, the 18 of the name, 10 digits of time and 12 of frame).
  EXPECT_GE(before + 100 + 18 + 10 + 12, 1024u);
  upload_file_publish_json(&f);
  const std::string text = Read(Published());
  EXPECT_LT(text.size(), 1024u);
  ExpectStrictJson(text);
  const std::string end = "\"]]}],\"Status\" : [\"FileSizeLimitReached\"]}";
  ASSERT_GT(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST_F(LogFileTest, ControlCharactersAreCountedEscaped) {
  // 100 control characters become 600 bytes in the file: counted by their
  // read length alone, some 69 such lines would pass a 10240-byte limit and
  // the file of 41 KB would be refused by the collector.
  zv_config.max_upload_size = 10240;
  _LogUploadFile* f = upload_file_create_json(3);
  ASSERT_NE(f, nullptr);
  upload_file_set_log_json(f, 3);
  upload_file_set_name_json(f, "/var/log/ctl\x02.log");
  const std::string line(100, '\x01');
  int added = 0;
  int refused_by_add = 0;
  for (int i = 0; i < 100; ++i) {
    if (upload_file_out_of_space_json(f, 0, 101)) break;
    if (!upload_file_add_event_json(f, line.c_str(), 101)) {
      ++refused_by_add;
      break;
    }
    ++added;
  }
  EXPECT_EQ(added, 15);  // 133 bytes of frame and section, 644 per event
  EXPECT_EQ(refused_by_add, 1);
  EXPECT_EQ(f->size_limit_reached, 1);
  upload_file_publish_json(&f);
  const std::string text = Read(Published());
  EXPECT_LT(text.size(), 10240u);
  EXPECT_GT(text.size(), 15u * 600u);
  EXPECT_NE(text.find("\"FileSizeLimitReached\""), std::string::npos);
  EXPECT_NE(text.find("/var/log/ctl\\u0002.log"), std::string::npos);
  ExpectStrictJson(text);
}

TEST_F(LogFileTest, DiskBudgetRefusalGivesNoFileOrADiscardFile) {
  zv_config.disk_space_prune_old = false;
  zv_config.disk_space_mb = 0;  // the budget is spent
  for (const bool keep_current : {false, true}) {
    SCOPED_TRACE(keep_current);
    zv_config.keep_log_files_current = keep_current;
    g_new_upload_files.store(0);
    LogCapture log;
    _LogUploadFile* f = upload_file_create_json(4);
    EXPECT_EQ(log.count("MB are allowed for the agent"), 1);
    if (!keep_current) {
      EXPECT_EQ(f, nullptr);
      EXPECT_TRUE(List().empty());
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->path, "/dev/null");
    EXPECT_EQ(f->discard, 1);
    EXPECT_EQ(upload_file_set_log_json(f, 4), 1);
    EXPECT_FALSE(upload_file_out_of_space_json(f, 0, 5));
    EXPECT_EQ(upload_file_add_event_json(f, "line", 5), 1);
    upload_file_publish_json(&f);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(g_new_upload_files.load(), 0);
    EXPECT_TRUE(List().empty());
    struct stat st;
    ASSERT_EQ(lstat("/dev/null", &st), 0);  // never deleted
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // Destroyed unpublished, the same.
    f = upload_file_create_json(4);
    ASSERT_NE(f, nullptr);
    upload_file_destroy_json(&f);
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
}

TEST_F(LogFileTest, DestroyRemovesTheHiddenFileAndMisuseIsRefused) {
  LogCapture log;
  _LogUploadFile* f = upload_file_create_json(8);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(upload_file_add_event_json(f, "early", 6), 0);
  EXPECT_EQ(log.count("Set log before adding events"), 1);
  upload_file_set_log_json(f, 8);
  EXPECT_EQ(upload_file_add_event_json(f, nullptr, 0), 0);
  upload_file_destroy_json(&f);
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(g_new_upload_files.load(), 0);

  // Null files are answered and ignored.
  EXPECT_EQ(upload_file_set_log_json(nullptr, 1), 0);
  EXPECT_EQ(upload_file_set_name_json(nullptr, "x"), 0);
  EXPECT_EQ(upload_file_add_event_json(nullptr, "x", 2), 0);
  EXPECT_EQ(upload_file_out_of_space_json(nullptr, 0, 2), 1);
  upload_file_publish_json(nullptr);
  upload_file_destroy_json(nullptr);
  _LogUploadFile* none = nullptr;
  upload_file_publish_json(&none);
  upload_file_destroy_json(&none);
}

TEST_F(LogFileTest, FileWhoseWriterFailedIsRemovedNotPublished) {
  const int rc = OnFullFileSystem(dir_, [] {
    LogCapture log;
    _LogUploadFile* f = upload_file_create_json(9);
    if (f == nullptr) return 1;  // the name itself still fits on a full tmpfs
    upload_file_set_log_json(f, 9);
    const std::string line(1000, 'z');
    for (int i = 0; i < 100; ++i) upload_file_add_event_json(f, line.c_str(), 1001);
    upload_file_publish_json(&f);
    if (g_new_upload_files.load() != 0) return 2;
    for (const auto& e : fs::directory_iterator(zv_config.data_dir)) {
      if (e.path().filename() != "fill") return 3;  // nothing hidden or published left
    }
    if (log.count("write failed") != 1) return 4;
    return 0;
  });
  if (rc == -1) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
