// The data collector: the worker that the agent's thread executor runs. Every
// collection period it writes one data directory (a hidden directory in the
// data directory, published for upload when complete); between collections
// it keeps the process information up to date.
//
//   zv_data_collector_start();   // collector loop, main thread
//   ...
//   zv_data_collector_stop();    // reload or exit, main thread
//
// Collections fall on wall-clock multiples of CollectPeriod (:00, :20, :40
// with 20 s); a step that overruns a boundary is not made up. Everything of a
// DataCollectorThread runs on the executor's worker thread; it reads
// zv_config without a lock (a load that changes what it reads stops it
// first, through zv_data_collector_pause) and adds to g_new_upload_files
// (atomic).
#ifndef BRIVEX_DATA_DATA_COLLECTOR_THREAD_H
#define BRIVEX_DATA_DATA_COLLECTOR_THREAD_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/thread_executor.h"
#include "data/data_summary.h"
#include "output/json_out.h"
#include "output/snapshots.h"
#include "proc/polled_process_manager_lin.h"
#include "proc/proc_tree.h"

class DataCollectorThread : public Thread {
 public:
  // Writes and publishes a system information file, then sets the first
  // collection to the next aligned boundary and the first process update to
  // now. The process tree reads segment, or with null the attached record
  // segment.
  explicit DataCollectorThread(TlvSegment* segment = nullptr);
  // Deletes the unfinished hidden data directories of the data directory
  // (never a hidden file that another producer is writing).
  ~DataCollectorThread() override;

  DataCollectorThread(const DataCollectorThread&) = delete;
  DataCollectorThread& operator=(const DataCollectorThread&) = delete;

  // One cycle: run_step(), then wait for what it answered (zv_thread_wait_ms:
  // a stop of the executor ends the wait at once).
  void run_once() override;

  // One cycle without the sleep: a collection when its deadline has come,
  // else a process update when that one has, else nothing. Answers the
  // milliseconds until the earlier deadline (0 when it has passed).
  uint64_t run_step();

  // Deadlines, monotonic milliseconds.
  uint64_t next_collect_ms() const { return next_collect_ms_; }
  uint64_t next_update_ms() const { return next_update_ms_; }

  // One collection step without summaries: when the disk budget allows,
  // writes a hidden data directory for now and publishes it. Answers whether
  // a directory was published.
  bool _create_data_snapshot();

  // One file each into dir (a path ending in "/"). A file that cannot be
  // opened, or whose writing fails, is logged and left out; the others are
  // still written.
  void _data_file_create(const std::string& dir);         // "datafile.json" -> ".gz"
  void _system_snap_jvl_create(const std::string& dir);   // "s_snap.jvl"
  void _process_snap_jvl_create(const std::string& dir);  // "processes" -> ".gz"

  // Writes every reportable process into the array open in file.
  void _processes_report(_jsonOutFile* file, DatafileFormatType format);

  // The processes known through the record segment, and those known
  // without the intercept library.
  ProcTree& tree() { return tree_; }
  PolledProcessManager& manager() { return manager_; }
  // The summary-period state (used when SummaryPeriod is set).
  DataSummary& summary() { return summary_; }

 private:
  PolledProcessManager manager_;
  ProcTree tree_;
  DataSummary summary_;
  uint64_t next_collect_ms_ = 0;
  uint64_t next_update_ms_ = 0;
};

// The factory of the data collector thread's worker: a fresh
// DataCollectorThread for every start and restart of the executor.
class DataCollectorThreadFactory : public ThreadFactory {
 public:
  ~DataCollectorThreadFactory() override;
  std::unique_ptr<Thread> instantiate() override;
};

// Writes D/.brivex-<zv_time_fname_string>/ for now into buffer (D the data
// directory). False when it does not fit (the name is cut).
bool zv_data_file_path_compose(char* buffer, size_t size);

// Composes that name into buffer and creates the directory (0775). False
// when it cannot be created or its name would have to be cut (logged).
bool zv_build_data_file_path(char* buffer, size_t size);

// Writes "polled_data" and "jmx_data" into dir, each only when there are
// results of its kind, compressed when CompressPolledData is set.
void zv_polled_data_snap_jvl_create(const std::string& dir);

// The process-wide executor of the data collector (built on first use with
// a DataCollectorThreadFactory, never destroyed: stop it before exit).
ThreadExecutor& zv_data_collector_executor();

// Starts and stops the data collector through that executor (main thread).
// Stopping wakes the worker from its wait and waits only for a step in
// progress (a collection or a process update), never for a deadline.
void zv_data_collector_start();
void zv_data_collector_stop();

// Stops the data collector and answers whether it was running: the pause
// hook of the configuration (zv_config_set_reader_hooks), with
// zv_data_collector_start as its resume.
bool zv_data_collector_pause();

#endif  // BRIVEX_DATA_DATA_COLLECTOR_THREAD_H
