#include "agent/startup.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/command_line.h"
#include "agent/install_test.h"
#include "agent/pidfile.h"
#include "agent/shutdown.h"
#include "base/collection_path.h"
#include "base/logging.h"
#include "base/signals.h"
#include "base/time_utils.h"
#include "base/version.h"
#include "collector/agent_update.h"
#include "collector/collector.h"
#include "collector/collector_loop.h"
#include "collector/polled_requests.h"
#include "config/config.h"
#include "config/log_archive_config.h"
#include "data/data_collector_thread.h"
#include "data/snapshot_collector.h"
#include "data/system_file.h"
#include "diag/diagnostics.h"
#include "os/system_metrics.h"
#include "output/data_directory.h"
#include "output/json_out.h"
#include "polled/pd_jmx.h"
#include "polled/polled_data.h"
#include "proc/files_server.h"
#include "proc/intercept_library.h"
#include "proc/preload.h"
#include "proc/shm_dump.h"
#include "proc/shm_segment.h"

int g_debug = 0;

namespace {

bool _exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

// The intercept library, when loaded into the agent itself, tells where the
// agent's files are; otherwise the --libdir argument does.
void _set_path(const char* libdir) {
  void* self = dlopen(nullptr, RTLD_LAZY);
  void* anchor = self ? dlsym(self, kZvLibAnchorSymbol) : nullptr;
  Dl_info info;
  if (anchor && dladdr(anchor, &info) && info.dli_fname) {
    g_collection_path.zv_set_path_from_full_library_location(info.dli_fname);
  } else {
    g_collection_path.zv_set_path_from_libdir_argument(libdir);
  }
  if (self) dlclose(self);
}

// The system information document on descriptor 1, then a newline.
void _print_system_document() {
  fflush(stdout);  // what stdio holds goes out before the writer's own stream
  _jsonOutFile* out = zv_jsonOutfileFromFileDesc(1);
  zv_os_createSystemFileToUpload(out);
  zv_closeJsonOutfile(out);
  printf("\n");
  fflush(stdout);
}

void _daemonize() {
  pid_t pid = fork();
  if (pid < 0) {
    printf("daemonize: call to fork() failed");
    fflush(stdout);
  } else if (pid > 0) {
    exit(0);
  }
  if (setsid() < 0) {
    printf("daemonize: call to setsid() failed");
    fflush(stdout);
  }
  umask(0);
  if (chdir("/") != 0) zv_log(ZV_LOG_ERR, 0, "chdir failed with err:%s", strerror(errno));
}

void _redirect_standard_streams() {
  bool ok = freopen("/dev/null", "r", stdin) != nullptr;
  ok = freopen("/dev/null", "w", stdout) != nullptr && ok;
  ok = freopen("/dev/null", "w", stderr) != nullptr && ok;
  if (!ok) {
    zv_log(ZV_LOG_ERR, 0, "Error occurred redirecting stdin, stdout and stderr err:%s",
           strerror(errno));
  }
}

const char* _bool_text(bool value) { return value ? "True" : "False"; }

void _dump_line(const char* label, const char* format, ...) __attribute__((format(printf, 2, 3)));
void _dump_line(const char* label, const char* format, ...) {
  char value[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(value, sizeof value, format, ap);
  va_end(ap);
  zv_log(ZV_LOG_INFO, 0, "config: %-26s%s", label, value);
}

void _dump_configuration() {
  const collect_config& c = zv_config;
  _dump_line("NIPD", "%s", _bool_text(c.nipd));
  _dump_line("NonInterceptedTCP", "%s", _bool_text(c.non_intercepted_tcp));
  _dump_line("NonInterceptedUDP", "%s", _bool_text(c.non_intercepted_udp));
  _dump_line("SocketDetails", "%s", _bool_text(c.socket_details));
  _dump_line("FileDetails", "%s", _bool_text(c.file_details));
  _dump_line("ThreadInfo.blacklist", "%s", _bool_text(c.thread_info.blacklist));
  _dump_line("ThreadInfo.bw_list", "%s", c.thread_info.bw_list ? c.thread_info.bw_list : "");
  _dump_line("SocketInfo.blacklist", "%s", _bool_text(c.socket_info.blacklist));
  _dump_line("SocketInfo.bw_list", "%s", c.socket_info.bw_list ? c.socket_info.bw_list : "");
  _dump_line("FileInfo.blacklist", "%s", _bool_text(c.file_info.blacklist));
  _dump_line("FileInfo.bw_list", "%s", c.file_info.bw_list ? c.file_info.bw_list : "");
  _dump_line("StreamLogs", "%s", _bool_text(c.stream_logs));
  _dump_line("KeepLogFilesCurrent", "%s", _bool_text(c.keep_log_files_current));
  _dump_line("MaxUploadSize", "%d", c.max_upload_size);
  _dump_line("Inject", "%s", _bool_text(c.inject));
  _dump_line("PreloadLibrary", "%s", _bool_text(c.preload_library));
  _dump_line("JVLDataFormat", "%s", _bool_text(c.jvl.enabled));
  _dump_line("RequireWebCert", "%s", _bool_text(c.require_web_cert));
  static const char* const kFilterLabels[] = {
      "BlockedSourceIP size",   "AllowedSourceIP size", "BlockedSourcePort size",
      "AllowedSourcePort size", "BlockedPeerIP size",   "AllowedPeerIP size",
      "BlockedPeerPort size",   "AllowedPeerPort size",
  };
  for (int i = 0; i < 8; ++i) _dump_line(kFilterLabels[i], "%d", zv_config_socket_filter_size(i));
  _dump_line("summary period ms", "%u", c.summary_period_ms);
  _dump_line("collect period ms", "%u", c.collect_period_ms);
  _dump_line("NIPD period ms", "%u", c.nipd_period_ms);
  _dump_line("Network Timeout sec", "%d", c.network_timeout_sec);
}

// Waits up to ms for the next registration attempt; a pending signal cuts
// the wait short so that it is taken at once.
void _registration_wait(uint64_t ms) { zv_signal_wait_ms(ms); }

void _register_with_collector() {
  bool slept = false;
  for (bool first = true;; first = false) {
    _process_pending_signals();
    if (_do_config(kZvAgentConfig, zv_config.url_front, zv_config.collector_id,
                   zv_config.tenant) == 1) {
      zv_get_config_info(g_collection_path.cfg_file.c_str());
    }
    if (strcmp(zv_config.collector_id, "0") != 0) break;
    if (first) {
      zv_log(ZV_LOG_ERR, 0,
             "Zentrova Agent (pid %d) could not retrieve a Collector ID from %s with Tenant %s.  "
             "Will retry once a minute until successful.",
             static_cast<int>(getpid()), zv_config.url_front, zv_config.tenant);
    }
    _registration_wait(60000);
    slept = true;
  }
  if (slept) {
    zv_log(ZV_LOG_INFO, 0,
           "Zentrova Agent (pid %d) successfully retrieve a Collector ID, starting data "
           "collection.",
           static_cast<int>(getpid()));
  }
}

// The one-shot actions of the command line, in the order given.
void _action_pass(arguments& args, bool& quiet) {
  for (const char* a = args.actions; *a; ++a) {
    switch (*a) {
      case 'x':
        if (args.xml_system) {
          zv_get_config_info(g_collection_path.cfg_file.c_str());
          _print_system_document();
          exit(0);
        }
        if (args.xml_process) exit(0);
        zv_shmem_dump(stdout, 0, nullptr);
        exit(0);
      case 'c':
      case 'e':
      case 'f':
        exit(0);
      case 'l':
        args.preload = 0;
        break;
      case 'q':
        quiet = true;
        break;
      case 'D': case 'n': case 'v': case '1': case '2': case '3': case '4':
        break;
      case 'p': {
        int pid = _pidfile_check(args.piddir);
        if (pid) printf("%d\n", pid);
        exit(pid ? 0 : 1);
      }
      case 'd':
        g_debug = args.debug;
        zv_log(ZV_LOG_INFO, 0, "Debug level is %d", g_debug);
        _print_system_document();
        break;
      case 't':
        exit(zv_install_test(g_collection_path.lib_path.c_str(), kZvInstallTestFile) ? 0 : 1);
      case 'h':
        zv_print_help();
        exit(1);
      case 'u':
        _unpreload_intercept_library();
        exit(0);
      case 'a':
        zv_get_config_info(g_collection_path.cfg_file.c_str());
        zv_log(ZV_LOG_INFO, 0, "Attached to all procs");
        exit(0);
      case 'b': {
        _set_path(args.libdir);
        zv_get_config_info(g_collection_path.cfg_file.c_str());
        std::string bundle = zv_diag_handler(zv_config, args.diag_path);
        printf("diagnostic output written to %s\n", bundle.c_str());
        exit(0);
      }
      default:
        zv_print_help();
        break;
    }
  }
}

}  // namespace

int is_user_in_group(const char* name) {
  const uid_t uid = geteuid();
  std::vector<char> buffer(1024);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || !found) return 0;

  std::vector<gid_t> groups(16);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    // count now holds the number of groups the user has.
    groups.resize(static_cast<size_t>(count) > groups.size() ? static_cast<size_t>(count)
                                                               : groups.size() * 2);
    count = static_cast<int>(groups.size());
  }
  std::vector<char> group_buffer(1024);
  for (int i = 0; i < count; ++i) {
    struct group grp;
    struct group* g = nullptr;
    while ((rc = getgrgid_r(groups[i], &grp, group_buffer.data(), group_buffer.size(), &g)) ==
           ERANGE) {
      group_buffer.resize(group_buffer.size() * 2);
    }
    if (rc == 0 && g && strcmp(g->gr_name, name) == 0) return 1;
  }
  return 0;
}

// The configuration's feature bits go to the segment's control block.
void _control_feature(int feature, bool enabled) { zv_control_set_enabled(feature, enabled); }

// Before every configuration download: the debug level's bits, and the
// agent's other bits again (any process can write them).
void _debug_features() {
  zv_shm_set_debug_features(g_debug);
  zv_control_reassert();
}

bool _check_tenant_id(const char* tenant, const char* cfg_file) {
  for (const char* p = tenant; *p; ++p) {
    if ((*p >= '0' && *p <= '9') || *p == '.') continue;
    if (strcmp(tenant, kZvDefaultTenant) == 0) {
      // The value the check names was never written: the file set none.
      zv_log(ZV_LOG_ERR, 0,
             "No Tenant is set in %s: '%s' is the built-in default, not a tenant. Set Tenant to "
             "the tenant id the collector gave (digits and '.' only).",
             cfg_file, kZvDefaultTenant);
    }
    zv_log(ZV_LOG_ERR, 0, "Tenant value of '%s' in %s is invalid.", tenant, cfg_file);
    zv_log(ZV_LOG_ERR, 0, "Agent process is exiting.  Contact Zentrova support.");
    return false;
  }
  return true;
}

bool _check_collector_key() {
  if (!zv_config_collector_key_malformed()) return true;
  const std::string path = g_collection_path.cfg_dir + "/collector.key";
  zv_log(ZV_LOG_ERR, 0,
         "Agent process is exiting: the collector key in %s %s; a collector key is one line of 15 "
         "printable characters.",
         path.c_str(), zv_config_collector_key_problem());
  return false;
}

int brivexd_main(int argc, char** argv) {
  arguments& args = zv_config.args;
  read_arguments(argc, argv, &args);                                   // 1
  _set_path(args.libdir);                                              // 2

  if (geteuid() != 0) {                                                // 3
    if (!is_user_in_group("brivex")) {
      fprintf(stderr, "agent must be run from a user in the brivex group.\n");
      exit(1);
    }
    fprintf(stderr, "%s running without root privileges.\n", argv[0]);
  }

  zv_shm_init(0);                                                      // 4
  // The polled-data library fetches its configuration through the
  // collector's requests; the diagnostic bundle writes the system document
  // of the data layer. Both also serve the -b action.
  zv_collector_install_polled_hooks();
  zv_diag_set_system_file_hook(zv_os_createSystemFileToUpload);
  bool quiet = false;
  _action_pass(args, quiet);                                           // 5

  if (int running = _pidfile_check(args.piddir)) {                     // 6
    fprintf(stderr, "brivexd is already running, pid %d\n", running);
    exit(0);
  }

  zv_signal_set_actions({zv_exit_sequence, zv_reload_configuration});
  register_for_signals();                                              // 7
  zv_crash_evidence_install();
  // A reload that changes what the data collector reads stops it first.
  zv_config_set_reader_hooks(zv_data_collector_pause, zv_data_collector_start);
  // What the configuration and the collector's downloads set in the segment.
  zv_config_set_control_feature_hook(_control_feature);
  zv_config_set_monitor_config_hook(zv_monitor_config);
  // The harvest mark of the system samples lives in the segment's control
  // block; a mark there that lies ahead gives a duration of 0.
  zv_snapshot_set_harvest_slot_source(zv_lastAgentShmHarvestTimeAddr);
  zv_collector_set_debug_feature_hook(_debug_features);
  // The JMX thread takes its commands from the polled-data configuration and
  // gives its results to the results store.
  pd_jmx_install();

  const bool daemonize = strpbrk(args.actions, "dDq") == nullptr;      // 8
  if (daemonize) _daemonize();

  zv_init_logging(!daemonize && !quiet);                               // 9
  zv_write_log("Zentrova Agent Started -- Agent Version %s %s%s (Package: %s, pid: %d)",  // 10
               kZvVersion, kZvBuild, kZvBuildSuffix, kZvPackage, static_cast<int>(getpid()));
  if (quiet || daemonize) _redirect_standard_streams();                // 11
  umask(0);                                                            // 12

  if (!_pidfile_create(args.piddir)) {                                 // 13
    fprintf(stderr,
            "Unable to create pidfile, does the directory exist? You may need to reinstall to "
            "rebuild this directory\n");
    return 3;
  }

  snprintf(zv_config.collector_id, sizeof zv_config.collector_id, "%s", "0");  // 14
  zv_get_config_info(g_collection_path.cfg_file.c_str());

  if (!_check_tenant_id(zv_config.tenant, g_collection_path.cfg_file.c_str()) ||  // 15
      !_check_collector_key()) {
    _pidfile_delete(args.piddir);
    return 2;
  }

  _dump_configuration();                                               // 16

  // Also when step 4 attached one: the switch segment beside it is made now.
  if (!zv_shm_init(1)) {                                               // 17
    zv_log(ZV_LOG_ERR, 0, "shared memory open/creation failed");
    _pidfile_delete(args.piddir);
    return 1;
  }
  // This agent owns the segment now (its pid file is in place): take back
  // what an agent that died left claimed, and write the feature bits that
  // the configuration asked for, perhaps before the segment existed.
  zv_tlv_recover();
  zv_control_reassert();

  _register_with_collector();                                          // 18
  _do_config(kZvLogConfig, zv_config.url_front, zv_config.collector_id, zv_config.tenant);  // 19
  if (_do_collector(zv_config.url_front, zv_config.collector_id, zv_config.tenant) == 200) {  // 20
    _do_collector_update();
  }
  update_plugins_dir();                                                // 21

  zv_get_config_info(g_collection_path.cfg_file.c_str());              // 22
  if (!_check_tenant_id(zv_config.tenant, g_collection_path.cfg_file.c_str()) ||
      !_check_collector_key()) {
    _pidfile_delete(args.piddir);
    return 2;
  }

  if (zv_config.preload_library && args.preload) {                     // 23
    _preload_intercept_library();
  } else {
    _unpreload_intercept_library();
  }

  zv_data_collect_cleanup(zv_config.data_dir);                         // 24
  zv_data_create_system_file(false);

  g_upload_app_config_init = _exists(g_collection_path.init_file);     // 25

  _post_time(zv_config.url_front, zv_config.collector_id, zv_config.tenant,  // 26
             zv_config.hostname);

  zv_test_config_init();                                               // 27
  char*& pd_text = zv_pd_config_text();
  if (zv_get_polled_config(&pd_text, zv_config) == 0) {
    zv_log(ZV_LOG_INFO, 0, "Failed to retrieve polled data config, will request at a later time.");
    g_pd_config_retry = true;
  }
  pd_config_process(pd_text);

  // 28. The verdict goes to the segment's TSC-No-Good feature.
  zv_os_check_tsc_value(zv_shm_set_tsc_no_good);
  if (zv_os_get_clockfreq() == 1) zv_log(ZV_LOG_WARN, 0, "problem getting the clock frequency");

  const std::string& backtrace = g_collection_path.backtrace_file;     // 29
  if (_exists(backtrace)) {
    zv_log(ZV_LOG_INFO, 0, "Backtrace file detected, generating diagnostic output");
    zv_upload_diag(zv_config);
    unlink(backtrace.c_str());
    if (_exists(g_collection_path.coredump_file)) unlink(g_collection_path.coredump_file.c_str());
  }

  zv_log(ZV_LOG_INFO, 0, "Starting brivexd loop");                     // 30
  _collector_loop();
}
