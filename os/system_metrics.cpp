#include "os/system_metrics.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/logging.h"
#include "base/time_utils.h"
#include "os/os.h"
#include "os/proc_info.h"
#include "os/procfs_reader.h"

namespace {

constexpr size_t kPathSize = 4096;

// Reads a file of the procfs root into the thread's text buffer.
bool _read_proc(const char* name, std::string* text) {
  thread_local char path[kPathSize];
  return zv_os_proc_path(path, sizeof path, "/%s", name) && zv_os_read_whole_file(path, text);
}

// The first number of a meminfo value ("25273004 kB").
bool _meminfo_kib(std::string_view text, std::string_view key, uint64_t* kib) {
  std::string_view value;
  if (!zv_os_find_key(text, key, &value)) return false;
  FieldTokenizer words(value);
  return words.next_u64(kib);
}

std::atomic<bool> g_have_sample{false};
std::atomic<uint32_t> g_qdepth{0};

}  // namespace

bool zv_os_populate_cpus(OsCpuTimes& cpus) {
  std::string text;
  if (!_read_proc("stat", &text)) return false;
  const uint64_t us = static_cast<uint64_t>(zv_get_ticks());
  std::string_view rest(text), line;
  int index = 0;
  while (zv_os_next_line(&rest, &line)) {
    // "cpuN user nice system idle iowait irq softirq steal ..."; the first
    // line ("cpu ") is the sum and is not a processor.
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    FieldTokenizer words(line);
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    if (!words.skip(1) || !words.next_u64(&user) || !words.next_u64(&nice) ||
        !words.next_u64(&system) || !words.next_u64(&idle)) {
      continue;
    }
    // Older kernels end the line before irq and softirq.
    if (words.next_u64(&iowait) && words.next_u64(&irq)) {
      if (!words.next_u64(&softirq)) softirq = 0;
    }
    OsProcessorTimes cpu;
    char name[32];
    snprintf(name, sizeof name, "Processor%d", index++);
    cpu.name = name;
    cpu.user_time = (user + nice) * us;
    cpu.kernel_time = (system + irq + softirq) * us;
    cpu.idle_time = idle * us;
    cpus.kernel_time += cpu.kernel_time;
    cpus.user_time += cpu.user_time;
    cpus.idle_time += cpu.idle_time;
    cpus.processors.push_back(std::move(cpu));
  }
  return true;
}

uint64_t zv_os_memoryUsed() {
  std::string text;
  uint64_t total = 0, available = 0;
  if (!_read_proc("meminfo", &text) || !_meminfo_kib(text, "MemTotal:", &total) ||
      !_meminfo_kib(text, "MemAvailable:", &available) || available > total) {
    return 0;
  }
  return (total - available) * 1024;
}

uint64_t zv_os_get_swap(bool total) {
  std::string text;
  if (!_read_proc("swaps", &text)) return 0;
  std::string_view rest(text), line;
  zv_os_next_line(&rest, &line);  // "Filename Type Size Used Priority"
  uint64_t size_sum = 0, used_sum = 0;
  while (zv_os_next_line(&rest, &line)) {
    FieldTokenizer words(line);
    uint64_t size = 0, used = 0;
    if (!words.skip(2) || !words.next_u64(&size) || !words.next_u64(&used)) continue;
    size_sum += size;
    used_sum += used;
  }
  return total ? size_sum : used_sum;
}

void zv_os_monitor_kstats() {
  thread_local std::string text;
  std::string_view value;
  uint64_t running = 0;
  if (!_read_proc("stat", &text) || !zv_os_find_key(text, "procs_running ", &value) ||
      !zv_os_parse_u64(value, &running)) {
    return;
  }
  // The sampler itself is running while it reads the counter.
  uint32_t depth = running > 0 ? static_cast<uint32_t>(running - 1) : 0;
  if (g_have_sample.exchange(true)) g_qdepth.store(depth);
}

uint32_t zv_os_get_processorqdepth() { return g_qdepth.load(); }

void zv_os_reset_kstats() {
  g_have_sample.store(false);
  g_qdepth.store(0);
}

void zv_os_get_sysinfo(sysprocinfo* info) {
  if (!info) return;
  memset(info, 0, sizeof *info);
  std::string text;
  if (_read_proc("loadavg", &text)) {
    FieldTokenizer words(text);
    std::string_view first;
    if (words.next(&first)) {
      size_t len = first.size() < sizeof info->load_average - 1 ? first.size()
                                                                : sizeof info->load_average - 1;
      memcpy(info->load_average, first.data(), len);
      info->load_average[len] = '\0';
    }
  }
  // The counts report threads and major faults: the stat line holds both.
  thread_local std::vector<uint32_t> pids;
  if (!zv_os_list_pids(&pids)) {
    zv_perror("opendir");
    return;
  }
  for (uint32_t pid : pids) {
    if (pid > INT32_MAX) continue;
    proc_stat record;
    memset(&record, 0, sizeof record);
    if (!zv_os_read_stat(static_cast<int>(pid), 0, &record)) continue;
    info->process_count += 1;
    info->thread_count += static_cast<int32_t>(record.num_threads);
    info->major_faults += record.major_faults;
  }
}

uint64_t zv_os_get_uptime() {
  std::string text;
  if (!_read_proc("uptime", &text)) return 0;
  FieldTokenizer words(text);
  std::string_view first;
  if (!words.next(&first)) return 0;
  first = first.substr(0, first.find('.'));
  uint64_t seconds = 0;
  return zv_os_parse_u64(first, &seconds) ? seconds : 0;
}

int zv_os_get_clockfreq() {
  std::string text;
  if (!_read_proc("cpuinfo", &text)) return 1;
  // The first block of cpuinfo describes processor 0.
  std::string_view first(text);
  size_t end = first.find("\n\n");
  if (end != std::string_view::npos) first = first.substr(0, end);
  std::string_view value;
  if (!zv_os_find_key(first, "cpu MHz", &value)) return 1;
  value = value.substr(0, value.find('.'));
  uint64_t mhz = 0;
  if (!zv_os_parse_u64(value, &mhz) || mhz == 0 || mhz > INT32_MAX) return 1;
  return static_cast<int>(mhz);
}

bool zv_os_get_cpu_description(int index, char* vendor, size_t vendor_size, char* brand,
                               size_t brand_size) {
  if (vendor_size == 0 || brand_size == 0) return false;
  vendor[0] = brand[0] = '\0';
  std::string text;
  if (!_read_proc("cpuinfo", &text)) return false;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find("\n\n");
    std::string_view block = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    std::string_view value;
    uint64_t number = 0;
    if (!zv_os_find_key(block, "processor", &value) || !zv_os_parse_u64(value, &number) ||
        number != static_cast<uint64_t>(index)) {
      continue;
    }
    if (zv_os_find_key(block, "vendor_id", &value)) {
      snprintf(vendor, vendor_size, "%.*s", static_cast<int>(value.size()), value.data());
    }
    if (zv_os_find_key(block, "model name", &value)) {
      snprintf(brand, brand_size, "%.*s", static_cast<int>(value.size()), value.data());
    }
    return true;
  }
  return false;
}

bool zv_os_has_constant_tsc() {
  std::string text;
  if (!_read_proc("cpuinfo", &text)) return false;
  std::string_view rest(text), line;
  while (zv_os_next_line(&rest, &line)) {
    if (line.substr(0, 5) != "flags") continue;
    FieldTokenizer words(line);
    std::string_view word;
    while (words.next(&word)) {
      if (word == "constant_tsc") return true;
    }
  }
  return false;
}

bool zv_os_tsc_rate_good(uint64_t ticks, uint64_t ns, uint64_t mhz) {
  if (ns == 0 || mhz == 0) return false;
  // In thousandths of a tick: mhz ticks per microsecond is mhz / 1000 per
  // nanosecond. 128 bits, so that no count or interval overflows.
  using u128 = unsigned __int128;
  const u128 counted = static_cast<u128>(ticks) * 1000;
  const u128 expected = static_cast<u128>(ns) * mhz;
  const u128 off = counted > expected ? counted - expected : expected - counted;
  return off * 1000 <= expected * kZvTscTolerancePerMille;
}

bool zv_os_tsc_readings_good(const ZvTscReading* readings, int count, uint64_t mhz) {
  if (count < 2) return false;
  for (int i = 1; i < count; ++i) {
    const ZvTscReading& a = readings[i - 1];
    const ZvTscReading& b = readings[i];
    if (b.ticks < a.ticks || b.ns < a.ns) return false;
    if (!zv_os_tsc_rate_good(b.ticks - a.ticks, b.ns - a.ns, mhz)) return false;
  }
  return true;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)

uint64_t _monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// The counter between two clock readings, timed at their middle. A pair
// wider than a few microseconds was interrupted: it is taken again, and the
// narrowest of a few attempts is kept.
ZvTscReading _read_tsc() {
  constexpr uint64_t kNarrowNs = 5000;
  ZvTscReading best = {0, 0};
  uint64_t best_width = UINT64_MAX;
  for (int attempt = 0; attempt < 8 && best_width > kNarrowNs; ++attempt) {
    const uint64_t before = _monotonic_ns();
    const uint64_t ticks = __rdtsc();
    const uint64_t after = _monotonic_ns();
    if (after - before < best_width) {
      best_width = after - before;
      best = {ticks, before + best_width / 2};
    }
  }
  return best;
}

void _pause_between_readings() {
  struct timespec pause = {0, static_cast<long>(kZvTscIntervalNs)};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// One reading on each online processor that the agent may be bound to, in
// the order of their ids; two on a host with one.
bool _tsc_good_on_every_processor() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t old_set;
  CPU_ZERO(&old_set);
  const bool had_binding = sched_getaffinity(0, sizeof old_set, &old_set) == 0;
  std::vector<ZvTscReading> readings;
  readings.reserve(online > 0 ? static_cast<size_t>(online) + 1 : 2);
  long bound = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && bound < online; ++cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // An offline processor, or one outside the agent's cpuset, is skipped.
    if (sched_setaffinity(0, sizeof one, &one) != 0) continue;
    ++bound;
    if (!readings.empty()) _pause_between_readings();
    readings.push_back(_read_tsc());
  }
  if (readings.size() < 2) {
    _pause_between_readings();
    readings.push_back(_read_tsc());
  }
  if (had_binding) sched_setaffinity(0, sizeof old_set, &old_set);
  return zv_os_tsc_readings_good(readings.data(), static_cast<int>(readings.size()),
                                 static_cast<uint64_t>(zv_os_get_clockfreq()));
}

#else

// No time-stamp counter to read on this processor architecture.
bool _tsc_good_on_every_processor() { return false; }

#endif

}  // namespace

int zv_os_check_tsc_value(ZvTscNoGoodSetter set_no_good) {
  const bool good = zv_os_has_constant_tsc() && _tsc_good_on_every_processor();
  const bool no_good = !good;
  if (set_no_good) set_no_good(no_good);
  return no_good ? 1 : 0;
}

uint64_t zv_os_statfs(const char* path) {
  if (!path) return 0;
  struct statvfs fs;
  if (statvfs(path, &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_bsize) * static_cast<uint64_t>(fs.f_bavail) / 1024;
}

char* zv_os_ctime_r(const time_t* time, char* buffer) {
  if (!time || !buffer) return nullptr;
  return ctime_r(time, buffer);
}
