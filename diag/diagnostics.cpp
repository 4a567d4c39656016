#include "diag/diagnostics.h"

// Bundles come with the diagnostics work; until then none is made.
std::string zv_diag_handler(const collect_config& config, const char* directory) {
  (void)config;
  (void)directory;
  return std::string();
}

void zv_upload_diag(const collect_config& config) { (void)config; }
