// The agent configuration record zv_config, filled from brivex.conf and
// brivex_proxy.conf by zv_get_config_info.
//
// Written by the main thread only (start-up, reload, a new file from the
// collector), refilled in place; every other thread reads it without a lock.
#ifndef BRIVEX_CONFIG_CONFIG_H
#define BRIVEX_CONFIG_CONFIG_H

#include <cstdint>

#include "agent/arguments.h"

// A black or white list of names (process, thread, socket, file filters).
struct ZV_BW_LIST_T {
  bool blacklist = true;
  char* bw_list = nullptr;  // owned text, or absent
};

// Versions of the positional ("new") layout, one byte per output type; every
// version is 0 or 1.
struct jvl_output_t {
  bool enabled = false;
  uint8_t SystemSnapshot = 0;
  uint8_t ProcessorSnapshot = 0;
  uint8_t DiskSnapshot = 0;
  uint8_t DiskIOSnapshot = 0;
  uint8_t NetworkDeviceSnapshot = 0;
  uint8_t LogMessageSnapshot = 0;
  uint8_t NagiosScriptSnapshot = 0;
  uint8_t PolledDataSnapshot = 0;
  uint8_t JmxSnapshot = 0;
  uint8_t ProcessSnapshot = 0;
  uint8_t StatsDSnapshot = 0;
  uint8_t ThreadSnapshot = 0;
  uint8_t TransactionSnapshot = 0;
  uint8_t TvtSnapshot = 0;
  uint8_t AgentSummarizedSystemSummary = 0;
  uint8_t AgentSummarizedNetworkDevicesSummary = 0;
};

struct collect_config {
  arguments args;

  // Identity.
  char collector_id[260];
  char tenant[10];
  char hostname[261];

  // Timing.
  uint32_t collect_period_ms;
  uint32_t nipd_period_ms;
  uint32_t summary_period_ms;
  int32_t event_polling_interval_ms;
  int32_t network_timeout_sec;

  // Data directory and retention.
  char data_dir[260];
  int32_t max_upload_size;

  // Collector endpoints.
  char url[261];
  char url_front[260];
  bool require_web_cert;

  // Process collection.
  bool nipd;
  bool non_intercepted_tcp;
  bool non_intercepted_udp;

  // Filters.
  ZV_BW_LIST_T proc_info, file_info, socket_info, thread_info;

  // Intercept library.
  bool socket_details;
  bool file_details;
  bool preload_library;
  bool inject;

  // Log collection.
  bool stream_logs;
  bool keep_log_files_current;

  bool include_diagnostics_on_exit;

  jvl_output_t jvl;
};

extern collect_config zv_config;

// (Re)reads the configuration file into zv_config. The second argument has
// no meaning.
void zv_get_config_info(const char* path, int unused = 0);

// Number of compiled patterns in each of the eight socket filter lists, in
// order: BlockedSourceIP, AllowedSourceIP, BlockedSourcePort,
// AllowedSourcePort, BlockedPeerIP, AllowedPeerIP, BlockedPeerPort,
// AllowedPeerPort.
int zv_config_socket_filter_size(int which);

// Loads the test configuration file, when it exists.
void zv_test_config_init();

#endif  // BRIVEX_CONFIG_CONFIG_H
