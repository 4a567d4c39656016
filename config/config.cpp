#include "config/config.h"

#include <cstring>

collect_config zv_config;

// Reading brivex.conf comes with the key-value reader; until then every
// member keeps what start-up set.
void zv_get_config_info(const char* path, int unused) {
  (void)path;
  (void)unused;
}

int zv_config_socket_filter_size(int which) {
  (void)which;
  return 0;
}

// The test configuration comes with the key-value reader.
void zv_test_config_init() {}
