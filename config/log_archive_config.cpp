#include "config/log_archive_config.h"

#include "agent/logging.h"

// The archive settings come with the key-value reader; until then the
// archive stays off.
void zv_init_logging_from(const char* conf_path, bool console) {
  (void)conf_path;
  zv_log_threshold_from_env();
  zv_log_set_console(console);
}

void zv_init_logging(bool console) { zv_init_logging_from(kZvLogArchiveConf, console); }
