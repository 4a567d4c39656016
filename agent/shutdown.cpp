#include "agent/shutdown.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "agent/pidfile.h"
#include "base/collection_path.h"
#include "base/logging.h"
#include "config/config.h"
#include "data/data_collector_thread.h"
#include "diag/diagnostics.h"
#include "logmon/log_monitor.h"
#include "polled/polled_data.h"
#include "proc/preload.h"

void zv_exit_sequence() {
  errno = 0;
  zv_write_log("Zentrova Agent Exiting");
  if (zv_config.include_diagnostics_on_exit) {
    std::string directory = std::string(zv_config.data_dir) + "/zv-diag";
    std::string bundle = zv_diag_handler(zv_config, directory.c_str());
    zv_log(ZV_LOG_INFO, 0, "diagnostic output written to %s", bundle.c_str());
  }
  _unpreload_intercept_library();
  pd_stop();
  zv_data_collector_stop();
  // The log threads wake at once; the syslog files in progress are
  // published for the next run to send.
  stop_log_threads();
  _pidfile_delete(zv_config.args.piddir);
  zv_jmx_thread_stop();
  exit(0);
}

void zv_reload_configuration() {
  zv_test_config_init();
  pd_config_process(zv_pd_config_text());
  zv_get_config_info(g_collection_path.cfg_file.c_str());
}
