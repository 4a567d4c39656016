#include "collector/http_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/collection_path.h"
#include "base/logging.h"
#include "collector/collector_test_support.h"
#include "config/config.h"
#include "util/fd.h"

namespace {

using zvtest::StandIn;
using zvtest::TempDir;

TEST(RedactCollectorKey, EveryValueIsHidden) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"https://h/p?collector_key=SECRET&collector_id=1",
       "https://h/p?collector_key=<redacted>&collector_id=1"},
      {"https://h/p?a=1&collector_key=SECRET", "https://h/p?a=1&collector_key=<redacted>"},
      {"x collector_key=A y collector_key=B&z", "x collector_key=<redacted> y collector_key=<redacted>&z"},
      {"https://h/p?collector_id=1", "https://h/p?collector_id=1"},
      {"collector_key=", "collector_key=<redacted>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zv_redact_collector_key(c.text), c.want);
  }
}

TEST(CaBundleSearch, FirstExistingCandidateWins) {
  TempDir dir;
  zvtest::write_file(dir.file("b.pem"), "x");
  zvtest::write_file(dir.file("c.pem"), "x");
  std::string a = dir.file("a.pem"), b = dir.file("b.pem"), c = dir.file("c.pem");
  const char* candidates[] = {a.c_str(), b.c_str(), c.c_str(), nullptr};
  char out[260];
  zv_http_find_ca_bundle(candidates, out, sizeof out);
  EXPECT_EQ(std::string(out), b);

  const char* none[] = {a.c_str(), nullptr};
  zv_http_find_ca_bundle(none, out, sizeof out);
  EXPECT_STREQ(out, "");
}

class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zvtest::stand_in_program().empty()) GTEST_SKIP() << "brivex-collector is not built";
    stand_in_ = std::make_unique<StandIn>(dir_.file("collector"));
    ASSERT_TRUE(stand_in_->start());
    zvtest::point_agent_at(*stand_in_, dir_.path());
    zvtest::capture_log();
  }
  std::string url(const std::string& path) { return "https://" + stand_in_->address() + path; }

  TempDir dir_;
  std::unique_ptr<StandIn> stand_in_;
};

TEST_F(HttpRequestTest, BodyGoesToTheStringBeforeTheFileAndHeadersAreKept) {
  stand_in_->set_script(
      R"([{"path": "/api/collector/request_file_path", "body": "hello", "headers": {"X-Test": "1"}}])");
  std::string path = dir_.file("out");
  UniqueFile file(fopen(path.c_str(), "w"));
  std::string body, headers;
  {
    HttpRequest request(url("/api/collector/request_file_path/"));
    request.set_output_file(file.get());
    request.set_output_string(body);
    request.set_response_header_string(headers);
    EXPECT_EQ(request.perform(), 200);
    EXPECT_TRUE(request.transfer_complete());
  }
  file.reset();
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(zvtest::read_file(path), "");
  EXPECT_EQ(headers.rfind("HTTP/1.1 200", 0), 0u) << headers;
  EXPECT_NE(headers.find("X-Test: 1\r\n"), std::string::npos) << headers;
  auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].member("user_agent"), "Linux Kelmorist Svc : test-host");
}

TEST_F(HttpRequestTest, NotModifiedWritesNothingToTheFile) {
  std::string path = dir_.file("out");
  UniqueFile file(fopen(path.c_str(), "w"));
  HttpRequest request(url("/api/collector/logconfig/"));  // no log configuration: 304
  request.set_output_file(file.get());
  EXPECT_EQ(request.perform(), 304);
  file.reset();
  EXPECT_EQ(zvtest::read_file(path), "");
}

TEST_F(HttpRequestTest, PostFieldsAndFormPartsAreSent) {
  {
    HttpRequest request(url("/api/collector/alive/"));
    request.set_post_fields("collector_id=7&host_name=h");
    EXPECT_EQ(request.perform(), 200);
  }
  zvtest::write_file(dir_.file("part.txt"), "file content");
  {
    HttpRequest request(url("/SaveData.py/save_data"));
    EXPECT_TRUE(request.append_file_for_upload("datafile", dir_.file("part.txt").c_str()));
    EXPECT_TRUE(request.append_string_for_upload("filename", "part.txt"));
    EXPECT_TRUE(request.append_header("Expect:"));
    EXPECT_EQ(request.perform(), 200);
  }
  auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].field("collector_id"), "7");
  EXPECT_EQ(seen[1].part_names(), (std::vector<std::string>{"datafile", "filename"}));
  EXPECT_EQ(seen[1].part_filename("datafile"), "part.txt");
  EXPECT_EQ(seen[1].field("filename"), "part.txt");
}

// A part read from a descriptor carries exactly the bytes announced; a file
// that ends before them fails the transfer instead of sending less.
TEST_F(HttpRequestTest, DescriptorPartSendsTheAnnouncedBytes) {
  zvtest::write_file(dir_.file("opened.txt"), "0123456789");
  const struct {
    const char* name;
    uint64_t size;
    long status;
    std::string stored;
  } cases[] = {
      {"whole file", 10, 200, "0123456789"},
      {"first bytes", 4, 200, "0123"},
      {"empty", 0, 200, ""},
      {"file ends early", 11, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd(open(dir_.file("opened.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    size_t before = stand_in_->requests().size();
    {
      HttpRequest request(url("/SaveData.py/save_data"));
      EXPECT_TRUE(request.append_fd_for_upload("logdata", fd.get(), c.size, "x.bin"));
      EXPECT_TRUE(request.append_string_for_upload("filename", "x.bin"));
      EXPECT_TRUE(request.append_header("Expect:"));
      EXPECT_EQ(request.perform(), c.status);
    }
    if (c.status != 200) continue;
    auto seen = stand_in_->requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().part_filename("logdata"), "x.bin");
    std::string stored = dir_.file("collector") + "/store/uploads/" + seen.back().member("upload");
    EXPECT_EQ(zvtest::read_file(stored + "/logdata"), c.stored);
  }
}

TEST_F(HttpRequestTest, CertificateThatDoesNotVerifyGivesZeroAndTwoErrorLines) {
  // A CA that did not sign the collector's certificate.
  std::string other = dir_.file("other");
  ASSERT_TRUE(zvtest::make_certificates(other));
  snprintf(zv_config.ca_bundle, sizeof zv_config.ca_bundle, "%s/ca.pem", other.c_str());
  {
    HttpRequest request(url("/api/collector/alive/?collector_key=") + zvtest::kTestKey);
    request.set_post_fields("a=b");
    EXPECT_EQ(request.perform(), 0);
    EXPECT_FALSE(request.transfer_complete());
    EXPECT_STRNE(request.error_text(), "");
  }
  EXPECT_TRUE(zvtest::log_contains("CURL_EASY_PERFORM() failed : 60"));
  EXPECT_TRUE(zvtest::log_contains("CURL_EASY_PERFORM error: "));
  EXPECT_TRUE(zvtest::log_contains("collector_key=<redacted>"));
  for (const auto& line : zvtest::captured_log()) {
    EXPECT_EQ(line.find(zvtest::kTestKey), std::string::npos) << line;
  }
  EXPECT_TRUE(stand_in_->requests().empty() ||
              stand_in_->requests()[0].path != "/api/collector/alive");

  // Without RequireWebCert the same peer is accepted, unless a request
  // switches verification on for itself.
  zv_config.require_web_cert = false;
  {
    HttpRequest request(url("/api/collector/alive/"));
    EXPECT_EQ(request.perform(), 200);
  }
  {
    HttpRequest request(url("/api/collector/alive/"));
    ASSERT_TRUE(request.force_verification());
    EXPECT_EQ(request.perform(), 0);
  }
}

// A certificate that does not verify: beside the two error lines, a third
// one names the file the agent checked it against.
TEST_F(HttpRequestTest, TlsFailureNamesTheCaFileUsed) {
  std::string other = dir_.file("other");
  ASSERT_TRUE(zvtest::make_certificates(other));
  const std::string anchor = g_collection_path.cfg_dir + "/ca.pem";
  (void)zv_http_trust_file(nullptr);  // the first call looks for the host's bundle
  const std::string host = zv_http_ca_bundle();
  const struct {
    const char* what;
    std::string bundle;  // CABundle
    bool anchor;         // ca.pem of another CA in the configuration directory
    std::string want;
  } cases[] = {
      {"CABundle", other + "/ca.pem", false, "checked against CABundle " + other + "/ca.pem"},
      {"the trust anchor", "", true, "checked against the trust anchor " + anchor},
      {"the host's bundle", "", false,
       host.empty() ? std::string("checked against libcurl's own CA store (a private collector's "
                                  "CA goes in ") + anchor + ")"
                    : "checked against the host's CA bundle " + host +
                          " (a private collector's CA goes in " + anchor + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zvtest::captured_log().clear();
    snprintf(zv_config.ca_bundle, sizeof zv_config.ca_bundle, "%s", c.bundle.c_str());
    unlink(anchor.c_str());
    if (c.anchor) zvtest::write_file(anchor, zvtest::read_file(other + "/ca.pem"));
    HttpRequest request(url("/api/collector/alive/"));
    EXPECT_EQ(request.perform(), 0);
    EXPECT_TRUE(zvtest::log_contains("[" + url("/api/collector/alive/") +
                                     "] TLS: the collector's certificate was " + c.want))
        << c.want;
  }
  unlink(anchor.c_str());
  zv_config.ca_bundle[0] = '\0';
  // Without TLS trouble there is no such line.
  zvtest::captured_log().clear();
  snprintf(zv_config.proxy_server, sizeof zv_config.proxy_server, "127.0.0.1");
  snprintf(zv_config.proxy_port, sizeof zv_config.proxy_port, "1");
  HttpRequest request(url("/api/collector/alive/"));
  EXPECT_EQ(request.perform(), 0);
  EXPECT_TRUE(zvtest::log_contains("CURL_EASY_PERFORM() failed : 7"));
  EXPECT_FALSE(zvtest::log_contains("TLS:"));
}

int64_t g_log_now = 0;

// A request made again and again while its server is away: its failure
// lines at most once a minute, with the number of those left out.
TEST_F(HttpRequestTest, FailuresOfARepeatedRequestAreLoggedOnceAMinuteWithACount) {
  const std::string away = "https://127.0.0.1:1/sync/";  // nothing listens there
  zv_log_set_clock([] { return g_log_now; });
  g_log_now = 5000;
  for (int64_t at : {0, 10, 20, 60, 200}) {
    g_log_now = 5000 + at;
    HttpRequest request(away);
    request.log_failures_every(60);
    EXPECT_EQ(request.perform(), 0);
  }
  {
    HttpRequest request(away);  // not asked: every failure is logged
    EXPECT_EQ(request.perform(), 0);
  }
  zv_log_set_clock(nullptr);
  const std::string failed = "[" + away + "] CURL_EASY_PERFORM() failed : 7";
  const std::string error = "[" + away + "] CURL_EASY_PERFORM error: ";
  std::vector<std::string> kinds;
  for (const std::string& l : zvtest::captured_log()) {
    if (l == failed) {
      kinds.push_back("failed");
    } else if (l.rfind(error, 0) == 0) {
      kinds.push_back("error");
    } else if (l.rfind("last message", 0) == 0) {
      kinds.push_back(l);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "failed", "error",                                     // 0
                       "failed", "last message repeated 2 times in 60 s",     // 60
                       "error", "last message repeated 2 times in 60 s",
                       "failed", "error",                                     // 200
                       "failed", "error",                                     // not asked
                   }));
}

// CABundle, else ca.pem beside collector.key, else the host's bundle.
TEST(TrustFile, CaBundleThenTheAnchorThenTheHostsBundle) {
  TempDir dir;
  const std::string saved_dir = g_collection_path.cfg_dir;
  g_collection_path.cfg_dir = dir.path();
  const std::string anchor = dir.file("ca.pem");
  const std::string bundle = dir.file("bundle.pem");
  (void)zv_http_trust_file(nullptr);  // the first call looks for the host's bundle
  const struct {
    const char* name;
    bool bundle_set;
    bool anchor_present;
    std::string want;
    bool configured;
  } cases[] = {
      {"bundle wins", true, true, bundle, true},
      {"bundle alone", true, false, bundle, true},
      {"anchor", false, true, anchor, true},
      {"host", false, false, zv_http_ca_bundle(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(anchor.c_str());
    if (c.anchor_present) zvtest::write_file(anchor, "pem");
    snprintf(zv_config.ca_bundle, sizeof zv_config.ca_bundle, "%s",
             c.bundle_set ? bundle.c_str() : "");
    bool configured = !c.configured;
    EXPECT_EQ(zv_http_trust_file(&configured), c.want);
    EXPECT_EQ(configured, c.configured);
  }
  g_collection_path.cfg_dir = saved_dir;
  zv_config.ca_bundle[0] = '\0';
}

// The trust anchor in the configuration directory verifies the collector
// without CABundle, and the log names it; another CA there refuses it.
TEST_F(HttpRequestTest, TrustAnchorBesideTheKeyVerifiesTheCollector) {
  zv_config.ca_bundle[0] = '\0';
  const std::string anchor = g_collection_path.cfg_dir + "/ca.pem";
  zvtest::write_file(anchor, zvtest::read_file(stand_in_->ca_file()));
  {
    HttpRequest request(url("/api/collector/alive/"));
    EXPECT_EQ(request.perform(), 200);
  }
  EXPECT_TRUE(zvtest::log_contains("using ca cert file : " + anchor));
  std::string other = dir_.file("other");
  ASSERT_TRUE(zvtest::make_certificates(other));
  // Another file (a new inode): the cached store is not used again.
  zvtest::write_file(anchor + ".new", zvtest::read_file(other + "/ca.pem"));
  ASSERT_EQ(rename((anchor + ".new").c_str(), anchor.c_str()), 0);
  {
    HttpRequest request(url("/api/collector/alive/"));
    EXPECT_EQ(request.perform(), 0);
  }
  EXPECT_TRUE(zvtest::log_contains("CURL_EASY_PERFORM() failed : 60"));
  // CABundle still wins over the anchor.
  snprintf(zv_config.ca_bundle, sizeof zv_config.ca_bundle, "%s", stand_in_->ca_file().c_str());
  {
    HttpRequest request(url("/api/collector/alive/"));
    EXPECT_EQ(request.perform(), 200);
  }
  EXPECT_TRUE(zvtest::log_contains("using ca cert file : " + stand_in_->ca_file()));
  unlink(anchor.c_str());
}

TEST_F(HttpRequestTest, ProxyIsUsedOnlyWithServerAndPort) {
  // A server without a port is ignored: the request goes straight through.
  snprintf(zv_config.proxy_server, sizeof zv_config.proxy_server, "127.0.0.1");
  {
    HttpRequest request(url("/api/collector/alive/"));
    EXPECT_EQ(request.perform(), 200);
  }
  // With a port (where nothing listens) the request goes to the proxy.
  snprintf(zv_config.proxy_port, sizeof zv_config.proxy_port, "1");
  {
    HttpRequest request(url("/api/collector/alive/"));
    EXPECT_EQ(request.perform(), 0);
  }
  EXPECT_TRUE(zvtest::log_contains("CURL_EASY_PERFORM() failed : 7"));
  EXPECT_EQ(stand_in_->requests().size(), 1u);
}

TEST_F(HttpRequestTest, ProxyTunnelCarriesCredentialsOnlyWithAPassword) {
  zvtest::TunnelProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  snprintf(zv_config.proxy_server, sizeof zv_config.proxy_server, "127.0.0.1");
  snprintf(zv_config.proxy_port, sizeof zv_config.proxy_port, "%d", proxy.port());
  snprintf(zv_config.proxy_username, sizeof zv_config.proxy_username, "agent");
  {
    HttpRequest request(url("/api/collector/alive/"));  // no password: no credentials
    EXPECT_EQ(request.perform(), 200);
  }
  snprintf(zv_config.proxy_password, sizeof zv_config.proxy_password, "s3cret");
  {
    HttpRequest request(url("/api/collector/alive/"));
    EXPECT_EQ(request.perform(), 200);
  }
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 2u);
  std::string target = "CONNECT " + stand_in_->address() + " HTTP/1.1\r\n";
  for (const auto& head : heads) EXPECT_EQ(head.rfind(target, 0), 0u) << head;
  EXPECT_EQ(heads[0].find("Proxy-Authorization"), std::string::npos) << heads[0];
  // "agent:s3cret" in Basic form.
  EXPECT_NE(heads[1].find("Proxy-Authorization: Basic YWdlbnQ6czNjcmV0\r\n"), std::string::npos)
      << heads[1];
  EXPECT_EQ(stand_in_->requests().size(), 2u);
  for (const auto& line : zvtest::captured_log()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST_F(HttpRequestTest, OnlyHttpAndHttpsAreSpoken) {
  // A configured URL of another scheme fails before any transfer, as an
  // unsupported protocol (libcurl's 1), and the agent goes on.
  const char* urls[] = {
      "sftp://127.0.0.1:1/x", "scp://127.0.0.1:1/x", "ldap://127.0.0.1:1/dc=x",
      "rtmp://127.0.0.1:1/x", "file:///etc/hostname", "ftp://127.0.0.1:1/x",
  };
  for (const char* target : urls) {
    SCOPED_TRACE(target);
    zvtest::capture_log();
    HttpRequest request(target);
    EXPECT_EQ(request.perform(), 0);
    const std::string want = "CURL_EASY_PERFORM() failed : 1";
    bool logged = false;
    for (const std::string& line : zvtest::captured_log()) {
      logged |= line.size() >= want.size() && line.ends_with(want);
    }
    EXPECT_TRUE(logged);
  }
  HttpRequest request(url("/api/collector/alive/"));
  EXPECT_EQ(request.perform(), 200);
}

TEST_F(HttpRequestTest, CollectorThatNeverAnswersIsBoundedByNetworkTimeout) {
  stand_in_->set_script(R"([{"path": "/api/collector/alive", "delay_ms": 20000}])");
  zv_config.network_timeout_sec = 1;
  HttpRequest request(url("/api/collector/alive/"));
  EXPECT_EQ(request.perform(), 0);
  EXPECT_TRUE(zvtest::log_contains("CURL_EASY_PERFORM() failed : 28"));
}

TEST_F(HttpRequestTest, RequestsFromSeveralThreadsShareTheDnsCache) {
  std::string port = stand_in_->address().substr(stand_in_->address().find(':'));
  std::string target = "https://localhost" + port + "/api/collector/alive/";
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        HttpRequest request(target);
        if (request.perform() == 200) ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 20);
}

TEST_F(HttpRequestTest, MissingFilePartFailsTheTransfer) {
  HttpRequest request(url("/SaveData.py/save_data"));
  EXPECT_TRUE(request.append_file_for_upload("datafile", dir_.file("absent").c_str()));
  EXPECT_EQ(request.perform(), 0);
}

}  // namespace
