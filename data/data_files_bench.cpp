// One collection step of the data collector, as it runs every period: take
// the system snapshot of this host, write the data directory and compress
// it, publish it. Measured for both layouts (the combined, compressed
// "datafile.json" and the split "s_snap.jvl" + compressed "processes"), and
// the system snapshot alone. The data directory is a throwaway folder under
// /var/tmp, emptied after every step (outside the timing).
//
// Each benchmark reports CPU time per step (the "CPU" column) and the
// process's peak resident memory ("peak_rss_kib", getrusage). The idle agent
// over five periods is measured by data/data_files_bench_idle.sh.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/logging.h"
#include "config/config.h"
#include "data/data_collector_thread.h"
#include "data/snapshot_collector.h"
#include "data/system_file.h"
#include "output/data_directory.h"

namespace {

std::string g_dir;

double PeakRssKib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss);  // KiB on Linux
}

void Setup() {
  if (!g_dir.empty()) return;
  char tmpl[] = "/var/tmp/brivex-data-bench-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_dir = tmpl;
  snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s", g_dir.c_str());
  snprintf(zv_config.collector_id, sizeof zv_config.collector_id, "4242");
  snprintf(zv_config.hostname, sizeof zv_config.hostname, "bench-host");
  zv_config.collect_period_ms = 20000;
  zv_config.nipd_period_ms = 5000;
  zv_config.disk_space_prune_old = false;  // the budget checks are part of a step
  zv_config.disk_space_mb = 50;
  zv_config.disk_space_time_hours = 72;
}

void Empty() {
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(g_dir, ignored)) {
    std::filesystem::remove_all(e.path(), ignored);
  }
}

void BM_SystemSnapshot(benchmark::State& state) {
  Setup();
  for (auto _ : state) {
    SystemSnapshot snapshot;
    zv_system_snapshot_collect(snapshot);
    benchmark::DoNotOptimize(snapshot.memory);
  }
  state.counters["peak_rss_kib"] = PeakRssKib();
}
BENCHMARK(BM_SystemSnapshot)->Unit(benchmark::kMillisecond);

void BM_CollectionStep(benchmark::State& state) {
  Setup();
  zv_config.jvl = jvl_output_t{};
  zv_config.jvl.enabled = state.range(0) != 0;
  DataCollectorThread worker;  // writes its system file once, outside the loop
  for (auto _ : state) {
    if (!worker._create_data_snapshot()) state.SkipWithError("no data directory written");
    state.PauseTiming();
    Empty();
    state.ResumeTiming();
  }
  state.SetLabel(state.range(0) ? "split layout" : "datafile.json.gz");
  state.counters["peak_rss_kib"] = PeakRssKib();
}
BENCHMARK(BM_CollectionStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SystemFile(benchmark::State& state) {
  Setup();
  for (auto _ : state) {
    zv_data_create_system_file(false);
    state.PauseTiming();
    Empty();
    state.ResumeTiming();
  }
  state.counters["peak_rss_kib"] = PeakRssKib();
}
BENCHMARK(BM_SystemFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
  }
  return 0;
}
