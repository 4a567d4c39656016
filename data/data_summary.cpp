#include "data/data_summary.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/logging.h"
#include "base/thread_executor.h"
#include "base/time_utils.h"
#include "config/config.h"
#include "config/filters.h"
#include "data/data_collector_thread.h"
#include "data/snapshot_collector.h"
#include "os/proc_info.h"
#include "output/data_directory.h"
#include "output/disk_budget.h"
#include "output/upload_files.h"
#include "proc/files_server.h"
#include "util/fd.h"
#include "util/path_utils.h"

namespace {

// Room left in an upload for the form's own parts (names, headers, the
// plain fields) beside the files.
constexpr int64_t kFormOverhead = 4096;

int64_t _file_size(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Bytes of the regular files of dir other than "procsums" (and its ".gz").
int64_t _other_files_size(const std::string& dir) {
  int64_t total = 0;
  UniqueDir d(opendir(dir.c_str()));
  if (!d) return 0;
  while (struct dirent* e = readdir(d.get())) {
    if (e->d_name[0] == '.' || strncmp(e->d_name, "procsums", 8) == 0) continue;
    const int64_t size = _file_size(dir + e->d_name);
    if (size > 0) total += size;
  }
  return total;
}

}  // namespace

int64_t zv_procsums_write(const std::string& path, const std::vector<const ProcessSummary*>& rows,
                          const std::vector<bool>* keep) {
  const std::string gz = path + ".gz";
  unlink(gz.c_str());
  _jsonOutFile* out = zv_openJsonOutfile(path.c_str());
  if (!out) {
    zv_log(ZV_LOG_ERR, 0, "zv_openJsonOutfile(), %s", path.c_str());
    return -1;
  }
  zv_jsonOutfileUseQuotes(out, 0);
  zv_jsonArrayOpen(out);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!keep || (*keep)[i]) rows[i]->report(out);
  }
  zv_jsonArrayClose(out);
  if (!zv_close_json_complete(out, path.c_str())) {
    unlink(path.c_str());
    return -1;
  }
  if (zv_zlib_compress(path.c_str())) return _file_size(gz);
  return _file_size(path);
}

DataSummary::DataSummary() : collect(zv_system_snapshot_collect) {}

void DataSummary::_next_summary_update() {
  next_summary_ms = zv_config.summary_period_ms == 0
                        ? 0
                        : zv_time_monotonic_ms_aligned(zv_config.summary_period_ms);
}

bool DataSummary::_handle_config_change(unsigned long now_ms) {
  const uint32_t configured = zv_config.summary_period_ms;
  if (configured != summary_period_ms) {
    zv_log(ZV_LOG_INFO, 0, "SummaryPeriod changed");
    const uint32_t previous = summary_period_ms;
    summary_period_ms = configured;
    if (previous == 0) {
      _next_summary_update();
      SystemSnapshot snapshot;
      collect(snapshot);
      system.init(snapshot, now_ms);
      return false;
    }
    if (now_ms < next_summary_ms) _next_summary_update();
  }
  if (next_summary_ms != 0) return true;
  zv_log(ZV_LOG_INFO, 0, "do nothing");
  return false;
}

bool DataSummary::_realign() {
  if (next_summary_ms == 0 || summary_period_ms == 0) return false;
  const int64_t period = summary_period_ms;
  const int64_t ahead =
      static_cast<int64_t>(next_summary_ms) - static_cast<int64_t>(zvi_time_monotonic_ms());
  const int64_t wall_at = static_cast<int64_t>(zv_time_systime_ms()) + ahead;
  int64_t off = wall_at % period;
  if (off < 0) off += period;
  off = std::min(off, period - off);
  if (off <= static_cast<int64_t>(kZvSummaryStepToleranceMs)) return false;
  const uint64_t old = next_summary_ms;
  _next_summary_update();
  zv_log(ZV_LOG_WARN, 0,
         "wall clock stepped: summary boundary %lld ms off the period, moved from %llu to %llu",
         static_cast<long long>(off), static_cast<unsigned long long>(old),
         static_cast<unsigned long long>(next_summary_ms));
  return true;
}

void DataSummary::run(unsigned long now_ms, ProcTree& tree, PolledProcessManager& manager) {
  ScopedTimer timer("run");
  if (!_handle_config_change(now_ms)) return;
  _realign();
  const bool due = now_ms + 16 >= next_summary_ms;
  ProcessSummaryMap next;

  SystemSnapshot snapshot;
  collect(snapshot);
  system.update(snapshot);

  // Intercepted processes, walked as the per-period report walks them.
  zv_proc_tree_samples(tree, [&](ProcessSnapshot& s, bool hidden) {
    if (hidden) return;
    _process_summary_map_update(processes, s, now_ms);
    if (due && s.running) _process_summary_map_start(next, s, now_ms);
  });

  // Processes known without the intercept library.
  manager.summarise_all([&](const ProcessSnapshot& s) {
    _process_summary_map_update(processes, s, now_ms);
    if (due && s.running) _process_summary_map_start(next, s, now_ms);
  });

  if (!due) return;
  _write_directory(snapshot, now_ms);
  if (processes.left_out != 0) {
    zv_log(ZV_LOG_WARN, 0, "process summaries capped at %zu: %u processes left out of this period",
           kZvMaxProcessSummaries, processes.left_out);
  }
  _next_summary_update();
  system.init(snapshot, now_ms);
  processes = std::move(next);
}

bool DataSummary::_write_directory(const SystemSnapshot& snapshot, unsigned long now_ms) {
  if (!zv_should_create_data(zv_config.disk_space_prune_old)) return false;
  char buffer[kZvPathSize] = {};
  if (!zv_build_data_file_path(buffer, sizeof buffer)) return false;
  zv_log(ZV_LOG_INFO, 0, "Populating %s", buffer);
  const std::string dir = buffer;
  if (!_system_summary_create(dir, snapshot, now_ms)) {
    // Without its main file the uploader would delete the directory with
    // everything in it: nothing is published, and the polled results stay
    // with the scheduler for the next period.
    zv_log(ZV_LOG_ERR, 0, "summary directory %s not published: no system summary in it", buffer);
    zv_unlink_dir(buffer);
    return false;
  }
  zv_polled_data_snap_jvl_create(dir);
  _procsums_create(dir);
  if (!zv_expose_upload_file(buffer)) return false;
  g_new_upload_files.fetch_add(1);
  return true;
}

bool DataSummary::_system_summary_create(const std::string& dir, const SystemSnapshot& snapshot,
                                         unsigned long now_ms) {
  const std::string path = dir + "s_sum.jvl";
  _jsonOutFile* out = zv_openJsonOutfile(path.c_str());
  if (!out) {
    zv_log(ZV_LOG_ERR, 0, "zv_openJsonOutfile(), %s", path.c_str());
    return false;
  }
  zv_jsonOutfileUseQuotes(out, 0);
  system.calc(snapshot, now_ms);
  system.report(out, zv_config.jvl);
  const bool complete = zv_close_json_complete(out, path.c_str());
  if (complete && system.count >= 2) return true;
  // A summary of fewer than two snapshots writes nothing: an empty main file
  // is no document.
  unlink(path.c_str());
  return false;
}

void DataSummary::_procsums_create(const std::string& dir) {
  std::vector<const ProcessSummary*> rows;
  rows.reserve(processes.table.size());
  for (auto& entry : processes.table) {
    entry.second.calculate_avg_vals();
    rows.push_back(&entry.second);
  }
  const std::string path = dir + "procsums";
  int64_t size = zv_procsums_write(path, rows, nullptr);
  if (size < 0) return;
  const int64_t budget =
      static_cast<int64_t>(zv_config.max_upload_size) - _other_files_size(dir) - kFormOverhead;
  if (size <= budget) return;

  // Too large for one upload: the busiest processes are kept, in table
  // order, the others left out (an upload refused as too large would lose
  // them all).
  std::vector<size_t> rank(rows.size());
  std::iota(rank.begin(), rank.end(), 0);
  std::stable_sort(rank.begin(), rank.end(), [&](size_t a, size_t b) {
    return rows[a]->cpu_rate() > rows[b]->cpu_rate();
  });
  size_t kept = rows.size();
  for (int attempt = 0; attempt < 16 && size > budget && kept > 0; ++attempt) {
    const double share = budget > 0 ? static_cast<double>(budget) / static_cast<double>(size) : 0.0;
    size_t fewer = static_cast<size_t>(static_cast<double>(kept) * share * 0.9);
    if (fewer >= kept) fewer = kept - 1;
    kept = fewer;
    std::vector<bool> keep(rows.size(), false);
    for (size_t i = 0; i < kept; ++i) keep[rank[i]] = true;
    size = zv_procsums_write(path, rows, &keep);
    if (size < 0) return;
  }
  zv_log(ZV_LOG_ERR, 0,
         "procsums of %s cut to %zu of %zu process summaries to stay within MaxUploadSize %d",
         dir.c_str(), kept, rows.size(), zv_config.max_upload_size);
}
