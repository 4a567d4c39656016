#include "config/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <chrono>
#include <thread>

#include "base/collection_path.h"
#include "config/filters.h"
#include "config/proxy_cipher.h"
#include "config/test_support.h"

using config_test::LogCapture;
using config_test::TempDir;

namespace {

// Points the collection paths and the command-line data directory at a
// throwaway directory; every test writes its own brivex.conf there.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    saved_paths_ = g_collection_path;
    g_collection_path.cfg_dir = dir_.path();
    g_collection_path.cfg_file = dir_.file("brivex.conf");
    g_collection_path.proxy_cfg_file = dir_.file("brivex_proxy.conf");
    g_collection_path.default_cfg_file = dir_.file("brivex.conf");
    g_collection_path.lib_dir = dir_.file("lib");
    snprintf(zv_config.args.datadir, sizeof zv_config.args.datadir, "%s",
             dir_.file("data").c_str());
  }
  void TearDown() override { g_collection_path = saved_paths_; }

  // Writes brivex.conf (with a private DataKeepDir unless one is given) and
  // reads it.
  void load(const std::string& text) {
    std::string conf = text;
    if (conf.find("DataKeepDir") == std::string::npos)
      conf += "\nDataKeepDir " + dir_.file("keep") + "\n";
    dir_.write("brivex.conf", conf);
    zv_get_config_info(g_collection_path.cfg_file.c_str());
  }

  TempDir dir_;
  CollectionPath saved_paths_;
};

TEST_F(ConfigTest, KeysWithTheirLimitsAndCorrections) {
  const collect_config& c = zv_config;
  const struct {
    std::string conf;
    std::function<bool()> check;
    const char* log;  // a line that must be logged, or nullptr
  } cases[] = {
      {"CollectPeriod 45", [&] { return c.collect_period_ms == 20000; },
       "Invalid collect period, 45"},
      {"CollectPeriod 300", [&] { return c.collect_period_ms == 300000; }, nullptr},
      {"CollectPeriod 60\nSummaryPeriod 90", [&] { return c.summary_period_ms == 0; }, nullptr},
      {"CollectPeriod 60\nSummaryPeriod 300", [&] { return c.summary_period_ms == 300000; },
       nullptr},
      // A summary counts at most 255 collection periods.
      {"CollectPeriod 20\nSummaryPeriod 5100", [&] { return c.summary_period_ms == 5100000; },
       nullptr},
      {"CollectPeriod 20\nSummaryPeriod 5120", [&] { return c.summary_period_ms == 0; },
       "SummaryPeriod 5120 is more than 255 collection periods of 20 s: summaries off"},
      {"CollectPeriod 300\nSummaryPeriod 76500", [&] { return c.summary_period_ms == 76500000; },
       nullptr},
      {"CollectPeriod 300\nSummaryPeriod 76800", [&] { return c.summary_period_ms == 0; },
       "SummaryPeriod 76800 is more than 255 collection periods of 300 s: summaries off"},
      // Milliseconds that do not fit 32 bits, and a negative period.
      {"CollectPeriod 20\nSummaryPeriod 4294980", [&] { return c.summary_period_ms == 0; },
       "SummaryPeriod 4294980 is more than 255 collection periods of 20 s: summaries off"},
      {"CollectPeriod 20\nSummaryPeriod -536870892", [&] { return c.summary_period_ms == 0; },
       nullptr},
      {"NIPDPeriod 0", [&] { return c.nipd_period_ms == 20000; }, "Invalid NIPD period, 0 ms"},
      {"NIPDPeriod 7", [&] { return c.nipd_period_ms == 7000; }, nullptr},
      {"MaxUploadSize 500", [&] { return c.max_upload_size == 1024; },
       "MaxUploadSize below 1KiB is not allowed, setting to min."},
      {"MaxUploadSize 5000", [&] { return c.max_upload_size == 5000; },
       "Upload size being configured this small may cause signficant delays in seeing on-time "
       "data from this server."},
      {"MaxUploadSize 30000000", [&] { return c.max_upload_size == 20971520; },
       "MaxUploadSize above 20480 KiB is not allowed, setting to max."},
      {"Tenant 123456789", [&] { return strcmp(c.tenant, "123456789") == 0; }, nullptr},
      {"Tenant 1234567890", [&] { return strcmp(c.tenant, "linuxtest") == 0; },
       "tenant name is too long using default name"},
      {"URL http://collector.example:8443/SaveData.py/save_data",
       [&] { return strcmp(c.url, "https://collector.example:8443/SaveData.py/save_data") == 0; },
       nullptr},
      {"URL ftp://h/x", [&] { return strcmp(c.url, "https://h/x") == 0; }, nullptr},
      {"URL https://h/x", [&] { return strcmp(c.url, "https://h/x") == 0; }, nullptr},
      {"URL collector.example/x", [&] { return strcmp(c.url, kZvDefaultUrl) == 0; }, nullptr},
      {"URL https://" + std::string(300, 'h'), [&] { return strcmp(c.url, kZvDefaultUrl) == 0; },
       "url is too long using default"},
      {"DataKeep yes", [&] { return c.data_keep == 1; }, nullptr},
      {"DataKeep 0", [&] { return c.data_keep == 0; }, nullptr},
      {"DataKeep 3", [&] { return c.data_keep == 3; }, nullptr},
      {"DiskSpace 0", [&] { return c.disk_space_mb == 50; },
       "Invalid 'DiskSpace' value - default to 50 MB"},
      {"DiskSpace 4294967396", [&] { return c.disk_space_mb == 100; }, nullptr},
      {"DiskSpaceTime 0", [&] { return c.disk_space_time_hours == 72; },
       "Invalid 'DiskSpaceTime' value - default to 72 hrs"},
      {"SLPAggregation withoutsockets", [&] { return c.aggregation_mode == 2; }, nullptr},
      {"SLPAggregation False", [&] { return c.aggregation_mode == 1; }, nullptr},
      {"SLPAggregation maybe", [&] { return c.aggregation_mode == 0; }, nullptr},
      {"JVLDataFormat {\"SystemSnapshot\": 7, \"ProcessSnapshot\": 1, \"PolledDataSnapshot\": 256}",
       [&] {
         return c.jvl.enabled && c.jvl.SystemSnapshot == 1 && c.jvl.ProcessSnapshot == 0 &&
                c.jvl.PolledDataSnapshot == 0;
       },
       "JVL snapshot versions: 1 0 0 0 0 0 0 0 0 0 0 0 0"},
      {"JVLDataFormat {\"AgentSummarizedSystemSummary\": 1, \"NetworkDeviceSnapshot\": -1.5}",
       [&] { return c.jvl.AgentSummarizedSystemSummary == 1 && c.jvl.NetworkDeviceSnapshot == 1; },
       "JVL snapshot versions: 1 0"},
      {"JVLDataFormat {not json", [&] { return !c.jvl.enabled && c.jvl.SystemSnapshot == 0; },
       nullptr},
      {"JVLDataFormat {\"SystemSnapshot\": 1e400}",
       [&] { return c.jvl.enabled && c.jvl.SystemSnapshot == 1; }, nullptr},
      {"JVLDataFormat [1]", [&] { return c.jvl.enabled && c.jvl.SystemSnapshot == 0; }, nullptr},
      {"CollectorID 4711", [&] { return strcmp(c.collector_id, "4711") == 0; }, nullptr},
      {"CollectorID  ", [&] { return strcmp(c.collector_id, "4711") == 0; },
       "collector id is invalid length. Keeping old value."},
      {"CollectorID " + std::string(260, '9'), [&] { return strcmp(c.collector_id, "4711") == 0; },
       "collector id is invalid length. Keeping old value."},
      {"NetworkTimeout 30\nRequireWebCert no",
       [&] { return c.network_timeout_sec == 30 && !c.require_web_cert; }, nullptr},
      {"ThrottleTime 250\nEventPollingInterval 10",
       [&] { return c.throttle_time == 250 && c.event_polling_interval_ms == 10; }, nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.conf);
    LogCapture log;
    load(row.conf);
    EXPECT_TRUE(row.check());
    if (row.log) {
      EXPECT_TRUE(log.has(row.log)) << log.all();
    }
  }
}

TEST_F(ConfigTest, UrlWithoutSchemeWarnsWithThePath) {
  LogCapture log;
  load("URL collector.example/x");
  EXPECT_TRUE(log.has("Could not find well-formed URL entry in " + g_collection_path.cfg_file +
                      ".  Using " + kZvDefaultUrl + " instead."))
      << log.all();
}

TEST_F(ConfigTest, DefaultsWhenKeysAreAbsent) {
  load("Unrelated yes");
  const collect_config& c = zv_config;
  EXPECT_EQ(c.collect_period_ms, 20000u);
  EXPECT_EQ(c.nipd_period_ms, 5000u);
  EXPECT_EQ(c.summary_period_ms, 0u);
  EXPECT_EQ(c.max_upload_size, 1048576);
  EXPECT_EQ(c.pd_thread_count, 5);
  EXPECT_EQ(c.data_keep, 1);
  EXPECT_STREQ(c.data_dir, dir_.file("data").c_str());
  EXPECT_STREQ(c.tenant, "linuxtest");
  EXPECT_STREQ(c.url, kZvDefaultUrl);
  EXPECT_STREQ(c.url_front, kZvDefaultUrlFront);
  EXPECT_TRUE(c.nipd);
  EXPECT_TRUE(c.non_intercepted_tcp);
  EXPECT_FALSE(c.non_intercepted_udp);
  EXPECT_TRUE(c.require_web_cert);
  EXPECT_TRUE(c.proc_info.blacklist);
  EXPECT_TRUE(c.disk_space_prune_old);
  EXPECT_EQ(c.disk_space_mb, 50u);
  EXPECT_EQ(c.disk_space_time_hours, 72);
  EXPECT_EQ(c.event_polling_interval_ms, 1000);
  EXPECT_EQ(c.throttle_time, 100u);
  EXPECT_EQ(c.network_timeout_sec, 120);
  EXPECT_EQ(c.statsd_port, 8125);
  EXPECT_STREQ(c.injection_exclude, "(/libzmq\\.so)");
  EXPECT_FALSE(c.jvl.enabled);
  EXPECT_STRNE(c.hostname, "");
  EXPECT_EQ(zv_config_socket_filter_size(4), 3);
  EXPECT_TRUE(zv_gen_disk_known("ext4"));
  EXPECT_TRUE(zv_gen_disk_known("zfs"));
  EXPECT_FALSE(zv_gen_disk_known("tmpfs"));
  EXPECT_FALSE(zv_gen_disk_known("EXT4"));
  // Directories the settings name.
  struct stat st;
  EXPECT_EQ(stat(dir_.file("data").c_str(), &st), 0);
  EXPECT_EQ(stat(dir_.file("keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02775u);
  EXPECT_EQ(stat(dir_.file("launch").c_str(), &st), 0);
  EXPECT_EQ(g_collection_path.backtrace_file, dir_.file("data") + "/.backtrace");
}

TEST_F(ConfigTest, DataDirKeyCountsOnlyWithTheDefaultCommandLine) {
  load("DataDir " + dir_.file("other") + "/");
  EXPECT_STREQ(zv_config.data_dir, dir_.file("data").c_str());
  snprintf(zv_config.args.datadir, sizeof zv_config.args.datadir, "/opt/brivex/data");
  load("DataDir " + dir_.file("other") + "/");
  EXPECT_STREQ(zv_config.data_dir, dir_.file("other").c_str());  // one trailing "/" removed
  struct stat st;
  EXPECT_EQ(stat(dir_.file("other").c_str(), &st), 0);
  EXPECT_EQ(g_collection_path.coredump_file, dir_.file("other") + "/.coredump");
}

// DataKeepDir names an existing directory (as a downloaded configuration
// may): it keeps its mode and group. One that others could have planted in
// a world-writable folder is refused and not used.
TEST_F(ConfigTest, DataKeepDirIsUsedAsItIsOrRefused) {
  const std::string tmp = dir_.file("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
  const std::string secret = dir_.file("secret");
  ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
  ASSERT_EQ(symlink(secret.c_str(), (tmp + "/brivex").c_str()), 0);
  const struct {
    std::string dir;
    bool used;
    const char* log;
  } cases[] = {
      {secret, true, nullptr},
      {tmp + "/brivex/data", false, "is a symbolic link in a directory others can write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    LogCapture log;
    load("DataKeep 1\nDataKeepDir " + c.dir + "\n");
    EXPECT_STREQ(zv_config.data_keep_dir, c.used ? c.dir.c_str() : "");
    if (c.log) {
      EXPECT_TRUE(log.any_contains(c.log)) << log.all();
      EXPECT_TRUE(log.any_contains("DataKeepDir " + c.dir + " cannot be used")) << log.all();
    }
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  EXPECT_FALSE(access((secret + "/data").c_str(), F_OK) == 0);
}

TEST_F(ConfigTest, NoFileSetsOnlyTheFallbackValues) {
  load("NIPD no\nCollectPeriod 60\nTenant 12\nBlockedPeerPort ^1$");
  ASSERT_FALSE(zv_config.nipd);
  ASSERT_EQ(zv_config_socket_filter_size(6), 1);
  unlink(g_collection_path.cfg_file.c_str());
  LogCapture log;
  zv_get_config_info(g_collection_path.cfg_file.c_str());
  EXPECT_TRUE(log.has("Unable to read configuration file : " + g_collection_path.cfg_file))
      << log.all();
  EXPECT_EQ(zv_config.collect_period_ms, 20000u);
  EXPECT_STREQ(zv_config.collector_id, "0");
  EXPECT_STREQ(zv_config.tenant, "linuxtest");
  EXPECT_STREQ(zv_config.hostname, "noname");
  EXPECT_STREQ(zv_config.data_dir, "/opt/brivex/data");
  EXPECT_EQ(zv_config.disk_space_time_hours, 0);
  EXPECT_FALSE(zv_config.nipd);                           // only a file sets it
  EXPECT_EQ(zv_config_socket_filter_size(6), 1);          // the lists are not rebuilt
  dir_.write("brivex.conf", "# nothing but comments\n");  // a file without entries reads the same
  zv_get_config_info(g_collection_path.cfg_file.c_str());
  EXPECT_FALSE(zv_config.nipd);
}

TEST_F(ConfigTest, BadFilesGiveDefaults) {
  std::string noise;
  uint32_t seed = 99;
  for (int i = 0; i < 100000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    noise.push_back(static_cast<char>(seed >> 24));
  }
  for (const std::string& text :
       {noise, std::string(10000, '\0'), std::string("\x01\x02\xff\xfe\n=#=\n")}) {
    SCOPED_TRACE(text.size());
    LogCapture log;
    load(text);
    EXPECT_EQ(zv_config.collect_period_ms % 1000, 0u);
    EXPECT_GE(zv_config.max_upload_size, 1024);
    EXPECT_LE(zv_config.max_upload_size, 20971520);
    EXPECT_LT(strlen(zv_config.tenant), sizeof zv_config.tenant);
    EXPECT_EQ(strncmp(zv_config.url, "https", 5), 0);
  }
}

TEST_F(ConfigTest, OwnedTextsSurviveAReloadWithoutTheirKey) {
  load("Include sshd\nExclude java\nProcInfoList a;b\nFileMonitor /var/log/*\nProcInfo no");
  EXPECT_STREQ(zv_config.include, "sshd");
  EXPECT_TRUE(zv_config.proc_info_given);
  EXPECT_FALSE(zv_config.proc_info.blacklist);
  load("Other 1");
  EXPECT_STREQ(zv_config.include, "sshd");
  EXPECT_STREQ(zv_config.exclude, "java");
  EXPECT_STREQ(zv_config.proc_info.bw_list, "a;b");
  EXPECT_STREQ(zv_config.file_monitor, "/var/log/*");
  EXPECT_TRUE(zv_config.proc_info_given);      // never set back
  EXPECT_TRUE(zv_config.proc_info.blacklist);  // a bool key returns to its default
  load("Include bash");
  EXPECT_STREQ(zv_config.include, "bash");
}

TEST_F(ConfigTest, DiskTypesOnlyGrow) {
  load("DiskTypes nfsa1");
  EXPECT_TRUE(zv_gen_disk_known("nfsa1"));
  EXPECT_TRUE(zv_gen_disk_known("ufs"));
  load("DiskTypes = nfsb2  zfs");
  EXPECT_TRUE(zv_gen_disk_known("="));
  EXPECT_TRUE(zv_gen_disk_known("nfsb2"));
  EXPECT_TRUE(zv_gen_disk_known("nfsa1"));  // never removed
  load("DiskTypes =nfsc3");
  EXPECT_TRUE(zv_gen_disk_known("=nfsc3"));
  EXPECT_FALSE(zv_gen_disk_known("nfsc3"));
  EXPECT_FALSE(zv_gen_disk_known(nullptr));
  zv_gen_disk_string2struct(nullptr);
}

TEST_F(ConfigTest, PortServerAndJmxPaths) {
  load("AgentPort 4000");
  const port_thread_info_type& port = zv_config.port_thread;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&port.agent_address);
  EXPECT_EQ(port.agent_address_len, 16u);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohs(in->sin_port), 4000);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(std::string(port.tempcfgfile), dir_.file("data") + "/.jmxconfig");
  EXPECT_EQ(std::string(port.tempbeanlistfile), dir_.file("data") + "/.jmxbeanlist");
  EXPECT_EQ(std::string(port.cachedbeanlistfile), dir_.file("data") + "/../jmx_bean_list");
  EXPECT_EQ(std::string(port.jmxdir), dir_.file("lib") + "/jmx");
  load("AgentPort unixdomain");
  const auto* un = reinterpret_cast<const sockaddr_un*>(&port.agent_address);
  EXPECT_EQ(port.agent_address_len, 110u);
  EXPECT_EQ(un->sun_family, AF_UNIX);
  EXPECT_STREQ(un->sun_path, "/opt/brivex/port");
  load("Unrelated 1");
  EXPECT_EQ(ntohs(in->sin_port), 23532);
}

TEST_F(ConfigTest, ControlFeatureAndMonitorHooks) {
  static std::string calls;
  calls.clear();
  zv_config_set_control_feature_hook(
      [](int feature, bool on) { calls += std::to_string(feature) + (on ? "+" : "-") + " "; });
  zv_config_set_monitor_config_hook([](const char* pattern) {
    calls += std::string("monitor:") + (pattern ? pattern : "(none)") + " ";
  });
  load("FileDetails yes\nLogSQL true\nFileMonitor *.log");
  zv_config_set_control_feature_hook(nullptr);
  zv_config_set_monitor_config_hook(nullptr);
  EXPECT_EQ(calls, "monitor:*.log 3- 6+ 5- 7- 8+ ");
}

class ProxyTest : public ConfigTest {
 protected:
  ProxyKey make_key() {
    ProxyKey key;
    std::string error;
    EXPECT_TRUE(zv_proxy_key_create(dir_.file(kZvProxyKeyFile).c_str(), &key, &error)) << error;
    return key;
  }
};

TEST_F(ProxyTest, PlainAndEncipheredPasswords) {
  dir_.write("brivex_proxy.conf",
             "Proxy-Server proxy.example\nProxy-Port 3128\nProxy-Username bob\nProxy-Password "
             "s3#cret x\n");
  LogCapture log;
  load("Unrelated 1");
  EXPECT_STREQ(zv_config.proxy_server, "proxy.example");
  EXPECT_STREQ(zv_config.proxy_port, "3128");
  EXPECT_STREQ(zv_config.proxy_username, "bob");
  EXPECT_STREQ(zv_config.proxy_password, "s3#cret x");  // no comments in the proxy file

  const ProxyKey key = make_key();
  const std::string stored = zv_proxy_encipher(std::string("Tr0ub4dor&3") + kZvProxyMarker, key);
  ASSERT_EQ(stored.find("Tr0ub4dor"), std::string::npos);
  dir_.write("brivex_proxy.conf", "Proxy-Password " + stored + "\n");
  load("Unrelated 1");
  EXPECT_STREQ(zv_config.proxy_password, "Tr0ub4dor&3");
  EXPECT_STREQ(zv_config.proxy_server, "");

  dir_.write("brivex_proxy.conf", "Proxy-Password\nProxy-Server p\n");  // empty: unchanged
  load("Unrelated 1");
  EXPECT_STREQ(zv_config.proxy_password, "Tr0ub4dor&3");
  unlink(g_collection_path.proxy_cfg_file.c_str());  // missing: silent, password kept
  load("Unrelated 1");
  EXPECT_STREQ(zv_config.proxy_password, "Tr0ub4dor&3");
  EXPECT_FALSE(log.any_contains("brivex_proxy")) << log.all();
  EXPECT_FALSE(log.any_contains("Tr0ub4dor")) << log.all();
  EXPECT_FALSE(log.any_contains("s3#cret")) << log.all();
}

// A line of the proxy file that is no "key value" line (another
// separator, a password wrapped onto a line of its own) is an unknown key,
// and its text is that of the password: the warning names its line alone.
TEST_F(ProxyTest, UnknownKeysOfTheProxyFileAreNamedByTheirLineAlone) {
  const std::string p = g_collection_path.proxy_cfg_file;
  dir_.write("brivex_proxy.conf",
             "Proxy-Server proxy.example\n"
             "Proxy-Password\tTr0ub4dor&3\n"
             "Proxy-Password=s3cretpass\n"
             "Proxy-Username bob\n"
             "correcthorsebattery\n");
  LogCapture log;
  load("Unrelated 1");
  EXPECT_STREQ(zv_config.proxy_server, "proxy.example");
  for (const std::string& want : {
           "Unknown key at line 2 of " + p,
           "Unknown key at line 3 of " + p,
           "Unknown key at line 5 of " + p,
       }) {
    EXPECT_TRUE(log.has(want)) << want << "\n" << log.all();
  }
  for (const char* secret : {"Tr0ub4dor", "s3cretpass", "correcthorse"}) {
    EXPECT_FALSE(log.any_contains(secret)) << log.all();
  }
}

TEST_F(ProxyTest, CompanionProgramWritesAValueTheAgentReads) {
  const std::string tool = std::string(BRIVEX_BINARY_DIR) + "/bin/brivex-passwd";
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "brivex-passwd not built";
  const std::string command =
      "printf 'pa ss#word\\n' | " + tool + " --config-dir " + dir_.path() + " 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, out), nullptr);
  EXPECT_EQ(pclose(out), 0);
  EXPECT_EQ(std::string(line).find("pa ss#word"), std::string::npos);
  dir_.write("brivex_proxy.conf", line);
  struct stat st;
  ASSERT_EQ(stat(dir_.file(kZvProxyKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  load("Unrelated 1");
  EXPECT_STREQ(zv_config.proxy_password, "pa ss#word");
}

TEST_F(ConfigTest, CollectorKeyFile) {
  LogCapture log;
  dir_.write("collector.key", "ABCDEFGHIJKLMN5\n");
  load("Unrelated 1");
  EXPECT_STREQ(zv_config_collector_key(), "ABCDEFGHIJKLMN5");
  for (const char* bad : {"short\n", "ABCDEFGHIJKLMN56\n", "ABCDEFG\tIJKLMN5\n", ""}) {
    SCOPED_TRACE(bad);
    LogCapture::lines().clear();
    dir_.write("collector.key", bad);
    load("Unrelated 1");
    EXPECT_STREQ(zv_config_collector_key(), "ABCDEFGHIJKLMN5");  // the old key stays
    EXPECT_TRUE(log.any_contains("unable to read a collector key")) << log.all();
  }
  dir_.write("collector.key", "0123456789abcde\r\n");
  load("Unrelated 1");
  EXPECT_STREQ(zv_config_collector_key(), "0123456789abcde");
  EXPECT_FALSE(log.any_contains("ABCDEFGHIJKLMN5")) << log.all();
  EXPECT_FALSE(log.any_contains("0123456789abcde")) << log.all();
}

TEST_F(ConfigTest, CollectorKeyOfTheWrongFormIsNamedWithItsLength) {
  LogCapture log;
  const std::string path = dir_.file("collector.key");
  const struct {
    const char* text;  // nullptr: no file
    bool malformed;
    const char* problem;
  } cases[] = {
      {"ABCDEFGHIJKLMN5\n", false, ""},
      {nullptr, false, ""},  // missing: logged, but no key of the wrong form
      {"short\n", true, "holds 5 characters"},
      {"ABCDEFGHIJKLMN56\r\n", true, "holds 16 characters"},
      {"", true, "holds 0 characters"},
      {"ABCDEFG\tIJKLMN5\n", true, "holds 15 characters, not all of them printable"},
      {"ABCDEFGHIJKLMN5\nsecond line\n", true, "holds 27 characters, not all of them printable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    LogCapture::lines().clear();
    unlink(path.c_str());
    if (c.text) dir_.write("collector.key", c.text);
    load("Unrelated 1");
    EXPECT_EQ(zv_config_collector_key_malformed(), c.malformed);
    EXPECT_STREQ(zv_config_collector_key_problem(), c.problem);
    if (c.malformed) {
      EXPECT_TRUE(log.has("unable to read a collector key (15 printable characters) from " +
                          path + ": it " + c.problem))
          << log.all();
    }
  }
  unlink(path.c_str());
  load("Unrelated 1");
  EXPECT_TRUE(log.has("unable to read a collector key (15 printable characters) from " + path +
                      ": No such file or directory"))
      << log.all();
  EXPECT_FALSE(log.any_contains("ABCDEFG")) << log.all();
}

TEST_F(ConfigTest, UnknownKeysAreWarnedOnceWithTheirLineAndTheNearestKey) {
  LogCapture log;
  const std::string p = g_collection_path.cfg_file;
  load("Tennant 1\n"
       "URLfornt 127.0.0.1:9\n"
       "# comment\n"
       "tennant 2\n"
       "SomethingElse 5\n"
       "collectperiod 60\n"
       "DataKeepDirs /x\n");
  for (const std::string& want : {
           "Unknown key 'Tennant' at line 1 of " + p + " (did you mean 'Tenant'?)",
           "Unknown key 'URLfornt' at line 2 of " + p + " (did you mean 'URLfront'?)",
           "Unknown key 'SomethingElse' at line 5 of " + p,
           "Unknown key 'DataKeepDirs' at line 7 of " + p + " (did you mean 'DataKeepDir'?)",
       }) {
    EXPECT_TRUE(log.has(want)) << want << "\n" << log.all();
  }
  int count = 0;
  for (const std::string& l : LogCapture::lines()) count += l.rfind("Unknown key", 0) == 0;
  EXPECT_EQ(count, 4) << log.all();  // "tennant" again: once per key and read
  EXPECT_FALSE(log.any_contains("'collectperiod'")) << "known without regard to case";
  EXPECT_EQ(zv_config.collect_period_ms, 60000u);
  EXPECT_STREQ(zv_config.url_front, kZvDefaultUrlFront);

  // Every key the agent reads from this file is known, those of the socket
  // filters and the keys beyond the classic list included.
  LogCapture::lines().clear();
  std::string every;
  for (const char* key :
       {"AgentPort", "IncludeDiagnosticsOnExit", "MaxUploadSize", "pdThreadCount", "pdTimeout",
        "CollectPeriod", "NIPDPeriod", "SummaryPeriod", "EnableInterfaceCountersUploads",
        "Compression", "DataDir", "DataKeep", "UploadNewestFirst", "DataKeepDir", "Verbose", "NIPD",
        "NonInterceptedTCP", "NonInterceptedUDP", "NonInterceptedUnix", "GlobalZoneOnly",
        "FileMonitorRead", "FileMonitor", "ProcInfo", "ProcInfoList", "ThreadInfo",
        "ThreadInfoList", "SocketInfo", "SocketInfoList", "FileInfo", "FileInfoList",
        "BlockedSourceIP", "AllowedSourceIP", "BlockedSourcePort", "AllowedSourcePort",
        "BlockedPeerIP", "AllowedPeerIP", "BlockedPeerPort", "AllowedPeerPort", "FileDetails",
        "SocketDetails", "DiskSpacePruneOld", "DiskSpace", "DiskSpaceTime",
        "EventPollingInterval", "JVLDataFormat", "LogURL", "LogSQL", "TestMode",
        "MissNothingData", "NagiosFreq", "PreloadLibrary", "BacktraceOnCrash", "CoreOnCrash",
        "CacheLastDiag", "MonitorNamespace", "NamespaceFilter", "NamespaceFilterList",
        "SLPAggregation", "StatsDPassThrough", "StatsDPort", "StreamLogs", "KeepLogFilesCurrent",
        "CollectorID", "Tenant", "Include", "Exclude", "URL", "URLfront", "RequireWebCert",
        "CABundle", "CompressPolledData", "Inject", "InjectionExclude", "ThrottleTime",
        "DiskTypes", "FQDN", "UDP_ART", "NetworkTimeout"}) {
    // No value (every reader keeps its default), but never the real /tmp/brivex.
    every += std::string(key) + (strcmp(key, "DataKeepDir") == 0 ? " " + dir_.file("keep") : "") +
             "\n";
  }
  load(every);
  EXPECT_FALSE(log.any_contains("Unknown key")) << log.all();
}

TEST_F(ConfigTest, FileOfCommentsIsSaidToHoldNoSetting) {
  LogCapture log;
  const std::string p = g_collection_path.cfg_file;
  dir_.write("brivex.conf", "# Tenant 1\n\n   # URL x\n");
  zv_get_config_info(p.c_str());
  EXPECT_TRUE(log.has("Unable to read configuration file : " + p)) << log.all();
  EXPECT_TRUE(log.has("No setting was found in " + p +
                      ": it holds only comments and blank lines, so the built-in defaults apply"))
      << log.all();

  // A missing file says only that it cannot be read.
  LogCapture::lines().clear();
  unlink(p.c_str());
  zv_get_config_info(p.c_str());
  EXPECT_TRUE(log.has("Unable to read configuration file : " + p)) << log.all();
  EXPECT_FALSE(log.any_contains("No setting was found")) << log.all();
}

TEST_F(ConfigTest, TestConfiguration) {
  const std::string path = dir_.file("brivex_test.conf");
  zv_test_config_init();  // no file: nothing happens
  EXPECT_EQ(zv_test_config_log_get(), nullptr);
  dir_.write(
      "brivex_test.conf",
      R"({"config": [{"log_config": "L1", "polled_data_config": "P1"}, {"log_config": "L2"}]})");
  zv_test_config_init();
  EXPECT_STREQ(zv_test_config_log_get(), "L2");
  EXPECT_STREQ(zv_test_config_pd_get(), "P1");

  const struct {
    const char* text;
    const char* printed;
  } bad[] = {
      {"{nope", "json validate failed\n"},
      {"",
       "fread has read 0 bytes: may have reached end of file or error.\njson validate failed\n"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    dir_.write("brivex_test.conf", c.text);
    testing::internal::CaptureStdout();
    zv_test_config_init_from(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_STREQ(zv_test_config_log_get(), "L2");  // the previous texts stay
  }
  dir_.write("brivex_test.conf", R"({"config": 5})");
  zv_test_config_init_from(path.c_str());
  EXPECT_EQ(zv_test_config_log_get(), nullptr);
  EXPECT_EQ(zv_test_config_pd_get(), nullptr);
}

TEST(HostName, PlainNameAndCut) {
  char expected[1024];
  ASSERT_EQ(gethostname(expected, sizeof expected), 0);
  zv_config.fqdn = false;
  char name[1024];
  ASSERT_EQ(zv_gethostname(name, sizeof name), 0);
  EXPECT_STREQ(name, expected);
  char small[3];
  ASSERT_EQ(zv_gethostname(small, sizeof small), 0);
  EXPECT_EQ(std::string(small), std::string(expected).substr(0, 2));
  zv_config.fqdn = true;  // the official name, or the plain one when the name is unknown
  if (zv_gethostname(name, sizeof name) == 0) {
    EXPECT_GT(strlen(name), 0u);
  }
  zv_config.fqdn = false;
  EXPECT_EQ(zv_gethostname(nullptr, 10), -1);
}

}  // namespace

namespace {

// A reader on another thread while the main thread reloads: it must always
// see whole filter sets and live texts (ASan turns a slip into a failure).
TEST_F(ConfigTest, ReadersDuringReloads) {
  std::atomic<bool> stop{false};
  std::atomic<long> checks{0};
  std::thread reader([&] {
    while (!stop.load()) {
      agent_utils::zv_source_peer_info("10.0.0.1", 4000, "127.0.0.1", 80);
      agent_utils::zv_check_exclude("java");
      zv_gen_disk_known("nfs");
      checks.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Reloads come seconds apart in the agent; a few milliseconds here.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    load("Include java" + std::to_string(i) + "\nExclude x" + std::to_string(i) +
         "\nBlockedPeerPort ^80$;^" + std::to_string(i) + "$\nDiskTypes nfs\n");
  }
  stop.store(true);
  reader.join();
  EXPECT_GT(checks.load(), 0);
  EXPECT_EQ(zv_config_socket_filter_size(6), 2);
}

}  // namespace
