#include "proc/shm_dump.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include "util/path_utils.h"

namespace {

constexpr const char* kTypeNames[] = {"END     ", "EMPTY   ", "LOOPTOP ", "DETAILS ", "DELETE  ",
                                      "FNAMES  ", "INIT    ", "SOCKETS ", "PROC    ", "THREAD  "};
constexpr const char* kFeatureNames[] = {"Unknown",     "SVC-verbose", "Lib-verbose", "FileIgnore",
                                         "TSC-No-Good", "Sock-detail", "File-detail", "URL-log",
                                         "SQL-log",     "Max"};
constexpr int kTypeTally = 50;
constexpr int64_t kPidTallyMax = 33554431;

// A record's data as far as it lies in the segment: every read is checked,
// and reads outside give 0 or "".
struct Data {
  const unsigned char* p;
  size_t n;
  uint64_t u64(size_t o) const {
    uint64_t v = 0;
    if (o <= n && n - o >= 8) memcpy(&v, p + o, 8);
    return v;
  }
  uint32_t u32(size_t o) const {
    uint32_t v = 0;
    if (o <= n && n - o >= 4) memcpy(&v, p + o, 4);
    return v;
  }
  // The NUL-terminated text at o, at most max bytes and inside the data.
  std::string text(size_t o, size_t max) const {
    if (o >= n) return {};
    size_t room = n - o < max ? n - o : max;
    const auto* s = reinterpret_cast<const char*>(p + o);
    return std::string(s, strnlen(s, room));
  }
};

struct Totals {
  uint64_t count[kTypeTally] = {};
  uint64_t size[kTypeTally] = {};
  std::map<int64_t, std::pair<uint64_t, uint64_t>> pids;  // ascending; created on first use
  bool pids_used = false;
  unsigned names = 0;
  unsigned name_length = 0;
  int records = 0;  // types 3 to 9
};

void _details(FILE* out, const Data& d) {
  fprintf(out, "\t\t\tTLV-Details\n");
  fprintf(out, "\t\t\theadOff: %" PRIu64 "\n", d.u64(kZvDetailsHead));
  fprintf(out, "\t\t\ttailOff: %" PRIu64 "\n", d.u64(kZvDetailsTail));
  fprintf(out, "\t\t\tminOff: %" PRIu64 "\n", d.u64(kZvDetailsMin));
  fprintf(out, "\t\t\tmaxOff: %" PRIu64 "\n", d.u64(kZvDetailsMax));
}

void _fnames(FILE* out, const Data& d, uint64_t len, size_t data_off, Totals& t) {
  const uint64_t count = d.u64(kZvFnamesCount);
  const uint64_t size = d.u64(kZvFnamesNameSize);
  fprintf(out, "\t\t\tTLV-Filenames (%ld)\n", static_cast<long>(data_off));
  fprintf(out, "\t\t\tflags: 0x%lx\n", static_cast<unsigned long>(d.u32(kZvClaimWord)));
  fprintf(out, "\t\t\tmax size: %" PRIu64 "\n\t\t\tmax count: %" PRIu64 "\n", size, count);
  uint64_t entry = 0, table = 0;
  bool bad = __builtin_add_overflow(size, kZvFileEntryHeader, &entry) ||
             __builtin_mul_overflow(count, entry, &table) ||
             __builtin_add_overflow(table, kZvFnamesEntries, &table);
  if (bad || len < table || len - table >= 80 || table > d.n) {
    fprintf(out, "\t\t\t\tCorrupt TLV\n");
    return;
  }
  int shown = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = kZvFnamesEntries + static_cast<size_t>(i * entry);
    const uint64_t id = d.u64(at);
    if (id == kZvFileEntryFree) continue;
    if (id >> 63) {
      fprintf(out, "\t\t\t\tfile[%lu:%lu", static_cast<unsigned long>((id >> 32) & 0x7FFFFFFF),
              static_cast<unsigned long>(id & 0xFFFFFFFF));
    } else {
      fprintf(out, "\t\t\t\tfile[%lu", static_cast<unsigned long>(id & 0xFFFFFFFF));
    }
    std::string name = d.text(at + kZvFileEntryHeader, static_cast<size_t>(size));
    fprintf(out, "]:\t0x%" PRIX64 "\t%s\n", d.u64(at + 8), name.c_str());
    ++shown;
    ++t.names;
    t.name_length += static_cast<unsigned>(name.size());
  }
  fprintf(out, "\t\t\tcount: %d\n", shown);
}

void _sockets(FILE* out, const Data& d, size_t data_off) {
  const uint64_t count = d.u64(kZvSocketsCount);
  fprintf(out, "\t\t\tTLV-Sockets (0x%lx)\n", static_cast<unsigned long>(data_off));
  fprintf(out, "\t\t\tflags: 0x%lx count: 0x%" PRIX64 "\n",
          static_cast<unsigned long>(d.u32(kZvClaimWord)), count);
  // Only the entries that lie inside the data.
  const uint64_t room = d.n > kZvSocketsEntries ? (d.n - kZvSocketsEntries) / kZvSocketEntrySize : 0;
  const uint64_t shown = count < room ? count : room;
  for (uint64_t i = 0; i < shown; ++i) {
    const size_t e = kZvSocketsEntries + static_cast<size_t>(i) * kZvSocketEntrySize;
    const auto fd = static_cast<int32_t>(d.u32(e + kZvSockFd));
    if (fd == -1) continue;
    const uint32_t flags = d.u32(e + kZvSockFlags);
    fprintf(out, "\t\t\tsd: %d, tid: %" PRIu64, fd, d.u64(e + kZvSockTid));
    fprintf(out, " flags: 0x%x (", flags);
    const struct {
      int shift;
      unsigned mask;
      const char* one;
      const char* two;
    } fields[] = {{0, 0xF, "TCP ", "UDP "},       {4, 3, "Open ", "Closed "},
                  {6, 7, "S4 ", "S6 "},           {9, 7, "P4 ", "P6 "},
                  {12, 3, "Client ", "Server "}, {14, 3, "Connect ", "Bind/Accept "}};
    for (const auto& f : fields) {
      unsigned v = (flags >> f.shift) & f.mask;
      if (v == 1) fputs(f.one, out);
      if (v == 2) fputs(f.two, out);
    }
    const unsigned char* src = d.p + e + kZvSockSource;
    const unsigned char* peer = d.p + e + kZvSockPeer;
    uint16_t sport, pport;
    memcpy(&sport, src + kZvSockAddrPort, 2);
    memcpy(&pport, peer + kZvSockAddrPort, 2);
    fprintf(out, ") %s:%d -> %s:%d\n", zv_ipaddr_fill(src).c_str(), ntohs(sport),
            zv_ipaddr_fill(peer).c_str(), ntohs(pport));
    fprintf(out, "\t\t\t\trd: %" PRIu64, d.u64(e + kZvSockRead));
    fprintf(out, " wr: %" PRIu64, d.u64(e + kZvSockWrite));
    fprintf(out, " resp: %u\n", d.u32(e + kZvSockRespCount));
  }
}

void _proc(FILE* out, const Data& d, size_t data_off) {
  const uint64_t flags = d.u64(kZvProcFlags);
  fprintf(out, "\t\t\tpid: %d ppid: %d flags: 0x%" PRIX64 "\n\t\t\tname: %s\n",
          static_cast<int32_t>(d.u32(kZvProcPid)), static_cast<int32_t>(d.u32(kZvProcPpid)), flags,
          d.text(kZvProcName, kZvProcNameSize).c_str());
  if (flags & (1u << 5)) fprintf(out, "\t\t\tSnapshot\n");
  const size_t tail = kZvProcTail;
  fprintf(out, "\t\t\tTLV-Unames (%ld)\n", static_cast<long>(data_off + tail));
  fprintf(out, "\t\t\texittime: %" PRIX64 "\n", d.u64(tail + kZvTailExitTime));
  fprintf(out, "\t\t\tusertime: %" PRIX64 "\n", d.u64(tail + kZvTailUserTime));
  fprintf(out, "\t\t\tsystime: %" PRIX64 "\n", d.u64(tail + kZvTailSysTime));
  fprintf(out, "\t\t\tlibver: %u\n", zv_get_libver(d.p, d.n));
  fprintf(out, "\t\t\tuname: %s\n", d.text(tail + kZvTailUname, kZvTailUnameSize).c_str());
  fprintf(out, "\t\t\tcmdline: %s\n", d.text(tail + kZvTailCmdline, SIZE_MAX).c_str());
  fprintf(out, "\t\t\tprocCount: %" PRIu64 "\n", d.u64(tail + kZvTailProcCount));
  fprintf(out, "\t\t\ttransactions count: %" PRIu64 "\n", d.u64(kZvProcTransactions));
  fprintf(out, "\t\t\t\tsend_num: %" PRIu64 "\n", d.u64(kZvProcSendNum));
  fprintf(out, "\t\t\t\trecv_num: %" PRIu64 "\n", d.u64(kZvProcRecvNum));
  fprintf(out, "\t\t\t\ttio.bytesread: %" PRIu64 "\n", d.u64(kZvProcTioRead));
  fprintf(out, "\t\t\t\ttio.byteswrit: %" PRIu64 "\n", d.u64(kZvProcTioWrite));
  fprintf(out, "\t\t\tfio.bytesread: %" PRIu64 "\n", d.u64(kZvProcFioRead));
  fprintf(out, "\t\t\tfio.byteswrit: %" PRIu64 "\n", d.u64(kZvProcFioWrite));
}

}  // namespace

const char* zv_tlv_type_string(uint64_t type) {
  return type <= ZV_TLV_THREAD ? kTypeNames[type] : "UNKNOWN ";
}

std::string zv_ipaddr_fill(const unsigned char* address) {
  if (!address) return {};
  if (address[kZvSockAddrText] != 0) {
    const auto* s = reinterpret_cast<const char*>(address + kZvSockAddrText);
    return std::string(s, strnlen(s, kZvSockAddrSize - kZvSockAddrText));
  }
  uint16_t family;
  memcpy(&family, address, 2);
  char text[INET6_ADDRSTRLEN] = "";
  if (family == AF_INET) {
    inet_ntop(AF_INET, address + kZvSockAddrV4, text, sizeof text);
  } else if (family == 26) {
    inet_ntop(AF_INET6, address + kZvSockAddrV6, text, sizeof text);
  } else if (family == kZvFamilyText) {
    const auto* s = reinterpret_cast<const char*>(address + kZvSockAddrTextInline);
    return std::string(s, strnlen(s, kZvSockAddrTextInlineMax));
  }
  return text;
}

void zv_shm_dump_control_decode(FILE* stream, uint64_t bits, bool verbose) {
  if (!verbose) return;
  for (int f = 0; f <= ZV_CF_MAX; ++f) {
    fprintf(stream, "\t%s = %s\n", kFeatureNames[f], (bits >> f) & 1 ? "Enabled" : "Disabled");
  }
}

void zv_shm_dump_control(FILE* stream, const ControlBlockTLV* control) {
  auto word = [&](const uint64_t& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); };
  fprintf(stream, "Control (%p)\n", static_cast<const void*>(control));
  const uint64_t bits = word(control->control_bits[0]);
  fprintf(stream, "\tcontrol code bits: 0x%" PRIX64 "\n", bits);
  zv_shm_dump_control_decode(stream, bits, true);
  fprintf(stream, "\tlastAgentShmHarvestTime = %" PRIu64 "\n", word(control->lastAgentShmHarvestTime));
  fprintf(stream, "\tlastTlvDefrag = %" PRIu64 "\n", word(control->lastTlvDefrag));
  fprintf(stream, "\ttlvFailCount = %" PRIu64 "\n", word(control->tlvFailCount));
  fprintf(stream, "\ttlvFailTime = %" PRIu64 "\n", word(control->tlvFailTime));
  fprintf(stream, "\ttlvFailLen = %" PRIu64 "\n", word(control->tlvFailLen));
  fprintf(stream, "\ttlvCreateCount = %" PRIu64 "\n", word(control->tlvCreateCount));
  fprintf(stream, "\tprocCreateCount = %" PRIu64 "\n", word(control->procCreateCount));
  fprintf(stream, "\n");
}

void zv_shm_dump_tlv_details(FILE* stream, const TlvSegment* segment, bool brief) {
  if (!segment || !*segment) {
    fprintf(stream, "Extended shared memory segment not present\n");
    return;
  }
  const TlvSegment& seg = *segment;
  const unsigned char* base = seg.base();
  if (!brief) zv_shm_dump_control(stream, seg.control());

  Totals t;
  uint64_t running = 0;
  uint64_t total_length = 0;
  const size_t first = seg.first();
  const size_t last = seg.last();  // bind made sure a frame fits there
  for (size_t off = first; off <= last;) {
    _zv_tlv_type_struct h;
    for (size_t i = 0; i < sizeof h; ++i) {
      reinterpret_cast<unsigned char*>(&h)[i] = __atomic_load_n(base + off + i, __ATOMIC_RELAXED);
    }
    running += kZvTlvFrameSize + h.len;
    total_length = off + kZvTlvHeaderSize - first;
    if (!seg.valid(off)) fprintf(stream, "Corrupt TLV\n");
    if (h.type == ZV_TLV_END || h.type > ZV_TLV_THREAD) {
      fprintf(stream, "aborting dump due to tlv(%zu) type=%" PRIu64 "/0x%" PRIx64 "\n", off, h.type,
              h.type);
      zv_raw_dump(stream, "tlv details tlv issue", base + off, kZvTlvFrameSize);
      break;
    }
    t.count[h.type] += 1;
    t.size[h.type] += kZvTlvFrameSize + h.len;
    const bool is_free = h.type == ZV_TLV_EMPTY || h.type == ZV_TLV_LOOPTOP;
    if (!is_free) {
      ++t.records;
      if (!brief) {
        const auto pid = static_cast<int64_t>(h.pid);
        if (pid >= 0 && pid <= kPidTallyMax) {
          auto& e = t.pids[pid];
          e.first += 1;
          e.second += kZvTlvFrameSize + h.len;
          t.pids_used = true;
        }
      }
    }
    if (!brief) {
      const size_t data_off = off + kZvTlvHeaderSize;
      const size_t room = seg.size() - data_off;
      const Data d{base + data_off, h.len < room ? static_cast<size_t>(h.len) : room};
      uint64_t end_val = 0;
      if (h.len <= room && room - h.len >= 8) memcpy(&end_val, base + data_off + h.len, 8);
      fprintf(stream, "\ttlv %s (0x%zx/%zx/%zu)\tlen: %" PRIu64 " / %" PRIu64 "\n",
              zv_tlv_type_string(h.type), off, off & ~size_t{15}, off & ~size_t{15}, h.len, running);
      fprintf(stream, "\t\tpid: %lu ppid: %lu stime: %" PRIu64 " proc_off: 0x%x\n",
              static_cast<unsigned long>(static_cast<uint32_t>(h.pid)),
              static_cast<unsigned long>(static_cast<uint32_t>(h.ppid)), h.stime,
              (h.proc_off >> 8) * 8);
      fprintf(stream, "\t\tstartVal: %" PRIX64 " endVal : %" PRIX64 "\n", h.startVal, end_val);
      switch (h.type) {
        case ZV_TLV_DETAILS: _details(stream, d); break;
        case ZV_TLV_FNAMES: _fnames(stream, d, h.len, data_off, t); break;
        case ZV_TLV_SOCKETS: _sockets(stream, d, data_off); break;
        case ZV_TLV_PROC: _proc(stream, d, data_off); break;
        case ZV_TLV_THREAD:
          fprintf(stream, "\t\t\ttid: %d flags: 0x%" PRIX64 "\n",
                  static_cast<int32_t>(d.u32(kZvThreadTid)), d.u64(kZvThreadFlags));
          break;
        default: break;
      }
    }
    if (h.type == ZV_TLV_LOOPTOP) break;
    // Strictly forward, and never past the LOOPTOP record.
    if (h.len > last - off || last - off - h.len < kZvTlvFrameSize) break;
    off += kZvTlvFrameSize + static_cast<size_t>(h.len);
  }

  fprintf(stream, "TLV Count:  %d\n", t.records);
  if (brief) return;
  fprintf(stream, "\nFile Stats: name count %u, total name length %u, len/name %u\n", t.names,
          t.name_length, t.names ? t.name_length / t.names : 0);
  fprintf(stream, "tlvLast:  0x%zx\n", last);
  fprintf(stream, "Total Count:  %" PRIu64 "\n", running + kZvTlvHeaderSize);
  fprintf(stream, "Total Length: %" PRIu64 "\n\n", total_length);
  for (int type = 0; type < kTypeTally; ++type) {
    if (t.count[type] == 0) continue;
    fprintf(stream, "Count[%d] (%s) %" PRIu64 "\tSize %" PRIu64 "\n", type,
            zv_tlv_type_string(static_cast<uint64_t>(type)), t.count[type], t.size[type]);
  }
  fprintf(stream, "\n");
  if (t.pids_used) {
    fprintf(stream, "     pid    count     size\n");
    fprintf(stream, "---------------------------------\n");
    uint64_t count = 0, size = 0;
    for (const auto& [pid, e] : t.pids) {
      fprintf(stream, "%8d %8" PRIu64 " %8" PRIu64 "\n", static_cast<int>(pid), e.first, e.second);
      count += e.first;
      size += e.second;
    }
    fprintf(stream, "---------------------------------\n");
    fprintf(stream, "         %8" PRIu64 " %8" PRIu64 "\n", count, size);
  }
}

void zv_shm_dump_mem(FILE* stream, int argc, char** argv, const TlvSegment* segment) {
  if (!segment || !*segment) return;
  const size_t size = segment->size() < kZvTlvSegmentSize ? segment->size() : kZvTlvSegmentSize;
  size_t start = 0;
  size_t length = size;
  if (argv && argc > 2 && argv[2]) start = strtoull(argv[2], nullptr, 10);
  if (argv && argc > 3 && argv[3]) length = strtoull(argv[3], nullptr, 10);
  if (start > size) start = size;
  if (length > size - start) length = size - start;
  zv_raw_dump(stream, nullptr, segment->base() + start, length);
}

void zv_shmem_dump_segment(FILE* stream, const TlvSegment* segment, const char* timestamp,
                           int argc, char** argv) {
  fprintf(stream, "Dump timestamp : %s\n\n", timestamp);
  zv_shm_dump_tlv_details(stream, segment, false);
  fprintf(stream, "\n\n");
  zv_shm_dump_mem(stream, argc, argv, segment);
  fprintf(stream, "\n\n");
}

void zv_shmem_dump(FILE* stream, int argc, char** argv) {
  char stamp[64] = "";
  time_t now = time(nullptr);
  struct tm utc;
  if (gmtime_r(&now, &utc)) strftime(stamp, sizeof stamp, "%Y-%m-%d-H%H-M%M-S%S", &utc);
  zv_shmem_dump_segment(stream, &zv_tlv_segment(), stamp, argc, argv);
}
