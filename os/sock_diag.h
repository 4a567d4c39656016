// The host's TCP and UDP sockets from the kernel's socket diagnostics
// (netlink NETLINK_SOCK_DIAG, INET_DIAG with tcp_info), and the socket
// descriptors of a process (the links /proc/PID/fd/N -> "socket:[INODE]").
//
//   SockDiag diag;
//   std::vector<SockDiagEntry> sockets;
//   diag.dump(IPPROTO_TCP, AF_INET, kZvTcpStates, -1, &sockets);
//   std::vector<ProcSocketFd> fds;
//   zv_os_proc_socket_fds(pid, start_s, &fds);
//
// Parsing is apart from reading: zv_sock_diag_parse takes the bytes of one
// netlink answer, so that tests feed it crafted messages. Nothing here logs;
// failures are answered (errno set) and the caller logs them once.
#ifndef BRIVEX_OS_SOCK_DIAG_H
#define BRIVEX_OS_SOCK_DIAG_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "os/sock_trace_abi.h"
#include "util/fd.h"

// TCP states as the kernel numbers them.
enum ZvTcpState : uint8_t {
  kZvTcpEstablished = 1,
  kZvTcpSynSent = 2,
  kZvTcpSynRecv = 3,
  kZvTcpFinWait1 = 4,
  kZvTcpFinWait2 = 5,
  kZvTcpTimeWait = 6,
  kZvTcpClose = 7,
  kZvTcpCloseWait = 8,
  kZvTcpLastAck = 9,
  kZvTcpListen = 10,
  kZvTcpClosing = 11,
};

// The states whose sockets belong to a program: every one but the mini
// sockets (TIME_WAIT, SYN_RECV and NEW_SYN_RECV), which have no descriptor.
inline constexpr uint32_t kZvTcpStates =
    0xFFFu & ~((1u << kZvTcpTimeWait) | (1u << kZvTcpSynRecv) | (1u << 12));

// One socket of the dump.
struct SockDiagEntry {
  uint8_t family = 0;    // AF_INET or AF_INET6
  uint8_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
  uint8_t state = 0;     // ZvTcpState (UDP: 7 unconnected, 1 connected)
  uint8_t src[16] = {};  // local address (IPv4 in the first 4 bytes)
  uint8_t dst[16] = {};  // peer address
  uint16_t sport = 0;    // host order
  uint16_t dport = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;    // 0: no descriptor holds it any more
  uint64_t cookie = 0;   // the kernel's lifelong id of the socket
  // From tcp_info (has_info): payload bytes sent (retransmissions not
  // counted) and received (a received FIN not counted), segments,
  // smoothed round-trip time.
  bool has_info = false;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint32_t segs_out = 0;
  uint32_t segs_in = 0;
  uint32_t rtt_us = 0;
  // The connection tracer's state of the socket (has_state), when the dump
  // was asked for it.
  bool has_state = false;
  zv_sock_state trace{};
};

// Appends the sockets of one netlink answer (len bytes) to out. Answers 1
// when more answers follow, 0 at the end of the dump (NLMSG_DONE), -1 (errno
// set) on an error message or a malformed one. Messages and attributes are
// bounds-checked; a message that is not a socket is skipped.
int zv_sock_diag_parse(const unsigned char* data, size_t len, std::vector<SockDiagEntry>* out);

// A netlink socket of the diagnostics family, opened on first use.
class SockDiag {
 public:
  // Dumps the sockets of protocol (IPPROTO_TCP, IPPROTO_UDP) and family
  // (AF_INET, AF_INET6) whose state is in the mask states (bit 1 << state),
  // with tcp_info for TCP; with a state_map_fd (not -1) every socket that
  // carries the tracer's state has it too. Appends to out. False (errno
  // set) when the kernel refuses or the answer is malformed; out may then
  // hold part of the dump.
  bool dump(int protocol, int family, uint32_t states, int state_map_fd,
            std::vector<SockDiagEntry>* out);

 private:
  UniqueFd fd_;
  uint32_t seq_ = 0;
  std::vector<unsigned char> buffer_;
};

// One socket descriptor of a process.
struct ProcSocketFd {
  uint64_t inode;
  int fd;
};

// Appends the socket descriptors of process pid (its /proc/PID/fd links
// that read "socket:[INODE]") to out, each socket once at the first
// descriptor listed (the lowest), after checking through the same
// directory handle that the process started at start_s (proc_stat's
// start_time: seconds since 1970), so that a pid taken by a new process is
// not read as the old one. False when the process has gone, started at
// another time or cannot be read.
bool zv_os_proc_socket_fds(int pid, int64_t start_s, std::vector<ProcSocketFd>* out);

#endif  // BRIVEX_OS_SOCK_DIAG_H
