#include "polled/pd_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "polled/pd_test_support.h"
#include "polled/polled_data.h"

namespace {

using pdtest::Lists;
using pdtest::Logged;

std::string Config(const std::string& commands) { return "{\"commands\": [" + commands + "]}"; }

void Process(const std::string& text) {
  std::string copy = text;
  pd_config_process(copy.data());
}

// What the fake collector answered and was asked.
struct FakeCollector {
  std::string url;
  std::vector<std::pair<std::string, std::string>> parts;
  long status = 200;
  std::string body;
  bool refuse_part = false;
  std::vector<std::string> downloads;
};
FakeCollector* g_fake = nullptr;

bool FakePost(const char* url, const std::vector<std::pair<std::string, std::string>>& parts,
              ZvPdHttpAnswer* answer) {
  g_fake->url = url;
  g_fake->parts = parts;
  if (g_fake->refuse_part) return false;
  answer->status = g_fake->status;
  answer->body = g_fake->body;
  answer->error = "fake error";
  return true;
}

void FakeGet(const char* url, ZvPdHttpAnswer* answer) {
  g_fake->downloads.push_back(url);
  std::string u = url;
  if (u.find("/good") != std::string::npos) {
    answer->status = 200;
    answer->body = "echo downloaded";
  } else if (u.find("/same") != std::string::npos) {
    answer->status = 304;
  } else {
    answer->status = 404;
  }
}

class PdConfig : public pdtest::PolledTest {
 protected:
  void SetUp() override {
    PolledTest::SetUp();
    g_fake = &fake_;
    ZvPdHttpHooks hooks;
    hooks.post_form = FakePost;
    hooks.get = FakeGet;
    zv_pd_set_http_hooks(hooks);
  }
  void TearDown() override {
    zv_pd_set_http_hooks(ZvPdHttpHooks());
    g_fake = nullptr;
    PolledTest::TearDown();
  }
  FakeCollector fake_;
};

// ---- Which commands are kept ----------------------------------------------------------

TEST_F(PdConfig, EachMemberDecidesWhetherTheCommandIsKept) {
  const bool root = geteuid() == 0;
  const struct {
    const char* command;  // the members after "name": "c"
    bool kept;
    bool jmx;
    const char* log;      // a line the case logs, or null
  } cases[] = {
      {R"("interval": "10", "username": "default", "script": "echo")", true, false, nullptr},
      {R"("enable": "TRUE", "interval": "10", "username": "u", "script": "x")", !root, false, nullptr},
      {R"("enable": "TRUE", "interval": "10", "username": "root", "script": "x")", true, false, nullptr},
      {R"("enable": "trueish", "interval": "10", "username": "root", "script": "x")", true, false, nullptr},
      {R"("enable": "false", "interval": "10", "username": "root", "script": "x")", false, false, nullptr},
      {R"("enable": "no", "interval": "10", "username": "root", "script": "x")", false, false, nullptr},
      {R"("enable": "", "interval": "10", "username": "root", "script": "x")", false, false, nullptr},
      {R"("enable": true, "interval": "10", "username": "root", "script": "x")", true, false, nullptr},
      {R"("interval": 10, "username": "root", "script": "x")", false, false, "missing interval, c"},
      {R"("username": "root", "script": "x")", false, false, "missing interval, c"},
      {R"("interval": "ten", "username": "root", "script": "x")", false, false, "bad interval, c, ten"},
      {R"("interval": "-5", "username": "root", "script": "x")", false, false, "bad interval, c, -5"},
      {R"("interval": "61 * * * * *", "username": "root", "script": "x")", false, false,
       "bad cron, c, Specified range exceeds maximum"},
      {R"("interval": "0 0 0 31 2 *", "username": "root", "script": "x")", false, false,
       "bad cron, c, no next time"},
      {R"("interval": "10", "script": "x")", false, false, nullptr},
      {R"("interval": "10", "username": 0, "script": "x")", false, false, nullptr},
      {R"("interval": "10", "username": "root")", false, false,
       "_config_parse_url_and_script: error: script and url missing, name: c"},
      {R"("interval": "10", "username": "root", "script": "")", false, false,
       "script and url missing, name: c"},
      {R"("interval": "10", "username": "root", "url": "https://h/good")", true, false, nullptr},
      {R"("interval": "10", "username": "root", "url": "https://h/bad", "script": "x")", false, false,
       "(Log Config) Unexpected status returned from server : 404 ()"},
      {R"("interval": "10", "username": "root", "url": "https://h/same", "script": "x")", false, false,
       "script and url missing"},
      {R"("interval": "10", "username": "root", "jmx": {"process": "p", "object": "o", "attribute": "a"})",
       true, true, nullptr},
      {R"("interval": "10", "username": "root", "jmx": {"process": "p", "object": "o"})", false, false,
       nullptr},
      {R"("interval": "10", "username": "root", "jmx": {"process": "p", "object": "o", "attribute": 1})",
       false, false, nullptr},
      {R"("interval": "10", "username": "a b", "jmx": {"process": "p", "object": "o", "attribute": "a"})",
       false, false, "polled data: command c refused: user name not valid"},
      {R"("interval": "10", "username": "root;id", "script": "x")", !root, false,
       root ? "polled data: command c refused: user name not valid" : nullptr},
      {R"~("interval": "10", "username": "$(id)", "script": "x")~", !root, false,
       root ? "user name not valid" : nullptr},
      {R"("interval": "10", "username": "-froot", "script": "x")", !root, false,
       root ? "user name not valid" : nullptr},
      {R"("interval": "10", "username": "no-such-user-h16", "script": "x")", !root, false,
       root ? "polled data: command c refused: no user no-such-user-h16" : nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    zv_log_reset_repeats();
    {
      std::lock_guard<std::mutex> lock(pdtest::g_lines_mutex);
      pdtest::g_lines.clear();
    }
    Process(Config(std::string(R"({"name": "c", )") + c.command + "}"));
    Lists lists;
    ASSERT_NE(lists.scripts, nullptr);
    ASSERT_NE(lists.jmx, nullptr);
    const _pd_cmds_t* list = c.jmx ? lists.jmx : lists.scripts;
    const _pd_cmds_t* other = c.jmx ? lists.scripts : lists.jmx;
    EXPECT_EQ(Lists::Names(list), c.kept ? std::vector<std::string>{"c"} : std::vector<std::string>{});
    EXPECT_EQ(Lists::Names(other), std::vector<std::string>{});
    if (c.log) {
      EXPECT_TRUE(Logged(c.log)) << pdtest::AllLines();
    }
  }
  // A command without a name is dropped silently.
  Process(Config(R"({"interval": "10", "username": "root", "script": "x"})"));
  Lists lists;
  EXPECT_EQ(Lists::Names(lists.scripts), std::vector<std::string>{});
}

TEST_F(PdConfig, MembersAreTakenAsTheyStand) {
  Process(Config(R"~({"name": "a", "interval": "10", "username": "default", "script": "echo $((1+1))",
                     "shell": "/bin/bash", "group": "staff", "groupid": "7"},
                    {"name": "b", "interval": "10", "username": "root", "script": "x", "groupid": "x7"},
                    {"name": "j", "interval": "30", "username": "root",
                     "jmx": {"process": "p", "object": "java.lang:type=Memory", "attribute": "HeapMemoryUsage",
                             "subattribute": "used", "warnthreshold": "5", "critthreshold": "9"}},
                    {"name": "u", "interval": "10", "username": "root", "url": "https://h/good"})~"));
  Lists lists;
  const _pd_cmds_t* a = lists.Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->username, "root");
  EXPECT_STREQ(a->script, "echo $((1+1))");  // unchanged: no wrapping into the text
  EXPECT_STREQ(a->shell, "/bin/bash");
  EXPECT_STREQ(a->group, "staff");
  EXPECT_EQ(a->groupid, 7u);
  EXPECT_FALSE(a->switch_user);
  EXPECT_EQ(a->generation, pd_config_generation());
  const _pd_cmds_t* b = lists.Find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->groupid, 0u);
  const _pd_cmds_t* j = lists.Find("j");
  ASSERT_NE(j, nullptr);
  EXPECT_STREQ(j->jmx_process, "p");
  EXPECT_STREQ(j->jmx_object, "java.lang:type=Memory");
  EXPECT_STREQ(j->jmx_attribute, "HeapMemoryUsage");
  EXPECT_STREQ(j->jmx_subattribute, "used");
  EXPECT_STREQ(j->warn_threshold, "5");
  EXPECT_STREQ(j->crit_threshold, "9");
  const _pd_cmds_t* u = lists.Find("u");
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(u->script, "echo downloaded");
  EXPECT_STREQ(u->url, "https://h/good");
  EXPECT_EQ(fake_.downloads, std::vector<std::string>{"https://h/good"});
}

TEST_F(PdConfig, AnotherUserIsSwitchedToOnlyByARootAgent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Process(Config(R"({"name": "n", "interval": "10", "username": "nobody", "script": "id -un"},
                    {"name": "r", "interval": "10", "username": "root", "script": "id -un"})"));
  Lists lists;
  ASSERT_NE(lists.Find("n"), nullptr);
  EXPECT_TRUE(lists.Find("n")->switch_user);
  EXPECT_FALSE(lists.Find("r")->switch_user);
}

TEST(PdUserName, OnlyPlainAccountNamesPass) {
  const struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"root", true},       {"svc_app-2", true}, {"John.Doe", true}, {"machine$", true},
      {"", false},          {"-x", false},       {"a b", false},     {"a;b", false},
      {"$(id)", false},     {"`id`", false},     {"a\nb", false},    {"a'b", false},
      {"a$b", false},       {"$", false},        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zv_pd_user_name_valid(c.name), c.valid);
  }
  EXPECT_FALSE(zv_pd_user_name_valid(nullptr));
}

// ---- Times -------------------------------------------------------------------------------

TEST_F(PdConfig, IntervalsAndCronExpressionsPlanTheNextBoundary) {
  // Now: 12:00:03.250, monotonic 1000000 ms.
  const struct {
    const char* interval;
    uint64_t want_ms;  // next_run_ms - monotonic now
    bool cron;
  } cases[] = {
      {"0", 0, false},
      {"10", 6750, false},
      {"20", 16750, false},
      {"60", 56750, false},
      {"*/10 * * * * *", 6750, true},
      {"0 */5 * * * *", 296750, true},
      {"5/15 * * * * *", 1750, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    Process(Config(std::string(R"({"name": "c", "username": "root", "script": "x", "interval": ")") +
                   c.interval + "\"}"));
    Lists lists;
    const _pd_cmds_t* cmd = lists.Find("c");
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->next_run_ms - 1000000, c.want_ms);
    EXPECT_EQ(cmd->cron_text != nullptr, c.cron);
    if (!c.cron) {
      EXPECT_EQ(cmd->interval_s, strtoull(c.interval, nullptr, 10));
    }
  }
}

TEST_F(PdConfig, ListIsInAscendingTimeAndALaterRecordGoesBeforeOneOfTheSameTime) {
  Process(Config(R"({"name": "t20", "interval": "20", "username": "root", "script": "x"},
                    {"name": "t0a", "interval": "0", "username": "root", "script": "x"},
                    {"name": "t10", "interval": "10", "username": "root", "script": "x"},
                    {"name": "t0b", "interval": "0", "username": "root", "script": "x"})"));
  Lists lists;
  EXPECT_EQ(Lists::Names(lists.scripts), (std::vector<std::string>{"t0b", "t0a", "t10", "t20"}));
}

// ---- Groups, generations, the empty list -------------------------------------------------------

TEST_F(PdConfig, GroupsCountTheCommandsOfBothLists) {
  Process(Config(R"({"name": "a", "interval": "10", "username": "root", "script": "x", "groupid": "7"},
                    {"name": "b", "interval": "10", "username": "root", "script": "x", "groupid": "7"},
                    {"name": "j", "interval": "10", "username": "root", "groupid": "7",
                     "jmx": {"process": "p", "object": "o", "attribute": "a"}},
                    {"name": "d", "interval": "10", "username": "root", "groupid": "7"},
                    {"name": "z", "interval": "10", "username": "root", "script": "x"})"));
  Lists lists;
  EXPECT_EQ(pd_cmd_group_count_get(7), 3);
  EXPECT_EQ(pd_cmd_group_count_get(0), 1);
  EXPECT_EQ(pd_cmd_group_count_get(9), 0);
  EXPECT_TRUE(Logged("error: groupid 9, not found"));
}

TEST_F(PdConfig, WithoutCommandsBothListsAreEmptyAndTheGenerationStays) {
  const uint32_t before = pd_config_generation();
  for (const char* text : {"{}", "not json", "{\"commands\": 5, \"x\": 1", "[]"}) {
    SCOPED_TRACE(text);
    Process(text);
    Lists lists;
    ASSERT_NE(lists.scripts, nullptr);
    ASSERT_NE(lists.jmx, nullptr);
    EXPECT_EQ(lists.scripts->name, nullptr);
    EXPECT_EQ(lists.jmx->name, nullptr);
  }
  pd_config_process(nullptr);
  Lists none;
  EXPECT_EQ(none.scripts->name, nullptr);
  EXPECT_EQ(pd_config_generation(), before);
  Process(Config(""));
  Lists empty;
  EXPECT_EQ(pd_config_generation(), before + 1);
}

TEST_F(PdConfig, MailboxKeepsOnlyTheNewestMessage) {
  msg_exchange_t box;
  int a = 1, b = 2;
  void* previous = &b;
  msg_exchange_msg_set(&box, &a, &previous);
  EXPECT_EQ(previous, nullptr);
  msg_exchange_msg_set(&box, &b, &previous);
  EXPECT_EQ(previous, &a);
  EXPECT_EQ(msg_exchange_msg_get(&box), &b);
  EXPECT_EQ(msg_exchange_msg_get(&box), nullptr);
  // Two configurations in a row: the consumer sees only the second.
  Process(Config(R"({"name": "first", "interval": "10", "username": "root", "script": "x"})"));
  Process(Config(R"({"name": "second", "interval": "10", "username": "root", "script": "x"})"));
  Lists lists;
  EXPECT_EQ(Lists::Names(lists.scripts), std::vector<std::string>{"second"});
}

TEST_F(PdConfig, JmxListInForceFollowsTheNewestConfiguration) {
  Process(Config(R"({"name": "j", "interval": "10", "username": "root",
                     "jmx": {"process": "p", "object": "o", "attribute": "a"}})"));
  _pd_cmds_t* first = pd_config_jmx_get();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name, "j");
  EXPECT_EQ(pd_config_jmx_get(), first);
  Process("{}");  // no commands: every JMX query stops
  EXPECT_EQ(pd_config_jmx_get(), nullptr);
  EXPECT_EQ(pd_config_jmx_get(), nullptr);
}

// ---- The test configuration ------------------------------------------------------------

TEST_F(PdConfig, TestConfigurationFileIsUsedInsteadOfTheText) {
  char dir[] = "/var/tmp/polled_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/pd.json";
  const std::string conf = std::string(dir) + "/brivex_test.conf";
  std::ofstream(file) << Config(R"({"name": "from-file", "interval": "10", "username": "root", "script": "x"})");
  std::ofstream(conf) << "{\"config\": [{\"polled_data_config\": \"" << file << "\"}]}";
  zv_test_config_init_from(conf.c_str());
  Process(Config(R"({"name": "from-text", "interval": "10", "username": "root", "script": "x"})"));
  {
    Lists lists;
    EXPECT_EQ(Lists::Names(lists.scripts), std::vector<std::string>{"from-file"});
  }
  // An empty file: logged, and read as what it holds (nothing).
  std::ofstream(file, std::ios::trunc).flush();
  Process(Config(R"({"name": "from-text", "interval": "10", "username": "root", "script": "x"})"));
  {
    Lists lists;
    EXPECT_EQ(Lists::Names(lists.scripts), std::vector<std::string>{});
    EXPECT_TRUE(Logged("fread has read 0 bytes: may have reached end of file or error"));
  }
  std::ofstream(conf, std::ios::trunc) << "{\"config\": []}";
  zv_test_config_init_from(conf.c_str());
  EXPECT_EQ(zv_test_config_pd_get(), nullptr);
  std::filesystem::remove_all(dir);
}

// ---- Fetching ------------------------------------------------------------------------------

TEST_F(PdConfig, SyncRequestSendsTheIdentityAndReadsTheStatus) {
  collect_config& config = zv_config;  // a record of its own would own lists it never frees
  snprintf(config.url_front, sizeof config.url_front, "collector.example:8443");
  snprintf(config.collector_id, sizeof config.collector_id, "42");
  snprintf(config.tenant, sizeof config.tenant, "1.5");
  snprintf(config.hostname, sizeof config.hostname, "host-a");
  const struct {
    long status;
    int want;
    const char* log;
  } cases[] = {
      {200, 1, "polled data : pull done"},
      {304, 2, "polled data: NonExist, ConfigStatus::eSAME"},
      {500, 0, "polled data: Unexpected status returned from server : 500 (fake error)"},
      {0, 0, "polled data: Unexpected status returned from server : 0 (fake error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    zv_log_reset_repeats();
    fake_.status = c.status;
    fake_.body = "{\"commands\": []}";
    char* text = strdup("old");
    EXPECT_EQ(zv_get_polled_config(&text, config), c.want);
    EXPECT_STREQ(text, c.want == 1 ? "{\"commands\": []}" : "old");
    free(text);
    EXPECT_TRUE(Logged(c.log)) << pdtest::AllLines();
  }
  EXPECT_EQ(fake_.url, "https://collector.example:8443/api/collector/polled_data/sync/");
  std::vector<std::string> names;
  for (const auto& p : fake_.parts) names.push_back(p.first);
  EXPECT_EQ(names, (std::vector<std::string>{"collector_key", "collector_id", "tenant_id",
                                             "host_name", "nagios_config_pull", "submit"}));
  EXPECT_EQ(fake_.parts[1].second, "42");
  EXPECT_EQ(fake_.parts[2].second, "1.5");
  EXPECT_EQ(fake_.parts[3].second, "host-a");
  EXPECT_EQ(fake_.parts[4].second, "True");
  EXPECT_EQ(fake_.parts[5].second, "send");

  // A part that cannot be added: nothing fetched.
  fake_.refuse_part = true;
  char* text = nullptr;
  EXPECT_EQ(zv_get_polled_config(&text, config), 0);
  EXPECT_EQ(text, nullptr);
  // Without the collector's hooks nothing can be fetched.
  zv_pd_set_http_hooks(ZvPdHttpHooks());
  EXPECT_EQ(zv_get_polled_config(&text, config), 0);
}

TEST_F(PdConfig, SyncRequestIntoAFileWritesTheBodyWithItsMode) {
  const collect_config& config = zv_config;
  EXPECT_EQ(zv_get_polled_config_to_file(nullptr, "x", config), 0);
  EXPECT_TRUE(Logged("invalid file_name or path"));
  char dir[] = "/var/tmp/polled_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  mode_t old = umask(0);
  fake_.status = 200;
  fake_.body = "{\"commands\": [1]}";
  EXPECT_EQ(zv_get_polled_config_to_file(dir, "pd.json", config), 1);
  umask(old);
  const std::string path = std::string(dir) + "/pd.json";
  std::ifstream in(path);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, fake_.body);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  fake_.status = 304;
  EXPECT_EQ(zv_get_polled_config_to_file(dir, "pd.json", config), 2);
  EXPECT_EQ(zv_get_polled_config_to_file(dir, "missing/pd.json", config), 2);
  fake_.status = 200;
  EXPECT_EQ(zv_get_polled_config_to_file(dir, "missing/pd.json", config), 0);
  EXPECT_TRUE(Logged("polled data: fopen failed"));
  std::filesystem::remove_all(dir);
}

}  // namespace
