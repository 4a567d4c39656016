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
// messages between two processes pinned to two fixed CPUs, without and with
// the tracer attached, in many short rounds in ABBA order; prints the round
// trips per second and the slowdown as the median of the rounds' own with
// its 95 % confidence interval (goal: within 3 %).
//
//   build/bench/proc_socket_manager_bench [runs] [--ping-pong] [--rounds N]
//       [--trips N] [--cpus CLIENT,ECHO] [--fifo] [--baseline OBJECT]...
//
// --ping-pong runs the second part alone; --cpus picks the two CPUs (the
// last two the process may use by default); --fifo runs both processes at
// real-time priority (on a loaded machine); each --baseline adds another
// build of the tracer's object (build/os/sock_trace.bpf.o of an older tree)
// as one more arm, to measure a change of the program in the same run (also
// directly: how much faster the built-in one ran than each baseline, taken
// within the rounds).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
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
#include <cerrno>
#include <cmath>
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

// Pins the calling thread (and the children it forks afterwards) to one CPU.
bool _pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Round trips per second of a 1-byte ping-pong over a fresh loopback
// connection: the caller is the client, a forked child on echo_cpu the echo.
double _ping_pong(int round_trips, int echo_cpu) {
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
    _pin(echo_cpu);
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

// The median of v with a distribution-free 95 % confidence interval: the
// order statistics whose ranks the binomial distribution of n fair coins
// puts at 2.5 % from either end.
struct Interval {
  double median = 0, low = 0, high = 0;
};
Interval _median_interval(std::vector<double> v) {
  Interval out;
  const int n = static_cast<int>(v.size());
  if (n == 0) return out;
  std::sort(v.begin(), v.end());
  out.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  // k: the largest rank with P(X < k) <= 0.025, X ~ Binomial(n, 1/2).
  double term = std::pow(0.5, n), below = 0;
  int k = 0;
  for (int i = 0; i < n; ++i) {
    if (below + term > 0.025) break;
    below += term;
    term = term * (n - i) / (i + 1);
    k = i + 1;
  }
  out.low = v[std::max(k - 1, 0)];
  out.high = v[std::min(n - k, n - 1)];
  return out;
}

// A file's bytes (another build of the tracer's object), or empty.
std::vector<unsigned char> _read_file(const char* path) {
  std::vector<unsigned char> bytes;
  FILE* f = fopen(path, "rb");
  if (!f) return bytes;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

// The ping-pong without the tracer and with it, in many short rounds; each
// round runs every arm once, in an order that rotates from round to round
// and runs backwards every other round (with two arms: ABBA), so that
// neither the drift of a shared machine nor the position within a round
// favours an arm. The slowdown of an arm is taken within each round and
// summarised as the median of the rounds with its confidence interval.
// Both processes sit on the same two CPUs throughout. Each baseline object
// (another build of the tracer) runs as one more arm, so that a change of
// the program is measured against the one before in the same run.
int _tracer_overhead(int rounds, int trips, int client_cpu, int echo_cpu, bool fifo,
                     const std::vector<const char*>& baseline_paths) {
  std::vector<std::vector<unsigned char>> objects;
  for (const char* path : baseline_paths) {
    objects.push_back(_read_file(path));
    if (objects.back().empty()) {
      printf("  cannot read %s\n", path);
      return 1;
    }
  }
  if (!_pin(client_cpu)) {
    printf("  cannot pin to CPU %d: %s\n", client_cpu, strerror(errno));
    return 1;
  }
  // Real-time priority keeps the other work of a shared machine from
  // preempting the two processes in the middle of a round (the echo
  // inherits it); both block at every message, so neither CPU is taken.
  const sched_param rt{1};
  if (fifo && sched_setscheduler(0, SCHED_FIFO, &rt) != 0) {
    printf("  cannot take SCHED_FIFO: %s\n", strerror(errno));
    return 1;
  }
  // Arm 0 runs without the tracer, arm 1 with the one built in, the others
  // with the baselines.
  const int arms = 2 + static_cast<int>(objects.size());
  printf("\nloopback ping-pong of 1-byte messages: %d rounds of %d round trips per arm, client on CPU %d, "
         "echo on CPU %d%s\n",
         rounds, trips, client_cpu, echo_cpu, fifo ? ", SCHED_FIFO" : "");
  // slowdown[arm]: against the arm without the tracer; gain[arm] (for the
  // baselines): how much faster the tracer built in ran than the baseline.
  std::vector<std::vector<double>> rate(arms), slowdown(arms), gain(arms);
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> got(arms, 0);
    for (int i = 0; i < arms; ++i) {
      const int at = r % 2 ? arms - 1 - i : i;
      const int arm = (at + r / 2) % arms;
      SockTrace trace;
      std::string why;
      const bool started = arm == 0   ? true
                           : arm == 1 ? trace.start(&why)
                                      : trace.start(&why, objects[arm - 2].data(), objects[arm - 2].size());
      if (!started) {
        printf("  tracer not available: %s\n", why.c_str());
        return 0;
      }
      got[arm] = _ping_pong(trips, echo_cpu);
      trace.drain([](const zv_sock_end&) {});
    }
    for (int arm = 0; arm < arms; ++arm) {
      rate[arm].push_back(got[arm]);
      if (arm > 0) slowdown[arm].push_back((1.0 - got[arm] / got[0]) * 100.0);
      if (arm > 1) gain[arm].push_back((got[1] / got[arm] - 1.0) * 100.0);
    }
  }
  for (int arm = 0; arm < arms; ++arm) {
    const std::string name = arm == 0 ? "without tracer" : arm == 1 ? "with tracer" : baseline_paths[arm - 2];
    printf("  %-24s %10.0f round trips/s (median)\n", name.c_str(), _median(rate[arm]));
  }
  for (int arm = 1; arm < arms; ++arm) {
    const Interval s = _median_interval(slowdown[arm]);
    const std::string name = arm == 1 ? "with tracer" : baseline_paths[arm - 2];
    printf("  slowdown %-24s %6.2f %% (median of the rounds' own; 95 %% CI %.2f .. %.2f %%)\n", name.c_str(),
           s.median, s.low, s.high);
  }
  for (int arm = 2; arm < arms; ++arm) {
    const Interval g = _median_interval(gain[arm]);
    printf("  with tracer faster than %-24s %6.2f %% (95 %% CI %.2f .. %.2f %%)\n", baseline_paths[arm - 2],
           g.median, g.low, g.high);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7, pairs = 40, trips = 20000;
  int cpus[2] = {-1, -1};
  std::vector<const char*> baseline;
  bool manager_part = true, fifo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--rounds" && more) {
      pairs = std::max(2, atoi(argv[++i]));
    } else if (a == "--trips" && more) {
      trips = std::max(100, atoi(argv[++i]));
    } else if (a == "--cpus" && more) {
      if (sscanf(argv[++i], "%d,%d", &cpus[0], &cpus[1]) != 2) cpus[0] = cpus[1] = -1;
    } else if (a == "--baseline" && more) {
      baseline.push_back(argv[++i]);
    } else if (a == "--fifo") {
      fifo = true;
    } else if (a == "--ping-pong") {
      manager_part = false;
    } else if (!a.empty() && a[0] != '-') {
      runs = std::max(3, atoi(a.c_str()));
    } else {
      fprintf(stderr,
              "usage: %s [runs] [--ping-pong] [--rounds N] [--trips N] [--cpus CLIENT,ECHO] "
              "[--fifo] [--baseline OBJECT]...\n",
              argv[0]);
      return 2;
    }
  }
  if (cpus[0] < 0) {  // the last two CPUs this process may run on
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int c = CPU_SETSIZE - 1, n = 0; c >= 0 && n < 2; --c) {
      if (CPU_ISSET(c, &set)) cpus[1 - n++] = c;
    }
  }
  zv_config.non_intercepted_tcp = true;
  zv_config.socket_filters.store(nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (!manager_part) return _tracer_overhead(pairs, trips, cpus[0], cpus[1], fifo, baseline);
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

  return _tracer_overhead(pairs, trips, cpus[0], cpus[1], fifo, baseline);
}
