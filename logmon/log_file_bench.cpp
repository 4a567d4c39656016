// Events through the log upload file: 200-byte lines of plain text, and the
// same share of lines with a control character (which the string encoder
// escapes), each in files of 20 MiB (the largest MaxUploadSize) published
// into a data directory under /var/tmp and then removed. Prints the text
// bytes per second that the files take.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "logmon/log_file.h"

namespace {

std::string g_dir;

void _fill(benchmark::State& state, const std::string& line) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    _LogUploadFile* f = upload_file_create_json(-1);
    if (f == nullptr) {
      state.SkipWithError("no upload file");
      return;
    }
    upload_file_set_log_json(f, 12);
    upload_file_set_name_json(f, "/var/log/app/bench.log");
    const int length = static_cast<int>(line.size()) + 1;
    while (!upload_file_out_of_space_json(f, 0, length) && upload_file_add_event_json(f, line.c_str(), length)) {
      bytes += static_cast<uint64_t>(length);
    }
    upload_file_publish_json(&f);
    state.PauseTiming();
    for (const auto& e : std::filesystem::directory_iterator(g_dir)) std::filesystem::remove(e.path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_PlainLines(benchmark::State& state) { _fill(state, std::string(199, 'a')); }
void BM_LinesWithAControlCharacter(benchmark::State& state) {
  std::string line(199, 'a');
  line[100] = '\t';
  _fill(state, line);
}
BENCHMARK(BM_PlainLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesWithAControlCharacter)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/var/tmp/log_file_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_dir = dir;
  snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s", dir);
  zv_config.disk_space_prune_old = true;
  zv_config.max_upload_size = 20971520;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  return 0;
}
