#include "data/snapshot_collector.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

#include "base/time_utils.h"
#include "base/version.h"
#include "config/config.h"
#include "os/disks.h"
#include "os/net_if.h"
#include "os/system_metrics.h"
#include "polled/pd_results.h"

namespace {

constexpr char kOsName[] = "Linux";

std::atomic<ZvHarvestSlotFn> g_harvest_slot{nullptr};

uint64_t* _harvest_slot() {
  ZvHarvestSlotFn source = g_harvest_slot.load();
  return source ? source() : nullptr;
}

// The interfaces of the system, zero-filled before the fill; empty when
// there are none or the records cannot be allocated.
struct Interfaces {
  std::unique_ptr<ifList[]> list;
  int count = 0;
};

Interfaces _interfaces() {
  Interfaces result;
  int n = zv_get_if_info(nullptr, 0);
  if (n <= 0) return result;
  result.list.reset(new (std::nothrow) ifList[n]());
  if (!result.list) return result;
  result.count = zv_get_if_info(result.list.get(), n);
  if (result.count > n) result.count = n;
  return result;
}

void _add_network_devices(SystemSnapshot& snapshot) {
  Interfaces interfaces = _interfaces();
  for (int i = 0; i < interfaces.count; ++i) {
    const ifList& f = interfaces.list[i];
    if (f.address_count <= 0) continue;
    NetworkDeviceSnapshot d;
    d.name = f.name;
    d.recv = f.rx_bytes;
    d.sent = f.tx_bytes;
    d.rx_errors = f.rx_errors;
    d.tx_errors = f.tx_errors;
    d.rx_discards = f.rx_discards;
    d.tx_discards = f.tx_discards;
    d.rx_ucast_pkts = f.rx_unicast_packets;
    d.tx_ucast_pkts = f.tx_unicast_packets;
    d.rx_multicast = f.rx_multicast;
    d.tx_multicast = f.tx_multicast;
    d.rx_broadcast = f.rx_broadcast;
    d.tx_broadcast = f.tx_broadcast;
    d.status = f.admin_up ? 1 : 2;
    snapshot.network_devices.push_back(std::move(d));
  }
}

}  // namespace

void zv_snapshot_set_harvest_slot_source(ZvHarvestSlotFn source) { g_harvest_slot.store(source); }

void zv_system_snapshot_collect(SystemSnapshot& snapshot) {
  // 1. Identity.
  snapshot.collector_id = zv_config.collector_id;
  snapshot.os = kOsName;
  snapshot.os_type = kOsName;
  snapshot.host_name = zv_config.hostname;
  snapshot.version = kZvVersion;
  snapshot.build = kZvBuild;

  // 2. Disks, then disk I/O.
  std::vector<OsDiskSpace> disks;
  zv_os_populate_disks(disks);
  for (OsDiskSpace& d : disks) {
    DiskSnapshot s;
    s.name = std::move(d.name);
    s.value = d.value;
    s.inode_max = d.inode_max;
    s.inode_used = d.inode_used;
    snapshot.disks.push_back(std::move(s));
  }
  std::vector<OsDiskIo> disk_ios;
  zv_os_populate_disk_ios(disk_ios);
  for (OsDiskIo& d : disk_ios) {
    DiskIOSnapshot s;
    s.name = std::move(d.name);
    s.io_time = d.io_time;
    s.weighted_io_time = d.weighted_io_time;
    snapshot.disk_ios.push_back(std::move(s));
  }

  // 3.
  snapshot.name = "SYSTEM";

  // 4. Processors and their totals.
  OsCpuTimes cpus;
  if (zv_os_populate_cpus(cpus)) {
    for (OsProcessorTimes& p : cpus.processors) {
      ProcessorSnapshot s;
      s.name = std::move(p.name);
      s.idle_time = p.idle_time;
      s.kernel_time = p.kernel_time;
      s.user_time = p.user_time;
      snapshot.processors.push_back(std::move(s));
    }
    snapshot.kernel_time = cpus.kernel_time;
    snapshot.user_time = cpus.user_time;
    snapshot.idle_time = cpus.idle_time;
  }

  // 5. Process summary.
  sysprocinfo info;
  zv_os_get_sysinfo(&info);
  snapshot.load_average = info.load_average;
  snapshot.process_count = static_cast<uint32_t>(info.process_count);
  snapshot.thread_count = static_cast<uint32_t>(info.thread_count);
  snapshot.page_faults = static_cast<uint32_t>(info.major_faults);

  // 6. Queue depth, memory, swap.
  snapshot.processor_qdepth = zv_os_get_processorqdepth();
  snapshot.memory = zv_os_memoryUsed();
  snapshot.swap_and_physical_used = zv_os_get_swap(false) * 1024 + snapshot.memory;

  // 7. Network devices with at least one address.
  _add_network_devices(snapshot);

  // 8.
  snapshot.read_bytes = 0;
  snapshot.write_bytes = 0;

  // 9. Unix seconds.
  char now[32];
  snprintf(now, sizeof now, "%lu", static_cast<unsigned long>(time(nullptr)));
  snapshot.time = now;

  // 10.
  snapshot.uptime = zv_os_get_uptime();

  // 11. Harvest mark: microseconds since the previous system sample. The
  // slot is writable by anyone: a previous mark that lies ahead of this one
  // gives 0, not the wrapped difference.
  uint64_t mark = zvi_time_monotonic_100ns() / 10;
  if (uint64_t* slot = _harvest_slot()) {
    uint64_t previous = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (previous != 0 && previous <= mark) snapshot.collection_duration_us = mark - previous;
    __atomic_store_n(slot, mark, __ATOMIC_RELAXED);
  }
}

void zv_snapshot_add_polled(std::vector<PolledDataSnapshot>& polled, const char* name,
                            const char* value, int32_t code, uint64_t groupid,
                            const struct timeval& start) {
  PolledDataSnapshot s;
  s.name = name ? name : "";
  s.value = value ? value : "";
  s.ec = code;
  s.groupid = groupid;
  time_t seconds = start.tv_sec;
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[256];
  snprintf(text, sizeof text, "%04d:%02d:%02d:%02d:%02d:%02d:%06ld", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           static_cast<long>(start.tv_usec));
  s.collect_time = text;
  polled.push_back(std::move(s));
}

void zv_snapshot_add_jmx(std::vector<JmxSnapshot>& jmx, const char* name, uint64_t groupid,
                         int64_t pid, const char* vm_name, int32_t code, const char* value,
                         const struct timeval& start) {
  JmxSnapshot s;
  s.name = name ? name : "";
  s.groupid = groupid;
  s.pid = static_cast<uint64_t>(pid);
  s.virtual_machine_name = vm_name ? vm_name : "";
  s.millis_since_1970 = static_cast<uint64_t>(start.tv_sec) * 1000 +
                        static_cast<uint64_t>(start.tv_usec) / 1000;
  s.error_code = static_cast<int64_t>(code);
  s.output = value ? value : "";
  jmx.push_back(std::move(s));
}

void zv_pd_and_jmx_collect(std::vector<PolledDataSnapshot>& polled, std::vector<JmxSnapshot>& jmx) {
  pd_results_t* chain = pd_results_get();
  for (const pd_results_t* r = chain; r; r = r->next) {
    struct timeval start {};
    start.tv_sec = static_cast<time_t>(r->start_sec);
    start.tv_usec = static_cast<suseconds_t>(r->start_usec);
    if (r->is_jmx) {
      zv_snapshot_add_jmx(jmx, r->name, r->groupid, r->pid, r->vm_name, r->code, r->value, start);
    } else {
      zv_snapshot_add_polled(polled, r->name, r->value, r->code, r->groupid, start);
    }
  }
  pd_results_free(chain);
}

void zv_outputNetworkDataForSystemFile(_jsonOutFile* file) {
  Interfaces interfaces = _interfaces();
  if (!interfaces.list) return;  // no interfaces, or no memory for them
  zv_jsonMemberName(file, "NetworkDevice");
  zv_jsonArrayOpen(file);
  for (int i = 0; i < interfaces.count; ++i) {
    const ifList& f = interfaces.list[i];
    if (f.address_count <= 0) continue;
    uint64_t speed = static_cast<uint64_t>(static_cast<int64_t>(f.speed)) * 1000000ULL;
    zv_jsonObjectOpen(file);
    zv_jsonNamedEscapeStringValue(file, "name", f.name);
    zv_jsonNamedEscapeStringValue(file, "friendly_name", f.name);
    zv_jsonNamedEscapeStringValue(file, "description", f.name);
    zv_jsonNamedU64Value(file, "RxSpeed", speed);
    zv_jsonNamedU64Value(file, "TxSpeed", speed);
    zv_jsonNamedEscapeStringValue(file, "physical_address", f.physical_address);
    zv_jsonNamedEscapeStringValue(file, "oper_status", f.oper_status);
    zv_jsonNamedStringValue(file, "admin_status", f.admin_up ? "up" : "down");
    zv_jsonNamedU64Value(file, "connector_present", static_cast<uint32_t>(f.connector_present));
    zv_jsonNamedU64Value(file, "type", static_cast<uint32_t>(f.type));
    zv_jsonMemberName(file, "IpAddress");
    zv_jsonArrayOpen(file);
    int slots = f.address_count < ZV_OS_MAX_IF_ADDRESSES ? f.address_count : ZV_OS_MAX_IF_ADDRESSES;
    for (int family : {AF_INET, AF_INET6}) {
      for (int a = 0; a < slots; ++a) {
        const ifAddressSlot& slot = f.addresses[a];
        if (slot.sa.sa_family != family) continue;
        char text[52] = {};
        const void* address = family == AF_INET ? static_cast<const void*>(&slot.in4.sin_addr)
                                                : static_cast<const void*>(&slot.in6.sin6_addr);
        if (!inet_ntop(family, address, text, sizeof text)) text[0] = '\0';
        zv_jsonStringValue(file, text);
      }
    }
    zv_jsonArrayClose(file);
    zv_jsonNamedStringValue(file, "up", f.admin_up ? "1" : "0");
    zv_jsonObjectClose(file);
  }
  zv_jsonArrayClose(file);
}
