// The host's interface addresses as getifaddrs reports them, for tests that
// compare the agent's readings with the live system, and free loopback
// ports for the servers tests start.
#ifndef BRIVEX_TESTS_HOST_ADDRESSES_H
#define BRIVEX_TESTS_HOST_ADDRESSES_H

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

// Interface name -> its IPv4 and IPv6 addresses in text form; interfaces
// without an address are absent.
inline std::map<std::string, std::set<std::string>> HostAddresses() {
  std::map<std::string, std::set<std::string>> out;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char text[64] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    out[a->ifa_name].insert(text);
  }
  freeifaddrs(list);
  return out;
}

// A loopback port of the given socket type (SOCK_STREAM or SOCK_DGRAM)
// that nothing holds at the moment: bound to port 0 and let go.
inline int FreeLoopbackPort(int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

#endif  // BRIVEX_TESTS_HOST_ADDRESSES_H
