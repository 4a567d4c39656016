// Uploads 1,000 waiting data directories to the stand-in collector on
// loopback through the collector loop's upload passes (ThrottleTime 0) and
// prints the wall time of the whole upload and the CPU time per upload of
// this process (the agent's side) and of the collector.
//
//   build/bench/collector_loop_bench [entries]
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/logging.h"
#include "collector/collector.h"
#include "collector/collector_loop.h"
#include "collector/collector_test_support.h"
#include "config/config.h"
#include "data/data_directory.h"

namespace {

double _cpu_sec(int who) {
  struct rusage usage;
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A data directory as the data collector writes it: a snapshot and a
// process list of a few kilobytes.
void _make_entry(const std::string& dir, int i) {
  char name[96];
  snprintf(name, sizeof name, "brivex-2026-01-01-H00-M%02d-S%02d-US%06d", i / 60 % 60, i % 60, i);
  std::string path = dir + "/" + name;
  mkdir(path.c_str(), 0775);
  zvtest::write_file(path + "/s_snap.jvl", std::string(3000, 'x'));
  zvtest::write_file(path + "/processes", std::string(6000, 'p'));
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? atoi(argv[1]) : 1000;
  zv_log_set_syslog_sink([](int, const char*) {});
  zvtest::TempDir dir;
  zvtest::StandIn stand_in(dir.file("collector"));
  if (!stand_in.start()) return 1;
  zvtest::point_agent_at(stand_in, dir.path());
  snprintf(zv_config.collector_id, sizeof zv_config.collector_id, "%s", "7");
  zv_config.data_keep = 0;
  zv_config.throttle_time = 0;
  zv_config.upload_newest_first = false;
  zv_data_directory_reset();
  zv_data_cache_init();
  for (int i = 0; i < entries; ++i) _make_entry(zv_config.data_dir, i);

  CollectorLoop loop;
  const double cpu0 = _cpu_sec(RUSAGE_SELF);
  const auto wall0 = std::chrono::steady_clock::now();
  int passes = 0;
  while (!zv_scandir(zv_config.data_dir, zv_upload_file_filter).empty() && passes < 100) {
    if (!loop.upload_pass()) {
      fprintf(stderr, "an upload failed\n");
      return 1;
    }
    ++passes;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = _cpu_sec(RUSAGE_SELF) - cpu0;
  // The request layer's own floor: one keep-alive POST per connection.
  const int alives = 200;
  const double alive_cpu0 = _cpu_sec(RUSAGE_SELF);
  for (int i = 0; i < alives; ++i) {
    _collector_alive(zv_config.url_front, zv_config.collector_id, zv_config.tenant,
                     zv_config.hostname);
  }
  const double alive_cpu = _cpu_sec(RUSAGE_SELF) - alive_cpu0;
  stand_in.stop();

  // The loop's own share: the same pass with the upload itself left out
  // (listing, status, log line, the data cache).
  for (int i = 0; i < entries; ++i) _make_entry(zv_config.data_dir, i);
  ZvLoopOps ops = zv_loop_default_ops();
  ops.upload = [](const char*, const char*, const char*, int) { return true; };
  CollectorLoop bare(ops);
  const double loop_cpu0 = _cpu_sec(RUSAGE_SELF);
  bare.upload_pass();
  const double loop_cpu = _cpu_sec(RUSAGE_SELF) - loop_cpu0;
  const double collector_cpu = _cpu_sec(RUSAGE_CHILDREN);
  size_t stored = stand_in.requests().size();

  printf("entries %d, passes %d, requests stored %zu\n", entries, passes, stored);
  printf("wall time of the whole upload: %.3f s (%.3f ms per upload)\n", wall,
         wall * 1000 / entries);
  printf("agent CPU per upload: %.3f ms (total %.3f s)\n", cpu * 1000 / entries, cpu);
  printf("agent CPU per bare HTTPS request (keep-alive, new connection each): %.3f ms\n",
         alive_cpu * 1000 / alives);
  printf("loop's own CPU per entry (upload left out): %.3f ms\n", loop_cpu * 1000 / entries);
  printf("collector CPU per upload: %.3f ms (total %.3f s)\n", collector_cpu * 1000 / entries,
         collector_cpu);
  return 0;
}
