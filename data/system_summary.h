// Metric summaries: the system snapshots of one summary period folded into
// running sums and first values, turned into means, differences and busy
// percentages at the end of the period, and written as positional arrays
// (the "s_sum.jvl" file of a summary directory).
//
//   SystemSummary s;
//   s.init(first, start_ms);     // a fresh snapshot starts the period
//   s.update(next);              // once per collection period
//   s.calc(last, end_ms);        // the newest snapshot ends it
//   s.report(file, zv_config.jvl);
//   s.init(last, end_ms);        // the same snapshot starts the next one
//
// Counts are 32-bit inside (the configuration refuses periods of more than
// 255 collections, so the written counts stay what an 8-bit count gives).
// Every difference of two cumulative counters is guarded: a counter that went
// backwards (a device reset, a wrapped kernel field) gives 0 and a
// rate-limited log line, never a huge unsigned number; every division by a
// zero interval gives 0 and a log line; percentages stay within 0 to 100.
// calc overwrites the sums with the results, so a summary is calculated once
// per period. Used by the data collector thread only.
#ifndef BRIVEX_DATA_SYSTEM_SUMMARY_H
#define BRIVEX_DATA_SYSTEM_SUMMARY_H

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "output/json_out.h"
#include "output/snapshots.h"

// last - first of a cumulative counter; 0 with a log line (warning, at most
// once a minute per counter name) when it went backwards. what names the
// counter, owner its device.
uint64_t zv_summary_delta(uint64_t last, uint64_t first, const char* what, const char* owner);

// part / whole x 100 within 0..100; 0 when whole is 0.
double zv_summary_percent(long double part, long double whole);

class ProcessorSummary {
 public:
  explicit ProcessorSummary(const ProcessorSnapshot& s);
  void update(const ProcessorSnapshot& s);
  // Nothing below two snapshots; busy_percent 0 when the totals did not move.
  void calc(unsigned long duration_ms);
  // [0, name, busy delta, busy_percent, count], or "missing snapshots" logged.
  void report(_jsonOutFile* file) const;

  std::string name;
  uint32_t count = 1;
  uint64_t first_busy = 0;  // user + kernel
  uint64_t last_busy = 0;   // 0 until the first update
  uint64_t first_total = 0; // user + kernel + idle
  uint64_t last_total = 0;
  double busy_percent = 0;
};

class DiskSummary {
 public:
  explicit DiskSummary(const DiskSnapshot& s);
  void update(const DiskSnapshot& s);
  void calc();  // value_sum becomes the mean
  // [0, name, mean value, count] (always written).
  void report(_jsonOutFile* file) const;

  std::string name;
  uint64_t value_sum = 0;
  uint32_t count = 1;
};

class DiskIOSummary {
 public:
  explicit DiskIOSummary(const DiskIOSnapshot& s);
  void update(const DiskIOSnapshot& s);
  // Nothing below two snapshots; a duration of 0 gives 0 (logged).
  void calc(unsigned long duration_ms);
  // [0, name, io delta, weighted mean, busy_percent, count], or "missing
  // snapshots" logged.
  void report(_jsonOutFile* file) const;

  std::string name;
  uint64_t first_io_time = 0;
  uint64_t last_io_time = 0;  // 0 until the first update
  double weighted_sum = 0;
  uint32_t count = 1;
  double busy_percent = 0;
};

class NetworkDeviceSummary {
 public:
  // The twelve counters in the order of NetworkDeviceSnapshot.
  enum : int {
    kRecv, kSent, kRxErrors, kTxErrors, kRxDiscards, kTxDiscards, kRxUcast, kTxUcast,
    kRxMulticast, kTxMulticast, kRxBroadcast, kTxBroadcast, kCounters
  };
  explicit NetworkDeviceSummary(const NetworkDeviceSnapshot& s);
  void update(const NetworkDeviceSnapshot& s);
  // last - first of one counter (guarded).
  uint64_t delta(int counter) const;
  // With interface counter uploads: 1, name, the last values; otherwise 0,
  // name, the differences; then count. "missing snapshots" below two.
  void report(_jsonOutFile* file, const jvl_output_t& jvl) const;

  std::string name;
  uint32_t count = 1;
  uint64_t first[kCounters] = {};
  uint64_t last[kCounters] = {};
};

class SystemSummary {
 public:
  // Starts a new summary from one snapshot (start_ms: monotonic ms); the
  // component summaries are rebuilt.
  void init(const SystemSnapshot& s, unsigned long start_ms);
  // Folds in one more snapshot; nothing while never initialised.
  void update(const SystemSnapshot& s);
  // Sums into results; last is the newest snapshot. Nothing below two
  // snapshots.
  void calc(const SystemSnapshot& last, unsigned long end_ms);
  // One array; nothing at all below two snapshots.
  void report(_jsonOutFile* file, const jvl_output_t& jvl) const;

  uint32_t count = 0;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  uint64_t uptime = 0;
  uint64_t memory = 0;
  uint64_t swap_and_physical_used = 0;
  uint64_t thread_count = 0;
  uint64_t page_faults = 0;
  uint64_t process_count = 0;
  double processor_count = 0;
  uint64_t processor_qdepth = 0;  // sums of 32-bit values: 64-bit inside
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  uint64_t net_recv = 0;
  uint64_t net_sent = 0;
  uint64_t cpu_busy = 0;
  double cpu_usage = 0;
  uint64_t first_kernel = 0;
  uint64_t first_user = 0;
  uint64_t first_idle = 0;
  uint64_t first_total = 0;
  std::vector<DiskSummary> disks;
  std::vector<DiskIOSummary> disk_ios;
  std::vector<ProcessorSummary> processors;
  std::vector<NetworkDeviceSummary> network_devices;

 private:
  void _disks_update(const std::vector<DiskSnapshot>& list);
  void _diskios_update(const std::vector<DiskIOSnapshot>& list);
  void _processors_update(const std::vector<ProcessorSnapshot>& list);
  void _netdevs_update(const std::vector<NetworkDeviceSnapshot>& list);
};

#endif  // BRIVEX_DATA_SYSTEM_SUMMARY_H
