// Speed of the JSON document model on a 1 MB document shaped like the
// collector's answers and configurations (objects of strings, numbers and
// short arrays). Prints MB/s (10^6 bytes per second) of input text.
#include <benchmark/benchmark.h>

#include <string>

#include "util/json.h"

namespace {

std::string _document(size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i) text += ",\n";
    text += "{\"name\":\"process " + std::to_string(i) + " caf\xC3\xA9\",\"pid\":" +
            std::to_string(1000 + i) + ",\"cpu\":" + std::to_string(i % 100) +
            ".25,\"args\":[\"-c\",\"/etc/conf \\\"x\\\"\"],\"active\":true,\"parent\":null}";
  }
  text += "]";
  return text;
}

const std::string& _one_megabyte() {
  static const std::string text = _document(1 << 20);
  return text;
}

void _rate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_JsonDecode1MB(benchmark::State& state) {
  const std::string& text = _one_megabyte();
  for (auto _ : state) {
    JsonTree root(zv_json_decode(text.c_str()));
    if (!root) state.SkipWithError("document refused");
    benchmark::DoNotOptimize(root.get());
  }
  _rate(state, text.size());
}
BENCHMARK(BM_JsonDecode1MB)->Unit(benchmark::kMillisecond);

void BM_JsonValidate1MB(benchmark::State& state) {
  const std::string& text = _one_megabyte();
  for (auto _ : state) benchmark::DoNotOptimize(zv_json_validate(text.c_str()));
  _rate(state, text.size());
}
BENCHMARK(BM_JsonValidate1MB)->Unit(benchmark::kMillisecond);

void BM_JsonEncode1MB(benchmark::State& state) {
  const std::string& text = _one_megabyte();
  JsonTree root(zv_json_decode(text.c_str()));
  for (auto _ : state) {
    JsonText out(zv_json_encode(root.get()));
    benchmark::DoNotOptimize(out.get());
  }
  _rate(state, text.size());
}
BENCHMARK(BM_JsonEncode1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
