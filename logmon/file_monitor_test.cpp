#include "logmon/file_monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "logmon/log_file.h"
#include "logmon/log_file_test_support.h"
#include "logmon/scan_dir.h"
#include "output/data_directory.h"
#include "output/json_test_support.h"
#include "output/upload_files.h"

namespace {

namespace fs = std::filesystem;
using json_test::LogCapture;

// The injected monotonic clock: every reading advances it by g_step.
int64_t g_now = 1'000'000;
int64_t g_step = 0;
int64_t FakeClock() {
  g_now += g_step;
  return g_now;
}

std::string Lines(const std::string& prefix, int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += prefix + std::to_string(i) + "\n";
  return text;
}

std::vector<std::string> Names(const std::string& prefix, int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i <= to; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FileMonitorTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = std::string(BRIVEX_BINARY_DIR) + "/file_monitor_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ + "/data";
    logs_ = root_ + "/logs";
    fs::create_directories(data_);
    fs::create_directories(logs_);
    log_file_test::UseDataDir(data_);
    zv_config.test_mode = false;
    zv_watch_reset();
    zv_log_file_handover_clear();
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    zv_log_threshold_from_env();
    g_step = 0;
  }
  void TearDown() override {
    Stop();
    zv_log_free_sources();
    zv_watch_reset();
    zv_log_file_handover_clear();
    zv_data_directory_reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string P(const std::string& name) const { return logs_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(P(name), std::ios::binary | std::ios::trunc) << text;
  }
  void Append(const std::string& name, const std::string& text) const {
    std::ofstream(P(name), std::ios::binary | std::ios::app) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(P(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Run(const std::string& command) const {
    ASSERT_EQ(system(("cd '" + logs_ + "' && " + command).c_str()), 0) << command;
  }

  // Loads a configuration of FILE sources ("source", "filter", "limit").
  struct Source {
    std::string source;
    std::string limit = "0";
    std::string filter = "";
  };
  void Configure(const std::vector<Source>& sources) {
    std::string json = "[";
    int id = 10;
    for (const Source& s : sources) {
      if (json.size() > 1) json += ",";
      json += "{\"type\": \"FILE\", \"id\": \"" + std::to_string(id++) + "\", \"limit\": \"" +
              s.limit + "\", \"source\": \"" + s.source + "\", \"filter\": \"" + s.filter + "\"}";
    }
    json += "]";
    const std::string path = root_ + "/brivex_log.conf";
    std::ofstream(path) << json;
    ASSERT_TRUE(zv_log_load_sources(path.c_str()));
  }
  void Start() {
    monitor_ = std::make_unique<FileMonitor>(&g_log_config.sources, FileMonitorClock{&FakeClock});
    monitor_->start();
  }
  void Stop() {
    if (monitor_) monitor_->shutdown();
    monitor_.reset();
  }
  // Back to no monitor, no sources, no handover and an empty log folder.
  void Fresh() {
    Stop();
    zv_log_free_sources();
    zv_watch_reset();
    zv_log_file_handover_clear();
    fs::remove_all(logs_);
    fs::create_directories(logs_);
  }
  // Hands the positions to a new monitor over the configuration sources.
  void Restart(const std::vector<Source>& sources) {
    Stop();
    zv_log_free_sources();
    Configure(sources);
    Start();
  }

  // The events of the files published since the last call, each read by a
  // strict parser; the files are removed.
  std::vector<log_file_test::Event> Published() {
    std::vector<log_file_test::Event> events;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (n.rfind("brivex-", 0) != 0) continue;
      for (auto& e : log_file_test::StrictEvents(data_ + "/" + n)) events.push_back(e);
      fs::remove(data_ + "/" + n);
    }
    return events;
  }
  // One pass; the texts of its events.
  std::vector<std::string> Pass(bool* full = nullptr) {
    const bool f = monitor_->pass();
    if (full) *full = f;
    std::vector<std::string> texts;
    for (const auto& e : Published()) texts.push_back(e.text);
    return texts;
  }

  std::string root_, data_, logs_;
  std::unique_ptr<FileMonitor> monitor_;
};

// ---- Identity ------------------------------------------------------------------------------

TEST_F(FileMonitorTest, FileIsKnownByDeviceInodeAndTheBytesBeforeThePosition) {
  struct Case {
    const char* name;
    std::function<void(FileMonitorTest*)> change;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"appended", [](FileMonitorTest* t) { t->Append("app.log", Lines("new-", 1, 2)); },
       Names("new-", 1, 2)},
      {"deleted and re-created (the inode may come back)",
       [](FileMonitorTest* t) {
         unlink(t->P("app.log").c_str());
         t->Write("app.log", Lines("again-", 1, 9));
       },
       Names("again-", 1, 9)},
      {"truncated and grown past the old position in one pass",
       [](FileMonitorTest* t) {
         truncate(t->P("app.log").c_str(), 0);
         t->Append("app.log", Lines("regrown-", 10, 19));
       },
       Names("regrown-", 10, 19)},
      {"renamed to .1 and created again",
       [](FileMonitorTest* t) {
         t->Append("app.log", "tail-1\n");
         rename(t->P("app.log").c_str(), t->P("app.log.1").c_str());
         t->Write("app.log", "fresh-1\n");
       },
       {"tail-1", "fresh-1"}},
      {"copied to .1 and truncated",
       [](FileMonitorTest* t) {
         t->Append("app.log", "tail-2\n");
         t->Run("cp app.log app.log.1 && : > app.log");
         t->Append("app.log", "fresh-2\n");
       },
       {"tail-2", "fresh-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Write("app.log", Lines("old-", 1, 5));  // present at start: never sent
    Configure({{P("app.log")}});
    Start();
    EXPECT_EQ(Pass(), std::vector<std::string>{});
    c.change(this);
    EXPECT_EQ(Pass(), c.want);
    EXPECT_EQ(Pass(), std::vector<std::string>{});
  }
}

TEST_F(FileMonitorTest, FileThatCannotBeOpenedForAPassKeepsItsPositionForItsReturn) {
  struct Case {
    const char* name;
    const char* away;  // shell commands in the log folder, before the pass that misses it
    const char* back;  // and after it
    const char* said;  // logged by the pass that misses it
  };
  const Case cases[] = {
      {"moved out and back", "mv app.log ../away.log", "mv ../away.log app.log",
       "LogData : [%s] File does not exist."},
      {"something not a file in its place", "mv app.log ../away.log && mkfifo app.log",
       "rm app.log && mv ../away.log app.log", nullptr},
      {"a link of another user in its place",
       "mv app.log ../away.log && ln -s ../away.log app.log && chown -h 65534:65534 app.log",
       "rm app.log && mv ../away.log app.log", "LogData : [%s] is a link not owned by root: not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    zv_log_reset_repeats();
    Write("app.log", Lines("old-", 1, 5));  // before the start: never sent
    Configure({{P("app.log")}});
    Start();
    EXPECT_EQ(Pass(), std::vector<std::string>{});
    Append("app.log", "new-1\n");
    const int64_t offset = g_log_config.sources[0].offset;
    Run(c.away);
    LogCapture log;
    EXPECT_EQ(Pass(), std::vector<std::string>{});
    EXPECT_EQ(g_log_config.sources[0].offset, offset);  // the record is left as it was
    if (c.said) {
      char said[512];
      snprintf(said, sizeof said, c.said, P("app.log").c_str());
      EXPECT_EQ(log.count(said), 1) << said;
    }
    EXPECT_EQ(log.count("may be lost"), 0);
    Run(c.back);
    Append("app.log", "new-2\n");
    // The same file again: read on from where it was, once each.
    EXPECT_EQ(Pass(), (std::vector<std::string>{"new-1", "new-2"}));
    EXPECT_EQ(Pass(), std::vector<std::string>{});
  }
}

TEST_F(FileMonitorTest, ConfiguredLinkThatRootDoesNotOwnIsWarnedHourlyAndNeverRead) {
  const std::string target = root_ + "/target.log";
  std::ofstream(target) << "before\n";
  ASSERT_EQ(symlink(target.c_str(), P("app.log").c_str()), 0);
  ASSERT_EQ(lchown(P("app.log").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(target.c_str(), P("root.log").c_str()), 0);  // root's own link: followed
  static int64_t now = 1'800'000'000;
  zv_log_set_clock([] { return now; });
  zv_log_reset_repeats();
  LogCapture log;
  Configure({{P("app.log")}, {P("root.log")}});
  Start();
  EXPECT_EQ(log.count("init state: stat " + P("app.log")), 1);
  const std::string warned = "LogData : [" + P("app.log") + "] is a link not owned by root: not followed";
  std::vector<std::string> read;
  for (int hour = 0; hour < 3; ++hour) {
    for (int minute = 0; minute < 3; ++minute) {
      std::ofstream(target, std::ios::app) << "line-" << hour << minute << "\n";
      for (const std::string& t : Pass()) read.push_back(t);
      now += 60;
    }
    EXPECT_EQ(log.count(warned), hour + 1);
    now += 3600;
  }
  zv_log_set_clock(nullptr);
  // Only through root's link.
  EXPECT_EQ(read.size(), 9u);
  for (const std::string& t : read) EXPECT_EQ(t.rfind("line-", 0), 0u) << t;
}

// ---- Rotated copy ------------------------------------------------------------------------------

TEST_F(FileMonitorTest, RotatedCopyIsTheOneThatVerifiesNotTheFirstByName) {
  struct Case {
    const char* name;
    const char* rotate;  // shell commands in the log folder
    std::vector<std::string> want;
    bool lost;  // the loss is logged
  };
  const Case cases[] = {
      {"renamed with a date, a stale dated copy and a stale .0 beside it",
       "mv app.log app.log-20261221 && printf 'fresh\\n' > app.log", {"unread-1", "unread-2", "fresh"},
       false},
      {"copied with a date, the stale copies sort first",
       "cp app.log app.log-20261221 && : > app.log && printf 'fresh\\n' >> app.log",
       {"unread-1", "unread-2", "fresh"}, false},
      {"no copy holds what was read", "rm app.log && printf 'fresh\\n' > app.log", {"fresh"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Write("app.log-20240101", Lines("stale-", 1, 40));
    Write("app.log.0", Lines("stale0-", 1, 40));
    Write("app.log", Lines("old-", 1, 5));
    Configure({{P("app.log")}});
    Start();
    EXPECT_EQ(Pass(), std::vector<std::string>{});
    Append("app.log", Lines("unread-", 1, 2));
    LogCapture log;
    Run(c.rotate);
    EXPECT_EQ(Pass(), c.want);
    EXPECT_EQ(log.count("bytes or more may be lost") > 0, c.lost);
  }
}

TEST_F(FileMonitorTest, FileRotatedTwiceBetweenPassesIsReadThroughItsMiddleGeneration) {
  struct Case {
    const char* name;
    const char* rotate;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"renamed twice",
       "mv app.log app.log.1 && printf 'mid-1\\n' > app.log && mv app.log.1 app.log.2 && "
       "mv app.log app.log.1 && printf 'new-1\\n' > app.log",
       {"tail-1", "mid-1", "new-1"}},
      {"renamed twice, the oldest compressed (delaycompress)",
       "mv app.log app.log.1 && printf 'mid-1\\n' > app.log && mv app.log.1 app.log.2 && "
       "gzip app.log.2 && mv app.log app.log.1 && printf 'new-1\\n' > app.log",
       {"tail-1", "mid-1", "new-1"}},
      {"renamed once beside a stale younger name",
       "mv app.log app.log.1 && printf 'new-1\\n' > app.log", {"tail-1", "new-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Write("app.log.0", "stale-0\n");  // older than everything else
    Write("app.log", "start\n");
    Configure({{P("app.log")}});
    Start();
    EXPECT_EQ(Pass(), std::vector<std::string>{});
    Append("app.log", "tail-1\n");
    Run(c.rotate);
    EXPECT_EQ(Pass(), c.want);
    EXPECT_EQ(Pass(), std::vector<std::string>{});
  }
}

TEST_F(FileMonitorTest, CompressedCopyIsSkippedByDecompressedBytes) {
  struct Case {
    const char* name;
    const char* rotate;
  };
  const Case cases[] = {
      {"gzip", "mv app.log app.log.1 && gzip app.log.1 && : > app.log"},
      {"bzip2", "mv app.log app.log.1 && bzip2 app.log.1 && : > app.log"},
      {"gzip with a stale compressed copy beside",
       "printf 'old-1\\nzzz\\n' | gzip > app.log.2.gz && mv app.log app.log.1 && gzip app.log.1 "
       "&& : > app.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // A partial line before the position: a count of lines would misalign.
    Write("app.log", "old-1\nold-2 partial");
    Configure({{P("app.log")}});
    Start();
    EXPECT_EQ(Pass(), std::vector<std::string>{});
    Append("app.log", " rest\nunread-1\n");
    Run(c.rotate);
    Append("app.log", "fresh-1\n");
    EXPECT_EQ(Pass(), (std::vector<std::string>{" rest", "unread-1", "fresh-1"}));
  }
}

TEST_F(FileMonitorTest, DecompressorThatCannotBeStartedIsNamedInTheMessage) {
  struct Case {
    const char* compress;
    const char* said;
  };
  const Case cases[] = {{"gzip", "scan_file: popen: can't invoke \"gunzip\""},
                        {"bzip2", "scan_file: popen: can't invoke \"bunzip2\""}};
  const char* path = getenv("PATH");
  const std::string saved = path ? path : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compress);
    Fresh();
    Write("app.log", "old-1\n");
    Configure({{P("app.log")}});
    Start();
    EXPECT_EQ(Pass(), std::vector<std::string>{});
    Append("app.log", "unread-1\n");
    Run(std::string("mv app.log app.log.1 && ") + c.compress + " app.log.1 && printf 'fresh-1\\n' > app.log");
    LogCapture log;
    setenv("PATH", (root_ + "/no-programs").c_str(), 1);  // neither decompressor is found
    const std::vector<std::string> got = Pass();
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(got, std::vector<std::string>{"fresh-1"});
    const std::vector<std::string> lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.said), lines.end()) << c.said;
  }
}

TEST_F(FileMonitorTest, SkippingACompressedCopyStopsAtTheDeadlineAndIsMadeAgain) {
  // 2.5 MiB before the position: the deadline is looked at every MiB skipped.
  Write("app.log", Lines(std::string(100, 'o'), 1, 25000));
  Configure({{P("app.log")}});
  Start();
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  Append("app.log", "tail-1\n");
  Run("mv app.log app.log.1 && gzip app.log.1 && printf 'fresh-1\\n' > app.log");
  g_step = 30000;  // the second MiB comes after the deadline
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  g_step = 0;
  EXPECT_EQ(Pass(), (std::vector<std::string>{"tail-1", "fresh-1"}));
  EXPECT_EQ(Pass(), std::vector<std::string>{});
}

TEST_F(FileMonitorTest, RotatedCopyStoppedByLimitOrDeadlineIsDrainedOverTheNextPasses) {
  struct Case {
    const char* name;
    const char* limit;
    int64_t step;  // clock advance per reading
    std::vector<std::vector<std::string>> passes;
  };
  const Case cases[] = {
      {"event limit of 2", "2", 0,
       {{"c1", "c2"}, {"c3", "c4"}, {"c5", "n1"}, {"n2"}, {}}},
      // The deadline is looked at before every 50th line: 50 lines a pass.
      {"deadline", "0", 20000, {Names("c", 1, 100), Names("c", 101, 120) + Names("n", 1, 2), {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Write("app.log", "start\n");
    Configure({{P("app.log"), c.limit}});
    Start();
    g_step = 0;
    EXPECT_EQ(Pass(), std::vector<std::string>{});
    const int lines = c.step ? 120 : 5;
    Append("app.log", Lines("c", 1, lines));
    Run("mv app.log app.log.1");
    Write("app.log", Lines("n", 1, 2));
    g_step = c.step;
    for (const auto& want : c.passes) EXPECT_EQ(Pass(), want);
    g_step = 0;
  }
}

// ---- Held fragments ----------------------------------------------------------------------------

TEST_F(FileMonitorTest, LastLineWithoutNewlineIsHeldUntilItEnds) {
  struct Case {
    const char* name;
    std::function<void(FileMonitorTest*)> second;  // after the first pass
    std::vector<std::string> second_pass;
    std::vector<std::string> third_pass;
  };
  const std::vector<Case> cases = {
      {"its newline comes", [](FileMonitorTest* t) { t->Append("app.log", " end\n"); },
       {"part end"}, {}},
      {"it does not grow for a whole pass", [](FileMonitorTest*) {}, {"part"}, {}},
      {"it grows without a newline", [](FileMonitorTest* t) { t->Append("app.log", " more"); },
       {}, {"part more"}},
      {"the file rotates",
       [](FileMonitorTest* t) {
         t->Run("mv app.log app.log.1");
         t->Write("app.log", "next\n");
       },
       {"part", "next"}, {}},
      {"it reaches the cut length",
       [](FileMonitorTest* t) { t->Append("app.log", std::string(kZvLogLineCut, 'y')); },
       {"part" + std::string(kZvLogLineCut - 4, 'y')}, {"yyyy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Write("app.log", "start\n");
    Configure({{P("app.log")}});
    Start();
    EXPECT_EQ(Pass(), std::vector<std::string>{});
    Append("app.log", "a\npart");
    EXPECT_EQ(Pass(), std::vector<std::string>{"a"});
    c.second(this);
    EXPECT_EQ(Pass(), c.second_pass);
    EXPECT_EQ(Pass(), c.third_pass);
  }
}

// ---- Cut lengths ------------------------------------------------------------------------------------

TEST_F(FileMonitorTest, LongLinesAreCutAndEmptyLinesGiveNoEvent) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> want;  // event lengths
    int64_t offset;            // consumed (a last empty line waits for a line after it)
  };
  const Case cases[] = {
      {"10000 bytes", std::string(10000, 'x') + "\n", {4095, 4095, 1810}, 6 + 10001},
      {"exactly the cut length", std::string(4095, 'x') + "\nz\n", {4095, 1}, 6 + 4098},
      {"empty lines", "\n\n\nq\n\n", {1}, 6 + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Write("app.log", "start\n");
    Configure({{P("app.log")}});
    Start();
    EXPECT_EQ(Pass(), std::vector<std::string>{});
    Append("app.log", c.text);
    std::vector<size_t> got;
    for (const std::string& t : Pass()) got.push_back(t.size());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(g_log_config.sources[0].offset, c.offset);
  }
}

// ---- Links ------------------------------------------------------------------------------------------

TEST_F(FileMonitorTest, LinksInAWatchedDirectoryAreNeverRead) {
  const std::string secret = root_ + "/secret";
  std::ofstream(secret) << "secret-1\nsecret-2\n";
  chmod(secret.c_str(), 0600);
  Write("app.log", "start\n");
  ASSERT_EQ(symlink(secret.c_str(), P("early.log").c_str()), 0);
  Configure({{logs_}});
  Start();
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  // A link created later, a link in place of the rotated copy, a file
  // replaced by a link.
  ASSERT_EQ(symlink(secret.c_str(), P("late.log").c_str()), 0);
  Append("app.log", "app-1\n");
  EXPECT_EQ(Pass(), std::vector<std::string>{"app-1"});
  Append("app.log", "app-2\n");
  Run("mv app.log ../moved.log && ln -s '" + secret + "' app.log.1 && printf 'new\\n' > app.log");
  std::vector<std::string> got = Pass();
  EXPECT_EQ(got, std::vector<std::string>{"new"});
  Write("other.log", "other-1\n");
  EXPECT_EQ(Pass(), std::vector<std::string>{"other-1"});
  Run("rm other.log && ln -s '" + secret + "' other.log");
  Append("app.log", "app-3\n");
  EXPECT_EQ(Pass(), std::vector<std::string>{"app-3"});
}

// ---- Directories and wildcards ------------------------------------------------------------------------

TEST_F(FileMonitorTest, DirectoryAndWildcardSourcesTakeNewFilesFromTheirFirstLine) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"directory", "", {"a-new", "b-1", "b-2"}},
      {"wildcard", "/*.log", {"a-new", "b-1", "b-2"}},
      {"wildcard b only", "/b*", {"b-1", "b-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    fs::create_directories(logs_ + "/sub");
    Write("a.log", "a-old\n");
    Configure({{logs_ + c.source}});
    Start();
    EXPECT_EQ(Pass(), std::vector<std::string>{});
    Append("a.log", "a-new\n");
    Write("b.log", "b-1\nb-2\n");
    Write("b.log.1", "rotated-1\n");
    Write("b.log-20261221", "rotated-2\n");
    Write("b.log.2.gz", "rotated-3\n");
    Write("sub/c.log", "nested\n");
    Write(".hidden.log", "hidden\n");
    std::vector<std::string> got = Pass();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    Append("sub/c.log", "nested-2\n");
    EXPECT_EQ(Pass(), std::vector<std::string>{});
  }
}

TEST_F(FileMonitorTest, FileGoneFromAWatchedDirectoryIsReadToItsEndInItsCopyFirst) {
  struct Case {
    const char* name;
    const char* rotate;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"renamed, no new file", "mv app.log app.log.1", {"tail-1", "tail-2"}},
      {"renamed and compressed", "mv app.log app.log.1 && gzip app.log.1", {"tail-1", "tail-2"}},
      {"deleted", "rm app.log", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Write("app.log", "start\n");
    Configure({{logs_}});
    Start();
    EXPECT_EQ(Pass(), std::vector<std::string>{});
    Append("app.log", "tail-1\ntail-2\n");
    Run(c.rotate);
    EXPECT_EQ(Pass(), c.want);
    EXPECT_EQ(g_log_config.sources[0].files, nullptr);  // the record went after its copy
    Write("app.log", "again-1\n");
    EXPECT_EQ(Pass(), std::vector<std::string>{"again-1"});
  }
}

// ---- Limits -------------------------------------------------------------------------------------------

TEST_F(FileMonitorTest, FullUploadFileLeavesThePositionAtTheLineThatDidNotFit) {
  zv_config.max_upload_size = 2048;
  Write("app.log", "start\n");
  Configure({{P("app.log")}});
  Start();
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  // Control characters: six bytes each once escaped, which only the writer
  // can count; a line that alone can never fit is skipped.
  const std::string controls(300, '\x01');
  Append("app.log", "plain-1\n" + controls + "\n" + "plain-2\n" + std::string(400, '\x02') + "\n" +
                        "plain-3\n");
  bool full = false;
  std::vector<std::string> first = Pass(&full);
  EXPECT_TRUE(full);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "plain-1");
  EXPECT_EQ(Pass(&full), std::vector<std::string>{controls});
  EXPECT_TRUE(full);
  EXPECT_EQ(Pass(&full), std::vector<std::string>{"plain-2"});
  EXPECT_TRUE(full);
  LogCapture log;
  EXPECT_EQ(Pass(&full), std::vector<std::string>{"plain-3"});
  EXPECT_FALSE(full);
  EXPECT_EQ(log.count("can never fit MaxUploadSize escaped: skipped"), 1);
}

TEST_F(FileMonitorTest, LineLongerThanAnUploadFileMayBeIsSkippedNotWaitedFor) {
  zv_config.max_upload_size = 1024;
  Write("app.log", "start\n");
  Configure({{P("app.log")}});
  Start();
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  LogCapture log;
  Append("app.log", "before\n" + std::string(2000, 'L') + "\nafter\n");
  EXPECT_EQ(Pass(), std::vector<std::string>{"before"});  // full: the long line waits for a new file
  EXPECT_EQ(Pass(), std::vector<std::string>{"after"});   // alone it can never fit: skipped
  EXPECT_EQ(log.count("can never fit MaxUploadSize: skipped"), 1);
  EXPECT_EQ(g_log_config.sources[0].offset, static_cast<int64_t>(Read("app.log").size()));
}

TEST_F(FileMonitorTest, KeepLogFilesCurrentSkipsWhatDidNotFit) {
  Write("app.log", "start\n");
  Configure({{P("app.log"), "2"}});
  zv_config.keep_log_files_current = true;
  Start();
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  Append("app.log", Lines("k", 1, 5));
  EXPECT_EQ(Pass(), Names("k", 1, 2));
  EXPECT_EQ(g_log_config.sources[0].offset, static_cast<int64_t>(Read("app.log").size()));
  Append("app.log", "k6\n");
  EXPECT_EQ(Pass(), std::vector<std::string>{"k6"});
}

TEST_F(FileMonitorTest, SourceFallingBehindTheDefaultCapIsWarnedOnce) {
  zv_config.max_upload_size = 1024;
  Write("app.log", "start\n");
  Configure({{P("app.log")}});
  Start();
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    Append("app.log", Lines(std::string(90, 'w'), 1, 30));
    bool full = false;
    EXPECT_FALSE(Pass(&full).empty());
    EXPECT_TRUE(full);
  }
  EXPECT_EQ(log.count("falls behind"), 1);
}

// ---- Handover -----------------------------------------------------------------------------------------

TEST_F(FileMonitorTest, RestartHandsThePositionsOfSourcesThatStayConfigured) {
  Write("kept.log", "start\n");
  Write("dropped.log", "start\n");
  fs::create_directories(logs_ + "/dir");
  Write("dir/one.log", "start\n");
  Configure({{P("kept.log")}, {P("dropped.log")}, {logs_ + "/dir"}});
  Start();
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  Append("kept.log", "kept-1\n");
  Append("dropped.log", "dropped-1\n");
  Append("dir/one.log", "one-1\n");
  Write("dir/two.log", "two-1\n");  // after the last pass: read from its first line
  Run("mv kept.log kept.log.1 && printf 'kept-2\\n' > kept.log");  // rotated meanwhile
  Restart({{P("kept.log")}, {logs_ + "/dir"}});
  std::vector<std::string> got = Pass();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"kept-1", "kept-2", "one-1", "two-1"}));
  Restart({{P("dropped.log")}});
  EXPECT_EQ(zv_watch_dir_list()->count, 0u);  // the directory's watch went with its thread
  Append("dropped.log", "dropped-2\n");
  EXPECT_EQ(Pass(), std::vector<std::string>{"dropped-2"});
}

TEST_F(FileMonitorTest, PositionsAtStopAreHandedOverSoNothingIsReadTwice) {
  Write("app.log", "start\n");
  Configure({{P("app.log"), "3"}});
  Start();
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  Append("app.log", Lines("s", 1, 5));
  monitor_->pass();  // three lines, published
  Append("app.log", "s6\n");
  Stop();            // nothing read since: nothing published
  std::vector<std::string> texts;
  for (const auto& e : Published()) texts.push_back(e.text);
  EXPECT_EQ(texts, Names("s", 1, 3));
  Restart({{P("app.log"), "0"}});
  EXPECT_EQ(Pass(), Names("s", 4, 6));
}

TEST_F(FileMonitorTest, FilterConsumesLinesThatDoNotMatch) {
  Write("app.log", "start\n");
  Configure({{P("app.log"), "0", "error|warn"}});
  Start();
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  Append("app.log", "info 1\nERROR 2\ndebug 3\nwarn 4\n");
  EXPECT_EQ(Pass(), (std::vector<std::string>{"ERROR 2", "warn 4"}));
  EXPECT_EQ(g_log_config.sources[0].offset, static_cast<int64_t>(Read("app.log").size()));
}

// Last in the file: it leaves the stop flag raised (the next start clears it).
TEST_F(FileMonitorTest, ThreadsTakeTheirSlotsAndAStopWakesAndJoinsThem) {
  Write("app.log", "start\n");
  const std::string path = root_ + "/threads.conf";
  auto entry = [](const char* type, const char* id, const std::string& source) {
    return std::string("{\"type\": \"") + type + "\", \"id\": \"" + id +
           "\", \"limit\": \"0\", \"source\": \"" + source + "\"}";
  };
  std::ofstream(path) << "[" + entry("FILE", "1", P("app.log")) + "," + entry("ZVSQL", "2", "q") +
                             "," + entry("FILE", "3", P("app.log")) + "," +
                             entry("HVURL", "4", "u") + "]";
  LogCapture log;
  start_log_threads(path.c_str());
  ASSERT_EQ(g_log_config.threads.size(), 3u);
  for (pthread_t slot : g_log_config.threads) EXPECT_NE(slot, pthread_t{});
  // Every thread waits up to a minute for its next period: the stop wakes it.
  stop_log_threads();
  EXPECT_EQ(log.count("LogData : file monitor thread created"), 2);
  EXPECT_EQ(log.count("LogData : detail monitor thread created"), 2);
  EXPECT_EQ(log.count("LogData : monitor thread stopped"), 3);
  EXPECT_TRUE(g_log_config.threads.empty());
}

}  // namespace
