// The agent configuration record zv_config, filled from brivex.conf and
// brivex_proxy.conf by zv_get_config_info, and the things read beside it: the
// list of known disk types, the test configuration texts, the collector key.
//
//   snprintf(zv_config.collector_id, sizeof zv_config.collector_id, "0");
//   zv_get_config_info(g_collection_path.cfg_file.c_str());   // start-up, reload
//   if (zv_config.nipd) ...
//
// Threads: written by the main thread only (start-up, the reload signal, a new
// file from the collector, a new host name). A load fills a copy of the
// record and then stores into zv_config only the members whose values
// changed; a member that did not change is never written, so a reader on
// another thread always sees it whole. Before a load stores a changed member
// that other threads read, it pauses those threads through the reader hooks
// (zv_config_set_reader_hooks: the program stops its data collector there)
// and resumes them after the last store; a load that changes nothing, or
// only members of the main thread, pauses nothing. The socket filter lists
// are swapped in whole (socket_filters). Owned texts that a load replaces are
// released eight loads later, not at once, so that a reader holding the old
// pointer is not left with freed memory.
#ifndef BRIVEX_CONFIG_CONFIG_H
#define BRIVEX_CONFIG_CONFIG_H

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "config/arguments.h"
#include "config/regex_list.h"

// A black or white list of names (process, thread, socket, file filters).
struct ZV_BW_LIST_T {
  bool blacklist = true;    // true: bw_list names what is refused
  char* bw_list = nullptr;  // owned ";"-separated tokens, or absent
};

// Versions of the positional ("new") layout, one byte per output type; every
// version is 0 or 1. enabled: a valid JVLDataFormat value was given.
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

// What the JMX port server needs (the members filled by the configuration;
// the JMX thread copies the record and compares copies byte by byte, so the
// record is zero-filled before it is set).
struct port_thread_info_type {
  char tempcfgfile[kZvPathSize];         // data directory + "/.jmxconfig"
  char tempbeanlistfile[kZvPathSize];    // data directory + "/.jmxbeanlist"
  char cachedbeanlistfile[kZvPathSize];  // data directory + "/../jmx_bean_list"
  char jmxdir[kZvPathSize];              // library directory + "/jmx"
  sockaddr_storage agent_address;        // 127.0.0.1:AgentPort, or the Unix socket
  socklen_t agent_address_len;           // 16 (IPv4) or 110 (Unix domain)
};

// The eight socket filter lists, in the order of their keys.
struct SocketFilters {
  RegexList blocked_source_ip;
  RegexList allowed_source_ip;
  RegexList blocked_source_port;
  RegexList allowed_source_port;
  RegexList blocked_peer_ip;
  RegexList allowed_peer_ip;
  RegexList blocked_peer_port;
  RegexList allowed_peer_port;

  // The list at position which (0..7, key order); null outside.
  const RegexList* at(int which) const;
  RegexList* at(int which);
};

// The most collection periods one summary period may hold (SummaryPeriod
// is refused beyond it).
inline constexpr uint32_t kZvMaxSummaryCount = 255;

struct collect_config {
  arguments args;  // the command line; this module reads only its datadir

  // Identity.
  char collector_id[260];  // "0" until the collector gave one
  char tenant[10];
  char hostname[261];

  // Timing.
  uint32_t collect_period_ms;
  uint32_t nipd_period_ms;
  uint32_t summary_period_ms;
  int32_t event_polling_interval_ms;
  int32_t network_timeout_sec;

  // Data directory and retention.
  char data_dir[kZvPathSize];  // no trailing "/"
  int32_t data_keep;
  char data_keep_dir[kZvPathSize];
  bool disk_space_prune_old;
  uint64_t disk_space_mb;
  int64_t disk_space_time_hours;
  bool upload_newest_first;
  int32_t max_upload_size;  // bytes
  uint64_t throttle_time;   // milliseconds between two uploads of one pass
  bool include_diagnostics_on_exit;
  bool compress_polled_data;

  // Collector endpoints.
  char url[261];  // always an https URL
  char url_front[260];
  bool require_web_cert = true;
  char ca_bundle[kZvPathSize];  // CABundle: PEM file used instead of the system's; "" none

  // Proxy (brivex_proxy.conf). proxy_password is a secret: never logged,
  // dumped or written anywhere.
  char proxy_server[260];
  char proxy_port[260];
  char proxy_username[260];
  char proxy_password[260];

  // Upload back-off deadlines, monotonic seconds (run-time state of the
  // upload code, main thread only; never touched by a configuration read).
  uint64_t upload_next;
  uint64_t upload_next_data;
  uint64_t upload_next_logs;

  // Process collection.
  bool nipd;
  bool global_zone_only;
  bool non_intercepted_tcp;
  bool non_intercepted_udp;
  int32_t
      aggregation_mode;  // short-lived processes left out: 0 all, 1 none, 2 without transactions
  bool interface_counter_uploads;

  // Process filters.
  char* include;  // owned ";"-separated tokens, or absent
  char* exclude;
  bool proc_info_given;  // ProcInfo had a value at some load
  ZV_BW_LIST_T proc_info, file_info, socket_info, thread_info;

  // Socket filters: a whole set, swapped in by each load that read a file;
  // null (every list empty) until then. The slot is never destroyed, so that
  // worker threads still running at exit never match against freed lists.
  std::atomic<std::shared_ptr<const SocketFilters>>& socket_filters =
      *new std::atomic<std::shared_ptr<const SocketFilters>>();

  // Intercept library.
  bool socket_details;
  bool file_details;
  bool log_url;
  bool log_sql;
  bool preload_library;
  bool inject;

  // Log collection.
  bool stream_logs;
  bool keep_log_files_current;
  bool test_mode;
  char* file_monitor;  // owned pattern, or absent
  bool file_monitor_read;

  // Polled data.
  int32_t pd_thread_count;
  int32_t pd_timeout_s;  // pdTimeout: longest run of one command, seconds

  // JMX.
  port_thread_info_type port_thread;

  // Data file format.
  jvl_output_t jvl;

  // Host name lookup (FQDN).
  bool fqdn;

  // Read and stored; nothing depends on them.
  bool compression;
  bool verbose;
  bool miss_nothing_data;
  int32_t nagios_freq;
  bool statsd_pass_through;
  int32_t statsd_port;
  bool udp_art;
  bool non_intercepted_unix;
  bool backtrace_on_crash;
  bool core_on_crash;
  bool cache_last_diag;
  int32_t monitor_namespace;  // 0, 1, or 3 for "http"
  bool namespace_filter;
  char* namespace_filter_list;
  char injection_exclude[260];
};

extern collect_config zv_config;

// The default data upload URL and front-end host (the collector stand-in on
// this host unless configured).
inline constexpr const char kZvDefaultUrl[] = "https://127.0.0.1:8443/SaveData.py/save_data";
inline constexpr const char kZvDefaultUrlFront[] = "127.0.0.1:8443";
// The tenant without a Tenant key: not a valid one, so that an agent nobody
// configured does not start.
inline constexpr const char kZvDefaultTenant[] = "linuxtest";
// The longest data directory the agent uses: every name it composes in one
// fits a path buffer (kZvPathSize - 1 characters). The longest of them is a
// data directory's compressed main file, "/.brivex-" + the 31-character
// time "YYYY-MM-DD-Hhh-Mmm-Sss-USuuuuuu" + "/datafile.json.gz" after the data
// directory (57 characters). A longer DataDir (or --datadir) is refused when
// the configuration is read: "DataDir ... is too long" is logged and the
// default data directory is used.
inline constexpr size_t kZvDataDirNameRoom = 57;
inline constexpr size_t kZvDataDirMax = kZvPathSize - 1 - kZvDataDirNameRoom;

// The known disk types without a DiskTypes key: the Solaris list and the
// Linux disk file systems.
inline constexpr const char kZvDefaultDiskTypes[] = "ufs vxfs zfs ext2 ext3 ext4 xfs btrfs";

// (Re)reads the agent configuration file at path, the proxy file and the
// collector key (both beside it, g_collection_path) into zv_config. Never
// fails: every problem is logged and replaced by a default; a missing or empty
// file sets the fallback values only. The second argument has no meaning.
// Main thread; the changed members are stored as the top of this file says.
void zv_get_config_info(const char* path, int unused = 0);

// Stores a new host name the same way (readers paused when it differs).
// Answers whether it differed. Main thread.
bool zv_config_set_hostname(const char* name);

// The threads other than the main thread that read zv_config. pause stops
// every one of them (its step finished) and answers whether it stopped any;
// resume, called only after a pause that answered true, starts them again.
// Null hooks (the default) pause nothing. Main thread.
using ZvConfigPauseHook = bool (*)();
using ZvConfigResumeHook = void (*)();
void zv_config_set_reader_hooks(ZvConfigPauseHook pause, ZvConfigResumeHook resume);

// Number of compiled patterns in the socket filter list at position which, in
// order: BlockedSourceIP, AllowedSourceIP, BlockedSourcePort,
// AllowedSourcePort, BlockedPeerIP, AllowedPeerIP, BlockedPeerPort,
// AllowedPeerPort; 0 outside 0..7.
int zv_config_socket_filter_size(int which);

// The system host name (the official name of its host lookup with FQDN),
// cut to size - 1 characters: 0, or -1 when a system call or the lookup fails.
int zv_gethostname(char* buffer, size_t size);

// Whether the file-system type is a known disk type (exact comparison).
// Safe on any thread.
bool zv_gen_disk_known(const char* type);

// Adds each blank-separated word of text that is not empty and not yet known
// to the end of the known disk types; the list only ever grows.
void zv_gen_disk_string2struct(const char* text);

// The collector key read from collector.key in the configuration directory
// (15 printable characters), or "" when none was read. A secret: never log it
// or write it into any file. Main thread.
const char* zv_config_collector_key();
// Whether the last read found a collector.key whose content is not one line
// of 15 printable characters (a missing file is not), and what is wrong with
// it without its text ("holds 16 characters"; "" when nothing is). Start-up
// refuses to run with such a key. Main thread.
bool zv_config_collector_key_malformed();
const char* zv_config_collector_key_problem();

// Loads the test configuration file brivex_test.conf beside the default
// configuration file (g_collection_path.default_cfg_file, so
// /etc/brivex/brivex_test.conf), when it exists.
void zv_test_config_init();
// The same from an explicit path.
void zv_test_config_init_from(const char* path);
// The test log and polled-data configuration texts, or null.
const char* zv_test_config_log_get();
const char* zv_test_config_pd_get();

// Hooks of the process-tracking layer, which this module cannot reach:
// the control block feature bits and the file-monitor pattern. Each is called
// at every load that read a file; null hooks are skipped.
enum ZvControlFeature : int {
  ZV_FEATURE_FILE_IGNORE = 3,
  ZV_FEATURE_SOCK_DETAIL = 5,
  ZV_FEATURE_FILE_DETAIL = 6,
  ZV_FEATURE_URL_LOG = 7,
  ZV_FEATURE_SQL_LOG = 8,
};
using ZvControlFeatureHook = void (*)(int feature, bool enabled);
// The pattern is valid during the call only (a copy is kept by the callee).
using ZvMonitorConfigHook = void (*)(const char* pattern);  // null: no FileMonitor
void zv_config_set_control_feature_hook(ZvControlFeatureHook hook);
void zv_config_set_monitor_config_hook(ZvMonitorConfigHook hook);

#endif  // BRIVEX_CONFIG_CONFIG_H
