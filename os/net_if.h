// Network interfaces: the interfaces of the sysfs root's "class/net" (flags,
// operstate, address, type, speed and statistics files) and the addresses of
// getifaddrs.
//
// The caller sizes its array with a first call and fills it with a second:
//
//   int n = zv_get_if_info(nullptr, 0);
//   std::vector<ifList> list(n);           // zero-filled
//   int m = zv_get_if_info(list.data(), n);  // entries filled, at most n
#ifndef BRIVEX_OS_NET_IF_H
#define BRIVEX_OS_NET_IF_H

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// Most addresses recorded per interface.
inline constexpr int ZV_OS_MAX_IF_ADDRESSES = 16;

// One address slot: an IPv4 or an IPv6 socket address (sa.sa_family tells
// which), 32 bytes.
union ifAddressSlot {
  struct sockaddr sa;
  struct sockaddr_in in4;
  struct sockaddr_in6 in6;
  unsigned char raw[32];
};

// One network interface. The caller provides a zero-filled array.
struct ifList {
  int32_t admin_up;  // 1 when the flags have IFF_UP
  uint64_t rx_bytes, tx_bytes;
  int32_t speed;  // Mbit/s; 127 for loopback; 0 when unknown
  uint64_t rx_errors, tx_errors;
  uint64_t rx_discards, tx_discards;                // rx_dropped, tx_dropped
  uint64_t rx_unicast_packets, tx_unicast_packets;  // packets - multicast - broadcast
  char name[32];                                    // without a ":" suffix
  char physical_address[32];  // "%02X:%02X:%02X:%02X:%02X:%02X", empty for loopback
  char oper_status[32];       // "up", "down", or empty when the flags cannot be read
  int32_t connector_present;  // 1 when up and running
  int32_t type;               // IANA ifType
  ifAddressSlot addresses[ZV_OS_MAX_IF_ADDRESSES];
  uint64_t rx_multicast, tx_multicast, rx_broadcast, tx_broadcast;
  int32_t address_count;  // filled slots, at most 16
};

// Without a list (or with max 0): the number of interfaces. With a list:
// fills up to max entries, in interface index order, and answers the number
// filled. 0 when the interfaces cannot be listed. Addresses come from
// getifaddrs (none when it fails).
int zv_get_if_info(ifList* list, int max);

// zv_get_if_info with the given address list in place of getifaddrs (tests
// and callers that hold a list already); addresses may be null.
int zv_os_fill_if_info(ifList* list, int max, const struct ifaddrs* addresses);

// The interface type: by ARPHRD number (loopback 24, ether 6, infiniband
// 199), else by name prefix, else 1. arphrd -1 means unknown.
int32_t zv_os_if_type(int arphrd, const char* name);

#endif  // BRIVEX_OS_NET_IF_H
