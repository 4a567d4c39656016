#include "polled/polled_data.h"

bool g_pd_config_retry = false;

char*& zv_pd_config_text() {
  static char* text = nullptr;
  return text;
}

// Fetching the configuration comes with the polled-data work; until then
// the configuration held (none) counts as unchanged.
int zv_get_polled_config(char** text, const collect_config& config) {
  (void)text;
  (void)config;
  return 2;
}

// Scheduling comes with the polled-data work; until then nothing runs.
void pd_config_process(char* text) { (void)text; }

void pd_stop() {}

// The scheduler and its results come later.
void pd_start() {}
void pd_results_cleanup() {}
