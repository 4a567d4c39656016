#include "data/data_collector_thread.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/logging.h"
#include "base/time_utils.h"
#include "config/config.h"
#include "config/filters.h"
#include "data/snapshot_collector.h"
#include "data/system_file.h"
#include "os/proc_info.h"
#include "polled/port_server.h"
#include "output/data_directory.h"
#include "output/disk_budget.h"
#include "output/upload_files.h"
#include "proc/files_server.h"
#include "proc/shm_segment.h"
#include "util/fd.h"
#include "util/path_utils.h"

namespace {

// Opens dir + name for one data file; null (logged) when it cannot.
_jsonOutFile* _open(const std::string& dir, const char* name, std::string* path) {
  *path = dir + name;
  _jsonOutFile* out = zv_openJsonOutfile(path->c_str());
  if (!out) zv_log(ZV_LOG_ERR, 0, "zv_openJsonOutfile(), %s", path->c_str());
  return out;
}

// Closes a data file; a file whose writing failed is removed. Answers whether
// the file is complete.
bool _close(_jsonOutFile* out, const std::string& path) {
  if (zv_close_json_complete(out, path.c_str())) return true;
  unlink(path.c_str());
  return false;
}

bool _is_empty_dir(const char* path) {
  UniqueDir d(opendir(path));
  if (!d) return false;
  while (struct dirent* e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) return false;
  }
  return true;
}

}  // namespace

// ---- Factory and executor --------------------------------------------------------

DataCollectorThreadFactory::~DataCollectorThreadFactory() = default;

std::unique_ptr<Thread> DataCollectorThreadFactory::instantiate() {
  return std::make_unique<DataCollectorThread>();
}

ThreadExecutor& zv_data_collector_executor() {
  // Never destroyed: a worker must not run into static destruction at exit.
  static ThreadExecutor* executor = new ThreadExecutor(std::make_unique<DataCollectorThreadFactory>());
  return *executor;
}

void zv_data_collector_start() { zv_data_collector_executor().start(); }

void zv_data_collector_stop() { zv_data_collector_executor().stop(); }

bool zv_data_collector_pause() {
  ThreadExecutor& executor = zv_data_collector_executor();
  const bool running = executor.running();
  executor.stop();
  return running;
}

// ---- DataCollectorThread ---------------------------------------------------------

DataCollectorThread::DataCollectorThread(TlvSegment* segment) : tree_(segment) {
  zv_data_create_system_file(false);
  next_collect_ms_ = zv_time_monotonic_ms_aligned(zv_config.collect_period_ms);
  next_update_ms_ = zvi_time_monotonic_ms();
}

DataCollectorThread::~DataCollectorThread() {
  zv_data_collect_cleanup(zv_config.data_dir, ZvCleanup::kDataDirs);
}

void DataCollectorThread::run_once() {
  uint64_t wait = run_step();
  if (wait > 0) zv_thread_wait_ms(wait);  // cut short by a stop
}

uint64_t DataCollectorThread::run_step() {
  const uint64_t now = zvi_time_monotonic_ms();
  const bool collect = now >= next_collect_ms_;
  if (collect || now >= next_update_ms_) {
    const uint64_t wall_ms = zv_time_systime_ms();
    tree_.build();
    if (zv_config.nipd) {
      ScopedTimer timer("run_once");
      manager_.add_new_pids(tree_, wall_ms);
      manager_.update_all(tree_);
    }
    zv_tlv_defrag();
    // Only root can remove the agent's segments, but when one is gone,
    // monitoring must not stop without a word: a new one takes its place.
    zv_shm_check_keys();
    // Anyone may write the feature bits: the agent's own go back every cycle.
    zv_control_reassert();
    next_update_ms_ = now + zv_config.nipd_period_ms;
    if (collect) {
      if (zv_config.summary_period_ms != 0) {
        summary_.run(now, tree_, manager_);
      } else {
        _create_data_snapshot();
      }
      next_collect_ms_ = zv_time_monotonic_ms_aligned(zv_config.collect_period_ms);
    }
  }
  const uint64_t after = zvi_time_monotonic_ms();
  const uint64_t due = next_collect_ms_ < next_update_ms_ ? next_collect_ms_ : next_update_ms_;
  return due > after ? due - after : 0;
}

bool DataCollectorThread::_create_data_snapshot() {
  ScopedTimer timer("_create_data_snapshot");
  if (!zv_should_create_data(zv_config.disk_space_prune_old)) return false;
  char buffer[kZvPathSize] = {};
  if (!zv_build_data_file_path(buffer, sizeof buffer)) return false;
  zv_log(ZV_LOG_INFO, 0, "Populating %s", buffer);
  const std::string dir = buffer;
  if (zv_config.jvl.enabled) {
    _system_snap_jvl_create(dir);
    _process_snap_jvl_create(dir);
    zv_polled_data_snap_jvl_create(dir);
  } else {
    _data_file_create(dir);
  }
  // A waiting JMX bean list joins the directory.
  zv_jmx_bean_list_get(buffer);  // ends with "/"
  if (_is_empty_dir(buffer)) {
    // Not one file could be written (a full disk): there is nothing to
    // upload, so the directory goes rather than reach the uploader empty.
    zv_log(ZV_LOG_ERR, 0, "nothing could be written into %s", buffer);
    zv_unlink_dir(buffer);
    return false;
  }
  if (!zv_expose_upload_file(buffer)) return false;
  g_new_upload_files.fetch_add(1);
  return true;
}

void DataCollectorThread::_data_file_create(const std::string& dir) {
  std::string path;
  _jsonOutFile* out = _open(dir, "datafile.json", &path);
  if (!out) return;
  {
    SystemSnapshot snapshot;
    zv_system_snapshot_collect(snapshot);
    zv_jsonObjectOpen(out);
    snapshot.report(out, DATAFILE_FORMAT_OLD, zv_config.jvl);
    zv_jsonMemberName(out, "ProcessSnapshots");
    zv_jsonArrayOpen(out);
    _processes_report(out, DATAFILE_FORMAT_OLD);
    zv_jsonArrayClose(out);
    zv_jsonObjectClose(out);
  }
  if (_close(out, path)) zv_zlib_compress(path.c_str());
}

void DataCollectorThread::_system_snap_jvl_create(const std::string& dir) {
  std::string path;
  _jsonOutFile* out = _open(dir, "s_snap.jvl", &path);
  if (!out) return;
  zv_jsonOutfileUseQuotes(out, 0);
  {
    SystemSnapshot snapshot;
    zv_system_snapshot_collect(snapshot);
    snapshot.report(out, DATAFILE_FORMAT_NEW, zv_config.jvl);
  }
  _close(out, path);
}

void DataCollectorThread::_process_snap_jvl_create(const std::string& dir) {
  std::string path;
  _jsonOutFile* out = _open(dir, "processes", &path);
  if (!out) return;
  zv_jsonOutfileUseQuotes(out, 0);
  zv_jsonArrayOpen(out);
  _processes_report(out, DATAFILE_FORMAT_NEW);
  zv_jsonArrayClose(out);
  if (_close(out, path)) zv_zlib_compress(path.c_str());
}

void DataCollectorThread::_processes_report(_jsonOutFile* file, DatafileFormatType format) {
  zv_proc_tree_samples(tree_, [&](ProcessSnapshot& snapshot, bool hidden) {
    if (!hidden) snapshot.report(file, format);
  });
  manager_.report_all(file, format == DATAFILE_FORMAT_OLD);
}

// ---- Free functions ---------------------------------------------------------------

bool zv_data_file_path_compose(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  char when[50];
  zv_time_fname_string(when, sizeof when);
  const int n = snprintf(buffer, size, "%s/.brivex-%s/", zv_config.data_dir, when);
  return n > 0 && static_cast<size_t>(n) < size;
}

bool zv_build_data_file_path(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  if (!zv_data_file_path_compose(buffer, size)) {
    // A cut name would be some other directory.
    zv_log(ZV_LOG_ERR, 0, "name longer than %zu characters in data directory %s", size - 1,
           zv_config.data_dir);
    return false;
  }
  return zv_recursive_mkdir(buffer, 0775, false, nullptr) == 0;
}

void zv_polled_data_snap_jvl_create(const std::string& dir) {
  std::vector<PolledDataSnapshot> polled;
  std::vector<JmxSnapshot> jmx;
  zv_pd_and_jmx_collect(polled, jmx);
  if (!polled.empty()) {
    std::string path;
    if (_jsonOutFile* out = _open(dir, "polled_data", &path)) {
      zv_jsonOutfileUseQuotes(out, 0);
      zv_jsonArrayOpen(out);
      for (const PolledDataSnapshot& p : polled) p.report(out, DATAFILE_FORMAT_NEW, zv_config.jvl);
      zv_jsonArrayClose(out);
      if (_close(out, path) && zv_config.compress_polled_data) zv_zlib_compress(path.c_str());
    }
  }
  if (!jmx.empty()) {
    std::string path;
    if (_jsonOutFile* out = _open(dir, "jmx_data", &path)) {
      zv_jsonOutfileUseQuotes(out, 0);
      zv_jsonArrayOpen(out);
      for (const JmxSnapshot& j : jmx) j.report(out, zv_config.jvl);
      zv_jsonArrayClose(out);
      if (_close(out, path) && zv_config.compress_polled_data) zv_zlib_compress(path.c_str());
    }
  }
}
