// The detail reader against a writer that never pauses: a writer thread
// fills a heap ring with URL text events (about 100 bytes of request line)
// and SQL transaction events, as fast as the ring has room, while the reader
// drains it into log upload files of 20 MiB (the largest MaxUploadSize)
// under /var/tmp, published and removed as they fill. Prints the events
// consumed per second, the reader's CPU per event, and the events the writer
// had to drop because the ring was full (a reader that keeps up makes the
// writer drop none but the ones it wrote faster than any reader can take).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "logmon/detail_reader.h"
#include "logmon/log_file.h"
#include "logmon/log_monitor.h"
#include "proc/shm_segment.h"
#include "proc/shm_writer_test_support.h"

namespace {

std::string g_dir;

double _thread_cpu_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void _clear_dir() {
  for (const auto& e : std::filesystem::directory_iterator(g_dir)) std::filesystem::remove(e.path());
}

// range(0): 0 URL text events, 1 SQL transaction events.
void BM_ReaderAgainstAWriterThread(benchmark::State& state) {
  const bool sql = state.range(0) == 1;
  HeapRing heap;
  log_data source{};
  source.id = sql ? 51 : 52;
  source.type = sql ? ZV_LOG_TYPE_SQL : ZV_LOG_TYPE_URL;
  snprintf(source.source, sizeof source.source, "AgentTestSource");
  snprintf(source.filter, sizeof source.filter, ".");

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0}, dropped{0};
  std::thread writer([&] {
    ShmRingTestWriter w(heap.data());
    TransactionSpec t;
    t.kind = 3;
    t.server = 1;
    t.sec = 1700000000;
    t.from = {2, 5432, "127.0.0.1", ""};
    t.to = {2, 40000, "127.0.0.1", ""};
    t.text = "SELECT id, name FROM accounts WHERE id = 4711";
    const std::string url = "GET /api/v1/accounts/4711/orders?page=2&size=50 HTTP/1.1 200 OK host=app.local";
    // The events are laid out once: the writer only copies them in.
    const std::vector<unsigned char> transaction = ShmRingTestWriter::transaction_data(t);
    std::vector<unsigned char> text((url.size() + 8) & ~size_t{7}, 0);
    memcpy(text.data(), url.data(), url.size());
    uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const bool ok = sql ? w.write(4, 4242, transaction) : w.write(3, 4242, text);
      if (ok) {
        ++n;
      } else {
        dropped.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();
      }
      if ((n & 1023) == 0) written.store(n, std::memory_order_relaxed);
    }
    written.store(n);
  });

  uint64_t consumed = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = _thread_cpu_seconds();
    _LogUploadFile* f = upload_file_create(source.id);
    if (!f) {
      state.SkipWithError("no upload file");
      break;
    }
    upload_file_set_log(f, source.id);
    upload_file_set_name(f, source.source);
    while (true) {
      const ZvDetailReadResult r = read_events_from_shm(&heap.ring, f, &source);
      consumed += static_cast<uint64_t>(r.consumed);
      if (r.out_of_space) break;
      if (r.consumed == 0) std::this_thread::yield();
    }
    upload_file_publish(&f);
    cpu += _thread_cpu_seconds() - cpu0;
    state.PauseTiming();
    _clear_dir();
    state.ResumeTiming();
  }
  stop.store(true);
  writer.join();
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(consumed), benchmark::Counter::kIsRate);
  state.counters["reader_cpu_ns/event"] = consumed ? cpu * 1e9 / static_cast<double>(consumed) : 0;
  state.counters["writer_full_ring_retries"] = static_cast<double>(dropped.load());
  state.counters["events"] = static_cast<double>(consumed);
}
BENCHMARK(BM_ReaderAgainstAWriterThread)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader alone: a full ring of one kind of event (filled untimed),
// drained into upload files. range(0) as above.
void BM_ReaderOfAFullRing(benchmark::State& state) {
  const bool sql = state.range(0) == 1;
  HeapRing heap;
  ShmRingTestWriter w(heap.data());
  log_data source{};
  source.id = 52;
  source.type = ZV_LOG_TYPE_URL;
  snprintf(source.source, sizeof source.source, "AgentTestSource");
  snprintf(source.filter, sizeof source.filter, ".");
  TransactionSpec t;
  t.kind = 3;
  t.server = 1;
  t.sec = 1700000000;
  t.from = {2, 5432, "127.0.0.1", ""};
  t.to = {2, 40000, "127.0.0.1", ""};
  t.text = "SELECT id, name FROM accounts WHERE id = 4711";
  const std::vector<unsigned char> transaction = ShmRingTestWriter::transaction_data(t);
  const std::string url = "GET /api/v1/accounts/4711/orders?page=2&size=50 HTTP/1.1 200 OK host=app.local";
  std::vector<unsigned char> text((url.size() + 8) & ~size_t{7}, 0);
  memcpy(text.data(), url.data(), url.size());
  uint64_t consumed = 0;
  double cpu = 0;
  _LogUploadFile* f = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    while (sql ? w.write(4, 4242, transaction) : w.write(3, 4242, text)) {
    }
    state.ResumeTiming();
    const double cpu0 = _thread_cpu_seconds();
    while (heap.ring.tail() != heap.ring.head()) {
      if (!f) {
        f = upload_file_create(source.id);
        if (!f) break;
        upload_file_set_log(f, source.id);
        upload_file_set_name(f, source.source);
      }
      const ZvDetailReadResult r = read_events_from_shm(&heap.ring, f, &source);
      consumed += static_cast<uint64_t>(r.consumed);
      if (r.out_of_space) upload_file_publish(&f);
    }
    cpu += _thread_cpu_seconds() - cpu0;
    if (!f) {
      state.SkipWithError("no upload file");
      break;
    }
  }
  upload_file_publish(&f);
  _clear_dir();
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(consumed), benchmark::Counter::kIsRate);
  state.counters["reader_cpu_ns/event"] = consumed ? cpu * 1e9 / static_cast<double>(consumed) : 0;
}
BENCHMARK(BM_ReaderOfAFullRing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/var/tmp/detail_reader_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_dir = dir;
  snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s", dir);
  zv_config.disk_space_prune_old = true;
  zv_config.disk_space_mb = 1024;
  zv_config.disk_space_time_hours = 72;
  zv_config.max_upload_size = 20971520;
  setLogOutputFormat(ZV_LOG_FORMAT_JSON);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
