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
// (TlvSegment::revalidate), because the segment is written by anyone.
//
// Threads: everything runs on the data collector thread.
#ifndef BRIVEX_PROC_PROC_TREE_H
#define BRIVEX_PROC_PROC_TREE_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "output/snapshots.h"
#include "proc/shm_segment.h"

// The key of a process.
inline uint64_t zv_proc_key(uint32_t pid, uint64_t stime_us) {
  return (static_cast<uint64_t>(pid) << 32) | (stime_us & 0xFFFFFFFFu);
}

// The records of one process, by their offsets in the segment.
class ProcTreeItem {
 public:
  explicit ProcTreeItem(TlvSegment* seg = nullptr) : seg_(seg) {}

  // Adds the record at off (its header h, already checked). A second PROC
  // record keeps the one with the larger procCount; the other is freed.
  void add_tlv(size_t off, const _zv_tlv_type_struct& h);

  bool has_proc() const { return proc_ != 0; }
  size_t proc() const { return proc_; }
  const std::unordered_set<size_t>& threads() const { return threads_; }
  const std::unordered_set<size_t>& sockets() const { return sockets_; }
  const std::unordered_set<size_t>& extras() const { return extras_; }
  const std::unordered_set<size_t>& fnames() const { return fnames_; }

  // Fills a fresh sample from the PROC record (checked again and copied out
  // first; false, and the sample untouched, when it no longer holds): the
  // identity, the library's counters, the exit figures of a process that has
  // gone, the transactions and files harvested from its SOCKETS and FNAMES
  // records (each checked again and claimed first; a record whose harvest
  // left it empty is freed, a claimed one that is not empty released), and
  // the suppression of a short-lived process (SLPAggregation).
  bool populate(ProcessSnapshot& sample);

  // Frees every record of the item in the segment and forgets them.
  void cleanup_shm();

  // False while the item has a PROC record. Otherwise counts the check (8
  // bits); the first check (and the one after the count wrapped) answers
  // false, the others free the records and answer true.
  bool is_orphan();

 private:
  void _free(size_t off, uint64_t type);
  // A kept record of type still of this process with at least min_len
  // bytes of data (*h its header); false (a short one logged) otherwise.
  bool _kept(size_t off, uint64_t type, size_t min_len, _zv_tlv_type_struct* h);
  void _harvest(ProcessSnapshot& sample, const std::vector<unsigned char>& proc);
  TlvSegment* seg_;
  int32_t pid_ = 0;
  uint64_t stime_ = 0;
  size_t proc_ = 0;
  uint64_t proc_count_ = 0;
  std::unordered_set<size_t> threads_, sockets_, extras_, fnames_;
  uint8_t orphan_checks_ = 0;
};

class ProcTree {
 public:
  // Over seg, or with null over the attached record segment (an unattached
  // one gives an empty tree).
  explicit ProcTree(TlvSegment* seg = nullptr);

  // Adds every collectable record (FNAMES, SOCKETS, PROC, THREAD, 99) of the
  // segment to the item of its process. Logs "ProcTree count, %u" (info).
  void build();

  bool contains(uint64_t key) const { return items_.count(key) != 0; }
  ProcTreeItem* find(uint64_t key);
  std::unordered_map<uint64_t, ProcTreeItem>& items() { return items_; }
  size_t size() const { return items_.size(); }

 private:
  TlvSegment& _seg() const;
  TlvSegment* seg_;
  std::unordered_map<uint64_t, ProcTreeItem> items_;
};

#endif  // BRIVEX_PROC_PROC_TREE_H
