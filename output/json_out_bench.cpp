// Writing a 1,000-process report through _jsonOutFile, in both layouts: the
// old one (datafile.json: the system snapshot and every process, pretty
// printed, numbers quoted) and the new one (the "processes" file: every
// process as an array, numbers bare), against writing the same bytes with
// plain buffered stdio (a 4096-byte buffer): one fwrite per line, and one
// fwrite of the whole block (the least that the job can cost). Each process
// has what an intercepted one reports: two transactions (with their time
// texts), four threads and a file.
// Every iteration opens, truncates and closes the same file under /var/tmp,
// so each figure also holds dropping the previous 3 MB from the page cache
// and the writeback that ext4 starts when a truncated file is closed. Each
// benchmark runs in several repetitions, interleaved at random so that the
// state of the page cache and of writeback weighs on all alike; the figures
// at the end are the medians of the repetitions and the ratios of the writer
// to each plain write (goal: at most 2 times the block).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/time_utils.h"
#include "output/json_out.h"
#include "output/snapshots.h"

namespace {

constexpr int kProcesses = 1000;
constexpr int kRepetitions = 15;
constexpr double kRepetitionSeconds = 0.2;

std::string g_path;

SystemSnapshot _system() {
  SystemSnapshot s;
  s.collector_id = "3f2a9c1e-collector";
  s.host_name = "bench-host.example";
  s.version = "0.182.0";
  s.build = "98a03621";
  s.os = "Linux";
  s.os_type = "Linux";
  s.time = "1709294400";
  s.name = "SYSTEM";
  s.memory = 17179869184ULL;
  s.swap_and_physical_used = 18253611008ULL;
  s.kernel_time = 123456789012ULL;
  s.user_time = 234567890123ULL;
  s.idle_time = 3456789012345ULL;
  s.process_count = kProcesses;
  s.thread_count = 4000;
  s.uptime = 864000;
  s.load_average = "0.52";
  for (int i = 0; i < 16; ++i) {
    s.processors.push_back(
        {"Processor" + std::to_string(i), 900000000ULL + i, 50000000ULL + i, 70000000ULL + i});
  }
  s.disks.push_back({"/", 51200, 6553600, 412345});
  s.disks.push_back({"/var", 102400, 13107200, 81234});
  s.disk_ios.push_back({"sda", 1234567, 2345678});
  NetworkDeviceSnapshot n;
  n.name = "eth0";
  n.status = 1;
  n.recv = 987654321012ULL;
  n.sent = 123456789012ULL;
  s.network_devices.push_back(n);
  return s;
}

std::vector<ProcessSnapshot> _processes() {
  std::vector<ProcessSnapshot> list;
  const uint64_t now = zv_time_since_win_epoch_100ns();
  for (int i = 0; i < kProcesses; ++i) {
    ProcessSnapshot p;
    p.name = "worker-" + std::to_string(i);
    p.command_line = "/usr/bin/worker --id " + std::to_string(i) + " --config \"/etc/worker.conf\"";
    p.user = "svc";
    p.pid = 10000 + i;
    p.ppid = 1;
    p.create_time = now - 36000000000ULL;
    p.user_time = 12345678ULL * i;
    p.kernel_time = 2345678ULL * i;
    p.working_set = 123456789ULL + i;
    p.private_memory = 23456789ULL + i;
    p.page_fault_count = 12 + i;
    p.minor_faults = 3456 + i;
    p.lib_ver = 3;
    p.process_flags = 0x11;
    for (int t = 0; t < 2; ++t) {
      TransactionSnapshot tr;
      tr.open = t == 0;
      tr.type = 1;
      tr.role = t;
      tr.accept_time = now - 10000000ULL * (t + 1);
      tr.close_time = now;
      tr.peer_ip = "192.0.2." + std::to_string(t + 1);
      tr.sock_ip = "198.51.100.7";
      tr.peer_port = 443;
      tr.sock_port = static_cast<uint16_t>(40000 + i);
      tr.sent = 1234 * (t + 1);
      tr.read = 5678 * (t + 1);
      tr.socket_descriptor = 5 + t;
      p.transactions.push_back(tr);
    }
    for (int t = 0; t < 4; ++t) {
      p.threads.push_back({1000ULL * t, 0, 200ULL * t, static_cast<uint32_t>(p.pid + t), 8388608,
                           p.create_time / 10});
    }
    p.files.push_back({false, 0x301, "/var/log/worker-" + std::to_string(i) + ".log", ""});
    list.push_back(std::move(p));
  }
  return list;
}

const SystemSnapshot& _the_system() {
  static const SystemSnapshot s = _system();
  return s;
}

const std::vector<ProcessSnapshot>& _the_processes() {
  static const std::vector<ProcessSnapshot> list = _processes();
  return list;
}

// The layouts: 0 the old one (datafile.json), 1 the new one ("processes").
constexpr int kLayouts = 2;
constexpr const char* kLayoutName[kLayouts] = {"old", "new"};

// The report as the data collector writes it in layout.
void _write_report(_jsonOutFile* w, int layout) {
  if (layout == 0) {
    zv_jsonObjectOpen(w);
    _the_system().report(w, DATAFILE_FORMAT_OLD, jvl_output_t{});
    zv_jsonMemberName(w, "ProcessSnapshots");
    zv_jsonArrayOpen(w);
    for (const auto& p : _the_processes()) p.report(w, DATAFILE_FORMAT_OLD);
    zv_jsonArrayClose(w);
    zv_jsonObjectClose(w);
    return;
  }
  zv_jsonOutfileUseQuotes(w, 0);
  zv_jsonArrayOpen(w);
  for (const auto& p : _the_processes()) p.report(w, DATAFILE_FORMAT_NEW);
  zv_jsonArrayClose(w);
}

// The bytes of one report, rendered once through the writer; transaction
// times of 0 are not used, so every rendering is the same.
const std::string& _the_bytes(int layout) {
  static const std::vector<std::string> bytes = [] {
    std::vector<std::string> out;
    for (int l = 0; l < kLayouts; ++l) {
      char* data = nullptr;
      size_t size = 0;
      FILE* stream = open_memstream(&data, &size);
      _jsonOutFile* w = zv_jsonOutfileFromFile(stream);
      _write_report(w, l);
      zv_closeJsonOutfile(w);
      out.emplace_back(data, size);
      free(data);
    }
    return out;
  }();
  return bytes[static_cast<size_t>(layout)];
}

const std::vector<std::string>& _the_lines(int layout) {
  static const std::vector<std::vector<std::string>> lines = [] {
    std::vector<std::vector<std::string>> all;
    for (int l = 0; l < kLayouts; ++l) {
      std::vector<std::string> out;
      const std::string& bytes = _the_bytes(l);
      size_t start = 0;
      while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        end = end == std::string::npos ? bytes.size() : end + 1;
        out.push_back(bytes.substr(start, end - start));
        start = end;
      }
      all.push_back(std::move(out));
    }
    return all;
  }();
  return lines[static_cast<size_t>(layout)];
}

FILE* _plain_open() {
  const int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
  FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f) setvbuf(f, nullptr, _IOFBF, 4096);
  return f;
}

// Size of the output file, -1 when it cannot be read.
long long _file_size() {
  struct stat st;
  return stat(g_path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void _check_size(benchmark::State& state, int layout) {
  if (_file_size() != static_cast<long long>(_the_bytes(layout).size()))
    state.SkipWithError("the file written has the wrong size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * _the_bytes(layout).size()));
}

void BM_JsonOutFileReport(benchmark::State& state, int layout) {
  _the_system();
  _the_processes();
  _the_bytes(layout);
  for (auto _ : state) {
    _jsonOutFile* w = zv_openJsonOutfile(g_path.c_str());
    if (w == nullptr) {
      state.SkipWithError("cannot open the output file");
      return;
    }
    _write_report(w, layout);
    zv_closeJsonOutfile(w);
  }
  _check_size(state, layout);
}

void BM_PlainFwriteLines(benchmark::State& state, int layout) {
  const auto& lines = _the_lines(layout);
  for (auto _ : state) {
    FILE* f = _plain_open();
    if (f == nullptr) {
      state.SkipWithError("cannot open the output file");
      return;
    }
    for (const auto& line : lines) fwrite(line.data(), 1, line.size(), f);
    fclose(f);
  }
  _check_size(state, layout);
}

void BM_PlainFwriteBlock(benchmark::State& state, int layout) {
  const std::string& bytes = _the_bytes(layout);
  for (auto _ : state) {
    FILE* f = _plain_open();
    if (f == nullptr) {
      state.SkipWithError("cannot open the output file");
      return;
    }
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  _check_size(state, layout);
}

constexpr const char* kWriter = "BM_JsonOutFileReport";
constexpr const char* kLines = "BM_PlainFwriteLines";
constexpr const char* kBlock = "BM_PlainFwriteBlock";

std::string _name(const char* benchmark, int layout) {
  return std::string(benchmark) + "/" + kLayoutName[layout];
}

void _register(const char* name, void (*fn)(benchmark::State&, int)) {
  for (int layout = 0; layout < kLayouts; ++layout) {
    benchmark::RegisterBenchmark(_name(name, layout).c_str(), fn, layout)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(kRepetitionSeconds)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
  }
}

// Prints the usual table, then the medians and the writer's ratios to the
// plain writes.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred) {
        median_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\nmedians of %d repetitions, %d processes, pretty printed\n", kRepetitions, kProcesses);
    for (int layout = 0; layout < kLayouts; ++layout) {
      const double writer = _median(_name(kWriter, layout));
      const double lines = _median(_name(kLines, layout));
      const double block = _median(_name(kBlock, layout));
      if (writer == 0 && lines == 0 && block == 0) continue;  // filtered out
      printf("\n%s layout: %zu bytes\n", kLayoutName[layout], _the_bytes(layout).size());
      printf("_jsonOutFile:            %7.3f ms\n", writer);
      printf("plain fwrite per line:   %7.3f ms\n", lines);
      printf("plain fwrite one block:  %7.3f ms\n", block);
      printf("ratio writer/block:      %7.2f (goal: at most 2)\n",
             block > 0 ? writer / block : 0.0);
      printf("ratio writer/per line:   %7.2f\n", lines > 0 ? writer / lines : 0.0);
    }
  }

 private:
  double _median(const std::string& name) {
    auto it = median_.find(name);
    return it == median_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char** argv) {
  char path[] = "/var/tmp/json_out_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    perror("mkstemp");
    return 1;
  }
  close(fd);
  g_path = path;
  // Repetitions interleaved at random unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0) given = true;
  }
  if (!given) args.push_back(interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  _register(kWriter, BM_JsonOutFileReport);
  _register(kLines, BM_PlainFwriteLines);
  _register(kBlock, BM_PlainFwriteBlock);
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  unlink(path);
  return 0;
}
