#include "proc/shm_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/logging.h"
#include "base/time_utils.h"
#include "os/proc_info.h"

namespace {

// Atomic access to the words of a region that other processes write.
uint64_t _load64(const unsigned char* p, int order = __ATOMIC_RELAXED) {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(p), order);
}
void _store64(unsigned char* p, uint64_t v, int order = __ATOMIC_RELAXED) {
  __atomic_store_n(reinterpret_cast<uint64_t*>(p), v, order);
}
bool _cas64(unsigned char* p, uint64_t expected, uint64_t desired) {
  return __atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(p), &expected, desired, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}
bool _cas32(unsigned char* p, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(p), &expected, desired, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// Copies n bytes that another process may be writing, one load each, so the
// copy is read exactly once.
void _copy_in(void* dest, const unsigned char* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  size_t i = 0;
  if (reinterpret_cast<uintptr_t>(src) % 8 == 0) {
    for (; i + 8 <= n; i += 8) {
      uint64_t w = __atomic_load_n(reinterpret_cast<const uint64_t*>(src + i), __ATOMIC_RELAXED);
      memcpy(d + i, &w, 8);
    }
  }
  for (; i < n; ++i) d[i] = __atomic_load_n(src + i, __ATOMIC_RELAXED);
}

void _write_frame(unsigned char* base, size_t off, uint64_t type, uint64_t len) {
  _zv_tlv_type_struct h{};
  h.startVal = kZvTlvStartVal;
  h.type = type;
  h.len = len;
  memcpy(base + off, &h, sizeof h);
  _store64(base + off + kZvTlvHeaderSize + len, kZvTlvEndVal);
}

}  // namespace

// ---- TlvSegment ------------------------------------------------------------------

bool TlvSegment::bind(void* base, size_t size) {
  base_ = nullptr;
  size_ = 0;
  last_ = 0;
  if (!base || size < kZvTlvMinSize || reinterpret_cast<uintptr_t>(base) % 8 != 0) return false;
  base_ = static_cast<unsigned char*>(base);
  size_ = size;
  const size_t top = (size - kZvTlvFrameSize) & ~size_t{7};  // the last place a frame fits
  _zv_tlv_type_struct h;
  uint64_t named = _load64(base_ + kZvTlvLastOffset);
  if (named >= first() && named <= top && named % 8 == 0 && _frame(named, size_, &h) &&
      h.type == ZV_TLV_LOOPTOP) {
    last_ = static_cast<size_t>(named);
    return true;
  }
  // tlvLast is out of range or names no LOOPTOP record: look for one.
  for (size_t off = first(); off <= top && _frame(off, size_, &h);) {
    if (h.type == ZV_TLV_LOOPTOP) {
      last_ = off;
      return true;
    }
    off += kZvTlvFrameSize + static_cast<size_t>(h.len);
  }
  last_ = top;
  return true;
}

void TlvSegment::lay_out() {
  if (!base_) return;
  unsigned char* base = base_;
  const size_t size = size_;
  memset(base + kZvControlOffset, 0, sizeof(ControlBlockTLV));
  _store64(base + kZvTlvGuardOffset, kZvTlvEndVal);
  const size_t top = (size - kZvTlvFrameSize) & ~size_t{7};
  _write_frame(base, kZvTlvFirstOffset, ZV_TLV_EMPTY, top - kZvTlvFirstOffset - kZvTlvFrameSize);
  _write_frame(base, top, ZV_TLV_LOOPTOP, 0);
  _store64(base + kZvTlvLastOffset, top);
  _store64(base, kZvKindRecord, __ATOMIC_RELEASE);
  bind(base, size);
}

size_t TlvSegment::offset_of(const void* p) const {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(base_);
  if (!base_ || a < b || a - b >= size_) return SIZE_MAX;
  return static_cast<size_t>(a - b);
}

bool TlvSegment::_frame(size_t off, size_t limit, _zv_tlv_type_struct* out) const {
  if (off % 8 != 0 || off > size_ || size_ - off < kZvTlvFrameSize || limit > size_) return false;
  _copy_in(out, base_ + off, kZvTlvHeaderSize);
  if (out->startVal != kZvTlvStartVal || out->len % 8 != 0) return false;
  if (off + kZvTlvFrameSize > limit || out->len > limit - off - kZvTlvFrameSize) return false;
  return _load64(base_ + off + kZvTlvHeaderSize + out->len) == kZvTlvEndVal;
}

bool TlvSegment::header(size_t off, _zv_tlv_type_struct* out) const {
  if (!base_ || off < first() || off > last_) return false;
  // Every record ends at or before the LOOPTOP record; that one inside the region.
  return _frame(off, off == last_ ? size_ : last_, out);
}

bool TlvSegment::valid(size_t off) const {
  _zv_tlv_type_struct h;
  return header(off, &h);
}

bool TlvSegment::revalidate(size_t off, uint64_t type, int32_t pid, uint64_t stime, size_t min_len,
                            _zv_tlv_type_struct* out) const {
  return header(off, out) && out->type == type && out->pid == pid && out->stime == stime &&
         out->len >= min_len;
}

size_t TlvSegment::next(size_t off) const {
  _zv_tlv_type_struct h;
  if (off == 0) return header(first(), &h) ? first() : 0;
  if (!header(off, &h) || off == last_ || h.type == ZV_TLV_LOOPTOP || h.type == ZV_TLV_END) {
    return 0;
  }
  size_t n = off + kZvTlvFrameSize + static_cast<size_t>(h.len);  // checked: n <= last_
  return header(n, &h) ? n : 0;
}

size_t TlvSegment::walk_first(_zv_tlv_type_struct* out) const {
  return header(first(), out) ? first() : 0;
}

size_t TlvSegment::walk_next(size_t off, const _zv_tlv_type_struct& h,
                             _zv_tlv_type_struct* out) const {
  if (!base_ || off < first() || off >= last_ || h.type == ZV_TLV_LOOPTOP || h.type == ZV_TLV_END) {
    return 0;
  }
  // h was checked when it was read: the record ends at or before the
  // LOOPTOP record. Checked again, so that no header makes a walk go back.
  if (h.len > last_ - off - kZvTlvFrameSize) return 0;
  const size_t n = off + kZvTlvFrameSize + static_cast<size_t>(h.len);
  return header(n, out) ? n : 0;
}

size_t TlvSegment::traverse_type(const ZvTlvKey& key, uint64_t type, size_t start,
                                 bool live_only) const {
  _zv_tlv_type_struct h;
  for (size_t off = next(start); off; off = next(off)) {
    if (!header(off, &h) || h.type != type || h.pid != key.pid) continue;
    if (key.ppid != 0 && h.ppid != key.ppid) continue;
    if (key.stime != 0 && h.stime != key.stime) continue;
    if (live_only && !(h.flags & kZvTlvFlagLive)) continue;
    return off;
  }
  return 0;
}

bool TlvSegment::free_record(size_t off) {
  _zv_tlv_type_struct h;
  return header(off, &h) && free_record(off, h);
}

bool TlvSegment::free_record(size_t off, const _zv_tlv_type_struct& h) {
  if (!base_ || off < first() || off >= last_ || off % 8 != 0 || h.type <= ZV_TLV_LOOPTOP ||
      h.type == ZV_TLV_DELETE || h.type == ZV_TLV_INIT) {
    return false;
  }
  // DELETE first: writers allocate only EMPTY records, so the live bit is
  // cleared in a record nobody else takes meanwhile. The data collector
  // thread alone makes DELETE records (here and in defrag); one left by a
  // crash between the stores is taken back at attach (recover).
  if (!_cas64(base_ + off + 8, h.type, ZV_TLV_DELETE)) return false;
  __atomic_fetch_and(reinterpret_cast<uint32_t*>(base_ + off + 40), ~kZvTlvFlagLive,
                     __ATOMIC_RELAXED);
  _store64(base_ + off + 8, ZV_TLV_EMPTY, __ATOMIC_RELEASE);
  return true;
}

bool TlvSegment::copy_data(size_t off, const _zv_tlv_type_struct& h, void* dest, size_t n) const {
  if (!base_ || n > h.len || off > size_ || size_ - off < kZvTlvHeaderSize ||
      h.len > size_ - off - kZvTlvHeaderSize) {
    return false;
  }
  _copy_in(dest, base_ + off + kZvTlvHeaderSize, n);
  return true;
}

void TlvSegment::_seal(size_t run, uint64_t len) {
  // The trailer is already in place (the last absorbed record's); the type
  // hands the run back to the writers.
  _store64(base_ + run + kZvTlvHeaderSize + len, kZvTlvEndVal);
  _store64(base_ + run + 8, ZV_TLV_EMPTY, __ATOMIC_RELEASE);
}

bool TlvSegment::defrag(uint64_t now_us) {
  if (!base_) return false;
  size_t run = 0;
  uint64_t run_len = 0;
  bool found_free = false;
  _zv_tlv_type_struct h;
  size_t off = first();
  while (off != 0 && header(off, &h)) {
    bool is_free = false;
    if (off != last_ && (h.type == ZV_TLV_EMPTY || h.type == ZV_TLV_DELETE)) {
      // DELETE is never left by this agent between walks: one at the start of
      // a walk was left by a merge that did not finish.
      is_free = h.type == ZV_TLV_DELETE || _cas64(base_ + off + 8, ZV_TLV_EMPTY, ZV_TLV_DELETE);
      // Claimed: read the length again, it is ours now.
      if (is_free && !header(off, &h)) {
        _cas64(base_ + off + 8, ZV_TLV_DELETE, ZV_TLV_EMPTY);
        break;
      }
    }
    size_t end;
    if (is_free && run == 0) {
      run = off;
      run_len = h.len;
      end = off + kZvTlvFrameSize + static_cast<size_t>(h.len);
    } else if (is_free) {
      // The run now reaches the absorbed record's trailer, which is in place:
      // the chain is walkable after this one store.
      const size_t old_trailer = run + kZvTlvHeaderSize + static_cast<size_t>(run_len);
      run_len += kZvTlvFrameSize + h.len;
      _store64(base_ + run + 16, run_len, __ATOMIC_RELEASE);
      _store64(base_ + off, 0);          // the absorbed record's start value
      _store64(base_ + old_trailer, 0);  // the run's old trailer
      end = run + kZvTlvFrameSize + static_cast<size_t>(run_len);
    } else {
      if (run != 0) {
        _seal(run, run_len);
        found_free = true;
        run = 0;
      }
      if (off == last_ || h.type == ZV_TLV_LOOPTOP || h.type == ZV_TLV_END) break;
      end = off + kZvTlvFrameSize + static_cast<size_t>(h.len);
    }
    off = end <= last_ ? end : 0;
  }
  if (run != 0) {
    _seal(run, run_len);
    found_free = true;
  }
  if (found_free) _store64(base_ + kZvControlOffset + offsetof(ControlBlockTLV, lastTlvDefrag), now_us);
  return found_free;
}

int TlvSegment::recover() {
  int changed = 0;
  _zv_tlv_type_struct h;
  for (size_t off = next(0); off; off = next(off)) {
    if (!header(off, &h)) break;
    if (h.type == ZV_TLV_DELETE && off != last_) {
      changed += _cas64(base_ + off + 8, ZV_TLV_DELETE, ZV_TLV_EMPTY);
    } else if ((h.type == ZV_TLV_SOCKETS || h.type == ZV_TLV_FNAMES) && h.len >= 8) {
      changed += _cas32(base_ + off + kZvTlvHeaderSize + kZvClaimWord, kZvClaimTaken,
                        kZvClaimCollectable);
    }
  }
  return changed;
}

bool TlvSegment::claim(size_t off) {
  _zv_tlv_type_struct h;
  return header(off, &h) && claim(off, h);
}

bool TlvSegment::release_claim(size_t off) {
  _zv_tlv_type_struct h;
  return header(off, &h) && release_claim(off, h);
}

namespace {

// The claim word of a SOCKETS or FNAMES record whose header h was read at
// off: inside [first, last), so the word lies inside the region.
bool _claimable(const TlvSegment& seg, size_t off, const _zv_tlv_type_struct& h) {
  return seg && off >= seg.first() && off < seg.last() && off % 8 == 0 &&
         (h.type == ZV_TLV_SOCKETS || h.type == ZV_TLV_FNAMES) && h.len >= 8;
}

}  // namespace

bool TlvSegment::claim(size_t off, const _zv_tlv_type_struct& h) {
  if (!_claimable(*this, off, h)) return false;
  return _cas32(base_ + off + kZvTlvHeaderSize + kZvClaimWord, kZvClaimCollectable, kZvClaimTaken);
}

bool TlvSegment::release_claim(size_t off, const _zv_tlv_type_struct& h) {
  if (!_claimable(*this, off, h)) return false;
  return _cas32(base_ + off + kZvTlvHeaderSize + kZvClaimWord, kZvClaimTaken, kZvClaimCollectable);
}

bool TlvSegment::test_feature(int feature) const {
  if (!base_ || feature < 0 || feature >= 256) return false;
  uint64_t word = _load64(base_ + kZvControlOffset + 8 * static_cast<size_t>(feature / 64));
  return (word >> (feature % 64)) & 1;
}

void TlvSegment::set_feature(int feature, bool on) {
  if (!base_ || feature < 0 || feature >= 256) return;
  auto* word = reinterpret_cast<uint64_t*>(base_ + kZvControlOffset + 8 * static_cast<size_t>(feature / 64));
  const uint64_t bit = uint64_t{1} << (feature % 64);
  if (on) {
    __atomic_fetch_or(word, bit, __ATOMIC_RELAXED);
  } else {
    __atomic_fetch_and(word, ~bit, __ATOMIC_RELAXED);
  }
}

ControlBlockTLV* TlvSegment::control() const {
  return base_ ? reinterpret_cast<ControlBlockTLV*>(base_ + kZvControlOffset) : nullptr;
}

uint64_t* TlvSegment::harvest_slot() const {
  return base_ ? &control()->lastAgentShmHarvestTime : nullptr;
}

uint64_t TlvSegment::load_word(size_t off) const {
  if (!base_ || off % 8 != 0 || off > size_ - 8) return 0;
  return _load64(base_ + off);
}

void TlvSegment::store_word(size_t off, uint64_t value) const {
  if (!base_ || off % 8 != 0 || off > size_ - 8) return;
  _store64(base_ + off, value);
}

// ---- ZvDetailRing ----------------------------------------------------------------

bool ZvDetailRing::bind(void* base, size_t size) {
  base_ = nullptr;
  size_ = 0;
  if (!base || size < kZvRingArea + kZvRingMax || reinterpret_cast<uintptr_t>(base) % 8 != 0) {
    return false;
  }
  base_ = static_cast<unsigned char*>(base);
  size_ = size;
  return true;
}

void ZvDetailRing::lay_out() {
  if (!base_) return;
  _store64(base_ + kZvRingHeadOffset, 0);
  _store64(base_ + kZvRingTailOffset, 0);
  _store64(base_ + kZvRingMinOffset, kZvRingMin);
  _store64(base_ + kZvRingMaxOffset, kZvRingMax);
  _store64(base_, kZvKindDetail, __ATOMIC_RELEASE);
}

uint64_t ZvDetailRing::head() const { return base_ ? _load64(base_ + kZvRingHeadOffset, __ATOMIC_ACQUIRE) : 0; }
uint64_t ZvDetailRing::tail() const { return base_ ? _load64(base_ + kZvRingTailOffset) : 0; }

ZvDetailRing::Status ZvDetailRing::peek(ZvDetailEvent* out) {
  if (!base_) return kEmpty;
  // At most one wrap marker: a second one would sit at the start.
  for (int round = 0; round < 2; ++round) {
    const uint64_t head_off = head();
    const uint64_t tail_off = tail();
    if (tail_off == head_off) return kEmpty;
    if (tail_off > kZvRingMax - kZvTlvHeaderSize) return kCorrupt;
    _zv_tlv_type_struct h;
    _copy_in(&h, base_ + kZvRingArea + tail_off, sizeof h);
    if (h.startVal != kZvTlvStartVal) return kCorrupt;
    if (h.type == kZvRingWrap) {
      if (tail_off == kZvRingMin) return kCorrupt;
      _store64(base_ + kZvRingTailOffset, kZvRingMin, __ATOMIC_RELEASE);
      continue;
    }
    if (h.len > kZvRingMax - tail_off - kZvTlvHeaderSize) {
      zv_log(ZV_LOG_ERR, 0, "Bounds error in details.  tailOff = %llu, tlv length = %llu, for pid %d",
             static_cast<unsigned long long>(tail_off), static_cast<unsigned long long>(h.len), h.pid);
      drop_all();
      return kBoundsError;
    }
    const size_t len = static_cast<size_t>(h.len);
    copy_.resize(len + 1);
    _copy_in(copy_.data(), base_ + kZvRingArea + tail_off + kZvTlvHeaderSize, len);
    copy_[len] = 0;
    out->type = h.type;
    out->len = h.len;
    out->pid = h.pid;
    out->offset = tail_off;
    out->data = copy_.data();
    return kEvent;
  }
  return kCorrupt;
}

void ZvDetailRing::consume(const ZvDetailEvent& event) {
  if (!base_) return;
  // peek made sure the event fits: the new tail is at most kZvRingMax.
  uint64_t next = event.offset + kZvTlvHeaderSize + event.len;
  if (event.offset > kZvRingMax || event.len > kZvRingMax || next > kZvRingMax) {
    drop_all();
    return;
  }
  _store64(base_ + kZvRingTailOffset, next, __ATOMIC_RELEASE);
}

void ZvDetailRing::drop_all() {
  if (base_) _store64(base_ + kZvRingTailOffset, head(), __ATOMIC_RELEASE);
}

// ---- The segments of this process ----------------------------------------------

namespace {

// The record segment: attached once, kept for the life of the process.
// The owners are never destroyed, so a thread still reading at exit never
// finds the mapping gone.
ShmAttachment& g_tlv_attachment = *new ShmAttachment;
TlvSegment g_tlv;
// Detail segments 1 to 3; attached by whichever thread enables a feature or
// reads a ring first, under g_detail_mutex.
std::mutex& g_detail_mutex = *new std::mutex;
ShmAttachment* const g_detail_attachment = new ShmAttachment[4];
ZvDetailRing g_detail_ring[4];
std::atomic<bool> g_detail_ready[4];

// The agent's own wish for features 1 to 8: -1 none, 0 off, 1 on.
std::atomic<int> g_wanted[ZV_CF_MAX] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};

// The switch segment (root's alone: the library takes the bits it obeys from
// it), attached beside the record segment, under g_detail_mutex; its bits
// are changed atomically by any thread.
ShmAttachment& g_switch_attachment = *new ShmAttachment;
std::atomic<unsigned char*> g_switch{nullptr};

thread_local int t_tid = 0;

// The mode a segment of id is made with: the switch segment is root's alone
// to write, every other one everybody's.
unsigned _mode_for(int id) {
  return id == ZV_SHM_SWITCH_ID ? ZV_SHM_SWITCH_MODE : ZV_SHM_SHARED_MODE;
}

// Whether a segment is one the agent may use as its own: made and owned by
// root (or by the agent's own user, when it runs as a member of brivex),
// with exactly the size and the mode the agent makes it with.
bool _owned(const struct shmid_ds& ds, size_t size, unsigned mode) {
  const uid_t self = geteuid();
  auto ours = [self](uid_t u) { return u == 0 || u == self; };
  return ours(ds.shm_perm.cuid) && ours(ds.shm_perm.uid) && ds.shm_segsz == size &&
         (ds.shm_perm.mode & 0777) == mode;
}

// A user who keeps making a segment at the key races the agent between its
// removal of one and its creation of its own: the agent tries this many
// times in a row (a user cannot remove root's segment once it is made).
constexpr int kCreateRounds = 64;

void _log_foreign(key_t key, const struct shmid_ds& ds, const char* what, int repeat_seconds = 0) {
  zv_log(ZV_LOG_ERR, repeat_seconds,
         "shared memory segment 0x%x is not the agent's (creator %u, owner %u, mode %03o, %zu "
         "bytes): %s",
         static_cast<unsigned>(key), static_cast<unsigned>(ds.shm_perm.cuid),
         static_cast<unsigned>(ds.shm_perm.uid), static_cast<unsigned>(ds.shm_perm.mode & 0777),
         static_cast<size_t>(ds.shm_segsz), what);
}

// What to do with the existing segment shmid at key.
enum class Existing { kUse, kRefuse, kRemoved };
Existing _examine(int shmid, key_t key, size_t size, unsigned mode, bool create) {
  struct shmid_ds ds;
  if (shmctl(shmid, IPC_STAT, &ds) != 0) {
    zv_log(ZV_LOG_ERR, 0, "shared memory segment 0x%x cannot be examined: %s",
           static_cast<unsigned>(key), strerror(errno));
    return Existing::kRefuse;
  }
  if (_owned(ds, size, mode)) return Existing::kUse;
  if (!create) {
    _log_foreign(key, ds, "not used");
    return Existing::kRefuse;
  }
  if (shmctl(shmid, IPC_RMID, nullptr) != 0) {
    _log_foreign(key, ds, strerror(errno), 3600);
    return Existing::kRefuse;
  }
  _log_foreign(key, ds, "removed, and a new one made", 60);
  return Existing::kRemoved;
}

uint64_t _kind_for(int id) {
  if (id < kZvDetailSocketFileId) return kZvKindOther;
  if (id <= kZvDetailUrlId) return kZvKindDetail;
  if (id == kZvTlvSegmentId) return kZvKindRecord;
  return kZvKindOther;
}

// The segment's real size and attach count; false when shmctl fails.
bool _stat(int shmid, size_t* size, unsigned long* attached) {
  struct shmid_ds ds;
  if (shmctl(shmid, IPC_STAT, &ds) != 0) return false;
  *size = ds.shm_segsz;
  *attached = ds.shm_nattch;
  return true;
}

// Start times are computed with the boot time the segment holds, which the
// library's processes used for theirs (the kernel's own btime moves when the
// clock is set; this one stays). The segment's word is taken when it is a
// time in the past within a day of the kernel's (anyone may write it: a
// word further off would shift every start time the agent reports), else
// the agent's own goes in at the next reassert.
constexpr int64_t kBootTimeDrift = 86400;

void _adopt_boot_time() {
  const int64_t held = static_cast<int64_t>(g_tlv.load_word(kZvBootTimeOffset));
  const int64_t own = zv_os_read_boot_time();
  if (held <= 0 || own <= 0 || held > static_cast<int64_t>(time(nullptr))) return;
  if (held < own - kBootTimeDrift || held > own + kBootTimeDrift) {
    zv_log(ZV_LOG_WARN, 0, "boot time of the shared memory, %lld, is more than a day from the system's, %lld: not used",
           static_cast<long long>(held), static_cast<long long>(own));
    return;
  }
  if (held != own) {
    zv_log(ZV_LOG_INFO, 0, "start times computed with the boot time of the shared memory, %lld (the system's %lld)",
           static_cast<long long>(held), static_cast<long long>(own));
  }
  zv_os_keep_boot_time(held);
}

int _detail_id(int detail) {
  switch (detail) {
    case 1: return kZvDetailSocketFileId;
    case 2: return kZvDetailSqlId;
    case 3: return kZvDetailUrlId;
    default: return 0;
  }
}

// The detail segment of features 5 to 8, or 0.
int _detail_of(int feature) {
  switch (feature) {
    case ZV_CF_SOCK_DETAIL:
    case ZV_CF_FILE_DETAIL: return 1;
    case ZV_CF_URL_LOG: return 3;
    case ZV_CF_SQL_LOG: return 2;
    default: return 0;
  }
}

bool _detail_attached(int detail) {
  return detail >= 1 && detail <= 3 && g_detail_ready[detail].load(std::memory_order_acquire);
}

}  // namespace

key_t zv_os_ftok(int id) {
  if (id == 0) id = ZV_SHM_DEFAULT_ID;
  if (id == kZvDetailSqlId) return static_cast<key_t>(ZV_SHM_DETAIL_SQL_KEY);
  return static_cast<key_t>(ZV_SHM_KEY_BASE | (static_cast<unsigned>(id) & 0xFFu));
}

int zv_shm_open_size(int id, int create, ShmAttachment* out, size_t size) {
  if (!out) return 0;
  out->reset();
  const key_t key = zv_os_ftok(id);
  const unsigned mode = _mode_for(id);
  bool created = false;
  int shmid = -1;
  // A creator that comes first between the look and the creation (EEXIST)
  // has its segment examined as well.
  for (int round = 0; round < kCreateRounds && shmid < 0; ++round) {
    shmid = shmget(key, 0, 0);
    if (shmid >= 0) {
      const Existing e = _examine(shmid, key, size, mode, create);
      if (e == Existing::kUse) break;
      if (e == Existing::kRefuse) return 0;
      shmid = -1;
    } else if (errno != ENOENT || !create) {
      if (errno != ENOENT) {
        zv_log(ZV_LOG_ERR, 0, "shmget failed for key 0x%x: %s", static_cast<unsigned>(key),
               strerror(errno));
      }
      return 0;
    }
    shmid = shmget(key, size, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
    if (shmid >= 0) {
      created = true;
    } else if (errno != EEXIST) {
      zv_log(ZV_LOG_ERR, 0, "shmget failed for key 0x%x: %s", static_cast<unsigned>(key),
             strerror(errno));
      return 0;
    }
  }
  if (shmid < 0) {
    zv_log(ZV_LOG_ERR, 0, "shared memory segment 0x%x: others keep making one first",
           static_cast<unsigned>(key));
    return 0;
  }
  void* addr = shmat(shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    zv_log(ZV_LOG_ERR, 0, "shmat failed for key 0x%x: %s", static_cast<unsigned>(key),
           strerror(errno));
    return 0;
  }
  size_t real = 0;
  unsigned long attached = 0;
  if (!_stat(shmid, &real, &attached) || real != size) {
    zv_log(ZV_LOG_ERR, 0, "shared memory segment 0x%x is %zu bytes, expected %zu: not used",
           static_cast<unsigned>(key), real, size);
    shmdt(addr);
    return 0;
  }
  *out = ShmAttachment(shmid, addr, real, created);
  if (created) {
    // The record and detail segments get their layout from the caller, with
    // the kind word last so that nobody takes a half-made segment for a
    // finished one; any other segment has only its kind word.
    if (_kind_for(id) == kZvKindOther) _store64(static_cast<unsigned char*>(addr), kZvKindOther, __ATOMIC_RELEASE);
    return 2;
  }
  return 1;
}

namespace {

// The switch segment's word of feature n.
unsigned char* _switch_word(unsigned char* base, int feature) {
  return base + ZV_SWITCH_BITS + 8 * static_cast<size_t>(feature / 64);
}

// Writes the agent's wishes into a switch segment at base.
void _switch_lay_out(unsigned char* base) {
  uint64_t words[4] = {};
  for (int f = ZV_CF_SVC_VERBOSE; f < ZV_CF_MAX; ++f) {
    if (g_wanted[f].load() == 1) words[f / 64] |= uint64_t{1} << (f % 64);
  }
  for (int w = 0; w < 4; ++w)
    _store64(base + ZV_SWITCH_BITS + 8 * static_cast<size_t>(w), words[w]);
  _store64(base, kZvKindOther, __ATOMIC_RELEASE);
}

// Attaches (with create, makes) the switch segment once.
void _switch_start(int create) {
  if (g_switch.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_detail_mutex);
  if (g_switch.load()) return;
  ShmAttachment att;
  const int rc = zv_shm_open_size(ZV_SHM_SWITCH_ID, create, &att, ZV_SHM_SWITCH_SIZE);
  if (rc == 0) return;
  auto* base = static_cast<unsigned char*>(att.get());
  // An existing one keeps its bits: the running agent's (this may be a
  // one-shot action beside it); the owner writes its own at reassert.
  if (rc == 2) _switch_lay_out(base);
  g_switch_attachment = std::move(att);
  g_switch.store(base, std::memory_order_release);
}

void _switch_set(int feature, bool on) {
  unsigned char* base = g_switch.load(std::memory_order_acquire);
  if (!base || feature < 0 || feature >= 256) return;
  auto* word = reinterpret_cast<uint64_t*>(_switch_word(base, feature));
  const uint64_t bit = uint64_t{1} << (feature % 64);
  if (on) {
    __atomic_fetch_or(word, bit, __ATOMIC_RELAXED);
  } else {
    __atomic_fetch_and(word, ~bit, __ATOMIC_RELAXED);
  }
}

}  // namespace

bool zv_switch_test(int feature) {
  unsigned char* base = g_switch.load(std::memory_order_acquire);
  if (!base || feature < 0 || feature >= 256) return false;
  return (_load64(_switch_word(base, feature)) >> (feature % 64)) & 1;
}

void* zv_tlv_init(int create) {
  if (g_tlv) {
    _switch_start(create);
    return g_tlv.base();
  }
  ShmAttachment att;
  int rc = zv_shm_open_size(kZvTlvSegmentId, create, &att, kZvTlvSegmentSize);
  if (rc == 0) return nullptr;
  size_t size = 0;
  unsigned long attached = 0;
  bool lay_out = rc == 2;
  if (rc == 1 && _load64(static_cast<unsigned char*>(att.get()), __ATOMIC_ACQUIRE) == 0 &&
      _stat(att.id(), &size, &attached) && attached == 1) {
    lay_out = true;  // its creator died before it wrote the kind word
  }
  if (!g_tlv.bind(att.get(), att.size())) return nullptr;
  if (lay_out) g_tlv.lay_out();
  g_tlv_attachment = std::move(att);
  _adopt_boot_time();
  _switch_start(create);
  return g_tlv.base();
}

int zv_shm_init(int create) { return zv_tlv_init(create) != nullptr; }

TlvSegment& zv_tlv_segment() { return g_tlv; }
void* zv_tlv_segment_get() { return g_tlv.base(); }

bool zv_tlv_valid(const _zv_tlv_type_struct* record) {
  size_t off = g_tlv.offset_of(record);
  return off != SIZE_MAX && g_tlv.valid(off);
}

_zv_tlv_type_struct* zv_tlv_next(const _zv_tlv_type_struct* record) {
  if (!g_tlv) return nullptr;
  size_t off = 0;
  if (record) {
    off = g_tlv.offset_of(record);
    if (off == SIZE_MAX) return nullptr;
  }
  size_t n = g_tlv.next(off);
  return n ? reinterpret_cast<_zv_tlv_type_struct*>(g_tlv.base() + n) : nullptr;
}

_zv_tlv_type_struct* zv_tlv_traverse_type(const ZvTlvKey& key, uint64_t type,
                                          const _zv_tlv_type_struct* start, bool live_only) {
  if (!g_tlv) return nullptr;
  size_t off = 0;
  if (start) {
    off = g_tlv.offset_of(start);
    if (off == SIZE_MAX) return nullptr;
  }
  size_t n = g_tlv.traverse_type(key, type, off, live_only);
  return n ? reinterpret_cast<_zv_tlv_type_struct*>(g_tlv.base() + n) : nullptr;
}

_zv_tlv_type_struct* zv_tlv_copy(const _zv_tlv_type_struct* record) {
  size_t off = g_tlv.offset_of(record);
  _zv_tlv_type_struct h;
  if (off == SIZE_MAX || !g_tlv.header(off, &h)) return nullptr;
  auto* copy = static_cast<unsigned char*>(malloc(kZvTlvHeaderSize + h.len));
  if (!copy) {
    zv_log(ZV_LOG_ERR, 0, "malloc() %u", static_cast<unsigned>(errno));
    return nullptr;
  }
  memcpy(copy, &h, sizeof h);
  _copy_in(copy + kZvTlvHeaderSize, g_tlv.base() + off + kZvTlvHeaderSize, h.len);
  return reinterpret_cast<_zv_tlv_type_struct*>(copy);
}

void zv_tlv_delete(_zv_tlv_type_struct* record) {
  if (!record) return;
  size_t off = g_tlv.offset_of(record);
  if (off != SIZE_MAX) {
    g_tlv.free_record(off);  // inside the segment: never released, whatever it says
    return;
  }
  free(record);
}

bool zv_tlv_defrag() {
  if (!g_tlv) return false;
  uint64_t now = 0;
  zv_current_time(&now);
  return g_tlv.defrag(now);
}

int zv_tlv_recover() { return g_tlv ? g_tlv.recover() : 0; }

namespace {

bool _claim_word(uint32_t* word) {
  size_t off = g_tlv.offset_of(word);
  if (off == SIZE_MAX || off % 4 != 0 || off > g_tlv.size() - 4) return false;
  return _cas32(g_tlv.base() + off, kZvClaimCollectable, kZvClaimTaken);
}

}  // namespace

bool zv_sock_writer_collector(uint32_t* word) { return _claim_word(word); }
bool zv_filename_writer_collector(uint32_t* word) { return _claim_word(word); }

uint64_t* zv_lastAgentShmHarvestTimeAddr() { return g_tlv.harvest_slot(); }

bool zv_testFeatureBit(int feature) { return g_tlv.test_feature(feature); }
void zv_setFeatureBit(int feature, bool on) {
  g_tlv.set_feature(feature, on);
  if (g_tlv) _switch_set(feature, on);
}

bool zv_details_start(int detail, int id) {
  if (detail < 1 || detail > 3) return false;
  if (_detail_attached(detail)) return true;
  std::lock_guard<std::mutex> lock(g_detail_mutex);
  if (_detail_attached(detail)) return true;
  ShmAttachment att;
  int rc = zv_shm_open_size(id, 1, &att, kZvDetailSegmentSize);
  if (rc == 0) return false;
  ZvDetailRing& ring = g_detail_ring[detail];
  if (!ring.bind(att.get(), att.size())) return false;
  size_t size = 0;
  unsigned long attached = 0;
  if (rc == 2 || (_load64(static_cast<unsigned char*>(att.get()), __ATOMIC_ACQUIRE) == 0 &&
                  _stat(att.id(), &size, &attached) && attached == 1)) {
    ring.lay_out();
  }
  g_detail_attachment[detail] = std::move(att);
  g_detail_ready[detail].store(true, std::memory_order_release);
  return true;
}

ZvDetailRing* zv_detail_ring(int detail) {
  return _detail_attached(detail) ? &g_detail_ring[detail] : nullptr;
}

bool zv_control_set_enabled(int feature, bool on) {
  if (feature <= ZV_CF_UNKNOWN || feature >= ZV_CF_MAX) return false;
  g_wanted[feature].store(on ? 1 : 0);
  if (feature <= ZV_CF_TSC_NO_GOOD) {
    zv_setFeatureBit(feature, on);
    return static_cast<bool>(g_tlv);
  }
  const int detail = _detail_of(feature);
  if (on && !_detail_attached(detail)) zv_details_start(detail, _detail_id(detail));
  if (!g_tlv) return false;
  zv_setFeatureBit(feature, on);
  return _detail_attached(detail);
}

bool zv_control_is_enabled(int feature) {
  if (feature <= ZV_CF_UNKNOWN || feature >= ZV_CF_MAX) return false;
  if (feature <= ZV_CF_TSC_NO_GOOD) return zv_testFeatureBit(feature);
  if (!zv_testFeatureBit(feature)) return false;
  const int detail = _detail_of(feature);
  return _detail_attached(detail) || zv_details_start(detail, _detail_id(detail));
}

void zv_control_reassert() {
  if (!g_tlv) return;
  // The boot time word is anyone's to write: the agent's goes back in.
  const int64_t boot = zv_os_boot_time();
  if (boot > 0 && g_tlv.load_word(kZvBootTimeOffset) != static_cast<uint64_t>(boot)) {
    g_tlv.store_word(kZvBootTimeOffset, static_cast<uint64_t>(boot));
  }
  for (int f = ZV_CF_SVC_VERBOSE; f < ZV_CF_MAX; ++f) {
    int wanted = g_wanted[f].load();
    if (wanted >= 0 &&
        (zv_testFeatureBit(f) != (wanted == 1) || zv_switch_test(f) != (wanted == 1))) {
      zv_control_set_enabled(f, wanted == 1);
    }
  }
}

namespace {

// Makes a new segment of id in the place of att, whose segment is no longer
// at its key (removed, and perhaps another made there since), and lays it
// out with lay_out. The new segment is mapped over the old one at the same
// address (SHM_REMAP), so every view of it, on any thread, stays valid and
// sees the new one. before runs on the old one first. 1 when replaced, 0
// when the key still names att's segment (or cannot be looked up), -1 when
// no new one could be made (tried again at the next check).
template <typename Before, typename LayOut>
int _replace(int id, ShmAttachment& att, Before before, LayOut lay_out) {
  if (!att) return 0;
  const key_t key = zv_os_ftok(id);
  int now = shmget(key, 0, 0);
  if (now == att.id() || (now < 0 && errno != ENOENT)) return 0;
  if (now < 0) {
    zv_log(ZV_LOG_ERR, 0, "shared memory segment 0x%x was removed: a new one is made",
           static_cast<unsigned>(key));
  }
  int shmid = -1;
  for (int round = 0; round < kCreateRounds && shmid < 0; ++round) {
    if (now >= 0) {
      struct shmid_ds ds {};
      shmctl(now, IPC_STAT, &ds);
      if (shmctl(now, IPC_RMID, nullptr) != 0) {
        _log_foreign(key, ds, strerror(errno), 3600);
        return -1;
      }
      _log_foreign(key, ds, "made after the agent's was removed: removed, and a new one made", 60);
    }
    shmid = shmget(key, att.size(), IPC_CREAT | IPC_EXCL | static_cast<int>(_mode_for(id)));
    if (shmid >= 0 || errno != EEXIST) break;
    now = shmget(key, 0, 0);  // whoever came first (none: gone again, make it once more)
  }
  if (shmid < 0) {
    zv_log(ZV_LOG_ERR, 3600, "shared memory segment 0x%x could not be made again: %s",
           static_cast<unsigned>(key), strerror(errno));
    return -1;
  }
  auto* base = static_cast<unsigned char*>(att.get());
  before(base);
  void* at = shmat(shmid, base, SHM_REMAP);
  if (at != base) {
    zv_log(ZV_LOG_ERR, 3600, "shared memory segment 0x%x could not be attached again: %s",
           static_cast<unsigned>(key), strerror(errno));
    if (at != reinterpret_cast<void*>(-1)) shmdt(at);
    shmctl(shmid, IPC_RMID, nullptr);
    return -1;
  }
  const size_t size = att.size();
  lay_out(base, size);
  att.release();  // the old mapping is gone already
  att = ShmAttachment(shmid, base, size, true);
  return 1;
}

void _nothing(unsigned char*) {}

}  // namespace

int zv_shm_check_keys() {
  if (!g_tlv) return 0;
  int replaced = 0;
  replaced +=
      _replace(kZvTlvSegmentId, g_tlv_attachment, _nothing, [](unsigned char* base, size_t size) {
        TlvSegment fresh;
        fresh.bind(base, size);
        fresh.lay_out();
        // The old one had the same layout, unless somebody changed its
        // tlvLast: then the agent's view takes the new one's (walks run
        // on the thread that checks).
        if (fresh.last() != g_tlv.last()) g_tlv.bind(base, size);
        const int64_t boot = zv_os_boot_time();
        if (boot > 0) g_tlv.store_word(kZvBootTimeOffset, static_cast<uint64_t>(boot));
      }) > 0;
  std::lock_guard<std::mutex> lock(g_detail_mutex);
  // The programs still attached to a removed switch segment stop capturing.
  replaced += _replace(
                  ZV_SHM_SWITCH_ID, g_switch_attachment,
                  [](unsigned char* old) {
                    for (int w = 0; w < 4; ++w)
                      _store64(old + ZV_SWITCH_BITS + 8 * static_cast<size_t>(w), 0);
                  },
                  [](unsigned char* base, size_t) { _switch_lay_out(base); }) > 0;
  for (int d = 1; d <= 3; ++d) {
    if (!g_detail_ready[d].load()) continue;
    replaced += _replace(_detail_id(d), g_detail_attachment[d], _nothing,
                         [d](unsigned char*, size_t) { g_detail_ring[d].lay_out(); }) > 0;
  }
  return replaced;
}

void zv_shm_set_debug_features(int debug_level) {
  zv_control_set_enabled(ZV_CF_SVC_VERBOSE, debug_level & 1);
  zv_control_set_enabled(ZV_CF_LIB_VERBOSE, debug_level & 2);
}

void zv_shm_set_tsc_no_good(bool no_good) { zv_control_set_enabled(ZV_CF_TSC_NO_GOOD, no_good); }

bool zv_shm_flag_tsc_no_good() { return zv_control_is_enabled(ZV_CF_TSC_NO_GOOD); }
bool zv_shm_flag_svc_verbose() { return zv_control_is_enabled(ZV_CF_SVC_VERBOSE); }
bool zv_shm_flag_lib_log() { return zv_control_is_enabled(ZV_CF_LIB_VERBOSE); }

unsigned zv_get_libver(const unsigned char* proc_data, size_t len) {
  if (!proc_data || len < kZvProcTail + kZvTailLibVer + 4) return 0;
  uint64_t flags;
  memcpy(&flags, proc_data + kZvProcFlags, sizeof flags);
  unsigned bits = static_cast<unsigned>((flags >> 7) & 0xFF);
  if (bits != 0) return 110 + bits;
  uint32_t version;
  memcpy(&version, proc_data + kZvProcTail + kZvTailLibVer, sizeof version);
  return version;
}

const unsigned char* zv_adjust_uname(const unsigned char* proc_data) {
  return proc_data ? proc_data + kZvProcTail : nullptr;
}

int zv_get_tid() {
  if (t_tid == 0) t_tid = zv_os_get_threadID();
  return t_tid;
}

int zv_refresh_tid() {
  t_tid = zv_os_get_threadID();
  return t_tid;
}

void zv_shm_detach_all() {
  std::lock_guard<std::mutex> lock(g_detail_mutex);
  for (int d = 1; d <= 3; ++d) {
    g_detail_ready[d].store(false);
    g_detail_ring[d].bind(nullptr, 0);
    g_detail_attachment[d].reset();
  }
  g_switch.store(nullptr);
  g_switch_attachment.reset();
  g_tlv.bind(nullptr, 0);
  g_tlv_attachment.reset();
  for (auto& w : g_wanted) w.store(-1);
  zv_os_keep_boot_time(0);
}
