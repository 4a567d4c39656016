#include "os/net_if.h"

#include <dirent.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "os/procfs_reader.h"
#include "util/fd.h"

namespace {

constexpr size_t kPathSize = 4096;

struct Interface {
  std::string name;
  uint64_t index;
};

// The interfaces of class/net, in interface index order.
bool _list_interfaces(std::vector<Interface>* interfaces) {
  char path[kPathSize];
  if (!zv_os_sys_path(path, sizeof path, "/class/net")) return false;
  UniqueDir dir(opendir(path));
  if (!dir) return false;
  while (struct dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    char item[kPathSize], text[64];
    struct stat st;
    // bonding_masters and other plain files are not interfaces.
    if (!zv_os_sys_path(item, sizeof item, "/class/net/%s", entry->d_name) ||
        stat(item, &st) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    uint64_t index = UINT64_MAX;
    if (zv_os_sys_path(item, sizeof item, "/class/net/%s/ifindex", entry->d_name) &&
        zv_os_read_file(item, text, sizeof text) > 0) {
      FieldTokenizer words(text);
      if (!words.next_u64(&index)) index = UINT64_MAX;
    }
    interfaces->push_back(Interface{entry->d_name, index});
  }
  std::sort(interfaces->begin(), interfaces->end(), [](const Interface& a, const Interface& b) {
    return a.index != b.index ? a.index < b.index : a.name < b.name;
  });
  return true;
}

// Reads class/net/NAME/FILE into text; false when it cannot be read (a
// speed file of a virtual device answers EINVAL).
bool _read_if_file(const std::string& name, const char* file, char* text, size_t size) {
  char path[kPathSize];
  return zv_os_sys_path(path, sizeof path, "/class/net/%s/%s", name.c_str(), file) &&
         zv_os_read_file(path, text, size) > 0;
}

bool _read_if_i64(const std::string& name, const char* file, int64_t* value) {
  char text[64];
  if (!_read_if_file(name, file, text, sizeof text)) return false;
  FieldTokenizer words(text);
  return words.next_i64(value);
}

uint64_t _read_counter(const std::string& name, const char* counter) {
  char file[96];
  snprintf(file, sizeof file, "statistics/%s", counter);
  char text[64];
  if (!_read_if_file(name, file, text, sizeof text)) return 0;
  FieldTokenizer words(text);
  uint64_t value = 0;
  return words.next_u64(&value) ? value : 0;
}

// The flags file holds a hexadecimal number ("0x1003").
bool _read_flags(const std::string& name, unsigned long* flags) {
  char text[64];
  if (!_read_if_file(name, "flags", text, sizeof text)) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long value = strtoul(text, &end, 16);
  if (end == text || errno != 0) return false;
  *flags = value;
  return true;
}

// "aa:bb:cc:dd:ee:ff" into upper case; empty unless exactly 6 bytes.
void _format_mac(std::string_view text, char* out, size_t size) {
  out[0] = '\0';
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  unsigned bytes[6];
  int used = 0;
  std::string copy(text);
  if (sscanf(copy.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%n", &bytes[0], &bytes[1], &bytes[2], &bytes[3],
             &bytes[4], &bytes[5], &used) != 6 ||
      static_cast<size_t>(used) != copy.size()) {
    return;
  }
  snprintf(out, size, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3],
           bytes[4], bytes[5]);
}

bool _address_of(const char* label, const std::string& name) {
  size_t len = name.size();
  return strncmp(label, name.c_str(), len) == 0 && (label[len] == '\0' || label[len] == ':');
}

void _fill_one(ifList* entry, const std::string& full_name, const struct ifaddrs* addresses) {
  int64_t arphrd = -1;
  if (!_read_if_i64(full_name, "type", &arphrd)) arphrd = -1;
  entry->type = zv_os_if_type(static_cast<int>(arphrd), full_name.c_str());

  unsigned long flags = 0;
  bool loopback = arphrd == ARPHRD_LOOPBACK;
  if (_read_flags(full_name, &flags)) {
    loopback = (flags & IFF_LOOPBACK) != 0;
    entry->admin_up = (flags & IFF_UP) ? 1 : 0;
    // The kernel reports an interface as running when it is up and its
    // operational state is "up" or "unknown" (the loopback's).
    char oper[64];
    bool running = false;
    if (entry->admin_up && _read_if_file(full_name, "operstate", oper, sizeof oper)) {
      running = strncmp(oper, "up", 2) == 0 || strncmp(oper, "unknown", 7) == 0;
    }
    snprintf(entry->oper_status, sizeof entry->oper_status, "%s", running ? "up" : "down");
    entry->connector_present = running ? 1 : 0;
    if (!loopback) {
      char mac[128];
      if (_read_if_file(full_name, "address", mac, sizeof mac)) {
        _format_mac(mac, entry->physical_address, sizeof entry->physical_address);
      }
    }
  }

  for (const struct ifaddrs* a = addresses; a && entry->address_count < ZV_OS_MAX_IF_ADDRESSES;
       a = a->ifa_next) {
    if (!a->ifa_name || !a->ifa_addr || !_address_of(a->ifa_name, full_name)) continue;
    ifAddressSlot& slot = entry->addresses[entry->address_count];
    if (a->ifa_addr->sa_family == AF_INET) {
      memcpy(&slot.in4, a->ifa_addr, sizeof slot.in4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      memcpy(&slot.in6, a->ifa_addr, sizeof slot.in6);
    } else {
      continue;
    }
    entry->address_count += 1;
  }

  std::string name = full_name.substr(0, full_name.find(':'));
  snprintf(entry->name, sizeof entry->name, "%s", name.c_str());

  entry->rx_bytes = _read_counter(full_name, "rx_bytes");
  entry->tx_bytes = _read_counter(full_name, "tx_bytes");
  entry->rx_errors = _read_counter(full_name, "rx_errors");
  entry->tx_errors = _read_counter(full_name, "tx_errors");
  entry->rx_discards = _read_counter(full_name, "rx_dropped");
  entry->tx_discards = _read_counter(full_name, "tx_dropped");
  entry->rx_multicast = _read_counter(full_name, "multicast");
  // Linux keeps no counters of multicast sent or broadcast packets: 0.
  uint64_t rx_packets = _read_counter(full_name, "rx_packets");
  uint64_t tx_packets = _read_counter(full_name, "tx_packets");
  uint64_t rx_other = entry->rx_multicast + entry->rx_broadcast;
  uint64_t tx_other = entry->tx_multicast + entry->tx_broadcast;
  entry->rx_unicast_packets = rx_packets > rx_other ? rx_packets - rx_other : 0;
  entry->tx_unicast_packets = tx_packets > tx_other ? tx_packets - tx_other : 0;

  int64_t speed = 0;
  if (loopback) {
    entry->speed = 127;
  } else if (_read_if_i64(full_name, "speed", &speed) && speed > 0 && speed <= INT32_MAX) {
    entry->speed = static_cast<int32_t>(speed);
  } else {
    entry->speed = 0;
  }
}

}  // namespace

int32_t zv_os_if_type(int arphrd, const char* name) {
  if (arphrd == ARPHRD_LOOPBACK) return 24;
  if (arphrd == ARPHRD_ETHER) return 6;
  if (arphrd == ARPHRD_INFINIBAND) return 199;
  static const struct {
    const char* prefix;
    int32_t type;
  } kPrefixes[] = {
      {"lo", 24},  {"ath", 71}, {"net", 6},  {"fa", 37}, {"qe", 6},  {"qa", 37},
      {"qf", 6},   {"ib", 199}, {"ip", 131}, {"hme", 6}, {"eri", 6}, {"be", 6},
      {"dmfe", 6}, {"ge", 6},   {"ce", 6},   {"le", 6},  {"la", 37},
  };
  if (!name) return 1;
  for (const auto& row : kPrefixes) {
    if (strncmp(name, row.prefix, strlen(row.prefix)) == 0) return row.type;
  }
  return 1;
}

int zv_os_fill_if_info(ifList* list, int max, const struct ifaddrs* addresses) {
  std::vector<Interface> interfaces;
  if (!_list_interfaces(&interfaces)) return 0;
  int count = static_cast<int>(interfaces.size());
  if (!list || max <= 0) return count;
  int filled = 0;
  for (; filled < count && filled < max; ++filled) {
    _fill_one(&list[filled], interfaces[static_cast<size_t>(filled)].name, addresses);
  }
  return filled;
}

int zv_get_if_info(ifList* list, int max) {
  if (!list || max <= 0) return zv_os_fill_if_info(nullptr, 0, nullptr);
  struct ifaddrs* addresses = nullptr;
  if (getifaddrs(&addresses) != 0) addresses = nullptr;
  int filled = zv_os_fill_if_info(list, max, addresses);
  if (addresses) freeifaddrs(addresses);
  return filled;
}
