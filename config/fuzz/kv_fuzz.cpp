// Feeds arbitrary bytes to the key-value reader as a file, with each
// separator and comment setting, and reads every typed value back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/key_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char name[] = "/tmp/kv_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    static std::string made = name;
    atexit([] { unlink(made.c_str()); });
    return made;
  }();
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  if (size) fwrite(data, 1, size, file);
  fclose(file);
  const char separator = size ? static_cast<char>(data[0] % 2 ? ' ' : '=') : ' ';
  for (bool comments : {true, false}) {
    KeyValueList list(zv_cfg_prep(path.c_str(), separator, comments));
    for (const _zv_key_value_t* node = list.get(); node; node = node->next) {
      const char* key = node->key;
      (void)zv_cfg_get(list.get(), key);
      (void)zv_read_config_bool(list.get(), key, true);
      (void)zv_read_config_int(list.get(), key, 7);
      (void)zv_read_config_uint64(list.get(), key, -1);
      char small[8];
      zv_read_config_str(list.get(), key, small, sizeof small, "default");
      char* owned = nullptr;
      zv_read_config_alloc_str(list.get(), key, &owned);
      free(owned);
    }
  }
  return 0;
}
