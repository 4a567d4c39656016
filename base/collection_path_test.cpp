#include "base/collection_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class CollectionPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brivex-paths-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    paths_.default_cfg_file = root_ + "/etc/brivex/brivex.conf";
    paths_.shm_dir = root_ + "/dev/shm";
    paths_.tmp_dir = root_ + "/tmp";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void Touch(const std::string& relative) {
    std::string path = root_ + "/" + relative;
    std::string cmd = "mkdir -p \"$(dirname '" + path + "')\" && touch '" + path + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string root_;
  CollectionPath paths_;
};

TEST_F(CollectionPathTest, DefaultsWithoutAnyConfigurationFile) {
  paths_.zv_set_path_from_libdir_argument("");
  EXPECT_EQ(paths_.lib_name, "libbrivex64.so.1.0.1");
  EXPECT_EQ(paths_.lib_dir, "/usr/share/brivex/lib/secure/64");
  EXPECT_EQ(paths_.lib_path, "/usr/share/brivex/lib/secure/64/libbrivex64.so.1.0.1");
  EXPECT_EQ(paths_.cfg_file, paths_.default_cfg_file);
  EXPECT_EQ(paths_.cfg_dir, root_ + "/etc/brivex");
  EXPECT_EQ(paths_.log_cfg_file, root_ + "/etc/brivex/brivex_log.conf");
  EXPECT_EQ(paths_.poll_cfg_file, root_ + "/etc/brivex/brivex_poll.conf");
  EXPECT_EQ(paths_.proxy_cfg_file, root_ + "/etc/brivex/brivex_proxy.conf");
  EXPECT_EQ(paths_.init_file, root_ + "/etc/brivex/brivex.init");
  EXPECT_EQ(paths_.container_id_file, root_ + "/etc/brivex/.brivex_container.id");
  EXPECT_EQ(paths_.java_path_file, root_ + "/etc/brivex/java_path");
  EXPECT_EQ(paths_.ld_preload_file, root_ + "/etc/brivex/ld_preload");
  EXPECT_EQ(paths_.ld_so_preload_file, "/etc/ld.so.preload");
  // No shm directory: the preload copy lies in the temporary directory.
  EXPECT_EQ(paths_.shm_ld_preload_file, root_ + "/tmp/ld_preload");
}

TEST_F(CollectionPathTest, LibdirArgumentAndShmDirectory) {
  Touch("dev/shm/.keep");
  paths_.zv_set_path_from_libdir_argument("/srv/x");
  EXPECT_EQ(paths_.lib_dir, "/srv/x/lib/secure/64");
  EXPECT_EQ(paths_.shm_ld_preload_file, root_ + "/dev/shm/ld_preload");
}

TEST_F(CollectionPathTest, FallbacksBesideTheLibraryInOrder) {
  const std::string lib = root_ + "/usr/share/brivex/lib/secure/64/libbrivex64.so.1.0.1";
  const struct {
    const char* present;  // relative to the library path + "/"
    const char* want;
  } cases[] = {
      {"../brivex.conf", "../brivex.conf"},
      {"./brivex.conf", "../brivex.conf"},  // ../brivex.conf still there: it comes first
      {"./etc/brivex/brivex.conf", "./etc/brivex/brivex.conf"},
      {"../etc/brivex/brivex.conf", "../etc/brivex/brivex.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.present);
    // The library path is used as a directory prefix, as the fallbacks are
    // formed by appending to it.
    Touch("usr/share/brivex/lib/secure/64/libbrivex64.so.1.0.1/" + std::string(c.present));
    std::string out;
    paths_.zv_get_app_cfg_from_libdir(lib, out);
    EXPECT_EQ(out, lib + "/" + c.want);
  }
  Touch("etc/brivex/brivex.conf");  // the fixed file wins over every fallback
  std::string out;
  paths_.zv_get_app_cfg_from_libdir(lib, out);
  EXPECT_EQ(out, paths_.default_cfg_file);
}

TEST_F(CollectionPathTest, FromTheLoadedLibrary) {
  paths_.zv_set_path_from_full_library_location("/opt/x/lib/libbrivex64.so.1.0.1");
  EXPECT_EQ(paths_.lib_name, "libbrivex64.so.1.0.1");
  EXPECT_EQ(paths_.lib_dir, "/opt/x/lib");
  EXPECT_EQ(paths_.lib_path, "/opt/x/lib/libbrivex64.so.1.0.1");
  EXPECT_EQ(paths_.cfg_file, paths_.default_cfg_file);
}

TEST_F(CollectionPathTest, CrashEvidenceBelowTheDataDirectory) {
  paths_.zv_set_backtrace_path("/var/tmp/data");
  EXPECT_EQ(paths_.backtrace_file, "/var/tmp/data/.backtrace");
  EXPECT_EQ(paths_.coredump_file, "/var/tmp/data/.coredump");
}

TEST_F(CollectionPathTest, LongPathsAreCut) {
  paths_.zv_set_path_from_libdir_argument(std::string(400, 'a'));
  EXPECT_EQ(paths_.lib_dir.size(), 259u);
  EXPECT_EQ(paths_.lib_path.size(), 259u);
}

}  // namespace
