#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "base/collection_path.h"
#include "base/logging.h"
#include "config/filters.h"
#include "config/key_value.h"
#include "config/proxy_cipher.h"
#include "os/disks.h"
#include "util/fd.h"
#include "util/json.h"
#include "util/path_utils.h"

collect_config zv_config;

namespace {

constexpr const char kDefaultDataDir[] = "/opt/brivex/data";
constexpr const char kDefaultDataKeepDir[] = "/tmp/brivex/data";
constexpr const char kDefaultInjectionExclude[] = "(/libzmq\\.so)";
constexpr const char kUnixPortPath[] = "/opt/brivex/port";
constexpr const char kCollectorKeyFile[] = "collector.key";
constexpr int32_t kDefaultAgentPort = 23532;
constexpr int32_t kMaxUploadMax = 20971520;
constexpr int32_t kMaxUploadMin = 1024;
constexpr int32_t kMaxUploadSmall = 10240;
// Unknown keys: how many one read names, and how much of each.
constexpr size_t kMaxUnknownKeyWarnings = 20;
constexpr size_t kShownKeyMax = 64;

ZvControlFeatureHook g_control_hook = nullptr;
ZvMonitorConfigHook g_monitor_hook = nullptr;

// Never destroyed: the mount table may still ask on a worker thread at exit.
std::mutex& g_disk_mutex = *new std::mutex;
std::vector<std::string>& g_disk_types = *new std::vector<std::string>;  // guarded by g_disk_mutex

char g_collector_key[16];  // main thread
// How the last read of collector.key found the file's content; "" when the
// key was valid or the file missing. Main thread.
bool g_collector_key_malformed = false;
std::string& g_collector_key_problem = *new std::string;

char* g_test_log_config = nullptr;  // main thread
char* g_test_pd_config = nullptr;

// Owned texts replaced by a load are freed only eight loads later, so that a
// reader on another thread that still holds one is not left with freed
// memory. Never destroyed: the texts stay reachable until they are freed.
constexpr size_t kRetiredLoads = 8;
std::vector<char*>* const g_retired = new std::vector<char*>[kRetiredLoads];
size_t g_load_count = 0;  // main thread only

void _feature(int feature, bool enabled) {
  if (g_control_hook) g_control_hook(feature, enabled);
}

template <size_t N>
void _copy(char (&dest)[N], const char* text) {
  snprintf(dest, N, "%s", text ? text : "");
}

// The system host name, or with fqdn the official name of its host lookup.
int _system_hostname(bool fqdn, char* buffer, size_t size) {
  if (!buffer || size == 0) return -1;
  char name[1024];
  if (gethostname(name, sizeof name) != 0) return -1;
  name[sizeof name - 1] = '\0';
  std::string result = name;
  if (fqdn) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &found);
    if (rc == 0) {
      if (found && found->ai_canonname) result = found->ai_canonname;
      freeaddrinfo(found);
    } else if (rc != EAI_NONAME && rc != EAI_NODATA && rc != EAI_ADDRFAMILY) {
      return -1;
    }
  }
  snprintf(buffer, size, "%s", result.c_str());
  return 0;
}

// ---- Keys that nothing reads --------------------------------------------------

// Edits (insert, delete, change, swap two neighbours) from a to b, without
// regard to case.
size_t _key_distance(const std::string& a, const std::string& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  auto low = [](char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); };
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = low(a[i - 1]) == low(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

// Warns (level 3) once for each key of the file that is not among known, in
// the order of the lines, with the nearest known key when it is close
// enough to be a typing slip: at most two edits, or a third of the key.
// Values are never logged; without show_keys neither are the unknown keys
// (in the proxy file a line with another separator, or a password wrapped
// onto a line of its own, is one): their lines are named alone.
void _warn_unknown_keys(const _zv_key_value_t* list, const char* path,
                        const std::vector<const char*>& known, bool show_keys = true) {
  std::vector<const _zv_key_value_t*> unknown;
  for (const _zv_key_value_t* node = list; node; node = node->next) {
    bool found = false;
    for (const char* key : known) found = found || strcasecmp(node->key, key) == 0;
    if (found) continue;
    // The list runs from the last line: the first line of a key replaces it.
    bool seen = false;
    for (const _zv_key_value_t*& other : unknown) {
      if (strcasecmp(other->key, node->key) != 0) continue;
      seen = true;
      other = node;
    }
    if (!seen) unknown.push_back(node);
  }
  std::sort(unknown.begin(), unknown.end(),
            [](const _zv_key_value_t* a, const _zv_key_value_t* b) { return a->line < b->line; });
  size_t warned = 0;
  for (const _zv_key_value_t* node : unknown) {
    if (warned == kMaxUnknownKeyWarnings) {
      zv_log(ZV_LOG_WARN, 0, "%zu more unknown keys in %s", unknown.size() - warned, path);
      break;
    }
    ++warned;
    // As the file has it, but cut and with bytes that are no text shown as "?".
    std::string key(node->key, strnlen(node->key, kShownKeyMax));
    for (char& ch : key) {
      if (ch < 0x20 || ch > 0x7E) ch = '?';
    }
    const char* nearest = nullptr;
    size_t best = std::max<size_t>(2, key.size() / 3) + 1;
    for (const char* candidate : known) {
      const size_t length = strlen(candidate);
      const size_t apart = length > key.size() ? length - key.size() : key.size() - length;
      if (apart >= best) continue;  // never closer than the difference in length
      const size_t d = _key_distance(key, candidate);
      if (d < best) {
        best = d;
        nearest = candidate;
      }
    }
    const std::string shown = show_keys ? " '" + key + "'" : "";
    if (nearest) {
      zv_log(ZV_LOG_WARN, 0, "Unknown key%s at line %d of %s (did you mean '%s'?)", shown.c_str(),
             node->line, path, nearest);
    } else {
      zv_log(ZV_LOG_WARN, 0, "Unknown key%s at line %d of %s", shown.c_str(), node->line, path);
    }
    zv_secure_wipe(key.data(), key.size());
  }
}

// One configuration read: the record being filled (a copy of the live one,
// never the live one itself), the parsed file and what later steps need.
struct Load {
  collect_config& c;
  const _zv_key_value_t* list;
  const char* path;
  bool unix_port = false;
  int32_t agent_port = kDefaultAgentPort;
  std::string url;  // URL before its length check
};

// ---- Typed appliers ---------------------------------------------------------

void _bool(Load& l, const char* key, bool& member, bool def) {
  member = zv_read_config_bool(l.list, key, def);
}

void _int(Load& l, const char* key, int32_t& member, int32_t def) {
  member = zv_read_config_int(l.list, key, def);
}

template <size_t N>
void _text(Load& l, const char* key, char (&member)[N], const char* def) {
  zv_read_config_str(l.list, key, member, N, def);
}

// An owned text keeps its old value when the key is absent.
// The text stays the live one until the commit, which installs the copy or
// frees it when the text is the same.
void _owned(Load& l, const char* key, char*& member) {
  const char* value = zv_cfg_get(l.list, key);
  if (!value) return;
  char* copy = strdup(value);
  if (!copy) return;
  member = copy;
}

// ---- Keys with their own rules ----------------------------------------------

void _agent_port(Load& l, const char* key) {
  const char* value = zv_cfg_get(l.list, key);
  l.unix_port = value && strcasecmp(value, "UnixDomain") == 0;
  if (!l.unix_port) l.agent_port = zv_read_config_int(l.list, key, kDefaultAgentPort);
}

void _collect_period(Load& l, const char* key) {
  int32_t seconds = zv_read_config_int(l.list, key, 20);
  switch (seconds) {
    case 20:
    case 30:
    case 60:
    case 120:
    case 180:
    case 240:
    case 300:
      break;
    default:
      zv_log(ZV_LOG_WARN, 0, "Invalid collect period, %d", seconds);
      seconds = 20;
  }
  l.c.collect_period_ms = static_cast<uint32_t>(seconds) * 1000u;
}

void _nipd_period(Load& l, const char* key) {
  const uint32_t ms = static_cast<uint32_t>(zv_read_config_int(l.list, key, 5)) * 1000u;
  if (ms == 0) {
    zv_log(ZV_LOG_WARN, 0, "Invalid NIPD period, %d ms", 0);
    l.c.nipd_period_ms = 20000;
  } else {
    l.c.nipd_period_ms = ms;
  }
}

void _summary_period(Load& l, const char* key) {
  const int32_t seconds = zv_read_config_int(l.list, key, 0);
  uint32_t ms = static_cast<uint32_t>(seconds) * 1000u;
  if (ms != 0 && (l.c.collect_period_ms == 0 || ms % l.c.collect_period_ms != 0)) ms = 0;
  // A summary counts at most 255 collection periods; a longer period (or a
  // value whose milliseconds do not fit) is refused like a period that is not
  // a multiple.
  if (seconds < 0) ms = 0;  // no multiple of anything
  const uint64_t wide = static_cast<uint64_t>(seconds > 0 ? seconds : 0) * 1000u;
  if (wide != 0 && l.c.collect_period_ms != 0 &&
      (wide > UINT32_MAX || wide / l.c.collect_period_ms > kZvMaxSummaryCount)) {
    zv_log(ZV_LOG_WARN, 0,
           "SummaryPeriod %d is more than %u collection periods of %u s: summaries off", seconds,
           kZvMaxSummaryCount, l.c.collect_period_ms / 1000u);
    ms = 0;
  }
  l.c.summary_period_ms = ms;
}

void _data_dir(Load& l, const char* key) {
  collect_config& c = l.c;
  memset(c.data_dir, 0, sizeof c.data_dir);
  if (strcmp(c.args.datadir, kDefaultDataDir) == 0) {
    zv_read_config_str(l.list, key, c.data_dir, sizeof c.data_dir, kDefaultDataDir);
  } else {
    _copy(c.data_dir, c.args.datadir);
  }
  const size_t length = strlen(c.data_dir);
  if (length > 0 && c.data_dir[length - 1] == '/') c.data_dir[length - 1] = '\0';
  if (strlen(c.data_dir) > kZvDataDirMax) {
    // The names of its items would be cut and lose their suffixes: a system
    // file would pass for a data directory and be deleted unsent.
    zv_log(ZV_LOG_ERR, 0,
           "DataDir %s is too long (%zu characters, at most %zu leave room for the names of its "
           "items); using %s",
           c.data_dir, strlen(c.data_dir), kZvDataDirMax, kDefaultDataDir);
    _copy(c.data_dir, kDefaultDataDir);
  }
  g_collection_path.zv_set_backtrace_path(c.data_dir);
  zv_recursive_mkdir(c.data_dir, 0775, true, "brivex");
}

void _data_keep(Load& l, const char* key) {
  int32_t keep = zv_read_config_int(l.list, key, 1);
  const char* value = zv_cfg_get(l.list, key);
  if (keep == 0 && value && zv_strtobool(value)) keep = 1;
  l.c.data_keep = keep;
}

void _data_keep_dir(Load& l, const char* key) {
  collect_config& c = l.c;
  if (c.data_keep <= 0) return;
  zv_read_config_str(l.list, key, c.data_keep_dir, sizeof c.data_keep_dir, kDefaultDataKeepDir);
  // Levels made here get group brivex and mode 02775; an existing directory
  // (a downloaded configuration may name any) is used as it is, and one that
  // another user or a link could have put in place (the default is in /tmp)
  // is refused: nothing is kept then.
  if (zv_recursive_mkdir(c.data_keep_dir, 0775, true, "brivex") != 0) {
    zv_log(ZV_LOG_ERR, 0, "DataKeepDir %s cannot be used: uploaded entries are not kept",
           c.data_keep_dir);
    c.data_keep_dir[0] = '\0';
  }
}

void _file_monitor(Load& l, const char* key) {
  _owned(l, key, l.c.file_monitor);
  if (g_monitor_hook) g_monitor_hook(l.c.file_monitor);
}

void _proc_info(Load& l, const char* key) {
  l.c.proc_info.blacklist = zv_read_config_bool(l.list, key, true);
  if (zv_cfg_get(l.list, key)) l.c.proc_info_given = true;
}

void _file_details(Load& l, const char* key) {
  _feature(ZV_FEATURE_FILE_IGNORE, false);
  l.c.file_details = zv_read_config_bool(l.list, key, false);
  _feature(ZV_FEATURE_FILE_DETAIL, l.c.file_details);
}

void _disk_space(Load& l, const char* key) {
  l.c.disk_space_mb = zv_read_config_uint64(l.list, key, 50);
  if (l.c.disk_space_mb == 0) {
    zv_log(ZV_LOG_ERR, 0, "Invalid 'DiskSpace' value - default to %d MB", 50);
    l.c.disk_space_mb = 50;
  }
}

void _disk_space_time(Load& l, const char* key) {
  const int32_t hours = zv_read_config_int(l.list, key, 72);
  if (hours < 1) {
    zv_log(ZV_LOG_ERR, 0, "Invalid 'DiskSpaceTime' value - default to %d hrs", 72);
    l.c.disk_space_time_hours = 72;
  } else {
    l.c.disk_space_time_hours = hours;
  }
}

// The low 8 bits of the integer part of a version number, kept when 0 or 1,
// else 1; a missing member or one that is not a number gives 0.
uint8_t _jvl_version(JsonNode* object, const char* name) {
  const JsonNode* member = zv_json_find_member(object, name);
  if (!member || member->tag != JSON_NUMBER) return 0;
  const double number = member->number_;
  if (!std::isfinite(number) || std::fabs(number) >= 9.0e18) return 1;
  const auto low = static_cast<uint8_t>(static_cast<int64_t>(number) & 0xFF);
  return low <= 1 ? low : 1;
}

void _jvl_data_format(Load& l, const char* key) {
  jvl_output_t& jvl = l.c.jvl;
  jvl = jvl_output_t();
  const char* value = zv_cfg_get(l.list, key);
  if (!value || !zv_json_validate(value)) return;
  jvl.enabled = true;
  JsonTree root(zv_json_decode(value));
  if (root) {
    JsonNode* object = root.get();
    jvl.SystemSnapshot = _jvl_version(object, "SystemSnapshot");
    jvl.NetworkDeviceSnapshot = _jvl_version(object, "NetworkDeviceSnapshot");
    jvl.PolledDataSnapshot = _jvl_version(object, "PolledDataSnapshot");
    jvl.AgentSummarizedSystemSummary = _jvl_version(object, "AgentSummarizedSystemSummary");
    jvl.AgentSummarizedNetworkDevicesSummary =
        _jvl_version(object, "AgentSummarizedNetworkDevicesSummary");
  }
  zv_log(ZV_LOG_INFO, 0, "JVL snapshot versions: %u %u %u %u %u %u %u %u %u %u %u %u %u",
         jvl.SystemSnapshot, jvl.ProcessorSnapshot, jvl.DiskSnapshot, jvl.DiskIOSnapshot,
         jvl.NetworkDeviceSnapshot, jvl.LogMessageSnapshot, jvl.NagiosScriptSnapshot,
         jvl.PolledDataSnapshot, jvl.ProcessSnapshot, jvl.StatsDSnapshot, jvl.ThreadSnapshot,
         jvl.TransactionSnapshot, jvl.TvtSnapshot);
  zv_log(ZV_LOG_INFO, 0, "JVL snapshot versions: %u %u", jvl.AgentSummarizedSystemSummary,
         jvl.AgentSummarizedNetworkDevicesSummary);
}

void _monitor_namespace(Load& l, const char* key) {
  const char* value = zv_cfg_get(l.list, key);
  int32_t mode = 0;
  if (value && strcasecmp(value, "http") == 0) {
    mode = 3;
  } else if (value && zv_strtobool(value)) {
    mode = 1;
  }
  l.c.monitor_namespace = geteuid() == 0 ? mode : 0;
}

// Wipes every value of a parsed proxy file before it is released.
void _wipe_values(_zv_key_value_t* list) {
  for (_zv_key_value_t* node = list; node; node = node->next) {
    if (node->value) zv_secure_wipe(node->value, strlen(node->value));
  }
}

void _proxy_file(Load& l, const char*) {
  collect_config& c = l.c;
  const std::string& path = g_collection_path.proxy_cfg_file;
  KeyValueList proxy(path.empty() ? nullptr : zv_cfg_prep(path.c_str(), ' ', false));
  static const std::vector<const char*> kProxyKeys = {"Proxy-Server", "Proxy-Port",
                                                      "Proxy-Username", "Proxy-Password"};
  _warn_unknown_keys(proxy.get(), path.c_str(), kProxyKeys, false);
  zv_read_config_str(proxy.get(), "Proxy-Server", c.proxy_server, sizeof c.proxy_server, "");
  zv_read_config_str(proxy.get(), "Proxy-Port", c.proxy_port, sizeof c.proxy_port, "");
  zv_read_config_str(proxy.get(), "Proxy-Username", c.proxy_username, sizeof c.proxy_username, "");
  char stored[260];
  zv_read_config_str(proxy.get(), "Proxy-Password", stored, sizeof stored, "");
  _wipe_values(proxy.get());
  if (stored[0] != '\0') {
    ProxyKey key;
    const std::string key_path = g_collection_path.cfg_dir + "/" + kZvProxyKeyFile;
    const bool have_key =
        !g_collection_path.cfg_dir.empty() && zv_proxy_key_load(key_path.c_str(), &key);
    std::string password = zv_proxy_password_from_stored(stored, have_key ? &key : nullptr);
    _copy(c.proxy_password, password.c_str());
    zv_secure_wipe(password.data(), password.size());
    zv_secure_wipe(key.data(), key.size());
  }
  zv_secure_wipe(stored, sizeof stored);
}

void _slp_aggregation(Load& l, const char* key) {
  const char* value = zv_cfg_get(l.list, key);
  int32_t mode = 0;
  if (value && strcasecmp(value, "WithoutSockets") == 0) {
    mode = 2;
  } else if (value && (strcasecmp(value, "None") == 0 || strcasecmp(value, "False") == 0)) {
    mode = 1;
  }
  l.c.aggregation_mode = mode;
}

void _collector_id(Load& l, const char* key) {
  const char* value = zv_cfg_get(l.list, key);
  if (!value) return;
  const size_t length = strlen(value);
  if (length == 0 || length >= sizeof l.c.collector_id) {
    zv_log(ZV_LOG_WARN, 0, "collector id is invalid length. Keeping old value.");
    return;
  }
  _copy(l.c.collector_id, value);
}

void _tenant(Load& l, const char* key) {
  collect_config& c = l.c;
  memset(c.tenant, 0, sizeof c.tenant);
  char value[4096];
  zv_read_config_str(l.list, key, value, sizeof value, kZvDefaultTenant);
  if (strlen(value) >= sizeof c.tenant) {
    zv_log(ZV_LOG_WARN, 0, "tenant name is too long using default name");
    _copy(c.tenant, kZvDefaultTenant);
  } else {
    _copy(c.tenant, value);
  }
}

void _url(Load& l, const char* key) {
  memset(l.c.url, 0, sizeof l.c.url);
  const char* value = zv_cfg_get(l.list, key);
  const char* scheme_end = value ? strstr(value, "://") : nullptr;
  if (!scheme_end) {
    l.url = kZvDefaultUrl;
    zv_log(ZV_LOG_WARN, 0, "Could not find well-formed URL entry in %s.  Using %s instead.", l.path,
           kZvDefaultUrl);
  } else if (strstr(value, "https")) {
    l.url = value;
  } else {
    l.url = std::string("https") + scheme_end;
  }
}

void _ca_bundle(Load& l, const char* key) {
  _text(l, key, l.c.ca_bundle, "");
  if (l.c.ca_bundle[0] != '\0' && access(l.c.ca_bundle, R_OK) != 0) {
    zv_log(ZV_LOG_WARN, 0, "CABundle %s cannot be read: %s", l.c.ca_bundle, strerror(errno));
  }
}

void _disk_types(Load& l, const char* key) {
  const char* value = zv_cfg_get(l.list, key);
  if (!value || value[0] != '=') zv_gen_disk_string2struct(kZvDefaultDiskTypes);
  if (value) zv_gen_disk_string2struct(value);
  zv_os_set_disk_known(zv_gen_disk_known);  // the mount table asks this list from now on
}

void _host_name(Load& l, const char*) {
  char name[1024];
  if (_system_hostname(l.c.fqdn, name, sizeof name) != 0) {
    _copy(l.c.hostname, "noname");
  } else if (strlen(name) > 260) {
    zv_log(ZV_LOG_WARN, 0, "hostname is too long.  Using default.");
    _copy(l.c.hostname, "noname");
  } else {
    _copy(l.c.hostname, name);
  }
}

void _socket_filters(Load& l, const char*) { zv_init_socket_filters(l.list); }

// ---- The key table, in the order the keys are applied -------------------------

struct KeyRow {
  const char* key;  // a step without a key of its own is named in parentheses
  void (*apply)(Load&, const char* key);
};

#define ZV_BOOL(member, def) [](Load& l, const char* k) { _bool(l, k, l.c.member, def); }
#define ZV_INT(member, def) [](Load& l, const char* k) { _int(l, k, l.c.member, def); }
#define ZV_TEXT(member, def) [](Load& l, const char* k) { _text(l, k, l.c.member, def); }
#define ZV_OWNED(member) [](Load& l, const char* k) { _owned(l, k, l.c.member); }

const KeyRow kKeyTable[] = {
    {"AgentPort", _agent_port},
    {"IncludeDiagnosticsOnExit", ZV_BOOL(include_diagnostics_on_exit, false)},
    {"MaxUploadSize", ZV_INT(max_upload_size, 1048576)},  // limits after the last key
    {"pdThreadCount", ZV_INT(pd_thread_count, 5)},
    {"pdTimeout", ZV_INT(pd_timeout_s, 300)},
    {"CollectPeriod", _collect_period},
    {"NIPDPeriod", _nipd_period},
    {"SummaryPeriod", _summary_period},
    {"EnableInterfaceCountersUploads", ZV_BOOL(interface_counter_uploads, false)},
    {"Compression", ZV_BOOL(compression, true)},
    {"DataDir", _data_dir},
    {"DataKeep", _data_keep},
    {"UploadNewestFirst", ZV_BOOL(upload_newest_first, false)},
    {"DataKeepDir", _data_keep_dir},
    {"Verbose", ZV_BOOL(verbose, false)},
    {"NIPD", ZV_BOOL(nipd, true)},
    {"NonInterceptedTCP", ZV_BOOL(non_intercepted_tcp, true)},
    {"NonInterceptedUDP", ZV_BOOL(non_intercepted_udp, false)},
    {"NonInterceptedUnix", ZV_BOOL(non_intercepted_unix, false)},
    {"GlobalZoneOnly", ZV_BOOL(global_zone_only, false)},
    {"FileMonitorRead", ZV_BOOL(file_monitor_read, false)},
    {"FileMonitor", _file_monitor},
    {"ProcInfo", _proc_info},
    {"ProcInfoList", ZV_OWNED(proc_info.bw_list)},
    {"ThreadInfo", ZV_BOOL(thread_info.blacklist, true)},
    {"ThreadInfoList", ZV_OWNED(thread_info.bw_list)},
    {"SocketInfo", ZV_BOOL(socket_info.blacklist, true)},
    {"SocketInfoList", ZV_OWNED(socket_info.bw_list)},
    {"FileInfo", ZV_BOOL(file_info.blacklist, true)},
    {"FileInfoList", ZV_OWNED(file_info.bw_list)},
    {"(socket filters)", _socket_filters},  // the eight Blocked/Allowed keys
    {"FileDetails", _file_details},
    {"SocketDetails",
     [](Load& l, const char* k) {
       _bool(l, k, l.c.socket_details, false);
       _feature(ZV_FEATURE_SOCK_DETAIL, l.c.socket_details);
     }},
    {"DiskSpacePruneOld", ZV_BOOL(disk_space_prune_old, true)},
    {"DiskSpace", _disk_space},
    {"DiskSpaceTime", _disk_space_time},
    {"EventPollingInterval", ZV_INT(event_polling_interval_ms, 1000)},
    {"JVLDataFormat", _jvl_data_format},
    {"LogURL",
     [](Load& l, const char* k) {
       _bool(l, k, l.c.log_url, false);
       _feature(ZV_FEATURE_URL_LOG, l.c.log_url);
     }},
    {"LogSQL",
     [](Load& l, const char* k) {
       _bool(l, k, l.c.log_sql, false);
       _feature(ZV_FEATURE_SQL_LOG, l.c.log_sql);
     }},
    {"TestMode", ZV_BOOL(test_mode, false)},
    {"MissNothingData", ZV_BOOL(miss_nothing_data, true)},
    {"NagiosFreq", ZV_INT(nagios_freq, 10)},
    {"PreloadLibrary", ZV_BOOL(preload_library, false)},
    {"BacktraceOnCrash", ZV_BOOL(backtrace_on_crash, true)},
    {"CoreOnCrash", ZV_BOOL(core_on_crash, true)},
    {"CacheLastDiag", ZV_BOOL(cache_last_diag, true)},
    {"MonitorNamespace", _monitor_namespace},
    {"NamespaceFilter", ZV_BOOL(namespace_filter, true)},
    {"NamespaceFilterList", ZV_OWNED(namespace_filter_list)},
    {"(proxy file)", _proxy_file},
    {"SLPAggregation", _slp_aggregation},
    {"StatsDPassThrough", ZV_BOOL(statsd_pass_through, false)},
    {"StatsDPort", ZV_INT(statsd_port, 8125)},
    {"StreamLogs", ZV_BOOL(stream_logs, false)},
    {"KeepLogFilesCurrent", ZV_BOOL(keep_log_files_current, false)},
    {"CollectorID", _collector_id},
    {"Tenant", _tenant},
    {"Include", ZV_OWNED(include)},
    {"Exclude", ZV_OWNED(exclude)},
    {"URL", _url},
    {"URLfront", ZV_TEXT(url_front, kZvDefaultUrlFront)},
    {"RequireWebCert", ZV_BOOL(require_web_cert, true)},
    {"CABundle", _ca_bundle},
    {"CompressPolledData", ZV_BOOL(compress_polled_data, false)},
    {"Inject", ZV_BOOL(inject, false)},
    {"InjectionExclude", ZV_TEXT(injection_exclude, kDefaultInjectionExclude)},
    {"ThrottleTime",
     [](Load& l, const char* k) { l.c.throttle_time = zv_read_config_uint64(l.list, k, 100); }},
    {"DiskTypes", _disk_types},
    {"FQDN", ZV_BOOL(fqdn, false)},
    {"UDP_ART", ZV_BOOL(udp_art, false)},
    {"NetworkTimeout", ZV_INT(network_timeout_sec, 120)},
    {"(host name)", _host_name},
};

#undef ZV_BOOL
#undef ZV_INT
#undef ZV_TEXT
#undef ZV_OWNED

// The keys of brivex.conf: the table's own and those of the socket filters.
const std::vector<const char*>& _known_keys() {
  static const std::vector<const char*>& keys = *[] {
    auto* all = new std::vector<const char*>;
    for (const KeyRow& row : kKeyTable) {
      if (row.key[0] != '(') all->push_back(row.key);
    }
    for (const char* key : kZvSocketFilterKeys) all->push_back(key);
    return all;
  }();
  return keys;
}

// ---- Steps after the keys ---------------------------------------------------

void _final_checks(Load& l) {
  collect_config& c = l.c;
  if (l.url.size() > 260) {
    zv_log(ZV_LOG_WARN, 0, "url is too long using default");
    l.url = kZvDefaultUrl;
  }
  _copy(c.url, l.url.c_str());
  if (c.max_upload_size > kMaxUploadMax) {
    zv_log(ZV_LOG_INFO, 0, "MaxUploadSize above %d KiB is not allowed, setting to max.", 20480);
    c.max_upload_size = kMaxUploadMax;
  } else if (c.max_upload_size < kMaxUploadMin) {
    zv_log(ZV_LOG_INFO, 0, "MaxUploadSize below 1KiB is not allowed, setting to min.");
    c.max_upload_size = kMaxUploadMin;
  } else if (c.max_upload_size < kMaxUploadSmall) {
    zv_log(ZV_LOG_WARN, 0,
           "Upload size being configured this small may cause signficant delays in seeing on-time "
           "data from this server.");
  }
}

void _port_address(Load& l) {
  port_thread_info_type& port = l.c.port_thread;
  memset(&port.agent_address, 0, sizeof port.agent_address);
  if (l.unix_port) {
    auto* address = reinterpret_cast<sockaddr_un*>(&port.agent_address);
    address->sun_family = AF_UNIX;
    _copy(address->sun_path, kUnixPortPath);
    port.agent_address_len = sizeof(sockaddr_un);
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&port.agent_address);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(l.agent_port));
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port.agent_address_len = sizeof(sockaddr_in);
  }
}

template <size_t N>
void _format_path(char (&dest)[N], const char* message, const char* a, const char* b) {
  memset(dest, 0, N);
  const int n = snprintf(dest, N, "%s%s", a, b);
  if (n < 0 || static_cast<size_t>(n) >= N) zv_log(ZV_LOG_ERR, 0, "%s", message);
}

void _jmx_paths(Load& l) {
  port_thread_info_type& port = l.c.port_thread;
  const char* data = l.c.data_dir;
  _format_path(port.tempcfgfile, "Couldn't create filename for tempcfgfile", data, "/.jmxconfig");
  _format_path(port.tempbeanlistfile, "Couldn't create filename for tempbeanlistfile", data,
               "/.jmxbeanlist");
  _format_path(port.cachedbeanlistfile, "Couldn't create filename for cachedbeanlistfile", data,
               "/../jmx_bean_list");
  _format_path(port.jmxdir, "Couldn't create jmxdir", g_collection_path.lib_dir.c_str(), "/jmx");
}

void _launch_dir(const collect_config& c) {
  const std::string launch = std::string(c.data_dir) + "/../launch/";
  struct stat st;
  if (stat(launch.c_str(), &st) != 0) mkdir(launch.c_str(), 0600);
}

void _fallback(collect_config& c) {
  _copy(c.data_dir, kDefaultDataDir);
  c.collect_period_ms = 20000;
  c.include_diagnostics_on_exit = false;
  _copy(c.tenant, kZvDefaultTenant);
  c.compression = true;
  _copy(c.collector_id, "0");
  c.data_keep = 1;
  _copy(c.url, kZvDefaultUrl);
  c.nagios_freq = 0;
  c.max_upload_size = 1048576;
  c.compress_polled_data = false;
  c.disk_space_prune_old = true;
  c.disk_space_time_hours = 0;
  _copy(c.url_front, kZvDefaultUrlFront);
  _copy(c.hostname, "noname");
  _copy(c.injection_exclude, kDefaultInjectionExclude);
}

// collector.key: one line of 15 printable characters. The old key stays when
// the file is missing or malformed; what is wrong with a malformed one (its
// length, never its text) is kept for start-up, which refuses to run with it.
void _read_collector_key() {
  g_collector_key_malformed = false;
  g_collector_key_problem.clear();
  if (g_collection_path.cfg_dir.empty()) return;
  const std::string path = g_collection_path.cfg_dir + "/" + kCollectorKeyFile;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    zv_log(ZV_LOG_ERR, 0, "unable to read a collector key (15 printable characters) from %s: %s",
           path.c_str(), strerror(errno));
    return;
  }
  char text[1024];
  size_t length = 0;
  ssize_t n;
  while (length < sizeof text && (n = read(fd.get(), text + length, sizeof text - length)) > 0) {
    length += static_cast<size_t>(n);
  }
  const bool whole = length < sizeof text;
  if (length > 0 && text[length - 1] == '\n') --length;
  if (length > 0 && text[length - 1] == '\r') --length;
  bool printable = true;
  for (size_t i = 0; i < length; ++i) printable = printable && text[i] >= 0x20 && text[i] <= 0x7E;
  if (whole && length == 15 && printable) {
    memcpy(g_collector_key, text, 15);
    g_collector_key[15] = '\0';
  } else {
    g_collector_key_malformed = true;
    g_collector_key_problem = std::string("holds ") + (whole ? "" : "more than ") +
                              std::to_string(length) + " characters" +
                              (printable ? "" : ", not all of them printable");
    zv_log(ZV_LOG_ERR, 0, "unable to read a collector key (15 printable characters) from %s: it %s",
           path.c_str(), g_collector_key_problem.c_str());
  }
  zv_secure_wipe(text, sizeof text);
}

// ---- Commit: the live record takes the changed members ------------------------

ZvConfigPauseHook g_pause_hook = nullptr;
ZvConfigResumeHook g_resume_hook = nullptr;

// Who reads a member: the main thread alone, or other threads as well (the
// data collector now; the log, polled-data and JMX threads as they come). A
// load that changes a shared member stores it only while those threads are
// paused; a member of the main thread alone is stored at once.
enum Readers { kMain, kShared };

// Every member a load fills, with its readers. The command line (args), the
// upload deadlines (run-time state of the upload code) and the socket filters
// (swapped whole by their own code) are not among them. A new member of
// collect_config that a load fills must be added here, or its new value is
// never stored.
#define ZV_CONFIG_MEMBERS(X)                       \
  X(collector_id, kShared)                         \
  X(tenant, kShared)                               \
  X(hostname, kShared)                             \
  X(collect_period_ms, kShared)                    \
  X(nipd_period_ms, kShared)                       \
  X(summary_period_ms, kShared)                    \
  X(event_polling_interval_ms, kShared)            \
  X(network_timeout_sec, kMain)                    \
  X(data_dir, kShared)                             \
  X(data_keep, kMain)                              \
  X(data_keep_dir, kMain)                          \
  X(disk_space_prune_old, kShared)                 \
  X(disk_space_mb, kShared)                        \
  X(disk_space_time_hours, kShared)                \
  X(upload_newest_first, kMain)                    \
  X(max_upload_size, kShared)                      \
  X(throttle_time, kMain)                          \
  X(include_diagnostics_on_exit, kMain)            \
  X(compress_polled_data, kShared)                 \
  X(url, kMain)                                    \
  X(url_front, kMain)                              \
  X(require_web_cert, kMain)                       \
  X(ca_bundle, kMain)                              \
  X(proxy_server, kMain)                           \
  X(proxy_port, kMain)                             \
  X(proxy_username, kMain)                         \
  X(proxy_password, kMain)                         \
  X(nipd, kShared)                                 \
  X(global_zone_only, kShared)                     \
  X(non_intercepted_tcp, kShared)                  \
  X(non_intercepted_udp, kShared)                  \
  X(aggregation_mode, kShared)                     \
  X(interface_counter_uploads, kShared)            \
  X(include, kShared)                              \
  X(exclude, kShared)                              \
  X(proc_info_given, kShared)                      \
  X(proc_info, kShared)                            \
  X(file_info, kShared)                            \
  X(socket_info, kShared)                          \
  X(thread_info, kShared)                          \
  X(socket_details, kShared)                       \
  X(file_details, kShared)                         \
  X(log_url, kShared)                              \
  X(log_sql, kShared)                              \
  X(preload_library, kMain)                        \
  X(inject, kMain)                                 \
  X(stream_logs, kShared)                          \
  X(keep_log_files_current, kShared)               \
  X(test_mode, kShared)                            \
  X(file_monitor, kShared)                         \
  X(file_monitor_read, kShared)                    \
  X(pd_thread_count, kShared)                      \
  X(pd_timeout_s, kShared)                         \
  X(port_thread, kShared)                          \
  X(jvl, kShared)                                  \
  X(fqdn, kMain)                                   \
  X(compression, kMain)                            \
  X(verbose, kMain)                                \
  X(miss_nothing_data, kMain)                      \
  X(nagios_freq, kMain)                            \
  X(statsd_pass_through, kMain)                    \
  X(statsd_port, kMain)                            \
  X(udp_art, kMain)                                \
  X(non_intercepted_unix, kMain)                   \
  X(backtrace_on_crash, kMain)                     \
  X(core_on_crash, kMain)                          \
  X(cache_last_diag, kMain)                        \
  X(monitor_namespace, kMain)                      \
  X(namespace_filter, kMain)                       \
  X(namespace_filter_list, kMain)                  \
  X(injection_exclude, kMain)

// A member added to the record changes its size: it must join the list above
// (then update the figure).
static_assert(sizeof(collect_config) == 6240,
              "a new collect_config member needs a row in ZV_CONFIG_MEMBERS");

// An owned text of the new record that says the same as the live one is
// freed, so that the live text stays (readers keep their pointer).
void _settle_text(char*& live, char*& next) {
  if (next == live) return;
  if (next && live && strcmp(next, live) == 0) {
    free(next);
    next = live;
  }
}

// A replaced owned text is freed eight loads later (readers that are not
// paused may still hold it).
void _store_text(char*& live, char* next) {
  if (live == next) return;
  if (live) g_retired[g_load_count % kRetiredLoads].push_back(live);
  live = next;
}

// One member of the record: texts in arrays compare as texts, owned texts by
// pointer once settled, everything else byte for byte.
template <typename T>
void _settle(T& live, T& next) {
  if constexpr (std::is_same_v<T, char*>) {
    _settle_text(live, next);
  } else if constexpr (std::is_same_v<T, ZV_BW_LIST_T>) {
    _settle_text(live.bw_list, next.bw_list);
  }
}

template <typename T>
bool _differs(const T& live, const T& next) {
  if constexpr (std::is_array_v<T>) {
    return strncmp(live, next, sizeof(T)) != 0;
  } else if constexpr (std::is_same_v<T, char*>) {
    return live != next;
  } else if constexpr (std::is_same_v<T, ZV_BW_LIST_T>) {
    return live.blacklist != next.blacklist || live.bw_list != next.bw_list;
  } else {
    static_assert(std::is_trivially_copyable_v<T>);
    return memcmp(&live, &next, sizeof(T)) != 0;
  }
}

template <typename T>
void _store(T& live, const T& next) {
  if constexpr (std::is_array_v<T>) {
    memcpy(live, next, sizeof(T));
  } else if constexpr (std::is_same_v<T, char*>) {
    _store_text(live, next);
  } else if constexpr (std::is_same_v<T, ZV_BW_LIST_T>) {
    live.blacklist = next.blacklist;
    _store_text(live.bw_list, next.bw_list);
  } else {
    live = next;
  }
}

// Stores into live every member of next that differs from it, pausing the
// readers on other threads first when a shared member is among them.
// Answers whether anything changed.
bool _commit(collect_config& live, collect_config& next) {
#define ZV_SETTLE(m, r) _settle(live.m, next.m);
  ZV_CONFIG_MEMBERS(ZV_SETTLE)
#undef ZV_SETTLE
  bool changed = false;
  bool shared = false;
#define ZV_DIFFERS(m, r)            \
  if (_differs(live.m, next.m)) {   \
    changed = true;                 \
    shared = shared || r == kShared; \
  }
  ZV_CONFIG_MEMBERS(ZV_DIFFERS)
#undef ZV_DIFFERS
  if (!changed) return false;
  const bool paused = shared && g_pause_hook && g_pause_hook();
#define ZV_STORE(m, r) \
  if (_differs(live.m, next.m)) _store(live.m, next.m);
  ZV_CONFIG_MEMBERS(ZV_STORE)
#undef ZV_STORE
  if (paused && g_resume_hook) g_resume_hook();
  return true;
}

// The record a load fills: a copy of the live one, so that members a load
// leaves alone keep their values. Wiped (the proxy password) on the way out.
struct Staged {
  Staged() : c(new collect_config(zv_config)) {}
  ~Staged() {
    zv_secure_wipe(c->proxy_password, sizeof c->proxy_password);
    delete c;
  }
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  collect_config* c;
};

}  // namespace

void zv_get_config_info(const char* path, int) {
  std::vector<char*>& oldest = g_retired[++g_load_count % kRetiredLoads];
  for (char* text : oldest) free(text);
  oldest.clear();
  _read_collector_key();

  Staged staged;
  collect_config& c = *staged.c;
  bool opened = false;
  KeyValueList list(path ? zv_cfg_prep(path, ' ', true, &opened) : nullptr);
  if (!list) {
    zv_log(ZV_LOG_ERR, 0, "Unable to read configuration file : %s", path ? path : "");
    if (opened) {
      zv_log(ZV_LOG_ERR, 0,
             "No setting was found in %s: it holds only comments and blank lines, so the "
             "built-in defaults apply",
             path);
    }
    _fallback(c);
  } else {
    _warn_unknown_keys(list.get(), path, _known_keys());
    Load load{c, list.get(), path, false, kDefaultAgentPort, {}};
    for (const KeyRow& row : kKeyTable) row.apply(load, row.key);
    _final_checks(load);
    _port_address(load);
    _jmx_paths(load);
    _launch_dir(c);
  }
  _commit(zv_config, c);
}

bool zv_config_set_hostname(const char* name) {
  Staged staged;
  _copy(staged.c->hostname, name);
  return _commit(zv_config, *staged.c);
}

void zv_config_set_reader_hooks(ZvConfigPauseHook pause, ZvConfigResumeHook resume) {
  g_pause_hook = pause;
  g_resume_hook = resume;
}

int zv_config_socket_filter_size(int which) {
  const std::shared_ptr<const SocketFilters> filters = zv_config.socket_filters.load();
  const RegexList* list = filters ? filters->at(which) : nullptr;
  return list ? static_cast<int>(list->size()) : 0;
}

int zv_gethostname(char* buffer, size_t size) {
  return _system_hostname(zv_config.fqdn, buffer, size);
}

bool zv_gen_disk_known(const char* type) {
  if (!type) return false;
  std::lock_guard<std::mutex> lock(g_disk_mutex);
  for (const std::string& known : g_disk_types) {
    if (known == type) return true;
  }
  return false;
}

void zv_gen_disk_string2struct(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> lock(g_disk_mutex);
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t blank = rest.find(' ');
    const std::string word(rest.substr(0, blank));
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    if (word.empty()) continue;
    bool known = false;
    for (const std::string& k : g_disk_types) known = known || k == word;
    if (!known) g_disk_types.push_back(word);
  }
}

const char* zv_config_collector_key() { return g_collector_key; }
bool zv_config_collector_key_malformed() { return g_collector_key_malformed; }
const char* zv_config_collector_key_problem() { return g_collector_key_problem.c_str(); }

void zv_test_config_init() {
  const std::string& cfg = g_collection_path.default_cfg_file;
  const size_t slash = cfg.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : cfg.substr(0, slash);
  zv_test_config_init_from((dir + "/brivex_test.conf").c_str());
}

void zv_test_config_init_from(const char* path) {
  UniqueFile file(path ? fopen(path, "r") : nullptr);
  if (!file) return;
  std::string text;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, file.get())) > 0) text.append(block, n);
  if (text.empty()) printf("fread has read 0 bytes: may have reached end of file or error.\n");
  if (!zv_json_validate(text.c_str())) {
    printf("json validate failed\n");
    return;
  }
  JsonTree root(zv_json_decode(text.c_str()));
  if (!root) {
    printf("json decode failed\n");
    return;
  }
  free(g_test_log_config);
  free(g_test_pd_config);
  g_test_log_config = nullptr;
  g_test_pd_config = nullptr;
  JsonNode* list = zv_json_find_member(root.get(), "config");
  if (list && list->tag != JSON_ARRAY) list = nullptr;
  for (JsonNode* item = zv_json_first_child(list); item; item = item->next) {
    char* log = nullptr;
    if (zv_json_decode_string(zv_json_find_member(item, "log_config"), &log)) {
      free(g_test_log_config);
      g_test_log_config = log;
    }
    char* pd = nullptr;
    if (zv_json_decode_string(zv_json_find_member(item, "polled_data_config"), &pd)) {
      free(g_test_pd_config);
      g_test_pd_config = pd;
    }
  }
}

const char* zv_test_config_log_get() { return g_test_log_config; }
const char* zv_test_config_pd_get() { return g_test_pd_config; }

void zv_config_set_control_feature_hook(ZvControlFeatureHook hook) { g_control_hook = hook; }
void zv_config_set_monitor_config_hook(ZvMonitorConfigHook hook) { g_monitor_hook = hook; }
