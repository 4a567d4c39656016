// Walk, defragmentation, the report, and build plus harvest over a full
// record segment in a heap buffer, filled by the test writer as monitored
// processes would fill it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/os.h"
#include "proc/files_server.h"
#include "proc/proc_tree.h"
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

// The walk that reads each header once (the tree's build).
void BM_WalkOnceFullSegment(benchmark::State& state) {
  HeapSegment heap;
  _fill(heap);
  size_t records = 0;
  for (auto _ : state) {
    records = 0;
    _zv_tlv_type_struct h;
    for (size_t off = heap.seg.walk_first(&h); off; off = heap.seg.walk_next(off, h, &h)) ++records;
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(records) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WalkOnceFullSegment)->Unit(benchmark::kMicrosecond);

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

// A /proc of the benchmark's own in which the processes of
// _fill_for_harvest run with their four threads, so that the thread step
// reads a status for each thread (and the process's stack size) as it would
// on a host, and keeps the records. Removed at exit.
class FakeProcRoot {
 public:
  explicit FakeProcRoot(int procs) {
    char pattern[] = "/tmp/proc_shm_bench_XXXXXX";
    if (!mkdtemp(pattern)) return;
    root_ = pattern;
    for (int pid = 100; pid < 100 + procs; ++pid) {
      const std::string dir = root_ + "/" + std::to_string(pid);
      std::filesystem::create_directories(dir + "/task");
      std::ofstream(dir + "/status") << "Name:\tworker\nState:\tS (sleeping)\nVmStk:\t132 kB\n"
                                     << "Uid:\t0\t0\t0\t0\n";
      for (int t = 0; t < 4; ++t) {
        const int tid = pid * 10 + t;
        std::filesystem::create_directories(dir + "/task/" + std::to_string(tid));
        std::ofstream(dir + "/task/" + std::to_string(tid) + "/stat")
            << tid << " (worker) S 1 1 1 0 1 0 10 0 2 0 25 12 0 0 20 0 5 0 100 4096000 3 "
            << "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0\n";
      }
    }
    zv_os_set_roots(root_.c_str(), root_.c_str());
  }
  ~FakeProcRoot() {
    zv_os_set_roots(nullptr, nullptr);
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::string root_;
};

// Processes of the shape the harvest meets: a PROC, threads THREAD, a SOCKETS
// record with four open TCP sockets and an FNAMES record (16 entries of
// 200-byte names) with four open files, as many as fit. Open sockets and
// files keep their records, so every round harvests the same segment.
// Answers the number of processes.
int _fill_for_harvest(HeapSegment& heap, int threads = 4) {
  ShmTestWriter w(heap.seg);
  std::vector<SocketSpec> sockets;
  for (int i = 0; i < 4; ++i) {
    sockets.push_back({.fd = 3 + i, .flags = 0x1 | 0x10 | 0x1000 | 0x4000, .rd = 100, .wr = 50,
                       .source = {2, static_cast<uint16_t>(40000 + i), "10.0.0.1", ""},
                       .peer = {2, 443, "10.0.0.2", ""}});
  }
  std::vector<FileSpec> files;
  for (uint64_t i = 0; i < 4; ++i) files.push_back({i, 0x20001, "/var/lib/app/data-" + std::to_string(i)});
  int pid = 100;
  for (;; ++pid) {
    if (!w.add_proc({.pid = pid, .ppid = 1, .stime = 7, .name = "worker", .cmdline = "worker -n"})) break;
    for (int t = 0; t < threads; ++t) w.add_thread(pid, 7, pid * 10 + t);
    if (!w.add_sockets(pid, 7, sockets)) break;
    if (!w.add_fnames(pid, 7, 16, 200, files)) break;
  }
  return pid - 100;
}

// One data collector period over the full segment: the tree's build, then
// the report pass that populates every process (its sockets and files
// harvested, its threads' status read). Counters: processes and records of
// the segment, the 1,000 processes asked for, and the time per record and
// per segment.
void BM_BuildAndHarvestFullSegment(benchmark::State& state) {
  HeapSegment heap;
  const int procs = _fill_for_harvest(heap, static_cast<int>(state.range(0)));
  FakeProcRoot proc_root(procs);
  size_t records = 0;
  for (size_t off = heap.seg.next(0); off; off = heap.seg.next(off)) ++records;
  ProcTree tree(&heap.seg);
  size_t transactions = 0, files = 0, threads = 0;
  for (auto _ : state) {
    tree.build();
    zv_monitor_output_start();
    transactions = files = threads = 0;
    for (auto& [key, item] : tree.items()) {
      ProcessSnapshot sample;
      if (!item.populate(sample)) continue;
      transactions += sample.transactions.size();
      files += sample.files.size();
      threads += sample.threads.size();
    }
    benchmark::DoNotOptimize(transactions);
  }
  state.counters["processes"] = procs;
  state.counters["processes_asked"] = 1000;
  state.counters["records"] = static_cast<double>(records);
  state.counters["transactions"] = static_cast<double>(transactions);
  state.counters["files"] = static_cast<double>(files);
  state.counters["threads"] = static_cast<double>(threads);
  // Seconds per record and per segment (printed with their unit).
  state.counters["time_per_record"] = benchmark::Counter(
      static_cast<double>(records) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["time_per_segment"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The argument is the THREAD records per process: 4, and 0 for the harvest
// without the thread step.
BENCHMARK(BM_BuildAndHarvestFullSegment)->Arg(4)->Arg(0)->Unit(benchmark::kMicrosecond);

// The first period after the segment filled: the tree is new and every
// record is added (build from an empty tree), then harvested.
void BM_FirstBuildAndHarvestFullSegment(benchmark::State& state) {
  HeapSegment heap;
  const int procs = _fill_for_harvest(heap);
  FakeProcRoot proc_root(procs);
  for (auto _ : state) {
    ProcTree tree(&heap.seg);
    tree.build();
    zv_monitor_output_start();
    for (auto& [key, item] : tree.items()) {
      ProcessSnapshot sample;
      benchmark::DoNotOptimize(item.populate(sample));
    }
  }
  state.counters["processes"] = procs;
}
BENCHMARK(BM_FirstBuildAndHarvestFullSegment)->Unit(benchmark::kMicrosecond);

// A full segment of processes that have all exited and left /proc: the
// build makes every item local (its records copied out, their space freed),
// and the report pass drops them; one period, so that the peak resident
// size is that of one segment and its copies. Counters: the bytes the copies
// held at most (bounded by twice the segment's size) and the peak resident
// size.
void BM_BuildLocalFullSegmentOfExitedProcesses(benchmark::State& state) {
  FakeProcRoot no_processes(0);
  size_t most = 0, items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    HeapSegment heap;
    ShmTestWriter w(heap.seg);
    for (int pid = 100;; ++pid) {
      if (!w.add_proc({.pid = pid, .stime = 7, .name = "gone", .exittime = 9})) break;
      for (int t = 0; t < 4; ++t) w.add_thread(pid, 7, pid * 10 + t);
      if (!w.add_sockets(pid, 7, {}) || !w.add_fnames(pid, 7, 16, 200, {})) break;
    }
    ProcTree tree(&heap.seg);
    state.ResumeTiming();
    tree.build();
    most = std::max(most, tree.local_budget().used);
    items = tree.size();
    zv_monitor_output_start();
    for (auto it = tree.items().begin(); it != tree.items().end();) {
      ProcessSnapshot sample;
      if (it->second.populate(sample) && sample.running) {
        ++it;
        continue;
      }
      it->second.cleanup_shm();
      it = tree.items().erase(it);
    }
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  state.counters["items"] = static_cast<double>(items);
  state.counters["local_MiB"] = static_cast<double>(most) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_BuildLocalFullSegmentOfExitedProcesses)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
