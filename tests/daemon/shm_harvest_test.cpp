// Records that a monitored process's intercept library writes into the
// segment of a running agent reach its data directories as transactions,
// files and threads, in the old layout ("datafile.json") and the new one ("processes").
// The agent runs in a sandbox (private mount and IPC namespaces); the test
// writer joins the agent's IPC namespace and fills its segment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc/shm_segment.h"
#include "proc/shm_writer_test_support.h"
#include "tests/daemon/sandbox.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kTcp = 1, kOpen = 1u << 4, kClosed = 2u << 4;
constexpr uint32_t kClient = 1u << 12, kServer = 2u << 12, kConnect = 1u << 14;
constexpr uint64_t kSecondsTo1970 = 11644473600ULL;

// Attaches the record segment of the agent pid from inside the agent's IPC
// namespace; null while there is none.
void* AttachAgentSegment(pid_t pid) {
  return AttachInNamespace(pid, static_cast<key_t>(0xACD53158));
}

// A pid that no process has here.
int32_t UnusedPid() {
  for (int32_t pid = 4194000;; ++pid) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return pid;
  }
}

// Runs a python3 program on a file; its standard output, "SKIP" without
// python3, or "ERROR ..." when the program failed.
std::string Python(const std::string& program, const std::string& path) {
  if (system("command -v python3 >/dev/null 2>&1") != 0) return "SKIP";
  char script[] = "/var/tmp/brivex-harvest-XXXXXX.py";
  const int fd = mkstemps(script, 3);
  if (fd < 0) return "SKIP";
  close(fd);
  std::ofstream(script) << program;
  const std::string command = std::string("python3 ") + script + " '" + path + "' " + " 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    unlink(script);
    return "SKIP";
  }
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int status = pclose(p);
  unlink(script);
  return status == 0 ? out : "ERROR " + out;
}

// One line per transaction ("T"), file ("F"), file-monitor entry ("M") and
// thread ("H": id, start and exit time)
// of the process whose pid is the environment's HARVEST_PID, in either
// layout; nothing when the process is not in the file.
constexpr char kHarvest[] = R"PY(
import gzip, json, os, sys
path = sys.argv[1]
raw = gzip.open(path).read() if path.endswith(".gz") else open(path, "rb").read()
doc = json.loads(raw.decode("utf-8"))
pid = int(os.environ["HARVEST_PID"])
if isinstance(doc, dict):
    for p in doc["ProcessSnapshots"]:
        if int(p["PID"]) != pid: continue
        print("P", p["Name"], p["Status"])
        for t in p["Transaction"]:
            print("T", t["Status"], t["Type"], t["Socket"], t["SockIP"], t["SockPort"], t["PeerIP"],
                  t["PeerPort"], t["TransRead"], t["TransSent"])
        for f in p["File"]: print("F", " ".join(str(x) for x in f))
        for f in p["FileMonitor"]: print("M", " ".join(str(x) for x in f))
        for t in p["Thread"]: print("H", t["TID"], t["CreateTime"], t["ExitTime"])
else:
    for p in doc:
        if int(p[17]) != pid: continue
        print("P", p[1], next(x for x in p[19:] if x in ("Running", "Exited")))
        for t in p[9]:
            print("T", t[1], t[11], t[12], t[4], t[5], t[2], t[3], t[7], t[6])
        for f in p[5]: print("F", " ".join(str(x) for x in f))
        for f in p[6]: print("M", " ".join(str(x) for x in f))
        for t in p[19]: print("H", t[4], t[6], t[2])
)PY";

struct Layout {
  const char* name;
  const char* conf;  // added to brivex.conf
  const char* file;  // the data file of each directory
};

class ShmHarvestTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override { SKIP_WITHOUT_SANDBOX(); }
  void TearDown() override {
    if (pid_ > 0 && kill(pid_, 0) == 0) box_.Stop(pid_, SIGKILL);
  }
  Sandbox box_;
  pid_t pid_ = -1;
};

TEST_P(ShmHarvestTest, RecordsOfAMonitoredProcessReachTheDataAsTransactionsAndFiles) {
  const Layout& layout = GetParam();
  box_.WriteFile("etc/brivex/brivex.conf", std::string("Tenant 1\nCollectorID 4242\nCollectPeriod 20\n") +
                                               "FileMonitor .*[.]log$\n" + layout.conf);
  pid_ = box_.Start(box_.AgentArgs({"-D"}));
  void* addr = nullptr;
  ASSERT_TRUE(Sandbox::WaitFor([&] { return (addr = AttachAgentSegment(pid_)) != nullptr; }, seconds(30)))
      << box_.StartedOut();
  TlvSegment seg;
  ASSERT_TRUE(seg.bind(addr, kZvTlvSegmentSize));
  ShmTestWriter w(seg);

  // A process that ran for an hour and ended five seconds ago: it is
  // reported once, with what its library recorded.
  const int32_t pid = UnusedPid();
  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  const uint64_t stime = (now - 3600 + kSecondsTo1970) * 1000000ULL;
  const uint64_t exittime = (now - 5 + kSecondsTo1970) * 1000000ULL;
  ASSERT_TRUE(w.add_proc({.pid = pid, .ppid = 1, .stime = stime, .name = "harvest-e2e",
                          .cmdline = "harvest-e2e --serve", .exittime = exittime, .proc_count = 1,
                          .libver = 183}));
  ASSERT_TRUE(w.add_sockets(
      pid, stime,
      {{.fd = 7, .flags = kTcp | kClosed | kClient | kConnect, .rd = 1234, .wr = 567, .tid = 99,
        .source = {2, 40001, "10.9.8.7", ""}, .peer = {2, 443, "10.1.2.3", ""}, .open_sec = now - 100,
        .close_sec = now - 50},
       {.fd = 8, .flags = kTcp | kOpen | kServer, .rd = 10, .wr = 20, .source = {2, 8080, "10.9.8.7", ""},
        .peer = {2, 51000, "10.4.5.6", ""}, .open_sec = now - 30},
       // Blocked by the default BlockedPeerIP list.
       {.fd = 9, .flags = kTcp | kOpen | kClient, .rd = 1, .source = {2, 555, "127.0.0.1", ""},
        .peer = {2, 80, "127.0.0.1", ""}}}));
  ASSERT_TRUE(w.add_fnames(pid, stime, 4, 100,
                           {{1, (0x04ull << 16) | 0x01, "/var/lib/harvest/data.bin"},
                            {2, 0x02ull << 16, "/var/log/harvest/app.log"},
                            {3, 0x10ull << 16, "/var/log/harvest/old.log"},
                            {3, 0x20ull << 16, "/var/log/harvest/new.log"}}));
  // Two threads: they ended with the process.
  ASSERT_TRUE(w.add_thread(pid, stime, 71, 0, stime + 10));
  ASSERT_TRUE(w.add_thread(pid, stime, 72, 0, stime + 20));

  setenv("HARVEST_PID", std::to_string(pid).c_str(), 1);
  std::string got;
  std::set<std::string> seen;
  const bool found = Sandbox::WaitFor(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(box_.data_dir(), ec)) {
          const std::string name = e.path().filename().string();
          if (name.rfind("brivex-", 0) != 0 || !e.is_directory() || seen.count(name)) continue;
          seen.insert(name);
          const std::string out = Python(kHarvest, e.path().string() + "/" + layout.file);
          got += out;
        }
        return got.find("P ") != std::string::npos || got.find("ERROR") != std::string::npos ||
               got.find("SKIP") != std::string::npos;
      },
      seconds(60));
  if (got.find("SKIP") != std::string::npos) GTEST_SKIP() << "python3 not found";
  ASSERT_TRUE(found) << box_.StartedOut();
  std::vector<std::string> lines;
  std::istringstream in(got);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin() + 1, lines.end());
  const std::string exit_us = std::to_string(exittime);
  const std::vector<std::string> want = {
      "P harvest-e2e Exited",
      "F o /var/lib/harvest/data.bin r c",
      "H 71 " + std::to_string(stime + 10) + " " + exit_us,
      "H 72 " + std::to_string(stime + 20) + " " + exit_us,
      "M m /var/log/harvest/old.log /var/log/harvest/new.log",
      "M o /var/log/harvest/app.log  w",
      "T Closed TCP Client 10.9.8.7 40001 10.1.2.3 443 1234 567",
      "T Closed TCP Server 10.9.8.7 8080 10.4.5.6 51000 10 20",
  };
  EXPECT_EQ(lines, want) << got;
  // The process has gone: none of its records is left in the segment (free
  // space, or free space that the agent is merging just now).
  _zv_tlv_type_struct h;
  for (size_t off = seg.walk_first(&h); off; off = seg.walk_next(off, h, &h)) {
    if (h.pid != pid) continue;
    EXPECT_TRUE(h.type == ZV_TLV_EMPTY || h.type == ZV_TLV_DELETE) << off << " " << h.type;
  }

  // Reported once: later directories do not hold the process again.
  const size_t dirs = seen.size();
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] {
        std::error_code ec;
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(box_.data_dir(), ec)) {
          const std::string name = e.path().filename().string();
          if (name.rfind("brivex-", 0) == 0 && e.is_directory()) ++n;
        }
        return n > dirs;
      },
      seconds(30)));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box_.data_dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("brivex-", 0) != 0 || !e.is_directory() || seen.count(name)) continue;
    EXPECT_EQ(Python(kHarvest, e.path().string() + "/" + layout.file), "") << name;
  }
  shmdt(addr);
  Sandbox::Result r = box_.Stop(pid_, SIGTERM, seconds(20));
  pid_ = -1;
  EXPECT_EQ(r.status, 0) << r.out;
}

const Layout kLayouts[] = {
    {"old", "", "datafile.json.gz"},
    {"new", "JVLDataFormat {\"SystemSnapshot\": 1}\n", "processes.gz"},
};

INSTANTIATE_TEST_SUITE_P(Layouts, ShmHarvestTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

}  // namespace
