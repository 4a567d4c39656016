// Host-wide measurements: processor times, memory, swap, load, processor
// queue depth, uptime, clock rate, the time-stamp-counter check and free
// space. Sources (under zv_os_proc_root()): stat, meminfo, swaps, loadavg,
// uptime, cpuinfo.
//
// The snapshot records belong to the data layer; the operations here fill
// the plain records below, whose members and units are those of the
// snapshot records (ProcessorSnapshot and the totals of SystemSnapshot), so
// that the data layer copies them member by member.
#ifndef BRIVEX_OS_SYSTEM_METRICS_H
#define BRIVEX_OS_SYSTEM_METRICS_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// One processor's times, microseconds since boot.
struct OsProcessorTimes {
  std::string name;  // "Processor%d", counted from 0 in the order listed
  uint64_t idle_time;
  uint64_t kernel_time;  // system + irq + softirq
  uint64_t user_time;    // user + nice
};

// Every processor and the sums over all of them (microseconds).
struct OsCpuTimes {
  std::vector<OsProcessorTimes> processors;
  uint64_t kernel_time = 0;
  uint64_t user_time = 0;
  uint64_t idle_time = 0;
};

// The process summary of zv_os_get_sysinfo.
struct sysprocinfo {
  char load_average[16];  // one-minute load average as the system prints it
  int32_t process_count;
  int32_t thread_count;
  uint64_t major_faults;
};

// Appends one entry per processor (the "cpuN" lines of stat) and sets the
// totals; each time is ticks x zv_get_ticks() (microseconds per tick).
// False, with cpus untouched, when stat cannot be read.
bool zv_os_populate_cpus(OsCpuTimes& cpus);

// Bytes of physical memory in use: MemTotal - MemAvailable of meminfo; 0
// when meminfo cannot be read.
uint64_t zv_os_memoryUsed();

// KiB of swap (the Size and Used columns of swaps, summed): the total when
// total is true, the used amount otherwise; 0 when swaps cannot be read or
// the host has no swap.
uint64_t zv_os_get_swap(bool total);

// Samples procs_running of stat (call it once a second, from one thread).
// From the second sample on, the processor queue depth is the number of
// runnable threads other than the sampler itself.
void zv_os_monitor_kstats();

// The last computed processor queue depth; 0 until two samples were taken.
// Safe from any thread.
uint32_t zv_os_get_processorqdepth();

// Forgets the samples of zv_os_monitor_kstats (tests).
void zv_os_reset_kstats();

// Clears info, then fills the load average (the first field of loadavg)
// and, over every process of zv_os_list_pids whose stat file can be read
// (zv_os_read_stat: that file alone), the process count, the sum of their
// threads and of their major faults. "opendir" goes through zv_perror when
// the root cannot be listed.
void zv_os_get_sysinfo(sysprocinfo* info);

// Whole seconds since boot (the first field of uptime), 0 on failure.
uint64_t zv_os_get_uptime();

// Clock rate of processor 0 in MHz ("cpu MHz" of the first processor of
// cpuinfo, truncated); 1 when it cannot be read, which the start-up code
// reports as "problem getting the clock frequency".
int zv_os_get_clockfreq();

// Vendor ("vendor_id") and brand ("model name") of processor index, from
// its block of cpuinfo, each cut to fit its buffer; a key the block lacks
// gives an empty text. False when cpuinfo has no block for that processor.
bool zv_os_get_cpu_description(int index, char* vendor, size_t vendor_size, char* brand,
                               size_t brand_size);

// Sets the segment's TSC-No-Good feature; installed by the caller, which
// owns the segment.
using ZvTscNoGoodSetter = void (*)(bool no_good);

// The start-up check of the time-stamp counter: without "constant_tsc" in
// the flags of cpuinfo the counter is not good (and no processor is bound).
// Otherwise the counter is read once on each online processor (bound in turn
// with sched_setaffinity, kZvTscIntervalNs apart, the old binding restored;
// a single processor is read twice), each reading bracketed by two readings
// of CLOCK_MONOTONIC, and zv_os_tsc_readings_good judges the readings with
// the clock rate of zv_os_get_clockfreq. Calls set_no_good (when not null)
// and answers the value it passed: 1 not good, 0 good.
int zv_os_check_tsc_value(ZvTscNoGoodSetter set_no_good);

// The time between two readings of the check, long enough that the clock's
// resolution and the cost of a reading stay far below the tolerance, short
// enough for start-up (one interval per processor).
constexpr uint64_t kZvTscIntervalNs = 2000000;

// How far the ticks counted may stray from the clock rate times the elapsed
// time, in parts per thousand of the expected count (1%).
constexpr uint64_t kZvTscTolerancePerMille = 10;

// One reading of the check: the counter, and the monotonic time (ns) taken
// as the middle of the two clock readings around it.
struct ZvTscReading {
  uint64_t ticks;
  uint64_t ns;
};

// True when ticks counted over ns nanoseconds agree with mhz (ticks per
// microsecond) times the elapsed time within kZvTscTolerancePerMille; false
// for no elapsed time or no clock rate.
bool zv_os_tsc_rate_good(uint64_t ticks, uint64_t ns, uint64_t mhz);

// True when neither the counter nor the time of a reading is below the one
// before it and zv_os_tsc_rate_good holds for every step from one reading to
// the next; false for fewer than two readings.
bool zv_os_tsc_readings_good(const ZvTscReading* readings, int count, uint64_t mhz);

// True when the flags of cpuinfo name constant_tsc.
bool zv_os_has_constant_tsc();

// KiB available to unprivileged users on the file system holding path
// (f_bsize x f_bavail / 1024); 0 for a null path or when statvfs fails.
uint64_t zv_os_statfs(const char* path);

// ctime_r: buffer must hold 26 bytes; the buffer, or nullptr.
char* zv_os_ctime_r(const time_t* time, char* buffer);

#endif  // BRIVEX_OS_SYSTEM_METRICS_H
