// Uploads waiting data directories to the stand-in collector on loopback
// through the collector loop's upload passes (ThrottleTime 0) and prints, as
// the median of several runs, the wall time per upload and the CPU time per
// upload of this process (the agent's side) and of the collector, the agent's
// CPU per bare HTTPS request (one keep-alive POST, a new connection each) and
// the loop's own share per entry (the same pass with the upload left out).
//
//   build/bench/collector_loop_bench [entries [runs]]     (1000 entries, 5 runs)
//   build/bench/collector_loop_bench --requests N [BUNDLE] (N bare requests only,
//                                                          for a profiler; with
//                                                          the stand-in's CA
//                                                          appended to a copy
//                                                          of BUNDLE, such as
//                                                          the system's)
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/logging.h"
#include "collector/collector.h"
#include "collector/collector_loop.h"
#include "collector/collector_test_support.h"
#include "config/config.h"
#include "output/data_directory.h"

namespace {

double _cpu_sec(int who) {
  struct rusage usage;
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Instructions this process executes in user space: a figure that, unlike
// CPU time, hardly moves with the load of the machine. -1 when the counter
// cannot be opened.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr = {};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;
  double read_count() const {
    long long value = 0;
    if (fd_ < 0 || ::read(fd_, &value, sizeof value) != (ssize_t)sizeof value) return -1;
    return (double)value;
  }

 private:
  int fd_ = -1;
};

const InstructionCounter& _instructions() {
  static InstructionCounter counter;
  return counter;
}

// Millions of instructions per item between two counter readings (-1: none).
double _mega_per(double from, double to, int items) {
  return from < 0 || to < 0 ? -1 : (to - from) / 1e6 / items;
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

void _alive() {
  _collector_alive(zv_config.url_front, zv_config.collector_id, zv_config.tenant,
                   zv_config.hostname);
}

double _median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Run {
  double wall_ms = 0;       // per upload
  double agent_ms = 0;      // per upload
  double collector_ms = 0;  // per upload
  double request_ms = 0;    // per bare request
  double loop_ms = 0;       // per entry, upload left out
  double upload_minstr = 0;   // millions of user-space instructions per upload
  double request_minstr = 0;  // and per bare request
};

// One run against a fresh stand-in: the uploads of entries, then bare
// requests, then the loop's own pass. False when something failed.
bool _run(int entries, int requests, Run* run) {
  zvtest::TempDir dir;
  zvtest::StandIn stand_in(dir.file("collector"));
  if (!stand_in.start()) return false;
  zvtest::point_agent_at(stand_in, dir.path());
  snprintf(zv_config.collector_id, sizeof zv_config.collector_id, "%s", "7");
  zv_config.data_keep = 0;
  zv_config.throttle_time = 0;
  zv_config.upload_newest_first = false;
  zv_data_directory_reset();
  zv_data_cache_init();
  for (int i = 0; i < entries; ++i) _make_entry(zv_config.data_dir, i);

  CollectorLoop loop;
  const double instr0 = _instructions().read_count();
  const double cpu0 = _cpu_sec(RUSAGE_SELF);
  const auto wall0 = std::chrono::steady_clock::now();
  int passes = 0;
  while (!zv_scandir(zv_config.data_dir, zv_upload_file_filter).empty() && passes < 100) {
    if (!loop.upload_pass()) {
      fprintf(stderr, "an upload failed\n");
      return false;
    }
    ++passes;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = _cpu_sec(RUSAGE_SELF) - cpu0;
  const double instr1 = _instructions().read_count();
  const double request_cpu0 = _cpu_sec(RUSAGE_SELF);
  for (int i = 0; i < requests; ++i) _alive();
  const double request_cpu = _cpu_sec(RUSAGE_SELF) - request_cpu0;
  const double instr2 = _instructions().read_count();
  // The collector's CPU shows once it has been waited for: spread over all
  // the requests it answered, uploads and bare ones.
  const double collector0 = _cpu_sec(RUSAGE_CHILDREN);
  size_t stored = stand_in.requests().size();
  stand_in.stop();
  const double collector = _cpu_sec(RUSAGE_CHILDREN) - collector0;
  if (stored != (size_t)(entries + requests)) {
    fprintf(stderr, "the collector stored %zu requests, not %d\n", stored, entries + requests);
    return false;
  }

  for (int i = 0; i < entries; ++i) _make_entry(zv_config.data_dir, i);
  ZvLoopOps ops = zv_loop_default_ops();
  ops.upload = [](const char*, const char*, const char*, int) { return true; };
  CollectorLoop bare(ops);
  const double loop_cpu0 = _cpu_sec(RUSAGE_SELF);
  bare.upload_pass();
  const double loop_cpu = _cpu_sec(RUSAGE_SELF) - loop_cpu0;

  run->wall_ms = wall * 1000 / entries;
  run->agent_ms = cpu * 1000 / entries;
  run->collector_ms = collector * 1000 / (entries + requests);
  run->request_ms = request_cpu * 1000 / requests;
  run->loop_ms = loop_cpu * 1000 / entries;
  run->upload_minstr = _mega_per(instr0, instr1, entries);
  run->request_minstr = _mega_per(instr1, instr2, requests);
  return true;
}

// Only bare requests, for a profiler: perf record -g ... --requests N.
int _requests_only(int requests, const char* bundle) {
  zvtest::TempDir dir;
  zvtest::StandIn stand_in(dir.file("collector"));
  if (!stand_in.start()) return 1;
  zvtest::point_agent_at(stand_in, dir.path());
  if (bundle) {
    std::string text = zvtest::read_file(bundle);
    if (text.empty()) {
      fprintf(stderr, "cannot read %s\n", bundle);
      return 1;
    }
    std::string path = dir.file("bundle.pem");
    zvtest::write_file(path, text + "\n" + zvtest::read_file(stand_in.ca_file()));
    snprintf(zv_config.ca_bundle, sizeof zv_config.ca_bundle, "%s", path.c_str());
  }
  snprintf(zv_config.collector_id, sizeof zv_config.collector_id, "%s", "7");
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < requests; ++i) _alive();
  getrusage(RUSAGE_SELF, &after);
  stand_in.stop();
  auto ms = [](const timeval& from, const timeval& to) {
    return (to.tv_sec - from.tv_sec) * 1e3 + (to.tv_usec - from.tv_usec) / 1e3;
  };
  const double user = ms(before.ru_utime, after.ru_utime) / requests;
  const double sys = ms(before.ru_stime, after.ru_stime) / requests;
  printf("agent CPU per bare HTTPS request: %.3f ms (user %.3f, system %.3f; %d requests)\n",
         user + sys, user, sys, requests);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zv_log_set_syslog_sink([](int, const char*) {});
  if (argc > 2 && strcmp(argv[1], "--requests") == 0) {
    return _requests_only(atoi(argv[2]), argc > 3 ? argv[3] : nullptr);
  }
  const int entries = argc > 1 ? atoi(argv[1]) : 1000;
  const int runs = argc > 2 ? atoi(argv[2]) : 5;
  const int requests = 200;
  if (entries <= 0 || runs <= 0) {
    fprintf(stderr, "usage: %s [entries [runs]] | --requests N\n", argv[0]);
    return 2;
  }
  std::vector<Run> all;
  for (int i = 0; i < runs; ++i) {
    Run run;
    if (!_run(entries, requests, &run)) return 1;
    all.push_back(run);
  }
  auto median = [&](double Run::*field) {
    std::vector<double> values;
    for (const Run& run : all) values.push_back(run.*field);
    return _median(values);
  };
  auto range = [&](double Run::*field) {
    double low = all[0].*field, high = low;
    for (const Run& run : all) {
      low = std::min(low, run.*field);
      high = std::max(high, run.*field);
    }
    char text[64];
    snprintf(text, sizeof text, "[%.3f .. %.3f]", low, high);
    return std::string(text);
  };
  printf("%d runs of %d uploads and %d bare requests; median [min .. max] in ms\n", runs, entries,
         requests);
  printf("agent CPU per upload:        %.3f %s\n", median(&Run::agent_ms),
         range(&Run::agent_ms).c_str());
  printf("agent CPU per bare request:  %.3f %s (keep-alive POST, new connection each)\n",
         median(&Run::request_ms), range(&Run::request_ms).c_str());
  printf("loop's own CPU per entry:    %.3f %s (upload left out)\n", median(&Run::loop_ms),
         range(&Run::loop_ms).c_str());
  printf("wall time per upload:        %.3f %s\n", median(&Run::wall_ms),
         range(&Run::wall_ms).c_str());
  printf("collector CPU per request:   %.3f %s\n", median(&Run::collector_ms),
         range(&Run::collector_ms).c_str());
  printf("agent user-space instructions (millions): per upload %.2f, per bare request %.2f\n",
         median(&Run::upload_minstr), median(&Run::request_minstr));
  return 0;
}
