#include "os/sock_diag.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "os/os.h"
#include "os/proc_info.h"
#include "os/sock_trace.h"
#include "util/fd.h"

namespace {

// ---- Crafted answers ------------------------------------------------------------------

void _put(std::vector<unsigned char>* b, const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  b->insert(b->end(), p, p + n);
  while (b->size() % 4) b->push_back(0);
}

std::vector<unsigned char> _attr(uint16_t type, const std::vector<unsigned char>& payload) {
  std::vector<unsigned char> a;
  nlattr h{static_cast<uint16_t>(NLA_HDRLEN + payload.size()), type};
  _put(&a, &h, sizeof h);
  a.insert(a.end(), payload.begin(), payload.end());
  while (a.size() % 4) a.push_back(0);
  return a;
}

template <typename T>
std::vector<unsigned char> _bytes(const T& value) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&value);
  return std::vector<unsigned char>(p, p + sizeof value);
}

// One netlink message of the type with the body.
std::vector<unsigned char> _message(uint16_t type, const std::vector<unsigned char>& body) {
  std::vector<unsigned char> m;
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  _put(&m, &h, sizeof h);
  m.insert(m.end(), body.begin(), body.end());
  while (m.size() % 4) m.push_back(0);
  return m;
}

// An IPv4 TCP socket 10.0.0.1:5000 -> 10.0.0.2:80 in state with the attributes.
std::vector<unsigned char> _socket(uint8_t state, const std::vector<unsigned char>& attrs) {
  inet_diag_msg m{};
  m.idiag_family = AF_INET;
  m.idiag_state = state;
  m.id.idiag_sport = htons(5000);
  m.id.idiag_dport = htons(80);
  inet_pton(AF_INET, "10.0.0.1", m.id.idiag_src);
  inet_pton(AF_INET, "10.0.0.2", m.id.idiag_dst);
  m.id.idiag_cookie[0] = 0x11;
  m.id.idiag_cookie[1] = 0x2;
  m.idiag_uid = 1000;
  m.idiag_inode = 4242;
  std::vector<unsigned char> body = _bytes(m);
  body.insert(body.end(), attrs.begin(), attrs.end());
  return _message(SOCK_DIAG_BY_FAMILY, body);
}

std::vector<unsigned char> _info(uint64_t sent, uint64_t retrans, uint64_t received) {
  tcp_info t{};
  t.tcpi_bytes_sent = sent;
  t.tcpi_bytes_retrans = retrans;
  t.tcpi_bytes_received = received;
  t.tcpi_segs_out = 7;
  t.tcpi_segs_in = 9;
  t.tcpi_rtt = 123;
  return _attr(INET_DIAG_INFO, _bytes(t));
}

std::vector<unsigned char> _join(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(SockDiagParse, SocketsWithTheirCountersAndTheEndOfTheDump) {
  zv_sock_state state{};
  state.tgid = 77;
  state.responses = 3;
  state.role = ZV_TRACE_CLIENT;
  const auto storage = _attr(NLA_F_NESTED | INET_DIAG_SK_BPF_STORAGES,
                             _attr(NLA_F_NESTED | SK_DIAG_BPF_STORAGE,
                                   _join({_attr(SK_DIAG_BPF_STORAGE_MAP_ID, _bytes(uint32_t{5})),
                                          _attr(SK_DIAG_BPF_STORAGE_MAP_VALUE, _bytes(state))})));
  const auto answer = _join({_socket(kZvTcpEstablished, _join({_info(1500, 500, 700), storage})),
                             _socket(kZvTcpCloseWait, _info(10, 0, 21)),  // a FIN received
                             _message(NLMSG_DONE, _bytes(int{0}))});
  std::vector<SockDiagEntry> out;
  ASSERT_EQ(zv_sock_diag_parse(answer.data(), answer.size(), &out), 0);
  ASSERT_EQ(out.size(), 2u);
  const SockDiagEntry& e = out[0];
  EXPECT_EQ(e.family, AF_INET);
  EXPECT_EQ(e.state, kZvTcpEstablished);
  EXPECT_EQ(e.sport, 5000);
  EXPECT_EQ(e.dport, 80);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, e.src, text, sizeof text), "10.0.0.1");
  EXPECT_STREQ(inet_ntop(AF_INET, e.dst, text, sizeof text), "10.0.0.2");
  EXPECT_EQ(e.inode, 4242u);
  EXPECT_EQ(e.uid, 1000u);
  EXPECT_EQ(e.cookie, 0x200000011ull);
  ASSERT_TRUE(e.has_info);
  EXPECT_EQ(e.bytes_sent, 1000u);  // retransmissions not counted
  EXPECT_EQ(e.bytes_received, 700u);
  EXPECT_EQ(e.segs_out, 7u);
  EXPECT_EQ(e.segs_in, 9u);
  EXPECT_EQ(e.rtt_us, 123u);
  ASSERT_TRUE(e.has_state);
  EXPECT_EQ(e.trace.tgid, 77u);
  EXPECT_EQ(e.trace.responses, 3u);
  EXPECT_EQ(out[1].bytes_received, 20u);
  EXPECT_FALSE(out[1].has_state);
}

TEST(SockDiagParse, MalformedAndErrorAnswers) {
  const auto good = _socket(kZvTcpEstablished, {});
  nlmsgerr err{};
  err.error = -EPERM;
  const struct {
    const char* what;
    std::vector<unsigned char> bytes;
    int want;
    size_t sockets;
    int want_errno;
  } cases[] = {
      {"more to come", good, 1, 1, 0},
      {"error message", _message(NLMSG_ERROR, _bytes(err)), -1, 0, EPERM},
      {"length past the data", std::vector<unsigned char>(good.begin(), good.end() - 8), -1, 0,
       EBADMSG},
      {"attribute past its message",
       [&] {
         auto m = _socket(kZvTcpEstablished, _attr(INET_DIAG_INFO, std::vector<unsigned char>(8)));
         nlattr bad{200, INET_DIAG_INFO};  // claims more than the message holds
         memcpy(m.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_msg)), &bad, sizeof bad);
         return m;
       }(),
       1, 1, 0},
      {"short socket body skipped", _message(SOCK_DIAG_BY_FAMILY, std::vector<unsigned char>(8)), 1, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SockDiagEntry> out;
    errno = 0;
    EXPECT_EQ(zv_sock_diag_parse(c.bytes.data(), c.bytes.size(), &out), c.want);
    EXPECT_EQ(out.size(), c.sockets);
    if (c.want_errno) {
      EXPECT_EQ(errno, c.want_errno);
    }
    if (!out.empty()) {
      EXPECT_FALSE(out[0].has_info);
    }
  }
}

// ---- The live kernel ------------------------------------------------------------------

// A loopback TCP connection of this process: its two ends.
struct Loopback {
  UniqueFd listener, client, server;
  uint16_t port = 0;
  explicit Loopback(int family = AF_INET) {
    listener.reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    }
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener.get(), 8) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    client.reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    server.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  bool ok() const { return static_cast<bool>(server); }
};

uint64_t _inode(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

void _move(int from, int to, size_t n) {
  std::string data(n, 'x');
  ASSERT_EQ(write(from, data.data(), n), static_cast<ssize_t>(n));
  size_t got = 0;
  char buffer[4096];
  while (got < n) {
    ssize_t r = read(to, buffer, sizeof buffer);
    ASSERT_GT(r, 0);
    got += static_cast<size_t>(r);
  }
}

const SockDiagEntry* _find(const std::vector<SockDiagEntry>& all, uint64_t inode) {
  for (const auto& e : all) {
    if (e.inode == inode) return &e;
  }
  return nullptr;
}

TEST(SockDiagLive, DumpShowsOurConnectionWithItsBytesAndTheFdWalkItsInode) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    Loopback c(family);
    if (!c.ok()) GTEST_SKIP() << "no loopback for family " << family;
    _move(c.client.get(), c.server.get(), 3000);
    _move(c.server.get(), c.client.get(), 1234);
    SockDiag diag;
    std::vector<SockDiagEntry> all;
    ASSERT_TRUE(diag.dump(IPPROTO_TCP, family, kZvTcpStates, -1, &all)) << strerror(errno);
    const SockDiagEntry* client = _find(all, _inode(c.client.get()));
    const SockDiagEntry* listener = _find(all, _inode(c.listener.get()));
    ASSERT_NE(client, nullptr);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(client->protocol, IPPROTO_TCP);
    EXPECT_EQ(client->state, kZvTcpEstablished);
    EXPECT_EQ(client->dport, c.port);
    EXPECT_EQ(listener->state, kZvTcpListen);
    EXPECT_EQ(listener->sport, c.port);
    ASSERT_TRUE(client->has_info);
    EXPECT_EQ(client->bytes_sent, 3000u);
    EXPECT_EQ(client->bytes_received, 1234u);
    EXPECT_NE(client->cookie, 0u);

    proc_stat self{};
    ASSERT_TRUE(zv_os_read_stat(getpid(), 0, &self));
    std::vector<ProcSocketFd> fds;
    ASSERT_TRUE(zv_os_proc_socket_fds(getpid(), self.start_time, &fds));
    bool found = false;
    for (const auto& f : fds) found |= f.fd == c.client.get() && f.inode == _inode(c.client.get());
    EXPECT_TRUE(found);
    // Another start time is another process.
    fds.clear();
    EXPECT_FALSE(zv_os_proc_socket_fds(getpid(), self.start_time - 1, &fds));
    EXPECT_TRUE(fds.empty());
  }
}

// A user's process that holds one socket under thousands of descriptors
// (dup costs it eight bytes of its table each) is one socket to the walk:
// the agent keeps each socket of a process once, at its lowest descriptor.
TEST(SockDiagLive, ASocketHeldUnderManyDescriptorsOfAUsersProcessIsKeptOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as nobody";
  constexpr int kCopies = 4000;
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(2);
    }
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    Loopback c;
    if (!c.ok()) _exit(3);
    const int first = c.client.get();
    int copies = 0;
    while (copies < kCopies && dup(first) >= 0) ++copies;
    const char answer[2] = {copies == kCopies ? 'y' : 'n', static_cast<char>(first)};
    if (write(ready[1], answer, sizeof answer) != 2) _exit(4);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char answer[2] = {0, 0};
  const bool started = read(ready[0], answer, sizeof answer) == 2;
  close(ready[0]);
  std::vector<ProcSocketFd> fds;
  proc_stat st{};
  const bool walked = started && zv_os_read_stat(child, 0, &st) &&
                      zv_os_proc_socket_fds(child, st.start_time, &fds);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(started) << "the child as nobody did not start";
  ASSERT_EQ(answer[0], 'y') << "fewer descriptors than " << kCopies << " for nobody";
  ASSERT_TRUE(walked);
  // The listener, the two ends of the connection (and what the test
  // program itself holds): each socket once.
  ASSERT_LT(fds.size(), 16u);
  for (const ProcSocketFd& f : fds) {
    for (const ProcSocketFd& g : fds) {
      if (&f != &g) {
        EXPECT_NE(f.inode, g.inode);
      }
    }
  }
  bool first = false;
  for (const ProcSocketFd& f : fds) first |= f.fd == answer[1];
  EXPECT_TRUE(first) << "the client end at its lowest descriptor";
}

// The descriptors of this process that hold BPF programs or links.
int _bpf_handles() {
  int count = 0;
  UniqueDir d(opendir("/proc/self/fd"));
  while (struct dirent* e = d ? readdir(d.get()) : nullptr) {
    char target[128];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (strstr(target, "bpf-link") || strstr(target, "bpf-prog")) ++count;
  }
  return count;
}

TEST(SockTraceLive, ShortConnectionsEndInTheRingWithBytesOwnerAndResponses) {
  std::string why;
  SockTrace trace;
  if (!trace.start(&why)) GTEST_SKIP() << "no connection tracer here: " << why;
  EXPECT_GT(_bpf_handles(), 0);
  uint64_t client_inode = 0;
  uint16_t port = 0;
  {
    Loopback c;
    ASSERT_TRUE(c.ok());
    port = c.port;
    client_inode = _inode(c.client.get());
    // Two request/response exchanges.
    _move(c.client.get(), c.server.get(), 100);
    _move(c.server.get(), c.client.get(), 2000);
    _move(c.client.get(), c.server.get(), 50);
    _move(c.server.get(), c.client.get(), 10);
    // The state rides along in the dump while the connection lives.
    SockDiag diag;
    std::vector<SockDiagEntry> all;
    ASSERT_TRUE(diag.dump(IPPROTO_TCP, AF_INET, kZvTcpStates, trace.state_map_fd(), &all))
        << strerror(errno);
    const SockDiagEntry* client = _find(all, client_inode);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->has_state);
    EXPECT_EQ(client->trace.tgid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(client->trace.role, ZV_TRACE_CLIENT);
    EXPECT_EQ(client->trace.responses, 2u);
    shutdown(c.client.get(), SHUT_RDWR);
  }
  std::vector<zv_sock_end> ends;
  for (int i = 0; i < 100; ++i) {
    trace.drain([&](const zv_sock_end& e) {
      if (e.sport == port || e.dport == port) ends.push_back(e);
    });
    if (ends.size() >= 2) break;
    usleep(10000);
  }
  ASSERT_EQ(ends.size(), 2u);
  for (const auto& e : ends) {
    SCOPED_TRACE(e.role);
    EXPECT_EQ(e.tgid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(e.family, AF_INET);
    EXPECT_GE(e.end_ns, e.born_ns);
    EXPECT_NE(e.cookie, 0u);
    if (e.role == ZV_TRACE_CLIENT) {
      EXPECT_EQ(e.dport, port);
      EXPECT_EQ(e.sent, 150u);
      EXPECT_EQ(e.received, 2010u);
      EXPECT_EQ(e.responses, 2u);
      EXPECT_GT(e.resp_total_ns, 0u);
    } else {
      EXPECT_EQ(e.role, ZV_TRACE_SERVER);
      EXPECT_EQ(e.sport, port);
      EXPECT_EQ(e.sent, 2010u);
      EXPECT_EQ(e.received, 150u);
      EXPECT_EQ(e.responses, 0u);
    }
  }
  EXPECT_EQ(trace.lost(), 0u);
  trace.stop();
  EXPECT_EQ(_bpf_handles(), 0);  // detached
}

// The server acknowledges a request on its own (a delayed acknowledgement,
// some 40 ms after it, once the client's send has returned) and answers
// only after a longer pause: the response runs to the answer, not to the
// acknowledgement.
TEST(SockTraceLive, AResponseRunsToTheFirstPayloadNotToAnAcknowledgement) {
  std::string why;
  SockTrace trace;
  if (!trace.start(&why)) GTEST_SKIP() << "no connection tracer here: " << why;
  Loopback c;
  ASSERT_TRUE(c.ok());
  const int no = 0;
  ASSERT_EQ(setsockopt(c.server.get(), IPPROTO_TCP, TCP_QUICKACK, &no, sizeof no), 0);
  _move(c.client.get(), c.server.get(), 10);
  const uint64_t pause_ns = 120'000'000;
  struct timespec pause = {0, static_cast<long>(pause_ns)};
  nanosleep(&pause, nullptr);
  _move(c.server.get(), c.client.get(), 5);
  SockDiag diag;
  std::vector<SockDiagEntry> all;
  ASSERT_TRUE(diag.dump(IPPROTO_TCP, AF_INET, kZvTcpStates, trace.state_map_fd(), &all)) << strerror(errno);
  const SockDiagEntry* client = _find(all, _inode(c.client.get()));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->has_state);
  EXPECT_EQ(client->trace.responses, 1u);
  EXPECT_GE(client->trace.resp_total_ns, pause_ns);
}

TEST(SockTraceLive, WithoutBtfNothingLoads) {
  char dir[] = "/var/tmp/sysroot-nobtf-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  zv_os_set_roots(nullptr, dir);
  SockTrace trace;
  std::string why;
  EXPECT_FALSE(zv_os_kernel_btf());
  EXPECT_FALSE(trace.start(&why));
  EXPECT_NE(why.find("BTF"), std::string::npos) << why;
  EXPECT_FALSE(trace.active());
  EXPECT_EQ(trace.drain([](const zv_sock_end&) {}), 0u);
  zv_os_set_roots(nullptr, nullptr);
  rmdir(dir);
}

}  // namespace
