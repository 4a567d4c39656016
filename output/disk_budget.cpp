#include "output/disk_budget.h"

#include <dirent.h>

#include <cstring>
#include <ctime>
#include <string>

#include "base/logging.h"
#include "config/config.h"
#include "os/system_metrics.h"
#include "util/fd.h"
#include "util/path_utils.h"

namespace {

constexpr char kUploadPrefix[] = "brivex-";
constexpr char kUploadTimePattern[] = "brivex-%Y-%m-%d-H%H-M%M-S%S";

// The alphabetically first upload entry of dir; empty when there is none or
// the directory cannot be listed.
std::string _oldest_upload_name(const char* dir) {
  UniqueDir d(opendir(dir));
  std::string oldest;
  if (!d) return oldest;
  while (struct dirent* e = readdir(d.get())) {
    if (strncmp(e->d_name, kUploadPrefix, sizeof kUploadPrefix - 1) != 0) continue;
    if (oldest.empty() || strcmp(e->d_name, oldest.c_str()) < 0) oldest = e->d_name;
  }
  return oldest;
}

}  // namespace

bool zv_avail_disk_space() {
  const char* dir = zv_config.data_dir;
  uint64_t free_kb = zv_os_statfs(dir);
  if (free_kb == 0) {
    zv_log(ZV_LOG_ERR, 0, "statfs fails for local data dir:%s", dir);
    return false;
  }
  uint64_t usage = zv_calc_dir_usage(dir);
  if (usage == UINT64_MAX) {
    zv_log(ZV_LOG_ERR, 0, "In %s, unable to determine space usage", dir);
    return false;
  }
  if (free_kb < kZvMinFreeKb) {
    zv_log(ZV_LOG_ERR, 0, "In %s, %lluKB are required by the agent but only %lluKB are available", dir,
           static_cast<unsigned long long>(kZvMinFreeKb), static_cast<unsigned long long>(free_kb));
    return false;
  }
  if (zv_config.disk_space_mb * 1024 >= usage / 1024) return true;
  zv_log(ZV_LOG_ERR, 0, "In %s, %lluMB are allowed for the agent but %lluMB have been used", dir,
         static_cast<unsigned long long>(zv_config.disk_space_mb),
         static_cast<unsigned long long>(usage / 1048576));
  return false;
}

int64_t zv_upload_name_age_hours(const char* name, int64_t now_unix_sec) {
  if (!name || strncmp(name, kUploadPrefix, sizeof kUploadPrefix - 1) != 0) return -1;
  // The name must carry the whole time pattern ("brivex-0.sys.json" does not).
  // (parsed here rather than through the logging parser: such names are
  // expected and not an error).
  struct tm fields {};
  if (!strptime(name, kUploadTimePattern, &fields)) return -1;
  fields.tm_isdst = 0;
  return (now_unix_sec - static_cast<int64_t>(timegm(&fields))) / 3600;
}

bool zv_avail_disk_space_time() {
  std::string oldest = _oldest_upload_name(zv_config.data_dir);
  if (oldest.empty()) return true;
  int64_t age = zv_upload_name_age_hours(oldest.c_str(), static_cast<int64_t>(time(nullptr)));
  if (age < 0) return true;
  return age < zv_config.disk_space_time_hours;
}

bool zv_should_create_data(bool force) {
  if (force) return true;
  if (!zv_avail_disk_space()) return false;
  return zv_avail_disk_space_time();
}
