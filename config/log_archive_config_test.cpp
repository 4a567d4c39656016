#include "config/log_archive_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/test_support.h"

using config_test::TempDir;

namespace {

struct Read {
  bool read;
  LogArchiveSettings settings;
  std::string err;
};

// The fallback directory of the tests; never the fixed one.
std::string g_default_dir;

Read _read(const std::string& path) {
  Read r;
  testing::internal::CaptureStderr();
  r.read = zv_log_archive_settings_from(path.c_str(), &r.settings, g_default_dir.c_str());
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

TEST(LogArchiveSettings, ValuesAndCorrections) {
  TempDir dir;
  const std::string archive = dir.file("archive");
  g_default_dir = dir.file("fallback") + "/";
  const std::string fallback = g_default_dir;
  const struct {
    std::string conf;
    std::function<bool(const LogArchiveSettings&)> check;
    std::string err;
  } cases[] = {
      {"Active no\nFileSize 3\n",
       [](const LogArchiveSettings& s) { return !s.active && s.file_size == 50LL * 1048576; }, ""},
      {"Active yes\nDirectory " + archive +
           "\nFileSize 3\nArchiveSize 4\nArchiveKeep 49\n"
           "Compress yes\nTimeStamp no\nFilter disk net\n",
       [&](const LogArchiveSettings& s) {
         return s.active && s.directory == archive + "/" && s.file_size == 3LL * 1048576 &&
                s.archive_size == 4 && s.archive_keep == 49 && s.compress && !s.time_stamp &&
                s.filter == "disk net" && s.level_mask == 15;
       },
       ""},
      {"Active yes\nDirectory " + archive + "/\nLevel Warn,Info\n",
       [](const LogArchiveSettings& s) { return s.level_mask == 6; }, ""},
      {"Active yes\nDirectory " + archive + "/\nLevel All Error\n",
       [](const LogArchiveSettings& s) { return s.level_mask == 15; }, ""},
      {"Active yes\nDirectory " + archive + "/\nLevel none\n",
       [](const LogArchiveSettings& s) { return s.level_mask == 15; },
       "LogCollection: Invalid Level, set to collect all logs.\n"},
      {"Active yes\nDirectory " + archive + "/\nFileSize 0\n",
       [](const LogArchiveSettings& s) { return s.file_size == 50LL * 1048576; },
       "LogCollection: Invalid FileSize, setting to default: 50 MiBs\n"},
      {"Active yes\nDirectory " + archive + "/\nArchiveSize 0\n",
       [](const LogArchiveSettings& s) { return s.archive_size == 10; },
       "LogCollection: Invalid ArchiveSize, setting to default: 10\n"},
      {"Active yes\nDirectory " + archive + "/\nArchiveKeep 0\n",
       [](const LogArchiveSettings& s) { return s.archive_keep == 5; },
       "LogCollection: Invalid ArchiveKeep, setting to default: 5\n"},
      {"Active yes\nDirectory " + archive + "/\nArchiveKeep 50\n",
       [](const LogArchiveSettings& s) { return s.archive_keep == 5; },
       "LogCollection: Invalid ArchiveKeep, setting to default: 5\n"},
      {"Active yes\nDirectory /" + std::string(258, 'd') + "\n",
       [&](const LogArchiveSettings& s) { return s.directory == fallback; },
       "LogCollection: Invalid Directory, setting to default: " + fallback + "\n"},
      {"Active yes\nDirectory\nDirectory \n",
       [&](const LogArchiveSettings& s) { return s.directory == fallback; },
       "LogCollection: Invalid Directory, setting to default: " + fallback + "\n"},
      {"Active yes\nDirectory " + archive + "\nFilter " + std::string(600, 'f') + "\n",
       [](const LogArchiveSettings& s) { return s.filter.size() == 519; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    const Read r = _read(dir.write("log_archive.conf", c.conf));
    EXPECT_TRUE(r.read);
    EXPECT_TRUE(c.check(r.settings));
    EXPECT_EQ(r.err, c.err);
  }
  struct stat st;
  EXPECT_EQ(stat(archive.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(LogArchiveSettings, MissingOrUnreadableFile) {
  TempDir dir;
  g_default_dir = dir.file("fallback") + "/";
  const Read missing = _read(dir.file("none.conf"));
  EXPECT_FALSE(missing.read);
  EXPECT_EQ(missing.err, "");
  const std::string empty = dir.write("log_archive.conf", "# nothing\n");
  const Read unreadable = _read(empty);
  EXPECT_FALSE(unreadable.read);
  EXPECT_EQ(unreadable.err, "LogCollection: Unable to read configuration file : " + empty + "\n");
}

TEST(LogArchiveSettings, InitLoggingWritesTheArchive) {
  TempDir dir;
  const std::string archive = dir.file("archive") + "/";
  const std::string conf =
      dir.write("log_archive.conf", "Active yes\nDirectory " + archive + "\nLevel Warn\n");
  zv_init_logging_from(conf.c_str(), false);
  zv_log(ZV_LOG_WARN, 0, "archived warning");
  zv_log(ZV_LOG_ERR, 0, "not archived error");
  LogArchiveSettings off;
  zv_log_set_archive(off);
  std::string text;
  FILE* ls = popen(("cat " + archive + "D* 2>/dev/null").c_str(), "r");
  ASSERT_NE(ls, nullptr);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, ls)) > 0) text.append(buffer, n);
  pclose(ls);
  EXPECT_NE(text.find("archived warning"), std::string::npos) << text;
  EXPECT_EQ(text.find("not archived error"), std::string::npos) << text;
}

}  // namespace
