// How long zv_get_config_info takes on a configuration file of 2,000 lines
// (every key of the table, the rest comments and unknown keys), in a
// throwaway directory.
#include <benchmark/benchmark.h>

#include <string>

#include "base/collection_path.h"
#include "base/logging.h"
#include "config/config.h"
#include "config/test_support.h"

namespace {

std::string _conf(const config_test::TempDir& dir) {
  std::string text =
      "CollectPeriod 60\nSummaryPeriod 300\nMaxUploadSize 2097152\nTenant 12.5\n"
      "URL https://127.0.0.1:8443/SaveData.py/save_data\nURLfront 127.0.0.1:8443\n"
      "CollectorID 4711\nDataKeep 2\nDataKeepDir " +
      dir.file("keep") +
      "\n"
      "Include java;postgres\nExclude test\nProcInfoList sshd;cron\n"
      "BlockedPeerIP ^0\\.0\\.0\\.0$;^::$;^127\\.0\\.0\\.;^169\\.254\\.\nAllowedPeerPort "
      "^443$;^8443$\n"
      "JVLDataFormat {\"SystemSnapshot\": 1, \"NetworkDeviceSnapshot\": 1}\n"
      "DiskTypes nfs\nFileMonitor /var/log/*\nSLPAggregation WithoutSockets\n";
  int lines = 18;
  for (int i = 0; lines < 2000; ++i, ++lines) {
    text += i % 3 == 0
                ? "# comment line " + std::to_string(i) + "\n"
                : "UnknownKey" + std::to_string(i) + " some value " + std::to_string(i) + "\n";
  }
  return text;
}

void _discard(int, const char*) {}

void BM_GetConfigInfo2000Lines(benchmark::State& state) {
  config_test::TempDir dir;
  g_collection_path.cfg_dir = dir.path();
  g_collection_path.cfg_file = dir.write("brivex.conf", _conf(dir));
  g_collection_path.proxy_cfg_file = dir.file("brivex_proxy.conf");
  snprintf(zv_config.args.datadir, sizeof zv_config.args.datadir, "%s", dir.file("data").c_str());
  zv_log_set_syslog_sink(_discard);
  for (auto _ : state) zv_get_config_info(g_collection_path.cfg_file.c_str());
  zv_log_set_syslog_sink(nullptr);
  state.SetLabel("2000-line brivex.conf");
}
BENCHMARK(BM_GetConfigInfo2000Lines)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
