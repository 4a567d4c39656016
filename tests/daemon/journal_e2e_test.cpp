// JOURNAL sources of the whole agent against the stand-in collector
// (build/bin/brivex-collector, which serves the log configuration), over a
// journal of the sandbox's own: journal files that Debian's
// systemd-journal-remote writes from the export format into a folder of the
// test, which the sources name with -D (the host's journal and journald
// are never touched). Every entry carries a number; a checker reads every
// stored "logdata" part through a strict JSON parser and counts the numbers
// lost and duplicated. The agent publishes every second
// (ZV_LOG_FILE_PERIOD) so that the test takes seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logmon/journal_test_support.h"
#include "logmon/log_file_test_support.h"
#include "tests/daemon/sandbox.h"
#include "tests/daemon/stand_in_collector.h"

namespace {

namespace fs = std::filesystem;
using journal_test::Entry;
using journal_test::JournalWriter;
using log_file_test::Event;
using log_file_test::StrictEvents;
using std::chrono::seconds;

constexpr seconds kFirstContact{60};
constexpr seconds kArrival{60};

class JournalE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (access(StandInCollector::Program().c_str(), X_OK) != 0)
      GTEST_SKIP() << "brivex-collector not built";
    if (!journal_test::RemoteProgram()) GTEST_SKIP() << "systemd-journal-remote is not installed";
    if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    setenv("ZV_LOG_FILE_PERIOD", "1", 1);
    box_ = std::make_unique<Sandbox>();
    collector_ = std::make_unique<StandInCollector>(box_->root() + "/collector");
    collector_->Serve("--script", "[]");
    chmod(box_->root().c_str(), 0755);
    writer_ = std::make_unique<JournalWriter>(box_->root() + "/journal-files");
  }
  void TearDown() override {
    if (box_ && pid_ > 0 && kill(pid_, 0) == 0) box_->Stop(pid_, SIGKILL);
    unsetenv("ZV_LOG_FILE_PERIOD");
    collector_.reset();
    box_.reset();
  }

  std::string Conf() const {
    return "Tenant 1\nCollectorID 4242\nURL https://" + collector_->address() +
           "/SaveData.py/save_data\nURLfront " + collector_->address() + "\nCABundle " +
           collector_->ca() + "\nNetworkTimeout 5\nCollectPeriod 20\n";
  }
  std::string Source(int id, const std::string& matches) const {
    return "{\"type\": \"JOURNAL\", \"id\": \"" + std::to_string(id) +
           "\", \"limit\": \"0\", \"source\": \"-D " + writer_->dir() + " " + matches + "\"}";
  }
  void StartCollector(const std::string& log_config) {
    collector_->Serve("--log-config", log_config);
    ASSERT_TRUE(collector_->Start()) << collector_->errors();
    box_->WriteFile("etc/brivex/brivex.conf", Conf());
    box_->WriteFile("etc/brivex/collector.key", "K3y-0f-t3st-ag1\n");
  }
  void StartAgent() { pid_ = box_->Start(box_->AgentArgs({"-D"})); }
  void StopAgent() {
    const Sandbox::Result r = box_->Stop(pid_, SIGTERM, seconds(20));
    EXPECT_EQ(r.status, 0) << r.out;
    pid_ = -1;
  }
  int Said(const std::string& text) {
    int n = 0;
    for (const std::string& l : box_->SyslogLines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool WaitSaid(const std::string& text, int times, seconds timeout) {
    return Sandbox::WaitFor([&] { return Said(text) >= times; }, timeout);
  }

  // Every (log, text) stored, and once the agent has stopped, waiting in
  // its data directory.
  std::map<std::string, int> Counts() {
    std::vector<std::string> files = collector_->Parts("logdata");
    if (pid_ < 0) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(box_->data_dir(), ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("brivex-", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".bin") == 0)
          files.push_back(e.path().string());
      }
    }
    std::map<std::string, int> counts;
    for (const Event& e : StrictEvents(files)) counts[e.log + "/" + e.name + "/" + e.text] += 1;
    return counts;
  }
  void WaitArrived(const std::vector<std::string>& keys) {
    const bool all = Sandbox::WaitFor(
        [&] {
          auto counts = Counts();
          for (const std::string& k : keys) {
            if (counts[k] == 0) return false;
          }
          return true;
        },
        kArrival);
    EXPECT_TRUE(all) << keys.back();
    const size_t uploads = collector_->Parts("logdata").size();
    Sandbox::WaitFor([&] { return collector_->Parts("logdata").size() >= uploads + 2; },
                     seconds(20));
  }

  // Entries "<tag> <n>" of unit for n in [from, to], and the keys under
  // which source log with the unit's name stores them.
  static std::vector<Entry> Numbered(const std::string& unit, const std::string& tag, int from,
                                     int to, int priority) {
    std::vector<Entry> out;
    for (int i = from; i <= to; ++i)
      out.push_back({unit, "", priority, tag + " " + std::to_string(i), 0});
    return out;
  }
  static std::vector<std::string> Keys(int log, const std::string& unit, const std::string& tag,
                                       int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) {
      out.push_back(std::to_string(log) + "/" + unit + "/" + tag + " " + std::to_string(i));
    }
    return out;
  }
  // Writes the numbered entries of both units, and two that the matches
  // leave out (another unit, a priority past notice).
  void WriteBoth(const std::string& file, int from, int to) {
    std::vector<Entry> all;
    for (int i = from; i <= to; ++i) {
      for (auto& e : Numbered("alpha.service", "A", i, i, 5)) all.push_back(e);
      for (auto& e : Numbered("beta.service", "B", i, i, 3)) all.push_back(e);
      for (auto& e : Numbered("alpha.service", "NOISE", i, i, 7)) all.push_back(e);
      for (auto& e : Numbered("gamma.service", "G", i, i, 3)) all.push_back(e);
    }
    ASSERT_TRUE(writer_->Write(file, all));
  }

  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<StandInCollector> collector_;
  std::unique_ptr<JournalWriter> writer_;
  pid_t pid_ = -1;
};

TEST_F(JournalE2eTest, TwoUnitsExactlyOnceAcrossRestartNewConfigurationAndRotation) {
  const std::string matches = "_SYSTEMD_UNIT=alpha.service + _SYSTEMD_UNIT=beta.service -p notice";
  WriteBoth("system.journal", 1, 20);  // before the first start: never sent
  StartCollector("[" + Source(91, matches) + "]");
  StartAgent();
  ASSERT_TRUE(
      WaitSaid("LogData : [journal 91] Beginning at the end of the journal", 1, kFirstContact))
      << box_->StartedOut();
  WriteBoth("system.journal", 21, 60);
  std::vector<std::string> want = Keys(91, "alpha.service", "A", 21, 60);
  for (auto& k : Keys(91, "beta.service", "B", 21, 60)) want.push_back(k);
  WaitArrived(want);

  // An agent restart; entries written while it is down come after it.
  StopAgent();
  WriteBoth("system.journal", 61, 80);
  StartAgent();
  ASSERT_TRUE(WaitSaid("LogData : [journal 91] Continuing after the kept place", 1, kFirstContact))
      << box_->StartedOut();

  // A new log configuration (a source for gamma joins) while entries come.
  std::atomic<bool> done{false};
  std::atomic<int> written{80};
  std::thread more([&] {
    for (int i = 81; !done; i += 5) {
      WriteBoth("system.journal", i, i + 4);
      written = i + 4;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  collector_->Serve("--log-config", "[" + Source(91, matches) + ", " +
                                        Source(92, "_SYSTEMD_UNIT=gamma.service") + "]");
  collector_->Serve("--script",
                    "[{\"path\": \"/SaveData.py/save_data\", \"body\": {\"get_log_config\": true}, "
                    "\"times\": 1}]");
  const bool restarted =
      WaitSaid("LogData : [journal 91] Continuing after the kept place", 2, kArrival) &&
      WaitSaid("LogData : [journal 92] Beginning at the end of the journal", 1, kArrival);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done = true;
  more.join();
  ASSERT_TRUE(restarted) << box_->StartedOut();

  // A rotation: the file is archived and the next entries go to a new one.
  ASSERT_TRUE(writer_->Rotate("system.journal"));
  const int last = written + 20;
  WriteBoth("system.journal", written + 1, last);
  want = Keys(91, "alpha.service", "A", 21, last);
  for (auto& k : Keys(91, "beta.service", "B", 21, last)) want.push_back(k);
  WaitArrived(want);
  WaitArrived(Keys(92, "gamma.service", "G", last - 19, last));
  StopAgent();

  const auto counts = Counts();
  std::vector<std::string> lost, duplicated, unexpected;
  const std::set<std::string> wanted(want.begin(), want.end());
  for (const std::string& k : want) {
    const auto it = counts.find(k);
    if (it == counts.end())
      lost.push_back(k);
    else if (it->second > 1)
      duplicated.push_back(k);
  }
  int gamma = 0;
  for (const auto& [k, n] : counts) {
    if (k.rfind("92/gamma.service/G ", 0) == 0) {
      gamma += 1;
      if (n > 1) duplicated.push_back(k);
    } else if (!wanted.count(k)) {
      unexpected.push_back(k);
    }
  }
  std::cout << "[ journal ] entries per unit " << last - 20 << ", lost " << lost.size()
            << ", duplicated " << duplicated.size() << ", unexpected " << unexpected.size() << "\n";
  EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost);
  EXPECT_TRUE(duplicated.empty()) << ::testing::PrintToString(duplicated);
  // Nothing from before the first start, no noise, no gamma in 91.
  EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
  EXPECT_GE(gamma, 20);
}

TEST_F(JournalE2eTest, WithoutLibsystemdTheAgentRunsAndTheSourceWarnsOnce) {
  // The library as the run-time linker finds it, hidden (an empty file
  // bound over it) inside the sandbox's mount namespace only.
  std::string library;
  FILE* p = popen("ldconfig -p | awk '$1 == \"libsystemd.so.0\" { print $NF; exit }'", "r");
  char line[512];
  if (p && fgets(line, sizeof line, p)) library = line;
  if (p) pclose(p);
  while (!library.empty() && library.back() == '\n') library.pop_back();
  if (library.empty()) GTEST_SKIP() << "libsystemd.so.0 is not installed";
  library = fs::canonical(library).string();
  WriteBoth("system.journal", 1, 2);
  StartCollector("[" + Source(93, "") + "]");
  pid_ = box_->StartProgram(
      "/bin/sh", {"-c", "mount --bind /dev/null \"$0\" && exec \"$@\"", library, BrivexdPath(),
                  "-D", "--datadir=" + box_->data_dir(), "--piddir=" + box_->pid_dir()});
  ASSERT_TRUE(WaitSaid("LogData : [journal 93] no libsystemd (", 1, kFirstContact))
      << box_->StartedOut();
  // It goes on: the next data directory is uploaded, the warning is not
  // repeated.
  auto uploads = [&] {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(collector_->uploads(), ec);
         !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  };
  const size_t before = uploads();
  WriteBoth("system.journal", 3, 4);
  EXPECT_TRUE(Sandbox::WaitFor([&] { return uploads() > before; }, kArrival)) << box_->StartedOut();
  // Three publication periods of a reader that read anything.
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(kill(pid_, 0), 0);
  StopAgent();
  EXPECT_EQ(Said("LogData : [journal 93]"), 1);
  EXPECT_TRUE(Counts().empty());
}

}  // namespace
