#include "collector/upload.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/collection_path.h"
#include "base/logging.h"
#include "base/time_utils.h"
#include "base/version.h"
#include "collector/collector.h"
#include "collector/collector_api.h"
#include "collector/http_request.h"
#include "config/arguments.h"
#include "config/config.h"
#include "output/data_directory.h"
#include "output/upload_files.h"
#include "proc/preload.h"
#include "util/json.h"

uint8_t g_server_cmds[kZvCmdCount + 1];
bool streamer_req_backoff = false;

namespace {

// Commands named in a JSON answer, with their flag.
const struct {
  const char* name;
  int index;
} kNamedCommands[] = {
    {"send_system_file", kZvCmdSendSystemFile}, {"get_agent_config", kZvCmdGetAgentConfig},
    {"get_agent_update", kZvCmdGetAgentUpdate}, {"get_pd_config", kZvCmdGetPdConfig},
    {"get_log_config", kZvCmdGetLogConfig},     {"send_diagnostic", kZvCmdSendDiagnostic},
    {"purge_uploads", kZvCmdPurgeUploads},
};

// A data directory's main file candidates (each also tried with ".gz"), and
// the suffix of the "filename" part each gives.
const struct {
  const char* file;
  const char* suffix;
} kMainFiles[] = {
    {"s_sum.jvl", "_sum.jvl"},
    {"s_snap.jvl", ".jvl"},
    {"datafile.json", ".json.gz"},
};

// Optional files of a data directory, sent as parts named like the file.
const char* const kOptionalFiles[] = {
    "procsums", "processes", "polled_data", "jmx_data", "statsd", "jmx_bean_list", "container_id",
};

constexpr uint64_t kGenericRetrySec = 20;
constexpr char kRetryAfter[] = "Retry-After:";

bool _exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The path's last component, trailing slashes ignored.
std::string _base_name(const char* path) {
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  size_t slash = text.find_last_of('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// now + delta without wrapping.
uint64_t _later(uint64_t now, uint64_t delta) {
  return delta > UINT64_MAX - now ? UINT64_MAX : now + delta;
}

void _delay(uint64_t* deadline, const char* name, uint64_t seconds) {
  *deadline = _later(zvi_time_monotonic_sec(), seconds);
  zv_log(ZV_LOG_INFO, 0, "delay %u, %s %llu", (unsigned)seconds, name,
         (unsigned long long)*deadline);
}

// A number member: a JSON number, or a string holding one (blanks around
// allowed). False for anything else.
bool _number_of(JsonNode* value, double* out) {
  if (!value) return false;
  double number;
  if (value->tag == JSON_NUMBER) {
    number = value->number_;
  } else if (value->tag == JSON_STRING) {
    char* end = nullptr;
    number = strtod(value->string_, &end);
    if (end == value->string_) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end) return false;
  } else {
    return false;
  }
  if (std::isnan(number)) return false;
  *out = number;
  return true;
}

// A back-off member: N > 0 seconds moves the deadline and asks the loop to
// end its pass.
void _backoff(JsonNode* value, uint64_t* deadline, const char* name, const char* command) {
  double number;
  if (!_number_of(value, &number)) {
    zv_log(ZV_LOG_WARN, 0, "%s: not a number", command);
    return;
  }
  if (!(number >= 1)) return;  // N > 0 after the conversion
  uint64_t seconds = number >= 1.8e19 ? UINT64_MAX : (uint64_t)number;
  _delay(deadline, name, seconds);
  streamer_req_backoff = true;
}

// The "filename" part of a data directory and its main file part: true when
// one candidate was added.
bool _add_main_file(HttpRequest& request, const char* dir) {
  std::string name = _base_name(dir);
  for (const auto& main : kMainFiles) {
    for (const char* extension : {"", ".gz"}) {
      std::string file = std::string(dir) + "/" + main.file + extension;
      if (!_exists(file)) continue;
      if (!request.append_file_for_upload("datafile", file.c_str())) continue;
      if (!request.append_string_for_upload("filename", (name + main.suffix).c_str())) continue;
      return true;
    }
  }
  return false;
}

void _add_optional_files(HttpRequest& request, const char* dir) {
  for (const char* part : kOptionalFiles) {
    for (const char* extension : {"", ".gz"}) {
      std::string file = std::string(dir) + "/" + part + extension;
      if (!_exists(file)) continue;
      request.append_file_for_upload(part, file.c_str());
      break;
    }
  }
}

// A file part and, when it was added, the "filename" part with its base
// name. The part is read from the opened file when one is given. False
// (logged) when the file part could not be added.
bool _add_file(HttpRequest& request, const char* part, const char* path,
               const ZvOpenedFile* opened) {
  const std::string name = _base_name(path);
  bool added = opened ? request.append_fd_for_upload(part, opened->fd, opened->size, name.c_str())
                      : request.append_file_for_upload(part, path);
  if (added) request.append_string_for_upload("filename", name.c_str());
  return added;
}

}  // namespace

uint64_t zv_retry_after_seconds(const std::string& headers) {
  const size_t length = sizeof kRetryAfter - 1;
  for (size_t at = 0; at + length <= headers.size(); ++at) {
    if (strncasecmp(headers.c_str() + at, kRetryAfter, length) != 0) continue;
    if (at > 0 && headers[at - 1] != '\n') continue;
    size_t end = headers.find('\n', at);
    std::string value = headers.substr(at + length, end == std::string::npos ? end : end - at - length);
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t\r");
    if (first == std::string::npos) return 0;
    value = value.substr(first, last - first + 1);
    if (value.find_first_not_of("0123456789") != std::string::npos) {
      zv_log(ZV_LOG_WARN, 0, "Retry-After '%s' is not a number of seconds: ignored",
             value.c_str());
      return 0;
    }
    uint64_t seconds = 0;
    for (char digit : value) {
      seconds = seconds * 10 + static_cast<uint64_t>(digit - '0');
      if (seconds > kZvRetryAfterMaxSec) break;
    }
    if (seconds > kZvRetryAfterMaxSec) {
      zv_log(ZV_LOG_WARN, 0, "Retry-After %s is above %llu seconds: waiting %llu", value.c_str(),
             (unsigned long long)kZvRetryAfterMaxSec, (unsigned long long)kZvRetryAfterMaxSec);
      return kZvRetryAfterMaxSec;
    }
    return seconds;
  }
  return 0;
}

void set_data_keep(JsonNode* value) {
  double number;
  if (!_number_of(value, &number)) {
    zv_log(ZV_LOG_WARN, 0, "%s: not a number", kZvCmdSetDataKeep);
    return;
  }
  int keep = number >= (double)INT_MAX ? INT_MAX
             : number <= (double)INT_MIN ? INT_MIN
                                         : (int)number;
  zv_config.data_keep = keep;
  zv_log(ZV_LOG_INFO, 0, "request received: datakeep %d files", keep);
}

void set_data_backoff(JsonNode* value) {
  _backoff(value, &zv_config.upload_next_data, "upload_next_data", kZvCmdSetDataBackoff);
}

void set_log_backoff(JsonNode* value) {
  _backoff(value, &zv_config.upload_next_logs, "upload_next_logs", kZvCmdSetLogBackoff);
}

void zv_upload_read_commands(const std::string& body) {
  if (body.empty()) return;
  if (body.find('{') != std::string::npos && zv_json_validate(body.c_str())) {
    JsonTree root(zv_json_decode(body.c_str()));
    if (!root) {
      zv_log(ZV_LOG_INFO, 0, "json decode of response data failed '%s'", body.c_str());
      return;
    }
    for (const auto& command : kNamedCommands) {
      if (zv_json_find_member(root.get(), command.name)) g_server_cmds[command.index] = 1;
    }
    if (JsonNode* keep = zv_json_find_member(root.get(), kZvCmdSetDataKeep)) set_data_keep(keep);
    if (JsonNode* data = zv_json_find_member(root.get(), kZvCmdSetDataBackoff)) {
      set_data_backoff(data);
    }
    if (JsonNode* logs = zv_json_find_member(root.get(), kZvCmdSetLogBackoff)) {
      set_log_backoff(logs);
    }
    return;
  }
  long number = strtol(body.c_str(), nullptr, 10);
  if (number >= 1 && number <= kZvCmdCount) g_server_cmds[number] = 1;
}

bool _curl_finish_upload(HttpRequest& request, const char* path, const char* extra_name,
                         const char* extra_value, int pending_count) {
  char number[32];
  request.append_string_for_upload("os", kZvOsName);
  request.append_string_for_upload("Tenant", zv_config.tenant);
  request.append_string_for_upload("tenant_id", zv_config.tenant);
  request.append_string_for_upload("collector_key", zv_config_collector_key());
  request.append_string_for_upload("collector_id", zv_config.collector_id);
  request.append_string_for_upload("version", kZvVersionInt);
  request.append_string_for_upload("host_name", zv_config.hostname);
  snprintf(number, sizeof number, "%lu", (unsigned long)time(nullptr));
  request.append_string_for_upload("collector_time", number);
  int pending = pending_count == 0 ? 1 : g_new_upload_files.load() + pending_count;
  snprintf(number, sizeof number, "%d", pending);
  request.append_string_for_upload("pending", number);
  if (extra_name && extra_value) request.append_string_for_upload(extra_name, extra_value);
  request.append_string_for_upload("submit", "send");
  request.append_header("Expect:");

  std::string body;
  std::string headers;
  request.set_output_string(body);
  request.set_response_header_string(headers);
  long status = request.perform();

  bool result = false;
  switch (status) {
    case kZvHttpOk:
      result = true;
      if (strstr(path, ".sys.json") && !strstr(path, "brivex-0.sys.json")) {
        zv_sysfile_cache_activate(path);
      }
      break;
    case kZvHttpConflict:
      result = true;
      break;
    case kZvHttpTooLarge:
      zv_log(ZV_LOG_ERR, 0, "Data upload too large, deleting file");
      result = true;
      break;
    case kZvHttpServerError:
    case kZvHttpRetryLater:
      _collector_alive(zv_config.url_front, zv_config.collector_id, zv_config.tenant,
                       zv_config.hostname);
      break;
    case kZvHttpShutdown:
      zv_log(ZV_LOG_ERR, 0, "505 received from the streamer: shutting down.");
      _unpreload_intercept_library();
      // At once: the worker threads are still running, so no exit handlers
      // or static destructors may run under them.
      _exit(0);
    case kZvHttpUnavailable: {
      uint64_t seconds = zv_retry_after_seconds(headers);
      if (seconds > 0) {
        _delay(&zv_config.upload_next, "upload_next", seconds);
      } else {
        zv_config.upload_next = 0;
      }
      break;
    }
    default:
      zv_log(ZV_LOG_ERR, 0, "Unexpected response from server : %d", (int)status);
      break;
  }

  zv_upload_read_commands(body);

  if (status != kZvHttpOk && status != kZvHttpConflict && status != kZvHttpTooLarge &&
      status != kZvHttpUnavailable) {
    _delay(&zv_config.upload_next, "upload_next", kGenericRetrySec);
  }
  return result;
}

namespace {

bool _upload(const char* path, const ZvOpenedFile* opened, const char* extra_name,
             const char* extra_value, int pending_count) {
  char url[1024];
  if (g_collection_path.init_file == path) {
    snprintf(url, sizeof url, "https://%s/%s/", zv_config.url_front, kZvApiInit);
    HttpRequest request(url);
    if (!_add_file(request, "file_contents", path, opened)) return true;  // not uploadable
    return _curl_finish_upload(request, path, extra_name, extra_value, pending_count);
  }
  if (strstr(path, ".bin")) {
    size_t length = strlen(zv_config.url);
    const char* slash = strrchr(zv_config.url, '/');
    if (length > kZvPathSize - 1) {
      zv_log(ZV_LOG_ERR, 0, "URL is too long: can't send log data");
      return false;
    }
    if (!slash) {
      zv_log(ZV_LOG_ERR, 0, "Malformed URL: can't send log data");
      return false;
    }
    std::string log_url(zv_config.url, slash + 1 - zv_config.url);
    log_url += kZvLogUploadSibling;
    HttpRequest request(log_url);
    if (!_add_file(request, "logdata", path, opened)) return true;  // not uploadable
    return _curl_finish_upload(request, path, extra_name, extra_value, pending_count);
  }
  HttpRequest request(zv_config.url);
  if (strstr(path, ".sys.json") || strstr(path, ".diag.tar")) {
    // A file that is not a regular file (a FIFO or a link planted in the
    // data directory) is not uploadable: nothing is sent.
    if (!_add_file(request, strstr(path, ".sys.json") ? "datafile" : "diagdata", path, opened)) {
      return true;
    }
  } else {
    if (!_add_main_file(request, path)) {
      zv_log(ZV_LOG_ERR, 0, "no main upload file in %s", path);
      return true;
    }
    _add_optional_files(request, path);
  }
  return _curl_finish_upload(request, path, extra_name, extra_value, pending_count);
}

}  // namespace

bool _curl_upload(const char* path, const char* extra_name, const char* extra_value,
                  int pending_count) {
  return _upload(path, nullptr, extra_name, extra_value, pending_count);
}

bool zv_upload_opened_file(const char* path, const ZvOpenedFile& file, const char* extra_name,
                           const char* extra_value, int pending_count) {
  return _upload(path, &file, extra_name, extra_value, pending_count);
}

void upload_app_config_init_file(int* pending) {
  if (!pending || !*pending) return;
  const char* path = g_collection_path.init_file.c_str();
  if (_curl_upload(path, "init_file", "success", 0)) {
    *pending = 0;
    unlink(path);
  }
}
