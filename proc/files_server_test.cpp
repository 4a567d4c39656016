// Socket and file harvesting over records that the test writer lays out in
// heap segments, as a monitored process's library would, including records
// whose contents a hostile writer chose.
#include "proc/files_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "config/config.h"
#include "config/filters.h"
#include "proc/proc_tree.h"
#include "proc/shm_segment.h"
#include "proc/shm_writer_test_support.h"

namespace {

constexpr uint32_t kTcp = 1, kUdp = 2;
constexpr uint32_t kOpen = 1u << 4, kClosed = 2u << 4;
constexpr uint32_t kClient = 1u << 12, kServer = 2u << 12;
constexpr uint32_t kConnect = 1u << 14, kBind = 2u << 14;
constexpr uint32_t kUnix = 1u << 19;
constexpr uint64_t kUnixEpochIn100ns = 116444736000000000ULL;

std::vector<std::string> g_lines;
void _capture(int, const char* message) { g_lines.push_back(message); }

// Syslog lines captured while it lives.
struct LogLines {
  LogLines() {
    g_lines.clear();
    zv_log_reset_repeats();
    zv_log_set_syslog_sink(_capture);
  }
  ~LogLines() { zv_log_set_syslog_sink(nullptr); }
  bool has(const std::string& line) const {
    for (const std::string& l : g_lines) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }
};

// One record of a heap segment, by its data.
struct Record {
  HeapSegment heap{256 * 1024};
  ShmTestWriter w{heap.seg};
  size_t off = 0;
  unsigned char* data() const { return heap.data() + off + kZvTlvHeaderSize; }
  size_t len() const {
    _zv_tlv_type_struct h{};
    EXPECT_TRUE(heap.seg.header(off, &h));
    return static_cast<size_t>(h.len);
  }
  unsigned char* entry(size_t i) const { return data() + kZvSocketsEntries + i * kZvSocketEntrySize; }
  template <typename T>
  T at(size_t i, size_t field) const {
    T v;
    memcpy(&v, entry(i) + field, sizeof v);
    return v;
  }
};

// Default socket filters (no keys: the default BlockedPeerIP list), and a
// fresh pattern state, for every test.
class Harvest : public ::testing::Test {
 protected:
  void SetUp() override {
    zv_init_socket_filters(nullptr);
    Pattern(nullptr);
    saved_read_ = zv_config.file_monitor_read;
  }
  void TearDown() override {
    zv_config.file_monitor_read = saved_read_;
    Pattern(nullptr);
    zv_config.socket_filters.store(nullptr);
  }
  // Posts a pattern and starts a report pass with it.
  static void Pattern(const char* p) {
    zv_monitor_config(p);
    zv_monitor_output_start();
  }
  bool saved_read_ = false;
};

SockAddrSpec V4(const char* a, uint16_t port) { return {2, port, a, ""}; }

// ---- Sockets ---------------------------------------------------------------------------

TEST_F(Harvest, SocketEntriesBecomeTransactionsByTheirFlags) {
  const uint64_t open_sec = 1709294400;  // 2024-03-01 12:00:00 UTC
  const uint64_t exit_us = (open_sec + 30) * 1000000ULL + 11644473600ULL * 1000000ULL;
  struct Case {
    const char* what;
    SocketSpec s;
    bool running;
    bool reported;
    bool open;      // of the sample
    int32_t type, role;
    bool freed;     // the entry is free afterwards
  };
  const Case cases[] = {
      {"open TCP client",
       {.fd = 5, .flags = kTcp | kOpen | kClient | kConnect, .rd = 100, .wr = 50, .tid = 0x100000007,
        .source = V4("10.0.0.1", 40000), .peer = V4("10.0.0.2", 80), .open_sec = open_sec},
       true, true, true, 1, 0, false},
      {"closed TCP server",
       {.fd = 6, .flags = kTcp | kClosed | kServer, .rd = 1, .wr = 2, .source = V4("10.0.0.1", 80),
        .peer = V4("10.0.0.9", 5555), .open_sec = open_sec, .close_sec = open_sec + 9, .close_usec = 5},
       true, true, false, 1, 1, true},
      {"open socket of a process that has gone",
       {.fd = 7, .flags = kTcp | kOpen | kClient, .source = V4("10.0.0.1", 1), .peer = V4("10.0.0.2", 2),
        .open_sec = open_sec},
       false, true, false, 1, 0, true},
      {"UDP bind without role",
       {.fd = 8, .flags = kUdp | kOpen | kBind, .source = V4("10.0.0.1", 53), .peer = V4("10.0.0.3", 9)},
       true, true, true, 0, 1, false},
      {"UDP connect without role",
       {.fd = 8, .flags = kUdp | kOpen | kConnect, .source = V4("10.0.0.1", 53), .peer = V4("10.0.0.3", 9)},
       true, true, true, 0, 2, false},
      {"both ports 0", {.fd = 9, .flags = kTcp | kOpen, .rd = 3, .source = V4("10.0.0.1", 0), .peer = V4("10.0.0.2", 0)},
       true, false, true, 1, 2, false},
      {"loopback peer, default BlockedPeerIP",
       {.fd = 10, .flags = kTcp | kOpen | kClient, .rd = 3, .source = V4("127.0.0.1", 999),
        .peer = V4("127.0.0.1", 80)},
       true, false, true, 1, 0, false},
      {"neither open nor closed", {.fd = 11, .flags = kTcp | kClient, .rd = 3, .peer = V4("10.0.0.2", 80)},
       true, false, true, 1, 0, false},
      {"negative client descriptor", {.fd = -5, .flags = kTcp | kOpen | kClient, .peer = V4("10.0.0.2", 80)},
       true, false, true, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record r;
    r.off = r.w.add_sockets(1, 2, {c.s});
    ASSERT_NE(r.off, 0u);
    ProcessSnapshot sample;
    sample.running = c.running;
    const std::vector<unsigned char> proc = ShmTestWriter::proc_data({.pid = 1, .exittime = exit_us});
    const bool empty = zv_harvest_socks(sample, r.data(), r.len(), proc.data(), proc.size());
    EXPECT_EQ(empty, c.freed);
    EXPECT_EQ(r.at<int32_t>(0, kZvSockFd), c.freed ? -1 : c.s.fd);
    if (c.s.flags & (kOpen | kClosed)) {
      // The counters are reset whether or not the sample was kept.
      EXPECT_EQ(r.at<uint64_t>(0, kZvSockRead), 0u);
      EXPECT_EQ(r.at<uint64_t>(0, kZvSockWrite), 0u);
    }
    ASSERT_EQ(sample.transactions.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const TransactionSnapshot& t = sample.transactions[0];
    EXPECT_EQ(t.open, c.open);
    EXPECT_EQ(t.type, c.type);
    EXPECT_EQ(t.role, c.role);
    EXPECT_EQ(t.read, c.s.rd);
    EXPECT_EQ(t.sent, c.s.wr);
    EXPECT_EQ(t.thread_id, static_cast<uint32_t>(c.s.tid));
    EXPECT_EQ(t.socket_descriptor, static_cast<uint64_t>(c.s.fd));
    EXPECT_EQ(t.sock_ip, c.s.source.address);
    EXPECT_EQ(t.sock_port, c.s.source.port);
    EXPECT_EQ(t.peer_ip, c.s.peer.address);
    EXPECT_EQ(t.peer_port, c.s.peer.port);
    EXPECT_EQ(t.accept_time, c.s.open_sec * 10000000ULL + c.s.open_usec * 10 + kUnixEpochIn100ns);
    if (!c.running) {
      EXPECT_EQ(t.close_time, exit_us * 10);
    } else if (!c.open) {
      EXPECT_EQ(t.close_time, c.s.close_sec * 10000000ULL + c.s.close_usec * 10 + kUnixEpochIn100ns);
    } else {
      EXPECT_EQ(t.close_time, 0u);
    }
    // The family bits are the formatted ones (IPv4 both sides).
    if (c.open) {
      EXPECT_EQ((r.at<uint32_t>(0, kZvSockFlags) >> 6) & 0x3F, 1u | (1u << 3));
    }
  }
}

TEST_F(Harvest, AnOpenSocketReportsOnlyWhatCameSinceTheLastHarvest) {
  Record r;
  r.off = r.w.add_sockets(1, 2, {{.fd = 5, .flags = kTcp | kOpen | kClient, .rd = 100, .wr = 50,
                                  .source = V4("10.0.0.1", 4000), .peer = V4("10.0.0.2", 80),
                                  .resp_time = 70, .resp = 3}});
  ProcessSnapshot first, second;
  EXPECT_FALSE(zv_harvest_socks(first, r.data(), r.len(), nullptr, 0));
  EXPECT_FALSE(zv_harvest_socks(second, r.data(), r.len(), nullptr, 0));
  ASSERT_EQ(first.transactions.size(), 1u);
  ASSERT_EQ(second.transactions.size(), 1u);
  EXPECT_EQ(first.transactions[0].read, 100u);
  EXPECT_EQ(first.transactions[0].responses, 3u);
  EXPECT_EQ(first.transactions[0].total_response_time, 70u);
  EXPECT_EQ(second.transactions[0].read, 0u);
  EXPECT_EQ(second.transactions[0].sent, 0u);
  EXPECT_EQ(second.transactions[0].responses, 0u);
  // Every other entry of the table is free: one harvest of a table of free
  // entries yields nothing and answers true.
  Record none;
  none.off = none.w.add_sockets(1, 2, {});
  ProcessSnapshot s;
  EXPECT_TRUE(zv_harvest_socks(s, none.data(), none.len(), nullptr, 0));
  EXPECT_TRUE(s.transactions.empty());
}

TEST_F(Harvest, AddressTextsDescriptorsAndUnixSockets) {
  Record r;
  std::string long_text(60, 'x');  // fills the inline field and beyond: no NUL in 49 bytes
  r.off = r.w.add_sockets(
      1, 2,
      {{.fd = 0x40000005, .flags = kTcp | kOpen, .source = {26, 443, "2001:db8::1", ""},
        .peer = {kZvFamilyText, 7, "", ""}},
       {.fd = 12, .flags = kTcp | kOpen | kUnix, .source = {1, 0, "", "48213"}, .peer = {1, 0, "", "peer"}},
       {.fd = 13, .flags = kTcp | kOpen, .source = {0x77, 9, "", "kept-by-library"}, .peer = V4("10.1.2.3", 8)}});
  // A textual peer of 49 bytes without a terminator, as a hostile writer
  // leaves it.
  memset(r.entry(0) + kZvSockPeer + kZvSockAddrTextInline, 'x', kZvSockAddrTextInlineMax);
  // A unix-domain socket needs a port to be reported.
  uint16_t port = htons(1);
  memcpy(r.entry(1) + kZvSockPeer + kZvSockAddrPort, &port, 2);
  ProcessSnapshot s;
  zv_harvest_socks(s, r.data(), r.len(), nullptr, 0);
  ASSERT_EQ(s.transactions.size(), 3u);
  const TransactionSnapshot& v6 = s.transactions[0];
  EXPECT_EQ(v6.sock_ip, "2001:db8::1");
  EXPECT_EQ(v6.peer_ip, std::string(49, 'x'));
  EXPECT_EQ(v6.socket_descriptor, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(0xC0000005u))));
  EXPECT_EQ((r.at<uint32_t>(0, kZvSockFlags) >> 6) & 7, 2u);  // source IPv6
  EXPECT_EQ((r.at<uint32_t>(0, kZvSockFlags) >> 9) & 7, 0u);  // peer textual
  const TransactionSnapshot& unix_socket = s.transactions[1];
  EXPECT_TRUE(unix_socket.is_unix);
  EXPECT_EQ(unix_socket.inode, 48213u);
  EXPECT_EQ(unix_socket.sock_ip, "");
  EXPECT_EQ(unix_socket.peer_ip, "peer");
  EXPECT_EQ(s.transactions[2].sock_ip, "kept-by-library");
  EXPECT_EQ(s.transactions[2].peer_ip, "10.1.2.3");
}

TEST_F(Harvest, ASocketTableShorterThanItsHundredEntriesIsRefused) {
  Record r;
  r.off = r.w.add(ZV_TLV_SOCKETS, 1, 0, 2, std::vector<unsigned char>(kZvSocketsTableLen - 256, 0));
  ASSERT_NE(r.off, 0u);
  memset(r.data() + kZvSocketsEntries, 0x41, r.len() - kZvSocketsEntries);
  ProcessSnapshot s;
  EXPECT_FALSE(zv_harvest_socks(s, r.data(), r.len(), nullptr, 0));
  EXPECT_TRUE(s.transactions.empty());
  EXPECT_EQ(r.data()[kZvSocketsEntries], 0x41);  // nothing written
}

// ---- Files -------------------------------------------------------------------------------

struct Files : Record {
  uint64_t size = 0;
  unsigned char* file(size_t i) const { return data() + kZvFnamesTableStart + i * (16 + size); }
  uint64_t id(size_t i) const {
    uint64_t v;
    memcpy(&v, file(i), 8);
    return v;
  }
  uint8_t state(size_t i) const { return file(i)[10]; }
};

constexpr uint64_t St(uint8_t state, uint8_t access = 0) { return uint64_t{state} << 16 | access; }

TEST_F(Harvest, FileTablesOfUnexpectedGeometryAreRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    uint64_t count, size;
    const char* line;
  };
  const Case cases[] = {
      {"count 3", 3, 40, "Unexpected entrycount 3 while procesing files for pid 77"},
      {"size 256", 4, 256, "Unexpected entrysize 256 while procesing files for pid 77"},
      // The low 32 bits pass; the whole count would run far past the record.
      {"count with high bits", (1ull << 40) | 4, 40, "FNAMES record of pid 77"},
      {"size with high bits", 4, (1ull << 62) | 40, "FNAMES record of pid 77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Files f;
    f.off = f.w.add_fnames(77, 2, 4, 40, {{1, St(0x04), "/a"}});
    memcpy(f.data() + kZvFnamesCount, &c.count, 8);
    memcpy(f.data() + kZvFnamesNameSize, &c.size, 8);
    LogLines log;
    std::vector<FileSnapshot> list;
    EXPECT_FALSE(zv_harvest_filenames(list, f.data(), f.len(), true, 77));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(log.has(c.line)) << (g_lines.empty() ? "" : g_lines.back());
    f.size = 40;
    EXPECT_EQ(f.id(0), 1u);  // not released
  }
  // A table of accepted geometry that does not fit in its record.
  Files shortf;
  shortf.off = shortf.w.add(ZV_TLV_FNAMES, 77, 0, 2, std::vector<unsigned char>(24 + 3 * 56, 0));
  uint64_t count = 4, size = 40;
  memcpy(shortf.data() + kZvFnamesCount, &count, 8);
  memcpy(shortf.data() + kZvFnamesNameSize, &size, 8);
  LogLines log;
  std::vector<FileSnapshot> list;
  EXPECT_FALSE(zv_harvest_filenames(list, shortf.data(), shortf.len(), true, 77));
  EXPECT_TRUE(log.has("FNAMES record of pid 77"));
}

TEST_F(Harvest, FilesGoToTheListOrTheMonitorByPatternAndActivity) {
  struct Case {
    const char* what;
    const char* pattern;
    bool monitor_read;
    uint64_t value;
    bool monitored;
    uint64_t flags;  // open_flags of the sample
  };
  const Case cases[] = {
      {"activity on a match, any case", ".*\\.log$", false, St(0x02, 0x01), true, 0x1 | 0x80},
      {"only read, without FileMonitorRead", ".*\\.log$", false, St(0x01, 0x03), false, 0x1 | 0x2 | 0x40},
      {"only read, with FileMonitorRead", ".*\\.log$", true, St(0x01), true, 0x40},
      {"no pattern", "", false, St(0x02), false, 0x80},
      {"a pattern that does not compile", "(", false, St(0x08), false, 0x400},
      {"no match", "\\.txt$", false, St(0x0A, 0x7F), false, 0x3F | 0x4000 | 0x80 | 0x400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zv_config.file_monitor_read = c.monitor_read;
    Pattern(c.pattern);
    Files f;
    f.size = 40;
    f.off = f.w.add_fnames(3, 4, 2, 40, {{7, c.value, "/var/app/x.LOG"}});
    ProcessSnapshot s;
    EXPECT_FALSE(zv_harvest_filenames(s.files, f.data(), f.len(), true, 3));
    zv_populate_file_monitor(s);
    const std::vector<FileSnapshot>& got = c.monitored ? s.file_monitor : s.files;
    EXPECT_TRUE((c.monitored ? s.files : s.file_monitor).empty());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].moved);
    EXPECT_EQ(got[0].name, "/var/app/x.LOG");
    EXPECT_EQ(got[0].open_flags, c.flags);
    // Activity bits 0 and 1 cleared, the verdict cached, the entry kept.
    EXPECT_EQ(f.id(0), 7u);
    EXPECT_EQ(f.state(0) & 0x03, 0);
    const bool matches = std::string(c.pattern) == ".*\\.log$";
    EXPECT_EQ(f.state(0) & 0xC0, matches ? 0x40 : 0x80);
    EXPECT_EQ(zv_monitor_pending(), 0u);
  }
}

TEST_F(Harvest, ClosedEntriesAreReleasedAndTheCachedVerdictHoldsUntilANewPattern) {
  Pattern("\\.log$");
  Files f;
  f.size = 48;
  f.off = f.w.add_fnames(3, 4, 4, 48,
                         {{1, St(0x06), "/a.log"}, {2, St(0x02), "/b.log"}, {(1ull << 63) | 9, St(0x04), "/c"}});
  ProcessSnapshot s;
  EXPECT_FALSE(zv_harvest_filenames(s.files, f.data(), f.len(), true, 3));
  zv_populate_file_monitor(s);
  EXPECT_EQ(s.file_monitor.size(), 2u);
  EXPECT_EQ(s.files.size(), 1u);
  EXPECT_EQ(f.id(0), kZvFileEntryFree);
  EXPECT_EQ(f.file(0)[16], 0);
  EXPECT_EQ(f.id(1), 2u);
  EXPECT_EQ(f.id(2), kZvFileEntryFree);

  // Next pass without a new pattern: the cached verdict stands, even one
  // that says "no match" for a name that matches.
  zv_monitor_output_start();
  f.file(1)[10] = 0x80 | 0x02;
  ProcessSnapshot again;
  EXPECT_FALSE(zv_harvest_filenames(again.files, f.data(), f.len(), true, 3));
  zv_populate_file_monitor(again);
  EXPECT_TRUE(again.file_monitor.empty());
  EXPECT_EQ(again.files.size(), 1u);
  f.file(1)[10] = 0x40 | 0x02;  // cached "matches"

  // Posting the empty value switches monitoring off at the next pass.
  zv_monitor_config(nullptr);
  EXPECT_EQ(zv_monitor_pattern(), "\\.log$");
  zv_monitor_output_start();
  EXPECT_EQ(zv_monitor_pattern(), "");
  f.file(1)[10] |= 0x06;
  ProcessSnapshot off;
  EXPECT_TRUE(zv_harvest_filenames(off.files, f.data(), f.len(), true, 3));
  zv_populate_file_monitor(off);
  EXPECT_TRUE(off.file_monitor.empty());
  ASSERT_EQ(off.files.size(), 1u);
  EXPECT_EQ(off.files[0].name, "/b.log");
}

TEST_F(Harvest, NamesAreBoundedWithinTheirField) {
  Files f;
  f.size = 40;
  f.off = f.w.add_fnames(3, 4, 2, 40, {{1, St(0x02), "/x"}, {2, St(0x02), "/y"}});
  memset(f.file(0) + 16, 'n', 40);  // no terminator in the whole name area
  ProcessSnapshot s;
  zv_harvest_filenames(s.files, f.data(), f.len(), true, 3);
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files[0].name, std::string(40, 'n'));
  EXPECT_EQ(s.files[1].name, "/y");
}

TEST_F(Harvest, RenamePairsOfMonitoredPathsReachTheFileMonitor) {
  Pattern("\\.log$");
  struct Case {
    const char* what;
    std::vector<FileSpec> files;
    std::vector<std::pair<std::string, std::string>> moves;  // newest first
  };
  const Case cases[] = {
      {"monitored rename", {{5, St(0x10), "/a/x.log"}, {5, St(0x20), "/a/y.log"}}, {{"/a/x.log", "/a/y.log"}}},
      {"new half first", {{5, St(0x20), "/a/y.log"}, {5, St(0x10), "/a/x.log"}}, {{"/a/x.log", "/a/y.log"}}},
      {"into a monitored path", {{5, St(0x10), "/a/x"}, {5, St(0x20), "/a/y.log"}}, {{"/a/x", "/a/y.log"}}},
      {"unmonitored rename", {{5, St(0x10), "/a/x"}, {5, St(0x20), "/a/y"}}, {}},
      {"two halves of one kind", {{5, St(0x10), "/a/x.log"}, {5, St(0x10), "/a/y.log"}}, {}},
      {"no partner", {{5, St(0x10), "/a/x.log"}, {6, St(0x20), "/a/y.log"}}, {}},
      {"three halves of one id pair twice",
       {{5, St(0x10), "/1.log"}, {5, St(0x20), "/2.log"}, {5, St(0x10), "/3.log"}},
       {{"/3.log", "/2.log"}, {"/1.log", "/2.log"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Files f;
    f.size = 40;
    f.off = f.w.add_fnames(3, 4, 4, 40, c.files);
    ProcessSnapshot s;
    EXPECT_FALSE(zv_harvest_filenames(s.files, f.data(), f.len(), true, 3));  // halves not free yet
    EXPECT_TRUE(s.files.empty());
    for (size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(f.id(i), kZvFileEntryFree);
    zv_populate_file_monitor(s);
    std::vector<std::pair<std::string, std::string>> got;
    for (const FileSnapshot& m : s.file_monitor) {
      EXPECT_TRUE(m.moved);
      EXPECT_EQ(m.open_flags, 0u);
      got.emplace_back(m.name, m.new_name);
    }
    EXPECT_EQ(got, c.moves);
    EXPECT_EQ(zv_monitor_pending(), 0u);
  }
}

TEST_F(Harvest, ManyRenameHalvesArePairedInOnePass) {
  // 64 entries per record, 32 records: 2048 halves of 1024 renames, each
  // pair split between two records.
  Pattern("\\.log$");
  HeapSegment heap(4 << 20);
  ShmTestWriter w(heap.seg);
  std::vector<size_t> offs;
  for (int r = 0; r < 32; ++r) {
    std::vector<FileSpec> files;
    for (uint64_t i = 0; i < 64; ++i) {
      const uint64_t id = (r / 2) * 64 + i;
      files.push_back({id, St(r % 2 ? 0x20 : 0x10), "/d/" + std::to_string(id) + (r % 2 ? ".new.log" : ".log")});
    }
    offs.push_back(w.add_fnames(3, 4, 64, 40, files));
    ASSERT_NE(offs.back(), 0u);
  }
  ProcessSnapshot s;
  for (size_t off : offs) {
    _zv_tlv_type_struct h;
    ASSERT_TRUE(heap.seg.header(off, &h));
    zv_harvest_filenames(s.files, heap.data() + off + kZvTlvHeaderSize, h.len, true, 3);
  }
  zv_populate_file_monitor(s);
  ASSERT_EQ(s.file_monitor.size(), 1024u);
  for (const FileSnapshot& m : s.file_monitor) {
    ASSERT_EQ(m.new_name, m.name.substr(0, m.name.size() - 4) + ".new.log");
  }
}

// ---- Through the process tree --------------------------------------------------------------

TEST_F(Harvest, PopulateHarvestsClaimsAndFreesTheRecordsOfAProcess) {
  HeapSegment heap(512 * 1024);
  ShmTestWriter w(heap.seg);
  const uint64_t start = 13000000000000000ULL;
  ASSERT_TRUE(w.add_proc({.pid = 40, .stime = start, .name = "app"}));
  // One record with a closed socket only (freed after the harvest), one with
  // an open socket (kept, claim given back), one taken by the library (not
  // claimable: harvested, kept, claim word left alone).
  const size_t closed = w.add_sockets(40, start, {{.fd = 3, .flags = kTcp | kClosed | kClient,
                                                   .source = V4("10.0.0.1", 1), .peer = V4("10.0.0.2", 2)}});
  const size_t open = w.add_sockets(40, start, {{.fd = 4, .flags = kTcp | kOpen | kClient,
                                                 .source = V4("10.0.0.1", 1), .peer = V4("10.0.0.2", 3)}});
  const size_t busy = w.add_sockets(40, start, {{.fd = 5, .flags = kTcp | kClosed | kClient,
                                                 .source = V4("10.0.0.1", 1), .peer = V4("10.0.0.2", 4)}},
                                    0x12345678);
  const size_t files = w.add_fnames(40, start, 2, 40, {{1, St(0x04), "/etc/hosts"}});
  // A SOCKETS record one entry short of its table, full of junk: refused.
  const size_t short_rec = w.add(ZV_TLV_SOCKETS, 40, 0, start, std::vector<unsigned char>(kZvSocketsTableLen - 256, 0x41));
  ASSERT_TRUE(closed && open && busy && files && short_rec);
  ProcTree tree(&heap.seg);
  tree.build();
  ProcTreeItem* item = tree.find(zv_proc_key(40, start));
  ASSERT_NE(item, nullptr);
  ProcessSnapshot s;
  ASSERT_TRUE(item->populate(s));
  ASSERT_EQ(s.transactions.size(), 3u);
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].name, "/etc/hosts");
  _zv_tlv_type_struct h;
  auto type_of = [&](size_t off) { return heap.seg.header(off, &h) ? h.type : 0; };
  auto claim_of = [&](size_t off) {
    uint32_t v;
    memcpy(&v, heap.data() + off + kZvTlvHeaderSize + kZvClaimWord, 4);
    return v;
  };
  EXPECT_EQ(type_of(closed), ZV_TLV_EMPTY);
  EXPECT_EQ(type_of(files), ZV_TLV_EMPTY);
  EXPECT_EQ(type_of(open), ZV_TLV_SOCKETS);
  EXPECT_EQ(claim_of(open), kZvClaimCollectable);
  EXPECT_EQ(type_of(busy), ZV_TLV_SOCKETS);
  EXPECT_EQ(claim_of(busy), 0x12345678u);
  EXPECT_EQ(type_of(short_rec), ZV_TLV_SOCKETS);
  EXPECT_EQ(heap.data()[short_rec + kZvTlvHeaderSize + kZvSocketsEntries], 0x41);
  EXPECT_EQ(item->sockets().size(), 2u);  // open and busy
  EXPECT_TRUE(item->fnames().empty());
}

TEST_F(Harvest, FiltersOfSocketInfoAndFileInfoDropSamplesButNotTheHarvest) {
  ZV_BW_LIST_T saved_sockets = zv_config.socket_info;
  ZV_BW_LIST_T saved_files = zv_config.file_info;
  char name[] = "app";
  zv_config.socket_info.bw_list = name;
  zv_config.socket_info.blacklist = true;  // app is left out
  zv_config.file_info.bw_list = name;
  zv_config.file_info.blacklist = true;
  Pattern("\\.log$");
  HeapSegment heap(512 * 1024);
  ShmTestWriter w(heap.seg);
  const uint64_t start = 13000000000000000ULL;
  ASSERT_TRUE(w.add_proc({.pid = 41, .stime = start, .name = "app"}));
  const size_t sockets = w.add_sockets(41, start, {{.fd = 3, .flags = kTcp | kClosed | kClient,
                                                    .source = V4("10.0.0.1", 1), .peer = V4("10.0.0.2", 2)}});
  const size_t files = w.add_fnames(41, start, 2, 40, {{1, St(0x06), "/var/x.log"}, {2, St(0x04), "/etc/x"}});
  ProcTree tree(&heap.seg);
  tree.build();
  ProcessSnapshot s;
  ASSERT_TRUE(tree.find(zv_proc_key(41, start))->populate(s));
  zv_config.socket_info = saved_sockets;
  zv_config.file_info = saved_files;
  EXPECT_TRUE(s.transactions.empty());
  EXPECT_TRUE(s.files.empty());
  ASSERT_EQ(s.file_monitor.size(), 1u);  // monitored entries reach the sample anyway
  EXPECT_EQ(s.file_monitor[0].name, "/var/x.log");
  _zv_tlv_type_struct h;
  ASSERT_TRUE(heap.seg.header(sockets, &h));
  EXPECT_EQ(h.type, ZV_TLV_EMPTY);
  ASSERT_TRUE(heap.seg.header(files, &h));
  EXPECT_EQ(h.type, ZV_TLV_EMPTY);
}

TEST_F(Harvest, ShortLivedProcessWithTransactionsStaysInModeTwo) {
  const int32_t saved = zv_config.aggregation_mode;
  zv_config.aggregation_mode = 2;
  HeapSegment heap(256 * 1024);
  ShmTestWriter w(heap.seg);
  const uint64_t start = 13000000000000000ULL;
  ASSERT_TRUE(w.add_proc({.pid = 42, .stime = start, .name = "short", .exittime = start + 1000000}));
  ASSERT_TRUE(w.add_sockets(42, start, {{.fd = 3, .flags = kTcp | kOpen | kClient,
                                          .source = V4("10.0.0.1", 1), .peer = V4("10.0.0.2", 2)}}));
  ProcTree tree(&heap.seg);
  tree.build();
  ProcessSnapshot s;
  ASSERT_TRUE(tree.find(zv_proc_key(42, start))->populate(s));
  zv_config.aggregation_mode = saved;
  ASSERT_EQ(s.transactions.size(), 1u);
  EXPECT_FALSE(s.transactions[0].open);  // closed at the process's exit
  EXPECT_FALSE(s.suppressed);
}

}  // namespace
