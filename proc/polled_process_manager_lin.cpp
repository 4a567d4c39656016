#include "proc/polled_process_manager_lin.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "abi/proc_start.h"
#include "base/logging.h"
#include "base/time_utils.h"
#include "config/config.h"
#include "config/filters.h"
#include "os/proc_info.h"

namespace {

uint64_t _page_size() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Takes a malloc'd text (may be null) into out; true when there was one.
bool _take(char* text, std::string* out) {
  if (!text) return false;
  *out = text;
  free(text);
  return true;
}

}  // namespace

// ---- TaskManager -------------------------------------------------------------------

TaskManager::TaskManager() {
  known_.max_load_factor(1.0f);
  known_.reserve(10);
}

void TaskManager::_list() {
  listed_ok_ = zv_os_list_pids(&listed_);
  // /proc lists its processes in ascending order; the lookups need it.
  if (!std::is_sorted(listed_.begin(), listed_.end())) std::sort(listed_.begin(), listed_.end());
}

void TaskManager::list() { _list(); }

void TaskManager::get_process_ids() {
  added_.clear();
  _list();
  if (!listed_ok_) {
    zv_log(ZV_LOG_ERR, 0, "Unable to open /proc directory for pid search");
    return;
  }
  for (uint32_t id : listed_) {
    if (known_.insert(id).second) added_.insert(id);
  }
}

std::unordered_set<uint32_t> TaskManager::get_change() {
  get_process_ids();
  return added_;
}

// ---- PolledProcessManager ----------------------------------------------------------

void PolledProcessManager::add_new_pids(ProcTree& tree, uint64_t now_ms) {
  const std::unordered_set<uint32_t> change = known_.get_change();
  listing_fresh_ = true;
  for (uint32_t pid : change) {
    const int ipid = static_cast<int>(pid);
    // One reading of the stat line gives the start time here and the parent
    // below.
    proc_stat stat{};
    const bool have_stat = zv_os_read_stat(ipid, 0, &stat) != 0;
    const uint64_t start_us = have_stat ? zv_os_get_proc_starttime(ipid, &stat) : 0;
    const uint64_t start_ms = start_us / 1000;
    if (start_ms == 0) {
      zv_log(ZV_LOG_INFO, 0, "invalid start time, pid %u", pid);
      continue;
    }
    // Start times are whole seconds: one within the second before now_ms (the
    // time the process tree was read) may be of a process that started after
    // the tree was read, whose record the library may have written since. It
    // is looked at again at the next period rather than reported twice.
    if (start_ms + kZvStartTimeResolutionMs >= now_ms) {
      zv_log(ZV_LOG_INFO, 0, "skip new nipd proc, %u", pid);
      known_.remove(pid);
      continue;
    }
    if (tree.contains(zv_proc_key(pid, start_us))) continue;  // intercepted
    char path[1024];
    if (!zv_os_get_proc_name(ipid, path, sizeof path)) {
      // A process whose path cannot be read now is looked at again next
      // time; a kernel thread never has one and stays known, unsampled.
      if (!stat.kernel_thread) known_.remove(pid);
      continue;
    }
    if (agent_utils::zv_check_exclude(path)) continue;

    images_[zv_proc_key(pid, start_us)] = stat.image_id;
    ProcessSnapshot& sample = samples_.emplace_back();
    sample.pid = pid;
    sample.create_time = start_us * 10;
    sample.name = path;
    sample.ppid = static_cast<uint64_t>(stat.ppid);
    const bool cmdline = _take(zv_os_get_process_cmdline(ipid), &sample.command_line);
    const bool user = _take(zv_os_get_process_user(ipid), &sample.user);
    if (!cmdline || !user) {
      zv_log(ZV_LOG_INFO, 0, "error: zv_os_get_process_cmdline(), %u, %s", pid, path);
      zv_log(ZV_LOG_INFO, 0, "failed to get init info for nipd proc, %u, %s", pid, path);
    }
  }
  zv_log(ZV_LOG_INFO, 0, "NIPD: end size %zu", samples_.size());
}

void PolledProcessManager::update_all(ProcTree& tree) {
  if (!listing_fresh_) known_.list();
  listing_fresh_ = false;
  const std::vector<uint32_t>& live = known_.listed();
  for (auto it = samples_.begin(); it != samples_.end();) {
    ProcessSnapshot& sample = *it;
    if (!sample.running) {
      ++it;
      continue;
    }
    const uint32_t pid = static_cast<uint32_t>(sample.pid);
    const uint64_t key = zv_proc_key(pid, sample.create_time / 10);
    if (tree.contains(key)) {
      zv_log(ZV_LOG_INFO, 0, "proc now in SHM, %u, %s", pid, sample.name.c_str());
      images_.erase(key);
      it = samples_.erase(it);
      continue;
    }
    // Gone from /proc: the process has exited. Its pid is forgotten, so
    // that the next process to get it is discovered.
    if (known_.listed_ok() && !std::binary_search(live.begin(), live.end(), pid)) {
      sample.running = false;
      if (sample.exit_time == 0) sample.exit_time = zv_time_since_win_epoch_100ns();
      known_.remove(pid);
    }
    ++it;
  }
  sockets_.sample(samples_, tree, known_);
}

void PolledProcessManager::refresh_all() {
  for (ProcessSnapshot& sample : samples_) {
    if (!sample.running) continue;
    const uint32_t pid = static_cast<uint32_t>(sample.pid);
    uint64_t& image = images_[zv_proc_key(pid, sample.create_time / 10)];
    if (zv_process_get_info(sample, &image) || !sample.running) known_.remove(pid);
  }
}

void PolledProcessManager::report_all(_jsonOutFile* file, bool old_format) {
  const DatafileFormatType format = old_format ? DATAFILE_FORMAT_OLD : DATAFILE_FORMAT_NEW;
  _each_sample([&](const ProcessSnapshot& sample) { sample.report(file, format); });
}

void PolledProcessManager::summarise_all(const std::function<void(const ProcessSnapshot&)>& fold) {
  _each_sample(fold);
}

void PolledProcessManager::_each_sample(const std::function<void(const ProcessSnapshot&)>& use) {
  refresh_all();
  sockets_.prepare();
  for (auto it = samples_.begin(); it != samples_.end();) {
    sockets_.add_sockets(*it);
    use(*it);
    it->transactions.clear();
    if (!it->running) {
      images_.erase(zv_proc_key(static_cast<uint32_t>(it->pid), it->create_time / 10));
      it = samples_.erase(it);
    } else {
      ++it;
    }
  }
  sockets_.clear();
}

// ---- One sample ----------------------------------------------------------------------

namespace {

// Whether a process of the pid could have started at start_us (µs since
// 1601) before the one that has the pid now, started at live_us: before
// it, after the boot, on a whole second (start times are computed so on
// both sides).
bool _earlier_process(uint64_t start_us, uint64_t live_us) {
  const uint64_t boot_us = zv_unix_to_1601_us(zv_os_boot_time());
  return start_us < live_us && start_us > boot_us && start_us % 1000000u == 0;
}

}  // namespace

bool zv_process_get_info(ProcessSnapshot& sample, uint64_t* image_id) {
  return zv_process_refresh(sample, !sample.is_nipd(), image_id) == ZvPidVerdict::kReused && sample.is_nipd();
}

ZvPidVerdict zv_process_refresh(ProcessSnapshot& sample, bool from_record, uint64_t* image_id) {
  const int pid = static_cast<int>(sample.pid);
  // The stat line holds the state and every figure below: a process whose
  // stat cannot be read has gone (a zombie still has one).
  proc_stat stat{};
  if (!zv_os_read_stat(pid, 0, &stat)) {
    sample.running = false;
    if (sample.exit_time == 0) sample.exit_time = zv_time_since_win_epoch_100ns();
    return ZvPidVerdict::kGone;
  }
  const uint64_t live_us = zv_os_get_proc_starttime(pid, &stat);
  if (live_us * 10 != sample.create_time) {
    if (from_record && !_earlier_process(sample.create_time / 10, live_us)) return ZvPidVerdict::kForeign;
    zv_log(ZV_LOG_INFO, 0, "pid reused, %u, %s", static_cast<unsigned>(pid), sample.name.c_str());
    // The sample keeps its own name and command line, not the new
    // process's. An intercepted process whose pid was reused is gone as
    // well: the figures of the stat line belong to the new process.
    sample.running = false;
    sample.exit_time = zv_time_since_win_epoch_100ns();
    return ZvPidVerdict::kReused;
  }
  sample.exit_time = 0;
  if (!image_id || *image_id != stat.image_id) {
    char path[1024];
    if (zv_os_get_proc_name(pid, path, sizeof path)) {
      if (image_id) *image_id = stat.image_id;
      if (sample.name != path) {
        sample.name = path;
        _take(zv_os_get_process_cmdline(pid), &sample.command_line);
      }
    }
  }
  sample.ppid = static_cast<uint64_t>(stat.ppid);
  uint64_t resident = stat.rss_pages;
  zv_os_get_proc_resident(pid, &resident);  // unchanged when unreadable
  sample.working_set = resident * _page_size();
  sample.page_fault_count = stat.major_faults;
  sample.minor_faults = stat.minor_faults;
  sample.user_time = stat.user_time_us;
  sample.kernel_time = stat.system_time_us;
  return ZvPidVerdict::kSame;
}

