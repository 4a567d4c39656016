#include "proc/proc_tree.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/time_utils.h"
#include "config/config.h"
#include "config/filters.h"
#include "proc/files_server.h"

namespace {

// procCount of the PROC record at off, 0 when its data is too short.
uint64_t _proc_count(const TlvSegment& seg, size_t off, const _zv_tlv_type_struct& h) {
  if (h.len < kZvProcMinLen) return 0;
  uint64_t value = 0;
  memcpy(&value, seg.base() + off + kZvTlvHeaderSize + kZvProcTail + kZvTailProcCount, sizeof value);
  return value;
}

template <typename T>
T _at(const std::vector<unsigned char>& data, size_t off) {
  T value;
  memcpy(&value, data.data() + off, sizeof value);
  return value;
}

// The text of a field of at most size bytes, cut at its first NUL.
std::string _text(const std::vector<unsigned char>& data, size_t off, size_t size) {
  const char* p = reinterpret_cast<const char*>(data.data() + off);
  return std::string(p, strnlen(p, size));
}

std::string _user_name(uint32_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return "unknown";
}

// Lifetimes up to this many 100-ns units (80 s) are short.
constexpr uint64_t kShortLived = 800000000ULL;

}  // namespace

bool ProcTreeItem::populate(ProcessSnapshot& sample) {
  _zv_tlv_type_struct h;
  if (!seg_ || !proc_ || !seg_->revalidate(proc_, ZV_TLV_PROC, pid_, stime_, kZvProcMinLen, &h)) {
    return false;
  }
  // One copy: the library goes on writing into the record meanwhile.
  std::vector<unsigned char> data(seg_->base() + proc_ + kZvTlvHeaderSize,
                                  seg_->base() + proc_ + kZvTlvHeaderSize + h.len);
  const size_t tail = kZvProcTail;
  const uint64_t flags = _at<uint64_t>(data, kZvProcFlags);
  sample.pid = static_cast<uint32_t>(_at<int32_t>(data, kZvProcPid));
  sample.ppid = static_cast<uint32_t>(_at<int32_t>(data, kZvProcPpid));
  sample.create_time = _at<uint64_t>(data, kZvProcStart) * 10;
  sample.exit_time = _at<uint64_t>(data, tail + kZvTailExitTime) * 10;
  sample.name = _text(data, kZvProcName, kZvProcNameSize);
  sample.command_line = _text(data, tail + kZvTailCmdline, data.size() - tail - kZvTailCmdline);
  sample.user = _user_name(_at<uint32_t>(data, tail + kZvTailUid));
  sample.is_64bit = (flags & 0x10) == 0;
  sample.sock_read = _at<uint64_t>(data, kZvProcTioRead);
  sample.sock_write = _at<uint64_t>(data, kZvProcTioWrite);
  sample.sock_sends = _at<uint64_t>(data, kZvProcSendNum);
  sample.sock_recv = _at<uint64_t>(data, kZvProcRecvNum);
  sample.file_read = _at<uint64_t>(data, kZvProcFioRead);
  sample.file_write = _at<uint64_t>(data, kZvProcFioWrite);
  sample.lib_ver = zv_get_libver(data.data(), data.size());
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
  _harvest(sample, data);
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
         type == ZV_TLV_SOCKETS ? "SOCKETS" : "FNAMES", pid_, static_cast<unsigned long long>(h->len));
  return false;
}

void ProcTreeItem::_harvest(ProcessSnapshot& sample, const std::vector<unsigned char>& proc) {
  // Sockets: into the sample when the process passes SocketInfo, else into
  // a scratch sample that is dropped; the entries are harvested either way.
  ProcessSnapshot scratch;
  scratch.running = sample.running;
  const bool sockets_kept = agent_utils::zv_access_pass(sample.name.c_str(), zv_config.socket_info);
  ProcessSnapshot& socket_target = sockets_kept ? sample : scratch;
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    const size_t off = *it;
    _zv_tlv_type_struct h;
    if (!_kept(off, ZV_TLV_SOCKETS, kZvSocketsTableLen, &h)) {
      it = sockets_.erase(it);
      continue;
    }
    const bool claimed = seg_->claim(off);
    const bool empty = zv_harvest_socks(socket_target, seg_->base() + off + kZvTlvHeaderSize,
                                        static_cast<size_t>(h.len), proc.data(), proc.size());
    if (claimed && empty) {
      seg_->free_record(off);
      it = sockets_.erase(it);
      continue;
    }
    if (claimed) seg_->release_claim(off);
    ++it;
  }
  // File names: the sample's list when the process passes FileInfo, else a
  // scratch list; the file-monitor entries reach the sample either way.
  std::vector<FileSnapshot> scratch_files;
  const bool files_kept = agent_utils::zv_access_pass(sample.name.c_str(), zv_config.file_info);
  std::vector<FileSnapshot>& file_target = files_kept ? sample.files : scratch_files;
  for (auto it = fnames_.begin(); it != fnames_.end();) {
    const size_t off = *it;
    _zv_tlv_type_struct h;
    if (!_kept(off, ZV_TLV_FNAMES, kZvFnamesTableStart, &h)) {
      it = fnames_.erase(it);
      continue;
    }
    const bool claimed = seg_->claim(off);
    const bool empty = zv_harvest_filenames(file_target, seg_->base() + off + kZvTlvHeaderSize,
                                            static_cast<size_t>(h.len), true, h.pid);
    if (claimed && empty) {
      seg_->free_record(off);
      it = fnames_.erase(it);
      continue;
    }
    if (claimed) seg_->release_claim(off);
    ++it;
  }
  zv_populate_file_monitor(sample);
}

void ProcTreeItem::add_tlv(size_t off, const _zv_tlv_type_struct& h) {
  if (!seg_) return;
  pid_ = h.pid;
  stime_ = h.stime;
  switch (h.type) {
    case ZV_TLV_PROC: {
      if (proc_ == off) {
        proc_count_ = _proc_count(*seg_, off, h);
        return;
      }
      const uint64_t count = _proc_count(*seg_, off, h);
      if (proc_ != 0) {
        if (count < proc_count_) {
          seg_->free_record(off);
          return;
        }
        _free(proc_, ZV_TLV_PROC);
      }
      proc_ = off;
      proc_count_ = count;
      return;
    }
    case ZV_TLV_THREAD: threads_.insert(off); return;
    case ZV_TLV_SOCKETS: sockets_.insert(off); return;
    case ZV_TLV_EXTRA: extras_.insert(off); return;
    case ZV_TLV_FNAMES: fnames_.insert(off); return;
    default: return;
  }
}

void ProcTreeItem::_free(size_t off, uint64_t type) {
  // A record kept from an earlier walk may have been freed and taken by
  // another process since: only a record still of this process is freed.
  _zv_tlv_type_struct h;
  if (seg_->revalidate(off, type, pid_, stime_, 0, &h)) seg_->free_record(off);
}

void ProcTreeItem::cleanup_shm() {
  if (seg_) {
    for (size_t off : threads_) _free(off, ZV_TLV_THREAD);
    for (size_t off : sockets_) _free(off, ZV_TLV_SOCKETS);
    for (size_t off : extras_) _free(off, ZV_TLV_EXTRA);
    for (size_t off : fnames_) _free(off, ZV_TLV_FNAMES);
    if (proc_) _free(proc_, ZV_TLV_PROC);
  }
  threads_.clear();
  sockets_.clear();
  extras_.clear();
  fnames_.clear();
  proc_ = 0;
  proc_count_ = 0;
}

bool ProcTreeItem::is_orphan() {
  if (proc_ != 0) return false;
  const uint8_t before = orphan_checks_++;
  if (before == 0 || before == 255) return false;
  cleanup_shm();
  return true;
}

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
    for (size_t off = seg.next(0); off; off = seg.next(off)) {
      _zv_tlv_type_struct h;
      if (!seg.header(off, &h)) break;
      if (h.type != ZV_TLV_FNAMES && h.type != ZV_TLV_SOCKETS && h.type != ZV_TLV_PROC &&
          h.type != ZV_TLV_THREAD && h.type != ZV_TLV_EXTRA) {
        continue;
      }
      const uint64_t key = zv_proc_key(static_cast<uint32_t>(h.pid), h.stime);
      auto it = items_.try_emplace(key, &seg).first;
      it->second.add_tlv(off, h);
    }
  }
  zv_log(ZV_LOG_INFO, 0, "ProcTree count, %u", static_cast<unsigned>(items_.size()));
  if (zv_log_level_get() > 3) {
    zv_log(ZV_LOG_INFO, 0, "Timed [%s] [%llu] ms", "build",
           static_cast<unsigned long long>(zvi_time_monotonic_ms() - start));
  }
}
