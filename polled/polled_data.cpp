#include "polled/polled_data.h"

bool g_pd_config_retry = false;

char*& zv_pd_config_text() {
  static char* text = nullptr;
  return text;
}

// The JMX thread comes later.
int zv_jmx_thread_restart_if_needed(port_thread_info_type* port) {
  (void)port;
  return 1;
}
void zv_jmx_thread_stop() {}
void zv_jmx_config_update() {}
