// The socket manager of non-intercepted processes, as the data collector
// runs it every NIPD period: one descriptor walk of every process of the
// host (each one a sample, as on a host without the intercept library),
// the socket diagnostics of TCP/IPv4 and TCP/IPv6 with tcp_info (and the
// tracer's state when it runs), the drain of the tracer's ring, and one
// report pass (prepare, add_sockets for every sample, clear). Beside it, in
// the same run: `ss -tinp` (the same kernel answers plus a walk of every
// process's descriptors, and its printing), started and waited for, its
// CPU time from the children's usage.
//
// At 100, 1,000 and 10,000 loopback connections held by two child
// processes (the client ends in one, the listener and the accepted ends in
// the other). Prints the median CPU milliseconds per period and the ratio
// manager / ss (goal: at most 0.5).
//
// Then the tracer's cost on traffic: a loopback ping-pong of 1-byte
// messages between two processes, without and with the tracer attached
// (alternating, median of the rounds); prints the round trips per second
// and the slowdown (goal: within 3 %).
//
//   build/bench/proc_socket_manager_bench [runs]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "config/config.h"
#include "os/proc_info.h"
#include "os/sock_trace.h"
#include "proc/polled_process_manager_lin.h"
#include "proc/proc_tree.h"
#include "proc/socket_manager_lin.h"

namespace {

double _thread_cpu_ms() {
  struct timespec t {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double _children_cpu_ms() {
  struct rusage u {};
  getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double _median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Two children that hold count loopback connections between them; both are
// killed with the benchmark.
struct Holders {
  pid_t server = -1, client = -1;
  uint16_t port = 0;
  explicit Holders(int count) {
    int ready[2];
    if (pipe(ready) != 0) return;
    server = fork();
    if (server == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int l = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(l, 4096) != 0) _exit(1);
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
      const uint16_t p = ntohs(a.sin_port);
      if (write(ready[1], &p, sizeof p) != sizeof p) _exit(1);
      for (;;) {
        if (accept(l, nullptr, nullptr) < 0) pause();
      }
    }
    if (read(ready[0], &port, sizeof port) != sizeof port) return;
    client = fork();
    if (client == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      for (int i = 0; i < count; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
      }
      const char one = 1;
      if (write(ready[1], &one, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    char one;
    if (read(ready[0], &one, 1) != 1) client = -1;
    close(ready[0]);
    close(ready[1]);
    usleep(200000);  // the last accepts
  }
  ~Holders() {
    for (pid_t p : {client, server}) {
      if (p > 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
  }
};

// Every process of the host as a sample.
std::list<ProcessSnapshot> _host_samples() {
  std::list<ProcessSnapshot> samples;
  std::vector<uint32_t> pids;
  if (!zv_os_list_pids(&pids)) return samples;
  for (uint32_t pid : pids) {
    proc_stat st{};
    if (!zv_os_read_stat(static_cast<int>(pid), 0, &st) || st.kernel_thread) continue;
    ProcessSnapshot& s = samples.emplace_back();
    s.pid = pid;
    s.create_time = zv_os_get_proc_starttime(static_cast<int>(pid), &st) * 10;
    s.name = "/bench";
  }
  return samples;
}

double _ss_cpu_ms() {
  const double before = _children_cpu_ms();
  pid_t p = fork();
  if (p == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("ss", "ss", "-tinp", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(p, &status, 0);
  return _children_cpu_ms() - before;
}

// Round trips per second of a 1-byte ping-pong over a fresh loopback
// connection.
double _ping_pong(int round_trips) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(l, reinterpret_cast<sockaddr*>(&a), len);
  listen(l, 1);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  pid_t echo = fork();
  if (echo == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int s = accept(l, nullptr, nullptr);
    char b;
    while (read(s, &b, 1) == 1) {
      if (write(s, &b, 1) != 1) break;
    }
    _exit(0);
  }
  close(l);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) return 0;
  char b = 'x';
  struct timespec t0 {}, t1 {};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (int i = 0; i < round_trips; ++i) {
    if (write(c, &b, 1) != 1 || read(c, &b, 1) != 1) break;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  close(c);
  waitpid(echo, nullptr, 0);
  const double s = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  return round_trips / s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 7;
  zv_config.non_intercepted_tcp = true;
  zv_config.socket_filters.store(nullptr);
  signal(SIGPIPE, SIG_IGN);
  printf("socket manager per NIPD period (CPU ms, median of %d) beside ss -tinp\n", runs);
  printf("  %-12s %10s %10s %10s %8s  %s\n", "connections", "manager", "ss -tinp", "ratio", "samples",
         "tracer");
  for (int count : {100, 1000, 10000}) {
    Holders holders(count);
    if (holders.client < 0) {
      printf("  %-12d could not open the connections\n", count);
      continue;
    }
    std::list<ProcessSnapshot> samples = _host_samples();
    ProcTree tree;
    TaskManager known;
    PolledSocketManager manager;
    manager.sample(samples, tree, known);  // starts the tracer, first sighting
    std::vector<double> mine, theirs;
    for (int r = 0; r < runs; ++r) {
      const double t0 = _thread_cpu_ms();
      manager.sample(samples, tree, known);
      manager.prepare();
      for (ProcessSnapshot& s : samples) manager.add_sockets(s);
      manager.clear();
      mine.push_back(_thread_cpu_ms() - t0);
      for (ProcessSnapshot& s : samples) s.transactions.clear();
      theirs.push_back(_ss_cpu_ms());
    }
    const double m = _median(mine), s = _median(theirs);
    printf("  %-12d %10.2f %10.2f %10.2f %8zu  %s\n", count, m, s, s > 0 ? m / s : 0.0, samples.size(),
           manager.tracing() ? "on" : "off");
  }

  printf("\nloopback ping-pong of 1-byte messages (round trips per second, %d rounds)\n", 2 * runs);
  // Rounds of two runs each, without and with the tracer, in alternating
  // order; the slowdown is the median of the rounds' own slowdowns, which
  // the drift of a shared machine between rounds does not enter.
  const int trips = 100000;
  std::vector<double> off, on, slowdown;
  for (int r = 0; r < 2 * runs; ++r) {
    double without = 0, with = 0;
    for (int half = 0; half < 2; ++half) {
      if ((half == 0) == (r % 2 == 0)) {
        without = _ping_pong(trips);
        continue;
      }
      SockTrace trace;
      std::string why;
      if (!trace.start(&why)) {
        printf("  tracer not available: %s\n", why.c_str());
        return 0;
      }
      with = _ping_pong(trips);
      trace.drain([](const zv_sock_end&) {});
    }
    off.push_back(without);
    on.push_back(with);
    slowdown.push_back((without - with) / without * 100.0);
  }
  printf("  without tracer %10.0f\n  with tracer    %10.0f\n  slowdown       %9.2f %% (median of rounds)\n",
         _median(off), _median(on), _median(slowdown));
  return 0;
}
