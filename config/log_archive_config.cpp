#include "config/log_archive_config.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/logging.h"
#include "config/key_value.h"
#include "util/path_utils.h"

namespace {

constexpr int kDefaultFileSizeMiB = 50;
constexpr int kDefaultArchiveSize = 10;
constexpr int kDefaultArchiveKeep = 5;

// The archive settings; each key of the file defaults to the current value.
LogArchiveSettings g_settings;

int _level_mask(const char* level, int current) {
  if (!level || strstr(level, "All")) return current;
  int mask = 0;
  if (strstr(level, "Error")) mask |= 1;
  if (strstr(level, "Warn")) mask |= 2;
  if (strstr(level, "Info")) mask |= 4;
  if (strstr(level, "Debug")) mask |= 8;
  return mask;
}

// Reads the settings that apply while the archive is active.
void _read_active_settings(const _zv_key_value_t* list, LogArchiveSettings& s,
                           const char* default_directory) {
  s.compress = zv_read_config_bool(list, "Compress", s.compress);
  s.time_stamp = zv_read_config_bool(list, "TimeStamp", s.time_stamp);
  const int file_size_mib =
      zv_read_config_int(list, "FileSize", static_cast<int32_t>(s.file_size / 1048576));
  s.archive_size = zv_read_config_int(list, "ArchiveSize", s.archive_size);
  s.archive_keep = zv_read_config_int(list, "ArchiveKeep", s.archive_keep);
  char directory[260];
  zv_read_config_str(list, "Directory", directory, sizeof directory, s.directory.c_str());
  char filter[520];
  zv_read_config_str(list, "Filter", filter, sizeof filter, s.filter.c_str());
  s.filter = filter;

  s.level_mask = _level_mask(zv_cfg_get(list, "Level"), s.level_mask);
  if ((s.level_mask & 15) == 0) {
    fprintf(stderr, "LogCollection: Invalid Level, set to collect all logs.\n");
    s.level_mask = 15;
  }
  if (file_size_mib < 1) {
    fprintf(stderr, "LogCollection: Invalid FileSize, setting to default: %d MiBs\n",
            kDefaultFileSizeMiB);
    s.file_size = static_cast<int64_t>(kDefaultFileSizeMiB) * 1048576;
  } else {
    s.file_size = static_cast<int64_t>(file_size_mib) * 1048576;
  }
  if (s.archive_size < 1) {
    fprintf(stderr, "LogCollection: Invalid ArchiveSize, setting to default: %d\n",
            kDefaultArchiveSize);
    s.archive_size = kDefaultArchiveSize;
  }
  if (s.archive_keep < 1 || s.archive_keep > 49) {
    fprintf(stderr, "LogCollection: Invalid ArchiveKeep, setting to default: %d\n",
            kDefaultArchiveKeep);
    s.archive_keep = kDefaultArchiveKeep;
  }
  std::string dir = directory;
  // An empty Directory would put the archive into "/": it counts as invalid.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  if (dir.empty() || dir.size() > 259) {
    fprintf(stderr, "LogCollection: Invalid Directory, setting to default: %s\n",
            default_directory);
    dir = default_directory;
  }
  s.directory = dir;
  zv_recursive_mkdir(s.directory.c_str(), 0775, true, "brivex");
}

}  // namespace

bool zv_log_archive_settings_from(const char* conf_path, LogArchiveSettings* settings,
                                  const char* default_directory) {
  struct stat st;
  if (!conf_path || !settings || stat(conf_path, &st) != 0) return false;
  KeyValueList list(zv_cfg_prep(conf_path, ' ', true));
  if (!list) {
    fprintf(stderr, "LogCollection: Unable to read configuration file : %s\n", conf_path);
    return false;
  }
  settings->active = zv_read_config_bool(list.get(), "Active", false);
  if (settings->active) _read_active_settings(list.get(), *settings, default_directory);
  return true;
}

void zv_init_logging_from(const char* conf_path, bool console) {
  if (zv_log_archive_settings_from(conf_path, &g_settings)) zv_log_set_archive(g_settings);
  zv_log_threshold_from_env();
  zv_log_set_console(console);
}

void zv_init_logging(bool console) { zv_init_logging_from(kZvLogArchiveConf, console); }
