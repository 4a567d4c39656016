#include "proc/socket_manager_lin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/time_utils.h"
#include "config/config.h"
#include "config/filters.h"
#include "os/proc_info.h"
#include "proc/polled_process_manager_lin.h"
#include "proc/proc_tree.h"

namespace {

constexpr uint64_t kNow = 133000000000000000ull;  // a wall time, 100 ns since 1601
constexpr uint64_t kBoot = 5000000000000ull;      // its CLOCK_BOOTTIME, ns
constexpr uint64_t kSecond = 10000000ull;         // 100-ns units

// A crafted kernel: samples, sockets and descriptors of one period.
class Kernel {
 public:
  ProcessSnapshot& Process(uint32_t pid, uint64_t start_s) {
    ProcessSnapshot& s = samples.emplace_back();
    s.pid = pid;
    s.create_time = (start_s * 1000000ull + ZV_WIN_EPOCH_OFFSET_US) * 10;
    s.name = "/usr/bin/app" + std::to_string(pid);
    return s;
  }
  static uint64_t Key(const ProcessSnapshot& s) {
    return zv_proc_key(static_cast<uint32_t>(s.pid), s.create_time / 10);
  }
  // A TCP socket src:sport -> dst:dport with its counters.
  SockDiagEntry& Socket(uint64_t cookie, uint64_t inode, const char* src, uint16_t sport, const char* dst,
                        uint16_t dport, uint8_t state = kZvTcpEstablished) {
    SockDiagEntry& e = reading.sockets.emplace_back();
    e.family = strchr(src, ':') ? AF_INET6 : AF_INET;
    e.protocol = IPPROTO_TCP;
    e.state = state;
    inet_pton(e.family, src, e.src);
    inet_pton(e.family, dst, e.dst);
    e.sport = sport;
    e.dport = dport;
    e.inode = inode;
    e.cookie = cookie;
    e.has_info = true;
    return e;
  }
  void Holds(const ProcessSnapshot& s, uint64_t inode, int fd) { reading.fds[Key(s)].push_back({inode, fd}); }

  // One period: the reading taken in, then one report of every sample.
  std::map<uint32_t, std::vector<TransactionSnapshot>> Period(
      PolledSocketManager::Owner other = PolledSocketManager::Owner::kGone) {
    reading.now_100ns = now;
    reading.now_boot_ns = boot;
    manager.absorb(reading, samples, [&](uint32_t, uint64_t) { return other; });
    reading = {};
    std::map<uint32_t, std::vector<TransactionSnapshot>> out;
    manager.prepare();
    for (ProcessSnapshot& s : samples) {
      manager.add_sockets(s);
      auto& list = out[static_cast<uint32_t>(s.pid)];
      list.insert(list.end(), s.transactions.begin(), s.transactions.end());
      if (list.empty()) out.erase(static_cast<uint32_t>(s.pid));
      s.transactions.clear();
    }
    manager.clear();
    now += 20 * kSecond;
    boot += 20000000000ull;
    return out;
  }

  std::list<ProcessSnapshot> samples;
  PolledSocketManager::Reading reading;
  PolledSocketManager manager;
  uint64_t now = kNow;
  uint64_t boot = kBoot;
};

class SocketManager : public ::testing::Test {
 protected:
  void SetUp() override { zv_config.socket_filters.store(nullptr); }  // no filters
  void TearDown() override { zv_config.socket_filters.store(nullptr); }
};

TEST_F(SocketManager, ConnectionsWithRolesDeltasAndEnds) {
  Kernel k;
  ProcessSnapshot& server = k.Process(100, 1700000000);
  ProcessSnapshot& client = k.Process(200, 1700000001);
  // Period 1: a listening socket (not a connection), its accepted
  // connection and the client's end of it.
  k.Socket(1, 11, "0.0.0.0", 8080, "0.0.0.0", 0, kZvTcpListen);
  k.Holds(server, 11, 3);
  k.Socket(2, 12, "10.0.0.1", 8080, "10.0.0.2", 40000).bytes_sent = 500;
  k.Holds(server, 12, 4);
  SockDiagEntry& c = k.Socket(3, 13, "10.0.0.2", 40000, "10.0.0.1", 8080);
  c.bytes_sent = 100;
  c.bytes_received = 500;
  k.Holds(client, 13, 5);
  k.Socket(4, 14, "10.0.0.9", 1, "10.0.0.8", 2);  // nobody of ours holds it
  auto first = k.Period();
  ASSERT_EQ(first[100].size(), 1u);
  ASSERT_EQ(first[200].size(), 1u);
  const TransactionSnapshot& s1 = first[100][0];
  EXPECT_TRUE(s1.non_intercepted);
  EXPECT_EQ(s1.type, 1);
  EXPECT_EQ(s1.role, 1);  // accepted from a listening socket
  EXPECT_TRUE(s1.open);
  EXPECT_EQ(s1.sock_ip, "10.0.0.1");
  EXPECT_EQ(s1.sock_port, 8080);
  EXPECT_EQ(s1.peer_ip, "10.0.0.2");
  EXPECT_EQ(s1.peer_port, 40000);
  EXPECT_EQ(s1.sent, 500u);
  EXPECT_EQ(s1.socket_descriptor, 4u);
  EXPECT_EQ(s1.accept_time, kNow);  // first seen
  EXPECT_EQ(s1.close_time, 0u);
  const TransactionSnapshot& c1 = first[200][0];
  EXPECT_EQ(c1.role, 0);
  EXPECT_EQ(c1.sent, 100u);
  EXPECT_EQ(c1.read, 500u);

  // Period 2: the counters grew; the server's connection is gone.
  SockDiagEntry& c2 = k.Socket(3, 13, "10.0.0.2", 40000, "10.0.0.1", 8080);
  c2.bytes_sent = 160;
  c2.bytes_received = 900;
  k.Holds(client, 13, 5);
  auto second = k.Period();
  ASSERT_EQ(second[200].size(), 1u);
  EXPECT_EQ(second[200][0].sent, 60u);  // the growth since the report
  EXPECT_EQ(second[200][0].read, 400u);
  EXPECT_EQ(second[200][0].accept_time, kNow);
  ASSERT_EQ(second[100].size(), 1u);
  EXPECT_FALSE(second[100][0].open);
  EXPECT_EQ(second[100][0].close_time, kNow + 20 * kSecond);
  EXPECT_EQ(second[100][0].sent, 0u);

  // Period 3: the ended one is not reported again.
  k.Socket(3, 13, "10.0.0.2", 40000, "10.0.0.1", 8080);
  k.Holds(client, 13, 5);
  auto third = k.Period();
  EXPECT_EQ(third.count(100), 0u);
  EXPECT_EQ(third[200].size(), 1u);
}

TEST_F(SocketManager, APassedSocketIsReportedOnceForTheProcessThatKeepsIt) {
  Kernel k;
  ProcessSnapshot& a = k.Process(300, 1700000000);
  ProcessSnapshot& b = k.Process(301, 1700000000);
  ProcessSnapshot& low = k.Process(50, 1700000000);
  // a has it alone; then b gets a copy (SCM_RIGHTS) and a lower pid too:
  // a keeps it while it holds it; once a lets go, it moves to one holder.
  k.Socket(7, 70, "10.0.0.1", 1000, "10.0.0.2", 80).bytes_sent = 10;
  k.Holds(a, 70, 3);
  auto p1 = k.Period();
  EXPECT_EQ(p1[300].size(), 1u);
  for (int period = 0; period < 2; ++period) {
    k.Socket(7, 70, "10.0.0.1", 1000, "10.0.0.2", 80).bytes_sent = 20 + period;
    k.Holds(b, 70, 9);
    k.Holds(a, 70, 3);
    k.Holds(low, 70, 4);
    auto p = k.Period();
    EXPECT_EQ(p.size(), 1u);
    EXPECT_EQ(p[300].size(), 1u);
  }
  k.Socket(7, 70, "10.0.0.1", 1000, "10.0.0.2", 80).bytes_sent = 30;
  k.Holds(b, 70, 9);
  k.Holds(low, 70, 4);
  auto p4 = k.Period();
  ASSERT_EQ(p4.size(), 1u);
  ASSERT_EQ(p4[50].size(), 1u);
  EXPECT_EQ(p4[50][0].sent, 9u);
  EXPECT_EQ(p4[50][0].socket_descriptor, 4u);
}

TEST_F(SocketManager, APidTakenByAnotherProcessDoesNotInheritTheConnections) {
  Kernel k;
  ProcessSnapshot& old_one = k.Process(400, 1700000000);
  k.Socket(8, 80, "10.0.0.1", 1000, "10.0.0.2", 80).bytes_sent = 10;
  k.Holds(old_one, 80, 3);
  EXPECT_EQ(k.Period()[400].size(), 1u);
  // The old process exits; a new one gets its pid and opens its own socket.
  old_one.running = false;
  ProcessSnapshot& new_one = k.Process(400, 1700000500);
  k.Socket(9, 90, "10.0.0.1", 1001, "10.0.0.2", 80).bytes_sent = 5;
  k.Holds(new_one, 90, 3);
  k.reading.now_100ns = k.now;
  auto p = k.Period();
  // Both samples have pid 400: the report map merged them; look at each.
  ASSERT_EQ(p[400].size(), 2u);
  std::sort(p[400].begin(), p[400].end(),
            [](const TransactionSnapshot& x, const TransactionSnapshot& y) { return x.sock_port < y.sock_port; });
  EXPECT_FALSE(p[400][0].open);  // the old one ended with its process
  EXPECT_EQ(p[400][0].sock_port, 1000);
  EXPECT_TRUE(p[400][1].open);
  EXPECT_EQ(p[400][1].sent, 5u);
}

zv_sock_end End(uint64_t cookie, uint32_t tgid, uint64_t proc_start_s, uint8_t role, uint64_t sent,
                uint64_t received) {
  zv_sock_end e{};
  e.cookie = cookie;
  e.tgid = tgid;
  // The tracer's process start, on the boot clock: what /proc shows as
  // proc_start_s seconds since 1970.
  const int64_t since_boot = static_cast<int64_t>(proc_start_s) - zv_os_boot_time();
  e.proc_start_ns = static_cast<uint64_t>(since_boot > 0 ? since_boot : 0) * 1000000000ull;
  e.born_ns = kBoot - 500000000ull;
  e.end_ns = kBoot - 100000000ull;
  e.family = AF_INET;
  inet_pton(AF_INET, "10.0.0.5", e.saddr);
  inet_pton(AF_INET, "10.0.0.6", e.daddr);
  e.sport = 50000;
  e.dport = 443;
  e.role = role;
  e.sent = sent;
  e.received = received;
  e.responses = 1;
  e.resp_total_ns = 2500000;
  memcpy(e.comm, "curl", 5);
  e.uid = 0;
  return e;
}

TEST_F(SocketManager, ConnectionEndsArriveOnceWithTheirBytes) {
  const uint64_t start_s = static_cast<uint64_t>(zv_os_boot_time()) + 100;
  Kernel k;
  ProcessSnapshot& p = k.Process(500, start_s);
  // A connection sampled once, then ended: its last bytes come from the end.
  k.Socket(20, 200, "10.0.0.5", 50001, "10.0.0.6", 443).bytes_sent = 100;
  k.Holds(p, 200, 3);
  EXPECT_EQ(k.Period()[500].size(), 1u);
  zv_sock_end sampled = End(20, 500, start_s, ZV_TRACE_CLIENT, 150, 40);
  sampled.end_ns = k.boot - 1000000000ull;  // a second before this reading
  k.reading.ends.push_back(sampled);
  // A connection that opened and closed between two periods.
  k.reading.ends.push_back(End(21, 500, start_s, ZV_TRACE_CLIENT, 77, 1234));
  // A connection of a process the library reaches, and one never used.
  k.reading.ends.push_back(End(22, 501, start_s, ZV_TRACE_CLIENT, 1, 1));
  k.reading.ends.push_back(End(23, 0, start_s, ZV_TRACE_SERVER, 1, 1));
  auto out = k.Period(PolledSocketManager::Owner::kIntercepted);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[500].size(), 2u);
  std::sort(out[500].begin(), out[500].end(),
            [](const TransactionSnapshot& x, const TransactionSnapshot& y) { return x.sent > y.sent; });
  const TransactionSnapshot& tail = out[500][1];
  EXPECT_FALSE(tail.open);
  EXPECT_EQ(tail.sent, 50u);  // 150 at its end, 100 reported before
  EXPECT_EQ(tail.read, 40u);
  EXPECT_EQ(tail.close_time, k.now - 20 * kSecond - kSecond);
  const TransactionSnapshot& brief = out[500][0];
  EXPECT_FALSE(brief.open);
  EXPECT_EQ(brief.sent, 77u);
  EXPECT_EQ(brief.read, 1234u);
  EXPECT_EQ(brief.role, 0);
  EXPECT_EQ(brief.sock_ip, "10.0.0.5");
  EXPECT_EQ(brief.peer_port, 443);
  EXPECT_EQ(brief.responses, 1u);
  EXPECT_EQ(brief.total_response_time, 2500u);  // microseconds
  EXPECT_EQ(brief.close_time - brief.accept_time, 4000000u);  // lived 400 ms
  // Nothing comes twice.
  EXPECT_TRUE(k.Period().empty());
}

TEST_F(SocketManager, EndsOfProcessesNotYetSampledWaitOrGetASampleOfTheirOwn) {
  const uint64_t start_s = static_cast<uint64_t>(zv_os_boot_time()) + 100;
  Kernel k;
  // A live process not discovered yet: its end waits for its sample.
  k.reading.ends.push_back(End(30, 600, start_s, ZV_TRACE_CLIENT, 5, 6));
  EXPECT_TRUE(k.Period(PolledSocketManager::Owner::kAlive).empty());
  k.Process(600, start_s);
  auto out = k.Period(PolledSocketManager::Owner::kAlive);
  ASSERT_EQ(out[600].size(), 1u);
  EXPECT_EQ(out[600][0].read, 6u);
  // A process that came and went: an exited sample under its command name.
  k.reading.ends.push_back(End(31, 601, start_s, ZV_TRACE_CLIENT, 7, 8));
  const size_t before = k.samples.size();
  out = k.Period(PolledSocketManager::Owner::kGone);
  ASSERT_EQ(k.samples.size(), before + 1);
  const ProcessSnapshot& gone = k.samples.back();
  EXPECT_EQ(gone.pid, 601u);
  EXPECT_EQ(gone.name, "curl");
  EXPECT_FALSE(gone.running);
  EXPECT_NE(gone.exit_time, 0u);
  EXPECT_TRUE(gone.is_nipd());
  ASSERT_EQ(out[601].size(), 1u);
  EXPECT_EQ(out[601][0].sent, 7u);
}

TEST_F(SocketManager, TheSocketFiltersApply) {
  zv_init_socket_filters(nullptr);  // no keys: the default BlockedPeerIP list
  Kernel k;
  ProcessSnapshot& p = k.Process(700, 1700000000);
  k.Socket(40, 400, "127.0.0.1", 1000, "127.0.0.1", 80);  // loopback peer: blocked
  k.Holds(p, 400, 3);
  k.Socket(41, 401, "10.0.0.1", 1000, "10.1.2.3", 80);
  k.Holds(p, 401, 4);
  k.Socket(42, 402, "::ffff:127.0.0.1", 1001, "::ffff:127.0.0.1", 80);  // IPv4 in IPv6: blocked too
  k.Holds(p, 402, 5);
  k.Socket(43, 403, "::1", 1002, "::1", 80);  // not in the default list
  k.Holds(p, 403, 6);
  auto out = k.Period();
  ASSERT_EQ(out[700].size(), 2u);
  std::sort(out[700].begin(), out[700].end(),
            [](const TransactionSnapshot& x, const TransactionSnapshot& y) { return x.sock_port < y.sock_port; });
  EXPECT_EQ(out[700][0].peer_ip, "10.1.2.3");
  EXPECT_EQ(out[700][1].peer_ip, "::1");
  // SocketInfo leaves the process's sockets out altogether.
  ZV_BW_LIST_T saved = zv_config.socket_info;
  char list[] = "app700";
  zv_config.socket_info.bw_list = list;
  zv_config.socket_info.blacklist = true;
  k.Socket(41, 401, "10.0.0.1", 1000, "10.1.2.3", 80);
  k.Holds(p, 401, 4);
  EXPECT_TRUE(k.Period().empty());
  zv_config.socket_info = saved;
}

// ---- The live kernel ----------------------------------------------------------------------

// The connections that Opener can make: 10,000 (20,000 sockets), or fewer
// where the hard limit of descriptors is lower (it cannot be raised without
// CAP_SYS_RESOURCE); besides its sockets the child holds its listener and
// its pipe.
int OpenerConnections() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  const rlim_t room = lim.rlim_max == RLIM_INFINITY ? 20002 : lim.rlim_max;
  return static_cast<int>(std::min<rlim_t>(10000, (room - 4) / 2));
}

// A child that opens count loopback connections to its own listener (two
// sockets each) and waits; its pid, or -1.
pid_t Opener(int count, int* ready_fd) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(pipe_fds[1]);
    *ready_fd = pipe_fds[0];
    return pid;
  }
  close(pipe_fds[0]);
  // Room for every socket: the pipe becomes descriptor 0 and every other
  // descriptor goes (the test runner's among them), the soft limit rises to
  // the hard one.
  if (dup2(pipe_fds[1], 0) != 0) _exit(1);
  close_range(1, ~0U, 0);
  // A step that fails says which, and its errno, on the pipe.
  const int report = 0;
  auto fail = [report](int step) {
    const int why[2] = {step, errno};
    const char tag = 'E';
    if (write(report, &tag, 1) == 1 && write(report, why, sizeof why) == sizeof why) {
    }
    _exit(step);
  };
  struct rlimit lim {};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) fail(2);
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(l, 4096) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    fail(3);
  }
  for (int i = 0; i < count; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) fail(4);
    if (accept(l, nullptr, nullptr) < 0) fail(5);
  }
  char one = 1;
  if (write(report, &one, 1) != 1) _exit(6);
  pause();
  _exit(0);
}

static std::vector<std::string> g_warnings;
static void _warning_sink(int priority, const char* message) {
  if (priority == LOG_WARNING) g_warnings.push_back(message);
}

// A tracer that loses ends every period (a host opening thousands of
// connections a second) gives one warning an hour with every end lost
// since the one before, not one each period.
TEST_F(SocketManager, LostEndsAreWarnedOnceAnHourWithTheirCount) {
  setenv("ZV_AGENT_LOG_LEVEL", "2", 1);  // warnings reach syslog
  zv_log_threshold_from_env();
  zv_log_set_syslog_sink(_warning_sink);
  zv_log_reset_repeats();
  g_warnings.clear();
  Kernel k;
  const struct {
    uint64_t lost;       // the tracer's running total at this period
    const char* logged;  // the warning of this period, or nullptr
  } periods[] = {
      {0, nullptr},
      {5800, "connection tracer: 5800 connection ends lost (ring buffer full)"},
      {18009, nullptr},
      {30000, nullptr},
  };
  for (const auto& p : periods) {
    const size_t before = g_warnings.size();
    k.reading.lost = p.lost;
    k.Period();
    if (p.logged) {
      ASSERT_EQ(g_warnings.size(), before + 1) << p.lost;
      EXPECT_EQ(g_warnings.back(), p.logged);
    } else {
      EXPECT_EQ(g_warnings.size(), before) << p.lost << ": " << g_warnings.back();
    }
  }
  // An hour after the first warning, the ends lost since it.
  k.now += 3600 * kSecond;
  k.reading.lost = 31000;
  k.Period();
  ASSERT_EQ(g_warnings.size(), 2u);
  EXPECT_EQ(g_warnings.back(), "connection tracer: 25200 connection ends lost (ring buffer full)");
  // Nothing more lost: nothing said.
  k.now += 3600 * kSecond;
  k.reading.lost = 31000;
  k.Period();
  EXPECT_EQ(g_warnings.size(), 2u);
  zv_log_set_syslog_sink(nullptr);
  unsetenv("ZV_AGENT_LOG_LEVEL");
  zv_log_threshold_from_env();
}

TEST_F(SocketManager, LiveProcessWithTwentyThousandSocketsReportsEachOnce) {
  const int kConnections = OpenerConnections();
  if (kConnections < 5000) GTEST_SKIP() << "descriptor limit too low";
  RecordProperty("sockets", 2 * kConnections);
  int ready = -1;
  const pid_t child = Opener(kConnections, &ready);
  ASSERT_GT(child, 0);
  char byte = 0;
  ASSERT_EQ(read(ready, &byte, 1), 1) << "the child ended without a word";
  if (byte == 'E') {
    int why[2] = {0, 0};
    const bool told = read(ready, why, sizeof why) == sizeof why;
    close(ready);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(told);
    // A host busy with other tests may run out of loopback ports, buffers or
    // descriptors: that says nothing of the manager.
    const int exhausted[] = {EADDRNOTAVAIL, ENOBUFS, ENOMEM, ENFILE, EAGAIN};
    if (std::find(std::begin(exhausted), std::end(exhausted), why[1]) != std::end(exhausted)) {
      GTEST_SKIP() << "the host ran out at step " << why[0] << ": " << strerror(why[1]);
    }
    FAIL() << "the child could not open its sockets, step " << why[0] << ": " << strerror(why[1]);
  }
  close(ready);
  proc_stat st{};
  ASSERT_TRUE(zv_os_read_stat(child, 0, &st));
  std::list<ProcessSnapshot> samples;
  ProcessSnapshot& s = samples.emplace_back();
  s.pid = static_cast<uint64_t>(child);
  s.create_time = zv_os_get_proc_starttime(child, &st) * 10;
  s.name = "/opener";
  const bool saved_tcp = zv_config.non_intercepted_tcp;
  zv_config.non_intercepted_tcp = true;
  ProcTree tree;
  TaskManager known;
  PolledSocketManager manager;
  // The manager also holds what the tracer saw end elsewhere on the host
  // meanwhile: only the child's own are counted.
  manager.sample(samples, tree, known);
  manager.prepare();
  manager.add_sockets(s);
  manager.clear();
  EXPECT_EQ(s.transactions.size(), static_cast<size_t>(2 * kConnections));
  size_t clients = 0, servers = 0;
  std::set<std::pair<uint16_t, uint16_t>> distinct;
  for (const TransactionSnapshot& t : s.transactions) {
    clients += t.role == 0;
    servers += t.role == 1;
    distinct.insert({t.sock_port, t.peer_port});
  }
  EXPECT_EQ(clients, static_cast<size_t>(kConnections));
  EXPECT_EQ(servers, static_cast<size_t>(kConnections));
  EXPECT_EQ(distinct.size(), s.transactions.size());  // none twice
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The next period: all of them ended with their process.
  s.transactions.clear();
  s.running = false;
  manager.sample(samples, tree, known);
  manager.prepare();
  manager.add_sockets(s);
  manager.clear();
  EXPECT_EQ(s.transactions.size(), static_cast<size_t>(2 * kConnections));
  for (const TransactionSnapshot& t : s.transactions) EXPECT_FALSE(t.open);
  zv_config.non_intercepted_tcp = saved_tcp;
}

}  // namespace
