#include "polled/polled_data.h"

bool g_pd_config_retry = false;

char*& zv_pd_config_text() {
  static char* text = nullptr;
  return text;
}

