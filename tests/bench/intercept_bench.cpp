// What the intercept library costs a program, with and without it in one
// run (medians): exec of /bin/true, a 1-byte TCP ping-pong over loopback, a
// connect/accept/close loop, an open/read/close loop, and the private memory
// the library adds to a process. Runs in a private IPC namespace with a
// record segment of its own (made with the agent's code), so the library
// writes records as it would beside a running agent.
//
//   build/bin/intercept_bench            # prints one line per figure
//
// For instruction counts, which a busy machine does not change: the loops
// alone beside a segment of their own, under callgrind:
//   build/bin/intercept_bench --with-segment valgrind --tool=callgrind
//     env LD_PRELOAD=build/lib/libbrivex64.so.1.0.1 build/bin/intercept_bench --child
// (one line)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc/proc_tree.h"
#include "proc/shm_segment.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string g_lib;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double NsPerOp(int rounds, int ops, F f) {
  std::vector<double> r;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f(ops);
    r.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / ops);
  }
  return Median(r);
}

int Listener(uint16_t* port) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 128);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return l;
}

int Connect(uint16_t port) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

// The loops, run in a child process with or without the library.
int Child() {
  uint16_t port = 0;
  int l = Listener(&port);
  // Ping-pong: the echo thread answers every byte.
  int c = Connect(port);
  int s = accept(l, nullptr, nullptr);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread echo([s] {
    char b;
    while (read(s, &b, 1) == 1) {
      if (write(s, &b, 1) != 1) break;
    }
  });
  double ping = NsPerOp(7, 20000, [c](int n) {
    char b = 'x';
    for (int i = 0; i < n; ++i) {
      if (write(c, &b, 1) != 1 || read(c, &b, 1) != 1) abort();
    }
  });
  shutdown(c, SHUT_WR);
  echo.join();
  close(c);
  close(s);
  double cac = NsPerOp(7, 2000, [l, port](int n) {
    for (int i = 0; i < n; ++i) {
      int x = Connect(port);
      int y = accept(l, nullptr, nullptr);
      close(x);
      close(y);
    }
  });
  close(l);
  char path[] = "/tmp/h15-bench-XXXXXX";
  int fd = mkstemp(path);
  if (write(fd, "0123456789abcdef", 16) != 16) abort();
  close(fd);
  double orc = NsPerOp(7, 20000, [&path](int n) {
    char b[16];
    for (int i = 0; i < n; ++i) {
      int f = open(path, O_RDONLY);
      if (read(f, b, sizeof b) != 16) abort();
      close(f);
    }
  });
  unlink(path);
  printf("%.1f %.1f %.1f\n", ping, cac, orc);
  return 0;
}

std::vector<char*> Env(bool preload, std::vector<std::string>& keep) {
  keep.clear();
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) keep.emplace_back(*e);
  }
  if (preload) keep.push_back("LD_PRELOAD=" + g_lib);
  std::vector<char*> ev;
  for (auto& s : keep) ev.push_back(s.data());
  ev.push_back(nullptr);
  return ev;
}

std::string RunSelf(bool preload) {
  std::vector<std::string> keep;
  std::vector<char*> ev = Env(preload, keep);
  int p[2];
  if (pipe(p) != 0) abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  char self[] = "/proc/self/exe";
  char arg[] = "--child";
  char* argv[] = {self, arg, nullptr};
  pid_t pid;
  posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, ev.data());
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  std::string out;
  char b[256];
  ssize_t n;
  while ((n = read(p[0], b, sizeof b)) > 0) out.append(b, static_cast<size_t>(n));
  close(p[0]);
  int st;
  waitpid(pid, &st, 0);
  return out;
}

// What the agent does every collection period: frees the records of
// processes that have gone and merges the free space.
void AgentPass() {
  ProcTree tree;
  tree.build();
  for (auto& [key, item] : tree.items()) {
    ProcessSnapshot sample;
    if (!item.populate(sample) || !sample.running) item.cleanup_shm();
  }
  zv_tlv_defrag();
}

double ExecTrueUs(bool preload) {
  std::vector<std::string> keep;
  std::vector<char*> ev = Env(preload, keep);
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  std::vector<double> r;
  for (int i = 0; i < 300; ++i) {
    auto t0 = Clock::now();
    pid_t pid;
    posix_spawn(&pid, prog, nullptr, nullptr, argv, ev.data());
    int st;
    waitpid(pid, &st, 0);
    r.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (i % 50 == 49) AgentPass();
  }
  return Median(r);
}

// Private memory (KiB) of a process that has loaded and done a little:
// python3 -c reads a file, opens a socket and waits.
long PrivateKiB(bool preload) {
  std::vector<std::string> keep;
  std::vector<char*> ev = Env(preload, keep);
  char prog[] = "/bin/sleep";
  char arg[] = "5";
  char* argv[] = {prog, arg, nullptr};
  pid_t pid;
  posix_spawn(&pid, prog, nullptr, nullptr, argv, ev.data());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long kib = 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (ls >> key >> value >> unit && (key == "Private_Clean:" || key == "Private_Dirty:")) kib += value;
  }
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--child") == 0) return Child();
  if (unshare(CLONE_NEWIPC) != 0) {
    fprintf(stderr, "intercept_bench: needs a private IPC namespace (root)\n");
    return 1;
  }
  if (argc > 2 && strcmp(argv[1], "--with-segment") == 0) {
    if (!zv_shm_init(1)) return 1;
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
  }
  g_lib = std::string(BRIVEX_BUILD_DIR) + "/lib/libbrivex64.so.1.0.1";
  if (!zv_shm_init(1)) return 1;
  // Alternating runs of each, the median of their medians.
  std::vector<double> ew, el;
  for (int i = 0; i < 3; ++i) {
    ew.push_back(ExecTrueUs(false));
    el.push_back(ExecTrueUs(true));
  }
  const double exec_without = Median(ew), exec_with = Median(el);
  double w[3] = {}, l[3] = {};
  // Alternate the runs, median of three each.
  std::vector<double> ws[3], ls[3];
  for (int round = 0; round < 3; ++round) {
    double a[3], b[3];
    if (sscanf(RunSelf(false).c_str(), "%lf %lf %lf", &a[0], &a[1], &a[2]) != 3) return 1;
    if (sscanf(RunSelf(true).c_str(), "%lf %lf %lf", &b[0], &b[1], &b[2]) != 3) return 1;
    for (int i = 0; i < 3; ++i) {
      ws[i].push_back(a[i]);
      ls[i].push_back(b[i]);
    }
    AgentPass();
  }
  for (int i = 0; i < 3; ++i) {
    w[i] = Median(ws[i]);
    l[i] = Median(ls[i]);
  }
  const long mem_without = PrivateKiB(false), mem_with = PrivateKiB(true);
  printf("exec /bin/true:            %8.1f us without, %8.1f us with: +%.1f us (goal <= +100 us)\n",
         exec_without, exec_with, exec_with - exec_without);
  const char* names[3] = {"1-byte TCP ping-pong:", "connect/accept/close:", "open/read/close:"};
  const double goals[3] = {5, 10, 15};
  for (int i = 0; i < 3; ++i) {
    printf("%-26s %8.1f ns without, %8.1f ns with: %+.1f %% (goal <= %.0f %%)\n", names[i], w[i], l[i],
           (l[i] / w[i] - 1) * 100, goals[i]);
  }
  printf("private memory (sleep):    %8ld KiB without, %8ld KiB with: +%ld KiB (goal <= 256 KiB)\n", mem_without,
         mem_with, mem_with - mem_without);
  return 0;
}
