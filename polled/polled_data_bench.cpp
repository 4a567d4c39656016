// Figures of the polled-data scheduler, with its real threads and processes:
//
//   1. scheduling lag: commands due every second (a numeric interval of 1 and
//      the cron "* * * * * *"), the start of each run after its boundary,
//      p50 / p99 / max over the whole run, and boundaries that got no run;
//   2. throughput: 200 one-shot "true" commands with 5 workers, from the
//      configuration's arrival to the 200th result, beside
//      "seq 200 | xargs -P5 -n1 sh -c true" (the same command lines, five at
//      a time) in the same run; the median of several rounds of each.
//
//   build/bench/polled_data_bench [lag seconds (20)] [rounds (5)]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "config/config.h"
#include "polled/pd_config.h"
#include "polled/pd_results.h"
#include "polled/pd_scheduler.h"
#include "polled/polled_data.h"

namespace {

double _now_sec() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void _process(const std::string& text) {
  std::string copy = text;
  pd_config_process(copy.data());
}

std::string _cmd(const std::string& name, const std::string& interval, const std::string& script) {
  return "{\"name\": \"" + name + "\", \"interval\": \"" + interval +
         "\", \"username\": \"default\", \"script\": \"" + script + "\"}";
}

double _percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void _lag(int seconds) {
  std::string config = "{\"commands\": [";
  for (int i = 0; i < 5; ++i) {
    config += (i ? "," : "") + _cmd("n" + std::to_string(i), "1", "true") + "," +
              _cmd("c" + std::to_string(i), "* * * * * *", "true");
  }
  config += "]}";
  pd_results_cleanup();
  _process(config);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  _process("{\"commands\": []}");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<double> lags;
  std::map<std::string, std::vector<int64_t>> seconds_of;
  pd_results_t* chain = pd_results_get();
  for (pd_results_t* r = chain; r; r = r->next) {
    // From the nearest whole second: a run before its boundary counts negative.
    double usec = static_cast<double>(r->start_usec);
    lags.push_back((usec > 500000 ? usec - 1000000 : usec) / 1000.0);
    seconds_of[r->name].push_back(r->start_sec);
  }
  pd_results_free(chain);
  int missed = 0;
  for (auto& [name, secs] : seconds_of) {
    std::sort(secs.begin(), secs.end());
    for (size_t i = 1; i < secs.size(); ++i) missed += static_cast<int>(secs[i] - secs[i - 1] - 1);
  }
  printf("scheduling lag, boundary to start (%zu runs: 10 commands due every second for %d s):\n",
         lags.size(), seconds);
  printf("  min %.2f ms  p50 %.2f ms  p99 %.2f ms  max %.2f ms  boundaries without a run: %d\n",
         _percentile(lags, 0.0), _percentile(lags, 0.5), _percentile(lags, 0.99),
         _percentile(lags, 1.0), missed);
}

double _one_shot_round(int count) {
  std::string config = "{\"commands\": [";
  for (int i = 0; i < count; ++i) config += (i ? "," : "") + _cmd("t" + std::to_string(i), "0", "true");
  config += "]}";
  pd_results_cleanup();
  double start = _now_sec();
  _process(config);
  while (pd_results_count() < static_cast<size_t>(count)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double elapsed = _now_sec() - start;
  pd_results_cleanup();
  return elapsed;
}

double _xargs_round(int count) {
  std::string line = "seq " + std::to_string(count) + " | xargs -P5 -n1 sh -c true";
  double start = _now_sec();
  if (system(line.c_str()) != 0) fprintf(stderr, "xargs failed\n");
  return _now_sec() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const int lag_seconds = argc > 1 ? atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  zv_log_set_console(false);
  char dir[] = "/var/tmp/polled_bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s/data", dir);
  zv_config.pd_thread_count = 5;
  zv_config.pd_timeout_s = 60;
  pd_start();

  if (lag_seconds > 0) _lag(lag_seconds);

  std::vector<double> ours, xargs;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(_one_shot_round(200));
    xargs.push_back(_xargs_round(200));
  }
  const double a = _percentile(ours, 0.5), b = _percentile(xargs, 0.5);
  printf("200 one-shot \"true\" commands, 5 workers (median of %d rounds):\n", rounds);
  printf("  scheduler %.1f ms  xargs -P5 %.1f ms  ratio %.2f\n", a * 1000, b * 1000, a / b);

  pd_stop();
  std::string rm = std::string("rm -rf '") + dir + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
