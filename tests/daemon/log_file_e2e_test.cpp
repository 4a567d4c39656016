// The log file monitor of the whole agent against the stand-in collector
// (build/bin/brivex-collector, which serves the log configuration) and
// Debian's logrotate: every line carries a sequence number, a checker reads
// every stored "logdata" part through a strict JSON parser, and each test
// counts the numbers lost and duplicated per source. The agent passes over
// its files every second (ZV_LOG_FILE_PERIOD) so that a test takes seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logmon/log_file_test_support.h"
#include "tests/daemon/sandbox.h"
#include "tests/daemon/stand_in_collector.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kFirstContact{60};
constexpr seconds kArrival{60};

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using log_file_test::Event;
using log_file_test::StrictEvents;

// The "logdata" parts the collector stored, and the log upload files still
// waiting in the agent's data directory.
std::vector<std::string> LogFiles(const StandInCollector& collector, const std::string& data_dir) {
  std::vector<std::string> files = collector.Parts("logdata");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("brivex-", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".bin") == 0) {
      files.push_back(e.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A numbered line: "<tag> <seq> <padding>".
std::string Line(const std::string& tag, int seq) {
  return tag + " " + std::to_string(seq) + " " + std::string(40, 'p') + "\n";
}

// Appends the lines of seq in [from, to] to path, opening it for each line
// as a logging program does (O_APPEND, never creating it: while a rotation
// has taken the name away the writer waits for the new file).
void Emit(const std::string& path, const std::string& tag, int from, int to, int pause_us = 0) {
  for (int seq = from; seq <= to; ++seq) {
    int fd;
    int tries = 0;
    while ((fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) < 0 && tries++ < 5000) {
      usleep(200);
    }
    ASSERT_GE(fd, 0) << path;
    const std::string text = Line(tag, seq);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    if (pause_us) usleep(pause_us);
  }
}

// The sequence numbers of tag in text (lines as Line writes them).
std::set<int> SeqsIn(const std::string& text, const std::string& tag) {
  std::set<int> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(tag + " ", 0) == 0) out.insert(atoi(line.c_str() + tag.size() + 1));
  }
  return out;
}

// Everything on disk in the files of dir whose names begin with base,
// compressed copies decompressed.
std::string OnDisk(const std::string& dir, const std::string& base) {
  std::string all;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(base, 0) != 0 || !fs::is_regular_file(e.symlink_status())) continue;
    std::string command;
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".gz") == 0) command = "gunzip -c '";
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".bz2") == 0) command = "bunzip2 -c '";
    if (command.empty()) {
      all += ReadFile(e.path().string());
      continue;
    }
    FILE* p = popen((command + e.path().string() + "'").c_str(), "r");
    char buffer[65536];
    size_t got;
    while (p && (got = fread(buffer, 1, sizeof buffer, p)) > 0) all.append(buffer, got);
    if (p) pclose(p);
  }
  return all;
}

class LogFileE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (access(StandInCollector::Program().c_str(), X_OK) != 0)
      GTEST_SKIP() << "brivex-collector not built";
    if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    setenv("ZV_LOG_FILE_PERIOD", "1", 1);
    box_ = std::make_unique<Sandbox>();
    collector_ = std::make_unique<StandInCollector>(box_->root() + "/collector");
    collector_->Serve("--script", "[]");
    logs_ = box_->root() + "/logs";
    fs::create_directories(logs_);
    chmod(logs_.c_str(), 0755);
  }
  void TearDown() override {
    if (box_ && pid_ > 0 && kill(pid_, 0) == 0) box_->Stop(pid_, SIGKILL);
    unsetenv("ZV_LOG_FILE_PERIOD");
    collector_.reset();
    box_.reset();
  }

  std::string Conf(const std::string& extra = "") const {
    return "Tenant 1\nCollectorID 4242\nURL https://" + collector_->address() +
           "/SaveData.py/save_data\nURLfront " + collector_->address() + "\nCABundle " +
           collector_->ca() + "\nNetworkTimeout 5\nCollectPeriod 20\n" + extra;
  }
  static std::string FileSource(int id, const std::string& source) {
    return "{\"type\": \"FILE\", \"id\": \"" + std::to_string(id) +
           "\", \"limit\": \"0\", \"source\": \"" + source + "\"}";
  }
  // Starts the collector serving config and the agent, and waits for the
  // file monitor's first pass over path.
  void StartAll(const std::string& config, const std::string& first_path,
                const std::string& extra = "") {
    collector_->Serve("--log-config", config);
    ASSERT_TRUE(collector_->Start()) << collector_->errors();
    box_->WriteFile("etc/brivex/brivex.conf", Conf(extra));
    box_->WriteFile("etc/brivex/collector.key", "K3y-0f-t3st-ag1\n");
    pid_ = box_->Start(box_->AgentArgs({"-D"}));
    ASSERT_TRUE(WaitSaid("LogData : file monitor thread created", kFirstContact))
        << box_->StartedOut();
    ASSERT_TRUE(WaitSaid("LogData : [" + first_path + "] Read", kFirstContact))
        << box_->StartedOut();
  }
  bool Said(const std::string& text) {
    if (box_->StartedOut().find(text) != std::string::npos) return true;
    for (const std::string& l : box_->SyslogLines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool WaitSaid(const std::string& text, seconds timeout) {
    return Sandbox::WaitFor([&] { return Said(text); }, timeout);
  }

  // Counts of every (log, tag) sequence number stored, and once the agent
  // has stopped, waiting in its data directory.
  std::map<std::string, std::map<int, int>> Counts() {
    std::map<std::string, std::map<int, int>> counts;
    const std::string waiting = pid_ > 0 ? box_->root() + "/none" : box_->data_dir();
    for (const Event& e : StrictEvents(LogFiles(*collector_, waiting))) {
      std::istringstream in(e.text);
      std::string tag;
      int seq = 0;
      if (!(in >> tag >> seq)) continue;
      counts[e.log + "/" + tag][seq] += 1;
    }
    return counts;
  }
  // Waits until every number of want has arrived for key, then for two more
  // log uploads (a duplicate would come with them).
  void WaitArrived(const std::string& key, const std::set<int>& want) {
    const bool all = Sandbox::WaitFor(
        [&] {
          auto counts = Counts();
          for (int seq : want) {
            if (counts[key][seq] == 0) return false;
          }
          return true;
        },
        kArrival);
    EXPECT_TRUE(all) << key;
    const size_t uploads = collector_->Parts("logdata").size();
    Sandbox::WaitFor([&] { return collector_->Parts("logdata").size() >= uploads + 2; },
                     seconds(20));
  }
  // Lost and duplicated numbers of key against want; anything else is
  // unexpected.
  struct Report {
    std::vector<int> lost, duplicated, unexpected;
  };
  Report Check(const std::string& key, const std::set<int>& want) {
    Report r;
    auto counts = Counts();
    for (int seq : want) {
      const int n = counts[key][seq];
      if (n == 0) r.lost.push_back(seq);
      if (n > 1) r.duplicated.push_back(seq);
    }
    for (const auto& [seq, n] : counts[key]) {
      if (!want.count(seq)) r.unexpected.push_back(seq);
    }
    return r;
  }
  void StopAgent() {
    const Sandbox::Result r = box_->Stop(pid_, SIGTERM, seconds(20));
    EXPECT_EQ(r.status, 0) << r.out;
    pid_ = -1;
  }
  int Logrotate(const std::string& options) {
    const std::string conf = box_->root() + "/logrotate.conf";
    WriteText(conf, logs_ + "/app.log {\n  rotate 5\n  missingok\n" + options + "\n}\n");
    chmod(conf.c_str(), 0644);
    const std::string command = "logrotate -f -s '" + box_->root() + "/logrotate.state' '" + conf +
                                "' >" + box_->root() + "/logrotate.out 2>&1";
    return system(command.c_str());
  }

  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<StandInCollector> collector_;
  std::string logs_;
  pid_t pid_ = -1;
};

std::string Join(const std::vector<int>& v) {
  std::string s;
  for (size_t i = 0; i < v.size() && i < 20; ++i) s += std::to_string(v[i]) + " ";
  if (v.size() > 20) s += "... (" + std::to_string(v.size()) + ")";
  return s;
}

// ---- Rotation variants ---------------------------------------------------------------------

struct Variant;
void PrintTo(const Variant& v, std::ostream* os);

struct Variant {
  const char* name;
  const char* options;     // of the logrotate stanza
  int rotations;           // rotations, each followed by lines in the new file
  bool writer_runs;        // a writer keeps writing through the rotation
  bool window_allowed;     // copytruncate loses the lines written while it copies
  bool wait_before;        // every line is read before rotating, the old file is deleted
                           // and the test creates the new one
  const char* stale;       // a stale older copy put beside the file first
  bool back_to_back = false;  // the rotations follow each other before a pass can see them
};

const Variant kVariants[] = {
    {"create", "create", 1, false, false, false, nullptr},
    {"copytruncate", "copytruncate", 1, true, true, false, nullptr},
    {"compress", "create\n  compress", 1, false, false, false, nullptr},
    {"delaycompress", "create\n  compress\n  delaycompress", 2, false, false, false, nullptr},
    {"bzip2", "create\n  compress\n  compresscmd /usr/bin/bzip2\n  uncompresscmd /usr/bin/bunzip2\n"
              "  compressext .bz2",
     1, false, false, false, nullptr},
    {"dateext", "create\n  dateext", 1, false, false, false, "app.log-20200101"},
    // The old file is deleted and the program makes a new one, which on ext4
    // mostly gets the inode just freed.
    {"deleted_and_recreated", "nocreate\n  rotate 0", 1, false, false, true, nullptr},
    {"writer_keeps_writing", "create", 1, true, false, false, nullptr},
    {"delaycompress_twice_between_passes", "create\n  compress\n  delaycompress", 2, false, false,
     false, nullptr, true},
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class RotationTest : public LogFileE2eTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(RotationTest, EveryLineArrivesExactlyOnce) {
  if (system("command -v logrotate >/dev/null 2>&1") != 0) GTEST_SKIP() << "no logrotate";
  const Variant& v = GetParam();
  const std::string app = logs_ + "/app.log";
  WriteText(app, Line("PRE", 1) + Line("PRE", 2) + Line("PRE", 3));
  if (v.stale) WriteText(logs_ + "/" + v.stale, Line("L", 1) + Line("L", 2) + Line("STALE", 9));
  StartAll("[" + FileSource(31, app) + "]", app);

  int next = 1;
  auto emit = [&](int count, int pause_us = 0) {
    Emit(app, "L", next, next + count - 1, pause_us);
    next += count;
  };
  auto so_far = [&] {
    std::set<int> s;
    for (int i = 1; i < next; ++i) s.insert(i);
    return s;
  };
  emit(100);  // read in place
  struct stat before {};
  for (int r = 0; r < v.rotations; ++r) {
    // Each rotation after a pass over the new file, or (back_to_back) both
    // before the monitor looks again, so that it must find the middle
    // generation.
    if (r == 0 || !v.back_to_back) WaitArrived("31/L", so_far());
    stat(app.c_str(), &before);
    if (v.writer_runs) {
      std::thread writer([&] { emit(3000, 100); });
      usleep(100000);
      EXPECT_EQ(Logrotate(v.options), 0) << ReadFile(box_->root() + "/logrotate.out");
      writer.join();
    } else {
      emit(100);  // unread when the rotation comes
      if (v.wait_before) WaitArrived("31/L", so_far());
      EXPECT_EQ(Logrotate(v.options), 0) << ReadFile(box_->root() + "/logrotate.out");
      if (v.wait_before) close(open(app.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      emit(100);  // in the new file
    }
    if (!v.back_to_back) emit(50);
  }
  struct stat after {};
  stat(app.c_str(), &after);

  // What the files hold now is what must arrive; only copytruncate may have
  // lost lines on its own (written between its copy and its truncation).
  const std::set<int> on_disk = SeqsIn(OnDisk(logs_, "app.log"), "L");
  std::set<int> want;
  std::vector<int> window;
  for (int i = 1; i < next; ++i) {
    if (on_disk.count(i) || i <= 100) want.insert(i);
    else window.push_back(i);
  }
  if (v.wait_before) {
    // The deleted file's lines were all read before it went.
    for (int i = 1; i < next; ++i) want.insert(i);
    window.clear();
  }
  WaitArrived("31/L", want);
  StopAgent();
  const Report r = Check("31/L", want);
  const auto counts = Counts();
  std::cout << "[ variant " << v.name << " ] lines " << next - 1 << ", lost " << r.lost.size()
            << ", duplicated " << r.duplicated.size() << ", lost by the rotation itself "
            << window.size()
            << (v.wait_before && before.st_ino == after.st_ino ? " (inode reused)" : "") << "\n";
  EXPECT_TRUE(r.lost.empty()) << Join(r.lost);
  EXPECT_TRUE(r.duplicated.empty()) << Join(r.duplicated);
  EXPECT_TRUE(r.unexpected.empty()) << Join(r.unexpected);
  if (!v.window_allowed) {
    EXPECT_TRUE(window.empty()) << Join(window);
  }
  EXPECT_EQ(counts.count("31/PRE"), 0u) << "lines present at start were sent";
  EXPECT_EQ(counts.count("31/STALE"), 0u) << "the stale copy was read";
}

INSTANTIATE_TEST_SUITE_P(Logrotate, RotationTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           return std::string(info.param.name);
                         });

// ---- Directories, wildcards, links, long lines ------------------------------------------------

class WatchedTest : public LogFileE2eTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WatchedTest, NewFilesFromTheirFirstLineRotatedNamesAndLinksNever) {
  const std::string source = logs_ + GetParam();
  const std::string old_file = logs_ + "/a.log";
  WriteText(old_file, Line("PRE", 1));
  const std::string secret = box_->root() + "/secret";
  WriteText(secret, Line("SECRET", 1));
  chmod(secret.c_str(), 0600);
  StartAll("[" + FileSource(41, source) + "]", old_file);

  Emit(old_file, "A", 1, 20);
  WriteText(logs_ + "/b.log", "");
  Emit(logs_ + "/b.log", "B", 1, 30);
  WriteText(logs_ + "/b.log.1", Line("ROT", 1));
  WriteText(logs_ + "/b.log-20261221", Line("ROT", 2));
  ASSERT_EQ(symlink(secret.c_str(), (logs_ + "/evil.log").c_str()), 0);
  fs::create_directories(logs_ + "/sub");
  WriteText(logs_ + "/sub/c.log", Line("SUB", 1));
  // A line of 10,000 bytes: three events of 4095, 4095 and 1810 bytes.
  WriteText(logs_ + "/long.log", "LONG " + std::string(9995, 'x') + "\n");

  std::set<int> a, b;
  for (int i = 1; i <= 20; ++i) a.insert(i);
  for (int i = 1; i <= 30; ++i) b.insert(i);
  WaitArrived("41/A", a);
  WaitArrived("41/B", b);
  Emit(logs_ + "/sub/c.log", "SUB", 2, 3);
  Emit(logs_ + "/b.log", "B", 31, 31);
  b.insert(31);
  WaitArrived("41/B", b);
  StopAgent();
  EXPECT_TRUE(Check("41/A", a).lost.empty());
  const Report rb = Check("41/B", b);
  EXPECT_TRUE(rb.lost.empty() && rb.duplicated.empty()) << Join(rb.lost) << Join(rb.duplicated);
  const auto counts = Counts();
  for (const char* never : {"41/PRE", "41/ROT", "41/SECRET", "41/SUB"}) {
    EXPECT_EQ(counts.count(never), 0u) << never;
  }
  std::vector<size_t> lengths;
  for (const Event& e : StrictEvents(LogFiles(*collector_, box_->data_dir()))) {
    if (e.name == logs_ + "/long.log") lengths.push_back(e.text.size());
  }
  EXPECT_EQ(lengths, (std::vector<size_t>{4095, 4095, 1810}));
}

INSTANTIATE_TEST_SUITE_P(Sources, WatchedTest, ::testing::Values("", "/*.log"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[0] ? "wildcard" : "directory");
                         });

// ---- Restart on a new log configuration ----------------------------------------------------

TEST_F(LogFileE2eTest, NewLogConfigurationKeepsThePositionsOfSourcesThatStay) {
  const std::string app = logs_ + "/app.log";
  const std::string other = logs_ + "/other.log";
  WriteText(app, Line("PRE", 1));
  WriteText(other, Line("PRE", 1));
  StartAll("[" + FileSource(51, app) + "]", app);
  // The writer writes until the new thread has made its first pass, so that
  // lines land between the old thread's last pass and the new one's first.
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int seq = 1; !done; ++seq) {
      Emit(app, "L", seq, seq, 1000);
      written = seq;
    }
  });
  // The collector's next answer asks for the log configuration, which adds a
  // source: the threads restart while the writer writes.
  collector_->Serve("--log-config", "[" + FileSource(51, app) + "," + FileSource(52, other) + "]");
  collector_->Serve("--script",
                    "[{\"path\": \"/SaveData.py/save_data\", \"body\": {\"get_log_config\": true}, "
                    "\"times\": 1}]");
  const bool restarted = WaitSaid("LogData : monitor thread stopped", kArrival) &&
                         WaitSaid("LogData : [" + other + "] Read", kArrival);
  done = true;
  writer.join();
  ASSERT_TRUE(restarted) << box_->StartedOut();
  Emit(other, "O", 1, 5);
  std::set<int> want, other_want = {1, 2, 3, 4, 5};
  for (int i = 1; i <= written; ++i) want.insert(i);
  WaitArrived("51/L", want);
  WaitArrived("52/O", other_want);
  StopAgent();
  const Report r = Check("51/L", want);
  std::cout << "[ restart ] lines " << written << ", lost " << r.lost.size() << ", duplicated "
            << r.duplicated.size() << "\n";
  EXPECT_TRUE(r.lost.empty()) << Join(r.lost);
  EXPECT_TRUE(r.duplicated.empty()) << Join(r.duplicated);
  EXPECT_TRUE(Check("52/O", other_want).lost.empty());
}

}  // namespace
