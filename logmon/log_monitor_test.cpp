#include "logmon/log_monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/test_support.h"

using config_test::LogCapture;
using config_test::TempDir;

namespace {

// What a record of the source table holds, in a comparable form.
struct Entry {
  int type;
  int id;
  int limit;
  std::string source;
  std::string filter;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> _entries() {
  std::vector<Entry> out;
  for (const log_data& r : g_log_config.sources) {
    out.push_back({r.type, r.id, r.limit, r.source, r.filter});
  }
  return out;
}

std::string _show(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) {
    text += "{" + std::to_string(e.type) + ", " + std::to_string(e.id) + ", " +
            std::to_string(e.limit) + ", \"" + e.source.substr(0, 40) + "\"(" +
            std::to_string(e.source.size()) + "), \"" + e.filter.substr(0, 40) + "\"(" +
            std::to_string(e.filter.size()) + ")}\n";
  }
  return text;
}

// An entry with every member a string; extra members appended as they are.
std::string _entry(const char* type, const char* id, const char* limit, const char* source,
                   const std::string& more = "") {
  return std::string("{\"type\": \"") + type + "\", \"id\": \"" + id + "\", \"limit\": \"" + limit +
         "\", \"source\": \"" + source + "\"" + more + "}";
}

// Each test starts without test mode, test configuration or table.
class LogConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { _reset(); }
  void TearDown() override { _reset(); }

  static void _reset() {
    zv_log_free_sources();
    zv_config.test_mode = false;
    zv_config.log_url = false;
    zv_config.log_sql = false;
    TempDir dir;
    zv_test_config_init_from(dir.write("brivex_test.conf", "{\"config\": []}").c_str());
    ASSERT_EQ(zv_test_config_log_get(), nullptr);
  }

  TempDir dir_;
};

TEST_F(LogConfigTest, EntriesOfTheConfiguration) {
  const std::string long_source(300, 's');
  const std::string long_filter(8000, 'a');
  const std::string full =
      _entry("FILE", "12", "500", "/var/log/app.log", ", \"filter\": \"error|warn\"");
  const struct {
    const char* name;
    std::string text;
    std::vector<Entry> want;
    const char* log;  // a line that must have been logged, or nullptr
  } cases[] = {
      {"a whole entry",
       "[" + full + "]",
       {{2, 12, 500, "/var/log/app.log", "error|warn"}},
       nullptr},
      {"missing members skip the entry without a message",
       "[{\"type\": \"FILE\", \"id\": \"1\", \"source\": \"/a\"},"
       " {\"type\": \"FILE\", \"limit\": \"1\", \"source\": \"/a\"},"
       " {\"id\": \"1\", \"limit\": \"1\", \"source\": \"/a\"},"
       " {\"type\": \"FILE\", \"id\": \"1\", \"limit\": \"1\"}, " +
           full + "]",
       {{2, 12, 500, "/var/log/app.log", "error|warn"}},
       nullptr},
      {"a number id, or other members of another kind, skip the entry",
       "[{\"type\": \"FILE\", \"id\": 12, \"limit\": \"5\", \"source\": \"/a\"},"
       " {\"type\": \"FILE\", \"id\": \"1\", \"limit\": 5, \"source\": \"/a\"},"
       " {\"type\": null, \"id\": \"1\", \"limit\": \"5\", \"source\": \"/a\"},"
       " {\"type\": \"FILE\", \"id\": \"1\", \"limit\": \"5\", \"source\": [\"/a\"]}, " +
           full + "]",
       {{2, 12, 500, "/var/log/app.log", "error|warn"}},
       nullptr},
      {"a filter that does not compile drops its entry only",
       "[" + _entry("FILE", "1", "5", "/a", ", \"filter\": \"a(\"") + ", " + full + "]",
       {{2, 12, 500, "/var/log/app.log", "error|warn"}},
       "invalid regular expression \"a(\": "},
      {"no filter, an empty one or one of another kind is \".\"",
       "[" + _entry("FILE", "1", "5", "/a") + ", " +
           _entry("FILE", "2", "5", "/b", ", \"filter\": \"\"") + ", " +
           _entry("FILE", "3", "5", "/c", ", \"filter\": 7") + "]",
       {{2, 1, 5, "/a", "."}, {2, 2, 5, "/b", "."}, {2, 3, 5, "/c", "."}},
       nullptr},
      {"type texts without regard to case",
       "[" + _entry("syslog", "1", "0", "5140") + ", " + _entry("File", "2", "0", "/f") + ", " +
           _entry("zvurl", "3", "0", "u") + ", " + _entry("HVSQL", "4", "0", "q") + ", " +
           _entry("HvEvent", "5", "0", "e") + ", " + _entry("eventlog", "6", "0", "x") + ", " +
           _entry("journal", "7", "0", "y") + ", " + _entry("windows", "8", "0", "z") + "]",
       {{1, 1, 0, "5140", "."},
        {2, 2, 0, "/f", "."},
        {52, 3, 0, "u", "."},
        {51, 4, 0, "q", "."},
        {50, 5, 0, "e", "."},
        {0, 6, 0, "x", "."},
        {3, 7, 0, "y", "."},
        {0, 8, 0, "z", "."}},
       nullptr},
      {"numbers from their leading digits",
       "[" + _entry("FILE", "12abc", "abc", "/a") + ", " + _entry("FILE", "-3", " 7", "/b") + ", " +
           _entry("FILE", "99999999999", "-99999999999", "/c") + ", " +
           _entry("FILE", "", "0x10", "/d") + "]",
       {{2, 12, 0, "/a", "."},
        {2, -3, 7, "/b", "."},
        {2, INT_MAX, INT_MIN, "/c", "."},
        {2, 0, 0, "/d", "."}},
       nullptr},
      {"an empty source stays, with a warning",
       "[" + _entry("FILE", "1", "5", "") + "]",
       {{2, 1, 5, "", "."}},
       "WARNING: no log source file supplied"},
      {"source and filter cut to their buffers",
       "[" +
           _entry("FILE", "1", "5", long_source.c_str(), ", \"filter\": \"" + long_filter + "\"") +
           "]",
       {{2, 1, 5, std::string(259, 's'), std::string(7167, 'a')}},
       nullptr},
      {"the members of an object root are entries too",
       "{\"one\": " + _entry("SYSLOG", "1", "5", "5140") + ", \"two\": " + full + "}",
       {{1, 1, 5, "5140", "."}, {2, 12, 500, "/var/log/app.log", "error|warn"}},
       nullptr},
      {"children that are not objects are skipped",
       "[1, \"FILE\", null, [], " + full + "]",
       {{2, 12, 500, "/var/log/app.log", "error|warn"}},
       nullptr},
      {"blanks before the text: read by the JSON reader after the other",
       "\n  [" + full + "]\n",
       {{2, 12, 500, "/var/log/app.log", "error|warn"}},
       nullptr},
      {"an empty array", "[]", {}, "LogData : No log configuration defined"},
      {"not valid JSON",
       "[" + full,
       {},
       "Json log config file can not be validated: log data collection is disabled"},
      {"not JSON at all",
       "type FILE\n",
       {},
       "Json log config file can not be validated: log data collection is disabled"},
      {"a NUL inside the text",
       "[" + full + "]" + std::string(1, '\0') + "x",
       {},
       "Json log config file can not be validated: log data collection is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    zv_log_load_sources(dir_.write("brivex_log.conf", c.text).c_str());
    EXPECT_EQ(_entries(), c.want) << _show(_entries());
    if (c.log) {
      EXPECT_TRUE(log.any_contains(c.log)) << log.all();
    } else {
      EXPECT_FALSE(log.any_contains("invalid regular expression")) << log.all();
      EXPECT_FALSE(log.any_contains("Json log config")) << log.all();
    }
    EXPECT_EQ(log.any_contains("WARNING: no log source file supplied"),
              std::string(c.name).find("empty source") != std::string::npos);
  }
  EXPECT_EQ(g_log_config.format, ZV_LOG_FORMAT_JSON);
}

TEST_F(LogConfigTest, ThreadSlotsAndFilters) {
  const struct {
    const char* name;
    std::string text;
    bool start;        // something to start
    size_t slots;      // size of the thread table
    int thread_count;  // N
    bool has_file;
    std::vector<int> has_filter;  // per record
  } cases[] = {
      {"two FILE sources share slot 0",
       "[" + _entry("FILE", "1", "5", "/a") + ", " + _entry("FILE", "2", "5", "/b") + "]",
       true,
       1,
       0,
       true,
       {0, 0}},
      {"two SYSLOG sources take two slots",
       "[" + _entry("SYSLOG", "1", "5", "5140") + ", " + _entry("SYSLOG", "2", "5", "5141") + "]",
       true,
       3,
       2,
       false,
       {0, 0}},
      {"FILE, SYSLOG and detail",
       "[" + _entry("FILE", "1", "5", "/a", ", \"filter\": \".*\"") + ", " +
           _entry("SYSLOG", "2", "5", "5140", ", \"filter\": \".\"") + ", " +
           _entry("ZVSQL", "3", "5", "q") + ", " +
           _entry("EVENTLOG", "4", "5", "e", ", \"filter\": \"x\"") + "]",
       true,
       3,
       2,
       true,
       {1, 0, 0, 1}},
      {"only sources without a thread",
       "[" + _entry("EVENTLOG", "1", "5", "x") + "]",
       false,
       0,
       0,
       false,
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(zv_log_load_sources(dir_.write("brivex_log.conf", c.text).c_str()), c.start);
    EXPECT_EQ(g_log_config.threads.size(), c.slots);
    EXPECT_EQ(g_log_config.thread_count, c.thread_count);
    EXPECT_EQ(g_log_config.has_file, c.has_file);
    for (pthread_t slot : g_log_config.threads) EXPECT_EQ(slot, pthread_t{});
    std::vector<int> has_filter;
    for (const log_data& r : g_log_config.sources) has_filter.push_back(r.has_filter);
    EXPECT_EQ(has_filter, c.has_filter);
    EXPECT_EQ(log.has("LogData : No log configuration defined"), !c.start) << log.all();
  }
  zv_log_free_sources();
  EXPECT_TRUE(g_log_config.sources.empty());
  EXPECT_TRUE(g_log_config.threads.empty());
  EXPECT_EQ(g_log_config.thread_count, 0);
  EXPECT_FALSE(g_log_config.has_file);
}

TEST_F(LogConfigTest, TestModeAddsTestSources) {
  const std::string url_source = "[" + _entry("HVURL", "9", "5", "u") + "]";
  const struct {
    const char* name;
    bool test_mode, log_url, log_sql;
    std::string text;  // "" no configuration file
    std::vector<Entry> want;
    size_t slots;
  } cases[] = {
      {"LogURL without a configuration",
       true,
       true,
       false,
       "",
       {{52, 52, 90000, "AgentTestSource", ""}},
       2},
      {"LogURL, then LogSQL",
       true,
       true,
       true,
       "",
       {{52, 52, 90000, "AgentTestSource", ""}, {51, 51, 90000, "AgentTestSource", ""}},
       3},
      {"not when a source of the type exists",
       true,
       true,
       true,
       url_source,
       {{52, 9, 5, "u", "."}, {51, 51, 90000, "AgentTestSource", ""}},
       3},
      {"beside a FILE source",
       true,
       false,
       true,
       "[" + _entry("FILE", "1", "5", "/a", ", \"filter\": \"x\"") + "]",
       {{2, 1, 5, "/a", "x"}, {51, 51, 90000, "AgentTestSource", ""}},
       2},
      {"nothing without test mode", false, true, true, "", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zv_config.test_mode = c.test_mode;
    zv_config.log_url = c.log_url;
    zv_config.log_sql = c.log_sql;
    const std::string path =
        c.text.empty() ? dir_.file("missing.conf") : dir_.write("brivex_log.conf", c.text);
    const bool start = zv_log_load_sources(path.c_str());
    EXPECT_EQ(_entries(), c.want) << _show(_entries());
    EXPECT_EQ(g_log_config.threads.size(), c.slots);
    EXPECT_EQ(g_log_config.thread_count, c.slots == 0 ? 0 : static_cast<int>(c.slots) - 1);
    EXPECT_EQ(start, c.slots != 0);
    for (const log_data& r : g_log_config.sources) {
      if (r.filter[0] != '.') {
        EXPECT_EQ(r.has_filter, r.filter[0] != '\0');
      }
    }
  }
}

TEST_F(LogConfigTest, ReadingTheFile) {
  const std::string good = "[" + _entry("FILE", "1", "5", "/a") + "]";
  const std::string file = dir_.write("good.conf", good);
  const std::string link = dir_.file("link.conf");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = dir_.file("fifo.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string path;
    bool read;
    const char* log;
  } cases[] = {
      {"a file", file, true, nullptr},
      {"missing", dir_.file("none.conf"), false,
       "No log data config file: log data collection is disabled"},
      {"empty", dir_.write("empty.conf", ""), false,
       "Empty log data config file: log data collection is disabled"},
      {"a directory", dir_.path(), false,
       "No log data config file: log data collection is disabled"},
      {"a symbolic link", link, false, "No log data config file: log data collection is disabled"},
      {"a FIFO, without blocking", fifo, false,
       "No log data config file: log data collection is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::string text = "old";
    EXPECT_EQ(get_log_config_contents(c.path.c_str(), &text), c.read);
    EXPECT_EQ(text, c.read ? good : "");
    if (c.log) {
      EXPECT_TRUE(log.has(c.log)) << log.all();
    }
    EXPECT_EQ(zv_log_load_sources(c.path.c_str()), c.read);
    EXPECT_EQ(g_log_config.sources.size(), c.read ? 1u : 0u);
  }
}

TEST_F(LogConfigTest, TheTestConfigurationNamesTheFileRead) {
  const std::string override_path =
      dir_.write("test_log.conf", "[" + _entry("SYSLOG", "7", "5", "5140") + "]");
  const std::string normal =
      dir_.write("brivex_log.conf", "[" + _entry("FILE", "1", "5", "/a") + "]");
  zv_test_config_init_from(
      dir_.write("brivex_test.conf", "{\"config\": [{\"log_config\": \"" + override_path + "\"}]}")
          .c_str());
  ASSERT_NE(zv_test_config_log_get(), nullptr);
  LogCapture log;
  EXPECT_TRUE(zv_log_load_sources(normal.c_str()));
  EXPECT_EQ(_entries(), (std::vector<Entry>{{1, 7, 5, "5140", "."}})) << _show(_entries());
  EXPECT_TRUE(log.has("LogData : Using test log configuration : " + override_path)) << log.all();

  // A test configuration naming a missing file disables log collection.
  zv_test_config_init_from(dir_.write("brivex_test.conf", "{\"config\": [{\"log_config\": \"" +
                                                              dir_.file("gone") + "\"}]}")
                               .c_str());
  EXPECT_FALSE(zv_log_load_sources(normal.c_str()));
  EXPECT_TRUE(g_log_config.sources.empty());
  EXPECT_TRUE(log.has("No log data config file: log data collection is disabled"));
}

TEST(LogFilter, CompiledExtendedWithoutCase) {
  const struct {
    const char* filter;  // "." is never compiled
    const char* line;
    bool pass;
  } cases[] = {
      {".", "anything", true},
      {".", "", true},
      {".*", "", true},
      {"error|warn", "a WARNing here", true},
      {"error|warn", "all is well", false},
      {"^start", "start of line", true},
      {"^start", "not at the start", false},
      {"[0-9]{3}", "code 404", true},
      {"[0-9]{3}", "code 40", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.line);
    log_data record{};
    snprintf(record.filter, sizeof record.filter, "%s", c.filter);
    record.has_filter =
        strcmp(c.filter, ".") == 0 ? 0 : parse_filter(&record.filter_regex, c.filter);
    EXPECT_EQ(record.has_filter, strcmp(c.filter, ".") != 0);
    EXPECT_EQ(filter_allows_contents(&record, c.line), c.pass);
    if (record.has_filter) regfree(&record.filter_regex);
  }
  EXPECT_FALSE(filter_allows_contents(nullptr, "x"));

  LogCapture log;
  regex_t re;
  EXPECT_EQ(parse_filter(&re, "(unclosed"), 0);
  EXPECT_TRUE(log.any_contains("invalid regular expression \"(unclosed\": ")) << log.all();
}

TEST(LogInterval, CronTextAndNextTime) {
  const time_t noon = 1767268800;  // 2026-01-01 12:00:00 UTC
  const struct {
    unsigned seconds;
    unsigned align;
    const char* text;  // nullptr: none
    time_t next;       // after noon
  } cases[] = {
      {60, 0, "59 * * * * *", noon + 59},  // the log file monitor
      {60, 1, "0 * * * * *", noon + 60},   // the syslog receiver
      {15, 1, "0/15 * * * * *", noon + 15}, {20, 0, "0/20 * * * * *", noon + 20},
      {90, 1, "0/90 * * * * *", noon + 60}, {0, 1, nullptr, 0},
      {4294967295u, 1, nullptr, 0},  // the step does not parse
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + (c.align ? " aligned" : ""));
    LogCapture log;
    cron_expr* expr = reinterpret_cast<cron_expr*>(1);  // must be replaced or left alone
    char* text = zv_log_cron_interval_calc(c.seconds, &expr, c.align);
    if (!c.text) {
      EXPECT_EQ(text, nullptr);
      if (c.seconds == 0) {
        EXPECT_EQ(expr, reinterpret_cast<cron_expr*>(1));
      } else {
        EXPECT_EQ(expr, nullptr);
        EXPECT_TRUE(log.has("cron_error 'Unsigned integer parse error 4'")) << log.all();
      }
      continue;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    ASSERT_NE(expr, nullptr);
    EXPECT_EQ(cron_next(expr, noon), c.next);
    free(text);
    free(expr);
  }
  EXPECT_EQ(zv_log_cron_interval_calc(60, nullptr, 1), nullptr);
}

}  // namespace
