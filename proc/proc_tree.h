// The process tree: the records that the intercept library leaves in the
// record segment, grouped by the process they belong to.
//
//   ProcTree tree;                  // over the attached record segment
//   tree.build();                   // every collection step
//   if (tree.contains(zv_proc_key(pid, stime_us))) ...   // intercepted
//
// A process is keyed by (pid << 32) | (low 32 bits of its start time in
// microseconds since 1601), both from the record header, so that a reused pid
// with another start time forms another item. Items keep the offsets of their
// records in the segment; every use of a kept record checks it again
// (TlvSegment::revalidate), because the segment is written by anyone. Once a
// process has gone, its item copies its records out of the segment (local
// copies, owned by the item and counted against the tree's budget) so that the
// segment space can be used again.
//
// Threads: everything runs on the data collector thread.
#ifndef BRIVEX_PROC_PROC_TREE_H
#define BRIVEX_PROC_PROC_TREE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "output/snapshots.h"
#include "proc/shm_segment.h"

// The key of a process.
inline uint64_t zv_proc_key(uint32_t pid, uint64_t stime_us) {
  return (static_cast<uint64_t>(pid) << 32) | (stime_us & 0xFFFFFFFFu);
}

// THREAD data the thread step reads: the thread id at 0, the pid at 16, the
// thread's start time (wall microseconds) at 32.
inline constexpr size_t kZvThreadCreateTime = ZV_THREAD_CREATE_TIME;
inline constexpr size_t kZvThreadMinLen = ZV_THREAD_MIN_LEN;

// The bytes of local record copies that the items of one tree hold, and
// their bound (twice the segment's size: a whole segment of records that
// went at once fits with the copies' overhead, and whatever a writer does,
// the copies never hold more). Each copy counts its data, its header and
// kZvLocalRecordOverhead.
struct ZvLocalBudget {
  size_t used = 0;
  size_t limit = 0;
};
inline constexpr size_t kZvLocalRecordOverhead = 64;

// A private copy of one record: the header and data as they were read once
// from the segment (no trailer). Owned by its item; what it says never
// decides where it lives.
class ZvLocalRecord {
 public:
  // Copies the record at off, whose header h was read for this use, out of
  // seg. Null when the budget is spent or the memory cannot be had ("malloc()
  // %u", level 2, at most once a minute); the record then stays where it is.
  static std::unique_ptr<ZvLocalRecord> take(const TlvSegment& seg, size_t off,
                                             const _zv_tlv_type_struct& h, ZvLocalBudget* budget);
  ~ZvLocalRecord();
  ZvLocalRecord(const ZvLocalRecord&) = delete;
  ZvLocalRecord& operator=(const ZvLocalRecord&) = delete;

  const _zv_tlv_type_struct& header() const { return header_; }
  unsigned char* data() const { return data_; }
  size_t len() const { return static_cast<size_t>(header_.len); }

 private:
  ZvLocalRecord() = default;
  _zv_tlv_type_struct header_{};
  unsigned char* data_ = nullptr;  // malloc
  ZvLocalBudget* budget_ = nullptr;
  size_t cost_ = 0;
};

// The records of one kind of an item: offsets of records in the segment,
// and the local copies the item owns.
struct ZvRecordSet {
  std::unordered_set<size_t> shared;
  std::vector<std::unique_ptr<ZvLocalRecord>> local;
  size_t size() const { return shared.size() + local.size(); }
  bool empty() const { return shared.empty() && local.empty(); }
  void clear() {
    shared.clear();
    local.clear();
  }
};

// The records of one process.
class ProcTreeItem {
 public:
  // Over seg; local copies count against budget (none are made without one).
  explicit ProcTreeItem(TlvSegment* seg = nullptr, ZvLocalBudget* budget = nullptr)
      : seg_(seg), budget_(budget) {}

  // Adds the record at off (its header h, read by the walk for this use). A
  // second PROC record keeps the one with the larger procCount; the other is
  // freed. A PROC record with an exit time whose process can no longer be
  // read makes the item local (make_all_local); a local item copies every
  // record it is given and frees it in the segment.
  void add_tlv(size_t off, const _zv_tlv_type_struct& h);

  // Copies the PROC record and every kept record (each checked again first:
  // one that no longer belongs to the process is forgotten, not copied) into
  // local copies and frees them in the segment. A record that cannot be
  // copied stays in the segment. The item is local from here on.
  void make_all_local();

  bool local() const { return local_; }
  bool has_proc() const { return proc_ != 0 || local_proc_ != nullptr; }
  // The offset of the PROC record in the segment; 0 when there is none or
  // it is a local copy.
  size_t proc() const { return proc_; }
  const ZvRecordSet& threads() const { return threads_; }
  const ZvRecordSet& sockets() const { return sockets_; }
  const ZvRecordSet& extras() const { return extras_; }
  const ZvRecordSet& fnames() const { return fnames_; }

  // Fills a fresh sample from the PROC record (checked again and copied out
  // first; false, and the sample untouched, when it no longer holds): the
  // identity, the library's counters, the exit figures of a process that has
  // gone, the transactions and files harvested from its SOCKETS and FNAMES
  // records (each checked again and claimed first; a record whose harvest
  // left it empty is freed, a claimed one that is not empty released), the
  // threads of its THREAD records (a running process's thread status read
  // from the OS: a thread that cannot be read has exited now, its record is
  // freed; an exited process's threads exit with it), and the suppression of
  // a short-lived process (SLPAggregation).
  bool populate(ProcessSnapshot& sample);

  // Frees every record of the item in the segment, drops its local copies
  // and forgets them.
  void cleanup_shm();

  // False while the item has a PROC record. Otherwise counts the check (8
  // bits); the first check (and the one after the count wrapped) answers
  // false, the others free the records and answer true.
  bool is_orphan();

 private:
  enum class Claim { kNone, kTaken, kLost };
  enum class Copy { kGone, kKept, kCopied };
  void _free(size_t off, uint64_t type);
  // A kept record of type still of this process with at least min_len
  // bytes of data (*h its header); false (a short one logged) otherwise.
  bool _kept(size_t off, uint64_t type, size_t min_len, _zv_tlv_type_struct* h);
  // Claims the record at off, whose header *h was read for this use; once
  // claimed, reads the header again into *h (the read before the claim says
  // nothing about the record after it). kLost: the record no longer held
  // after the claim, which is given back.
  Claim _claim(size_t off, uint64_t type, size_t min_len, _zv_tlv_type_struct* h);
  // Harvests each record of set (shared ones checked and claimed, local
  // ones as they are): harvest(data, len, pid) answers whether the record
  // is empty; an empty claimed record is freed.
  template <typename Harvest>
  void _harvest_claimed(ZvRecordSet& set, uint64_t type, size_t min_len, Harvest harvest);
  void _harvest_threads(ProcessSnapshot& sample);
  void _harvest(ProcessSnapshot& sample, const unsigned char* proc, size_t proc_len);
  void _add_proc(size_t off, const _zv_tlv_type_struct& h, std::unique_ptr<ZvLocalRecord> copy);
  // The process has gone when its PROC record (the kept one at off, h its
  // header as the walk read it) carries an exit time and its state can no
  // longer be read: the item then becomes local.
  void _check_exit(size_t off, const _zv_tlv_type_struct& h);
  Copy _make_local(size_t off, uint64_t type, std::unique_ptr<ZvLocalRecord>* out);
  ZvRecordSet* _set(uint64_t type);

  TlvSegment* seg_;
  ZvLocalBudget* budget_;
  int32_t pid_ = 0;
  uint64_t stime_ = 0;
  size_t proc_ = 0;
  std::unique_ptr<ZvLocalRecord> local_proc_;
  uint64_t proc_count_ = 0;
  ZvRecordSet threads_, sockets_, extras_, fnames_;
  bool local_ = false;
  uint8_t orphan_checks_ = 0;
};

class ProcTree {
 public:
  // Over seg, or with null over the attached record segment (an unattached
  // one gives an empty tree).
  explicit ProcTree(TlvSegment* seg = nullptr);
  ProcTree(const ProcTree&) = delete;  // the items point at the budget
  ProcTree& operator=(const ProcTree&) = delete;

  // Adds every collectable record (FNAMES, SOCKETS, PROC, THREAD, 99) of the
  // segment to the item of its process. Logs "ProcTree count, %u" (info).
  void build();

  bool contains(uint64_t key) const { return items_.count(key) != 0; }
  ProcTreeItem* find(uint64_t key);
  std::unordered_map<uint64_t, ProcTreeItem>& items() { return items_; }
  size_t size() const { return items_.size(); }
  // The bytes the local copies of the items hold, and their bound.
  const ZvLocalBudget& local_budget() const { return budget_; }

 private:
  TlvSegment& _seg() const;
  TlvSegment* seg_;
  ZvLocalBudget budget_;
  std::unordered_map<uint64_t, ProcTreeItem> items_;
};

// Walks the intercepted processes of tree as every report does: orphans go;
// each item with a PROC record is populated (one whose record no longer
// holds is cleaned up and goes) and its figures completed from the OS; fn
// sees the sample and whether it is hidden (suppressed, excluded, or outside
// the global zone when only that is asked); the items of processes that are
// no longer running (gone, or their pid now a later process's) go after fn
// has seen them. An item whose start time the running process of its pid
// cannot have had (ZvPidVerdict::kForeign) is not shown to fn and stays,
// records and all; that is logged at most once a minute.
void zv_proc_tree_samples(ProcTree& tree, const std::function<void(ProcessSnapshot&, bool hidden)>& fn);

#endif  // BRIVEX_PROC_PROC_TREE_H
