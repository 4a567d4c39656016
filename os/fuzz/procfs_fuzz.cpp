// Feeds arbitrary text to the procfs parsers: stat lines, key lookups and
// the tokenizer must never read outside the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/proc_info.h"
#include "os/procfs_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly size bytes, so that the sanitizer sees any overrun.
  std::string copy(reinterpret_cast<const char*>(data), size);
  std::string_view text(copy);
  ProcStatLine line{};
  if (zv_os_parse_stat_line(text, &line)) {
    volatile size_t sink = line.comm.size() + static_cast<size_t>(line.state);
    (void)sink;
  }
  std::string_view value;
  for (std::string_view key : {"Uid:", "VmStk:", "cpu MHz", "btime ", "procs_running "}) {
    if (zv_os_find_key(text, key, &value)) {
      FieldTokenizer words(value);
      int64_t number = 0;
      while (words.next_i64(&number)) {
      }
    }
  }
  FieldTokenizer words(text);
  uint64_t number = 0;
  words.skip(2);
  while (words.next_u64(&number)) {
  }
  return 0;
}
