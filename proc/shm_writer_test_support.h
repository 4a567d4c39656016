// Test support, not part of the library: writes records into a record
// segment as a monitored process's intercept library would, so that tests
// and benchmarks fill a segment (in a heap buffer or a real attachment) with
// PROC, THREAD, SOCKETS and FNAMES records laid out byte for byte.
//
//   HeapSegment heap;                                // a fresh 10 MiB layout
//   ShmTestWriter w(heap.seg);
//   size_t proc = w.add_proc({.pid = 42, .ppid = 1, .name = "sleep"});
//   w.add_thread(42, 1, 4242);
//
// ShmRingTestWriter writes events into a detail ring the way the library
// does: never over an unread event, the head published after the event.
#ifndef BRIVEX_PROC_SHM_WRITER_TEST_SUPPORT_H
#define BRIVEX_PROC_SHM_WRITER_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proc/shm_segment.h"

// A zero-filled, 8-byte aligned heap region viewed as a record segment,
// laid out fresh unless asked not to.
class HeapSegment {
 public:
  explicit HeapSegment(size_t size = kZvTlvSegmentSize, bool lay_out = true);
  unsigned char* data() const { return buffer_.get(); }
  size_t size() const { return size_; }
  TlvSegment seg;

 private:
  struct Free {
    void operator()(unsigned char* p) const { free(p); }
  };
  std::unique_ptr<unsigned char, Free> buffer_;
  size_t size_;
};

struct ProcSpec {
  int32_t pid = 0;
  int32_t ppid = 0;
  uint64_t stime = 0;          // header stime and data start time (µs since 1601)
  uint64_t flags = 0;          // process flags
  std::string name{};
  std::string uname{};
  std::string cmdline{};
  uint64_t exittime = 0, usertime = 0, systime = 0, working_set = 0;
  uint64_t major_faults = 0, minor_faults = 0, proc_count = 0;
  uint32_t uid = 0, libver = 0;
  uint64_t transactions = 0, tio_read = 0, tio_write = 0, send_num = 0, recv_num = 0;
  uint64_t fio_read = 0, fio_write = 0;
};

struct SockAddrSpec {
  uint16_t family = 0;     // 2, 26, 0xDEAD or anything
  uint16_t port = 0;       // host order; stored in network order
  std::string address{};   // dotted, IPv6 or stored text by family
  std::string text{};      // the preformatted text at 32, when not empty
};

struct SocketSpec {
  int32_t fd = -1;         // -1: a free entry
  uint32_t flags = 0;
  uint64_t rd = 0, wr = 0, tid = 0;
  SockAddrSpec source{}, peer{};
  uint64_t open_sec = 0, open_usec = 0, close_sec = 0, close_usec = 0;
  uint64_t resp_time = 0;
  uint32_t resp = 0;
};

struct FileSpec {
  uint64_t id = kZvFileEntryFree;  // all ones: a free entry
  uint64_t value = 0;              // byte 0 access bits, byte 2 state bits
  std::string name{};
};

class ShmTestWriter {
 public:
  explicit ShmTestWriter(TlvSegment& seg) : seg_(seg) {}

  // A record of type with data (rounded up to 8 bytes with zeros), taken from
  // the first EMPTY record that holds it, as the library allocates: claimed
  // INIT, split, filled, then given its type. live sets the live bit. The
  // record's offset, or 0 when no free record holds it.
  size_t add(uint64_t type, int32_t pid, int32_t ppid, uint64_t stime,
             const std::vector<unsigned char>& data, bool live = true);

  size_t add_proc(const ProcSpec& p);
  size_t add_thread(int32_t pid, uint64_t stime, int32_t tid, uint64_t flags = 0,
                    uint64_t create_time = 0);
  // A SOCKETS record of kZvSocketsPerRecord entries (the rest free); count
  // is the entry count word (default: the number given).
  size_t add_sockets(int32_t pid, uint64_t stime, const std::vector<SocketSpec>& sockets,
                     uint32_t claim = kZvClaimCollectable, int64_t count = -1);
  // An FNAMES record of max_count entries of name_size name bytes.
  size_t add_fnames(int32_t pid, uint64_t stime, uint64_t max_count, uint64_t name_size,
                    const std::vector<FileSpec>& files, uint32_t claim = kZvClaimCollectable);

  // Writes a record header field or raw bytes (to damage a record).
  void poke64(size_t off, uint64_t value);
  void poke32(size_t off, uint32_t value);

  static std::vector<unsigned char> proc_data(const ProcSpec& p);
  static void sock_addr(unsigned char* at, const SockAddrSpec& a);

 private:
  TlvSegment& seg_;
};

// A zero-filled heap region of a detail segment's size with the creator's
// ring layout.
class HeapRing {
 public:
  HeapRing();
  unsigned char* data() const { return buffer_.get(); }
  ZvDetailRing ring;

 private:
  struct Free {
    void operator()(unsigned char* p) const { free(p); }
  };
  std::unique_ptr<unsigned char, Free> buffer_;
};

// The data of a transaction event (types 4 and 5): the fields after the
// 48-byte header, with the statement or request text at the end.
struct TransactionSpec {
  uint32_t first = 0, second = 0, third = 0;
  uint8_t kind = 0;    // 3 Data, 4 Login, 5 Connect, 6 Completion
  uint8_t server = 0;  // 1 PostgreSQL ... 6 Sybase
  int64_t sec = 0, usec = 0;
  SockAddrSpec from{}, to{};
  std::string text{};
};

// Writes events at the head of a ring over base (the segment's start): an
// event of 48 + len bytes goes at the head when it ends at least 48 bytes
// before the ring's end (room for a wrap marker stays); otherwise a wrap
// marker goes at the head and the event at the ring's start. It must end
// before the tail when it is behind it. The head moves (release) once the
// event is written. Single writer; the bounds are the ring's constants.
class ShmRingTestWriter {
 public:
  explicit ShmRingTestWriter(unsigned char* base) : base_(base) {}

  // An event of type with data (len is data.size()); false when the ring
  // has no room for it.
  bool write(uint64_t type, int32_t pid, const std::vector<unsigned char>& data);
  // A text event (types 2 and 3): the text and its terminator, len rounded
  // up to 8 bytes.
  bool text(uint64_t type, int32_t pid, const std::string& text);
  // A transaction event (types 4 and 5).
  bool transaction(uint64_t type, int32_t pid, const TransactionSpec& t);
  static std::vector<unsigned char> transaction_data(const TransactionSpec& t);

  uint64_t head() const;
  uint64_t tail() const;
  // Raw stores, to damage a ring: a word of the segment, or an event header
  // at ring offset off.
  void poke64(size_t segment_off, uint64_t value);
  void put_header(uint64_t off, uint64_t start, uint64_t type, uint64_t len, int32_t pid);
  uint64_t dropped() const { return dropped_; }

 private:
  unsigned char* base_;
  uint64_t dropped_ = 0;
};

#endif  // BRIVEX_PROC_SHM_WRITER_TEST_SUPPORT_H
