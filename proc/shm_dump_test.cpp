// The segment report over segments that the test writer fills.
#include "proc/shm_dump.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "proc/shm_fresh_report.h"
#include "proc/shm_writer_test_support.h"

namespace {

// What fn writes to a stream.
template <typename Fn>
std::string Capture(Fn fn) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  fn(f);
  fclose(f);
  std::string s(text, size);
  free(text);
  return s;
}

std::string Details(const TlvSegment& seg) {
  std::string s = Capture([&](FILE* f) { zv_shm_dump_tlv_details(f, &seg, false); });
  // The block's address differs from run to run.
  size_t end = s.find('\n');
  if (s.rfind("Control (", 0) == 0 && end != std::string::npos) s.replace(0, end, "Control (ADDR)");
  return s;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const char kControlZero[] =
    "Control (ADDR)\n"
    "\tcontrol code bits: 0x0\n"
    "\tUnknown = Disabled\n"
    "\tSVC-verbose = Disabled\n"
    "\tLib-verbose = Disabled\n"
    "\tFileIgnore = Disabled\n"
    "\tTSC-No-Good = Disabled\n"
    "\tSock-detail = Disabled\n"
    "\tFile-detail = Disabled\n"
    "\tURL-log = Disabled\n"
    "\tSQL-log = Disabled\n"
    "\tMax = Disabled\n"
    "\tlastAgentShmHarvestTime = 0\n"
    "\tlastTlvDefrag = 0\n"
    "\ttlvFailCount = 0\n"
    "\ttlvFailTime = 0\n"
    "\ttlvFailLen = 0\n"
    "\ttlvCreateCount = 0\n"
    "\tprocCreateCount = 0\n"
    "\n";

TEST(ShmDump, FreshSegmentReport) {
  HeapSegment heap;
  const std::string want = std::string(kControlZero) + kFreshSegmentRecords;
  EXPECT_EQ(Details(heap.seg), want);
}

TEST(ShmDump, WholeReportFramesTheSectionsAndFoldsTheMemoryDump) {
  HeapSegment heap;
  std::string s = Capture([&](FILE* f) { zv_shmem_dump_segment(f, &heap.seg, "STAMP", 0, nullptr); });
  EXPECT_EQ(s.rfind("Dump timestamp : STAMP\n\nControl (", 0), 0u);
  size_t mem = s.find("Size 56\n\n\n\n");
  ASSERT_NE(mem, std::string::npos);
  std::string dump = s.substr(mem + 11);
  EXPECT_EQ(dump.rfind("0x00000000 (00000000) : 0000000000000002 : 0000000000000000 : ", 0), 0u)
      << dump.substr(0, 200);
  EXPECT_TRUE(Has(dump, "0x00001010 (00004112) : deadbeefdeadbeef : cafebabecafebabe : "));
  EXPECT_LT(dump.size(), 4096u);  // zero rows folded
  EXPECT_EQ(s.substr(s.size() - 2), "\n\n");

  // Without a segment: one line, and no memory section.
  EXPECT_EQ(Capture([](FILE* f) { zv_shmem_dump_segment(f, nullptr, "T", 0, nullptr); }),
            "Dump timestamp : T\n\nExtended shared memory segment not present\n\n\n\n\n");
}

TEST(ShmDump, MemorySectionTakesStartAndLengthCutToTheSegment) {
  HeapSegment heap;
  char a0[] = "x", a1[] = "y", a2[] = "4096", a3[] = "32";
  char* argv[] = {a0, a1, a2, a3};
  EXPECT_EQ(Capture([&](FILE* f) { zv_shm_dump_mem(f, 4, argv, &heap.seg); }),
            "0x00000000 (00000000) : 0000000000000000 : 00000000009fffc8 : ................\n"
            "0x00000010 (00000016) : deadbeefdeadbeef : cafebabecafebabe : ................\n");
  char big[] = "99999999999";
  char* far[] = {a0, a1, big, a3};
  EXPECT_EQ(Capture([&](FILE* f) { zv_shm_dump_mem(f, 4, far, &heap.seg); }), "");
}

TEST(ShmDump, UnknownTypeAbortsTheWalkWithTheRecordsBytes) {
  HeapSegment heap;
  ShmTestWriter w(heap.seg);
  size_t off = w.add_proc({.pid = 5});
  w.add_thread(5, 0, 6);
  w.poke64(off + 8, 12);
  std::string s = Details(heap.seg);
  EXPECT_TRUE(Has(s, "aborting dump due to tlv(4120) type=12/0xc\n"
                     "tlv details tlv issue\n"
                     "0x00000000 (00000000) : cafebabecafebabe : 000000000000000c : "))
      << s;
  EXPECT_FALSE(Has(s, "THREAD"));
  EXPECT_TRUE(Has(s, "TLV Count:  0\n"));
}

TEST(ShmDump, SocketLinesNameEveryFlagAndEachAddress) {
  HeapSegment heap;
  ShmTestWriter w(heap.seg);
  const uint32_t client = 1 | 1 << 4 | 1 << 6 | 1 << 9 | 1 << 12 | 1 << 14;
  const uint32_t server = 2 | 2 << 4 | 2 << 6 | 2 << 9 | 2 << 12 | 2 << 14;
  SocketSpec a{.fd = 7, .flags = client, .rd = 10, .wr = 20, .tid = 99,
               .source = {2, 5000, "10.0.0.1", ""}, .peer = {2, 80, "10.0.0.2", ""}, .resp = 3};
  SocketSpec b{.fd = 8, .flags = server, .rd = 1, .wr = 2, .tid = 98,
               .source = {26, 443, "fe80::1", ""}, .peer = {0xDEAD, 9, "some-host", ""}};
  SocketSpec c{.fd = 9, .flags = 0, .source = {2, 1, "1.2.3.4", "named"}, .peer = {77, 2, "", ""}};
  SocketSpec gap;  // free entry
  w.add_sockets(30, 0, {a, gap, b, c});
  std::string s = Details(heap.seg);
  EXPECT_TRUE(Has(s, "\t\t\tTLV-Sockets (0x1048)\n\t\t\tflags: 0x4feed000 count: 0x4\n")) << s;
  EXPECT_TRUE(Has(s, "\t\t\tsd: 7, tid: 99 flags: 0x5251 (TCP Open S4 P4 Client Connect ) "
                     "10.0.0.1:5000 -> 10.0.0.2:80\n\t\t\t\trd: 10 wr: 20 resp: 3\n"))
      << s;
  EXPECT_TRUE(Has(s, "\t\t\tsd: 8, tid: 98 flags: 0xa4a2 (UDP Closed S6 P6 Server Bind/Accept ) "
                     "fe80::1:443 -> some-host:9\n\t\t\t\trd: 1 wr: 2 resp: 0\n"))
      << s;
  EXPECT_TRUE(Has(s, "\t\t\tsd: 9, tid: 0 flags: 0x0 () named:1 -> :2\n")) << s;
  EXPECT_FALSE(Has(s, "sd: -1"));
}

TEST(ShmDump, SocketCountBeyondTheRecordShowsOnlyEntriesInside) {
  HeapSegment heap;
  ShmTestWriter w(heap.seg);
  SocketSpec a{.fd = 3};
  w.add_sockets(1, 0, {a}, kZvClaimCollectable, 1ll << 40);
  std::string s = Details(heap.seg);
  EXPECT_TRUE(Has(s, "count: 0x10000000000\n"));
  EXPECT_TRUE(Has(s, "\t\t\tsd: 3, tid: 0"));
}

TEST(ShmDump, ProcessRecordLines) {
  HeapSegment heap;
  ShmTestWriter w(heap.seg);
  ProcSpec p{.pid = 1234, .ppid = 1, .stime = 555, .flags = 0x20 | 0x180, .name = "httpd",
             .uname = "www", .cmdline = "/usr/sbin/httpd -k start", .exittime = 0xAB,
             .usertime = 0x10, .systime = 0x20, .proc_count = 3, .transactions = 4,
             .tio_read = 5, .tio_write = 6, .send_num = 7, .recv_num = 8, .fio_read = 9,
             .fio_write = 10};
  w.add_proc(p);
  std::string s = Details(heap.seg);
  EXPECT_TRUE(Has(s,
                  "\ttlv PROC     (0x1018/1010/4112)\tlen: 640 / 696\n"
                  "\t\tpid: 1234 ppid: 1 stime: 555 proc_off: 0x0\n"
                  "\t\tstartVal: CAFEBABECAFEBABE endVal : DEADBEEFDEADBEEF\n"
                  "\t\t\tpid: 1234 ppid: 1 flags: 0x1A0\n"
                  "\t\t\tname: httpd\n"
                  "\t\t\tSnapshot\n"
                  "\t\t\tTLV-Unames (4512)\n"
                  "\t\t\texittime: AB\n"
                  "\t\t\tusertime: 10\n"
                  "\t\t\tsystime: 20\n"
                  "\t\t\tlibver: 113\n"
                  "\t\t\tuname: www\n"
                  "\t\t\tcmdline: /usr/sbin/httpd -k start\n"
                  "\t\t\tprocCount: 3\n"
                  "\t\t\ttransactions count: 4\n"
                  "\t\t\t\tsend_num: 7\n"
                  "\t\t\t\trecv_num: 8\n"
                  "\t\t\t\ttio.bytesread: 5\n"
                  "\t\t\t\ttio.byteswrit: 6\n"
                  "\t\t\tfio.bytesread: 9\n"
                  "\t\t\tfio.byteswrit: 10\n"
                  "\ttlv EMPTY "))
      << s;
  EXPECT_TRUE(Has(s, "TLV Count:  1\n"));
  EXPECT_TRUE(Has(s, "Count[8] (PROC    ) 1\tSize 696\n"));
  EXPECT_TRUE(Has(s, "     pid    count     size\n---------------------------------\n"
                     "    1234        1      696\n---------------------------------\n"
                     "                1      696\n"));
  // Without flag bit 5 there is no Snapshot line.
  HeapSegment plain;
  ShmTestWriter(plain.seg).add_proc({.pid = 2, .name = "sh"});
  EXPECT_FALSE(Has(Details(plain.seg), "Snapshot"));
}

TEST(ShmDump, FileNameEntriesAndTheirStatistics) {
  HeapSegment heap;
  ShmTestWriter w(heap.seg);
  w.add_fnames(40, 0, 4, 32,
               {{(1ull << 63) | (1ull << 32) | 2, 0x20001, "/var/log/a.log"},
                {},
                {7, 0x1, "/tmp/bb"}});
  std::string s = Details(heap.seg);
  EXPECT_TRUE(Has(s, "\t\t\tTLV-Filenames (4168)\n\t\t\tflags: 0x4feed000\n"
                     "\t\t\tmax size: 32\n\t\t\tmax count: 4\n"
                     "\t\t\t\tfile[1:2]:\t0x20001\t/var/log/a.log\n"
                     "\t\t\t\tfile[7]:\t0x1\t/tmp/bb\n"
                     "\t\t\tcount: 2\n"))
      << s;
  EXPECT_TRUE(Has(s, "File Stats: name count 2, total name length 21, len/name 10\n"));
}

TEST(ShmDump, FileNameTableThatDoesNotMatchTheLengthIsCorrupt) {
  const struct {
    const char* what;
    uint64_t count;
    uint64_t size;
  } cases[] = {
      {"count too large", 5, 32},
      {"count times size overflows", 1ull << 62, 1ull << 20},
      {"size wraps", 1, ~0ull - 4},
      {"count too small", 2, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeapSegment heap;
    ShmTestWriter w(heap.seg);
    size_t off = w.add_fnames(40, 0, 4, 32, {{3, 0, "/x"}});
    w.poke64(off + kZvTlvHeaderSize + kZvFnamesCount, c.count);
    w.poke64(off + kZvTlvHeaderSize + kZvFnamesNameSize, c.size);
    std::string s = Details(heap.seg);
    EXPECT_TRUE(Has(s, "\t\t\t\tCorrupt TLV\n"));
    EXPECT_FALSE(Has(s, "file["));
  }
}

TEST(ShmDump, DamagedRecordsAreMarkedAndTheWalkStaysInside) {
  const struct {
    const char* what;
    size_t field;
    uint64_t value;
    const char* want;
  } cases[] = {
      {"damaged start value", 0, 1, "Corrupt TLV\n\ttlv THREAD "},
      {"length beyond the segment", 16, 1ull << 50, "Corrupt TLV\n\ttlv THREAD "},
      {"odd length", 16, 3, "Corrupt TLV\n\ttlv THREAD "},
      {"length to the last byte", 16, 10485760 - 4176 - 48, "Corrupt TLV\n\ttlv THREAD "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeapSegment heap;
    ShmTestWriter w(heap.seg);
    w.add_proc({.pid = 1});
    size_t t = w.add_thread(1, 0, 2);
    w.poke64(t + c.field, c.value);
    std::string s = Details(heap.seg);
    EXPECT_TRUE(Has(s, c.want)) << s.substr(0, 3000);
    EXPECT_TRUE(Has(s, "Total Length: "));
  }
}

TEST(ShmDump, TypeNames) {
  EXPECT_STREQ(zv_tlv_type_string(0), "END     ");
  EXPECT_STREQ(zv_tlv_type_string(4), "DELETE  ");
  EXPECT_STREQ(zv_tlv_type_string(9), "THREAD  ");
  EXPECT_STREQ(zv_tlv_type_string(10), "UNKNOWN ");
  EXPECT_STREQ(zv_tlv_type_string(99), "UNKNOWN ");
}

TEST(ShmDump, AddressTexts) {
  unsigned char a[kZvSockAddrSize];
  const struct {
    SockAddrSpec spec;
    const char* want;
  } cases[] = {
      {{2, 1, "192.168.1.9", ""}, "192.168.1.9"},
      {{26, 1, "2001:db8::7", ""}, "2001:db8::7"},
      {{0xDEAD, 1, "text-host", ""}, "text-host"},
      // A stored text that reaches byte 32 turns into the preformatted one.
      {{0xDEAD, 1, std::string(28, 'h') + "tail", ""}, "tail"},
      {{1, 1, "", ""}, ""},
      {{2, 1, "1.1.1.1", "preformatted"}, "preformatted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ShmTestWriter::sock_addr(a, c.spec);
    EXPECT_EQ(zv_ipaddr_fill(a), c.want);
  }
  // A preformatted text without a terminator stays inside the address.
  memset(a, 'q', sizeof a);
  EXPECT_EQ(zv_ipaddr_fill(a), std::string(kZvSockAddrSize - kZvSockAddrText, 'q'));
}

}  // namespace
