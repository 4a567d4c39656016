// URL and SQL detail events that a monitored process's intercept library
// writes into the agent's detail rings reach the stand-in collector
// (build/bin/brivex-collector) in log upload files, once each. The agent
// runs in a sandbox (private mount and IPC namespaces) with TestMode, LogURL
// and LogSQL; the collector's log configuration has a ZVSQL and a ZVURL
// source. The test joins the agent's IPC namespace to attach the rings and
// writes the events as the library does (proc/shm_writer_test_support.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logmon/log_file_test_support.h"
#include "proc/shm_segment.h"
#include "proc/shm_writer_test_support.h"
#include "tests/daemon/sandbox.h"
#include "tests/daemon/stand_in_collector.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// How often each "<log> <name> <text>" occurs in the given log upload files.
std::map<std::string, int> EventCounts(const std::vector<std::string>& files) {
  std::map<std::string, int> counts;
  for (const log_file_test::Event& e : log_file_test::StrictEvents(files)) {
    counts[e.log + " " + e.name + " " + e.text] += 1;
  }
  return counts;
}

class DetailEventsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (access(StandInCollector::Program().c_str(), X_OK) != 0)
      GTEST_SKIP() << "brivex-collector not built";
    if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    box_ = std::make_unique<Sandbox>();
    collector_ = std::make_unique<StandInCollector>(box_->root() + "/collector");
  }
  void TearDown() override {
    for (void* a : attached_) shmdt(a);
    if (box_ && pid_ > 0 && kill(pid_, 0) == 0) box_->Stop(pid_, SIGKILL);
    collector_.reset();
    box_.reset();
  }
  bool Said(const std::string& text, int times = 1) {
    int n = 0;
    std::string out = box_->StartedOut();
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n >= times;
  }
  unsigned char* Ring(key_t key) {
    void* addr = nullptr;
    Sandbox::WaitFor([&] { return (addr = AttachInNamespace(pid_, key)) != nullptr; }, seconds(30));
    if (addr) attached_.push_back(addr);
    return static_cast<unsigned char*>(addr);
  }

  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<StandInCollector> collector_;
  pid_t pid_ = -1;
  std::vector<void*> attached_;
};

TEST_F(DetailEventsE2eTest, UrlAndSqlEventsReachTheCollectorOnceEach) {
  // Sections of two events with streaming: a file is published as soon as
  // a third event waits for it, so six events arrive at once and a seventh
  // (the last of each ring) waits for the end of the minute.
  collector_->Serve("--script", "[]");
  collector_->Serve("--log-config",
                    R"([{"type": "ZVSQL", "id": "71", "limit": "2", "source": "sql-events"},)"
                    R"( {"type": "ZVURL", "id": "72", "limit": "2", "source": "url-events"}])");
  ASSERT_TRUE(collector_->Start()) << collector_->errors();
  box_->WriteFile("etc/brivex/brivex.conf",
                  "Tenant 1\nCollectorID 4242\nURL https://" + collector_->address() +
                      "/SaveData.py/save_data\nURLfront " + collector_->address() + "\nCABundle " +
                      collector_->ca() +
                      "\nNetworkTimeout 5\nCollectPeriod 20\nTestMode True\nLogURL True\nLogSQL True\n"
                      "StreamLogs True\nEventPollingInterval 200\n");
  box_->WriteFile("etc/brivex/collector.key", "K3y-0f-t3st-ag1\n");
  pid_ = box_->Start(box_->AgentArgs({"-D"}));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return Said("LogData : detail monitor thread created", 2); },
                               seconds(60)))
      << box_->StartedOut();
  // No test source joins the configured ones of the same types.
  EXPECT_EQ(box_->StartedOut().find("AgentTestSource"), std::string::npos);

  unsigned char* sql = Ring(static_cast<key_t>(0xCBF76781u));
  unsigned char* url = Ring(static_cast<key_t>(0xACD53155u));
  ASSERT_NE(sql, nullptr) << box_->StartedOut();
  ASSERT_NE(url, nullptr) << box_->StartedOut();
  ShmRingTestWriter sql_writer(sql), url_writer(url);

  std::map<std::string, int> want, late;
  for (int i = 0; i < 7; ++i) {
    TransactionSpec t;
    t.first = static_cast<uint32_t>(i);
    t.second = 10;
    t.third = 20;
    t.kind = 4;
    t.server = 1;
    t.sec = 1700000000 + i;
    t.usec = 5;
    t.from = {2, 5432, "127.0.0.1", ""};
    t.to = {2, static_cast<uint16_t>(40000 + i), "127.0.0.2", ""};
    t.text = "SELECT \"n\" FROM t WHERE i = " + std::to_string(i);
    ASSERT_TRUE(sql_writer.transaction(4, 4242, t));
    const std::string request = "GET /item/" + std::to_string(i) + " HTTP/1.1";
    ASSERT_TRUE(url_writer.text(3, 4242, request));
    char line[512];
    snprintf(line, sizeof line,
             R"(["Login", "0", "PostgreSQL", %d.000005, %d, 10, 20, "127.0.0.1:5432", "127.0.0.2:%d", "SELECT \"n\" FROM t WHERE i = %d"])",
             1700000000 + i, i, 40000 + i, i);
    // The last of each ring waits for the end of the minute.
    std::map<std::string, int>& into = i == 6 ? late : want;
    into[std::string("71 sql-events ") + line] = 1;
    into["72 url-events " + request] = 1;
  }

  std::map<std::string, int> got;
  const bool arrived = Sandbox::WaitFor(
      [&] {
        got = EventCounts(collector_->Parts("logdata"));
        for (const auto& [event, n] : want) {
          if (got[event] == 0) return false;
        }
        return true;
      },
      seconds(60));
  EXPECT_TRUE(arrived) << box_->StartedOut();
  for (const auto& [event, n] : want) EXPECT_EQ(got[event], 1) << event;
  for (const auto& [event, n] : got) {
    if (want.count(event)) continue;
    if (late.count(event)) {
      EXPECT_EQ(n, 1) << event;
    } else {
      ADD_FAILURE() << "unexpected event: " << event;
    }
  }
  const Sandbox::Result r = box_->Stop(pid_, SIGTERM, seconds(20));
  EXPECT_EQ(r.status, 0) << r.out;
  pid_ = -1;
}

}  // namespace
