#include "collector/collector_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "base/collection_path.h"
#include "base/logging.h"
#include "base/signals.h"
#include "base/time_utils.h"
#include "collector/agent_update.h"
#include "collector/collector.h"
#include "collector/http_request.h"
#include "collector/upload.h"
#include "config/config.h"
#include "data/data_collector_thread.h"
#include "data/system_file.h"
#include "diag/diagnostics.h"
#include "logmon/log_monitor.h"
#include "os/system_metrics.h"
#include "output/data_directory.h"
#include "output/disk_budget.h"
#include "output/upload_files.h"
#include "polled/polled_data.h"
#include "util/fd.h"
#include "util/path_utils.h"

int g_upload_app_config_init = 0;

namespace {

constexpr char kUploadPrefix[] = "brivex-";
constexpr uint64_t kHostnamePeriodSec = 60;
constexpr uint64_t kAlivePeriodSec = 120;
constexpr uint64_t kClockPeriodSec = 3600;
constexpr int64_t kPassLimitSec = 29;
// How often pruning runs while uploads wait (a 503's Retry-After, a
// back-off): as often as after failed passes, which wait 20 seconds.
constexpr uint64_t kWaitPrunePeriodSec = 20;
constexpr size_t kKeepPathMax = 4095;
constexpr size_t kHostnameSize = 260;  // 259 characters and the terminator

bool _begins_upload(const char* name) {
  return name && strncmp(name, kUploadPrefix, sizeof kUploadPrefix - 1) == 0;
}

bool _stat(const std::string& path, struct stat* st) { return stat(path.c_str(), st) == 0; }

std::string _data_path(const std::string& name) {
  return std::string(zv_config.data_dir) + "/" + name;
}

bool _flag(int index) { return g_server_cmds[index] != 0; }
void _clear(int index) { g_server_cmds[index] = 0; }

}  // namespace

// ---- Listing -------------------------------------------------------------------------

bool zv_upload_file_filter(const char* name) { return _begins_upload(name); }
bool _is_upfile(const char* name) { return _begins_upload(name); }

std::vector<std::string> zv_scandir(const char* dir, ZvNameFilter filter) {
  std::vector<std::string> names;
  errno = 0;
  UniqueDir d(opendir(dir));
  if (!d) {
    const char* reason = "scandir failed";
    if (errno == ENOMEM)
      reason = "insufficient memory";
    else if (errno == ENOTDIR)
      reason = "path is not a directory";
    else if (errno == ENOENT)
      reason = "path does not exist";
    zv_log(ZV_LOG_ERR, 0, "%s, %s", dir, reason);
    return names;
  }
  while (struct dirent* e = readdir(d.get())) {
    if (!filter || filter(e->d_name)) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Pure parts ----------------------------------------------------------------------

void zv_upload_order(std::vector<std::string>& names, bool newest_first) {
  if (!newest_first) return;
  std::reverse(names.begin(), names.end());
  // Moving every system file met to the front, walking from the front, is a
  // stable partition whose front part is then reversed (the last one moved,
  // the oldest, ends up first).
  std::stable_partition(names.begin(), names.end(), [](const std::string& name) {
    return name.find(".sys.") != std::string::npos;
  });
  auto end_sys = std::find_if(names.begin(), names.end(), [](const std::string& name) {
    return name.find(".sys.") == std::string::npos;
  });
  std::reverse(names.begin(), end_sys);
}

size_t zv_prune_age_count(const std::vector<std::string>& names, int64_t now_unix_sec,
                          int64_t max_hours) {
  size_t count = 0;
  for (const std::string& name : names) {
    int64_t age = zv_upload_name_age_hours(name.c_str(), now_unix_sec);
    if (age < 0) continue;  // no time in the name: passed over
    if (age <= max_hours) break;
    ++count;
  }
  return count;
}

size_t zv_datakeep_excess(size_t held, int keep) {
  if (keep <= 0) return 0;
  size_t k = static_cast<size_t>(keep);
  return held >= k ? held - k + 1 : 0;
}

// ---- Keeping ---------------------------------------------------------------------------

namespace {

// The keep directory, verified; -1 (logged) when it cannot be used.
int _open_keep_dir(const char* keep_dir) {
  int fd = zv_open_dir(keep_dir, 0775, true, "brivex", false);
  if (fd < 0 && errno == ENOENT) {
    zv_log(ZV_LOG_ERR, 0, "DataKeep: %s: %s", keep_dir, strerror(ENOENT));
  }
  return fd;
}

// The sorted names of the open directory that pass the filter.
std::vector<std::string> _scan_at(int dir_fd, ZvNameFilter filter) {
  std::vector<std::string> names;
  int copy = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  UniqueDir d(copy >= 0 ? fdopendir(copy) : nullptr);
  if (!d) {
    if (copy >= 0) close(copy);
    return names;
  }
  rewinddir(d.get());
  while (struct dirent* e = readdir(d.get())) {
    if (!filter || filter(e->d_name)) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool _datakeep_move_at(const char* name, int keep_fd, const char* keep_dir, bool is_directory) {
  std::string source = _data_path(name);
  std::string destination = std::string(keep_dir) + "/" + name;
  if (source.size() > kKeepPathMax) source.resize(kKeepPathMax);
  if (destination.size() > kKeepPathMax) destination.resize(kKeepPathMax);
  zv_log(ZV_LOG_INFO, 0, "Moving to: %s", destination.c_str());
  bool kept = true;
  // Into the verified descriptor: whatever the keep path names meanwhile,
  // the entry lands in the directory that was checked.
  int result = renameat(AT_FDCWD, source.c_str(), keep_fd, name);
  if (result != 0) {
    int error = errno;
    if (error != EXDEV) {
      zv_log(ZV_LOG_INFO, 0, "rename failed, %d, %d", result, error);
      zv_log(ZV_LOG_ERR, 0, "rename failed from %s to %s", source.c_str(), destination.c_str());
      return false;
    }
    // Another file system (a tmpfs /tmp): copying is the expected way.
    bool copied = is_directory ? zv_copy_dir_at(AT_FDCWD, source.c_str(), keep_fd, name)
                               : zv_copy_file_at(AT_FDCWD, source.c_str(), keep_fd, name);
    if (!copied) {
      zv_log(ZV_LOG_ERR, 0, "copy failed from %s to %s", source.c_str(), destination.c_str());
      // A source left in place would be uploaded again: the caller removes it.
      kept = false;
    } else if (!zv_unlink(source.c_str())) {
      zv_log(ZV_LOG_ERR, 0, "zv_unlink issue");
    }
  }
  zv_datafile_cache_datakeep(destination.c_str());
  return kept;
}

}  // namespace

bool _datakeep_move_file(const char* name, const char* keep_dir, bool is_directory) {
  UniqueFd keep(_open_keep_dir(keep_dir));
  if (!keep) return false;
  return _datakeep_move_at(name, keep.get(), keep_dir, is_directory);
}

// ---- Default operations ------------------------------------------------------------------

namespace {

int64_t _wall_sec() { return static_cast<int64_t>(time(nullptr)); }

void _upload_error_message(const char* message) {
  HttpRequest request(zv_config.url);
  _curl_finish_upload(request, g_collection_path.cfg_file.c_str(), "error_msg", message, 0);
}

void _upload_init_file() {
  upload_app_config_init_file(&g_upload_app_config_init);
}

void _apply_agent_config() {
  // Stopped before the record changes: the worker reads it without a lock.
  zv_data_collector_stop();
  zv_get_config_info(g_collection_path.cfg_file.c_str());
  zv_data_collector_start();
  zv_jmx_thread_restart_if_needed(&zv_config.port_thread);
}

void _apply_polled_config() {
  pd_results_cleanup();
  pd_config_process(zv_pd_config_text());
  zv_jmx_config_update();
}

}  // namespace

ZvLoopOps zv_loop_default_ops() {
  ZvLoopOps ops;
  ops.monotonic_sec = [] { return zvi_time_monotonic_sec(); };
  ops.wall_sec = _wall_sec;
  // A signal ends the wait at once; it is taken at the start of the next pass.
  ops.sleep_ms = [](uint64_t ms) { zv_signal_wait_ms(ms); };
  ops.process_signals = [] { _process_pending_signals(); };
  ops.upload = [](const char* path, const char* name, const char* value, int pending) {
    return _curl_upload(path, name, value, pending);
  };
  ops.upload_opened = [](const char* path, const ZvOpenedFile& file, const char* name,
                         const char* value) {
    return zv_upload_opened_file(path, file, name, value, 0);
  };
  ops.upload_error_message = _upload_error_message;
  ops.upload_init_file = _upload_init_file;
  ops.alive = [] {
    _collector_alive(zv_config.url_front, zv_config.collector_id, zv_config.tenant,
                     zv_config.hostname);
  };
  ops.post_time = [] {
    _post_time(zv_config.url_front, zv_config.collector_id, zv_config.tenant, zv_config.hostname);
  };
  ops.gethostname = [](char* buffer, size_t size) { return zv_gethostname(buffer, size); };
  ops.create_system_file = [](bool refresh) { zv_data_create_system_file(refresh); };
  ops.sysfile_expose = [] { return zv_sysfile_cache_expose(); };
  ops.do_config = [](int kind) {
    return _do_config(kind, zv_config.url_front, zv_config.collector_id, zv_config.tenant);
  };
  ops.apply_agent_config = _apply_agent_config;
  ops.do_collector = [] {
    return _do_collector(zv_config.url_front, zv_config.collector_id, zv_config.tenant);
  };
  ops.do_update = [] { _do_collector_update(); };
  ops.get_polled_config = [] { return zv_get_polled_config(&zv_pd_config_text(), zv_config); };
  ops.apply_polled_config = _apply_polled_config;
  ops.restart_log_threads = [] {
    stop_log_threads();
    start_log_threads(g_collection_path.log_cfg_file.c_str());
  };
  ops.get_fe_path = [] { return _get_fe_path(); };
  ops.fe_path = [] { return zv_fe_path(); };
  ops.reload_plugins = [] { return reload_plugins_dir(); };
  ops.upload_diag = [] { zv_upload_diag(zv_config); };
  ops.avail_disk_space = [] { return zv_avail_disk_space(); };
  ops.monitor_kstats = [] { zv_os_monitor_kstats(); };
  return ops;
}

// ---- Retrying a failed request ---------------------------------------------------------

uint64_t ZvRetrySchedule::failed(uint64_t now) {
  wait_s_ = failures_ == 0 ? first_s_ : std::min(wait_s_ * 2, cap_s_);
  ++failures_;
  next_ = now + wait_s_;
  return wait_s_;
}

void ZvRetrySchedule::succeeded() {
  failures_ = 0;
  wait_s_ = 0;
  next_ = 0;
}

// ---- The loop ------------------------------------------------------------------------------

CollectorLoop::CollectorLoop(ZvLoopOps ops) : ops_(std::move(ops)) {
  uint64_t t0 = ops_.monotonic_sec();
  hostname_next_ = t0 + kHostnamePeriodSec;
  alive_next_ = t0 + kAlivePeriodSec;
  clock_next_ = t0 + kClockPeriodSec;
}

void CollectorLoop::start_threads() {
  pd_start();
  start_log_threads(g_collection_path.log_cfg_file.c_str());
  zv_jmx_thread_restart_if_needed(&zv_config.port_thread);
  zv_data_cache_init();
  zv_data_collector_start();
  // The polled-data configuration that start-up could not fetch is asked
  // for like the collector's command.
  if (g_pd_config_retry) {
    g_pd_config_retry = false;
    g_server_cmds[kZvCmdGetPdConfig] = 1;
  }
}

void CollectorLoop::run_pass() {
  uint64_t now = ops_.monotonic_sec();
  ops_.process_signals();

  if (now >= hostname_next_) {
    char name[kHostnameSize];
    if (ops_.gethostname(name, sizeof name) == 0 && strcmp(name, zv_config.hostname) != 0) {
      zv_config_set_hostname(name);  // the readers of other threads paused meanwhile
      ops_.create_system_file(false);
      now = ops_.monotonic_sec();
    }
    hostname_next_ += kHostnamePeriodSec;
  }

  if (now >= zv_config.upload_next) {
    upload_pass();
  } else {
    // Uploads wait, the producers go on writing: the disk budget still holds.
    _prune_while_waiting(now);
  }

  if (now >= alive_next_) {
    ops_.alive();
    alive_next_ = now + kAlivePeriodSec;
  }

  handle_commands();

  ops_.sleep_ms(1000);
  ops_.monitor_kstats();

  if (now >= clock_next_) {
    ops_.post_time();
    clock_next_ += kClockPeriodSec;
  }
}

bool CollectorLoop::upload_pass() {
  zv_config.upload_next = 0;
  std::vector<std::string> names = zv_scandir(zv_config.data_dir, zv_upload_file_filter);
  bool completed = false;
  bool waiting = false;  // an entry held back by its deadline
  if (!names.empty()) {
    if (zv_config.upload_newest_first) {
      try {
        zv_upload_order(names, true);
      } catch (const std::exception& e) {
        zv_log(ZV_LOG_ERR, 0, "UploadNewestFirst exception: %s", e.what());
      }
    }
    g_new_upload_files = 0;
    const int64_t start = ops_.wall_sec();
    const size_t n = names.size();
    size_t done = 0;  // uploaded and gone from the data directory
    completed = true;
    for (size_t i = 0; i < n; ++i) {
      const std::string& name = names[i];
      uint64_t now = ops_.monotonic_sec();
      uint64_t deadline = name.find(".bin") != std::string::npos ? zv_config.upload_next_logs
                                                                 : zv_config.upload_next_data;
      if (now < deadline) {
        waiting = true;
        continue;
      }
      std::string path = _data_path(name);
      struct stat st;
      if (!_stat(path, &st)) continue;
      if (i > 0 && zv_config.throttle_time != 0) ops_.sleep_ms(zv_config.throttle_time);
      zv_log(ZV_LOG_INFO, 0, "Uploading, %s", path.c_str());
      if (!ops_.upload(path.c_str(), "hostname", zv_config.hostname, static_cast<int>(n - i))) {
        completed = false;
        _log_failed_upload(name, n - done);
        break;
      }
      ++done;
      _finish_entry(path, name, S_ISDIR(st.st_mode));
      if (streamer_req_backoff) {
        streamer_req_backoff = false;
        break;
      }
      if (_flag(kZvCmdSendSystemFile) || _flag(kZvCmdPurgeUploads)) break;
      int64_t current = ops_.wall_sec();
      if (llabs(current - start) > kPassLimitSec) {
        zv_log(ZV_LOG_INFO, 0, "we spent more than 30 secs here - %d %d", static_cast<int>(start),
               static_cast<int>(current));
        break;
      }
    }
  }
  if (completed) {
    ops_.upload_init_file();
    alive_next_ = ops_.monotonic_sec() + kAlivePeriodSec;
    if (waiting) _prune_while_waiting(ops_.monotonic_sec());
  } else if (zv_config.disk_space_prune_old) {
    prune();
  }
  return completed;
}

void CollectorLoop::_log_failed_upload(const std::string& name, size_t waiting) {
  // The upload set upload_next (20 s, or the collector's Retry-After);
  // without it the next pass, about a second away, tries again.
  const uint64_t now = ops_.monotonic_sec();
  const uint64_t wait = zv_config.upload_next > now ? zv_config.upload_next - now : 1;
  zv_log(ZV_LOG_WARN, 0, "upload of %s failed: %zu %s in %s; the next try is in %llu s",
         name.c_str(), waiting, waiting == 1 ? "item waits" : "items wait", zv_config.data_dir,
         static_cast<unsigned long long>(wait));
}

void CollectorLoop::_prune_while_waiting(uint64_t now) {
  if (!zv_config.disk_space_prune_old || now < prune_next_) return;
  prune();
  prune_next_ = now + kWaitPrunePeriodSec;
}

void CollectorLoop::_finish_entry(const std::string& path, const std::string& name,
                                  bool is_directory) {
  if (zv_config.data_keep > 0 && _keep_entry(name, is_directory)) return;
  if (is_directory) {
    zv_data_cache_unlink_and_rename(path.c_str());
    // Should the cache not take it, the entry must still go: left in place it
    // would be uploaded again.
    struct stat st;
    if (_stat(path, &st) && !zv_unlink(path.c_str())) {
      zv_log(ZV_LOG_ERR, 0, "zv_unlink issue");
    }
  } else if (unlink(path.c_str()) != 0) {
    zv_log(ZV_LOG_ERR, 0, "unlink issue");
  }
}

bool CollectorLoop::_keep_entry(const std::string& name, bool is_directory) {
  const char* keep_dir = zv_config.data_keep_dir;
  if (keep_dir[0] == '\0') return false;
  // One verified descriptor for listing, pruning and the move: removals go
  // through it and never follow an entry swapped for a link.
  UniqueFd keep(_open_keep_dir(keep_dir));
  if (!keep) return false;
  std::vector<std::string> kept = _scan_at(keep.get(), _is_upfile);
  size_t excess = zv_datakeep_excess(kept.size(), zv_config.data_keep);
  for (size_t i = 0; i < excess; ++i) {
    std::string old = std::string(keep_dir) + "/" + kept[i];
    if (!zv_unlink_at(keep.get(), kept[i].c_str(), old.c_str()))
      zv_log(ZV_LOG_ERR, 0, "DataKeep: Failed to unlink %s", old.c_str());
  }
  return _datakeep_move_at(name.c_str(), keep.get(), keep_dir, is_directory);
}

void CollectorLoop::prune() {
  std::vector<std::string> names = zv_scandir(zv_config.data_dir, zv_upload_file_filter);
  for (size_t i = 0; i < names.size() && !ops_.avail_disk_space(); ++i) {
    std::string path = _data_path(names[i]);
    if (zv_unlink(path.c_str())) {
      zv_log(ZV_LOG_INFO, 0, "DiskSpacePruneOld - DiskSpace - removed old data - %s", path.c_str());
    } else {
      zv_log(ZV_LOG_ERR, 0, "DiskSpacePruneOld - DiskSpace - failed to prune old data - %s",
             path.c_str());
    }
  }
  names = zv_scandir(zv_config.data_dir, zv_upload_file_filter);
  const int64_t now = ops_.wall_sec();
  size_t old = zv_prune_age_count(names, now, zv_config.disk_space_time_hours);
  for (size_t i = 0, pruned = 0; i < names.size() && pruned < old; ++i) {
    if (zv_upload_name_age_hours(names[i].c_str(), now) < 0) continue;
    ++pruned;
    std::string path = _data_path(names[i]);
    if (zv_unlink(path.c_str())) {
      zv_log(ZV_LOG_INFO, 0, "DiskSpacePruneOld - DiskSpaceTime - removed old data - %s",
             path.c_str());
    } else {
      zv_log(ZV_LOG_ERR, 0, "DiskSpacePruneOld - DiskSpaceTime - Failed to prune old data - %s",
             path.c_str());
    }
  }
}

void CollectorLoop::_purge_uploads() {
  std::vector<std::string> names = zv_scandir(zv_config.data_dir, _is_upfile);
  int deleted = 0;
  for (const std::string& name : names) {
    std::string path = _data_path(name);
    struct stat st;
    if (!_stat(path, &st)) break;
    if (zv_unlink(path.c_str())) ++deleted;
  }
  _clear(kZvCmdPurgeUploads);
  if (deleted > 0) ops_.create_system_file(false);
}

void CollectorLoop::_file_request() {
  long status = ops_.get_fe_path();
  const char* path = ops_.fe_path();
  // Only a complete answer naming a file counts; anything else does nothing.
  if (status != 200 || !path || path[0] == '\0') return;
  auto cannot_open = [&](int error) {
    std::string message = std::string("Can't open ") + path + ": " + strerror(error);
    int level = strstr(path, "/brivex.tags") ? ZV_LOG_INFO : ZV_LOG_ERR;
    zv_log(level, 0, "%s", message.c_str());
    ops_.upload_error_message(message.c_str());
  };
  auto not_a_file = [&](const char* why) {
    std::string message = std::string("Expected File. ") + path + why;
    ops_.upload_error_message(message.c_str());
  };
  // Only a regular file is opened and sent: a FIFO, a device or a socket
  // could block the loop for ever or act on being opened. The descriptor is
  // opened without blocking and checked to be the file looked at; the upload
  // reads from it, at most kZvFileRequestMaxBytes.
  struct stat st;
  if (stat(path, &st) != 0) {
    cannot_open(errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    not_a_file(" is a directory.");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    not_a_file(" is not a regular file.");
    return;
  }
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    cannot_open(errno);
    return;
  }
  struct stat opened;
  if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    not_a_file(" is not a regular file.");
    return;
  }
  const uint64_t size = static_cast<uint64_t>(opened.st_size);
  if (size > kZvFileRequestMaxBytes) {
    not_a_file((" is larger than " + std::to_string(kZvFileRequestMaxBytes) + " bytes.").c_str());
    return;
  }
  ops_.upload_opened(path, ZvOpenedFile{fd.get(), size}, "file_request", "success");
}

void CollectorLoop::handle_commands() {
  if (_flag(kZvCmdPurgeUploads)) _purge_uploads();

  if (_flag(kZvCmdSendDiagnostic)) {
    ops_.upload_diag();
    _clear(kZvCmdSendDiagnostic);
  }

  if (_flag(kZvCmdSendSystemFile)) {
    zv_log(ZV_LOG_INFO, 0, "request received: system file");
    ops_.create_system_file(!ops_.sysfile_expose());
    _clear(kZvCmdSendSystemFile);
  }
  if (_flag(kZvCmdGetAgentConfig)) {
    zv_log(ZV_LOG_INFO, 0, "request received: config file");
    if (ops_.do_config(kZvAgentConfig) == 1) ops_.apply_agent_config();
    _clear(kZvCmdGetAgentConfig);
  }
  if (_flag(kZvCmdGetAgentUpdate)) {
    long status = ops_.do_collector();
    if (status == 200) {
      zv_log(ZV_LOG_INFO, 0, "request received: update agent");
      ops_.do_update();
      _clear(kZvCmdGetAgentUpdate);
    } else if (status == 304) {
      _clear(kZvCmdGetAgentUpdate);
    }
  }
  // Not every pass while the collector is away: a request every second
  // would fill the log with its failures.
  if (_flag(kZvCmdGetPdConfig) && pd_retry_.due(ops_.monotonic_sec())) {
    int result = ops_.get_polled_config();
    if (result == 0) {
      const uint64_t wait = pd_retry_.failed(ops_.monotonic_sec());
      zv_log_counted(ZV_LOG_INFO, 60, "Failed to retrieve polled data configuration file.");
      zv_log(ZV_LOG_INFO, 0, "polled data: %u %s failed in a row; the next in %llu s",
             pd_retry_.failures(), pd_retry_.failures() == 1 ? "request" : "requests",
             static_cast<unsigned long long>(wait));
    } else {
      pd_retry_.succeeded();
      if (result == 1) {
        zv_log(ZV_LOG_INFO, 0, "processing new polled data config");
        ops_.apply_polled_config();
      }
      _clear(kZvCmdGetPdConfig);
    }
  }
  if (_flag(kZvCmdGetLogConfig)) {
    zv_log(ZV_LOG_INFO, 0, "request received: log config file");
    if (ops_.do_config(kZvLogConfig) == 1) ops_.restart_log_threads();
    _clear(kZvCmdGetLogConfig);
  }
  for (int index : {kZvCmdFileRequest, kZvCmdFileRequest2}) {
    if (!_flag(index)) continue;
    _file_request();
    _clear(index);
  }
  if (_flag(kZvCmdReloadPlugins)) {
    ops_.reload_plugins();
    _clear(kZvCmdReloadPlugins);
  }
}

void _collector_loop() {
  CollectorLoop loop;
  loop.start_threads();
  for (;;) loop.run_pass();
}
