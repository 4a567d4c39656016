#include "proc/polled_process_manager_lin.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "base/time_utils.h"
#include "config/config.h"
#include "config/filters.h"
#include "os/os.h"
#include "os/proc_info.h"
#include "util/fd.h"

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

void TaskManager::get_process_ids() {
  added_.clear();
  UniqueDir dir(opendir(zv_os_proc_root()));
  if (!dir) {
    zv_log(ZV_LOG_ERR, 0, "Unable to open /proc directory for pid search");
    return;
  }
  while (struct dirent* e = readdir(dir.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char* end = nullptr;
    const unsigned long id = strtoul(e->d_name, &end, 10);
    if (*end != '\0' || id > 0xFFFFFFFFul) continue;
    if (known_.insert(static_cast<uint32_t>(id)).second) added_.insert(static_cast<uint32_t>(id));
  }
}

std::unordered_set<uint32_t> TaskManager::get_change() {
  get_process_ids();
  return added_;
}

// ---- PolledProcessManager ----------------------------------------------------------

void PolledProcessManager::add_new_pids(ProcTree& tree, uint64_t now_ms) {
  for (uint32_t pid : known_.get_change()) {
    const int ipid = static_cast<int>(pid);
    proc_stat stat{};
    const uint64_t start_us = zv_os_get_proc_starttime(ipid, nullptr);
    const uint64_t start_ms = start_us / 1000;
    if (start_ms == 0) {
      zv_log(ZV_LOG_INFO, 0, "invalid start time, pid %u", pid);
      continue;
    }
    if (start_ms + 1 >= now_ms) {
      zv_log(ZV_LOG_INFO, 0, "skip new nipd proc, %u", pid);
      known_.remove(pid);
      continue;
    }
    if (tree.contains(zv_proc_key(pid, start_us))) continue;  // intercepted
    char path[1024];
    if (!zv_os_get_proc_name(ipid, path, sizeof path)) {
      known_.remove(pid);
      continue;
    }
    if (agent_utils::zv_check_exclude(path)) continue;

    ProcessSnapshot& sample = samples_.emplace_back();
    sample.pid = pid;
    sample.create_time = start_us * 10;
    sample.name = path;
    bool ok = true;
    if (zv_os_get_proc_stat(ipid, &stat)) {
      sample.ppid = static_cast<uint64_t>(stat.ppid);
      const bool cmdline = _take(zv_os_get_process_cmdline(ipid), &sample.command_line);
      const bool user = _take(zv_os_get_process_user(ipid), &sample.user);
      if (!cmdline || !user) {
        zv_log(ZV_LOG_INFO, 0, "error: zv_os_get_process_cmdline(), %u, %s", pid, path);
        ok = false;
      }
    } else {
      zv_log(ZV_LOG_INFO, 0, "error: zv_os_get_proc_stat(), %u, %s", pid, path);
      ok = false;
    }
    if (!ok) zv_log(ZV_LOG_INFO, 0, "failed to get init info for nipd proc, %u, %s", pid, path);
  }
  zv_log(ZV_LOG_INFO, 0, "NIPD: end size %zu", samples_.size());
}

void PolledProcessManager::update_all(ProcTree& tree) {
  for (auto it = samples_.begin(); it != samples_.end();) {
    ProcessSnapshot& sample = *it;
    if (!sample.running) {
      ++it;
      continue;
    }
    const uint32_t pid = static_cast<uint32_t>(sample.pid);
    if (tree.contains(zv_proc_key(pid, sample.create_time / 10))) {
      zv_log(ZV_LOG_INFO, 0, "proc now in SHM, %u, %s", pid, sample.name.c_str());
      it = samples_.erase(it);
      continue;
    }
    if (zv_process_get_info(sample)) known_.remove(pid);
    ++it;
  }
}

void PolledProcessManager::report_all(_jsonOutFile* file, bool old_format) {
  sockets_.prepare();
  const DatafileFormatType format = old_format ? DATAFILE_FORMAT_OLD : DATAFILE_FORMAT_NEW;
  for (auto it = samples_.begin(); it != samples_.end();) {
    sockets_.add_sockets(*it);
    it->report(file, format);
    it->transactions.clear();
    if (!it->running) {
      it = samples_.erase(it);
    } else {
      ++it;
    }
  }
  sockets_.clear();
}

void PolledProcessManager::summarise_all(const std::function<void(const ProcessSnapshot&)>& fold) {
  sockets_.prepare();
  for (auto it = samples_.begin(); it != samples_.end();) {
    sockets_.add_sockets(*it);
    fold(*it);
    it->transactions.clear();
    if (!it->running) {
      it = samples_.erase(it);
    } else {
      ++it;
    }
  }
  sockets_.clear();
}

// ---- One sample ----------------------------------------------------------------------

bool zv_process_get_info(ProcessSnapshot& sample) {
  const int pid = static_cast<int>(sample.pid);
  char path[1024];
  if (zv_os_get_proc_name(pid, path, sizeof path) && sample.name != path) {
    sample.name = path;
    _take(zv_os_get_process_cmdline(pid), &sample.command_line);
  }
  char state[ZV_OS_STATE_WORD_SIZE];
  char uid[ZV_OS_UID_LINE_SIZE];
  if (!zv_os_get_proc_state(pid, state, uid)) {
    sample.running = false;
    if (sample.exit_time == 0) sample.exit_time = zv_time_since_win_epoch_100ns();
    return false;
  }
  sample.exit_time = 0;
  proc_stat stat{};
  if (!zv_os_get_proc_stat(pid, &stat)) return false;
  if (zv_os_get_proc_starttime(pid, &stat) * 10 != sample.create_time) {
    zv_log(ZV_LOG_INFO, 0, "pid reused, %u, %s", static_cast<unsigned>(pid), sample.name.c_str());
    if (sample.is_nipd()) {
      sample.running = false;
      sample.exit_time = zv_time_since_win_epoch_100ns();
      return true;
    }
    // An intercepted process whose pid was reused: the figures below belong
    // to the new process, so the sample is marked gone instead.
    sample.running = false;
    sample.exit_time = zv_time_since_win_epoch_100ns();
    return false;
  }
  sample.ppid = static_cast<uint64_t>(stat.ppid);
  sample.working_set = stat.rss_pages * _page_size();
  sample.page_fault_count = stat.major_faults;
  sample.minor_faults = stat.minor_faults;
  sample.user_time = stat.user_time_us;
  sample.kernel_time = stat.system_time_us;
  return false;
}
