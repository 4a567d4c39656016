// The sockets of the processes that the intercept library does not reach,
// from the kernel: every NIPD period the host's TCP (and, with
// NonInterceptedUDP, UDP) sockets from the socket diagnostics, joined to the
// tracked processes by socket inode through one walk of their descriptor
// tables; and, where the kernel has BTF and the agent runs as root, the
// ends of the connections that the connection tracer (os/sock_trace.h)
// saw, so that connections that open and close between two periods are
// reported too, with their bytes and response times.
//
//   PolledSocketManager sockets;
//   sockets.sample(samples, tree, known);     // every NIPD period
//   sockets.prepare();                        // every report:
//   for (ProcessSnapshot& s : samples) sockets.add_sockets(s);
//   sockets.clear();
//
// A connection is one TransactionSnapshot of the process that holds it, in
// every report from its first sighting to its end: non_intercepted set,
// role Client or Server, its addresses and ports, open or closed, the time
// it began (the tracer's, else its first sighting) and ended, and the bytes
// sent and read since the previous report. A connection held by several
// tracked processes (inherited, or passed over a Unix socket) is reported
// once, for the process that had it first while that one keeps it.
// Listening sockets are not connections. The socket filters (SocketInfo for
// the process, then the address and port lists) apply as for the sockets
// that the library reports. Processes of the record segment (the library
// reaches them) get nothing from here.
//
// Threads: everything runs on the data collector thread.
#ifndef BRIVEX_PROC_SOCKET_MANAGER_LIN_H
#define BRIVEX_PROC_SOCKET_MANAGER_LIN_H

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "os/sock_diag.h"
#include "os/sock_trace.h"
#include "output/snapshots.h"

class ProcTree;
class TaskManager;

class PolledSocketManager {
 public:
  // What one period reads from the kernel (filled by sample, or by a test).
  struct Reading {
    uint64_t now_100ns = 0;  // wall time, 100-ns units since 1601
    uint64_t now_boot_ns = 0;  // CLOCK_BOOTTIME of the same moment
    std::vector<SockDiagEntry> sockets;
    // The socket descriptors of each running sample, by process key
    // (zv_proc_key); a sample missing here has gone or could not be read.
    std::unordered_map<uint64_t, std::vector<ProcSocketFd>> fds;
    std::vector<zv_sock_end> ends;  // drained from the tracer
    uint64_t lost = 0;  // ends the tracer lost since it started (a running total)
  };
  // Where the owner of a connection end that is no tracked sample stands.
  enum class Owner { kIntercepted, kAlive, kGone };
  using Classify = std::function<Owner(uint32_t pid, uint64_t start_us)>;

  // The most connections kept at once; more are left out (logged).
  static constexpr size_t kMaxConnections = 100000;

  PolledSocketManager() = default;
  PolledSocketManager(const PolledSocketManager&) = delete;
  PolledSocketManager& operator=(const PolledSocketManager&) = delete;

  // Every NIPD period, after the samples are up to date: reads the kernel
  // (the tracer is started at the first call; the log says which way the
  // sockets are found) and takes the reading in. A connection end whose
  // process has gone before it was discovered gets a sample of its own,
  // appended to samples as exited. Does nothing, and stops the tracer,
  // while NonInterceptedTCP and NonInterceptedUDP are both off.
  void sample(std::list<ProcessSnapshot>& samples, ProcTree& tree, const TaskManager& known);

  // Takes one reading in (sample's second half).
  void absorb(Reading& reading, std::list<ProcessSnapshot>& samples, const Classify& classify);

  // Every report: prepare indexes the connections by process, add_sockets
  // appends those of one sample to its transactions (unless SocketInfo
  // leaves its sockets out), clear starts the next report period: the
  // counters since the report go to 0 and the ended connections are
  // forgotten.
  void prepare();
  void add_sockets(ProcessSnapshot& sample);
  void clear();

  // Whether the connection tracer runs (after the first sample).
  bool tracing() const { return trace_.active(); }
  size_t connections() const { return conns_.size(); }

 private:
  struct Conn {
    uint64_t owner = 0;  // process key of the sample that reports it
    int fd = 0;
    bool tcp = true;
    bool open = true;
    bool keep = true;  // the address and port filters let it through
    bool seen = false;  // in this period's reading
    int role = 2;
    uint16_t sport = 0, dport = 0;
    uint8_t family = 0;
    std::string sock_ip, peer_ip;
    uint64_t accept_time = 0, close_time = 0;
    // The kernel's counters at the last reading, and what they grew by
    // since the last report.
    uint64_t base_sent = 0, base_read = 0, base_resp_ns = 0;
    uint32_t base_responses = 0;
    uint64_t sent = 0, read = 0, resp_us = 0;
    uint32_t responses = 0;
  };
  struct Pending {
    zv_sock_end end;
    int age = 0;
  };

  Conn* _new_conn(uint64_t cookie, uint64_t owner, const SockDiagEntry* entry, const zv_sock_end* end,
                  uint64_t now_100ns);
  void _take_counters(Conn& c, uint64_t sent, uint64_t read, uint32_t responses, uint64_t resp_ns);
  bool _end(const zv_sock_end& e, const Reading& r, std::list<ProcessSnapshot>& samples,
            const Classify& classify, bool last_try);
  void _retire(uint64_t cookie);
  bool _start_trace();
  void _warn_lost(const Reading& r);

  std::unordered_map<uint64_t, Conn> conns_;  // by socket cookie
  std::unordered_map<uint64_t, std::vector<const Conn*>> by_owner_;
  // Connections that ended for their program (it let go of the socket)
  // while the kernel still finishes them: their end records are not new
  // connections. Oldest first, bounded.
  std::unordered_set<uint64_t> retired_;
  std::deque<uint64_t> retired_order_;
  std::vector<Pending> pending_;
  // Processes of the record segment seen lately (key -> wall 100 ns): the
  // ends of their connections are the library's.
  std::unordered_map<uint64_t, uint64_t> intercepted_;
  SockDiag diag_;
  SockTrace trace_;
  bool started_ = false;
  bool full_logged_ = false;
  // The lost ends already warned of, and when (wall 100 ns; 0: never).
  uint64_t lost_warned_ = 0;
  uint64_t lost_warned_at_ = 0;
};

#endif  // BRIVEX_PROC_SOCKET_MANAGER_LIN_H
