// The process update of the non-intercepted process manager, as the data
// collector runs it: every NIPD period add_new_pids (which lists /proc and
// finds nothing new) and update_all (which finds the gone processes in that
// listing), and at every collection the refresh of every sample's figures
// (refresh_all, the first step of report_all) and its report (report_all
// into the old layout of a file under /var/tmp); beside:
//   - the lean floor: listing /proc and reading /proc/PID/stat, statm and
//     cmdline of every process with open/read/close, in this binary;
//   - ps -e -o pid,ppid,stat,rss,vsz,times,comm, started and waited for;
//   - the count scan of every collection (zv_os_get_sysinfo), and the full
//     zv_get_stat (stat and io) that it once made per process.
// At about 200 and about 2,000 processes of the host: the benchmark starts
// sleepers (/bin/sleep, which die with the benchmark) up to each total and
// ends them by pid. Prints per-process costs (median of the runs, wall and
// CPU time) and the ratios of the goals.
//
//   build/bench/proc_manager_bench [runs]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/time_utils.h"
#include "output/json_out.h"
#include "os/proc_info.h"
#include "os/system_metrics.h"
#include "proc/polled_process_manager_lin.h"
#include "proc/proc_tree.h"
#include "util/fd.h"

namespace {

std::vector<pid_t> g_sleepers;

// A sleeper that dies with the benchmark, whatever ends it.
pid_t StartSleeper() {
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("3600"), nullptr};
    execv(argv[0], argv);
    _exit(127);
  }
  return pid;
}

void StopSleepers() {
  for (pid_t pid : g_sleepers) kill(pid, SIGKILL);
  for (pid_t pid : g_sleepers) waitpid(pid, nullptr, 0);
  g_sleepers.clear();
}

std::vector<uint32_t> Pids() {
  std::vector<uint32_t> pids;
  if (!zv_os_list_pids(&pids)) {
    perror("listing /proc");
    exit(1);
  }
  return pids;
}

// Starts sleepers until the host has about total processes; waits until
// every one of them has become sleep (its exec is done).
void GrowTo(size_t total) {
  size_t now = Pids().size();
  while (now < total) {
    pid_t pid = StartSleeper();
    if (pid < 0) {
      perror("fork");
      break;
    }
    g_sleepers.push_back(pid);
    ++now;
  }
  for (pid_t pid : g_sleepers) {
    char path[64], comm[64];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    for (int i = 0; i < 2000; ++i) {
      int fd = open(path, O_RDONLY);
      ssize_t n = fd >= 0 ? read(fd, comm, sizeof comm - 1) : -1;
      if (fd >= 0) close(fd);
      if (n > 0 && strncmp(comm, "sleep", 5) == 0) break;
      usleep(1000);
    }
  }
}

// One file read the lean way: open, one read, close.
size_t ReadOnce(const char* path, char* buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buffer, size);
  close(fd);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The floor: list /proc, read stat, statm and cmdline of every process.
size_t FloorScan() {
  size_t bytes = 0;
  char path[64];
  char buffer[4096];
  for (uint32_t pid : Pids()) {
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    bytes += ReadOnce(path, buffer, sizeof buffer);
    snprintf(path, sizeof path, "/proc/%u/statm", pid);
    bytes += ReadOnce(path, buffer, sizeof buffer);
    snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    bytes += ReadOnce(path, buffer, sizeof buffer);
  }
  return bytes;
}

// zv_get_stat of every process (stat and io).
size_t FullStatScan() {
  size_t read = 0;
  for (uint32_t pid : Pids()) {
    proc_stat s;
    memset(&s, 0, sizeof s);
    read += static_cast<size_t>(zv_get_stat(static_cast<int>(pid), 0, &s));
  }
  return read;
}

void CountScan() {
  sysprocinfo info;
  zv_os_get_sysinfo(&info);
}

// One ps over every process, its output thrown away; its CPU time (user +
// system of the child) in *cpu_ms.
void PsOnce(double* cpu_ms) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    char* argv[] = {const_cast<char*>("ps"), const_cast<char*>("-e"), const_cast<char*>("-o"),
                    const_cast<char*>("pid,ppid,stat,rss,vsz,times,comm"), nullptr};
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  *cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double NowMs(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Figure {
  double wall_ms;
  double cpu_ms;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median wall and CPU time of runs calls of f (after one warm-up call). The
// CPU time is the process's own, unless f reports it (ps: its child's).
Figure Measure(int runs, const std::function<void(double*)>& f) {
  double ignored = -1;
  f(&ignored);
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    double reported = -1;
    const double w0 = NowMs(CLOCK_MONOTONIC), c0 = NowMs(CLOCK_PROCESS_CPUTIME_ID);
    f(&reported);
    const double w1 = NowMs(CLOCK_MONOTONIC), c1 = NowMs(CLOCK_PROCESS_CPUTIME_ID);
    wall.push_back(w1 - w0);
    cpu.push_back(reported >= 0 ? reported : c1 - c0);
  }
  return {Median(wall), Median(cpu)};
}

void Level(size_t target, int runs) {
  GrowTo(target);
  const size_t processes = Pids().size();

  ProcTree tree;
  PolledProcessManager manager;
  // The first period discovers every process; the processes started in the
  // last millisecond wait for the next one.
  manager.add_new_pids(tree, zv_time_systime_ms());
  usleep(2000);
  manager.add_new_pids(tree, zv_time_systime_ms());
  const size_t samples = manager.samples().size();

  const Figure update = Measure(runs, [&](double*) {
    manager.add_new_pids(tree, zv_time_systime_ms());
    manager.update_all(tree);
  });
  const Figure refresh = Measure(runs, [&](double*) { manager.refresh_all(); });
  char report_path[] = "/var/tmp/brivex-manager-bench-XXXXXX";
  const int report_fd = mkstemp(report_path);
  if (report_fd < 0) {
    perror("mkstemp");
    exit(1);
  }
  close(report_fd);
  const Figure report = Measure(runs, [&](double*) {
    _jsonOutFile* out = zv_openJsonOutfile(report_path);
    if (!out) exit(1);
    zv_jsonArrayOpen(out);
    manager.report_all(out, true);
    zv_jsonArrayClose(out);
    zv_closeJsonOutfile(out);
  });
  unlink(report_path);
  const Figure floor = Measure(runs, [](double*) {
    volatile size_t bytes = FloorScan();
    (void)bytes;
  });
  const Figure ps = Measure(runs, [](double* cpu) { PsOnce(cpu); });
  const Figure count = Measure(runs, [](double*) { CountScan(); });
  const Figure full = Measure(runs, [](double*) {
    volatile size_t read = FullStatScan();
    (void)read;
  });
  size_t running = 0;
  for (const ProcessSnapshot& s : manager.samples()) running += s.running;

  auto us = [processes](double ms) { return ms * 1000.0 / static_cast<double>(processes); };
  printf("\n%zu processes (%zu started sleepers), %zu samples of the manager (%zu running), "
         "median of %d runs\n",
         processes, g_sleepers.size(), samples, running, runs);
  printf("  per process, us (wall / CPU):\n");
  printf("    period (add_new_pids + update_all)           %7.2f / %7.2f\n", us(update.wall_ms),
         us(update.cpu_ms));
  printf("    refresh of the figures (refresh_all)         %7.2f / %7.2f\n", us(refresh.wall_ms),
         us(refresh.cpu_ms));
  printf("    report (refresh_all + writing, report_all)   %7.2f / %7.2f\n", us(report.wall_ms),
         us(report.cpu_ms));
  printf("    floor (stat + statm + cmdline)               %7.2f / %7.2f\n", us(floor.wall_ms),
         us(floor.cpu_ms));
  printf("    ps -e -o pid,ppid,stat,rss,vsz,times,comm    %7.2f / %7.2f\n", us(ps.wall_ms),
         us(ps.cpu_ms));
  printf("    count scan (zv_os_get_sysinfo)               %7.2f / %7.2f\n", us(count.wall_ms),
         us(count.cpu_ms));
  printf("    zv_get_stat (stat + io)                      %7.2f / %7.2f\n", us(full.wall_ms),
         us(full.cpu_ms));
  printf("  refresh per sample: %.2f us CPU (the stat line and statm of each)\n",
         refresh.cpu_ms * 1000.0 / static_cast<double>(running ? running : 1));
  // What a collection period of 20 s with NIPD updates every 5 s costs: four
  // periods (the collection's own among them) and one refresh.
  const double one = update.cpu_ms + refresh.cpu_ms;
  printf("  whole: period %.2f ms, refresh %.2f ms, report %.2f ms (CPU); 20 s: %.1f ms\n",
         update.cpu_ms, refresh.cpu_ms, report.cpu_ms, 4 * update.cpu_ms + report.cpu_ms);
  printf("  period + refresh / floor: %.2f wall, %.2f CPU (goal at most 1.3)\n",
         (update.wall_ms + refresh.wall_ms) / floor.wall_ms, one / floor.cpu_ms);
  printf("  period + refresh / ps:    %.2f wall, %.2f CPU (goal at most 0.25)\n",
         (update.wall_ms + refresh.wall_ms) / ps.wall_ms, one / ps.cpu_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
  Level(200, runs);
  Level(2000, runs);
  StopSleepers();
  return 0;
}
