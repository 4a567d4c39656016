#include "proc/proc_tree.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/time_utils.h"
#include "config/config.h"
#include "config/filters.h"
#include "os/proc_info.h"
#include "proc/files_server.h"
#include "proc/polled_process_manager_lin.h"

namespace {

template <typename T>
T _at(const unsigned char* data, size_t off) {
  T value;
  memcpy(&value, data + off, sizeof value);
  return value;
}

// procCount of PROC data of len bytes, 0 when it is too short.
uint64_t _proc_count(const unsigned char* data, size_t len) {
  return len < kZvProcMinLen ? 0 : _at<uint64_t>(data, kZvProcTail + kZvTailProcCount);
}

// The text of a field of at most size bytes, cut at its first NUL.
std::string _text(const unsigned char* data, size_t off, size_t size) {
  const char* p = reinterpret_cast<const char*>(data + off);
  return std::string(p, strnlen(p, size));
}

// Login names by uid. Every process of a period would otherwise read the
// password database again; the names are kept for a minute, and at most
// kNamesKept of them (the uids come from the segment, so anything).
constexpr size_t kNamesKept = 64;
constexpr uint64_t kNamesKeptMs = 60000;

std::string _user_name(uint32_t uid) {
  struct Names {
    std::unordered_map<uint32_t, std::string> by_uid;
    uint64_t since_ms = 0;
  };
  thread_local Names names;
  const uint64_t now = zvi_time_monotonic_ms();
  if (now - names.since_ms >= kNamesKeptMs || names.by_uid.size() >= kNamesKept) {
    names.by_uid.clear();
    names.since_ms = now;
  }
  auto it = names.by_uid.find(uid);
  if (it != names.by_uid.end()) return it->second;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  std::string name = "unknown";
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) name = found->pw_name;
  names.by_uid.emplace(uid, name);
  return name;
}

// Lifetimes up to this many 100-ns units (80 s) are short.
constexpr uint64_t kShortLived = 800000000ULL;

const char* _type_name(uint64_t type) {
  switch (type) {
    case ZV_TLV_SOCKETS: return "SOCKETS";
    case ZV_TLV_FNAMES: return "FNAMES";
    case ZV_TLV_THREAD: return "THREAD";
    default: return "PROC";
  }
}

}  // namespace

// ---- ZvLocalRecord ----------------------------------------------------------------------

std::unique_ptr<ZvLocalRecord> ZvLocalRecord::take(const TlvSegment& seg, size_t off,
                                                   const _zv_tlv_type_struct& h,
                                                   ZvLocalBudget* budget) {
  if (!budget || !seg) return nullptr;
  // h.len was checked against the segment when h was read.
  const size_t len = static_cast<size_t>(h.len);
  const size_t cost = kZvTlvHeaderSize + kZvLocalRecordOverhead + len;
  if (len > seg.size() || budget->used > budget->limit || cost > budget->limit - budget->used) {
    zv_log(ZV_LOG_ERR, 60, "malloc() %u", static_cast<unsigned>(ENOMEM));
    return nullptr;
  }
  std::unique_ptr<ZvLocalRecord> copy(new (std::nothrow) ZvLocalRecord);
  unsigned char* data = copy ? static_cast<unsigned char*>(malloc(len ? len : 1)) : nullptr;
  if (!data) {
    zv_log(ZV_LOG_ERR, 60, "malloc() %u", static_cast<unsigned>(errno));
    return nullptr;
  }
  copy->data_ = data;
  if (!seg.copy_data(off, h, data, len)) return nullptr;  // frees the copy (budget not yet taken)
  copy->header_ = h;
  copy->budget_ = budget;
  copy->cost_ = cost;
  budget->used += cost;
  return copy;
}

ZvLocalRecord::~ZvLocalRecord() {
  free(data_);
  if (budget_) budget_->used -= cost_;
}

// ---- ProcTreeItem -----------------------------------------------------------------------

bool ProcTreeItem::populate(ProcessSnapshot& sample) {
  std::vector<unsigned char> copy;
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (local_proc_) {
    data = local_proc_->data();
    len = local_proc_->len();
  } else {
    _zv_tlv_type_struct h;
    if (!seg_ || !proc_ || !seg_->revalidate(proc_, ZV_TLV_PROC, pid_, stime_, kZvProcMinLen, &h)) {
      return false;
    }
    // One copy: the library goes on writing into the record meanwhile.
    copy.resize(static_cast<size_t>(h.len));
    if (!seg_->copy_data(proc_, h, copy.data(), copy.size())) return false;
    data = copy.data();
    len = copy.size();
  }
  if (len < kZvProcMinLen) return false;
  const size_t tail = kZvProcTail;
  const uint64_t flags = _at<uint64_t>(data, kZvProcFlags);
  sample.pid = static_cast<uint32_t>(_at<int32_t>(data, kZvProcPid));
  sample.ppid = static_cast<uint32_t>(_at<int32_t>(data, kZvProcPpid));
  sample.create_time = _at<uint64_t>(data, kZvProcStart) * 10;
  sample.exit_time = _at<uint64_t>(data, tail + kZvTailExitTime) * 10;
  sample.name = _text(data, kZvProcName, kZvProcNameSize);
  sample.command_line = _text(data, tail + kZvTailCmdline, len - tail - kZvTailCmdline);
  sample.user = _user_name(_at<uint32_t>(data, tail + kZvTailUid));
  sample.is_64bit = (flags & 0x10) == 0;
  sample.sock_read = _at<uint64_t>(data, kZvProcTioRead);
  sample.sock_write = _at<uint64_t>(data, kZvProcTioWrite);
  sample.sock_sends = _at<uint64_t>(data, kZvProcSendNum);
  sample.sock_recv = _at<uint64_t>(data, kZvProcRecvNum);
  sample.file_read = _at<uint64_t>(data, kZvProcFioRead);
  sample.file_write = _at<uint64_t>(data, kZvProcFioWrite);
  sample.lib_ver = zv_get_libver(data, len);
  sample.process_flags = flags;
  if (sample.exit_time != 0) {
    sample.running = false;
    sample.user_time = _at<uint64_t>(data, tail + kZvTailUserTime);
    sample.kernel_time = _at<uint64_t>(data, tail + kZvTailSysTime);
    sample.working_set = _at<uint64_t>(data, tail + kZvTailWorkingSet) *
                         static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    sample.page_fault_count = _at<uint64_t>(data, tail + kZvTailMajorFaults);
    sample.minor_faults = _at<uint64_t>(data, tail + kZvTailMinorFaults);
  }
  _harvest(sample, data, len);
  const uint64_t end = sample.exit_time ? sample.exit_time : zv_time_since_win_epoch_100ns();
  if (end - sample.create_time <= kShortLived) {
    const int mode = static_cast<int>(zv_config.aggregation_mode);
    if (mode == 0 || (mode == 2 && sample.transactions.empty())) sample.suppressed = true;
  }
  return true;
}

bool ProcTreeItem::_kept(size_t off, uint64_t type, size_t min_len, _zv_tlv_type_struct* h) {
  if (!seg_->revalidate(off, type, pid_, stime_, 0, h)) return false;  // no longer this process's
  if (h->len >= min_len) return true;
  zv_log(ZV_LOG_WARN, 60, "%s record of pid %d holds %llu bytes, shorter than its table",
         _type_name(type), pid_, static_cast<unsigned long long>(h->len));
  return false;
}

ProcTreeItem::Claim ProcTreeItem::_claim(size_t off, uint64_t type, size_t min_len,
                                         _zv_tlv_type_struct* h) {
  if (!seg_->claim(off, *h)) return Claim::kNone;
  // Claimed: the writer leaves the record alone from here on, so this read
  // serves the harvest, the free and the release.
  _zv_tlv_type_struct after;
  if (!_kept(off, type, min_len, &after)) {
    seg_->release_claim(off, *h);
    return Claim::kLost;
  }
  *h = after;
  return Claim::kTaken;
}

template <typename Harvest>
void ProcTreeItem::_harvest_claimed(ZvRecordSet& set, uint64_t type, size_t min_len,
                                    Harvest harvest) {
  for (auto it = set.shared.begin(); it != set.shared.end();) {
    const size_t off = *it;
    _zv_tlv_type_struct h;
    if (!_kept(off, type, min_len, &h)) {
      it = set.shared.erase(it);
      continue;
    }
    const Claim claim = _claim(off, type, min_len, &h);
    if (claim == Claim::kLost) {
      it = set.shared.erase(it);
      continue;
    }
    // The harvest runs whether or not the claim was had; h.len was checked
    // against the segment, so the harvest stays inside it.
    const bool empty = harvest(seg_->base() + off + kZvTlvHeaderSize, static_cast<size_t>(h.len), h.pid);
    if (claim == Claim::kTaken && empty) {
      seg_->free_record(off, h);
      it = set.shared.erase(it);
      continue;
    }
    if (claim == Claim::kTaken) seg_->release_claim(off, h);
    ++it;
  }
  // A local copy is the agent's own: as good as claimed.
  for (auto it = set.local.begin(); it != set.local.end();) {
    ZvLocalRecord& r = **it;
    if (r.len() < min_len) {
      zv_log(ZV_LOG_WARN, 60, "%s record of pid %d holds %llu bytes, shorter than its table",
             _type_name(type), pid_, static_cast<unsigned long long>(r.len()));
      it = set.local.erase(it);
      continue;
    }
    if (harvest(r.data(), r.len(), r.header().pid)) {
      it = set.local.erase(it);
      continue;
    }
    ++it;
  }
}

void ProcTreeItem::_harvest_threads(ProcessSnapshot& sample) {
  // Into the sample when the process passes ThreadInfo, else into a scratch
  // list; the records are handled the same either way.
  std::vector<ThreadSnapshot> scratch;
  const bool kept = agent_utils::zv_access_pass(sample.name.c_str(), zv_config.thread_info);
  std::vector<ThreadSnapshot>& target = kept ? sample.threads : scratch;
  uint64_t now_us = 0;
  // A thread is read once however many records name it: a writer that
  // repeats one record cannot multiply the reads of /proc.
  std::unordered_set<int32_t> seen;
  bool stack_read = false;
  uint64_t stack_size = 0;  // of the process: read once for all its threads
  // One thread from a private copy of the first kZvThreadMinLen bytes of
  // its record; true when the record goes.
  auto one = [&](const unsigned char* data, size_t len) {
    if (len < kZvThreadMinLen) {
      zv_log(ZV_LOG_WARN, 60, "THREAD record of pid %d holds %llu bytes: not reported", pid_,
             static_cast<unsigned long long>(len));
      return false;
    }
    const int32_t tid = _at<int32_t>(data, kZvThreadTid);
    const int32_t pid = _at<int32_t>(data, kZvThreadPid);
    // A thread id of 0 would read the process; a pid other than the
    // record's would read some other process's thread.
    if (tid <= 0 || pid != pid_) {
      zv_log(ZV_LOG_WARN, 60, "THREAD record of pid %d names thread %d of pid %d: not reported",
             pid_, tid, pid);
      return false;
    }
    if (!seen.insert(tid).second) {
      zv_log(ZV_LOG_WARN, 60, "THREAD records of pid %d name thread %d again: reported once", pid_, tid);
      return false;
    }
    ThreadSnapshot& thread = target.emplace_back();
    thread.tid = static_cast<uint32_t>(tid);
    thread.create_time = _at<uint64_t>(data, kZvThreadCreateTime);
    if (!sample.running) {
      thread.exit_time = sample.exit_time / 10;
      return thread.exit_time != 0;
    }
    proc_stat stat{};
    if (!zv_os_get_thread_stat(pid, tid, &stat)) {
      if (now_us == 0) now_us = zv_time_since_win_epoch_100ns() / 10;
      thread.exit_time = now_us;
      return true;
    }
    if (!stack_read) {
      zv_os_get_stack_size(pid, &stack_size);
      stack_read = true;
    }
    thread.stack_size = stack_size;
    thread.user_time = stat.user_time_us;
    thread.kernel_time = stat.system_time_us;
    return false;
  };
  for (auto it = threads_.shared.begin(); it != threads_.shared.end();) {
    const size_t off = *it;
    _zv_tlv_type_struct h;
    if (!seg_->revalidate(off, ZV_TLV_THREAD, pid_, stime_, 0, &h)) {
      it = threads_.shared.erase(it);  // no longer this process's
      continue;
    }
    unsigned char data[kZvThreadMinLen] = {};
    const size_t n = h.len < kZvThreadMinLen ? static_cast<size_t>(h.len) : kZvThreadMinLen;
    if (seg_->copy_data(off, h, data, n) && one(data, static_cast<size_t>(h.len))) {
      seg_->free_record(off, h);
      it = threads_.shared.erase(it);
      continue;
    }
    ++it;
  }
  for (auto it = threads_.local.begin(); it != threads_.local.end();) {
    if (one((*it)->data(), (*it)->len())) {
      it = threads_.local.erase(it);
      continue;
    }
    ++it;
  }
}

void ProcTreeItem::_harvest(ProcessSnapshot& sample, const unsigned char* proc, size_t proc_len) {
  // Sockets: into the sample when the process passes SocketInfo, else into
  // a scratch sample that is dropped; the entries are harvested either way.
  ProcessSnapshot scratch;
  scratch.running = sample.running;
  const bool sockets_kept = agent_utils::zv_access_pass(sample.name.c_str(), zv_config.socket_info);
  ProcessSnapshot& socket_target = sockets_kept ? sample : scratch;
  _harvest_claimed(sockets_, ZV_TLV_SOCKETS, kZvSocketsTableLen,
                   [&](unsigned char* data, size_t len, int32_t) {
                     return zv_harvest_socks(socket_target, data, len, proc, proc_len);
                   });
  _harvest_threads(sample);
  // File names: the sample's list when the process passes FileInfo, else a
  // scratch list; the file-monitor entries reach the sample either way.
  std::vector<FileSnapshot> scratch_files;
  const bool files_kept = agent_utils::zv_access_pass(sample.name.c_str(), zv_config.file_info);
  std::vector<FileSnapshot>& file_target = files_kept ? sample.files : scratch_files;
  _harvest_claimed(fnames_, ZV_TLV_FNAMES, kZvFnamesTableStart,
                   [&](unsigned char* data, size_t len, int32_t pid) {
                     return zv_harvest_filenames(file_target, data, len, true, pid);
                   });
  zv_populate_file_monitor(sample);
}

ZvRecordSet* ProcTreeItem::_set(uint64_t type) {
  switch (type) {
    case ZV_TLV_THREAD: return &threads_;
    case ZV_TLV_SOCKETS: return &sockets_;
    case ZV_TLV_EXTRA: return &extras_;
    case ZV_TLV_FNAMES: return &fnames_;
    default: return nullptr;
  }
}

void ProcTreeItem::add_tlv(size_t off, const _zv_tlv_type_struct& h) {
  if (!seg_) return;
  if (h.type != ZV_TLV_PROC && !_set(h.type)) return;
  pid_ = h.pid;
  stime_ = h.stime;
  std::unique_ptr<ZvLocalRecord> copy;
  if (local_) {
    // The process has gone: its records leave the segment as they come.
    copy = ZvLocalRecord::take(*seg_, off, h, budget_);
    if (copy && !seg_->free_record(off, h)) copy.reset();  // not ours to take after all
  }
  if (h.type == ZV_TLV_PROC) {
    _add_proc(off, h, std::move(copy));
    return;
  }
  ZvRecordSet* set = _set(h.type);
  if (copy) {
    set->local.push_back(std::move(copy));
  } else {
    set->shared.insert(off);
  }
}

void ProcTreeItem::_add_proc(size_t off, const _zv_tlv_type_struct& h,
                             std::unique_ptr<ZvLocalRecord> copy) {
  if (!copy && proc_ == off) {  // the kept record, seen again
    if (h.len >= kZvProcMinLen) {
      proc_count_ = _at<uint64_t>(seg_->base() + off + kZvTlvHeaderSize,
                                  kZvProcTail + kZvTailProcCount);
    }
    _check_exit(off, h);
    return;
  }
  const uint64_t count =
      copy ? _proc_count(copy->data(), copy->len())
           : (h.len >= kZvProcMinLen ? _at<uint64_t>(seg_->base() + off + kZvTlvHeaderSize,
                                                     kZvProcTail + kZvTailProcCount)
                                     : 0);
  if (has_proc()) {
    if (count < proc_count_) {
      if (!copy) seg_->free_record(off, h);
      return;  // a copy goes with copy
    }
    if (proc_) _free(proc_, ZV_TLV_PROC);
    proc_ = 0;
    local_proc_.reset();
  }
  if (copy) {
    local_proc_ = std::move(copy);
  } else {
    proc_ = off;
  }
  proc_count_ = count;
  _check_exit(off, h);
}

void ProcTreeItem::_check_exit(size_t off, const _zv_tlv_type_struct& h) {
  if (local_ || proc_ != off || h.len < kZvProcTail + kZvTailExitTime + 8) return;
  const uint64_t exit_time =
      _at<uint64_t>(seg_->base() + off + kZvTlvHeaderSize, kZvProcTail + kZvTailExitTime);
  if (exit_time == 0) return;
  char state[ZV_OS_STATE_WORD_SIZE];
  char uid[ZV_OS_UID_LINE_SIZE];
  if (zv_os_get_proc_state(pid_, state, uid)) return;  // still there (or its pid reused)
  make_all_local();
}

ProcTreeItem::Copy ProcTreeItem::_make_local(size_t off, uint64_t type,
                                             std::unique_ptr<ZvLocalRecord>* out) {
  _zv_tlv_type_struct h;
  if (!seg_->revalidate(off, type, pid_, stime_, 0, &h)) return Copy::kGone;
  *out = ZvLocalRecord::take(*seg_, off, h, budget_);
  if (!*out) return Copy::kKept;
  if (!seg_->free_record(off, h)) {  // changed under the copy: not ours
    out->reset();
    return Copy::kGone;
  }
  return Copy::kCopied;
}

void ProcTreeItem::make_all_local() {
  local_ = true;
  if (!seg_) return;
  if (proc_) {
    std::unique_ptr<ZvLocalRecord> copy;
    switch (_make_local(proc_, ZV_TLV_PROC, &copy)) {
      case Copy::kGone: proc_ = 0; break;
      case Copy::kKept: break;
      case Copy::kCopied:
        local_proc_ = std::move(copy);
        proc_ = 0;
        break;
    }
  }
  const uint64_t types[] = {ZV_TLV_THREAD, ZV_TLV_SOCKETS, ZV_TLV_EXTRA, ZV_TLV_FNAMES};
  for (uint64_t type : types) {
    ZvRecordSet& set = *_set(type);
    for (auto it = set.shared.begin(); it != set.shared.end();) {
      std::unique_ptr<ZvLocalRecord> copy;
      const Copy result = _make_local(*it, type, &copy);
      if (result == Copy::kKept) {
        ++it;
        continue;
      }
      if (result == Copy::kCopied) set.local.push_back(std::move(copy));
      it = set.shared.erase(it);
    }
  }
}

void ProcTreeItem::_free(size_t off, uint64_t type) {
  // A record kept from an earlier walk may have been freed and taken by
  // another process since: only a record still of this process is freed.
  _zv_tlv_type_struct h;
  if (seg_->revalidate(off, type, pid_, stime_, 0, &h)) seg_->free_record(off, h);
}

void ProcTreeItem::cleanup_shm() {
  if (seg_) {
    for (size_t off : threads_.shared) _free(off, ZV_TLV_THREAD);
    for (size_t off : sockets_.shared) _free(off, ZV_TLV_SOCKETS);
    for (size_t off : extras_.shared) _free(off, ZV_TLV_EXTRA);
    for (size_t off : fnames_.shared) _free(off, ZV_TLV_FNAMES);
    if (proc_) _free(proc_, ZV_TLV_PROC);
  }
  threads_.clear();
  sockets_.clear();
  extras_.clear();
  fnames_.clear();
  proc_ = 0;
  local_proc_.reset();
  proc_count_ = 0;
}

bool ProcTreeItem::is_orphan() {
  if (has_proc()) return false;
  const uint8_t before = orphan_checks_++;
  if (before == 0 || before == 255) return false;
  cleanup_shm();
  return true;
}

// ---- ProcTree ------------------------------------------------------------------------------

ProcTree::ProcTree(TlvSegment* seg) : seg_(seg) {
  items_.max_load_factor(1.0f);
  items_.reserve(10);
}

TlvSegment& ProcTree::_seg() const { return seg_ ? *seg_ : zv_tlv_segment(); }

ProcTreeItem* ProcTree::find(uint64_t key) {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second;
}

void ProcTree::build() {
  TlvSegment& seg = _seg();
  const uint64_t start = zvi_time_monotonic_ms();
  if (seg) {
    // A whole segment of records that all went at once fits, with the
    // copies' own overhead; nothing a writer does makes them hold more.
    budget_.limit = 2 * seg.size();
    // Each header is read once: the walk's own read is the one add_tlv uses.
    _zv_tlv_type_struct h;
    for (size_t off = seg.walk_first(&h); off; off = seg.walk_next(off, h, &h)) {
      if (h.type != ZV_TLV_FNAMES && h.type != ZV_TLV_SOCKETS && h.type != ZV_TLV_PROC &&
          h.type != ZV_TLV_THREAD && h.type != ZV_TLV_EXTRA) {
        continue;
      }
      const uint64_t key = zv_proc_key(static_cast<uint32_t>(h.pid), h.stime);
      auto it = items_.try_emplace(key, &seg, &budget_).first;
      it->second.add_tlv(off, h);
    }
  }
  zv_log(ZV_LOG_INFO, 0, "ProcTree count, %u", static_cast<unsigned>(items_.size()));
  if (zv_log_level_get() > 3) {
    zv_log(ZV_LOG_INFO, 0, "Timed [%s] [%llu] ms", "build",
           static_cast<unsigned long long>(zvi_time_monotonic_ms() - start));
  }
}

namespace {

// A PROC record whose start time the running process of its pid cannot
// have had comes from a broken or hostile writer (the records of a process
// that really runs keep its start time): not reported, its records left
// alone, logged at most once a minute.
void _foreign(const ProcessSnapshot& sample) {
  static uint64_t logged_ms = 0;
  const uint64_t now = zvi_time_monotonic_ms();
  if (logged_ms != 0 && now - logged_ms < 60000) return;
  logged_ms = now == 0 ? 1 : now;
  proc_stat stat{};
  const uint64_t live = zv_os_read_stat(static_cast<int>(sample.pid), 0, &stat)
                            ? zv_os_get_proc_starttime(static_cast<int>(sample.pid), &stat)
                            : 0;
  zv_log(ZV_LOG_WARN, 0,
         "PROC record of pid %llu, %s, gives the start time %llu, which the running process of that pid "
         "cannot have (it started at %llu): not reported, its records left alone",
         static_cast<unsigned long long>(sample.pid), sample.name.c_str(),
         static_cast<unsigned long long>(sample.create_time / 10), static_cast<unsigned long long>(live));
}

}  // namespace

void zv_proc_tree_samples(ProcTree& tree, const std::function<void(ProcessSnapshot&, bool hidden)>& fn) {
  zv_monitor_output_start();
  auto& items = tree.items();
  for (auto it = items.begin(); it != items.end();) {
    ProcTreeItem& item = it->second;
    if (item.is_orphan()) {
      it = items.erase(it);
      continue;
    }
    if (!item.has_proc()) {
      ++it;
      continue;
    }
    ProcessSnapshot sample;
    if (!item.populate(sample)) {
      // The record no longer holds what it held: the process's records go.
      item.cleanup_shm();
      it = items.erase(it);
      continue;
    }
    if (zv_process_refresh(sample, true) == ZvPidVerdict::kForeign) {
      _foreign(sample);
      ++it;
      continue;
    }
    const bool hidden = sample.suppressed || agent_utils::zv_check_exclude(sample.name.c_str()) ||
                        (zv_config.global_zone_only && !zv_os_proc_in_global_zone(static_cast<int>(sample.pid)));
    fn(sample, hidden);
    if (!sample.running) {
      item.cleanup_shm();
      it = items.erase(it);
    } else {
      ++it;
    }
  }
}
