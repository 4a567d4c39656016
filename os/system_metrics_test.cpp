#include "os/system_metrics.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "base/time_utils.h"
#include "os/os_test_util.h"

namespace {

class BasicHost : public ::testing::Test {
 protected:
  BasicHost() : roots_(fixture_dir("basic") + "/proc", fixture_dir("basic") + "/sys") {}
  ScopedRoots roots_;
};

TEST_F(BasicHost, ProcessorTimesInMicrosecondsAndTheirSums) {
  ASSERT_EQ(zv_get_ticks(), 10000) << "fixture values assume 100 ticks a second";
  OsCpuTimes cpus;
  ASSERT_TRUE(zv_os_populate_cpus(cpus));
  ASSERT_EQ(cpus.processors.size(), 2u);  // the "cpu" sum line is not a processor
  const OsProcessorTimes& p0 = cpus.processors[0];
  EXPECT_EQ(p0.name, "Processor0");
  EXPECT_EQ(p0.idle_time, 2500000u);   // 250 idle ticks
  EXPECT_EQ(p0.user_time, 1500000u);   // user 100 + nice 50
  EXPECT_EQ(p0.kernel_time, 350000u);  // system 30 + irq 2 + softirq 3; iowait, steal unused
  EXPECT_EQ(cpus.processors[1].name, "Processor1");
  EXPECT_EQ(cpus.idle_time, (250u + 50000u) * 10000u);
  EXPECT_EQ(cpus.user_time, (150u + 15150u) * 10000u);
  EXPECT_EQ(cpus.kernel_time, (35u + 3525u) * 10000u);
}

TEST_F(BasicHost, MemorySwapLoadUptimeClock) {
  EXPECT_EQ(zv_os_memoryUsed(), 750000ull * 1024);
  EXPECT_EQ(zv_os_get_swap(true), 2097148u + 1048580u);
  EXPECT_EQ(zv_os_get_swap(false), 1048576u);
  EXPECT_EQ(zv_os_get_uptime(), 12345u);
  EXPECT_EQ(zv_os_get_clockfreq(), 2596);  // processor 0, truncated
  EXPECT_TRUE(zv_os_has_constant_tsc());
}

TEST_F(BasicHost, SysinfoCountsReadableProcesses) {
  sysprocinfo info;
  memset(&info, 0x5a, sizeof info);
  zv_os_get_sysinfo(&info);
  EXPECT_STREQ(info.load_average, "0.52");
  // 1, 100, 300 and 400 read; 200's stat line is cut short; "self" and
  // "sys" are not processes.
  EXPECT_EQ(info.process_count, 4);
  EXPECT_EQ(info.thread_count, 1 + 2 + 1 + 1);
  EXPECT_EQ(info.major_faults, 80u + 56u);
}

// The count scan reports threads and major faults, which the stat line
// holds: it opens no other file of a process.
TEST(Sysinfo, CountScanOpensOnlyTheStatLines) {
  TempTree tree;
  std::filesystem::copy(fixture_dir("basic") + "/proc", tree.path(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::copy_symlinks);
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::map<int, std::string> watched;
  for (const char* pid : {"1", "100", "200", "300", "400"}) {
    int w = inotify_add_watch(fd, (tree.path() + "/" + pid).c_str(), IN_OPEN);
    ASSERT_GE(w, 0);
    watched[w] = pid;
  }
  sysprocinfo info;
  {
    ScopedRoots roots(tree.path(), tree.path());
    zv_os_get_sysinfo(&info);
  }
  EXPECT_EQ(info.process_count, 4);
  std::multiset<std::string> opened;
  alignas(struct inotify_event) char buffer[8192];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(buffer + at);
      if (e->len) opened.insert(watched[e->wd] + "/" + e->name);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
  close(fd);
  EXPECT_EQ(opened, (std::multiset<std::string>{"1/stat", "100/stat", "200/stat", "300/stat",
                                                "400/stat"}));
}

TEST_F(BasicHost, QueueDepthFromTheSecondSampleOn) {
  zv_os_reset_kstats();
  EXPECT_EQ(zv_os_get_processorqdepth(), 0u);
  zv_os_monitor_kstats();
  EXPECT_EQ(zv_os_get_processorqdepth(), 0u);  // one sample
  zv_os_monitor_kstats();
  EXPECT_EQ(zv_os_get_processorqdepth(), 2u);  // procs_running 3, less the sampler
  zv_os_reset_kstats();
}

TEST(SystemMetrics, SwaplessHostAndMissingFilesAnswerZero) {
  std::string base = fixture_dir("swapless");
  ScopedRoots roots(base + "/proc", base + "/sys");
  EXPECT_EQ(zv_os_get_swap(true), 0u);
  EXPECT_EQ(zv_os_get_swap(false), 0u);
  EXPECT_EQ(zv_os_memoryUsed(), 500000ull * 1024);
  // No stat, uptime, cpuinfo or loadavg in this tree.
  OsCpuTimes cpus;
  cpus.kernel_time = 7;
  EXPECT_FALSE(zv_os_populate_cpus(cpus));
  EXPECT_EQ(cpus.kernel_time, 7u);
  EXPECT_TRUE(cpus.processors.empty());
  EXPECT_EQ(zv_os_get_uptime(), 0u);
  EXPECT_EQ(zv_os_get_clockfreq(), 1);
  sysprocinfo info;
  zv_os_get_sysinfo(&info);
  EXPECT_STREQ(info.load_average, "");
  EXPECT_EQ(info.process_count, 0);
}

TEST(SystemMetrics, TscTicksAgreeWithTheClockRateTimesTheElapsedTime) {
  const struct {
    uint64_t ticks, ns, mhz;
    bool good;
  } cases[] = {
      {5192000, 2000000, 2596, true},   // 2 ms at 2596 MHz, exact
      {5191700, 2000000, 2596, true},   // a few hundred ticks short
      {5243920, 2000000, 2596, true},   // 1% over, the edge
      {5243921, 2000000, 2596, false},  // just past it
      {5140080, 2000000, 2596, true},   // 1% under, the edge
      {5140079, 2000000, 2596, false},
      {2596000, 2000000, 2596, false},  // half the rate (a scaled clock)
      {3000000, 1000000, 3000, true},   // 1 ms at 3 GHz
      {2600000, 1000000, 3000, false},  // the counter of a 2.6 GHz clock
      {0, 2000000, 2596, false},        // a counter that did not move
      {5192000, 0, 2596, false},        // no elapsed time
      {5192000, 2000000, 0, false},     // no clock rate
      // A minute at 5 GHz: the products do not overflow.
      {300000000000ULL, 60000000000ULL, 5000, true},
      {UINT64_MAX, 60000000000ULL, 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ticks << " ticks in " << c.ns << " ns at " << c.mhz);
    EXPECT_EQ(zv_os_tsc_rate_good(c.ticks, c.ns, c.mhz), c.good);
  }
}

TEST(SystemMetrics, TscReadingsJudgedStepByStep) {
  // Readings on three processors 2 ms apart at 1000 MHz.
  const struct {
    const char* what;
    ZvTscReading readings[3];
    int count;
    bool good;
  } cases[] = {
      {"in step", {{1000, 100}, {2001000, 2000100}, {4000500, 4000100}}, 3, true},
      {"one reading", {{1000, 100}, {0, 0}, {0, 0}}, 1, false},
      {"second processor behind", {{1000, 100}, {1500000, 2000100}, {4000500, 4000100}}, 3, false},
      {"third processor behind the second",
       {{1000, 100}, {2001000, 2000100}, {2000000, 4000100}},
       3,
       false},
      {"clock going back", {{1000, 2000100}, {2001000, 100}, {4000500, 4000100}}, 3, false},
      {"last step too fast", {{1000, 100}, {2001000, 2000100}, {4100000, 4000100}}, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zv_os_tsc_readings_good(c.readings, c.count, 1000), c.good);
  }
}

bool g_no_good = false;
int g_set_calls = 0;
void record_no_good(bool no_good) {
  g_no_good = no_good;
  ++g_set_calls;
}

TEST(SystemMetrics, WithoutConstantTscTheFeatureIsSetAndNoProcessorBound) {
  TempTree tree;
  tree.write("proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 3000.0\nflags\t\t: fpu tsc msr\n\n");
  ScopedRoots roots(tree.path() + "/proc", tree.path() + "/sys");
  cpu_set_t before, after;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  g_set_calls = 0;
  EXPECT_EQ(zv_os_check_tsc_value(record_no_good), 1);
  EXPECT_EQ(g_set_calls, 1);
  EXPECT_TRUE(g_no_good);
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(SystemMetrics, TscCheckOnThisHostRestoresTheBinding) {
  cpu_set_t before, after;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  g_set_calls = 0;
  int no_good = zv_os_check_tsc_value(record_no_good);
  EXPECT_EQ(g_set_calls, 1);
  EXPECT_EQ(g_no_good, no_good == 1);
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
  EXPECT_EQ(zv_os_check_tsc_value(nullptr), no_good);  // without a setter, the same verdict
  EXPECT_EQ(g_set_calls, 1);
}

TEST(SystemMetrics, StatfsAndCtime) {
  EXPECT_GT(zv_os_statfs("/"), 0u);
  EXPECT_EQ(zv_os_statfs("/no/such/path/anywhere"), 0u);
  EXPECT_EQ(zv_os_statfs(nullptr), 0u);
  time_t t = 0;
  char buffer[26];
  ASSERT_NE(zv_os_ctime_r(&t, buffer), nullptr);
  EXPECT_NE(strstr(buffer, "1970"), nullptr);
}

}  // namespace

TEST(SystemMetrics, ProcessorDescriptionsComeFromTheirOwnCpuinfoBlock) {
  TempTree tree;
  tree.write("proc/cpuinfo",
             "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
             "model name\t: Intel(R) Xeon(R) CPU @ 2.60GHz\n\n"
             "processor\t: 1\nvendor_id\t: AuthenticAMD\n\n"
             "processor\t: 2\nmodel name\t: " +
                 std::string(400, 'x') + "\n\n");
  ScopedRoots roots(tree.path() + "/proc", tree.path() + "/sys");
  const struct {
    int index;
    bool found;
    std::string vendor, brand;
  } cases[] = {
      {0, true, "GenuineIntel", "Intel(R) Xeon(R) CPU @ 2.60GHz"},
      {1, true, "AuthenticAMD", ""},
      {2, true, "", std::string(259, 'x')},
      {3, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    char vendor[260] = "stale", brand[260] = "stale";
    EXPECT_EQ(zv_os_get_cpu_description(c.index, vendor, sizeof vendor, brand, sizeof brand),
              c.found);
    EXPECT_EQ(vendor, c.vendor);
    EXPECT_EQ(brand, c.brand);
  }
}
