// The summary path's cost beside the per-period one, for 1,000 and 5,000
// synthetic processes of 20 threads each, with no sockets or 10 each:
//   - BM_Fold: one collection period folded into the process summaries
//     (the steady state: every process already has its summary);
//   - BM_BoundaryWrite: the summary directory written at a boundary
//     ("s_sum.jvl" and the compressed "procsums"), published;
//   - BM_PerPeriodProcessFile: the per-period "processes" file of the same
//     processes, written and compressed as the data collector writes it.
// Goals: the fold at most 1 us per process without sockets; the boundary
// write no slower than one per-period write. The data directory is a
// throwaway folder under /var/tmp, emptied outside the timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "data/data_summary.h"
#include "data/process_summary.h"
#include "output/data_directory.h"
#include "output/json_out.h"
#include "util/path_utils.h"

namespace {

std::string g_dir;

void Setup() {
  if (!g_dir.empty()) return;
  char tmpl[] = "/var/tmp/brivex-summary-bench-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_dir = tmpl;
  snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s", g_dir.c_str());
  zv_config.collect_period_ms = 20000;
  zv_config.summary_period_ms = 60000;
  zv_config.disk_space_prune_old = true;
  zv_config.max_upload_size = 20971520;
}

void Empty() {
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(g_dir, ignored)) {
    std::filesystem::remove_all(e.path(), ignored);
  }
}

std::vector<ProcessSnapshot> Processes(int n, int sockets) {
  std::vector<ProcessSnapshot> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ProcessSnapshot& p = out[static_cast<size_t>(i)];
    p.pid = static_cast<uint64_t>(1000 + i);
    p.ppid = 1;
    p.create_time = 133500000000000000ULL + static_cast<uint64_t>(i) * 10000;
    p.name = "/usr/sbin/worker-" + std::to_string(i);
    p.command_line = p.name + " --config /etc/worker/" + std::to_string(i % 17) + ".conf --verbose";
    p.user = "svc" + std::to_string(i % 9);
    p.user_time = 1000000 + static_cast<uint64_t>(i) * 37;
    p.kernel_time = 200000;
    p.working_set = 50ULL << 20;
    p.private_memory = 20ULL << 20;
    p.lib_ver = sockets ? 183 : 0;
    for (int t = 0; t < 20; ++t) {
      ThreadSnapshot th;
      th.tid = static_cast<uint32_t>(1000 + i) * 32 + static_cast<uint32_t>(t);
      th.create_time = p.create_time / 10 + static_cast<uint64_t>(t);
      th.user_time = 1000;
      p.threads.push_back(th);
    }
    for (int s = 0; s < sockets; ++s) {
      TransactionSnapshot tx;
      tx.socket_descriptor = static_cast<uint64_t>(10 + s);
      tx.accept_time = p.create_time + static_cast<uint64_t>(s) * 10000000;
      tx.open = true;
      tx.sent = 1000;
      tx.read = 2000;
      tx.responses = 3;
      tx.total_response_time = 1500;
      tx.sock_ip = "10.1.2.3";
      tx.sock_port = 8080;
      tx.peer_ip = "10.9.8." + std::to_string(s);
      tx.peer_port = static_cast<uint16_t>(40000 + s);
      tx.type = 1;
      tx.role = 1;
      p.transactions.push_back(tx);
    }
  }
  return out;
}

void BM_Fold(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<ProcessSnapshot> processes = Processes(n, static_cast<int>(state.range(1)));
  ProcessSummaryMap map;
  unsigned long now = 0;
  for (const ProcessSnapshot& p : processes) _process_summary_map_update(map, p, now);
  for (auto _ : state) {
    now += 20000;
    for (const ProcessSnapshot& p : processes) _process_summary_map_update(map, p, now);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["per_process"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(state.range(1) ? "10 sockets each" : "no sockets");
}
BENCHMARK(BM_Fold)->Args({1000, 0})->Args({5000, 0})->Args({1000, 10})->Args({5000, 10})
    ->Unit(benchmark::kMillisecond);

void SyntheticHost(SystemSnapshot& s) {
  static uint64_t n = 0;
  ++n;
  s.name = "SYSTEM";
  s.memory = 1ULL << 30;
  s.user_time = 1000 * n;
  s.kernel_time = 500 * n;
  s.idle_time = 8500 * n;
  for (int i = 0; i < 8; ++i) {
    s.processors.push_back({"Processor" + std::to_string(i), 1000 * n, 60 * n, 120 * n});
  }
}

void BM_BoundaryWrite(benchmark::State& state) {
  Setup();
  const int n = static_cast<int>(state.range(0));
  const std::vector<ProcessSnapshot> processes = Processes(n, static_cast<int>(state.range(1)));
  DataSummary summary;
  summary.collect = SyntheticHost;
  SystemSnapshot a, b;
  SyntheticHost(a);
  SyntheticHost(b);
  summary.system.init(a, 0);
  for (const ProcessSnapshot& p : processes) _process_summary_map_update(summary.processes, p, 0);
  for (const ProcessSnapshot& p : processes) _process_summary_map_update(summary.processes, p, 60000);
  for (auto _ : state) {
    state.PauseTiming();
    summary.system.init(a, 0);
    summary.system.update(b);
    state.ResumeTiming();
    if (!summary._write_directory(b, 60000)) state.SkipWithError("no directory written");
    state.PauseTiming();
    Empty();
    state.ResumeTiming();
  }
  state.SetLabel(state.range(1) ? "10 sockets each" : "no sockets");
}
BENCHMARK(BM_BoundaryWrite)->Args({1000, 0})->Args({5000, 0})->Args({1000, 10})->Args({5000, 10})
    ->Unit(benchmark::kMillisecond);

void BM_PerPeriodProcessFile(benchmark::State& state) {
  Setup();
  const int n = static_cast<int>(state.range(0));
  const std::vector<ProcessSnapshot> processes = Processes(n, static_cast<int>(state.range(1)));
  const std::string path = g_dir + "/processes";
  for (auto _ : state) {
    _jsonOutFile* out = zv_openJsonOutfile(path.c_str());
    if (!out) {
      state.SkipWithError("cannot write");
      break;
    }
    zv_jsonOutfileUseQuotes(out, 0);
    zv_jsonArrayOpen(out);
    for (const ProcessSnapshot& p : processes) p.report(out, DATAFILE_FORMAT_NEW);
    zv_jsonArrayClose(out);
    zv_close_json_complete(out, path.c_str());
    zv_zlib_compress(path.c_str());
    state.PauseTiming();
    Empty();
    state.ResumeTiming();
  }
  state.SetLabel(state.range(1) ? "10 sockets each" : "no sockets");
}
BENCHMARK(BM_PerPeriodProcessFile)->Args({1000, 0})->Args({5000, 0})->Args({1000, 10})->Args({5000, 10})
    ->Unit(benchmark::kMillisecond);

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
