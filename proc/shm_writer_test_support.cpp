#include "proc/shm_writer_test_support.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

template <typename T>
void _put(std::vector<unsigned char>& d, size_t at, T v) {
  if (d.size() < at + sizeof v) d.resize(at + sizeof v);
  memcpy(d.data() + at, &v, sizeof v);
}

void _put_text(std::vector<unsigned char>& d, size_t at, const std::string& s, size_t max) {
  size_t n = s.size() < max ? s.size() : max - 1;
  if (d.size() < at + n + 1) d.resize(at + n + 1);
  memcpy(d.data() + at, s.data(), n);
  d[at + n] = 0;
}

}  // namespace

HeapSegment::HeapSegment(size_t size, bool lay_out)
    : buffer_(static_cast<unsigned char*>(aligned_alloc(64, (size + 63) & ~size_t{63}))),
      size_(size) {
  memset(buffer_.get(), 0, size);
  seg.bind(buffer_.get(), size);
  if (lay_out) seg.lay_out();
}

size_t ShmTestWriter::add(uint64_t type, int32_t pid, int32_t ppid, uint64_t stime,
                          const std::vector<unsigned char>& data, bool live) {
  const uint64_t need = (data.size() + 7) & ~uint64_t{7};
  unsigned char* base = seg_.base();
  _zv_tlv_type_struct h;
  for (size_t off = seg_.next(0); off; off = seg_.next(off)) {
    if (!seg_.header(off, &h) || h.type != ZV_TLV_EMPTY || off == seg_.last()) continue;
    if (h.len != need && h.len < need + kZvTlvFrameSize) continue;
    uint64_t expected = ZV_TLV_EMPTY;
    if (!__atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(base + off + 8), &expected,
                                     uint64_t{ZV_TLV_INIT}, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED)) {
      continue;
    }
    if (h.len != need) {
      // Trailer and the remainder's header first, inside the old free space;
      // then the new length makes both part of the chain.
      const size_t rest = off + kZvTlvFrameSize + need;
      _zv_tlv_type_struct r{};
      r.startVal = kZvTlvStartVal;
      r.type = ZV_TLV_EMPTY;
      r.len = h.len - need - kZvTlvFrameSize;
      memcpy(base + rest, &r, sizeof r);
      const uint64_t end = kZvTlvEndVal;
      memcpy(base + off + kZvTlvHeaderSize + need, &end, 8);
      __atomic_store_n(reinterpret_cast<uint64_t*>(base + off + 16), need, __ATOMIC_RELEASE);
    }
    auto* rec = reinterpret_cast<_zv_tlv_type_struct*>(base + off);
    rec->pid = pid;
    rec->ppid = ppid;
    rec->stime = stime;
    rec->flags = live ? kZvTlvFlagLive : 0;
    rec->proc_off = 0;
    memset(base + off + kZvTlvHeaderSize, 0, need);
    if (!data.empty()) memcpy(base + off + kZvTlvHeaderSize, data.data(), data.size());
    __atomic_store_n(&rec->type, type, __ATOMIC_RELEASE);
    return off;
  }
  return 0;
}

std::vector<unsigned char> ShmTestWriter::proc_data(const ProcSpec& p) {
  std::vector<unsigned char> d(kZvProcTail + kZvTailCmdline, 0);
  _put(d, kZvProcFlags, p.flags);
  _put(d, kZvProcPid, p.pid);
  _put(d, kZvProcPpid, p.ppid);
  _put(d, kZvProcStart, p.stime);
  _put_text(d, kZvProcName, p.name, kZvProcNameSize);
  _put(d, kZvProcTransactions, p.transactions);
  _put(d, kZvProcTioRead, p.tio_read);
  _put(d, kZvProcTioWrite, p.tio_write);
  _put(d, kZvProcSendNum, p.send_num);
  _put(d, kZvProcRecvNum, p.recv_num);
  _put(d, kZvProcFioRead, p.fio_read);
  _put(d, kZvProcFioWrite, p.fio_write);
  const size_t t = kZvProcTail;
  _put(d, t + kZvTailExitTime, p.exittime);
  _put(d, t + kZvTailUserTime, p.usertime);
  _put(d, t + kZvTailSysTime, p.systime);
  _put(d, t + kZvTailWorkingSet, p.working_set);
  _put(d, t + kZvTailMajorFaults, p.major_faults);
  _put(d, t + kZvTailMinorFaults, p.minor_faults);
  _put(d, t + kZvTailUid, p.uid);
  _put(d, t + kZvTailLibVer, p.libver);
  _put(d, t + kZvTailProcCount, p.proc_count);
  _put_text(d, t + kZvTailUname, p.uname, kZvTailUnameSize);
  _put_text(d, t + kZvTailCmdline, p.cmdline, SIZE_MAX);
  return d;
}

size_t ShmTestWriter::add_proc(const ProcSpec& p) {
  return add(ZV_TLV_PROC, p.pid, p.ppid, p.stime, proc_data(p));
}

size_t ShmTestWriter::add_thread(int32_t pid, uint64_t stime, int32_t tid, uint64_t flags,
                                 uint64_t create_time) {
  std::vector<unsigned char> d(64, 0);
  _put(d, kZvThreadTid, tid);
  _put(d, kZvThreadFlags, flags);
  _put(d, kZvThreadPid, pid);
  _put(d, 32, create_time);
  return add(ZV_TLV_THREAD, pid, 0, stime, d);
}

void ShmTestWriter::sock_addr(unsigned char* at, const SockAddrSpec& a) {
  memset(at, 0, kZvSockAddrSize);
  memcpy(at, &a.family, 2);
  uint16_t port = htons(a.port);
  memcpy(at + kZvSockAddrPort, &port, 2);
  if (a.family == 2) {
    inet_pton(AF_INET, a.address.c_str(), at + kZvSockAddrV4);
  } else if (a.family == 26) {
    inet_pton(AF_INET6, a.address.c_str(), at + kZvSockAddrV6);
  } else if (a.family == kZvFamilyText) {
    size_t n = a.address.size() < kZvSockAddrTextInlineMax ? a.address.size() : kZvSockAddrTextInlineMax;
    memcpy(at + kZvSockAddrTextInline, a.address.data(), n);
  }
  if (!a.text.empty()) {
    size_t n = a.text.size() < kZvSockAddrSize - kZvSockAddrText - 1 ? a.text.size()
                                                                   : kZvSockAddrSize - kZvSockAddrText - 1;
    memcpy(at + kZvSockAddrText, a.text.data(), n);
  }
}

size_t ShmTestWriter::add_sockets(int32_t pid, uint64_t stime, const std::vector<SocketSpec>& sockets,
                                  uint32_t claim, int64_t count) {
  std::vector<unsigned char> d(kZvSocketsEntries + kZvSocketsPerRecord * kZvSocketEntrySize, 0);
  _put(d, kZvClaimWord, claim);
  _put(d, kZvSocketsCount, static_cast<uint64_t>(count < 0 ? sockets.size() : count));
  for (size_t i = 0; i < kZvSocketsPerRecord; ++i) {
    unsigned char* e = d.data() + kZvSocketsEntries + i * kZvSocketEntrySize;
    SocketSpec s = i < sockets.size() ? sockets[i] : SocketSpec{};
    memcpy(e + kZvSockFd, &s.fd, 4);
    memcpy(e + kZvSockFlags, &s.flags, 4);
    memcpy(e + kZvSockRead, &s.rd, 8);
    memcpy(e + kZvSockWrite, &s.wr, 8);
    memcpy(e + kZvSockTid, &s.tid, 8);
    sock_addr(e + kZvSockSource, s.source);
    sock_addr(e + kZvSockPeer, s.peer);
    memcpy(e + kZvSockOpenTime, &s.open_sec, 8);
    memcpy(e + kZvSockOpenTime + 8, &s.open_usec, 8);
    memcpy(e + kZvSockCloseTime, &s.close_sec, 8);
    memcpy(e + kZvSockCloseTime + 8, &s.close_usec, 8);
    memcpy(e + kZvSockRespTime, &s.resp_time, 8);
    memcpy(e + kZvSockRespCount, &s.resp, 4);
  }
  return add(ZV_TLV_SOCKETS, pid, 0, stime, d);
}

size_t ShmTestWriter::add_fnames(int32_t pid, uint64_t stime, uint64_t max_count, uint64_t name_size,
                                 const std::vector<FileSpec>& files, uint32_t claim) {
  const size_t entry = kZvFileEntryHeader + name_size;
  std::vector<unsigned char> d(kZvFnamesEntries + max_count * entry, 0);
  _put(d, kZvClaimWord, claim);
  _put(d, kZvFnamesCount, max_count);
  _put(d, kZvFnamesNameSize, name_size);
  for (size_t i = 0; i < max_count; ++i) {
    FileSpec f = i < files.size() ? files[i] : FileSpec{};
    const size_t at = kZvFnamesEntries + i * entry;
    memcpy(d.data() + at, &f.id, 8);
    memcpy(d.data() + at + 8, &f.value, 8);
    size_t n = f.name.size() < name_size ? f.name.size() : (name_size ? name_size - 1 : 0);
    memcpy(d.data() + at + kZvFileEntryHeader, f.name.data(), n);
  }
  return add(ZV_TLV_FNAMES, pid, 0, stime, d);
}

void ShmTestWriter::poke64(size_t off, uint64_t value) { memcpy(seg_.base() + off, &value, 8); }
void ShmTestWriter::poke32(size_t off, uint32_t value) { memcpy(seg_.base() + off, &value, 4); }

// ---- Detail rings ---------------------------------------------------------------

HeapRing::HeapRing() : buffer_(static_cast<unsigned char*>(aligned_alloc(64, kZvDetailSegmentSize))) {
  memset(buffer_.get(), 0, kZvDetailSegmentSize);
  ring.bind(buffer_.get(), kZvDetailSegmentSize);
  ring.lay_out();
}

uint64_t ShmRingTestWriter::head() const {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(base_ + kZvRingHeadOffset), __ATOMIC_RELAXED);
}

uint64_t ShmRingTestWriter::tail() const {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(base_ + kZvRingTailOffset), __ATOMIC_ACQUIRE);
}

void ShmRingTestWriter::poke64(size_t segment_off, uint64_t value) {
  __atomic_store_n(reinterpret_cast<uint64_t*>(base_ + segment_off), value, __ATOMIC_RELEASE);
}

void ShmRingTestWriter::put_header(uint64_t off, uint64_t start, uint64_t type, uint64_t len, int32_t pid) {
  _zv_tlv_type_struct h{};
  h.startVal = start;
  h.type = type;
  h.len = len;
  h.pid = pid;
  memcpy(base_ + kZvRingArea + off, &h, sizeof h);
}

bool ShmRingTestWriter::write(uint64_t type, int32_t pid, const std::vector<unsigned char>& data) {
  const uint64_t size = kZvTlvHeaderSize + data.size();
  const uint64_t head_off = head();
  const uint64_t tail_off = tail();
  uint64_t at = head_off;
  bool wrap = false;
  if (head_off >= tail_off) {
    // Room up to the end, less a wrap marker's header; else at the start,
    // ending before the tail.
    if (head_off + size + kZvTlvHeaderSize > kZvRingMax) {
      if (kZvRingMin + size >= tail_off) {
        ++dropped_;
        return false;
      }
      wrap = true;
      at = kZvRingMin;
    }
  } else if (head_off + size >= tail_off) {
    ++dropped_;
    return false;
  }
  put_header(at, kZvTlvStartVal, type, data.size(), pid);
  if (!data.empty()) memcpy(base_ + kZvRingArea + at + kZvTlvHeaderSize, data.data(), data.size());
  if (wrap) put_header(head_off, kZvTlvStartVal, kZvRingWrap, 0, pid);
  poke64(kZvRingHeadOffset, at + size);
  return true;
}

bool ShmRingTestWriter::text(uint64_t type, int32_t pid, const std::string& text) {
  std::vector<unsigned char> d((text.size() + 1 + 7) & ~size_t{7}, 0);
  memcpy(d.data(), text.data(), text.size());
  return write(type, pid, d);
}

std::vector<unsigned char> ShmRingTestWriter::transaction_data(const TransactionSpec& t) {
  // Offsets from the event's start less the header: 48 + x.
  std::vector<unsigned char> d(144, 0);
  _put(d, 0, t.first);
  _put(d, 4, t.second);
  d[8] = t.kind;
  d[9] = t.server;
  _put(d, 12, t.third);
  _put(d, 16, t.sec);
  _put(d, 24, t.usec);
  unsigned char address[kZvSockAddrSize];
  ShmTestWriter::sock_addr(address, t.from);
  memcpy(d.data() + 32, address, 56);
  ShmTestWriter::sock_addr(address, t.to);
  memcpy(d.data() + 88, address, 56);
  d.insert(d.end(), t.text.begin(), t.text.end());
  d.push_back(0);
  d.resize((d.size() + 7) & ~size_t{7}, 0);
  return d;
}

bool ShmRingTestWriter::transaction(uint64_t type, int32_t pid, const TransactionSpec& t) {
  return write(type, pid, transaction_data(t));
}
