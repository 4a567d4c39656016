// Summaries: the system, processor, disk, disk I/O and network device
// summaries against hand-computed values, the process and transaction
// summaries, and the data summary's periods, directories and guards.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/time_utils.h"
#include "config/config.h"
#include "data/data_collector_thread.h"
#include "data/data_summary.h"
#include "data/process_summary.h"
#include "data/system_summary.h"
#include "output/data_directory.h"
#include "output/json_test_support.h"
#include "polled/pd_results.h"
#include "proc/shm_writer_test_support.h"
#include "tests/full_file_system.h"
#include "util/json.h"

namespace fs = std::filesystem;
using json_test::Capture;
using json_test::Elements;
using json_test::ExpectStrictJson;
using json_test::LogCapture;

namespace {

// Warnings and information reach the log sink too.
const bool kLogLevelSet = [] {
  setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
  zv_log_threshold_from_env();
  return true;
}();

std::string Compact(const std::function<void(_jsonOutFile*)>& body) {
  return Capture(body, /*pretty=*/false, /*quotes=*/false);
}

std::string Gunzip(const std::string& path) {
  std::string text;
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

NetworkDeviceSnapshot Net(const std::string& name, uint64_t recv, uint64_t sent, uint64_t base) {
  NetworkDeviceSnapshot n;
  n.name = name;
  n.status = 1;
  n.recv = recv;
  n.sent = sent;
  n.rx_errors = base * 1;
  n.tx_errors = base * 2;
  n.rx_discards = base * 3;
  n.tx_discards = base * 4;
  n.rx_ucast_pkts = base * 5;
  n.tx_ucast_pkts = base * 6;
  n.rx_multicast = base * 7;
  n.tx_multicast = base * 8;
  n.rx_broadcast = base * 9;
  n.tx_broadcast = base * 10;
  return n;
}

// Three samples of a host with two processors, two file systems, two disks
// and an interface (one of each goes away after the first sample, and an
// interface comes up after it).
std::vector<SystemSnapshot> ThreeSamples() {
  std::vector<SystemSnapshot> s(3);
  const uint64_t memory[] = {1000, 2000, 3000}, swap[] = {3000, 4000, 5000};
  const uint32_t threads[] = {10, 20, 30}, faults[] = {5, 7, 9}, procs[] = {4, 6, 8}, q[] = {2, 4, 6};
  const uint64_t user[] = {20, 40, 70}, kernel[] = {10, 20, 30}, idle[] = {200, 350, 500};
  const uint64_t p0i[] = {100, 150, 200}, p0k[] = {10, 20, 30}, p0u[] = {20, 40, 70};
  const uint64_t p1i[] = {100, 200, 300};
  const uint64_t disk[] = {100, 200, 300}, io[] = {1000, 1500, 2200};
  const uint32_t weighted[] = {50, 70, 90};
  const uint64_t recv[] = {1000, 1500, 2100}, sent[] = {2000, 2600, 3000}, base[] = {1, 5, 11};
  for (int i = 0; i < 3; ++i) {
    SystemSnapshot& x = s[i];
    x.name = "SYSTEM";
    x.memory = memory[i];
    x.swap_and_physical_used = swap[i];
    x.thread_count = threads[i];
    x.page_faults = faults[i];
    x.process_count = procs[i];
    x.processor_qdepth = q[i];
    x.user_time = user[i];
    x.kernel_time = kernel[i];
    x.idle_time = idle[i];
    x.uptime = 12300 + 20 * i + 5;
    x.processors.push_back({"Processor0", p0i[i], p0k[i], p0u[i]});
    x.processors.push_back({"Processor1", p1i[i], 0, 0});
    x.disks.push_back({"/", disk[i], 10, 5});
    x.disk_ios.push_back({"sda", io[i], weighted[i]});
    x.network_devices.push_back(Net("eth0", recv[i], sent[i], base[i]));
    if (i == 0) {
      x.disks.push_back({"/data", 50, 1, 1});
      x.disk_ios.push_back({"sdb", 10, 1});
    } else {
      x.network_devices.push_back(Net("eth1", 1, 1, 1));
    }
  }
  return s;
}

// ---- System summary ------------------------------------------------------------------

TEST(SystemSummaryTest, ThreeSamplesGiveTheHandComputedFiguresInBothCounterLayouts) {
  const std::vector<SystemSnapshot> s = ThreeSamples();
  const bool saved = zv_config.interface_counter_uploads;
  const struct {
    bool raw;
    const char* net;
  } layouts[] = {
      {false, "[0,\"eth0\",1000,20,40,60,80,100,1100,10,30,50,70,90,3]"},
      {true, "[1,\"eth0\",3000,22,44,66,88,110,2100,11,33,55,77,99,3]"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.raw ? "raw counters" : "differences");
    zv_config.interface_counter_uploads = layout.raw;
    SystemSummary sum;
    sum.init(s[0], 1000);
    sum.update(s[1]);
    sum.update(s[2]);
    LogCapture log;
    sum.calc(s[2], 61000);
    EXPECT_EQ(log.count("time 61000, count 3"), 1);
    const std::string text = Compact([&](_jsonOutFile* w) { sum.report(w, zv_config.jvl); });
    ExpectStrictJson(text);
    // 70 of 370 CPU us busy; Processor0 70 of 170; sda busy 1200 ms of 60000.
    const std::string expected =
        "[1,12345,2.000000,4,18.918919,70,0,0,2000,4000,20,7,6,0,0,1100,1000,0,3,"
        "[[0,\"/\",200,3],[0,\"/data\",50,1]],"
        "[[0,\"sda\",1200,70.000000,2.000000,3]],"
        "[[0,\"Processor0\",70,41.176471,3],[0,\"Processor1\",0,0.000000,3]],"
        "[" + std::string(layout.net) + "],[]]";
    EXPECT_EQ(text, expected);
    // The disk seen only once is reported with count 1 (no check), its disk
    // I/O sibling is not; the interface that came later waits for the next
    // period.
    EXPECT_EQ(log.count("missing snapshots, sdb, 1"), 1);
    EXPECT_EQ(log.count("eth1"), 0);
  }
  zv_config.interface_counter_uploads = saved;
}

TEST(SystemSummaryTest, FewerThanTwoSamplesWriteNothing) {
  const std::vector<SystemSnapshot> s = ThreeSamples();
  SystemSummary never;
  never.update(s[1]);  // never initialised: nothing happens
  EXPECT_EQ(never.count, 0u);
  SystemSummary once;
  once.init(s[0], 1000);
  once.calc(s[0], 21000);
  EXPECT_EQ(Compact([&](_jsonOutFile* w) { once.report(w, zv_config.jvl); }), "");
  EXPECT_EQ(once.memory, 1000u);  // not divided
}

// Guards of every difference and division: a counter that went backwards, a
// zero interval, a percentage that would leave 0..100.
TEST(SystemSummaryTest, GuardedDifferencesDivisionsAndPercentages) {
  const struct {
    const char* what;
    std::function<std::string()> run;  // the figure as written
    const char* expected;
    const char* log;  // logged once, or null for no line at all
  } cases[] = {
      {"system CPU did not move",
       [] {
         SystemSnapshot a;
         a.user_time = 5;
         SystemSummary s;
         s.init(a, 0);
         s.update(a);
         s.calc(a, 20000);
         return std::to_string(s.cpu_usage) + " " + std::to_string(s.cpu_busy);
       },
       "0.000000 0", "cannot divide by zero. setting cpu_usage to zero"},
      {"processor that did not move",
       [] {
         ProcessorSummary p({"Processor3", 10, 10, 10});
         p.update({"Processor3", 10, 10, 10});
         p.calc(20000);
         return Compact([&](_jsonOutFile* w) { p.report(w); });
       },
       "[0,\"Processor3\",0,0.000000,2]", nullptr},
      {"processor idle counter went backwards: busy more than the total",
       [] {
         ProcessorSummary p({"Processor0", 100, 0, 10});
         p.update({"Processor0", 60, 0, 60});
         p.calc(20000);
         return std::to_string(p.busy_percent);
       },
       "100.000000", nullptr},
      {"system busy more than the total",
       [] {
         SystemSnapshot a, b;
         a.user_time = 10;
         a.idle_time = 100;
         b.user_time = 60;
         b.idle_time = 60;
         SystemSummary s;
         s.init(a, 0);
         s.update(b);
         s.calc(b, 20000);
         return std::to_string(s.cpu_usage);
       },
       "100.000000", nullptr},
      {"interface counter went backwards (device reset)",
       [] {
         NetworkDeviceSummary n(Net("eth0", 5000, 100, 1));
         n.update(Net("eth0", 10, 200, 1));
         n.update(Net("eth0", 20, 300, 1));
         // Written twice: the line is logged once.
         std::string text = Compact([&](_jsonOutFile* w) { n.report(w, zv_config.jvl); });
         Compact([&](_jsonOutFile* w) { n.report(w, zv_config.jvl); });
         return Elements(text)[8];  // received
       },
       "0", "counter recv of eth0 went backwards: difference set to 0"},
      {"disk I/O over a zero interval",
       [] {
         DiskIOSummary d({"sda", 100, 1});
         d.update({"sda", 200, 1});
         d.calc(0);
         return std::to_string(d.busy_percent);
       },
       "0.000000", "cannot divide by zero. setting busy_percent of sda to zero"},
      {"disk I/O busier than the interval",
       [] {
         DiskIOSummary d({"sda", 0, 1});
         d.update({"sda", 20500, 1});
         d.calc(20000);
         return std::to_string(d.busy_percent);
       },
       "100.000000", nullptr},
      {"disk I/O counter went backwards",
       [] {
         DiskIOSummary d({"sdc", 900, 1});
         d.update({"sdc", 100, 1});
         d.calc(20000);
         return std::to_string(d.busy_percent);
       },
       "0.000000", "counter io_time of sdc went backwards: difference set to 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zv_log_reset_repeats();
    LogCapture log;
    EXPECT_EQ(c.run(), c.expected);
    if (c.log) {
      EXPECT_EQ(log.count(c.log), 1);
    } else {
      EXPECT_EQ(log.count("went backwards") + log.count("divide"), 0);
    }
    for (const std::string& l : log.lines()) {
      EXPECT_EQ(l.find("nan"), std::string::npos) << l;
      EXPECT_EQ(l.find("inf"), std::string::npos) << l;
    }
  }
}

// ---- Process and transaction summaries ---------------------------------------------------

constexpr uint64_t kUnix1700000000 = ZV_WIN_EPOCH_OFFSET_100NS + 1700000000ULL * 10000000ULL;

TransactionSnapshot Tx(uint64_t sd, uint64_t accept, bool open, uint64_t sent, uint64_t read,
                       uint32_t responses, uint64_t response_time) {
  TransactionSnapshot t;
  t.socket_descriptor = sd;
  t.accept_time = accept;
  t.open = open;
  t.close_time = open ? 0 : accept + 20000000;
  t.sent = sent;
  t.read = read;
  t.responses = responses;
  t.total_response_time = response_time;
  t.sock_ip = "10.0.0.1";
  t.sock_port = 80;
  t.peer_ip = "10.0.0.2";
  t.peer_port = 5555;
  t.type = 1;
  t.role = -1;
  return t;
}

std::vector<ProcessSnapshot> ThreeProcessSamples() {
  std::vector<ProcessSnapshot> s(3);
  for (int i = 0; i < 3; ++i) {
    s[i].pid = 42;
    s[i].ppid = 1;
    s[i].create_time = 1234567890;
    s[i].name = "srv \"x\"";
    s[i].command_line = "srv --port 80";
    s[i].user = "www";
    s[i].lib_ver = 183;
  }
  s[0].working_set = 100;
  s[0].private_memory = 10;
  s[0].files.resize(2);
  s[0].user_time = 1000;
  s[0].kernel_time = 500;
  s[0].file_read = 10;
  s[0].file_write = 20;
  s[0].sock_read = 1, s[0].sock_recv = 2, s[0].sock_write = 3, s[0].sock_sends = 4;
  s[0].threads = {{0, 0, 0, 1, 0, 5}, {0, 0, 0, 2, 0, 5}};
  s[0].transactions = {Tx(7, kUnix1700000000, true, 10, 20, 1, 50),
                       Tx(8, kUnix1700000000 + 1, false, 1, 2, 2, 30)};
  s[1].working_set = 200;
  s[1].private_memory = 20;
  s[1].user_time = 3000;
  s[1].kernel_time = 1000;
  s[1].file_read = 15;
  s[1].file_write = 30;
  s[1].sock_read = 11, s[1].sock_recv = 12, s[1].sock_write = 13, s[1].sock_sends = 14;
  s[1].threads = {{0, 0, 0, 2, 0, 5}, {0, 0, 0, 3, 0, 0}};
  s[1].transactions = {Tx(7, kUnix1700000000, true, 5, 5, 1, 10),
                       Tx(7, kUnix1700000000 + 3, true, 3, 3, 0, 0)};  // a new socket on 7
  s[2].running = false;
  s[2].exit_time = 999990;
  s[2].working_set = 300;
  s[2].private_memory = 30;
  s[2].files.resize(1);
  s[2].user_time = 5000;
  s[2].kernel_time = 2000;
  s[2].file_read = 20;
  s[2].file_write = 40;
  s[2].sock_read = 21, s[2].sock_recv = 22, s[2].sock_write = 23, s[2].sock_sends = 24;
  s[2].threads = {{0, 0, 0, 3, 0, 0}};
  return s;
}

TEST(ProcessSummaryTest, ThreeSamplesGiveTheHandComputedArray) {
  const std::vector<ProcessSnapshot> s = ThreeProcessSamples();
  ProcessSummaryMap map;
  _process_summary_map_update(map, s[0], 1000);
  _process_summary_map_update(map, s[1], 21000);
  _process_summary_map_update(map, s[2], 41000);
  ASSERT_EQ(map.table.size(), 1u);
  ProcessSummary& p = map.table.begin()->second;
  p.calculate_avg_vals();
  p.calculate_avg_vals();  // once only
  const std::string text = Compact([&](_jsonOutFile* w) { p.report(w); });
  ExpectStrictJson(text);
  std::vector<std::string> e = Elements(text);
  ASSERT_EQ(e.size(), 35u) << text;
  // CPU (5000 + 2000 - 1000 - 500) / 10 = 550 over 40 s; responses 90 in 4.
  const std::vector<std::string> head = {
      "0", "3", "42", "1", "\"srv \\\"x\\\"\"", "\"srv --port 80\"", "\"www\"", "183",
      "\"Exited\"", "123456789", "99999", "550", "0.001375", "200", "20", "1", "10", "20", "0",
      "3", "1", "1", "20", "20", "20", "20", "90", "4", "22.500000", "0"};
  for (size_t i = 0; i < head.size(); ++i) {
    SCOPED_TRACE("position " + std::to_string(i + 1));
    EXPECT_EQ(e[i], head[i]);
  }
  for (size_t i = 31; i < 35; ++i) EXPECT_EQ(e[i], "[]");
  // Three sockets: descriptor 7 twice (two accept times) and 8.
  std::vector<std::string> tx = Elements(e[30]);
  ASSERT_EQ(tx.size(), 3u);
  std::sort(tx.begin(), tx.end());
  EXPECT_NE(std::find(tx.begin(), tx.end(),
                      "[0,\"10.0.0.1\",80,\"10.0.0.2\",5555,1,1,18446744073709551615,"
                      "1700000000.000000,0.000000,15,25,2,60,0]"),
            tx.end())
      << e[30];
  EXPECT_NE(std::find(tx.begin(), tx.end(),
                      "[0,\"10.0.0.1\",80,\"10.0.0.2\",5555,0,1,18446744073709551615,"
                      "1700000000.000000,1700000002.000000,1,2,2,30,0]"),
            tx.end())
      << e[30];
}

TEST(ProcessSummaryTest, WhatIsLeftOutOfProcsums) {
  const std::vector<ProcessSnapshot> s = ThreeProcessSamples();
  const struct {
    const char* what;
    std::vector<unsigned long> times;  // of the samples folded
    const char* log;
  } cases[] = {
      {"one sample", {1000}, nullptr},
      {"interval below a second", {1000, 1500}, "unexpected process summary interval, srv \"x\", 500.000000, 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessSummaryMap map;
    for (size_t i = 0; i < c.times.size(); ++i) _process_summary_map_update(map, s[i], c.times[i]);
    LogCapture log;
    EXPECT_EQ(Compact([&](_jsonOutFile* w) { map.table.begin()->second.report(w); }), "");
    if (c.log) {
      EXPECT_EQ(log.count(c.log), 1);
    }
  }
}

TEST(ProcessSummaryTest, KeysPairHashAndCaps) {
  EXPECT_EQ(pairhash()(ProcessKey(5, 3)), 1u);  // ((3 * 2) ^ 5) >> 1
  EXPECT_EQ(pairhash()(ProcessKey(0xFFFFFFFFu, 1ULL << 63)), 0x7FFFFFFFu);
  // A reused pid with another start time is another summary.
  ProcessSnapshot a, b;
  a.pid = b.pid = 7;
  a.create_time = 100;
  b.create_time = 200;
  ProcessSummaryMap map;
  _process_summary_map_update(map, a, 0);
  _process_summary_map_update(map, b, 0);
  _process_summary_map_update(map, a, 20000);
  ASSERT_EQ(map.table.size(), 2u);
  EXPECT_EQ(map.table.at(ProcessKey(7, 100)).count, 2u);
  EXPECT_EQ(map.table.at(ProcessKey(7, 200)).count, 1u);
  EXPECT_EQ(map.table.max_load_factor(), 1.0f);

  // Transactions beyond the cap count in the totals only.
  ProcessSnapshot busy;
  busy.name = "busy";
  for (uint64_t i = 0; i < kZvMaxTransactionSummaries + 5; ++i) {
    busy.transactions.push_back(Tx(i, kUnix1700000000, false, 1, 1, 1, 2));
  }
  ProcessSummary p;
  LogCapture log;
  p.init_ps(busy, 0);
  EXPECT_EQ(p.transactions.size(), kZvMaxTransactionSummaries);
  EXPECT_EQ(p.transactions_left_out, 5u);
  EXPECT_EQ(p.responses, kZvMaxTransactionSummaries + 5);
  EXPECT_EQ(p.closed_transactions, kZvMaxTransactionSummaries + 5);
  EXPECT_EQ(log.count("transaction summaries of busy capped at 1000"), 1);

  // Processes beyond the cap are counted as left out.
  ProcessSummaryMap full;
  ProcessSnapshot x;
  for (uint64_t i = 0; i < kZvMaxProcessSummaries + 3; ++i) {
    x.pid = i;
    _process_summary_map_update(full, x, 0);
  }
  EXPECT_EQ(full.table.size(), kZvMaxProcessSummaries);
  EXPECT_EQ(full.left_out, 3u);
}

// ---- The data summary --------------------------------------------------------------------

struct FakeClock {
  static inline uint64_t mono_ns = 0;
  static inline uint64_t wall_ns = 0;
  static int Get(clockid_t clock, struct timespec* out) {
    uint64_t v = (clock == CLOCK_REALTIME) ? wall_ns : mono_ns;
    out->tv_sec = static_cast<time_t>(v / 1000000000ULL);
    out->tv_nsec = static_cast<long>(v % 1000000000ULL);
    return 0;
  }
  static void Advance(uint64_t ms) {
    mono_ns += ms * 1000000ULL;
    wall_ns += ms * 1000000ULL;
  }
  static uint64_t MonoMs() { return mono_ns / 1000000ULL; }
};

// The real wall clock in ms since 1601, whatever the clock source.
uint64_t RealWallMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + ZV_WIN_EPOCH_OFFSET_SEC * 1000 +
         static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// New processes are taken once their start second has passed (start times
// are whole seconds): lets it pass for the processes started so far, this
// one among them.
void LetTheStartSecondPass() {
  const uint64_t now = RealWallMs();
  while (RealWallMs() <= now + kZvStartTimeResolutionMs) usleep(1000);
}

class Child {
 public:
  Child() {
    char sleep[] = "/bin/sleep", arg[] = "600";
    char* args[] = {sleep, arg, nullptr};
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args, environ) != 0) pid_ = -1;
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// One process's array in a procsums document: its count, status, CPU time
// of the period and mean working set.
struct Row {
  int count = 0;
  std::string status;
  uint64_t cpu = 0, working_set = 0;
};

std::map<uint64_t, Row> Rows(const std::string& text) {
  std::map<uint64_t, Row> rows;
  JsonTree doc(zv_json_decode(text.c_str()));
  if (!doc) return rows;
  for (JsonNode* p = zv_json_first_child(doc.get()); p; p = p->next) {
    std::vector<JsonNode*> e;
    for (JsonNode* c = zv_json_first_child(p); c; c = c->next) e.push_back(c);
    if (e.size() != 35) continue;
    rows[static_cast<uint64_t>(e[2]->number_)] = {static_cast<int>(e[1]->number_), e[8]->string_,
                                                  static_cast<uint64_t>(e[11]->number_),
                                                  static_cast<uint64_t>(e[13]->number_)};
  }
  return rows;
}

class DataSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::string(BRIVEX_BINARY_DIR) + "/summary_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ + "/data";
    ASSERT_EQ(mkdir(dir_.c_str(), 0775), 0);
    saved_.assign(zv_config.data_dir, zv_config.data_dir + sizeof zv_config.data_dir);
    saved_periods_[0] = zv_config.collect_period_ms;
    saved_periods_[1] = zv_config.summary_period_ms;
    saved_upload_ = zv_config.max_upload_size;
    snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s", dir_.c_str());
    zv_config.collect_period_ms = 20000;
    zv_config.summary_period_ms = 60000;
    zv_config.disk_space_prune_old = true;
    zv_config.max_upload_size = 1048576;
    zv_config.jvl = jvl_output_t{};
    zv_config.jvl.enabled = true;
    zv_data_directory_reset();
    FakeClock::mono_ns = 1000ULL * 1000000000ULL;
    FakeClock::wall_ns = 1709294407ULL * 1000000000ULL;  // 2024-03-01 12:00:07 UTC
    zv_time_set_clock_source(FakeClock::Get);
    zv_time_reset_reference();
  }
  void TearDown() override {
    zv_time_set_clock_source(nullptr);
    zv_time_reset_reference();
    zv_data_directory_reset();
    memcpy(zv_config.data_dir, saved_.data(), sizeof zv_config.data_dir);
    zv_config.collect_period_ms = saved_periods_[0];
    zv_config.summary_period_ms = saved_periods_[1];
    zv_config.max_upload_size = saved_upload_;
    zv_config.jvl = jvl_output_t{};
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // A synthetic host whose counters move by step each sample.
  static void Sample(SystemSnapshot& s) {
    static uint64_t n = 0;
    ++n;
    s.name = "SYSTEM";
    s.memory = 1000 * n;
    s.user_time = 100 * n;
    s.kernel_time = 50 * n;
    s.idle_time = 850 * n;
    s.uptime = n;
    s.processors.push_back({"Processor0", 850 * n, 50 * n, 100 * n});
  }
  std::vector<std::string> Published() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("brivex-", 0) == 0 && e.is_directory()) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Files(const std::string& entry) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/" + entry)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The system summary's count (element 19) of an entry.
  int SystemCount(const std::string& entry) const {
    std::string text = ReadFile(dir_ + "/" + entry + "/s_sum.jvl");
    ExpectStrictJson(text);
    JsonTree doc(zv_json_decode(text.c_str()));
    if (!doc) return -1;
    int i = 0;
    for (JsonNode* c = zv_json_first_child(doc.get()); c; c = c->next) {
      if (++i == 19) return static_cast<int>(c->number_);
    }
    return -1;
  }
  // What the worker holds for its summaries, fed one collection at a time
  // as the worker feeds it (its processes updated first).
  struct Collections {
    HeapSegment heap{256 * 1024};
    ProcTree tree{&heap.seg};
    PolledProcessManager manager;
    DataSummary summary;
    Collections() { summary.collect = Sample; }
    void Next() {
      manager.add_new_pids(tree, RealWallMs());
      manager.update_all(tree);
      summary.run(FakeClock::MonoMs(), tree, manager);
    }
  };
  std::string root_, dir_;
  std::vector<char> saved_;
  uint32_t saved_periods_[2] = {};
  int32_t saved_upload_ = 0;
};

// Summary period 60 s, collection period 20 s, started at 12:00:07: the run
// at :20 only initialises, :40 folds, 12:01:00 writes the first directory
// (count 3), every later minute one with count 4. A process first seen at
// 12:01:40 has count 2 at 12:02:00; one that exits at 12:01:35 is reported
// once, as exited.
TEST_F(DataSummaryTest, OneDirectoryPerPeriodOnTheMinuteWithTheCountsOfItsSamples) {
  Collections collections;
  LetTheStartSecondPass();  // this process is found at the first collection
  std::unique_ptr<Child> late;
  std::map<std::string, std::map<uint64_t, Row>> procsums;

  FakeClock::Advance(13000);  // 12:00:20
  for (int step = 0; step < 8; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (step == 4) {  // before 12:01:40
      late = std::make_unique<Child>();
      LetTheStartSecondPass();
    }
    collections.Next();
    FakeClock::Advance(20000);
  }
  const std::vector<std::string> dirs = Published();
  ASSERT_EQ(dirs.size(), 2u);  // 12:01:00, 12:02:00 (12:03:00 is the next)
  EXPECT_EQ(dirs[0].substr(0, 29), "brivex-2024-03-01-H12-M01-S00");
  EXPECT_EQ(dirs[1].substr(0, 29), "brivex-2024-03-01-H12-M02-S00");
  for (const std::string& d : dirs) {
    EXPECT_EQ(Files(d), (std::vector<std::string>{"procsums.gz", "s_sum.jvl"}));
    const std::string text = Gunzip(dir_ + "/" + d + "/procsums.gz");
    ExpectStrictJson(text);
    procsums[d] = Rows(text);
  }
  EXPECT_EQ(SystemCount(dirs[0]), 3);
  EXPECT_EQ(SystemCount(dirs[1]), 4);
  auto& first = procsums[dirs[0]];
  auto& second = procsums[dirs[1]];
  // This process is first seen at 12:00:40 (the run at :20 only initialises).
  EXPECT_EQ(first[getpid()].count, 2);
  EXPECT_EQ(second[getpid()].count, 4);
  ASSERT_GT(late->pid(), 0);
  EXPECT_EQ(first.count(late->pid()), 0u);
  EXPECT_EQ(second[late->pid()].count, 2);
  EXPECT_EQ(second[late->pid()].status, "Running");
}

TEST_F(DataSummaryTest, ExitedProcessIsReportedOnceAsExited) {
  Collections collections;
  Child child;
  const pid_t pid = child.pid();
  ASSERT_GT(pid, 0);
  LetTheStartSecondPass();
  FakeClock::Advance(13000);  // 12:00:20
  std::vector<std::string> seen;
  for (int step = 0; step < 8; ++step) {
    if (step == 4) child.stop();  // before 12:01:40
    collections.Next();
    FakeClock::Advance(20000);
  }
  const std::vector<std::string> dirs = Published();
  ASSERT_EQ(dirs.size(), 2u);
  auto first = Rows(Gunzip(dir_ + "/" + dirs[0] + "/procsums.gz"));
  auto second = Rows(Gunzip(dir_ + "/" + dirs[1] + "/procsums.gz"));
  EXPECT_EQ(first[pid].count, 2);  // first seen at 12:00:40
  EXPECT_EQ(first[pid].status, "Running");
  EXPECT_EQ(second[pid].count, 3);  // 12:01:00, :20, :40
  EXPECT_EQ(second[pid].status, "Exited");
  // Not carried into the next period.
  for (const auto& e : collections.summary.processes.table) {
    EXPECT_NE(e.first.first, static_cast<uint32_t>(pid));
  }
}

// CPU ticks (user + system) of this process.
long long OwnTicks() {
  const std::string text = ReadFile("/proc/self/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; in >> field;) f.push_back(field);
  return f.size() > 12 ? std::stoll(f[11]) + std::stoll(f[12]) : -1;
}

// The processes known without the intercept library are read again at every
// collection of the period: this process, busy between the collections,
// carries its CPU time and working set into its summary.
TEST_F(DataSummaryTest, NonInterceptedProcessCarriesItsFiguresIntoItsSummary) {
  Collections collections;
  LetTheStartSecondPass();
  FakeClock::Advance(13000);  // 12:00:20
  for (int step = 0; step < 3; ++step) {  // :20 initialises, :40 folds, 12:01:00 writes
    collections.Next();
    const long long start = OwnTicks();
    ASSERT_GE(start, 0);
    while (OwnTicks() < start + 2) {  // busy for two ticks
    }
    FakeClock::Advance(20000);
  }
  const std::vector<std::string> dirs = Published();
  ASSERT_EQ(dirs.size(), 1u);
  auto rows = Rows(Gunzip(dir_ + "/" + dirs[0] + "/procsums.gz"));
  ASSERT_EQ(rows.count(getpid()), 1u);
  const Row& own = rows[getpid()];
  EXPECT_EQ(own.count, 2);
  EXPECT_EQ(own.status, "Running");
  EXPECT_GT(own.cpu, 0u);
  EXPECT_GT(own.working_set, 0u);
}

TEST_F(DataSummaryTest, WallClockStepMovesTheBoundaryToTheNextMultipleAndLogs) {
  HeapSegment heap(256 * 1024);
  ProcTree tree(&heap.seg);
  PolledProcessManager manager;
  DataSummary summary;
  summary.collect = Sample;
  FakeClock::Advance(13000);  // 12:00:20
  summary.run(FakeClock::MonoMs(), tree, manager);
  const uint64_t boundary = summary.next_summary_ms;
  EXPECT_EQ(boundary, FakeClock::MonoMs() + 40000);  // 12:01:00
  FakeClock::Advance(20000);
  FakeClock::wall_ns += 30ULL * 1000000000ULL;  // 12:01:10 where 12:00:40 was due
  LogCapture log;
  summary.run(FakeClock::MonoMs(), tree, manager);
  EXPECT_EQ(log.count("wall clock stepped: summary boundary 30000 ms off the period"), 1);
  EXPECT_EQ(summary.next_summary_ms, FakeClock::MonoMs() + 50000);  // 12:02:00 on the new clock
  // The old boundary passes without a directory; the new one writes it.
  FakeClock::Advance(20000);
  summary.run(FakeClock::MonoMs(), tree, manager);
  EXPECT_TRUE(Published().empty());
  FakeClock::Advance(30000);
  summary.run(FakeClock::MonoMs(), tree, manager);
  ASSERT_EQ(Published().size(), 1u);
  EXPECT_EQ(Published()[0].substr(0, 29), "brivex-2024-03-01-H12-M02-S00");
  EXPECT_EQ(SystemCount(Published()[0]), 4);
  // No step: no line.
  LogCapture quiet;
  FakeClock::Advance(20000);
  summary.run(FakeClock::MonoMs(), tree, manager);
  EXPECT_EQ(quiet.count("wall clock stepped"), 0);
}

TEST_F(DataSummaryTest, ConfigurationChangesAndTheFirstRun) {
  HeapSegment heap(256 * 1024);
  ProcTree tree(&heap.seg);
  PolledProcessManager manager;
  DataSummary summary;
  summary.collect = Sample;
  FakeClock::Advance(13000);  // 12:00:20
  LogCapture log;
  EXPECT_FALSE(summary._handle_config_change(FakeClock::MonoMs()));  // initialises only
  EXPECT_EQ(log.count("SummaryPeriod changed"), 1);
  EXPECT_EQ(summary.system.count, 1u);
  EXPECT_TRUE(summary._handle_config_change(FakeClock::MonoMs()));
  // A longer period seen before the boundary moves it.
  zv_config.summary_period_ms = 120000;
  EXPECT_TRUE(summary._handle_config_change(FakeClock::MonoMs()));
  EXPECT_EQ(summary.next_summary_ms, FakeClock::MonoMs() + 100000);  // 12:02:00
  // Summaries off.
  zv_config.summary_period_ms = 0;
  EXPECT_FALSE(summary._handle_config_change(FakeClock::MonoMs()));
  EXPECT_EQ(log.count("do nothing"), 1);
}

// With a summary period the worker's collections fold into the summary: no
// per-period directory, one summary directory per boundary.
TEST_F(DataSummaryTest, WorkerWithASummaryPeriodWritesOnlySummaryDirectories) {
  DataCollectorThread worker;
  worker.summary().collect = Sample;
  FakeClock::Advance(13000);  // 12:00:20
  for (int step = 0; step < 12; ++step) {  // every 5 s up to 12:01:15
    worker.run_step();
    FakeClock::Advance(5000);
  }
  const std::vector<std::string> dirs = Published();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].substr(0, 29), "brivex-2024-03-01-H12-M01-S00");
  EXPECT_EQ(Files(dirs[0]), (std::vector<std::string>{"procsums.gz", "s_sum.jvl"}));
  EXPECT_EQ(SystemCount(dirs[0]), 3);
}

// The results waiting in the polled-data store go into the summary directory
// beside its main file, and leave the store.
TEST_F(DataSummaryTest, PolledResultsOfTheStoreSitBesideTheSummary) {
  pd_results_cleanup();
  DataSummary s;
  SystemSnapshot a, b, last;
  Sample(a);
  Sample(b);
  Sample(last);
  s.system.init(a, 0);
  s.system.update(b);
  const struct timeval at {1709294405, 42};
  ASSERT_TRUE(pd_results_process("echo42", 0, "hi-42\n", 0, &at, 0, nullptr, false));
  ASSERT_TRUE(pd_results_process("exit3", 0, "", 3, &at, 0, nullptr, false));
  ASSERT_TRUE(s._write_directory(last, 60000));
  EXPECT_EQ(pd_results_count(), 0u);
  const std::vector<std::string> dirs = Published();
  ASSERT_EQ(dirs.size(), 1u);
  const std::string text = ReadFile(dir_ + "/" + dirs[0] + "/polled_data");
  ExpectStrictJson(text);
  JsonTree root(zv_json_decode(text.c_str()));
  ASSERT_TRUE(root) << text;
  std::map<std::string, std::pair<std::string, double>> seen;
  for (JsonNode* r = zv_json_first_child(root.get()); r; r = r->next) {
    JsonNode* name = zv_json_first_child(r)->next;
    ASSERT_TRUE(name && name->next && name->next->next) << text;
    seen[name->string_] = {name->next->string_, name->next->next->number_};
  }
  const std::map<std::string, std::pair<std::string, double>> want = {
      {"echo42", {"hi-42\n", 0}}, {"exit3", {"", 3}}};
  EXPECT_EQ(seen, want) << text;
  pd_results_cleanup();
}

// A directory whose main file could not be written is not published, and
// nothing of it is left behind; the polled results wait in the store for the
// next one.
TEST_F(DataSummaryTest, DirectoryWithoutItsMainFileIsNotPublished) {
  static DataSummary* summary;
  DataSummary s;
  s.collect = Sample;
  SystemSnapshot a, b;
  Sample(a);
  Sample(b);
  s.system.init(a, 0);
  s.system.update(b);
  summary = &s;
  static std::string dir;
  dir = dir_;
  const int result = OnFullFileSystem(dir_, [] {
    SystemSnapshot last;
    Sample(last);
    LogCapture log;
    pd_results_cleanup();
    const struct timeval at {1709294405, 42};
    if (!pd_results_process("echo42", 0, "hi-42\n", 0, &at, 0, nullptr, false)) return 4;
    if (summary->_write_directory(last, 60000)) return 1;
    if (log.count("not published: no system summary in it") != 1) return 2;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().find("brivex-") != std::string::npos) return 3;
    }
    if (pd_results_count() != 1) return 5;
    return 0;
  });
  if (result == -1) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result, 0);
}

// A procsums that would make the upload larger than MaxUploadSize keeps the
// busiest processes, in the same format, within the limit.
TEST_F(DataSummaryTest, ProcsumsAboveMaxUploadSizeKeepsTheBusiestWithinIt) {
  zv_config.max_upload_size = 30000;
  DataSummary s;
  SystemSnapshot a, b;
  Sample(a);
  Sample(b);
  s.system.init(a, 0);
  s.system.update(b);
  unsigned seed = 7;
  for (uint32_t pid = 1; pid <= 2000; ++pid) {
    ProcessSnapshot p;
    p.pid = pid;
    p.create_time = 1;
    for (int i = 0; i < 40; ++i) p.command_line += static_cast<char>('a' + rand_r(&seed) % 26);
    p.name = p.command_line.substr(0, 12);
    _process_summary_map_update(s.processes, p, 0);
    p.user_time = pid * 1000;  // busier with the pid
    _process_summary_map_update(s.processes, p, 60000);
  }
  LogCapture log;
  SystemSnapshot last;
  Sample(last);
  ASSERT_TRUE(s._write_directory(last, 60000));
  const std::vector<std::string> dirs = Published();
  ASSERT_EQ(dirs.size(), 1u);
  const std::string entry = dir_ + "/" + dirs[0];
  const uint64_t total = fs::file_size(entry + "/procsums.gz") + fs::file_size(entry + "/s_sum.jvl");
  EXPECT_LE(total, 30000u - 4096u);
  const std::string text = Gunzip(entry + "/procsums.gz");
  ExpectStrictJson(text);
  const auto rows = Rows(text);
  ASSERT_GT(rows.size(), 100u);
  ASSERT_LT(rows.size(), 2000u);
  EXPECT_EQ(log.count("cut to " + std::to_string(rows.size()) + " of 2000 process summaries to stay "
                      "within MaxUploadSize 30000"),
            1);
  // The busiest: every pid above the smallest kept one is kept.
  EXPECT_EQ(rows.begin()->first + rows.size() - 1, 2000u);
}

}  // namespace
