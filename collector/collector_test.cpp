#include "collector/collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/collection_path.h"
#include "base/logging.h"
#include "collector/polled_requests.h"
#include "collector/collector_test_support.h"
#include "config/config.h"
#include "data/system_file.h"
#include "output/json_out.h"
#include "polled/polled_data.h"

namespace {

using zvtest::StandIn;
using zvtest::TempDir;

class CollectorRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zvtest::stand_in_program().empty()) GTEST_SKIP() << "brivex-collector is not built";
    stand_in_ = std::make_unique<StandIn>(dir_.file("collector"));
  }
  void start(const StandIn::Options& options = StandIn::Options()) {
    ASSERT_TRUE(stand_in_->start(options));
    zvtest::point_agent_at(*stand_in_, dir_.path());
    zvtest::capture_log();
  }
  std::string cfg() const { return g_collection_path.cfg_file; }
  int agent_config() {
    return _do_config(kZvAgentConfig, zv_config.url_front, zv_config.collector_id, zv_config.tenant);
  }
  long version_check() {
    return _do_collector(zv_config.url_front, zv_config.collector_id, zv_config.tenant);
  }

  TempDir dir_;
  std::unique_ptr<StandIn> stand_in_;
};

TEST_F(CollectorRequestTest, RegistrationGivesACollectorIdAndThenNotModified) {
  std::string config = dir_.file("agent.conf");
  zvtest::write_file(config, "DataKeep 2\n");
  start({config, "", ""});

  ASSERT_EQ(agent_config(), 1);
  std::string text = zvtest::read_file(cfg());
  EXPECT_NE(text.find("DataKeep 2\n"), std::string::npos);
  size_t at = text.find("CollectorID ");
  ASSERT_NE(at, std::string::npos) << text;
  std::string id = text.substr(at + 12, text.find('\n', at) - at - 12);
  EXPECT_FALSE(zvtest::exists(cfg() + ".tmp"));

  // The same configuration again: not modified, the file stays as it is.
  snprintf(zv_config.collector_id, sizeof zv_config.collector_id, "%s", id.c_str());
  EXPECT_EQ(agent_config(), 2);
  EXPECT_EQ(zvtest::read_file(cfg()), text);
  EXPECT_FALSE(zvtest::exists(cfg() + ".tmp"));

  char host[260];
  ASSERT_EQ(zv_gethostname(host, sizeof host), 0);
  auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 2u);
  const struct {
    const char* name;
    std::string first, second;
  } params[] = {
      {"collector_key", zvtest::key_digest(zvtest::kTestKey), zvtest::key_digest(zvtest::kTestKey)},
      {"collector_id", "0", id},
      {"tenant_id", "12.5", "12.5"},
      {"host_name", host, host},
      {"profile", "0", "0"},
      {"init", "True", "False"},
      {"os", "linux", "linux"},
      {"os_detail", "Linux", "Linux"},
  };
  for (const auto& p : params) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(seen[0].query(p.name), p.first);
    EXPECT_EQ(seen[1].query(p.name), p.second);
  }
  EXPECT_EQ(seen[0].path, "/api/collector/config");
  EXPECT_EQ(seen[0].method, "GET");
}

int g_debug_syncs = 0;

TEST_F(CollectorRequestTest, FailedDownloadsLeaveTheFileIntact) {
  start();
  g_debug_syncs = 0;
  zv_collector_set_debug_feature_hook([] { ++g_debug_syncs; });
  zvtest::write_file(cfg(), "old configuration\n");
  const struct {
    const char* script;
    const char* status_line;
  } cases[] = {
      {R"([{"path": "/api/collector/config", "status": 500, "body": "oops"}])",
       "(Agent Config) Unexpected status returned from server : 500 ()"},
      {R"([{"path": "/api/collector/config", "status": 404}])",
       "(Agent Config) Unexpected status returned from server : 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    zvtest::capture_log();
    stand_in_->set_script(c.script);
    EXPECT_EQ(agent_config(), 0);
    EXPECT_EQ(zvtest::read_file(cfg()), "old configuration\n");
    EXPECT_FALSE(zvtest::exists(cfg() + ".tmp"));
    EXPECT_TRUE(zvtest::log_contains(c.status_line));
    EXPECT_TRUE(zvtest::log_contains("Failed to retrieve agent config from server"));
  }

  // A certificate that does not verify: nothing reaches the collector.
  size_t before = stand_in_->requests().size();
  std::string other = dir_.file("other");
  ASSERT_TRUE(zvtest::make_certificates(other));
  snprintf(zv_config.ca_bundle, sizeof zv_config.ca_bundle, "%s/ca.pem", other.c_str());
  EXPECT_EQ(agent_config(), 0);
  EXPECT_EQ(zvtest::read_file(cfg()), "old configuration\n");
  EXPECT_EQ(stand_in_->requests().size(), before);
  // Every download first hands the debug level to the segment.
  EXPECT_EQ(g_debug_syncs, 3);
  zv_collector_set_debug_feature_hook(nullptr);
}

TEST_F(CollectorRequestTest, DownloadCutInTheMiddleKeepsTheOldFile) {
  start();
  zvtest::write_file(cfg(), "old configuration\n");
  zvtest::CutServer cut(stand_in_->cert_dir());
  ASSERT_GT(cut.port(), 0);
  std::string front = "127.0.0.1:" + std::to_string(cut.port());
  EXPECT_EQ(_do_config(kZvAgentConfig, front.c_str(), "0", "12.5"), 0);
  EXPECT_EQ(zvtest::read_file(cfg()), "old configuration\n");
  EXPECT_FALSE(zvtest::exists(cfg() + ".tmp"));
  EXPECT_TRUE(zvtest::log_contains("CURL_EASY_PERFORM() failed : "));
  EXPECT_TRUE(zvtest::log_contains("Failed to retrieve agent config from server"));
}

// The downloaded configuration replaces brivex.conf; one that names no
// CABundle keeps the one in use, written into it, so that the requests
// after it are still verified against the collector's CA.
TEST_F(CollectorRequestTest, DownloadWithoutCABundleKeepsTheOneInUse) {
  start();
  const std::string ca = zv_config.ca_bundle;
  const std::string kept = "CABundle " + ca + "\n";
  const struct {
    const char* what;
    std::string body;
    bool bundle_in_use;  // else the trust anchor ca.pem
    std::string want;    // the file afterwards
  } cases[] = {
      {"none named", "Tenant 12.5\nCollectorID 7\n", true, "Tenant 12.5\nCollectorID 7\n" + kept},
      {"no last line feed", "Tenant 12.5\nCollectorID 7", true,
       "Tenant 12.5\nCollectorID 7\n" + kept},
      {"only in a comment", "Tenant 12.5\n# CABundle /x.pem", true,
       "Tenant 12.5\n# CABundle /x.pem\n" + kept},
      {"without a value", "Tenant 12.5\nCABundle\n", true, "Tenant 12.5\nCABundle\n" + kept},
      {"its own", "Tenant 12.5\ncabundle /etc/x.pem\n", true, "Tenant 12.5\ncabundle /etc/x.pem\n"},
      {"trust anchor in use", "Tenant 12.5\n", false, "Tenant 12.5\n"},
      {"no entry at all", "# nothing\n", true, "# nothing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zvtest::capture_log();
    const std::string anchor = g_collection_path.cfg_dir + "/ca.pem";
    if (c.bundle_in_use) {
      unlink(anchor.c_str());
      snprintf(zv_config.ca_bundle, sizeof zv_config.ca_bundle, "%s", ca.c_str());
    } else {
      zvtest::write_file(anchor, zvtest::read_file(ca));
      zv_config.ca_bundle[0] = '\0';
    }
    std::string body;
    for (char ch : c.body) body += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    stand_in_->set_script(R"([{"path": "/api/collector/config", "body": ")" + body + "\"}]");
    ASSERT_EQ(agent_config(), 1);
    EXPECT_EQ(zvtest::read_file(cfg()), c.want);
    EXPECT_FALSE(zvtest::exists(cfg() + ".tmp"));
    EXPECT_EQ(zvtest::log_contains("downloaded configuration sets no CABundle: keeping CABundle " +
                                   ca),
              c.want.find(kept) != std::string::npos);
  }
  unlink((g_collection_path.cfg_dir + "/ca.pem").c_str());
}

TEST_F(CollectorRequestTest, LogConfiguration) {
  std::string log_config = dir_.file("log.json");
  zvtest::write_file(log_config, "{\"sources\": []}");
  start({"", log_config, ""});
  snprintf(zv_config.collector_id, sizeof zv_config.collector_id, "4");
  EXPECT_EQ(_do_config(kZvLogConfig, zv_config.url_front, "4", "12.5"), 1);
  EXPECT_EQ(zvtest::read_file(g_collection_path.log_cfg_file), "{\"sources\": []}");
  auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/collector/logconfig");
  EXPECT_EQ(seen[0].query("collector_id"), "4");
  EXPECT_EQ(seen[0].query("init"), "");

  stand_in_->set_script(R"([{"path": "/api/collector/logconfig", "status": 500}])");
  EXPECT_EQ(_do_config(kZvLogConfig, zv_config.url_front, "4", "12.5"), 0);
  EXPECT_TRUE(zvtest::log_contains("(Log Config) Unexpected status returned from server : 500"));
  EXPECT_TRUE(zvtest::log_contains("Failed to retrieve log config from server"));
  EXPECT_EQ(zvtest::read_file(g_collection_path.log_cfg_file), "{\"sources\": []}");
}

TEST_F(CollectorRequestTest, PackageDownloadIsVerifiedAndPrivate) {
  std::string package = dir_.file("package.deb");
  std::string content(3 << 20, 'p');
  zvtest::write_file(package, content);
  start({"", "", package});
  std::string path = zv_update_package_path();
  EXPECT_EQ(path, dir_.file("update/brivex_update.pkg"));

  // A stale entry (here a link to a file elsewhere) is replaced, never
  // followed.
  mkdir(dir_.file("update").c_str(), 0777);
  zvtest::write_file(dir_.file("victim"), "keep");
  ASSERT_EQ(symlink(dir_.file("victim").c_str(), path.c_str()), 0);

  EXPECT_EQ(version_check(), 200);
  EXPECT_EQ(zvtest::read_file(dir_.file("victim")), "keep");
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(zvtest::read_file(path) == content);
  ASSERT_EQ(lstat(dir_.file("update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/collector/version");
  EXPECT_EQ(seen[0].query("version"), "182");
  EXPECT_EQ(seen[0].query("packagename"), "brivexd");
  EXPECT_EQ(seen[0].query("pkgtype"), "deb");
  EXPECT_EQ(seen[0].query("type").rfind("linux_", 0), 0u);

  // Any other answer leaves no package.
  for (int status : {304, 404, 500}) {
    SCOPED_TRACE(status);
    stand_in_->set_script("[{\"path\": \"/api/collector/version\", \"status\": " +
                          std::to_string(status) + ", \"body\": \"partial\"}]");
    EXPECT_EQ(version_check(), status);
    EXPECT_FALSE(zvtest::exists(path));
  }

  // Verification is on for the package whatever RequireWebCert says.
  stand_in_->set_script("[]");
  zv_config.require_web_cert = false;
  std::string other = dir_.file("other");
  ASSERT_TRUE(zvtest::make_certificates(other));
  snprintf(zv_config.ca_bundle, sizeof zv_config.ca_bundle, "%s/ca.pem", other.c_str());
  size_t before = stand_in_->requests().size();
  EXPECT_EQ(version_check(), 0);
  EXPECT_FALSE(zvtest::exists(path));
  EXPECT_EQ(stand_in_->requests().size(), before);
}

TEST_F(CollectorRequestTest, VersionCheckNeedsRoot) {
  start();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  EXPECT_EXIT(
      {
        if (setuid(65534) != 0) _exit(2);
        _exit(version_check() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(stand_in_->requests().empty());
}

TEST_F(CollectorRequestTest, KeepAliveClockAndFilePath) {
  start();
  _collector_alive(zv_config.url_front, "9", "12.5", "host-a");
  _post_time(zv_config.url_front, "9", "12.5", "host-a");
  long before = (long)time(nullptr);

  std::string long_path(20000, 'a');
  stand_in_->set_script("[{\"path\": \"/api/collector/request_file_path\", \"body\": \"/var/log/x\", \"times\": 1},"
                        " {\"path\": \"/api/collector/request_file_path\", \"body\": \"" + long_path +
                        "\", \"times\": 1},"
                        " {\"path\": \"/api/collector/request_file_path\", \"status\": 404}]");
  EXPECT_EQ(_get_fe_path(), 200);
  EXPECT_STREQ(zv_fe_path(), "/var/log/x");
  EXPECT_EQ(_get_fe_path(), 200);
  EXPECT_EQ(std::string(zv_fe_path()), long_path.substr(0, 16384));
  EXPECT_EQ(_get_fe_path(), 404);
  EXPECT_STREQ(zv_fe_path(), "");

  auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/collector/alive");
  EXPECT_EQ(seen[0].field("collector_key"), zvtest::key_digest(zvtest::kTestKey));
  EXPECT_EQ(seen[0].field("collector_id"), "9");
  EXPECT_EQ(seen[0].field("tenant_id"), "12.5");
  EXPECT_EQ(seen[0].field("host_name"), "host-a");
  EXPECT_EQ(seen[1].path, "/api/collector/time/update");
  EXPECT_EQ(seen[1].field("host_name"), "host-a");
  long reported = atol(seen[1].field("time").c_str());
  EXPECT_LE(reported, before);
  EXPECT_GT(reported, before - 60);
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].query("host_name"), "test-host");
  EXPECT_EQ(seen[2].query("collector_id"), "0");
}

int64_t g_log_now = 0;

// The polled-data sync, retried while the collector is away, logs its
// transfer failures at most once a minute, counted.
TEST_F(CollectorRequestTest, PolledDataSyncWithTheCollectorAwayLogsOnceAMinute) {
  start();
  zv_collector_install_polled_hooks();
  snprintf(zv_config.url_front, sizeof zv_config.url_front, "127.0.0.1:1");  // nothing there
  zv_log_set_clock([] { return g_log_now; });
  char* text = nullptr;
  for (int64_t at : {0, 10, 60}) {
    g_log_now = 7000 + at;
    EXPECT_EQ(zv_get_polled_config(&text, zv_config), 0);
  }
  zv_log_set_clock(nullptr);
  free(text);
  const std::string failed =
      "[https://127.0.0.1:1/api/collector/polled_data/sync/] CURL_EASY_PERFORM() failed : 7";
  std::vector<std::string> got;
  for (const std::string& l : zvtest::captured_log()) {
    if (l == failed || l.rfind("last message repeated", 0) == 0) got.push_back(l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{failed, failed, "last message repeated 1 times in 60 s",
                                           "last message repeated 1 times in 60 s"}));
}

TEST(DistroName, WrittenAsTheDistroMember) {
  TempDir dir;
  _jsonOutFile* writer = zv_openJsonOutfile(dir.file("sys.json").c_str());
  ASSERT_NE(writer, nullptr);
  zv_jsonObjectOpen(writer);
  zv_send_distro(writer, "fallback");
  zv_jsonObjectClose(writer);
  zv_closeJsonOutfile(writer);
  JsonTree root(zv_json_decode(zvtest::read_file(dir.file("sys.json")).c_str()));
  ASSERT_TRUE(root);
  JsonNode* distro = zv_json_find_member(root.get(), "distro");
  ASSERT_NE(distro, nullptr);
  EXPECT_EQ(std::string(distro->string_), zv_system_file_distro("fallback"));
}

}  // namespace
