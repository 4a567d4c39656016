// The data summary: with a summary period configured (SummaryPeriod), the
// data collector thread calls DataSummary::run once per collection period
// instead of writing a data directory. The system snapshots fold into a
// SystemSummary, every reportable process into a ProcessSummary; at each
// boundary of the summary period (a wall-clock multiple of it) one data
// directory is written ("s_sum.jvl", "procsums.gz", "polled_data",
// "jmx_data"), published, and the next period starts from the same
// snapshot.
//
//   DataSummary summary;                       // member of the worker
//   summary.run(now_ms, tree, manager);        // every collection period
//
// The first run after start (or after summaries were switched on) only
// initialises. A directory whose system summary could not be written is not
// published (it is removed, and the polled results stay with the scheduler
// for the next period); a "procsums" that would make the upload larger than
// MaxUploadSize is written again with the busiest processes only (logged).
// A wall-clock step moves the boundary to the next wall-clock multiple of
// the period (logged) instead of ending a period off the minute.
// Runs on the data collector thread only.
#ifndef BRIVEX_DATA_DATA_SUMMARY_H
#define BRIVEX_DATA_DATA_SUMMARY_H

#include <cstdint>
#include <functional>
#include <string>

#include "data/process_summary.h"
#include "data/system_summary.h"
#include "output/snapshots.h"
#include "proc/polled_process_manager_lin.h"
#include "proc/proc_tree.h"

// How far (ms) the boundary may lie from a wall-clock multiple of the period
// before it counts as a step of the wall clock.
inline constexpr uint64_t kZvSummaryStepToleranceMs = 2000;

class DataSummary {
 public:
  DataSummary();

  // One collection period; now_ms is the monotonic time at which the
  // collection cycle started.
  void run(unsigned long now_ms, ProcTree& tree, PolledProcessManager& manager);

  // Whether the period's work is to be done (the configured period taken
  // over; the first run initialises and answers false).
  bool _handle_config_change(unsigned long now_ms);
  // next_summary_ms <- the next aligned boundary, or 0 without a period.
  void _next_summary_update();
  // A boundary that no longer lies on a wall-clock multiple of the period
  // (the wall clock stepped) moves to the next one; logged. Answers whether
  // it moved.
  bool _realign();

  // Writes the summary directory of the period that ends with snapshot and
  // publishes it; false when nothing was published.
  bool _write_directory(const SystemSnapshot& snapshot, unsigned long now_ms);

  uint32_t summary_period_ms = 0;
  uint64_t next_summary_ms = 0;
  SystemSummary system;
  ProcessSummaryMap processes;

  // Where system snapshots come from (zv_system_snapshot_collect; tests and
  // benchmarks put their own).
  std::function<void(SystemSnapshot&)> collect;

 private:
  bool _system_summary_create(const std::string& dir, const SystemSnapshot& snapshot,
                              unsigned long now_ms);
  void _procsums_create(const std::string& dir);
};

// Writes the process summaries of map (each reported one, in table order,
// where keep is null or keep[i] is set for the i-th) into path as one array,
// and compresses it to path + ".gz". Answers the compressed size, or -1
// when the file could not be written.
int64_t zv_procsums_write(const std::string& path, const std::vector<const ProcessSummary*>& rows,
                          const std::vector<bool>* keep);

#endif  // BRIVEX_DATA_DATA_SUMMARY_H
