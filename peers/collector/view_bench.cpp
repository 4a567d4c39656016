// The web view over a store of 10,000 uploads of one host (old, new and
// summary layouts, log files and system files mixed as an agent sends them):
// the first render of the host page (every upload parsed), then the host
// page and the hosts page from the cache, as a user reloads them.
//
//   build/bench/collector_view_bench [--uploads N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "peers/collector/store_reader_test_support.h"
#include "peers/collector/view.h"

namespace {

using stand_in::test::AgentFields;
using stand_in::test::Gzip;

size_t g_uploads = 10000;
std::unique_ptr<stand_in::test::TempStore> g_store;
std::unique_ptr<stand_in::View> g_view;

// Twenty processes in the old layout, as in a small server's data file.
std::string OldDatafileWithProcesses(long t, long step) {
  std::string text = stand_in::test::OldDatafile(t, step, "bench-host");
  const std::string marker = "\"ProcessSnapshots\":[";
  size_t at = text.find(marker) + marker.size();
  size_t end = text.rfind("]}");
  const std::string one = text.substr(at, end - at);
  std::string many;
  for (int i = 0; i < 20; ++i) many += (i ? "," : "") + one;
  return text.substr(0, at) + many + text.substr(end);
}

std::string DirName(long t) {
  time_t tt = static_cast<time_t>(t);
  tm fields;
  gmtime_r(&tt, &fields);
  char buf[64];
  std::strftime(buf, sizeof buf, "brivex-%Y-%m-%d-H%H-M%M-S%S-US000000", &fields);
  return buf;
}

void Fill() {
  g_store = std::make_unique<stand_in::test::TempStore>();
  const long start = 1766000000;
  for (size_t i = 0; i < g_uploads; ++i) {
    const long t = start + static_cast<long>(i) * 20;
    const std::string dir = DirName(t);
    char num[32];
    std::snprintf(num, sizeof num, "%06zu-", i + 1);
    switch (i % 10) {
      case 0:
        g_store->Upload(num + dir + ".sys.json", AgentFields("1", "bench-host", dir + ".sys.json"),
                        {{"datafile", stand_in::test::SystemFile("bench-host")}});
        break;
      case 1:
        g_store->Upload(num + dir + "-21.bin", AgentFields("1", "bench-host", dir + "-21.bin"),
                        {{"logdata", stand_in::test::LogFile("21", "line " + std::to_string(i), t,
                                                             i % 100 == 1)}});
        break;
      case 2:
      case 3:
        g_store->Upload(
            num + dir + ".jvl", AgentFields("1", "bench-host", dir + ".jvl"),
            {{"datafile", stand_in::test::NewSnapshot(static_cast<long>(i), "bench-host")},
             {"processes", Gzip(stand_in::test::NewProcesses())},
             {"polled_data", "[[1,\"uptime\",\"up\",0,\"2026:12:21:05:23:20:000000\",5]]"}});
        break;
      case 4:
        g_store->Upload(num + dir + "_sum.jvl", AgentFields("1", "bench-host", dir + "_sum.jvl"),
                        {{"datafile", stand_in::test::SummaryFile()},
                         {"procsums", Gzip(stand_in::test::Procsums())}});
        break;
      default:
        g_store->Upload(num + dir + ".json.gz", AgentFields("1", "bench-host", dir + ".json.gz"),
                        {{"datafile", Gzip(OldDatafileWithProcesses(t, static_cast<long>(i)))}});
    }
  }
  g_view = std::make_unique<stand_in::View>(g_store->dir());
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_HostPageCached(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    stand_in::ViewAnswer a = g_view->serve("/ui/host", {{"id", "1"}});
    bytes = a.body.size();
    benchmark::DoNotOptimize(a.body.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HostPageCached)->Unit(benchmark::kMillisecond);

void BM_HostsPageCached(benchmark::State& state) {
  for (auto _ : state) {
    stand_in::ViewAnswer a = g_view->serve("/ui/", {});
    benchmark::DoNotOptimize(a.body.data());
  }
}
BENCHMARK(BM_HostsPageCached)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--uploads") == 0) {
      g_uploads = std::strtoul(argv[i + 1], nullptr, 10);
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  Fill();
  auto t1 = std::chrono::steady_clock::now();
  stand_in::ViewAnswer first = g_view->serve("/ui/host", {{"id", "1"}});
  auto t2 = std::chrono::steady_clock::now();
  stand_in::ViewAnswer again = g_view->serve("/ui/host", {{"id", "1"}});
  auto t3 = std::chrono::steady_clock::now();
  std::printf("store of %zu uploads filled in %.0f ms\n", g_uploads, Ms(t1 - t0));
  std::printf("host page, first render (every upload parsed): %.1f ms, %zu bytes, status %d\n",
              Ms(t2 - t1), first.body.size(), first.status);
  std::printf("host page, next render (from the cache): %.1f ms, %zu bytes\n", Ms(t3 - t2),
              again.body.size());
  std::fflush(stdout);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_view.reset();
  g_store.reset();
  return 0;
}
