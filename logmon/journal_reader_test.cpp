// JOURNAL sources: the words of a source text, and readers started through
// start_log_threads over journals of the test's own (made with
// systemd-journal-remote in a temporary folder, never the host's), whose
// published upload files are read back through Python's strict JSON
// parser. Publications come every second (ZV_LOG_FILE_PERIOD).
#include "logmon/journal_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "logmon/journal_source.h"
#include "logmon/journal_test_support.h"
#include "logmon/log_file.h"
#include "logmon/log_file_test_support.h"
#include "logmon/log_monitor.h"
#include "output/data_directory.h"
#include "output/json_test_support.h"
#include "output/upload_files.h"

namespace {

namespace fs = std::filesystem;
using journal_test::Entry;
using journal_test::JournalWriter;
using json_test::LogCapture;
using log_file_test::Event;
using log_file_test::StrictEvents;

// ---- The words of a source -----------------------------------------------------------------

std::string Shown(const JournalSource& s) {
  std::string text = s.directory.empty() ? "" : "dir " + s.directory + "; ";
  for (const auto& clause : s.clauses) {
    text += "[";
    for (size_t g = 0; g < clause.size(); ++g) {
      if (g) text += " | ";
      for (size_t m = 0; m < clause[g].size(); ++m) text += (m ? " " : "") + clause[g][m];
    }
    text += "]";
  }
  return text;
}

TEST(JournalSourceTest, FormsAsJournalctlTakesThem) {
  const struct {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"_SYSTEMD_UNIT=nginx.service", "[_SYSTEMD_UNIT=nginx.service]"},
      {"_SYSTEMD_UNIT=a.service _SYSTEMD_UNIT=b.service PRIORITY=3",
       "[_SYSTEMD_UNIT=a.service _SYSTEMD_UNIT=b.service PRIORITY=3]"},
      {"_SYSTEMD_UNIT=a.service + SYSLOG_IDENTIFIER=sshd",
       "[_SYSTEMD_UNIT=a.service | SYSLOG_IDENTIFIER=sshd]"},
      {"PRIORITY=0..3", "[PRIORITY=0 PRIORITY=1 PRIORITY=2 PRIORITY=3]"},
      {"PRIORITY=warning..", "[PRIORITY=4 PRIORITY=5 PRIORITY=6 PRIORITY=7]"},
      {"PRIORITY=..crit", "[PRIORITY=0 PRIORITY=1 PRIORITY=2]"},
      {"PRIORITY=err", "[PRIORITY=3]"},
      {"MESSAGE=a=b", "[MESSAGE=a=b]"},
      {"-p err", "[PRIORITY=0 PRIORITY=1 PRIORITY=2 PRIORITY=3]"},
      {"--priority=notice..info", "[PRIORITY=5 PRIORITY=6]"},
      {"_PID=1 + _PID=2 -p 1 -p 0", "[_PID=1 | _PID=2][PRIORITY=0]"},
      {"-t sshd --identifier=cron", "[SYSLOG_IDENTIFIER=sshd | SYSLOG_IDENTIFIER=cron]"},
      {"-u nginx",
       "[_SYSTEMD_UNIT=nginx.service | MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1 _UID=0 "
       "COREDUMP_UNIT=nginx.service | _PID=1 UNIT=nginx.service | _UID=0 "
       "OBJECT_SYSTEMD_UNIT=nginx.service]"},
      {"--unit=a.socket _UID=0",
       "[_UID=0][_SYSTEMD_UNIT=a.socket | MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1 _UID=0 "
       "COREDUMP_UNIT=a.socket | _PID=1 UNIT=a.socket | _UID=0 OBJECT_SYSTEMD_UNIT=a.socket]"},
      {"-D /var/log/journal/remote", "dir /var/log/journal/remote; "},
      {"--directory=/j _COMM=cron", "dir /j; [_COMM=cron]"},
      // Refused.
      {"nginx.service", nullptr},
      {"_systemd_unit=x", nullptr},
      {"9FIELD=x", nullptr},
      {"=x", nullptr},
      {"+ A=1", nullptr},
      {"A=1 +", nullptr},
      {"A=1 + + B=2", nullptr},
      {"PRIORITY=0..9", nullptr},
      {"-p loud", nullptr},
      {"-p", nullptr},
      {"-u", nullptr},
      {"-t", nullptr},
      {"-D relative/dir", nullptr},
      {"-D /a -D /b", nullptr},
      {"-k", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JournalSource s;
    std::string why;
    const bool ok = zv_log_journal_parse_source(c.text, &s, &why);
    if (c.want) {
      EXPECT_TRUE(ok) << why;
      EXPECT_EQ(Shown(s), c.want);
    } else {
      EXPECT_FALSE(ok) << Shown(s);
      EXPECT_FALSE(why.empty());
    }
  }
}

// ---- The folder of the kept places -----------------------------------------------------------

// The folder beside a data directory may be one the agent did not make: a
// data directory /var/log/brivex has the system journal's /var/log/journal
// beside it. Such a folder, open to others, is neither made the agent's
// (its mode taken) nor emptied of names that look like kept places.
TEST(JournalCursorDirTest, AFolderThatLetsOthersInIsLeftAsItIs) {
  std::string pattern = std::string(BRIVEX_BINARY_DIR) + "/journal_dir_XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  chmod(dir.c_str(), 0755);
  fs::create_directories(dir + "/log/data");
  const std::string beside = dir + "/log/journal";
  ASSERT_EQ(mkdir(beside.c_str(), 0755), 0);
  ASSERT_EQ(chmod(beside.c_str(), 02755), 0);  // as journald's folder
  std::ofstream(beside + "/other.cursor") << "not the agent's\n";
  log_file_test::UseDataDir(dir + "/log/data");
  ASSERT_EQ(zv_log_journal_cursor_dir(), beside);

  zv_log_journal_forget_others({});
  struct stat st;
  ASSERT_EQ(lstat(beside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02755u);
  EXPECT_EQ(access((beside + "/other.cursor").c_str(), F_OK), 0);

  zv_data_directory_reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// ---- Readers -------------------------------------------------------------------------------

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class JournalReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!journal_test::RemoteProgram()) GTEST_SKIP() << "systemd-journal-remote is not installed";
    std::string pattern = std::string(BRIVEX_BINARY_DIR) + "/journal_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);
    fs::create_directories(dir_ + "/data");
    log_file_test::UseDataDir(dir_ + "/data");
    g_new_upload_files.store(0);
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);  // info lines too
    setenv("ZV_LOG_FILE_PERIOD", "1", 1);
    zv_log_threshold_from_env();
    zv_log_reset_repeats();
    writer_ = std::make_unique<JournalWriter>(dir_ + "/test-journal");
    // A journal with an entry: a source begins at its end.
    ASSERT_TRUE(writer_->Write("system.journal", {{"seed.service", "", 6, "SEED", 0}}));
  }
  void TearDown() override {
    stop_log_threads();
    zv_log_journal_set_library(nullptr);
    zv_data_directory_reset();
    unsetenv("ZV_AGENT_LOG_LEVEL");
    unsetenv("ZV_LOG_FILE_PERIOD");
    zv_log_threshold_from_env();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  struct Source {
    int id;
    std::string matches;  // after "-D <the test's journal>"
    int limit = 0;
    std::string filter;
  };
  static std::string Json(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  }
  std::string SourceText(const Source& s) const {
    return "-D " + writer_->dir() + (s.matches.empty() ? "" : " " + s.matches);
  }
  void Start(const std::vector<Source>& sources) {
    std::string conf;
    for (const Source& s : sources) {
      conf += conf.empty() ? "" : ",";
      conf += "{\"type\": \"journal\", \"id\": \"" + std::to_string(s.id) + "\", \"limit\": \"" +
              std::to_string(s.limit) + "\", \"source\": \"" + Json(SourceText(s)) + "\"";
      if (!s.filter.empty()) conf += ", \"filter\": \"" + Json(s.filter) + "\"";
      conf += "}";
    }
    StartConfig("[" + conf + "]");
  }
  void StartConfig(const std::string& conf) {
    const std::string path = dir_ + "/brivex_log.conf";
    std::ofstream(path) << conf;
    start_log_threads(path.c_str());
  }
  // Events per published file of log id (files without them too).
  std::vector<size_t> EventsPerFile(const std::string& log) const {
    std::vector<size_t> out;
    for (const std::string& path : Published()) {
      size_t n = 0;
      for (const Event& e : StrictEvents(path)) n += e.log == log;
      out.push_back(n);
    }
    return out;
  }

  std::vector<std::string> Published() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ + "/data")) {
      const std::string name = e.path().filename().string();
      if (name.rfind("brivex-", 0) == 0) names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<Event> Events() const { return StrictEvents(Published()); }
  // How often each text arrived for log id.
  std::map<std::string, int> Counts(const std::string& log) const {
    std::map<std::string, int> counts;
    for (const Event& e : Events()) {
      if (e.log == log) counts[e.text] += 1;
    }
    return counts;
  }
  bool Arrived(const std::string& log, const std::vector<std::string>& texts) const {
    const auto counts = Counts(log);
    for (const std::string& t : texts) {
      if (!counts.count(t)) return false;
    }
    return true;
  }
  // Waits until texts have all arrived, then for two more publications.
  void WaitArrived(const std::string& log, const std::vector<std::string>& texts) {
    EXPECT_TRUE(WaitFor([&] { return Arrived(log, texts); })) << log;
    const size_t now = Published().size();
    WaitFor([&] { return Published().size() >= now + 2; }, std::chrono::seconds(5));
  }
  // Texts "<tag> <n>" for n in [from, to].
  static std::vector<std::string> Numbered(const std::string& tag, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(tag + " " + std::to_string(i));
    return out;
  }
  std::vector<Entry> Unit(const std::string& unit, const std::vector<std::string>& texts,
                          int priority = 6) {
    std::vector<Entry> out;
    for (const std::string& t : texts) out.push_back({unit, "", priority, t, 0});
    return out;
  }
  // Fails for a text of texts that did not arrive exactly once.
  void ExpectOnce(const std::string& log, const std::vector<std::string>& texts) {
    const auto counts = Counts(log);
    for (const std::string& t : texts) {
      const auto it = counts.find(t);
      EXPECT_EQ(it == counts.end() ? 0 : it->second, 1) << log << ": " << t;
    }
  }

  std::string dir_;
  std::unique_ptr<JournalWriter> writer_;
};

TEST_F(JournalReaderTest, EntriesOfTheMatchesFromTheEndWithNameTimeAndCut) {
  LogCapture log;
  ASSERT_TRUE(writer_->Write("system.journal", Unit("alpha.service", Numbered("PRE", 1, 3), 2)));
  Start({{31, "_SYSTEMD_UNIT=alpha.service + SYSLOG_IDENTIFIER=beta", 0, ""},
         {32, "-p err", 0, ""},
         {33, "", 0, "^keep"}});
  ASSERT_TRUE(WaitFor([&] { return log.count("] Beginning at the end of the journal") == 3; }))
      << ::testing::PrintToString(log.lines());
  // A message of 5000 bytes whose cut would split a character: cut before it.
  const std::string long_text = std::string(4094, 'x') + "\xc3\xa9" + std::string(904, 'y');
  const uint64_t when = 1700000000123456ULL;
  std::vector<Entry> entries = {
      {"alpha.service", "alpha", 6, "A 1", when},
      {"gamma.service", "beta", 6, "B 1", 0},  // named after its unit
      {"", "beta", 2, "B 2", 0},               // no unit: the identifier
      {"gamma.service", "gamma", 3, "keep G 1", 0},
      {"gamma.service", "gamma", 6, "drop G 2", 0},
      {"alpha.service", "", 6, long_text, 0},
      {"alpha.service", "", 6, std::string("nul\0after", 9), 0},
  };
  ASSERT_TRUE(writer_->Write("system.journal", entries));
  WaitArrived("31", {"A 1", "B 1", "B 2", long_text.substr(0, 4094), "nul"});
  WaitArrived("32", {"B 2", "keep G 1"});
  WaitArrived("33", {"keep G 1"});
  stop_log_threads();

  std::map<std::string, std::vector<std::string>> by_log;
  for (const Event& e : Events()) {
    by_log[e.log].push_back(e.name + ": " + e.text.substr(0, 12));
    if (e.text == "A 1") {
      EXPECT_EQ(e.time, when / 1000000);
    }
  }
  EXPECT_EQ(by_log["31"],
            (std::vector<std::string>{"alpha.service: A 1", "gamma.service: B 1", "beta: B 2",
                                      "alpha.service: xxxxxxxxxxxx", "alpha.service: nul"}));
  EXPECT_EQ(by_log["32"], (std::vector<std::string>{"beta: B 2", "gamma.service: keep G 1"}));
  EXPECT_EQ(by_log["33"], (std::vector<std::string>{"gamma.service: keep G 1"}));
}

TEST_F(JournalReaderTest, ExactlyOnceAcrossRestartsRotationAndALostPlace) {
  LogCapture log;
  ASSERT_TRUE(writer_->Write("system.journal", Unit("a.service", Numbered("PRE", 1, 5))));
  const std::vector<Source> sources = {{41, "_SYSTEMD_UNIT=a.service", 0, ""}};
  Start(sources);
  ASSERT_TRUE(WaitFor([&] { return log.count("[journal 41] Beginning at the end") == 1; }));
  ASSERT_TRUE(writer_->Write("system.journal", Unit("a.service", Numbered("L", 1, 10))));
  ASSERT_TRUE(writer_->Write("system.journal", Unit("b.service", Numbered("OTHER", 1, 3))));
  WaitArrived("41", Numbered("L", 1, 10));

  // Stopped: what comes meanwhile is read after the restart.
  stop_log_threads();
  ASSERT_TRUE(writer_->Write("system.journal", Unit("a.service", Numbered("L", 11, 20))));
  Start(sources);
  ASSERT_TRUE(WaitFor([&] { return log.count("[journal 41] Continuing after the kept place"); }));
  WaitArrived("41", Numbered("L", 1, 20));

  // A rotation while running: the file is archived and a new one begun.
  ASSERT_TRUE(writer_->Rotate("system.journal"));
  ASSERT_TRUE(writer_->Write("system.journal", Unit("a.service", Numbered("L", 21, 30))));
  WaitArrived("41", Numbered("L", 1, 30));
  stop_log_threads();

  // The file that holds the kept place goes (vacuumed) while stopped; the
  // archived one with older entries stays.
  ASSERT_EQ(unlink((writer_->dir() + "/system.journal").c_str()), 0);
  ASSERT_TRUE(writer_->Write("system.journal", Unit("a.service", Numbered("L", 31, 35))));
  Start(sources);
  ASSERT_TRUE(WaitFor([&] { return log.count("[journal 41] the kept place is no longer") == 1; }));
  WaitArrived("41", Numbered("L", 1, 35));
  stop_log_threads();

  ExpectOnce("41", Numbered("L", 1, 35));
  const auto counts = Counts("41");
  EXPECT_EQ(counts.size(), 35u) << "only the numbered entries of a.service";
  // Kept as the agent's own: 0600 in a 0700 folder beside the data directory.
  ASSERT_EQ(zv_log_journal_cursor_dir(), dir_ + "/journal");
  log_data record{};
  record.id = 41;
  snprintf(record.source, sizeof record.source, "%s", SourceText(sources[0]).c_str());
  struct stat st;
  ASSERT_EQ(lstat((dir_ + "/journal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat((dir_ + "/journal/" + zv_log_journal_cursor_name(record)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(JournalReaderTest, WithoutLibsystemdOrAJournalOneWarningAndNothingElse) {
  const std::string empty_dir = dir_ + "/empty-journal";
  fs::create_directories(empty_dir);
  chmod(empty_dir.c_str(), 0755);
  const struct {
    const char* name;
    const char* library;  // nullptr: libsystemd
    std::string source;
    std::string warning;
  } cases[] = {
      {"no libsystemd", "libbrivex-absent.so.0", "", "no libsystemd ("},
      {"no journal folder", nullptr, "-D " + dir_ + "/absent", "no journal in " + dir_},
      {"no journal files", nullptr, "-D " + empty_dir,
       "no journal files (that the agent may read) in " + empty_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    zv_log_journal_set_library(c.library);
    StartConfig("[{\"type\": \"JOURNAL\", \"id\": \"61\", \"limit\": \"0\", \"source\": \"" +
                Json(c.source) + "\"}]");
    ASSERT_TRUE(WaitFor([&] { return log.count(c.warning) > 0; }))
        << ::testing::PrintToString(log.lines());
    // Two publication periods: nothing is published, nothing more said.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    stop_log_threads();
    EXPECT_EQ(log.count(c.warning), 1);
    EXPECT_EQ(log.count("[journal 61]"), 1) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(Published().empty());
  }
  // Journal files that appear later are read from their first entry.
  LogCapture log;
  zv_log_journal_set_library(nullptr);
  StartConfig("[{\"type\": \"JOURNAL\", \"id\": \"62\", \"limit\": \"0\", \"source\": \"-D " +
              empty_dir + "\"}]");
  ASSERT_TRUE(WaitFor([&] { return log.count("[journal 62] no journal files") == 1; }));
  JournalWriter later(empty_dir);
  ASSERT_TRUE(later.Write("system.journal", Unit("a.service", Numbered("NEW", 1, 3))));
  WaitArrived("62", Numbered("NEW", 1, 3));
  stop_log_threads();
  ExpectOnce("62", Numbered("NEW", 1, 3));
}

TEST_F(JournalReaderTest, AFullFileLeavesTheRestForTheNextPublicationOrStreamsIt) {
  const std::vector<Source> sources = {{71, "", 4, ""}};
  // Without streaming: files of at most 4 events, every entry once.
  LogCapture log;
  Start(sources);
  ASSERT_TRUE(WaitFor([&] { return log.count("[journal 71] Beginning at the end") == 1; }));
  ASSERT_TRUE(writer_->Write("system.journal", Unit("a.service", Numbered("F", 1, 10))));
  WaitArrived("71", Numbered("F", 1, 10));
  stop_log_threads();
  ExpectOnce("71", Numbered("F", 1, 10));
  for (size_t n : EventsPerFile("71")) EXPECT_LE(n, 4u);

  // Streaming, with publications a minute apart: the full files go at once.
  for (const std::string& path : Published()) unlink(path.c_str());
  zv_config.stream_logs = true;
  setenv("ZV_LOG_FILE_PERIOD", "60", 1);
  Start(sources);
  ASSERT_TRUE(
      WaitFor([&] { return log.count("[journal 71] Continuing after the kept place") == 1; }));
  ASSERT_TRUE(writer_->Write("system.journal", Unit("a.service", Numbered("F", 11, 20))));
  EXPECT_TRUE(WaitFor([&] { return Arrived("71", Numbered("F", 11, 18)); }));
  stop_log_threads();  // publishes the rest
  ExpectOnce("71", Numbered("F", 11, 20));
  EXPECT_EQ(EventsPerFile("71"), (std::vector<size_t>{4, 4, 2}));

  // KeepLogFilesCurrent without streaming: what does not fit is passed over.
  for (const std::string& path : Published()) unlink(path.c_str());
  zv_config.stream_logs = false;
  zv_config.keep_log_files_current = true;
  setenv("ZV_LOG_FILE_PERIOD", "1", 1);
  Start(sources);
  ASSERT_TRUE(
      WaitFor([&] { return log.count("[journal 71] Continuing after the kept place") == 2; }));
  ASSERT_TRUE(writer_->Write("system.journal", Unit("a.service", Numbered("F", 21, 30))));
  WaitArrived("71", Numbered("F", 21, 24));
  ASSERT_TRUE(writer_->Write("system.journal", Unit("a.service", Numbered("F", 31, 31))));
  WaitArrived("71", Numbered("F", 31, 31));
  stop_log_threads();
  const auto counts = Counts("71");
  std::vector<std::string> arrived;
  for (const auto& [text, n] : counts) arrived.push_back(text + " x" + std::to_string(n));
  EXPECT_EQ(arrived,
            (std::vector<std::string>{"F 21 x1", "F 22 x1", "F 23 x1", "F 24 x1", "F 31 x1"}));
}

TEST_F(JournalReaderTest, ANewConfigurationKeepsThePlacesOfTheSourcesThatStay) {
  LogCapture log;
  const Source a = {81, "_SYSTEMD_UNIT=a.service", 0, ""};
  const Source b = {82, "_SYSTEMD_UNIT=b.service", 0, ""};
  Start({a, b});
  ASSERT_TRUE(WaitFor([&] { return log.count("] Beginning at the end") == 2; }));
  ASSERT_TRUE(writer_->Write("system.journal", Unit("a.service", Numbered("A", 1, 5))));
  ASSERT_TRUE(writer_->Write("system.journal", Unit("b.service", Numbered("B", 1, 5))));
  WaitArrived("82", Numbered("B", 1, 5));
  WaitArrived("81", Numbered("A", 1, 5));
  stop_log_threads();

  // b leaves the configuration; a goes on where it was.
  ASSERT_TRUE(writer_->Write("system.journal", Unit("a.service", Numbered("A", 6, 10))));
  Start({a});
  ASSERT_TRUE(WaitFor([&] { return log.count("[journal 81] Continuing after the kept place"); }));
  ASSERT_TRUE(writer_->Write("system.journal", Unit("b.service", Numbered("B", 6, 10))));
  WaitArrived("81", Numbered("A", 1, 10));
  stop_log_threads();

  // b comes back: a new source, from the end; and a's text changed is a new
  // source too.
  const Source a_changed = {81, "_SYSTEMD_UNIT=a.service PRIORITY=6", 0, ""};
  ASSERT_TRUE(writer_->Write("system.journal", Unit("a.service", Numbered("A", 11, 12))));
  Start({a_changed, b});
  ASSERT_TRUE(WaitFor([&] { return log.count("] Beginning at the end") == 4; }));
  ASSERT_TRUE(writer_->Write("system.journal", Unit("a.service", Numbered("A", 13, 14))));
  ASSERT_TRUE(writer_->Write("system.journal", Unit("b.service", Numbered("B", 11, 12))));
  WaitArrived("81", Numbered("A", 13, 14));
  WaitArrived("82", Numbered("B", 11, 12));
  stop_log_threads();
  ExpectOnce("81", Numbered("A", 1, 10));
  ExpectOnce("81", Numbered("A", 13, 14));
  ExpectOnce("82", Numbered("B", 1, 5));
  ExpectOnce("82", Numbered("B", 11, 12));
  EXPECT_EQ(Counts("81").size(), 12u) << "A 11 and A 12 came before the changed source began";
  EXPECT_EQ(Counts("82").size(), 7u) << "B 6 to B 10 came while b was not configured";
}

}  // namespace
