// A process scan (zv_get_stat for every process of /proc) against procps on
// the same processes: the benchmark starts 2,000 extra sleeping processes,
// times both, prints both figures and their ratio, and ends the sleepers by
// pid.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "os/proc_info.h"
#include "util/fd.h"

extern char** environ;

namespace {

constexpr int kSleepers = 2000;

std::vector<pid_t> g_sleepers;

void start_sleepers() {
  for (int i = 0; i < kSleepers; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    if (pid < 0) {
      perror("fork");
      break;
    }
    g_sleepers.push_back(pid);
  }
}

void stop_sleepers() {
  for (pid_t pid : g_sleepers) kill(pid, SIGKILL);
  for (pid_t pid : g_sleepers) waitpid(pid, nullptr, 0);
  g_sleepers.clear();
}

// One scan; answers the number of processes read.
int scan_once() {
  int count = 0;
  UniqueDir dir(opendir("/proc"));
  while (struct dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    proc_stat s;
    memset(&s, 0, sizeof s);
    count += zv_get_stat(atoi(entry->d_name), 0, &s);
    benchmark::DoNotOptimize(s);
  }
  return count;
}

// One run of ps over every process, output thrown away.
void ps_once() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("ps"), const_cast<char*>("-e"), const_cast<char*>("-o"),
                  const_cast<char*>("pid,ppid,stat,rss,vsz,times,comm"), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
}

void BM_ProcScan(benchmark::State& state) {
  int count = 0;
  for (auto _ : state) count = scan_once();
  state.counters["processes"] = count;
}
BENCHMARK(BM_ProcScan)->Unit(benchmark::kMillisecond);

void BM_Ps(benchmark::State& state) {
  for (auto _ : state) ps_once();
}
BENCHMARK(BM_Ps)->Unit(benchmark::kMillisecond);

template <typename F>
double median_ms(F f, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  start_sleepers();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int processes = scan_once();
  double scan = median_ms(scan_once, 21);
  double ps = median_ms(ps_once, 21);
  printf("process scan: %d processes (%zu started sleepers), median of 21 runs\n", processes,
         g_sleepers.size());
  printf(
      "  zv_get_stat scan: %.2f ms\n  ps -e -o pid,ppid,stat,rss,vsz,times,comm: %.2f ms\n"
      "  ratio scan / ps: %.3f (goal <= 0.5)\n",
      scan, ps, scan / ps);
  stop_sleepers();
  return 0;
}
