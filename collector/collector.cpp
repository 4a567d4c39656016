#include "collector/collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/collection_path.h"
#include "base/logging.h"
#include "base/signals.h"
#include "base/time_utils.h"
#include "base/version.h"
#include "collector/collector_api.h"
#include "collector/http_request.h"
#include "config/arguments.h"
#include "config/config.h"
#include "config/key_value.h"
#include "data/data_collector_thread.h"
#include "data/system_file.h"
#include "output/json_out.h"
#include "util/fd.h"
#include "util/path_utils.h"

namespace {

constexpr size_t kFePathSize = 16385;
char g_fe_path[kFePathSize];
ZvDebugFeatureHook g_debug_feature_hook = nullptr;

// Name of the package file; messages and the installer rely on it.
constexpr const char kUpdatePackageName[] = "brivex_update.pkg";

// Flushes a downloaded file to disk; false (logged) when any write failed.
bool _finish_download(FILE* file, const char* path) {
  if (fflush(file) != 0 || ferror(file) || fsync(fileno(file)) != 0) {
    zv_log(ZV_LOG_ERR, 0, "write failed for %s: %d", path, errno);
    return false;
  }
  return true;
}

// The update directory exists, is a real directory owned by this user and
// only this user may enter or write it.
bool _prepare_update_dir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    zv_log(ZV_LOG_ERR, 0, "mkdir failed for %s: %d", dir.c_str(), errno);
    return false;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    zv_log(ZV_LOG_ERR, 0, "%s is not a directory of the agent's own", dir.c_str());
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    zv_log(ZV_LOG_ERR, 0, "chmod failed for %s: %d", dir.c_str(), errno);
    return false;
  }
  return true;
}

// A downloaded agent configuration that names no CABundle keeps the one in
// use: without it every later request would be verified against the host's
// store, which does not hold a private collector's CA. The line goes into
// the new file (open as file at path, everything flushed), so that the file
// says what the agent uses. False (logged) when it cannot be written.
bool _keep_ca_bundle(FILE* file, const char* path) {
  if (zv_config.ca_bundle[0] == '\0') return true;
  // A file without entries is no configuration: a reload of it keeps the
  // members it has no word for, the trust among them.
  KeyValueList list(zv_cfg_prep(path, ' ', true));
  if (!list) return true;
  const char* named = zv_cfg_get(list.get(), "CABundle");
  if (named && named[0] != '\0') return true;
  bool own_line = true;
  UniqueFd read_back(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  char last = '\n';
  if (read_back && fstat(read_back.get(), &st) == 0 && st.st_size > 0 &&
      pread(read_back.get(), &last, 1, st.st_size - 1) == 1) {
    own_line = last == '\n';
  }
  if (fprintf(file, "%sCABundle %s\n", own_line ? "" : "\n", zv_config.ca_bundle) < 0) {
    zv_log(ZV_LOG_ERR, 0, "write failed for %s: %d", path, errno);
    return false;
  }
  if (!_finish_download(file, path)) return false;
  zv_log(ZV_LOG_INFO, 0,
         "downloaded configuration sets no CABundle: keeping CABundle %s (written into it)",
         zv_config.ca_bundle);
  return true;
}

}  // namespace

void zv_collector_set_debug_feature_hook(ZvDebugFeatureHook hook) { g_debug_feature_hook = hook; }

void zv_collector_sync_debug_features() {
  if (g_debug_feature_hook) g_debug_feature_hook();
}

int _do_config_get(int kind, const char* url, const char* target_path) {
  if (g_debug_feature_hook) g_debug_feature_hook();
  const char* name = kind == kZvAgentConfig ? "Agent Config" : "Log Config";
  std::string temp = std::string(target_path) + ".tmp";
  UniqueFile file(zv_fopen(temp.c_str(), "w", 0664));
  if (!file) {
    zv_log(ZV_LOG_ERR, 0, "fopen failed for %s: %d", temp.c_str(), errno);
    return 0;
  }
  HttpRequest request(url);
  request.set_output_file(file.get());
  long status = request.perform();
  // A body cut short is no configuration, whatever the status line said.
  if (status == kZvHttpOk && !request.transfer_complete()) status = 0;

  int answer = 0;
  if (status == kZvHttpOk) {
    if (_finish_download(file.get(), temp.c_str()) &&
        (kind != kZvAgentConfig || _keep_ca_bundle(file.get(), temp.c_str()))) {
      file.reset();
      if (rename(temp.c_str(), target_path) == 0) {
        answer = 1;
      } else {
        zv_log(ZV_LOG_ERR, 0, "rename failed from %s to %s", temp.c_str(), target_path);
      }
    }
  } else if (status == kZvHttpNotModified) {
    answer = 2;
  } else {
    zv_log(ZV_LOG_ERR, 0, "(%s) Unexpected status returned from server : %d (%s)", name,
           (int)status, request.error_text());
  }
  file.reset();
  if (answer != 1) unlink(temp.c_str());
  return answer;
}

int _do_config(int kind, const char* front_end_host, const char* collector_id,
               const char* tenant) {
  char host[kZvPathSize];
  if (zv_gethostname(host, sizeof host) != 0) {
    zv_log(ZV_LOG_ERR, 0, "Failed to determine hostname");
    return 0;
  }
  char url[1024];
  std::string target;
  if (kind == kZvAgentConfig) {
    snprintf(url, sizeof url,
             "https://%s/%s?collector_key=%s&collector_id=%s&tenant_id=%s&host_name=%s"
             "&profile=%d&init=%s&os=%s&os_detail=%s",
             front_end_host, kZvApiAgentConfig, zv_config_collector_key(), collector_id, tenant,
             host, 0, strcmp(collector_id, "0") == 0 ? "True" : "False", kZvOsParam, kZvOsName);
    target = g_collection_path.cfg_file;
  } else if (kind == kZvLogConfig) {
    snprintf(url, sizeof url, "https://%s/%s?collector_key=%s&collector_id=%s&tenant_id=%s&host_name=%s",
             front_end_host, kZvApiLogConfig, zv_config_collector_key(), collector_id, tenant,
             host);
    target = g_collection_path.log_cfg_file;
  } else {
    return 0;
  }
  int answer = _do_config_get(kind, url, target.c_str());
  if (answer == 0) {
    zv_log(ZV_LOG_ERR, 0, "Failed to retrieve %s config from server",
           kind == kZvAgentConfig ? "agent" : "log");
  }
  return answer;
}

std::string zv_update_package_path() {
  std::string data_dir = zv_config.data_dir;
  size_t slash = data_dir.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : data_dir.substr(0, slash);
  return parent + "/update/" + kUpdatePackageName;
}

long _do_collector(const char* front_end_host, const char* collector_id, const char* tenant) {
  if (geteuid() != 0) return 0;
  char host[kZvPathSize];
  if (zv_gethostname(host, sizeof host) != 0) {
    zv_log(ZV_LOG_WARN, 0, "gethostname failed");
    return 0;
  }
  struct utsname system;
  const char* machine = uname(&system) == 0 ? system.machine : "unknown";
  char package_type[kZvPathSize];
  snprintf(package_type, sizeof package_type, "%s%s", kZvPackageTypePrefix, machine);

  // The package is installed as root: it goes into a directory only the
  // agent may write, into a file this download creates itself.
  std::string path = zv_update_package_path();
  std::string dir = path.substr(0, path.find_last_of('/'));
  if (!_prepare_update_dir(dir)) return 0;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    zv_log(ZV_LOG_ERR, 0, "unlink failed for %s: %d", path.c_str(), errno);
    return 0;
  }
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  UniqueFile file(fd ? fdopen(fd.get(), "wb") : nullptr);
  if (!file) {
    zv_log(ZV_LOG_ERR, 0, "fopen() failed : %d", errno);
    if (fd) unlink(path.c_str());
    return 0;
  }
  fd.release();  // the stream owns it now

  std::string url = std::string("https://") + front_end_host + kZvApiVersion +
                    "?collector_key=" + zv_config_collector_key() + "&collector_id=" +
                    collector_id + "&tenant_id=" + tenant + "&host_name=" + host +
                    "&version=" + kZvVersionInt + "&type=" + package_type +
                    "&packagename=" + kZvPackage + "&pkgtype=" + kZvPackageKind;
  HttpRequest request(url);
  request.set_output_file(file.get());
  long status = 0;
  if (request.force_verification()) {
    status = request.perform();
    if (status == kZvHttpOk &&
        (!request.transfer_complete() || !_finish_download(file.get(), path.c_str()))) {
      status = 0;
    }
  }
  file.reset();
  if (status != kZvHttpOk) unlink(path.c_str());
  return status;
}

void _collector_alive(const char* front_end_host, const char* collector_id, const char* tenant,
                      const char* host_name) {
  char url[kZvPathSize];
  char body[kZvPathSize];
  snprintf(url, sizeof url, "https://%s%s", front_end_host, kZvApiAlive);
  snprintf(body, sizeof body, "collector_key=%s&collector_id=%s&tenant_id=%s&host_name=%s",
           zv_config_collector_key(), collector_id, tenant, host_name);
  HttpRequest request(url);
  request.set_post_fields(body);
  request.perform();
}

void _post_time(const char* front_end_host, const char* collector_id, const char* tenant,
                const char* host_name) {
  char url[kZvPathSize];
  char body[kZvPathSize];
  snprintf(url, sizeof url, "https://%s%s", front_end_host, kZvApiTime);
  snprintf(body, sizeof body, "collector_key=%s&collector_id=%s&tenant_id=%s&host_name=%s&time=%lu",
           zv_config_collector_key(), collector_id, tenant, host_name,
           (unsigned long)time(nullptr));
  HttpRequest request(url);
  request.set_post_fields(body);
  request.perform();
}

long _get_fe_path() {
  char url[4096];
  snprintf(url, sizeof url, "https://%s%s?collector_key=%s&collector_id=%s&tenant_id=%s&host_name=%s",
           zv_config.url_front, kZvApiFilePath, zv_config_collector_key(), zv_config.collector_id,
           zv_config.tenant, zv_config.hostname);
  std::string body;
  HttpRequest request(url);
  request.set_output_string(body);
  long status = request.perform();
  size_t length = body.size() < kFePathSize - 1 ? body.size() : kFePathSize - 1;
  memcpy(g_fe_path, body.data(), length);
  g_fe_path[length] = '\0';
  return status;
}

const char* zv_fe_path() { return g_fe_path; }

void zv_send_distro(_jsonOutFile* writer, const char* default_text) {
  zv_jsonNamedEscapeStringValue(writer, "distro", zv_system_file_distro(default_text).c_str());
}

// _collector_loop() is in collector_loop.cpp.
