// A hostile writer for the daemon tests: attaches the agent's record segment
// (and whichever detail segments exist) in the IPC namespace it runs in and,
// until SIGTERM, scribbles into them as a broken or malicious monitored
// process could: records that look right with garbage inside, random
// headers, lengths, types, live bits and claims, entry counts, tlvLast, the
// control block, and the rings' offsets and events. Every write stays inside
// its own attachment. On SIGTERM it prints what it did ("attached 1 ...")
// and exits 0. It refuses to run in the IPC namespace it is told is the
// host's, or in that of PID 1.
//
//   shm_scribbler SEED HOST_IPC_NAMESPACE     (e.g. "ipc:[4026531839]")
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "proc/shm_segment.h"
#include "proc/shm_writer_test_support.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void _on_term(int) { g_stop = 1; }

// An attachment of an existing segment of key, or null; *size its real size.
unsigned char* _attach(key_t key, size_t* size) {
  const int id = shmget(key, 0, 0);
  if (id < 0) return nullptr;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) return nullptr;
  void* at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) return nullptr;
  *size = ds.shm_segsz;
  return static_cast<unsigned char*>(at);
}

struct Counts {
  unsigned long records = 0;  // records added
  unsigned long headers = 0;  // header fields scribbled
  unsigned long data = 0;     // data words, claims and counts scribbled
  unsigned long layout = 0;   // tlvLast, guard, control block, re-layouts
  unsigned long rings = 0;    // ring offsets and events scribbled
};

class Scribbler {
 public:
  explicit Scribbler(unsigned seed) : rng_(seed) {}

  bool attach_record_segment() {
    base_ = _attach(zv_os_ftok(kZvTlvSegmentId), &size_);
    if (base_ == nullptr || size_ < kZvTlvMinSize) return false;
    return seg_.bind(base_, size_);
  }

  void attach_rings() {
    const int ids[] = {kZvDetailSocketFileId, kZvDetailSqlId, kZvDetailUrlId};
    for (size_t i = 0; i < 3; ++i) {
      if (rings_[i] != nullptr) continue;
      rings_[i] = _attach(zv_os_ftok(ids[i]), &ring_sizes_[i]);
      if (rings_[i] != nullptr && ring_sizes_[i] < kZvRingArea + 64) {
        shmdt(rings_[i]);
        rings_[i] = nullptr;
      }
      if (rings_[i] != nullptr) ++rings_attached_;
    }
  }

  // One action, by the phase of a four-second cycle: the segment is laid
  // out afresh as a cycle begins and filled with records while they are
  // damaged only inside their data (claims, counts, texts, keys, types of the
  // same frame); in the second second that follows, damage that breaks the
  // chain joins in; in the third anything goes. The agent collects at whole
  // multiples of 20 seconds, the fourth second of a cycle, so its reports
  // meet a filled segment; its reads of every second meet all of them.
  void round() {
    const time_t now = time(nullptr);
    const int phase = static_cast<int>((now + 1) % 4);  // 20 s boundaries: phase 1
    if (phase == 0 && now != last_layout_) {
      last_layout_ = now;
      seg_.lay_out();
      ++counts_.layout;
    }
    const unsigned what = pick(100);
    const unsigned storm = phase == 2 ? 25 : phase == 3 ? 100 : 0;
    if (what < storm) {
      switch (pick(10)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
          scribble_header(true);
          break;
        case 5:
        case 6:
          scribble_layout();
          break;
        default:
          scribble_ring();
          break;
      }
    } else if (what % 2 == 0) {
      add_records();
    } else if (what % 3 == 0) {
      scribble_header(false);
    } else {
      scribble_data(storm == 100);
    }
  }

  void report() const {
    printf("attached 1 rings %d records %lu headers %lu data %lu layout %lu rings %lu\n",
           rings_attached_, counts_.records, counts_.headers, counts_.data, counts_.layout,
           counts_.rings);
  }

 private:
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
  uint64_t any64() { return (static_cast<uint64_t>(rng_()) << 32) ^ rng_(); }

  // A value that a length or an offset field could be given to hurt.
  uint64_t nasty(uint64_t near) {
    switch (pick(10)) {
      case 0:
        return 0;
      case 1:
        return ~0ULL;
      case 2:
        return size_;
      case 3:
        return size_ - near % size_;
      case 4:
        return near + 1;  // unaligned
      case 5:
        return near + 8 * (1 + pick(64));  // a little too long
      case 6:
        return near > 8 ? near - 8 : 0;  // a little too short
      case 7:
        return 1ULL << (pick(64));
      case 8:
        return pick(4096);
      default:
        return any64();
    }
  }

  // A text with the bytes a hostile process would put into a name.
  std::string hostile_text(size_t max) {
    static const char* const kPieces[] = {
        "\"",           "\\",   "\n",  "\x01", "\x7f", "\xc3\xa9", "\xff",
        "\xed\xa0\x80", "%s%n", "../", "a",    "zz",   " "};
    std::string s;
    const size_t n = pick(static_cast<unsigned>(max) + 1);
    while (s.size() < n) s += kPieces[pick(sizeof kPieces / sizeof kPieces[0])];
    return s;
  }

  void put64(size_t off, uint64_t v) {
    if (off % 8 == 0 && size_ >= 8 && off <= size_ - 8)
      __atomic_store_n(reinterpret_cast<uint64_t*>(base_ + off), v, __ATOMIC_RELAXED);
  }
  void put32(size_t off, uint32_t v) {
    if (off % 4 == 0 && size_ >= 4 && off <= size_ - 4)
      __atomic_store_n(reinterpret_cast<uint32_t*>(base_ + off), v, __ATOMIC_RELAXED);
  }

  // Offsets of records a walk finds now (at most a few hundred), or, when
  // the chain is broken, aligned places anywhere after the first record.
  size_t some_record() {
    std::vector<size_t> found;
    for (size_t off = seg_.next(0); off != 0 && found.size() < 512; off = seg_.next(off))
      found.push_back(off);
    if (!found.empty() && pick(8) != 0) return found[pick(static_cast<unsigned>(found.size()))];
    const size_t span = (size_ - kZvTlvFirstOffset) / 8;
    return kZvTlvFirstOffset + 8 * (static_cast<size_t>(any64()) % span);
  }

  void add_records() {
    ShmTestWriter w(seg_);
    // Pids of processes that exist here (so the agent reads them) or not.
    const int32_t pids[] = {1, getpid(), getppid(), static_cast<int32_t>(pick(4000000)), -1, 0};
    const int32_t pid = pids[pick(6)];
    const uint64_t stime = pick(3) == 0 ? 0 : any64() % (1ULL << 60);
    ProcSpec p;
    p.pid = pid;
    p.ppid = pids[pick(6)];
    p.stime = stime;
    p.flags = any64();
    // Half of them carry a mark that the test looks for in the reports.
    p.name = (pick(2) ? "scribbled" : "") + hostile_text(pick(2) ? 20 : 300);
    p.uname = hostile_text(200);
    p.cmdline = hostile_text(600);
    p.exittime = pick(2) ? 0 : any64();
    p.usertime = any64();
    p.systime = any64();
    p.working_set = any64();
    p.libver = pick(5);
    p.transactions = any64();
    if (w.add_proc(p) == 0) return;
    ++counts_.records;
    for (unsigned i = pick(5); i > 0; --i) {
      if (w.add_thread(pid, stime, static_cast<int32_t>(pick(100000)), any64(), any64()) != 0)
        ++counts_.records;
    }
    if (pick(4) != 0) return;  // SOCKETS and FNAMES records are large
    std::vector<SocketSpec> sockets(pick(kZvSocketsPerRecord + 1));
    for (SocketSpec& s : sockets) {
      s.fd = static_cast<int32_t>(pick(70000)) - 2;
      s.flags = static_cast<uint32_t>(any64());
      s.rd = any64();
      s.wr = any64();
      s.tid = any64();
      const uint16_t families[] = {2, 10, 26, 0xDEAD, static_cast<uint16_t>(any64())};
      s.source.family = families[pick(5)];
      s.source.port = static_cast<uint16_t>(any64());
      s.source.address = pick(2) ? "192.0.2.1" : hostile_text(90);
      s.peer.family = families[pick(5)];
      s.peer.address = pick(2) ? "2001:db8::1" : hostile_text(90);
      s.peer.text = pick(2) ? "" : hostile_text(90);
      s.open_sec = any64();
      s.close_sec = pick(2) ? 0 : any64();
      s.resp_time = any64();
      s.resp = static_cast<uint32_t>(any64());
    }
    const uint32_t claims[] = {kZvClaimCollectable, kZvClaimTaken, static_cast<uint32_t>(any64())};
    const int64_t counts[] = {-1, 0, static_cast<int64_t>(kZvSocketsPerRecord) + 1, 0x7FFFFFFF,
                              static_cast<int64_t>(pick(1000))};
    if (w.add_sockets(pid, stime, sockets, claims[pick(3)], counts[pick(5)]) != 0)
      ++counts_.records;
    std::vector<FileSpec> files(pick(30));
    for (FileSpec& f : files) {
      f.id = pick(4) == 0 ? kZvFileEntryFree : any64();
      f.value = any64();
      f.name = hostile_text(200);
    }
    const uint64_t name_sizes[] = {0, 1, 8, 64, 256, 4096};
    if (w.add_fnames(pid, stime, pick(40), name_sizes[pick(6)], files, claims[pick(3)]) != 0)
      ++counts_.records;
  }

  // A header field: with breaking, anything (type, length, start value,
  // trailer); without, only what keeps the frame whole (the key, the flags,
  // a type among those of whole records).
  void scribble_header(bool breaking) {
    const size_t off = some_record();
    _zv_tlv_type_struct h;
    const bool valid = seg_.header(off, &h);
    const uint64_t len = valid ? h.len : 64;
    static const uint64_t kTypes[] = {ZV_TLV_EMPTY, ZV_TLV_DETAILS, ZV_TLV_DELETE,  ZV_TLV_FNAMES,
                                      ZV_TLV_INIT,  ZV_TLV_SOCKETS, ZV_TLV_PROC,    ZV_TLV_THREAD,
                                      ZV_TLV_EXTRA, ZV_TLV_END,     ZV_TLV_LOOPTOP, 10,
                                      ~0ULL};
    const size_t whole_types = 9;  // the first ones
    switch (breaking ? pick(4) : 4 + pick(5)) {
      case 0:
        put64(off + 8, kTypes[pick(sizeof kTypes / sizeof kTypes[0])]);
        break;
      case 1:
        put64(off + 16, nasty(len));
        break;  // len
      case 2:
        put64(off, pick(2) ? kZvTlvEndVal : any64());
        break;  // start value
      case 3:
        put64(off + 48 + len, pick(2) ? kZvTlvStartVal : any64());
        break;  // trailer
      case 4:
        put32(off + 24, static_cast<uint32_t>(pick(2) ? getpid() : any64()));
        break;
      case 5:
        put32(off + 28, static_cast<uint32_t>(any64()));
        break;  // ppid
      case 6:
        put64(off + 32, pick(2) ? 0 : any64());
        break;  // stime
      case 7:
        // Not the free records: what is left of the room stays usable.
        if (valid && h.type != ZV_TLV_EMPTY) put64(off + 8, kTypes[pick(whole_types)]);
        break;
      default:
        put32(off + 40, static_cast<uint32_t>(any64()));
        break;  // flags, live bit
    }
    ++counts_.headers;
  }

  // The data of a record: with breaking, anywhere from its start (into the
  // records after it); without, only within the data its header gives.
  void scribble_data(bool breaking) {
    const size_t off = some_record();
    const size_t data = off + kZvTlvHeaderSize;
    _zv_tlv_type_struct h;
    size_t len = 4096 + 512;
    if (!breaking) {
      if (!seg_.header(off, &h) || h.type == ZV_TLV_EMPTY) return;
      len = static_cast<size_t>(h.len);
    }
    auto in_data = [&](size_t at, size_t n) { return at >= data && at + n <= data + len; };
    auto word64 = [&](size_t at, uint64_t v) {
      if (in_data(at, 8)) put64(at, v);
    };
    auto word32 = [&](size_t at, uint32_t v) {
      if (in_data(at, 4)) put32(at, v);
    };
    switch (pick(6)) {
      case 0: {
        const uint32_t claims[] = {kZvClaimCollectable, kZvClaimTaken, 0,
                                   static_cast<uint32_t>(any64())};
        word32(data + kZvClaimWord, claims[pick(4)]);
        break;
      }
      case 1:
        word32(data + kZvSocketsCount, static_cast<uint32_t>(nasty(kZvSocketsPerRecord)));
        break;
      case 2:
        word64(data + kZvFnamesCount, nasty(24));
        break;
      case 3:
        word64(data + kZvFnamesNameSize, nasty(256));
        break;
      case 4: {
        // A burst of garbage words over the record's data.
        for (unsigned i = 0, n = 1 + pick(64); i < n; ++i) word64(data + 8 * pick(512), any64());
        break;
      }
      default: {
        // Names and texts without their terminator.
        const size_t at = data + pick(4096);
        for (size_t i = 0; i < 512 && at + i < size_ && in_data(at + i, 1); ++i)
          base_[at + i] = static_cast<unsigned char>('A' + i % 26);
        break;
      }
    }
    ++counts_.data;
  }

  void scribble_layout() {
    switch (pick(6)) {
      case 0:
        put64(kZvTlvLastOffset, nasty(size_ - kZvTlvFrameSize));
        break;
      case 1:
        put64(kZvTlvGuardOffset, pick(2) ? kZvTlvEndVal : any64());
        break;
      case 2:
        for (size_t i = 0; i < 4; ++i) put64(kZvControlOffset + 8 * i, any64());
        break;
      case 3:
        put64(kZvControlOffset + 32 + 8 * pick(7), any64());
        break;  // times and counters
      case 4:
        put64(0, pick(2) ? any64() : 0);
        break;  // the kind word
      default:
        put64(kZvTlvFirstOffset + 8 * pick(8), any64());
        break;  // the first record
    }
    ++counts_.layout;
  }

  void scribble_ring() {
    attach_rings();
    std::vector<size_t> present;
    for (size_t i = 0; i < 3; ++i) {
      if (rings_[i] != nullptr) present.push_back(i);
    }
    if (present.empty()) return;
    const size_t r = present[pick(static_cast<unsigned>(present.size()))];
    unsigned char* ring = rings_[r];
    const size_t size = ring_sizes_[r];
    auto put = [&](size_t off, uint64_t v) {
      if (off % 8 == 0 && size >= 8 && off <= size - 8)
        __atomic_store_n(reinterpret_cast<uint64_t*>(ring + off), v, __ATOMIC_RELAXED);
    };
    const uint64_t area = size - kZvRingArea;
    switch (pick(5)) {
      case 0:
        put(kZvRingHeadOffset, nasty(area) % (pick(2) ? area : ~0ULL));
        break;
      case 1:
        put(kZvRingTailOffset, nasty(area) % (pick(2) ? area : ~0ULL));
        break;
      case 2:
        put(kZvRingMinOffset + 8 * pick(2), nasty(area));
        break;
      case 3: {
        // An event header at the tail: start value, a type (the wrap marker
        // among them) and a length that may not fit.
        const uint64_t tail = __atomic_load_n(reinterpret_cast<uint64_t*>(ring + kZvRingTailOffset),
                                              __ATOMIC_RELAXED);
        const size_t at = kZvRingArea + (tail % area & ~7ULL);
        put(at, pick(4) ? kZvTlvStartVal : any64());
        put(at + 8, pick(2) ? kZvRingWrap : pick(8));
        put(at + 16, nasty(64));
        put(kZvRingHeadOffset, (tail + 8 * (1 + pick(64))) % area);
        break;
      }
      default:
        for (unsigned i = 0, n = 1 + pick(64); i < n; ++i)
          put(kZvRingArea + 8 * (any64() % (area / 8)), any64());
        break;
    }
    ++counts_.rings;
  }

  std::mt19937 rng_;
  unsigned char* base_ = nullptr;
  size_t size_ = 0;
  TlvSegment seg_;
  unsigned char* rings_[3] = {nullptr, nullptr, nullptr};
  size_t ring_sizes_[3] = {0, 0, 0};
  int rings_attached_ = 0;
  time_t last_layout_ = 0;
  Counts counts_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SEED HOST_IPC_NAMESPACE\n", argv[0]);
    return 2;
  }
  // Only ever the segments of a sandbox: never in the IPC namespace that the
  // test runs in (given as /proc/self/ns/ipc shows it there), nor in that of
  // PID 1 where it can be read.
  char mine[64] = {}, init[64] = {};
  if (readlink("/proc/self/ns/ipc", mine, sizeof mine - 1) <= 0 || strcmp(mine, argv[2]) == 0 ||
      (readlink("/proc/1/ns/ipc", init, sizeof init - 1) > 0 && strcmp(mine, init) == 0)) {
    fprintf(stderr, "%s: refusing to run in the host's IPC namespace\n", argv[0]);
    return 3;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = _on_term;
  sigaction(SIGTERM, &sa, nullptr);
  Scribbler scribbler(static_cast<unsigned>(strtoul(argv[1], nullptr, 10)));
  // The agent makes its segment at start-up: wait for it.
  while (!g_stop && !scribbler.attach_record_segment()) usleep(10000);
  if (g_stop) {
    printf("attached 0\n");
    return 0;
  }
  scribbler.attach_rings();
  while (!g_stop) {
    scribbler.round();
    usleep(1000);
  }
  scribbler.report();
  return 0;
}
