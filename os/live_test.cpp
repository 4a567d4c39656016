// The live readings against what Linux's own tools report on this host at
// the same time.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "os/disks.h"
#include "os/net_if.h"
#include "os/os_test_util.h"
#include "os/proc_info.h"
#include "os/procfs_reader.h"
#include "os/system_metrics.h"
#include "util/fd.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LiveSystem, ProcessorCountMatchesTheOnlineProcessors) {
  // The agent counts every online processor of the host; nproc would answer
  // the test's affinity mask (taskset -c 0,1 gives 2 on any host).
  OsCpuTimes cpus;
  ASSERT_TRUE(zv_os_populate_cpus(cpus));
  EXPECT_EQ(cpus.processors.size(), std::stoul(run_command("getconf _NPROCESSORS_ONLN")));
  EXPECT_GT(cpus.idle_time + cpus.user_time + cpus.kernel_time, 0u);
}

std::string first_line_of(const char* path) {
  std::string text;
  if (!zv_os_read_whole_file(path, &text)) return "";
  return text.substr(0, text.find('\n'));
}

TEST(LiveSystem, TscCheckIsGoodWhereTheKernelTimesWithTheCounter) {
  // Where the kernel keeps time with a constant, never-stopping counter and
  // cpuinfo's "cpu MHz" is the rate the kernel calibrated for it (no
  // frequency driver, no APERF/MPERF readings), the counter is good.
  std::string flags;
  for (const std::string& line : lines_of(run_command("grep -m1 '^flags' /proc/cpuinfo"))) {
    flags = " " + line + " ";
  }
  bool counter_clock =
      first_line_of("/sys/devices/system/clocksource/clocksource0/current_clocksource") == "tsc";
  bool fixed_rate = access("/sys/devices/system/cpu/cpu0/cpufreq", F_OK) != 0 &&
                    flags.find(" aperfmperf ") == std::string::npos;
  if (flags.find(" constant_tsc ") == std::string::npos ||
      flags.find(" nonstop_tsc ") == std::string::npos || !counter_clock || !fixed_rate) {
    GTEST_SKIP() << "the kernel does not time this host with a counter at the rate cpuinfo shows";
  }
  EXPECT_EQ(zv_os_check_tsc_value(nullptr), 0);
}

TEST(LiveSystem, MemoryUsedMatchesFreeWithin2Percent) {
  // free -b: "Mem: total used free shared buff/cache available". The suite
  // runs beside builds and other tests, so used memory moves between two
  // readings: ours is read before and after free, and a reading that moved
  // too much is taken again.
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint64_t before = zv_os_memoryUsed();
    std::string output = run_command("free -b");
    uint64_t after = zv_os_memoryUsed();
    for (const std::string& line : lines_of(output)) {
      if (line.rfind("Mem:", 0) != 0) continue;
      std::istringstream words(line.substr(4));
      uint64_t total, used, free_bytes, shared, cache, available;
      ASSERT_TRUE(words >> total >> used >> free_bytes >> shared >> cache >> available) << line;
      double theirs = static_cast<double>(total - available);
      double low = static_cast<double>(std::min(before, after)) * 0.98;
      double high = static_cast<double>(std::max(before, after)) * 1.02;
      if (theirs >= low && theirs <= high) return;
      last = line + " (ours " + std::to_string(before) + " and " + std::to_string(after) + ")";
    }
    ASSERT_FALSE(last.empty()) << "no Mem: line from free -b";
  }
  FAIL() << last;
}

TEST(LiveSystem, SwapMatchesProcSwaps) {
  std::istringstream sums(
      run_command("awk 'NR > 1 { s += $3; u += $4 } END { print s + 0, u + 0 }' /proc/swaps"));
  uint64_t size = 0, used = 0;
  ASSERT_TRUE(sums >> size >> used);
  EXPECT_EQ(zv_os_get_swap(true), size);
  EXPECT_NEAR(static_cast<double>(zv_os_get_swap(false)), static_cast<double>(used), 1024.0);
}

TEST(LiveSystem, MountedDiskFileSystemsMatchDf) {
  std::vector<OsDiskSpace> disks;
  zv_os_populate_disks(disks);
  std::map<std::string, const OsDiskSpace*> ours;
  for (const auto& d : disks) ours[d.name] = &d;
  // df -P over the known disk types present on this host (ext4 here, or
  // whatever of the list is mounted).
  std::string command = "df -P";
  for (const char* type : {"ufs", "vxfs", "zfs", "ext2", "ext3", "ext4", "xfs", "btrfs"}) {
    command += std::string(" -t ") + type;
  }
  std::vector<std::string> lines = lines_of(run_command(command + " 2>/dev/null"));
  if (lines.size() <= 1) {
    EXPECT_TRUE(disks.empty()) << "df reports no disk file system but we found " << disks.size();
    return;
  }
  size_t compared = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::istringstream words(lines[i]);
    std::string device, capacity, mount_point;
    uint64_t blocks, used_kib, available_kib;
    ASSERT_TRUE(words >> device >> blocks >> used_kib >> available_kib >> capacity) << lines[i];
    std::getline(words >> std::ws, mount_point);
    SCOPED_TRACE(mount_point);
    auto found = ours.find(mount_point);
    ASSERT_NE(found, ours.end());
    double theirs_mib = static_cast<double>(available_kib) / 1024.0;
    EXPECT_NEAR(static_cast<double>(found->second->value), theirs_mib, 16.0 + theirs_mib * 0.01);
    ++compared;
  }
  EXPECT_GT(compared, 0u);
}

TEST(LiveSystem, InterfacesAndMacAddressesMatchIpLink) {
  // "2: eth0: <...> ... link/ether 02:fc:00:00:00:01 brd ...", or
  // "5: veth0@if4: ...".
  std::map<std::string, std::string> theirs;
  for (const std::string& line : lines_of(run_command("ip -o link"))) {
    size_t first = line.find(": ");
    size_t second = line.find(": ", first + 2);
    ASSERT_NE(second, std::string::npos) << line;
    std::string name = line.substr(first + 2, second - first - 2);
    name = name.substr(0, name.find('@'));
    std::string mac;
    size_t ether = line.find("link/ether ");
    if (ether != std::string::npos) {
      mac = line.substr(ether + 11, 17);
      for (char& c : mac) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    theirs[name] = mac;
  }
  int n = zv_get_if_info(nullptr, 0);
  ASSERT_EQ(n, static_cast<int>(theirs.size()));
  std::vector<ifList> list(static_cast<size_t>(n));
  ASSERT_EQ(zv_get_if_info(list.data(), n), n);
  for (const ifList& e : list) {
    SCOPED_TRACE(e.name);
    auto found = theirs.find(e.name);
    ASSERT_NE(found, theirs.end());
    EXPECT_EQ(std::string(e.physical_address), found->second);
    // A speed file that cannot be read (EINVAL for virtual devices) gives 0.
    char path[512], text[64];
    snprintf(path, sizeof path, "/sys/class/net/%s/speed", e.name);
    if (e.type == 24) {
      EXPECT_EQ(e.speed, 127);
    } else if (zv_os_read_file(path, text, sizeof text) < 0) {
      EXPECT_EQ(e.speed, 0);
    }
  }
}

int count_proc_entries() {
  int count = 0;
  UniqueDir dir(opendir("/proc"));
  while (struct dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') ++count;
  }
  return count;
}

TEST(LiveSystem, ProcessCountMatchesTheEntriesOfProc) {
  // Other work on the host (parallel builds) starts and ends processes
  // while we count: allow some either side.
  int before = count_proc_entries();
  sysprocinfo info;
  zv_os_get_sysinfo(&info);
  int after = count_proc_entries();
  EXPECT_GE(info.process_count, std::min(before, after) - 20);
  EXPECT_LE(info.process_count, std::max(before, after) + 20);
  EXPECT_GE(info.thread_count, info.process_count);
  EXPECT_NE(info.load_average[0], '\0');
  EXPECT_GT(zv_os_get_uptime(), 0u);
}

TEST(LiveSystem, UserAndSystemTimeMatchPsTimes) {
  // The processes with the most processor time make the comparison telling;
  // the first that is still there when we read it is compared.
  std::istringstream top(run_command("ps -e -o pid=,times= --sort=-times | head -5"));
  int pid = 0;
  uint64_t ps_seconds = 0;
  size_t compared = 0;
  while (compared == 0 && top >> pid >> ps_seconds) {
    SCOPED_TRACE(pid);
    proc_stat s;
    memset(&s, 0, sizeof s);
    if (!zv_os_get_proc_stat(pid, &s)) continue;  // exited in between
    uint64_t ours = (s.user_time_us + s.system_time_us) / 1000000;
    std::istringstream again(run_command("ps -o times= -p " + std::to_string(pid)));
    uint64_t ps_after = 0;
    if (!(again >> ps_after)) continue;
    EXPECT_GE(ours, ps_seconds);
    EXPECT_LE(ours, ps_after);
    ++compared;
  }
  EXPECT_EQ(compared, 1u);
}

}  // namespace
