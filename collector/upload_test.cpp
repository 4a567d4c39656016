#include "collector/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "base/collection_path.h"
#include "base/time_utils.h"
#include "collector/collector_test_support.h"
#include "config/config.h"
#include "output/data_directory.h"
#include "output/upload_files.h"

namespace {

using zvtest::StandIn;
using zvtest::TempDir;

void clear_commands() {
  memset(g_server_cmds, 0, sizeof g_server_cmds);
  streamer_req_backoff = false;
}

std::set<int> set_commands() {
  std::set<int> out;
  for (int i = 1; i <= kZvCmdCount; ++i) {
    if (g_server_cmds[i]) out.insert(i);
  }
  return out;
}

// Deadline d lies within [now + delta, now + delta + 2].
void expect_delay(uint64_t d, uint64_t before, uint64_t delta) {
  EXPECT_GE(d, before + delta);
  EXPECT_LE(d, zvi_time_monotonic_sec() + delta + 2);
}

TEST(ServerCommands, BodiesSetFlags) {
  const std::string big(8 << 20, 'a');
  const struct {
    std::string body;
    std::set<int> want;
  } cases[] = {
      {R"({"send_system_file": 1, "get_log_config": true})", {1, 5}},
      {R"({"get_agent_config": 0, "get_agent_update": null, "get_pd_config": "x",
          "send_diagnostic": {}, "purge_uploads": [], "unknown": 1})",
       {2, 3, 4, 9, 10}},
      {"3", {3}},
      {"10\n", {10}},
      {"11", {}},
      {"0", {}},
      {"-3", {}},
      {"garbage", {}},
      {"{not json", {}},
      {R"([{"send_system_file": 1}])", {}},
      {"", {}},
      {"{\"pad\": \"" + big + "\", \"send_diagnostic\": 1}", {9}},
      {big, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    clear_commands();
    zv_upload_read_commands(c.body);
    EXPECT_EQ(set_commands(), c.want);
    EXPECT_FALSE(streamer_req_backoff);
  }
}

TEST(ServerCommands, DataKeepTakesNumbersAndNumericStrings) {
  const struct {
    const char* body;
    int want;
  } cases[] = {
      {R"({"set_data_keep": 3})", 3},
      {R"({"set_data_keep": "5"})", 5},
      {R"({"set_data_keep": 2.9})", 2},
      {R"({"set_data_keep": 0})", 0},
      {R"({"set_data_keep": 1e30})", INT_MAX},
      {R"({"set_data_keep": true})", 77},
      {R"({"set_data_keep": "4x"})", 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    zv_config.data_keep = 77;
    zv_upload_read_commands(c.body);
    EXPECT_EQ(zv_config.data_keep, c.want);
  }
}

TEST(ServerCommands, BackoffsMoveTheirDeadlineAndEndThePass) {
  const struct {
    const char* body;
    uint64_t data, logs;  // expected delays; 0: untouched
    bool backoff;
  } cases[] = {
      {R"({"set_data_backoff": 600})", 600, 0, true},
      {R"({"set_log_backoff": "30"})", 0, 30, true},
      {R"({"set_data_backoff": 5, "set_log_backoff": 7})", 5, 7, true},
      {R"({"set_data_backoff": 0})", 0, 0, false},
      {R"({"set_data_backoff": -10})", 0, 0, false},
      {R"({"set_log_backoff": "soon"})", 0, 0, false},
      {R"({"set_data_backoff": 1e300})", UINT64_MAX, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    clear_commands();
    zv_config.upload_next_data = zv_config.upload_next_logs = 1;
    uint64_t before = zvi_time_monotonic_sec();
    zv_upload_read_commands(c.body);
    if (c.data == UINT64_MAX) {
      EXPECT_EQ(zv_config.upload_next_data, UINT64_MAX);
    } else if (c.data) {
      expect_delay(zv_config.upload_next_data, before, c.data);
    } else {
      EXPECT_EQ(zv_config.upload_next_data, 1u);
    }
    if (c.logs) {
      expect_delay(zv_config.upload_next_logs, before, c.logs);
    } else {
      EXPECT_EQ(zv_config.upload_next_logs, 1u);
    }
    EXPECT_EQ(streamer_req_backoff, c.backoff);
  }
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zvtest::stand_in_program().empty()) GTEST_SKIP() << "brivex-collector is not built";
    stand_in_ = std::make_unique<StandIn>(dir_.file("collector"));
    ASSERT_TRUE(stand_in_->start());
    zvtest::point_agent_at(*stand_in_, dir_.path());
    zv_data_directory_reset();
    zvtest::capture_log();
    clear_commands();
    g_new_upload_files = 0;
  }
  void TearDown() override { zv_data_directory_reset(); }

  // A data directory in the data directory holding the named files.
  std::string data_dir_entry(const std::string& name, const std::vector<std::string>& files) {
    std::string path = std::string(zv_config.data_dir) + "/" + name;
    mkdir(path.c_str(), 0755);
    for (const auto& f : files) zvtest::write_file(path + "/" + f, "content of " + f);
    return path;
  }
  std::string data_file(const std::string& name) {
    std::string path = std::string(zv_config.data_dir) + "/" + name;
    zvtest::write_file(path, "content of " + name);
    return path;
  }
  void answer(long status, const std::string& extra = "") {
    stand_in_->set_script("[{\"status\": " + std::to_string(status) + extra + "}]");
  }

  TempDir dir_;
  std::unique_ptr<StandIn> stand_in_;
};

TEST_F(UploadTest, DataDirectoryIsSentWithEveryPartInOrder) {
  std::string entry = data_dir_entry("brivex-2026-12-20-H10-M00-S00",
                                     {"s_snap.jvl.gz", "processes", "polled_data.gz", "other"});
  g_new_upload_files = 2;
  uint64_t before = (uint64_t)time(nullptr);
  EXPECT_TRUE(_curl_upload(entry.c_str(), "hostname", "test-host", 3));

  auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/SaveData.py/save_data");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.part_names(),
            (std::vector<std::string>{"datafile", "filename", "processes", "polled_data", "os",
                                      "Tenant", "tenant_id", "collector_key", "collector_id",
                                      "version", "host_name", "collector_time", "pending",
                                      "hostname", "submit"}));
  EXPECT_EQ(r.part_filename("datafile"), "s_snap.jvl.gz");
  EXPECT_EQ(r.part_filename("polled_data"), "polled_data.gz");
  const struct {
    const char* name;
    std::string want;
  } fields[] = {
      {"filename", "brivex-2026-12-20-H10-M00-S00.jvl"},
      {"os", "Linux"},
      {"Tenant", "12.5"},
      {"tenant_id", "12.5"},
      {"collector_key", zvtest::key_digest(zvtest::kTestKey)},
      {"collector_id", "0"},
      {"version", "182"},
      {"host_name", "test-host"},
      {"pending", "5"},
      {"hostname", "test-host"},
      {"submit", "send"},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(r.field(f.name), f.want);
  }
  uint64_t sent = strtoull(r.field("collector_time").c_str(), nullptr, 10);
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, before + 60);
  // What arrived is what was on disk.
  std::string stored = dir_.file("collector/store/uploads/") + r.member("upload");
  EXPECT_EQ(zvtest::read_file(stored + "/datafile"), "content of s_snap.jvl.gz");
  EXPECT_EQ(zvtest::read_file(stored + "/processes"), "content of processes");
}

TEST_F(UploadTest, MainFileChoice) {
  const struct {
    std::vector<std::string> files;
    const char* main;    // "" when nothing is sent
    const char* suffix;
  } cases[] = {
      {{"s_sum.jvl", "s_snap.jvl", "datafile.json"}, "s_sum.jvl", "_sum.jvl"},
      {{"s_sum.jvl.gz", "s_snap.jvl"}, "s_sum.jvl.gz", "_sum.jvl"},
      {{"s_snap.jvl", "datafile.json.gz"}, "s_snap.jvl", ".jvl"},
      {{"datafile.json"}, "datafile.json", ".json.gz"},
      {{"datafile.json.gz", "processes"}, "datafile.json.gz", ".json.gz"},
      {{"processes"}, "", ""},
      {{}, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "brivex-2026-12-20-H10-M00-S0" + std::to_string(n++);
    SCOPED_TRACE(name + " " + c.main);
    std::string entry = data_dir_entry(name, c.files);
    size_t before = stand_in_->requests().size();
    zvtest::capture_log();
    EXPECT_TRUE(_curl_upload(entry.c_str(), "hostname", "h", 1));
    auto seen = stand_in_->requests();
    if (!*c.main) {
      EXPECT_EQ(seen.size(), before);
      EXPECT_TRUE(zvtest::log_contains("no main upload file in " + entry));
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().part_filename("datafile"), c.main);
    EXPECT_EQ(seen.back().field("filename"), name + c.suffix);
  }
}

TEST_F(UploadTest, KindsGoToTheirUrlAndPart) {
  zvtest::write_file(g_collection_path.init_file, "app=1\n");
  const struct {
    std::string path;
    const char* url_path;
    const char* part;
  } cases[] = {
      {data_file("brivex-2026-12-20-H10-M00-S00-US1.sys.json"), "/SaveData.py/save_data", "datafile"},
      {data_file("brivex-2026-12-20-H10-M00-S00-US1-2.bin"), "/SaveData.py/logfile", "logdata"},
      {data_file("brivex-2026-12-20-H10-M00-S00.diag.tar.gz"), "/SaveData.py/save_data", "diagdata"},
      {g_collection_path.init_file, "/api/collector/init", "file_contents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(_curl_upload(c.path.c_str(), "file_request", "success", 0));
    auto seen = stand_in_->requests();
    ASSERT_FALSE(seen.empty());
    const auto& r = seen.back();
    EXPECT_EQ(r.path, c.url_path);
    EXPECT_EQ(r.status, 200);
    std::string base = c.path.substr(c.path.find_last_of('/') + 1);
    EXPECT_EQ(r.part_names().front(), c.part);
    EXPECT_EQ(r.part_filename(c.part), base);
    EXPECT_EQ(r.field("filename"), base);
    EXPECT_EQ(r.field("pending"), "1");
    EXPECT_EQ(r.field("file_request"), "success");
  }
  // The accepted system file became the system file cache; the re-send
  // copy does not replace it.
  std::string cache = zv_data_cache_get_sysfile_name();
  EXPECT_EQ(zvtest::read_file(cache), "content of brivex-2026-12-20-H10-M00-S00-US1.sys.json");
  std::string resend = data_file("brivex-0.sys.json");
  EXPECT_TRUE(_curl_upload(resend.c_str(), nullptr, nullptr, 1));
  EXPECT_EQ(zvtest::read_file(cache), "content of brivex-2026-12-20-H10-M00-S00-US1.sys.json");
}

// The data directory is writable by the agent's group: what a member plants
// under an upload name is never read through a link and never blocks the
// pass (a FIFO would hold an upload for ever). Such an item is not
// uploadable: nothing is sent and it counts as finished.
TEST_F(UploadTest, PlantedFifosAndLinksAreNotUploaded) {
  const std::string secret = dir_.file("secret");
  zvtest::write_file(secret, "root only");
  const std::string d = zv_config.data_dir;
  const struct {
    std::string path;
    bool fifo;  // else a link to the secret
  } cases[] = {
      {d + "/brivex-2026-12-20-H10-M00-S00-US1.sys.json", true},
      {d + "/brivex-2026-12-20-H10-M00-S00-US2.sys.json", false},
      {d + "/brivex-2026-12-20-H10-M00-S00-US3-1.bin", true},
      {d + "/brivex-2026-12-20-H10-M00-S00.diag.tar.gz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.fifo) {
      ASSERT_EQ(mkfifo(c.path.c_str(), 0666), 0);
    } else {
      ASSERT_EQ(symlink(secret.c_str(), c.path.c_str()), 0);
    }
    zvtest::capture_log();
    EXPECT_TRUE(_curl_upload(c.path.c_str(), nullptr, nullptr, 1));
    EXPECT_TRUE(zvtest::log_contains(c.fifo ? "is not a regular file" : "cannot open"));
  }
  // A directory entry whose main file is a FIFO has no main file.
  std::string entry = data_dir_entry("brivex-2026-12-20-H10-M00-S10", {});
  ASSERT_EQ(mkfifo((entry + "/datafile.json").c_str(), 0666), 0);
  zvtest::capture_log();
  EXPECT_TRUE(_curl_upload(entry.c_str(), "hostname", "h", 1));
  EXPECT_TRUE(zvtest::log_contains("no main upload file in " + entry));
  EXPECT_TRUE(stand_in_->requests().empty());
}

TEST_F(UploadTest, LogDataNeedsAUsableUploadUrl) {
  std::string file = data_file("brivex-2026-12-20-H10-M00-S00-US1.bin");
  const struct {
    std::string url;
    const char* line;
  } cases[] = {
      {"no-slash-at-all", "Malformed URL: can't send log data"},
      {"https://h/" + std::string(300, 'p'), "URL is too long: can't send log data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    snprintf(zv_config.url, sizeof zv_config.url, "%s", c.url.c_str());
    zvtest::capture_log();
    EXPECT_FALSE(_curl_upload(file.c_str(), nullptr, nullptr, 1));
    EXPECT_TRUE(zvtest::log_contains(c.line));
  }
  EXPECT_TRUE(stand_in_->requests().empty());
}

TEST_F(UploadTest, StatusRules) {
  const struct {
    long status;
    std::string extra;   // more members of the scripted rule
    bool result;
    long delay;          // expected upload_next: -1 untouched, 0 cleared, else now + delay
    bool alive;          // a keep-alive follows
    const char* line;    // a log line expected, or ""
  } cases[] = {
      {200, "", true, -1, false, ""},
      {409, "", true, -1, false, ""},
      {413, "", true, -1, false, "Data upload too large, deleting file"},
      {500, "", false, 20, true, "delay 20, upload_next "},
      {520, "", false, 20, true, "delay 20, upload_next "},
      {503, R"(, "headers": {"Retry-After": "120"})", false, 120, false, "delay 120, upload_next "},
      {503, "", false, 0, false, ""},
      // A sign is no number of seconds: ignored, as if absent (not 2^64 - 1).
      {503, R"(, "headers": {"Retry-After": "-1"})", false, 0, false,
       "Retry-After '-1' is not a number of seconds: ignored"},
      {503, R"(, "headers": {"Retry-After": "99999999999999999999999"})", false, 3600, false,
       "delay 3600, upload_next "},
      {404, "", false, 20, false, "Unexpected response from server : 404"},
  };
  std::string entry = data_dir_entry("brivex-2026-12-20-H10-M00-S00", {"s_snap.jvl"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    answer(c.status, c.extra);
    zvtest::capture_log();
    zv_config.upload_next = 7;
    size_t before_requests = stand_in_->requests().size();
    uint64_t before = zvi_time_monotonic_sec();
    EXPECT_EQ(_curl_upload(entry.c_str(), "hostname", "h", 1), c.result);
    if (c.delay < 0) {
      EXPECT_EQ(zv_config.upload_next, 7u);
    } else if (c.delay == 0) {
      EXPECT_EQ(zv_config.upload_next, 0u);
    } else {
      expect_delay(zv_config.upload_next, before, c.delay);
    }
    auto seen = stand_in_->requests();
    ASSERT_EQ(seen.size(), before_requests + (c.alive ? 2 : 1));
    EXPECT_EQ(seen[before_requests].status, c.status);
    if (c.alive) {
      EXPECT_EQ(seen.back().path, "/api/collector/alive");
    }
    if (*c.line) {
      EXPECT_TRUE(zvtest::log_contains(c.line));
    }
    EXPECT_TRUE(zvtest::exists(entry));  // removing is the caller's business
  }
}

TEST(RetryAfter, PlainSecondsUpToTheCap) {
  const struct {
    const char* headers;
    uint64_t want;
  } cases[] = {
      {"HTTP/1.1 503 x\r\nRetry-After: 120\r\n\r\n", 120},
      {"HTTP/1.1 503 x\r\nretry-after:7\r\n", 7},
      {"HTTP/1.1 503 x\r\nRetry-After:   30  \r\n", 30},
      {"HTTP/1.1 503 x\r\nRetry-After: 3600\r\n", 3600},
      {"HTTP/1.1 503 x\r\nRetry-After: 3601\r\n", 3600},
      {"HTTP/1.1 503 x\r\nRetry-After: 18446744073709551616\r\n", 3600},
      {"HTTP/1.1 503 x\r\nRetry-After: -1\r\n", 0},
      {"HTTP/1.1 503 x\r\nRetry-After: +5\r\n", 0},
      {"HTTP/1.1 503 x\r\nRetry-After: 5s\r\n", 0},
      {"HTTP/1.1 503 x\r\nRetry-After: 1e3\r\n", 0},
      {"HTTP/1.1 503 x\r\nRetry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n", 0},
      {"HTTP/1.1 503 x\r\nRetry-After: \r\n", 0},
      {"HTTP/1.1 503 x\r\nX-Retry-After: 9\r\n", 0},
      {"HTTP/1.1 503 x\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(zv_retry_after_seconds(c.headers), c.want);
  }
}

TEST_F(UploadTest, CommandsComeFromAnyAnswer) {
  std::string entry = data_dir_entry("brivex-2026-12-20-H10-M00-S00", {"s_snap.jvl"});
  answer(500, R"(, "body": "{\"get_agent_update\": 1}")");
  EXPECT_FALSE(_curl_upload(entry.c_str(), "hostname", "h", 1));
  EXPECT_EQ(set_commands(), (std::set<int>{3}));

  clear_commands();
  answer(200, R"(, "body": {"send_system_file": 1, "get_log_config": true, "set_data_backoff": 600})");
  uint64_t before = zvi_time_monotonic_sec();
  EXPECT_TRUE(_curl_upload(entry.c_str(), "hostname", "h", 1));
  EXPECT_EQ(set_commands(), (std::set<int>{1, 5}));
  EXPECT_TRUE(streamer_req_backoff);
  expect_delay(zv_config.upload_next_data, before, 600);

  const struct {
    std::string body;
    std::set<int> want;
  } bodies[] = {
      {"8", {8}},
      {"11", {}},
      {"<html>garbage</html>", {}},
      {"{\"pad\": \"" + std::string(6 << 20, 'x') + "\", \"purge_uploads\": 1}", {10}},
      {std::string(6 << 20, '{'), {}},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.body.substr(0, 40));
    clear_commands();
    JsonText quoted(zv_json_encode_string(b.body.c_str(), 0));
    answer(200, std::string(", \"body\": ") + quoted.get());
    EXPECT_TRUE(_curl_upload(entry.c_str(), "hostname", "h", 1));
    EXPECT_EQ(set_commands(), b.want);
  }
}

TEST_F(UploadTest, ShutdownAnswerEndsTheProcess) {
  std::string entry = data_dir_entry("brivex-2026-12-20-H10-M00-S00", {"s_snap.jvl"});
  answer(505);
  EXPECT_EXIT(_curl_upload(entry.c_str(), "hostname", "h", 1), ::testing::ExitedWithCode(0), "");
  auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 505);
}

TEST_F(UploadTest, InitFileIsSentOnceAndDeleted) {
  const std::string init = g_collection_path.init_file;
  zvtest::write_file(init, "app=1\n");
  int pending = 1;
  answer(500);
  upload_app_config_init_file(&pending);
  EXPECT_EQ(pending, 1);
  EXPECT_TRUE(zvtest::exists(init));

  stand_in_->set_script("[]");
  upload_app_config_init_file(&pending);
  EXPECT_EQ(pending, 0);
  EXPECT_FALSE(zvtest::exists(init));
  auto seen = stand_in_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/api/collector/init");
  EXPECT_EQ(seen.back().field("init_file"), "success");
  EXPECT_EQ(seen.back().field("pending"), "1");

  size_t count = seen.size();
  upload_app_config_init_file(&pending);  // nothing pending: no request
  EXPECT_EQ(stand_in_->requests().size(), count);
}

}  // namespace
