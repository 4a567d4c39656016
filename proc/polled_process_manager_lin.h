// Processes that the intercept library does not reach, sampled from the
// operating system alone (non-intercepted process data, "NIPD").
//
//   PolledProcessManager manager;
//   manager.add_new_pids(tree, zv_time_systime_ms());   // every NIPD period
//   manager.update_all(tree);
//   manager.report_all(file, true);                      // every collection
//
// One ProcessSnapshot per non-intercepted process, in order of discovery; a
// sample is dropped after the report that follows its exit, or as soon as its
// process shows up in the process tree. A pid whose start time changed is
// another process: the old sample is reported once more as exited and the
// new process is discovered at the next period.
//
// Threads: everything runs on the data collector thread.
#ifndef BRIVEX_PROC_POLLED_PROCESS_MANAGER_LIN_H
#define BRIVEX_PROC_POLLED_PROCESS_MANAGER_LIN_H

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_set>

#include "output/json_out.h"
#include "output/snapshots.h"
#include "proc/proc_tree.h"

// The process ids seen in /proc (under zv_os_proc_root()). Ids are
// forgotten only on request, never because a process vanished.
class TaskManager {
 public:
  TaskManager();
  bool find(uint32_t pid) const { return known_.count(pid) != 0; }
  // Forgets pid; true when it was known.
  bool remove(uint32_t pid) { return known_.erase(pid) != 0; }
  const std::unordered_set<uint32_t>& get_all() const { return known_; }
  // Adds the id of every entry of /proc whose name starts with a digit; the
  // ids that were not known before are kept for get_change. Logs "Unable to
  // open /proc directory for pid search" (error) when /proc cannot be read.
  void get_process_ids();
  // Scans /proc (get_process_ids) and answers the ids that scan added.
  std::unordered_set<uint32_t> get_change();

 private:
  std::unordered_set<uint32_t> known_;
  std::unordered_set<uint32_t> added_;
};

// The sockets of non-intercepted processes: nothing on this platform.
class PolledSocketManager {
 public:
  void prepare() {}
  void add_sockets(ProcessSnapshot&) {}
  void clear() {}
};

class PolledProcessManager {
 public:
  // Samples the processes that appeared since the last call (now_ms: wall
  // milliseconds since 1601): not the ones started within the last
  // millisecond (seen again next time), not those of the tree, not excluded
  // ones (zv_check_exclude of the executable path; they stay known and are
  // never considered again until their pid is forgotten).
  void add_new_pids(ProcTree& tree, uint64_t now_ms);
  // Refreshes every running sample (zv_process_get_info); drops the samples
  // whose process is now in the tree ("proc now in SHM"), and forgets the
  // pid of a sample whose pid was reused.
  void update_all(ProcTree& tree);
  // Writes every sample into the array open in file (old layout when
  // old_format), then drops those no longer running.
  void report_all(_jsonOutFile* file, bool old_format);
  // The same walk for a summary: fold(sample) for every sample in order,
  // then drops those no longer running.
  void summarise_all(const std::function<void(const ProcessSnapshot&)>& fold);

  const std::list<ProcessSnapshot>& samples() const { return samples_; }
  TaskManager& known_pids() { return known_; }

 private:
  std::list<ProcessSnapshot> samples_;
  TaskManager known_;
  PolledSocketManager sockets_;
};

// Refreshes one sample from procfs. A process that has gone is marked not
// running (ExitTime now, once). Answers true only when the pid now belongs
// to another process (its start time changed) and the sample is a
// non-intercepted one, which is then marked exited.
bool zv_process_get_info(ProcessSnapshot& sample);

#endif  // BRIVEX_PROC_POLLED_PROCESS_MANAGER_LIN_H
