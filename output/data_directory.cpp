#include "output/data_directory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/logging.h"
#include "config/config.h"
#include "output/disk_budget.h"
#include "output/json_out.h"
#include "util/path_utils.h"

namespace {

// snprintf into a path buffer of kZvPathSize; false (logged) when the path
// had to be cut: a cut name is some other name, never used.
__attribute__((format(printf, 2, 3))) bool _path(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, kZvPathSize, format, args);
  va_end(args);
  if (n >= 0 && n < kZvPathSize) return true;
  zv_log(ZV_LOG_ERR, 0, "name longer than %d characters in data directory %s", kZvPathSize - 1,
         zv_config.data_dir);
  return false;
}

constexpr char kMarker[] = ".brivex-";
constexpr char kResendName[] = "brivex-0.sys.json";
constexpr char kActiveName[] = ".brivex-active";
constexpr char kActiveSysName[] = ".brivex-active.sys.json";

// The data cache: its path and whether zv_data_cache_init ran. The path is
// written before the flag is raised (release) and read after it (acquire).
char g_data_cache_path[kZvPathSize];
std::atomic<bool> g_data_cache_initialised{false};

// The system file cache and its re-send copy, computed on first use.
struct SysfileCachePaths {
  char active[kZvPathSize];
  char resend[kZvPathSize];
  bool whole = false;  // neither had to be cut
};
SysfileCachePaths g_sysfile_paths;
bool g_sysfile_paths_set = false;
std::mutex g_sysfile_mutex;  // guards the two members above

const SysfileCachePaths& _sysfile_paths() {
  std::lock_guard<std::mutex> lock(g_sysfile_mutex);
  if (!g_sysfile_paths_set) {
    g_sysfile_paths.whole =
        _path(g_sysfile_paths.active, "%s/%s", zv_config.data_dir, kActiveSysName) &&
        _path(g_sysfile_paths.resend, "%s/.%s", zv_config.data_dir, kResendName);
    g_sysfile_paths_set = true;
  }
  return g_sysfile_paths;
}

// "D/<hidden>brivex-<time>-US<usec>" into buffer.
bool _build_name(char* buffer, const char* hidden) {
  if (!buffer) {
    zv_log(ZV_LOG_ERR, 0, "No storage for filename");
    return false;
  }
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d-H%H-M%M-S%S", &utc);
  return _path(buffer, "%s/%sbrivex-%s-US%06ld", zv_config.data_dir, hidden, text,
               static_cast<long>(tv.tv_usec));
}

// Appends suffix; false (logged, the buffer unchanged) when it does not fit.
bool _append(char* buffer, const char* suffix) {
  size_t len = strlen(buffer);
  size_t add = strlen(suffix);
  if (len + add > kZvPathSize - 1) {
    zv_log(ZV_LOG_ERR, 0, "name longer than %d characters in data directory %s", kZvPathSize - 1,
           zv_config.data_dir);
    return false;
  }
  memcpy(buffer + len, suffix, add + 1);
  return true;
}

// The room kZvDataDirMax leaves is the longest name composed in a data
// directory: a data directory's compressed main file.
static_assert(kZvDataDirNameRoom == sizeof "/.brivex-" - 1 + sizeof "2024-01-01-H00-M00-S00-US000000" - 1 +
                                        sizeof "/datafile.json.gz" - 1);

bool _exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

bool _is_dir(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- Names -------------------------------------------------------------------

bool zv_buildHiddenFileName(char* buffer) { return _build_name(buffer, "."); }

bool zv_buildDiagFileName(char* buffer) {
  return _build_name(buffer, "") && _append(buffer, ".diag");
}

bool zv_buildSystemFileName(char* buffer) {
  return zv_buildHiddenFileName(buffer) && _append(buffer, ".sys.json");
}

bool zv_buildLogDataFileName(char* buffer, int n) {
  if (!zv_buildHiddenFileName(buffer)) return false;
  if (n == -1) return _append(buffer, ".bin");
  char suffix[32];
  snprintf(suffix, sizeof suffix, "-%d.bin", n);
  return _append(buffer, suffix);
}

bool zv_expose_upload_file(const char* path) {
  if (!path) return false;
  // The marker of the item itself: the last one in the path.
  const char* marker = nullptr;
  for (const char* p = strstr(path, kMarker); p; p = strstr(p + 1, kMarker)) marker = p;
  if (!marker) {
    zv_log(ZV_LOG_ERR, 0, "not a hidden upload item: %s", path);
    return false;
  }
  char target[kZvPathSize];
  if (!_path(target, "%s/%s", zv_config.data_dir, marker + 1)) return false;
  if (rename(path, target) != 0) {
    zv_log(ZV_LOG_ERR, 0, "rename %s -> %s: %s", path, target, strerror(errno));
    return false;
  }
  return true;
}

// ---- Data cache --------------------------------------------------------------

void zv_data_cache_init() {
  if (g_data_cache_initialised.load(std::memory_order_acquire)) return;
  if (!_path(g_data_cache_path, "%s/%s", zv_config.data_dir, kActiveName)) return;
  zv_recursive_mkdir(g_data_cache_path, 0775, true, "brivex");
  g_data_cache_initialised.store(true, std::memory_order_release);
}

void zv_data_cache_unlink_and_rename(const char* path) {
  if (!path || !g_data_cache_initialised.load(std::memory_order_acquire)) return;
  if (_exists(g_data_cache_path) && !zv_unlink(g_data_cache_path)) {
    zv_log(ZV_LOG_ERR, 0, "issue unlinking cache data path");
  }
  if (rename(path, g_data_cache_path) != 0) {
    zv_log(ZV_LOG_ERR, 0, "issue renaming to cache data path");
  }
}

void zv_datafile_cache_datakeep(const char* path) {
  if (!path || !g_data_cache_initialised.load(std::memory_order_acquire)) return;
  if (_exists(g_data_cache_path) && !zv_unlink(g_data_cache_path)) {
    zv_log(ZV_LOG_ERR, 0, "issue unlinking cache data path");
  }
  if (!_exists(path)) return;
  bool copied = _is_dir(path) ? zv_copy_dir(path, g_data_cache_path)
                              : zv_copy_file(path, g_data_cache_path);
  if (!copied) {
    zv_log(ZV_LOG_ERR, 0, "issue copying cache data path : [%s] -> [%s]", path, g_data_cache_path);
  }
}

// ---- System file cache -------------------------------------------------------

const char* zv_data_cache_get_sysfile_name() {
  const SysfileCachePaths& paths = _sysfile_paths();
  return paths.whole ? paths.active : "";
}

bool zv_sysfile_cache_activate(const char* path) {
  if (!path) return false;
  if (strstr(path, kResendName)) return true;
  const SysfileCachePaths& paths = _sysfile_paths();
  char temporary[kZvPathSize];
  if (!paths.whole || !_path(temporary, "%s.tmp", paths.active)) return false;
  // zv_copy_file removes a stale temporary and creates it exclusively, never
  // through a link planted under its name; the rename then replaces the
  // cache whole (a link in its place included, never followed).
  if (!zv_copy_file(path, temporary)) {
    unlink(temporary);
    return false;
  }
  if (rename(temporary, paths.active) != 0) {
    zv_log(ZV_LOG_ERR, 0, "rename %s -> %s: %s", temporary, paths.active, strerror(errno));
    unlink(temporary);
    return false;
  }
  return true;
}

bool zv_sysfile_cache_expose() {
  const SysfileCachePaths& paths = _sysfile_paths();
  if (!paths.whole || !_exists(paths.active)) return false;
  if (!zv_copy_file(paths.active, paths.resend)) {
    unlink(paths.resend);
    return false;
  }
  return zv_expose_upload_file(paths.resend);
}

void zv_data_collect_cleanup(const char* dir, ZvCleanup scope) {
  if (!dir) return;
  struct dirent** names = nullptr;
  int n = scandir(
      dir, &names,
      [](const struct dirent* e) { return strncmp(e->d_name, kMarker, sizeof kMarker - 1) == 0 ? 1 : 0; },
      alphasort);
  if (n < 0) return;
  const bool cache_live = g_data_cache_initialised.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    const char* name = names[i]->d_name;
    char path[kZvPathSize];
    // A cut path would name some other entry: left alone.
    bool keep = !_path(path, "%s/%s", dir, name);
    keep = keep || strcmp(name, kActiveSysName) == 0;
    if (cache_live && strcmp(path, g_data_cache_path) == 0) keep = true;
    if (scope == ZvCleanup::kDataDirs) {
      // Another producer may be writing any hidden file; the data cache
      // belongs to the collector loop.
      if (!_is_dir(path) || strcmp(name, kActiveName) == 0) keep = true;
    }
    free(names[i]);
    if (keep) continue;
    if (!zv_unlink(path)) zv_log(ZV_LOG_ERR, 0, "zv_unlink issue");
  }
  free(names);
}

bool zv_close_json_complete(_jsonOutFile* out, const char* path) {
  if (!out) return false;
  bool complete = out->file && fflush(out->file) == 0 && !ferror(out->file);
  if (!complete) zv_log(ZV_LOG_ERR, 0, "write failed: %s: %s", path ? path : "", strerror(errno));
  zv_closeJsonOutfile(out);
  return complete;
}

void zv_data_directory_reset() {
  g_data_cache_initialised.store(false);
  g_data_cache_path[0] = '\0';
  std::lock_guard<std::mutex> lock(g_sysfile_mutex);
  g_sysfile_paths_set = false;
}
