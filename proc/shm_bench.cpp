// Walk, defragmentation and the report over a full record segment in a heap
// buffer, filled by the test writer as monitored processes would fill it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>

#include "proc/shm_dump.h"
#include "proc/shm_segment.h"
#include "proc/shm_writer_test_support.h"

namespace {

// Processes with a PROC, four THREAD, a SOCKETS and an FNAMES record each,
// as many as fit; answers the number of processes.
int _fill(HeapSegment& heap) {
  ShmTestWriter w(heap.seg);
  int pid = 100;
  for (;; ++pid) {
    if (!w.add_proc({.pid = pid, .ppid = 1, .stime = 7, .name = "worker", .cmdline = "worker -n"})) break;
    for (int t = 0; t < 4; ++t) w.add_thread(pid, 7, pid * 10 + t);
    if (!w.add_sockets(pid, 7, {SocketSpec{.fd = 3}})) break;
    if (!w.add_fnames(pid, 7, 16, 256, {{1, 1, "/var/log/app.log"}})) break;
  }
  return pid - 100;
}

void BM_WalkFullSegment(benchmark::State& state) {
  HeapSegment heap;
  int procs = _fill(heap);
  size_t records = 0;
  for (auto _ : state) {
    records = 0;
    for (size_t off = heap.seg.next(0); off; off = heap.seg.next(off)) ++records;
    benchmark::DoNotOptimize(records);
  }
  state.counters["processes"] = procs;
  state.counters["records"] = static_cast<double>(records);
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(records) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WalkFullSegment)->Unit(benchmark::kMicrosecond);

// Every other process freed (its records EMPTY), then merged.
void BM_DefragHalfFreed(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    HeapSegment heap;
    _fill(heap);
    _zv_tlv_type_struct h;
    for (size_t off = heap.seg.next(0); off; off = heap.seg.next(off)) {
      if (heap.seg.header(off, &h) && h.pid % 2 == 0) heap.seg.free_record(off);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(heap.seg.defrag(1));
  }
}
BENCHMARK(BM_DefragHalfFreed)->Unit(benchmark::kMicrosecond)->Iterations(30);

void BM_DefragNothingFree(benchmark::State& state) {
  HeapSegment heap;
  _fill(heap);
  for (auto _ : state) benchmark::DoNotOptimize(heap.seg.defrag(1));
}
BENCHMARK(BM_DefragNothingFree)->Unit(benchmark::kMicrosecond);

// The report of a segment full of PROC records of distinct processes; the
// counter is the process's peak resident size afterwards.
void BM_ReportDistinctProcesses(benchmark::State& state) {
  HeapSegment heap;
  ShmTestWriter w(heap.seg);
  int procs = 0;
  while (w.add_proc({.pid = 1000 + procs, .name = "p"})) ++procs;
  FILE* sink = fopen("/dev/null", "w");
  for (auto _ : state) zv_shm_dump_tlv_details(sink, &heap.seg, false);
  fclose(sink);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  state.counters["processes"] = procs;
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ReportDistinctProcesses)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
