#include "data/system_summary.h"

#include <cmath>

#include "base/logging.h"

namespace {

// Log lines of a summary whose component saw fewer than two snapshots.
void _missing(const std::string& name, uint32_t count) {
  zv_log(ZV_LOG_ERR, 0, "missing snapshots, %s, %u", name.c_str(), count);
}

// The first element of list named name (same length and bytes), or null.
template <typename Snapshot>
const Snapshot* _find(const std::vector<Snapshot>& list, const std::string& name) {
  for (const Snapshot& s : list) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

template <typename Summary, typename Snapshot>
void _match(std::vector<Summary>& summaries, const std::vector<Snapshot>& list) {
  for (Summary& summary : summaries) {
    if (const Snapshot* s = _find(list, summary.name)) summary.update(*s);
  }
}

void _counters(const NetworkDeviceSnapshot& s, uint64_t (&out)[NetworkDeviceSummary::kCounters]) {
  out[NetworkDeviceSummary::kRecv] = s.recv;
  out[NetworkDeviceSummary::kSent] = s.sent;
  out[NetworkDeviceSummary::kRxErrors] = s.rx_errors;
  out[NetworkDeviceSummary::kTxErrors] = s.tx_errors;
  out[NetworkDeviceSummary::kRxDiscards] = s.rx_discards;
  out[NetworkDeviceSummary::kTxDiscards] = s.tx_discards;
  out[NetworkDeviceSummary::kRxUcast] = s.rx_ucast_pkts;
  out[NetworkDeviceSummary::kTxUcast] = s.tx_ucast_pkts;
  out[NetworkDeviceSummary::kRxMulticast] = s.rx_multicast;
  out[NetworkDeviceSummary::kTxMulticast] = s.tx_multicast;
  out[NetworkDeviceSummary::kRxBroadcast] = s.rx_broadcast;
  out[NetworkDeviceSummary::kTxBroadcast] = s.tx_broadcast;
}

const char* const kCounterNames[NetworkDeviceSummary::kCounters] = {
    "recv",          "sent",          "rx_errors",    "tx_errors",    "rx_discards",  "tx_discards",
    "rx_ucast_pkts", "tx_ucast_pkts", "rx_multicast", "tx_multicast", "rx_broadcast", "tx_broadcast"};

// Written order: the transmit side first, then the receive side.
const int kReportOrder[NetworkDeviceSummary::kCounters] = {
    NetworkDeviceSummary::kSent,        NetworkDeviceSummary::kTxErrors,
    NetworkDeviceSummary::kTxDiscards,  NetworkDeviceSummary::kTxUcast,
    NetworkDeviceSummary::kTxMulticast, NetworkDeviceSummary::kTxBroadcast,
    NetworkDeviceSummary::kRecv,        NetworkDeviceSummary::kRxErrors,
    NetworkDeviceSummary::kRxDiscards,  NetworkDeviceSummary::kRxUcast,
    NetworkDeviceSummary::kRxMulticast, NetworkDeviceSummary::kRxBroadcast};

}  // namespace

uint64_t zv_summary_delta(uint64_t last, uint64_t first, const char* what, const char* owner) {
  if (last >= first) return last - first;
  // The repeat suppression compares whole messages: one line a minute per
  // counter and device, however often it happens.
  zv_log(ZV_LOG_WARN, 60, "counter %s of %s went backwards: difference set to 0", what, owner);
  return 0;
}

double zv_summary_percent(long double part, long double whole) {
  if (!(whole > 0) || !(part > 0)) return 0;
  const long double p = part / whole * 100.0L;
  if (!std::isfinite(static_cast<double>(p))) return 0;
  return p > 100.0L ? 100.0 : static_cast<double>(p);
}

// ---- ProcessorSummary ---------------------------------------------------------------

ProcessorSummary::ProcessorSummary(const ProcessorSnapshot& s)
    : name(s.name),
      first_busy(s.user_time + s.kernel_time),
      first_total(s.user_time + s.kernel_time + s.idle_time) {}

void ProcessorSummary::update(const ProcessorSnapshot& s) {
  last_busy = s.user_time + s.kernel_time;
  last_total = s.user_time + s.kernel_time + s.idle_time;
  ++count;
}

void ProcessorSummary::calc(unsigned long) {
  if (count < 2) return;
  if (last_total == first_total) {
    busy_percent = 0;
    return;
  }
  const uint64_t busy = zv_summary_delta(last_busy, first_busy, "busy time", name.c_str());
  const uint64_t total = zv_summary_delta(last_total, first_total, "total time", name.c_str());
  busy_percent = zv_summary_percent(static_cast<long double>(busy), static_cast<long double>(total));
}

void ProcessorSummary::report(_jsonOutFile* file) const {
  if (count < 2) {
    _missing(name, count);
    return;
  }
  zv_jsonArrayOpen(file);
  zv_jsonU64Value(file, 0);
  zv_jsonStringValue(file, name.c_str());
  zv_jsonU64Value(file, last_busy >= first_busy ? last_busy - first_busy : 0);
  zv_jsonDoubleValue(file, busy_percent);
  zv_jsonU64Value(file, count);
  zv_jsonArrayClose(file);
}

// ---- DiskSummary -----------------------------------------------------------------------

DiskSummary::DiskSummary(const DiskSnapshot& s) : name(s.name), value_sum(s.value) {}

void DiskSummary::update(const DiskSnapshot& s) {
  value_sum += s.value;
  ++count;
}

void DiskSummary::calc() {
  if (count > 0) value_sum /= count;
}

void DiskSummary::report(_jsonOutFile* file) const {
  zv_jsonArrayOpen(file);
  zv_jsonU64Value(file, 0);
  zv_jsonStringValue(file, name.c_str());
  zv_jsonU64Value(file, value_sum);
  zv_jsonU64Value(file, count);
  zv_jsonArrayClose(file);
}

// ---- DiskIOSummary ---------------------------------------------------------------------

DiskIOSummary::DiskIOSummary(const DiskIOSnapshot& s)
    : name(s.name), first_io_time(s.io_time), weighted_sum(s.weighted_io_time) {}

void DiskIOSummary::update(const DiskIOSnapshot& s) {
  last_io_time = s.io_time;
  weighted_sum += s.weighted_io_time;
  ++count;
}

void DiskIOSummary::calc(unsigned long duration_ms) {
  if (count < 2) return;
  weighted_sum /= count;
  const uint64_t busy = zv_summary_delta(last_io_time, first_io_time, "io_time", name.c_str());
  if (duration_ms == 0) {
    zv_log(ZV_LOG_ERR, 60, "cannot divide by zero. setting busy_percent of %s to zero", name.c_str());
    busy_percent = 0;
    return;
  }
  // Single precision as the figure always was; a device busy for the whole
  // interval reads 100 even when its samples straddle the interval's ends.
  const float percent = 100.0f * static_cast<float>(busy) / static_cast<float>(duration_ms);
  busy_percent = zv_summary_percent(percent, 100.0L);
}

void DiskIOSummary::report(_jsonOutFile* file) const {
  if (count < 2) {
    _missing(name, count);
    return;
  }
  zv_jsonArrayOpen(file);
  zv_jsonU64Value(file, 0);
  zv_jsonStringValue(file, name.c_str());
  zv_jsonU64Value(file, last_io_time >= first_io_time ? last_io_time - first_io_time : 0);
  zv_jsonDoubleValue(file, weighted_sum);
  zv_jsonDoubleValue(file, busy_percent);
  zv_jsonU64Value(file, count);
  zv_jsonArrayClose(file);
}

// ---- NetworkDeviceSummary --------------------------------------------------------------

NetworkDeviceSummary::NetworkDeviceSummary(const NetworkDeviceSnapshot& s) : name(s.name) {
  _counters(s, first);
  _counters(s, last);
}

void NetworkDeviceSummary::update(const NetworkDeviceSnapshot& s) {
  _counters(s, last);
  ++count;
}

uint64_t NetworkDeviceSummary::delta(int counter) const {
  return zv_summary_delta(last[counter], first[counter], kCounterNames[counter], name.c_str());
}

void NetworkDeviceSummary::report(_jsonOutFile* file, const jvl_output_t&) const {
  if (count < 2) {
    _missing(name, count);
    return;
  }
  const bool raw = zv_config.interface_counter_uploads;
  zv_jsonArrayOpen(file);
  zv_jsonU64Value(file, raw ? 1 : 0);
  zv_jsonStringValue(file, name.c_str());
  for (int counter : kReportOrder) zv_jsonU64Value(file, raw ? last[counter] : delta(counter));
  zv_jsonU64Value(file, count);
  zv_jsonArrayClose(file);
}

// ---- SystemSummary ---------------------------------------------------------------------

void SystemSummary::init(const SystemSnapshot& s, unsigned long start) {
  count = 1;
  start_ms = start;
  end_ms = 0;
  uptime = 0;
  memory = s.memory;
  swap_and_physical_used = s.swap_and_physical_used;
  thread_count = s.thread_count;
  page_faults = s.page_faults;
  process_count = s.process_count;
  processor_count = static_cast<double>(s.processors.size());
  processor_qdepth = s.processor_qdepth;
  read_bytes = s.read_bytes;
  write_bytes = s.write_bytes;
  net_recv = 0;
  net_sent = 0;
  cpu_busy = 0;
  cpu_usage = 0;
  first_kernel = s.kernel_time;
  first_user = s.user_time;
  first_idle = s.idle_time;
  first_total = s.kernel_time + s.user_time + s.idle_time;
  disks.clear();
  disk_ios.clear();
  processors.clear();
  network_devices.clear();
  for (const DiskSnapshot& d : s.disks) disks.emplace_back(d);
  for (const DiskIOSnapshot& d : s.disk_ios) disk_ios.emplace_back(d);
  for (const ProcessorSnapshot& p : s.processors) processors.emplace_back(p);
  for (const NetworkDeviceSnapshot& n : s.network_devices) network_devices.emplace_back(n);
}

void SystemSummary::update(const SystemSnapshot& s) {
  if (count == 0) return;
  ++count;
  memory += s.memory;
  swap_and_physical_used += s.swap_and_physical_used;
  thread_count += s.thread_count;
  page_faults += s.page_faults;
  process_count += s.process_count;
  processor_count += static_cast<double>(s.processors.size());
  processor_qdepth += s.processor_qdepth;
  _disks_update(s.disks);
  _diskios_update(s.disk_ios);
  _processors_update(s.processors);
  _netdevs_update(s.network_devices);
}

void SystemSummary::_disks_update(const std::vector<DiskSnapshot>& list) { _match(disks, list); }
void SystemSummary::_diskios_update(const std::vector<DiskIOSnapshot>& list) { _match(disk_ios, list); }
void SystemSummary::_processors_update(const std::vector<ProcessorSnapshot>& list) {
  _match(processors, list);
}
void SystemSummary::_netdevs_update(const std::vector<NetworkDeviceSnapshot>& list) {
  _match(network_devices, list);
}

void SystemSummary::calc(const SystemSnapshot& last, unsigned long end) {
  zv_log(ZV_LOG_INFO, 0, "time %llu, count %u", static_cast<unsigned long long>(end), count);
  if (count < 2) return;
  end_ms = end;
  uptime = last.uptime;
  read_bytes = zv_summary_delta(last.read_bytes, read_bytes, "read_bytes", "SYSTEM");
  write_bytes = zv_summary_delta(last.write_bytes, write_bytes, "write_bytes", "SYSTEM");
  memory /= count;
  swap_and_physical_used /= count;
  thread_count /= count;
  page_faults /= count;
  process_count /= count;
  processor_qdepth = static_cast<uint32_t>(processor_qdepth / count);
  processor_count /= count;
  uint64_t duration = 0;
  if (end_ms >= start_ms) {
    duration = end_ms - start_ms;
  } else {
    zv_log(ZV_LOG_WARN, 60, "summary ends at %llu before its start %llu: interval set to 0",
           static_cast<unsigned long long>(end_ms), static_cast<unsigned long long>(start_ms));
  }
  for (DiskSummary& d : disks) d.calc();
  for (DiskIOSummary& d : disk_ios) d.calc(duration);
  for (ProcessorSummary& p : processors) p.calc(duration);
  for (const NetworkDeviceSummary& n : network_devices) {
    if (n.count < 2) continue;
    net_recv += n.delta(NetworkDeviceSummary::kRecv);
    net_sent += n.delta(NetworkDeviceSummary::kSent);
  }
  const uint64_t d_user = zv_summary_delta(last.user_time, first_user, "user_time", "SYSTEM");
  const uint64_t d_kernel = zv_summary_delta(last.kernel_time, first_kernel, "kernel_time", "SYSTEM");
  const uint64_t last_total = last.user_time + last.idle_time + last.kernel_time;
  const uint64_t d_total = last_total >= first_total ? last_total - first_total : 0;
  if (d_total == 0) {
    zv_log(ZV_LOG_ERR, 0, "cannot divide by zero. setting cpu_usage to zero");
    cpu_usage = 0;
  } else {
    cpu_usage = zv_summary_percent(static_cast<long double>(d_user) + static_cast<long double>(d_kernel),
                                   static_cast<long double>(d_total));
  }
  cpu_busy = d_user + d_kernel;
}

void SystemSummary::report(_jsonOutFile* file, const jvl_output_t& jvl) const {
  if (!file || count < 2) return;
  zv_jsonArrayOpen(file);
  zv_jsonU64Value(file, 1);
  zv_jsonU64Value(file, uptime);
  zv_jsonDoubleValue(file, processor_count);
  zv_jsonU64Value(file, processor_qdepth);
  zv_jsonDoubleValue(file, cpu_usage);
  zv_jsonU64Value(file, cpu_busy);
  zv_jsonU64Value(file, 0);
  zv_jsonU64Value(file, 0);
  zv_jsonU64Value(file, memory);
  zv_jsonU64Value(file, swap_and_physical_used);
  zv_jsonU64Value(file, thread_count);
  zv_jsonU64Value(file, page_faults);
  zv_jsonU64Value(file, process_count);
  zv_jsonU64Value(file, read_bytes);
  zv_jsonU64Value(file, write_bytes);
  zv_jsonU64Value(file, net_recv);
  zv_jsonU64Value(file, net_sent);
  zv_jsonU64Value(file, 0);
  zv_jsonU64Value(file, count);
  zv_jsonArrayOpen(file);
  for (const DiskSummary& d : disks) d.report(file);
  zv_jsonArrayClose(file);
  zv_jsonArrayOpen(file);
  for (const DiskIOSummary& d : disk_ios) d.report(file);
  zv_jsonArrayClose(file);
  zv_jsonArrayOpen(file);
  for (const ProcessorSummary& p : processors) p.report(file);
  zv_jsonArrayClose(file);
  zv_jsonArrayOpen(file);
  for (const NetworkDeviceSummary& n : network_devices) n.report(file, jvl);
  zv_jsonArrayClose(file);
  zv_jsonArrayOpen(file);
  zv_jsonArrayClose(file);
  zv_jsonArrayClose(file);
}
