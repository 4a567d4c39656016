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
// process shows up in the process tree. Every NIPD period tells which
// processes have gone (from the listing of /proc that finds the new ones);
// the figures, which only a report or a summary shows, are read once per
// report (report_all) or summary collection (summarise_all). A pid
// whose start time changed is another process: the old sample is reported
// once more as exited and the new process is discovered at the next period;
// so is a new process that gets the pid of one that exited.
//
// Threads: everything runs on the data collector thread.
#ifndef BRIVEX_PROC_POLLED_PROCESS_MANAGER_LIN_H
#define BRIVEX_PROC_POLLED_PROCESS_MANAGER_LIN_H

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "output/json_out.h"
#include "output/snapshots.h"
#include "proc/proc_tree.h"
#include "proc/socket_manager_lin.h"

// The process ids seen in /proc (zv_os_list_pids). Ids are forgotten only on
// request, never because a process vanished.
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
  // Lists /proc again without adding anything (nothing logged).
  void list();
  // The ids of the last listing, ascending; empty when it failed.
  const std::vector<uint32_t>& listed() const { return listed_; }
  // Whether the last listing could read /proc.
  bool listed_ok() const { return listed_ok_; }

 private:
  void _list();

  std::unordered_set<uint32_t> known_;
  std::unordered_set<uint32_t> added_;
  std::vector<uint32_t> listed_;
  bool listed_ok_ = false;
};

// The resolution of process start times (whole seconds since the boot time).
inline constexpr uint64_t kZvStartTimeResolutionMs = 1000;

class PolledProcessManager {
 public:
  // Samples the processes that appeared since the last call (now_ms: wall
  // milliseconds since 1601): not the ones started within the last
  // millisecond (seen again next time), not those of the tree, not excluded
  // ones (zv_check_exclude of the executable path; they stay known and are
  // never considered again until their pid is forgotten), not kernel
  // threads (known, never sampled), not processes whose executable cannot
  // be read (seen again next time).
  void add_new_pids(ProcTree& tree, uint64_t now_ms);
  // Every NIPD period: drops the samples whose process is now in the tree
  // ("proc now in SHM"), and marks exited (ExitTime now) the running
  // samples whose pid is missing from /proc (the listing of add_new_pids
  // when it ran since the last call, else a new one), forgetting their
  // pids so that a later process with that pid is discovered.
  void update_all(ProcTree& tree);
  // Reads the figures of every running sample (zv_process_get_info, with
  // the program it ran at the last reading, so that the executable's path
  // is read again only after an exec); a sample whose process has gone or
  // whose pid was reused is marked exited and its pid forgotten. The report
  // and the summary do this first.
  void refresh_all();
  // Writes every sample into the array open in file (old layout when
  // old_format), after refresh_all, then drops those no longer running.
  void report_all(_jsonOutFile* file, bool old_format);
  // The same walk for a summary: after refresh_all, fold(sample) for every
  // sample in order, then drops those no longer running.
  void summarise_all(const std::function<void(const ProcessSnapshot&)>& fold);

  const std::list<ProcessSnapshot>& samples() const { return samples_; }
  TaskManager& known_pids() { return known_; }
  PolledSocketManager& sockets() { return sockets_; }

 private:
  // refresh_all, then use(sample) for every sample in order; the samples
  // no longer running go after their use.
  void _each_sample(const std::function<void(const ProcessSnapshot&)>& use);

  std::list<ProcessSnapshot> samples_;
  // The program of each sample at its last reading, by process key.
  std::unordered_map<uint64_t, uint64_t> images_;
  TaskManager known_;
  bool listing_fresh_ = false;  // add_new_pids listed /proc since update_all
  PolledSocketManager sockets_;
};

// What /proc says of the process a sample names, by the start time of the
// process that now has its pid.
enum class ZvPidVerdict {
  kSame,     // the sample's process: its figures were read
  kGone,     // no process has the pid any more
  kReused,   // a later process has the pid: the sample's own has gone
  kForeign,  // the sample's start time, taken from a record, is one the
             // pid's process cannot have had: it started after it, at or
             // before the boot, or not on a whole second as every start time
             // is. A broken or hostile writer of the segment; the sample is
             // left as it was.
};

// Refreshes one sample from procfs: its stat line, its resident size
// (statm, which adds up the counters that the stat line reads quickly) and
// the executable's path, whose change (an exec) also renews the command
// line. A process that has gone is marked not running (ExitTime now, once).
// A pid that now belongs to a later process (its start time changed, both
// computed the same way, abi/proc_start.h) is marked exited, keeping the
// sample's own name and command line.
//
// image_id, when given, is the caller's record of the program that the
// sample ran at the last reading (proc_stat::image_id): the path is then
// read only when the stat line shows another program, and the record
// follows. Without it the path is read at every call.
//
// from_record: the sample's start time comes from a record of the segment
// (a sample of the process tree), so it may be foreign; otherwise it is the
// one /proc gave, and a change is a reused pid.
ZvPidVerdict zv_process_refresh(ProcessSnapshot& sample, bool from_record, uint64_t* image_id = nullptr);

// zv_process_refresh, with the start time from a record for an intercepted
// sample (LibVer not 0); true only for a reused pid of a non-intercepted one.
bool zv_process_get_info(ProcessSnapshot& sample, uint64_t* image_id = nullptr);

#endif  // BRIVEX_PROC_POLLED_PROCESS_MANAGER_LIN_H
