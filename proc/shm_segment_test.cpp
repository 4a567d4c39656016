// The record segment and the detail rings: walk, claims, defragmentation and
// the ring reader over heap buffers that the test writer fills; attach and
// create over real segments in this test program's own IPC namespace.
#include "proc/shm_segment.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/proc_info.h"
#include "proc/shm_dump.h"
#include "proc/shm_writer_test_support.h"

namespace {

// Every test of this program runs in a private IPC namespace, entered before
// main: the segments it makes under the agent's fixed keys are its own and go
// with the process. Without the namespace (not root) those tests skip.
const bool g_private_ipc = unshare(CLONE_NEWIPC) == 0;

#define SKIP_WITHOUT_PRIVATE_IPC() \
  if (!g_private_ipc) GTEST_SKIP() << "no private IPC namespace here (needs root)"

constexpr size_t kFirst = kZvTlvFirstOffset;
constexpr size_t kLoopTop = 10485704;

std::vector<size_t> Walk(const TlvSegment& seg) {
  std::vector<size_t> offs;
  for (size_t off = seg.next(0); off; off = seg.next(off)) offs.push_back(off);
  return offs;
}

_zv_tlv_type_struct Header(const TlvSegment& seg, size_t off) {
  _zv_tlv_type_struct h{};
  EXPECT_TRUE(seg.header(off, &h)) << "at " << off;
  return h;
}

std::vector<unsigned char> Bytes(size_t n, unsigned char v = 0) { return std::vector<unsigned char>(n, v); }

TEST(TlvSegment, FreshLayoutHoldsOneEmptyRecordAndTheLoopTop) {
  HeapSegment heap;
  const TlvSegment& seg = heap.seg;
  EXPECT_EQ(seg.load_word(0), 2u);
  EXPECT_EQ(seg.load_word(kZvTlvLastOffset), kLoopTop);
  EXPECT_EQ(seg.load_word(kZvTlvGuardOffset), kZvTlvEndVal);
  EXPECT_EQ(seg.last(), kLoopTop);
  ASSERT_EQ(Walk(seg), (std::vector<size_t>{kFirst, kLoopTop}));
  EXPECT_EQ(Header(seg, kFirst).type, ZV_TLV_EMPTY);
  EXPECT_EQ(Header(seg, kFirst).len, 10481528u);
  EXPECT_EQ(Header(seg, kLoopTop).type, ZV_TLV_LOOPTOP);
  EXPECT_EQ(Header(seg, kLoopTop).len, 0u);
  EXPECT_EQ(seg.control()->lastTlvDefrag, 0u);
}

TEST(TlvSegment, WriterSplitsFreeSpaceAndTheWalkSeesEveryRecord) {
  HeapSegment heap;
  ShmTestWriter w(heap.seg);
  size_t proc = w.add_proc({.pid = 42, .ppid = 1, .stime = 7, .name = "sleep"});
  size_t thread = w.add_thread(42, 7, 4242);
  size_t socks = w.add_sockets(42, 7, {});
  size_t files = w.add_fnames(42, 7, 4, 32, {});
  ASSERT_EQ(proc, kFirst);
  std::vector<size_t> walk = Walk(heap.seg);
  ASSERT_EQ(walk.size(), 6u);  // four records, the rest of the free space, LOOPTOP
  EXPECT_EQ(walk[1], thread);
  EXPECT_EQ(walk[2], socks);
  EXPECT_EQ(walk[3], files);
  EXPECT_EQ(Header(heap.seg, walk[4]).type, ZV_TLV_EMPTY);
  EXPECT_EQ(walk[5], kLoopTop);
  EXPECT_EQ(Header(heap.seg, socks).len, kZvSocketsEntries + 100 * kZvSocketEntrySize);
  EXPECT_EQ(Header(heap.seg, proc).pid, 42);
}

// A damaged record ends the walk where it stands; nothing beyond it is seen
// and no offset outside the segment is ever answered.
TEST(TlvSegment, WalkEndsAtTheFirstRecordThatFailsAnyCheck) {
  const struct {
    const char* what;
    size_t field;        // offset within the second record's header
    uint64_t value;
    size_t want_walk;    // records the walk yields
  } cases[] = {
      {"intact", 8, ZV_TLV_THREAD, 4},
      {"damaged start value", 0, 0x1234, 1},
      {"type 0 is the last one yielded", 8, ZV_TLV_END, 2},
      {"length not a multiple of 8", 16, 4, 1},
      {"length beyond the segment", 16, 1ull << 40, 1},
      {"length that wraps the offset", 16, ~0ull - 7, 1},
      {"length past the LOOPTOP record", 16, kLoopTop, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeapSegment heap;
    ShmTestWriter w(heap.seg);
    w.add_proc({.pid = 1, .name = "a"});
    size_t second = w.add_thread(1, 0, 11);
    w.poke64(second + c.field, c.value);
    EXPECT_EQ(Walk(heap.seg).size(), c.want_walk);
  }
}

TEST(TlvSegment, DamagedTrailerMakesTheRecordInvalid) {
  HeapSegment heap;
  ShmTestWriter w(heap.seg);
  size_t a = w.add_proc({.pid = 1});
  size_t b = w.add_thread(1, 0, 2);
  w.poke64(b + kZvTlvHeaderSize + Header(heap.seg, b).len, 0);
  EXPECT_FALSE(heap.seg.valid(b));
  EXPECT_EQ(heap.seg.next(a), 0u);
  // An unaligned or out-of-range offset is no record either.
  EXPECT_FALSE(heap.seg.valid(a + 4));
  EXPECT_FALSE(heap.seg.valid(kZvTlvSegmentSize - 8));
  EXPECT_FALSE(heap.seg.valid(SIZE_MAX - 7));
  EXPECT_FALSE(heap.seg.valid(16));
}

// tlvLast is the writers' word: bind keeps it only when it names a LOOPTOP
// record inside the segment.
TEST(TlvSegment, BindCorrectsATlvLastOutOfRange) {
  const struct {
    const char* what;
    uint64_t tlv_last;
    bool keep_looptop;
    size_t want_last;
  } cases[] = {
      {"fresh", kLoopTop, true, kLoopTop},
      {"beyond the segment", 1ull << 60, true, kLoopTop},
      {"inside the last header", kZvTlvSegmentSize - 8, true, kLoopTop},
      {"unaligned", kLoopTop - 4, true, kLoopTop},
      {"below the first record", 16, true, kLoopTop},
      {"names the EMPTY record", kFirst, true, kLoopTop},
      {"no LOOPTOP anywhere", kLoopTop, false, kLoopTop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeapSegment heap;
    ShmTestWriter w(heap.seg);
    w.poke64(kZvTlvLastOffset, c.tlv_last);
    if (!c.keep_looptop) w.poke64(kLoopTop, 0);
    TlvSegment seg;
    ASSERT_TRUE(seg.bind(heap.data(), heap.size()));
    EXPECT_EQ(seg.last(), c.want_last);
    EXPECT_LE(Walk(seg).size(), 2u);
  }
  // Too small for any layout: refused.
  HeapSegment tiny(kZvTlvMinSize - 8, false);
  TlvSegment seg;
  EXPECT_FALSE(seg.bind(tiny.data(), tiny.size()));
  EXPECT_FALSE(seg);
}

TEST(TlvSegment, SmallerRegionGetsItsOwnLayout) {
  HeapSegment heap(kZvTlvMinSize + 64);
  std::vector<size_t> walk = Walk(heap.seg);
  ASSERT_EQ(walk.size(), 2u);
  EXPECT_EQ(walk[1] + kZvTlvFrameSize, heap.size() - (heap.size() - kZvTlvFrameSize) % 8);
}

TEST(TlvSegment, DefragMergesRunsOfFreeRecords) {
  struct Rec {
    uint64_t type;
    size_t len;
  };
  const struct {
    const char* what;
    std::vector<Rec> records;          // laid from the first record on
    std::vector<Rec> want;             // the records before the trailing free space
    bool want_changed;
  } cases[] = {
      {"three adjacent EMPTY records become one",
       {{ZV_TLV_PROC, 400}, {ZV_TLV_EMPTY, 64}, {ZV_TLV_EMPTY, 128}, {ZV_TLV_EMPTY, 8}, {ZV_TLV_THREAD, 64}},
       {{ZV_TLV_PROC, 400}, {ZV_TLV_EMPTY, 64 + 128 + 8 + 112}, {ZV_TLV_THREAD, 64}},
       true},
      {"no free record between records",
       {{ZV_TLV_PROC, 400}, {ZV_TLV_THREAD, 64}},
       {{ZV_TLV_PROC, 400}, {ZV_TLV_THREAD, 64}},
       true},  // the free space at the end is still met
      {"free records on both sides of a record stay apart",
       {{ZV_TLV_EMPTY, 16}, {ZV_TLV_PROC, 400}, {ZV_TLV_EMPTY, 24}, {ZV_TLV_THREAD, 64}},
       {{ZV_TLV_EMPTY, 16}, {ZV_TLV_PROC, 400}, {ZV_TLV_EMPTY, 24}, {ZV_TLV_THREAD, 64}},
       true},
      {"a DELETE record left by a merge that never finished joins the run",
       {{ZV_TLV_PROC, 400}, {ZV_TLV_DELETE, 64}, {ZV_TLV_EMPTY, 64}, {ZV_TLV_THREAD, 64}},
       {{ZV_TLV_PROC, 400}, {ZV_TLV_EMPTY, 64 + 64 + 56}, {ZV_TLV_THREAD, 64}},
       true},
      {"INIT records are a writer's: never merged",
       {{ZV_TLV_EMPTY, 64}, {ZV_TLV_INIT, 64}, {ZV_TLV_THREAD, 64}},
       {{ZV_TLV_EMPTY, 64}, {ZV_TLV_INIT, 64}, {ZV_TLV_THREAD, 64}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeapSegment heap;
    ShmTestWriter w(heap.seg);
    std::vector<size_t> offs;
    for (const Rec& r : c.records) {
      size_t off = w.add(ZV_TLV_THREAD, 5, 1, 0, Bytes(r.len));
      ASSERT_NE(off, 0u);
      offs.push_back(off);
    }
    for (size_t i = 0; i < offs.size(); ++i) w.poke64(offs[i] + 8, c.records[i].type);
    EXPECT_EQ(heap.seg.defrag(123456), c.want_changed);
    std::vector<size_t> walk = Walk(heap.seg);
    ASSERT_EQ(walk.size(), c.want.size() + 2);
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      _zv_tlv_type_struct h = Header(heap.seg, walk[i]);
      EXPECT_EQ(h.type, c.want[i].type);
      EXPECT_EQ(h.len, c.want[i].len);
    }
    EXPECT_EQ(Header(heap.seg, walk[c.want.size()]).type, ZV_TLV_EMPTY);  // the rest
    EXPECT_EQ(walk.back(), kLoopTop);
    EXPECT_EQ(heap.seg.control()->lastTlvDefrag, c.want_changed ? 123456u : 0u);
    // No DELETE is left behind, and a second pass changes nothing more.
    EXPECT_EQ(heap.seg.recover(), 0);
    EXPECT_EQ(Walk(heap.seg), walk);
  }
}

TEST(TlvSegment, DefragWithoutFreeRecordsLeavesLastTlvDefrag) {
  HeapSegment heap;
  ShmTestWriter w(heap.seg);
  // Fill the free space exactly: one record up to the LOOPTOP record.
  size_t off = w.add(ZV_TLV_PROC, 1, 0, 0, Bytes(kLoopTop - kFirst - kZvTlvFrameSize));
  ASSERT_EQ(off, kFirst);
  ASSERT_EQ(Walk(heap.seg).size(), 2u);
  heap.seg.control()->lastTlvDefrag = 99;
  EXPECT_FALSE(heap.seg.defrag(5));
  EXPECT_EQ(heap.seg.control()->lastTlvDefrag, 99u);
}

// A merge that stopped after any of its stores (the agent died) leaves a
// walkable chain; the next defragmentation finishes it.
TEST(TlvSegment, MergeCutShortLeavesAWalkableSegment) {
  const struct {
    const char* what;
    bool len_stored;        // the run's new length was written
    bool start_cleared;     // the absorbed record's start value was cleared
  } cases[] = {
      {"after the claims", false, false},
      {"after the length", true, false},
      {"after the cleared start value", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeapSegment heap;
    ShmTestWriter w(heap.seg);
    size_t p = w.add_proc({.pid = 3});
    size_t a = w.add(ZV_TLV_INIT, 3, 0, 0, Bytes(64));
    size_t b = w.add(ZV_TLV_INIT, 3, 0, 0, Bytes(32));
    size_t t = w.add_thread(3, 0, 4);
    w.poke64(a + 8, ZV_TLV_DELETE);
    w.poke64(b + 8, ZV_TLV_DELETE);
    if (c.len_stored) w.poke64(a + 16, 64 + 56 + 32);
    if (c.start_cleared) w.poke64(b, 0);
    std::vector<size_t> walk = Walk(heap.seg);
    ASSERT_GE(walk.size(), 4u);
    EXPECT_EQ(walk.back(), kLoopTop);
    EXPECT_NE(std::find(walk.begin(), walk.end(), t), walk.end());
    heap.seg.defrag(1);
    walk = Walk(heap.seg);
    ASSERT_EQ(walk.size(), 5u);
    EXPECT_EQ(walk[0], p);
    EXPECT_EQ(Header(heap.seg, a).type, ZV_TLV_EMPTY);
    EXPECT_EQ(Header(heap.seg, a).len, 64u + 56 + 32);
    EXPECT_EQ(walk[2], t);
  }
}

TEST(TlvSegment, DefragNeverTakesTheLoopTopPlaceForFreeSpace) {
  HeapSegment heap;
  ShmTestWriter w(heap.seg);
  w.poke64(kLoopTop + 8, ZV_TLV_EMPTY);  // a writer turned the LOOPTOP record into free space
  heap.seg.defrag(1);
  _zv_tlv_type_struct h = Header(heap.seg, kLoopTop);
  EXPECT_EQ(h.type, ZV_TLV_EMPTY);
  EXPECT_EQ(h.len, 0u);
  EXPECT_EQ(Header(heap.seg, kFirst).len, 10481528u);
}

// A record kept from an earlier period may have been freed and reused since.
TEST(TlvSegment, RevalidateChecksTypeProcessAndTheLengthToBeTouched) {
  HeapSegment heap;
  ShmTestWriter w(heap.seg);
  size_t socks = w.add_sockets(6, 60, {});
  const size_t full = kZvSocketsEntries + kZvSocketsPerRecord * kZvSocketEntrySize;
  _zv_tlv_type_struct h;
  const struct {
    const char* what;
    uint64_t type;
    int32_t pid;
    uint64_t stime;
    size_t min_len;
    bool want;
  } cases[] = {
      {"unchanged", ZV_TLV_SOCKETS, 6, 60, full, true},
      {"other type", ZV_TLV_FNAMES, 6, 60, full, false},
      {"other pid", ZV_TLV_SOCKETS, 7, 60, full, false},
      {"other start time", ZV_TLV_SOCKETS, 6, 61, full, false},
      {"shorter than the full table", ZV_TLV_SOCKETS, 6, 60, full + 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(heap.seg.revalidate(socks, c.type, c.pid, c.stime, c.min_len, &h), c.want);
  }
  heap.seg.free_record(socks);
  EXPECT_FALSE(heap.seg.revalidate(socks, ZV_TLV_SOCKETS, 6, 60, full, &h));
}

TEST(TlvSegment, FreeRecordFreesOnlyRecordsThatWritersFinished) {
  const struct {
    uint64_t type;
    bool freed;
  } cases[] = {
      {ZV_TLV_PROC, true},     {ZV_TLV_THREAD, true}, {ZV_TLV_SOCKETS, true},
      {ZV_TLV_FNAMES, true},   {ZV_TLV_EXTRA, true},  {ZV_TLV_DETAILS, true},
      {ZV_TLV_EMPTY, false},   {ZV_TLV_END, false},   {ZV_TLV_INIT, false},
      {ZV_TLV_DELETE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    HeapSegment heap;
    ShmTestWriter w(heap.seg);
    size_t off = w.add(c.type, 9, 1, 0, Bytes(16));
    EXPECT_EQ(heap.seg.free_record(off), c.freed);
    _zv_tlv_type_struct h = Header(heap.seg, off);
    EXPECT_EQ(h.type, c.freed ? uint64_t{ZV_TLV_EMPTY} : c.type);
    EXPECT_EQ(h.flags & kZvTlvFlagLive, c.freed ? 0u : 1u);
  }
  HeapSegment heap;
  EXPECT_FALSE(heap.seg.free_record(kLoopTop));
  EXPECT_EQ(Header(heap.seg, kLoopTop).type, ZV_TLV_LOOPTOP);
}

TEST(TlvSegment, TraverseTypeMatchesPidAndTheGivenParts) {
  HeapSegment heap;
  ShmTestWriter w(heap.seg);
  size_t t1 = w.add_thread(10, 100, 1);
  size_t t2 = w.add(ZV_TLV_THREAD, 10, 5, 200, Bytes(64));
  size_t t3 = w.add(ZV_TLV_THREAD, 10, 5, 100, Bytes(64), false);
  w.add_thread(11, 100, 3);
  w.add_proc({.pid = 10, .stime = 100});
  const struct {
    const char* what;
    ZvTlvKey key;
    bool live_only;
    std::vector<size_t> want;
  } cases[] = {
      {"pid only", {10, 0, 0}, false, {t1, t2, t3}},
      {"pid and ppid", {10, 5, 0}, false, {t2, t3}},
      {"pid and start time", {10, 0, 100}, false, {t1, t3}},
      {"live only", {10, 0, 0}, true, {t1, t2}},
      {"no such pid", {12, 0, 0}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<size_t> got;
    for (size_t off = heap.seg.traverse_type(c.key, ZV_TLV_THREAD, 0, c.live_only); off;
         off = heap.seg.traverse_type(c.key, ZV_TLV_THREAD, off, c.live_only)) {
      got.push_back(off);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(TlvSegment, ClaimsExchangeTheClaimWordOnlyOfSocketAndFileRecords) {
  HeapSegment heap;
  ShmTestWriter w(heap.seg);
  size_t socks = w.add_sockets(1, 0, {});
  size_t files = w.add_fnames(1, 0, 2, 16, {}, kZvClaimTaken);  // left claimed by an agent that died
  size_t busy = w.add_sockets(1, 0, {}, 0x1234);                // the writer's own value
  size_t proc = w.add_proc({.pid = 1});
  size_t shorty = w.add(ZV_TLV_SOCKETS, 1, 0, 0, {});
  auto word = [&](size_t off) {
    uint32_t v;
    memcpy(&v, heap.data() + off + kZvTlvHeaderSize + kZvClaimWord, 4);
    return v;
  };
  EXPECT_TRUE(heap.seg.claim(socks));
  EXPECT_EQ(word(socks), kZvClaimTaken);
  EXPECT_FALSE(heap.seg.claim(socks));
  EXPECT_FALSE(heap.seg.claim(busy));
  EXPECT_EQ(word(busy), 0x1234u);
  EXPECT_FALSE(heap.seg.claim(proc));
  EXPECT_FALSE(heap.seg.claim(shorty));
  EXPECT_TRUE(heap.seg.release_claim(socks));
  EXPECT_EQ(word(socks), kZvClaimCollectable);
  EXPECT_FALSE(heap.seg.release_claim(busy));
  // Taking the segment over gives the dead agent's claim back.
  EXPECT_EQ(heap.seg.recover(), 1);
  EXPECT_EQ(word(files), kZvClaimCollectable);
  EXPECT_EQ(word(busy), 0x1234u);
}

TEST(TlvSegment, FeatureBitsBeyondTheTableReadFalseAndChangeNothing) {
  HeapSegment heap;
  heap.seg.set_feature(5, true);
  heap.seg.set_feature(70, true);
  heap.seg.set_feature(256, true);
  heap.seg.set_feature(-1, true);
  EXPECT_TRUE(heap.seg.test_feature(5));
  EXPECT_TRUE(heap.seg.test_feature(70));
  EXPECT_FALSE(heap.seg.test_feature(256));
  EXPECT_EQ(heap.seg.control()->control_bits[0], 1u << 5);
  EXPECT_EQ(heap.seg.control()->control_bits[1], 1u << 6);
  EXPECT_EQ(heap.seg.control()->control_bits[2] | heap.seg.control()->control_bits[3], 0u);
  heap.seg.set_feature(5, false);
  EXPECT_FALSE(heap.seg.test_feature(5));
}

TEST(TlvSegment, LibraryVersionFromFlagsOrTail) {
  const struct {
    uint64_t flags;
    uint32_t tail_version;
    unsigned want;
  } cases[] = {{0x180, 7, 113}, {0, 131, 131}, {0x10, 120, 120}, {0x7F80, 0, 365}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    std::vector<unsigned char> d =
        ShmTestWriter::proc_data({.flags = c.flags, .libver = c.tail_version});
    EXPECT_EQ(zv_get_libver(d.data(), d.size()), c.want);
  }
  EXPECT_EQ(zv_get_libver(nullptr, 0), 0u);
  std::vector<unsigned char> shorty(100, 0xFF);
  EXPECT_EQ(zv_get_libver(shorty.data(), shorty.size()), 0u);
}

// A writer scribbles headers, lengths, types, claims and tlvLast while the
// agent's rules run: every offset they answer stays inside the segment and
// every walk ends (the sanitizer build checks every access).
TEST(TlvSegment, HostileWriterNeverMakesTheRulesLeaveTheSegment) {
  HeapSegment heap(256 * 1024);
  ShmTestWriter w(heap.seg);
  for (int pid = 1; pid <= 20; ++pid) {
    w.add_proc({.pid = pid, .name = "p"});
    w.add_thread(pid, 0, pid * 10);
    w.add(ZV_TLV_EMPTY, 0, 0, 0, Bytes(64));
  }
  w.add_sockets(3, 0, {});
  std::atomic<bool> stop{false};
  std::thread scribbler([&] {
    std::mt19937_64 rng(14);
    const size_t words = (heap.size() - kZvTlvLastOffset) / 8;
    const uint64_t values[] = {kZvTlvStartVal, kZvTlvEndVal, ZV_TLV_EMPTY, ZV_TLV_DELETE,
                               ZV_TLV_LOOPTOP, 0, 8, 64, ~0ull, kZvClaimTaken};
    while (!stop.load()) {
      size_t word = kZvTlvLastOffset / 8 + rng() % words;
      uint64_t v = rng() % 3 ? values[rng() % 10] : rng();
      __atomic_store_n(reinterpret_cast<uint64_t*>(heap.data()) + word, v, __ATOMIC_RELAXED);
    }
  });
  const size_t most = heap.size() / kZvTlvFrameSize + 1;
  FILE* sink = fopen("/dev/null", "w");
  for (int round = 0; round < 2000; ++round) {
    size_t steps = 0;
    for (size_t off = heap.seg.next(0); off; off = heap.seg.next(off)) {
      ASSERT_TRUE(off >= kFirst && off <= heap.seg.last() && off % 8 == 0);
      ASSERT_LE(++steps, most);
      heap.seg.claim(off);
      heap.seg.free_record(off);
    }
    heap.seg.defrag(static_cast<uint64_t>(round));
    heap.seg.recover();
    if (round % 50 == 0) {
      zv_shm_dump_tlv_details(sink, &heap.seg, false);
      TlvSegment rebound;
      ASSERT_TRUE(rebound.bind(heap.data(), heap.size()));
      ASSERT_LE(rebound.last(), heap.size() - kZvTlvFrameSize);
    }
  }
  stop.store(true);
  scribbler.join();
  fclose(sink);
}

// ---- The module's record functions, over a heap buffer bound as the segment ----

class ModuleSegment : public ::testing::Test {
 protected:
  void SetUp() override {
    zv_shm_detach_all();
    ASSERT_TRUE(zv_tlv_segment().bind(heap.data(), heap.size()));
  }
  void TearDown() override { zv_shm_detach_all(); }
  HeapSegment heap;
};

TEST_F(ModuleSegment, NextWalksByAddress) {
  auto* first = zv_tlv_next(nullptr);
  ASSERT_EQ(reinterpret_cast<unsigned char*>(first), heap.data() + kFirst);
  auto* top = zv_tlv_next(first);
  ASSERT_EQ(reinterpret_cast<unsigned char*>(top), heap.data() + kLoopTop);
  EXPECT_EQ(zv_tlv_next(top), nullptr);
  unsigned char outside[64] = {};
  EXPECT_EQ(zv_tlv_next(reinterpret_cast<_zv_tlv_type_struct*>(outside)), nullptr);
  EXPECT_FALSE(zv_tlv_valid(reinterpret_cast<_zv_tlv_type_struct*>(outside)));
}

// Ownership by address: a record in the segment is freed there, never
// released, even when it fails validation; anything else is a private copy.
TEST_F(ModuleSegment, DeleteDecidesOwnershipByAddress) {
  ShmTestWriter w(heap.seg);
  size_t proc = w.add_proc({.pid = 8, .name = "p"});
  size_t broken = w.add_thread(8, 0, 1);
  auto* rec = reinterpret_cast<_zv_tlv_type_struct*>(heap.data() + proc);
  _zv_tlv_type_struct* copy = zv_tlv_copy(rec);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->type, ZV_TLV_PROC);
  EXPECT_EQ(memcmp(copy + 1, rec + 1, copy->len), 0);
  zv_tlv_delete(copy);  // released (the leak check of the sanitizer build would see it)

  zv_tlv_delete(rec);
  EXPECT_EQ(Header(heap.seg, proc).type, ZV_TLV_EMPTY);
  EXPECT_EQ(Header(heap.seg, proc).flags & kZvTlvFlagLive, 0u);

  w.poke64(broken, 0);  // no longer valid, still inside: left alone, not released
  zv_tlv_delete(reinterpret_cast<_zv_tlv_type_struct*>(heap.data() + broken));
  zv_tlv_delete(reinterpret_cast<_zv_tlv_type_struct*>(heap.data() + broken + 4));
  EXPECT_EQ(zv_tlv_copy(reinterpret_cast<_zv_tlv_type_struct*>(heap.data() + broken)), nullptr);
  zv_tlv_delete(nullptr);
}

TEST_F(ModuleSegment, ClaimWordsOnlyInsideTheSegment) {
  ShmTestWriter w(heap.seg);
  size_t socks = w.add_sockets(1, 0, {});
  auto* word = reinterpret_cast<uint32_t*>(heap.data() + socks + kZvTlvHeaderSize + kZvClaimWord);
  EXPECT_TRUE(zv_sock_writer_collector(word));
  EXPECT_FALSE(zv_filename_writer_collector(word));
  uint32_t outside = kZvClaimCollectable;
  EXPECT_FALSE(zv_sock_writer_collector(&outside));
  EXPECT_EQ(outside, kZvClaimCollectable);
  EXPECT_EQ(zv_lastAgentShmHarvestTimeAddr(), &heap.seg.control()->lastAgentShmHarvestTime);
}

TEST_F(ModuleSegment, ReassertRestoresTheAgentsOwnFeatureBits) {
  zv_shm_set_debug_features(3);
  EXPECT_TRUE(zv_control_set_enabled(ZV_CF_FILE_IGNORE, false));
  zv_shm_set_tsc_no_good(true);
  EXPECT_EQ(zv_tlv_segment().control()->control_bits[0], 0x16u);
  EXPECT_TRUE(zv_shm_flag_svc_verbose());
  EXPECT_TRUE(zv_shm_flag_lib_log());
  EXPECT_TRUE(zv_shm_flag_tsc_no_good());
  // Any process may write the bits: scribbled, then put back.
  zv_tlv_segment().control()->control_bits[0] = 0x8;
  zv_control_reassert();
  EXPECT_EQ(zv_tlv_segment().control()->control_bits[0], 0x16u);
  zv_shm_set_debug_features(0);
  EXPECT_EQ(zv_tlv_segment().control()->control_bits[0], 0x10u);
  EXPECT_FALSE(zv_control_set_enabled(ZV_CF_UNKNOWN, true));
  EXPECT_FALSE(zv_control_set_enabled(ZV_CF_MAX, true));
  EXPECT_EQ(zv_tlv_segment().control()->control_bits[0], 0x10u);
}

TEST(ShmModule, WithoutASegmentEverythingAnswersNone) {
  zv_shm_detach_all();
  EXPECT_EQ(zv_tlv_segment_get(), nullptr);
  EXPECT_EQ(zv_tlv_next(nullptr), nullptr);
  EXPECT_EQ(zv_lastAgentShmHarvestTimeAddr(), nullptr);
  EXPECT_FALSE(zv_tlv_defrag());
  EXPECT_FALSE(zv_control_set_enabled(ZV_CF_SVC_VERBOSE, true));
  EXPECT_FALSE(zv_testFeatureBit(ZV_CF_SVC_VERBOSE));
  zv_setFeatureBit(1, true);
  zv_control_reassert();
}

// ---- Real segments, in this program's own IPC namespace ------------------------------

size_t SegmentSize(key_t key) {
  int id = shmget(key, 0, 0);
  struct shmid_ds ds;
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return 0;
  return ds.shm_segsz;
}

void RemoveKey(key_t key) {
  int id = shmget(key, 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

class RealSegment : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_PRIVATE_IPC();
    zv_shm_detach_all();
    for (int id : {88, 83, 84, 85, ZV_SHM_SWITCH_ID}) RemoveKey(zv_os_ftok(id));
  }
  void TearDown() override {
    zv_shm_detach_all();
    if (g_private_ipc) {
      for (int id : {88, 83, 84, 85, ZV_SHM_SWITCH_ID}) RemoveKey(zv_os_ftok(id));
    }
  }
};

TEST(ShmKeys, KeysOfTheSegmentIds) {
  EXPECT_EQ(static_cast<uint32_t>(zv_os_ftok(88)), 0xACD53158u);
  EXPECT_EQ(static_cast<uint32_t>(zv_os_ftok(83)), 0xACD53153u);
  EXPECT_EQ(static_cast<uint32_t>(zv_os_ftok(84)), 0xCBF76781u);
  EXPECT_EQ(static_cast<uint32_t>(zv_os_ftok(85)), 0xACD53155u);
  EXPECT_EQ(static_cast<uint32_t>(zv_os_ftok(0)), 0xACD53152u);
  EXPECT_EQ(static_cast<uint32_t>(zv_os_ftok(0x1FF)), 0xACD531FFu);
}

TEST_F(RealSegment, AttachFailsWithoutASegmentAndCreateLaysItOut) {
  EXPECT_EQ(zv_shm_init(0), 0);
  EXPECT_EQ(SegmentSize(0xACD53158), 0u);
  ASSERT_EQ(zv_shm_init(1), 1);
  EXPECT_EQ(SegmentSize(0xACD53158), kZvTlvSegmentSize);
  const TlvSegment& seg = zv_tlv_segment();
  EXPECT_EQ(seg.load_word(0), 2u);
  EXPECT_EQ(Walk(seg), (std::vector<size_t>{kFirst, kLoopTop}));
  int id = shmget(0xACD53158, 0, 0);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);

  // Attached again as an existing segment: the records stay.
  ShmTestWriter w(zv_tlv_segment());
  size_t proc = w.add_proc({.pid = 77});
  zv_shm_detach_all();
  ASSERT_EQ(zv_shm_init(0), 1);
  EXPECT_EQ(Header(zv_tlv_segment(), proc).pid, 77);
  EXPECT_EQ(zv_tlv_segment().size(), kZvTlvSegmentSize);
}

// The library computes its records' start times with the segment's boot
// time word; the agent takes that word (a past time within a day of the
// kernel's) for its own start times and keeps it there.
TEST_F(RealSegment, StartTimesUseTheBootTimeTheSegmentHolds) {
  const int64_t own = zv_os_read_boot_time();
  ASSERT_GT(own, 0);
  const uint64_t own_start = zv_os_get_proc_starttime(getpid(), nullptr);
  const struct {
    int64_t held;
    int64_t used;
  } cases[] = {
      {own - 3600, own - 3600},         // the clock was set since the library read it
      {0, own},                         // none yet: the agent's goes in
      {own - 2 * 86400, own},           // too far off
      {own + 10LL * 365 * 86400, own},  // in the future
  };
  ASSERT_EQ(zv_shm_init(1), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    zv_tlv_segment().store_word(kZvBootTimeOffset, static_cast<uint64_t>(c.held));
    zv_shm_detach_all();
    ASSERT_EQ(zv_shm_init(0), 1);
    EXPECT_EQ(zv_os_boot_time(), c.used);
    EXPECT_EQ(zv_os_get_proc_starttime(getpid(), nullptr), own_start + static_cast<uint64_t>(c.used - own) * 1000000u);
    zv_tlv_segment().store_word(kZvBootTimeOffset, 42);  // anyone may write it
    zv_control_reassert();
    EXPECT_EQ(zv_tlv_segment().load_word(kZvBootTimeOffset), static_cast<uint64_t>(c.used));
  }
}

TEST_F(RealSegment, OpenSizeAnswersWhichAndRefusesASmallerSegment) {
  ShmAttachment att;
  EXPECT_EQ(zv_shm_open_size(85, 0, &att, kZvDetailSegmentSize), 0);
  EXPECT_EQ(zv_shm_open_size(85, 1, &att, kZvDetailSegmentSize), 2);
  EXPECT_TRUE(att.created());
  ShmAttachment again;
  EXPECT_EQ(zv_shm_open_size(85, 1, &again, kZvDetailSegmentSize), 1);
  EXPECT_FALSE(again.created());
  EXPECT_FALSE(again.remove());  // only the creator removes a segment
  EXPECT_EQ(zv_shm_open_size(85, 0, &again, kZvDetailSegmentSize + 1), 0);
  EXPECT_FALSE(again);

  // Somebody made the record segment too small before the agent came: it is
  // not used, and the agent's start (create) puts its own in its place.
  ASSERT_GE(shmget(0xACD53158, 4096, IPC_CREAT | 0666), 0);
  EXPECT_EQ(zv_shm_init(0), 0);
  EXPECT_EQ(SegmentSize(0xACD53158), 4096u);
  EXPECT_EQ(zv_shm_init(1), 1);
  EXPECT_EQ(SegmentSize(0xACD53158), kZvTlvSegmentSize);
}

// Makes a segment at key as user uid (a child process drops to it first).
bool MakeAs(uid_t uid, key_t key, size_t size, int mode) {
  const pid_t child = fork();
  if (child == 0) {
    const bool ok = setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 &&
                    shmget(key, size, IPC_CREAT | IPC_EXCL | mode) >= 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Every segment at the agent's keys is root's, with its size and mode: one
// that anybody else made (first), or root with another size or mode, is not
// used, and with create it is removed and the agent's own made.
TEST_F(RealSegment, ASegmentAtAKeyThatIsNotTheAgentsIsReplaced) {
  const struct {
    const char* what;
    int id;
    size_t size;
    uid_t uid;
    int mode;
    unsigned want_mode;
  } cases[] = {
      {"record segment of a user, 0644", 88, kZvTlvSegmentSize, 65534, 0644, 0666},
      {"record segment of a user, 0666", 88, kZvTlvSegmentSize, 65534, 0666, 0666},
      {"record segment of root, 0644", 88, kZvTlvSegmentSize, 0, 0644, 0666},
      {"URL ring of a user, 0600", 85, kZvDetailSegmentSize, 65534, 0600, 0666},
      {"SQL ring of root, too small", 84, 4096, 0, 0666, 0666},
      {"switch segment of a user, 0644", ZV_SHM_SWITCH_ID, ZV_SHM_SWITCH_SIZE, 65534, 0644, 0644},
      {"switch segment of root that all may write", ZV_SHM_SWITCH_ID, ZV_SHM_SWITCH_SIZE, 0, 0666,
       0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const key_t key = zv_os_ftok(c.id);
    RemoveKey(key);
    ASSERT_TRUE(MakeAs(c.uid, key, c.size, c.mode));
    const size_t want = c.id == 88                 ? kZvTlvSegmentSize
                        : c.id == ZV_SHM_SWITCH_ID ? ZV_SHM_SWITCH_SIZE
                                                   : kZvDetailSegmentSize;
    const int theirs = shmget(key, 0, 0);
    ShmAttachment att;
    EXPECT_EQ(zv_shm_open_size(c.id, 0, &att, want), 0) << "used without create";
    EXPECT_EQ(shmget(key, 0, 0), theirs) << "removed without create";
    EXPECT_EQ(zv_shm_open_size(c.id, 1, &att, want), 2) << "a new one of the agent's";
    const int ours = shmget(key, 0, 0);
    EXPECT_NE(ours, theirs);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(ours, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.cuid, 0u);
    EXPECT_EQ(ds.shm_perm.uid, 0u);
    EXPECT_EQ(ds.shm_segsz, want);
    EXPECT_EQ(ds.shm_perm.mode & 0777, c.want_mode);
    att.reset();
    RemoveKey(key);
  }
}

// Once per cycle the agent looks at its keys: a segment of its own that was
// removed (only root can) is made again at the same address, so every view
// of it stays valid, and one that somebody made at the key meanwhile goes.
TEST_F(RealSegment, ASegmentThatWasRemovedIsMadeAgainAtTheSameAddress) {
  ASSERT_EQ(zv_shm_init(1), 1);
  ASSERT_TRUE(zv_control_set_enabled(ZV_CF_URL_LOG, true));
  EXPECT_TRUE(zv_switch_test(ZV_CF_URL_LOG));
  EXPECT_EQ(zv_shm_check_keys(), 0) << "nothing changed";
  unsigned char* const base = static_cast<unsigned char*>(zv_tlv_segment_get());
  ZvDetailRing* const ring = zv_detail_ring(3);
  ASSERT_NE(ring, nullptr);
  ShmTestWriter w(zv_tlv_segment());
  w.add_proc({.pid = 77});
  const struct {
    const char* what;
    int id;
    bool theirs;  // somebody made another at the key after the removal
  } cases[] = {
      {"record segment removed", 88, false},
      {"record segment removed and a user's made", 88, true},
      {"switch segment removed and a user's made", ZV_SHM_SWITCH_ID, true},
      {"URL ring removed", 85, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const key_t key = zv_os_ftok(c.id);
    const int before = shmget(key, 0, 0);
    ASSERT_GE(before, 0);
    // A program attached before the removal keeps the old segment.
    void* old = shmat(before, nullptr, SHM_RDONLY);
    ASSERT_NE(old, reinterpret_cast<void*>(-1));
    RemoveKey(key);
    if (c.theirs) {
      ASSERT_TRUE(MakeAs(65534, key, c.id == 88 ? kZvTlvSegmentSize : ZV_SHM_SWITCH_SIZE, 0644));
    }
    EXPECT_EQ(zv_shm_check_keys(), 1);
    const int now = shmget(key, 0, 0);
    ASSERT_GE(now, 0);
    EXPECT_NE(now, before);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(now, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.cuid, 0u);
    EXPECT_EQ(ds.shm_nattch, 1u) << "the agent is attached to the new one";
    EXPECT_EQ(zv_shm_check_keys(), 0);
    if (c.id == ZV_SHM_SWITCH_ID) {
      uint64_t bits;
      memcpy(&bits, static_cast<unsigned char*>(old) + ZV_SWITCH_BITS, 8);
      EXPECT_EQ(bits, 0u) << "programs still attached to the removed one stop capturing";
      EXPECT_TRUE(zv_switch_test(ZV_CF_URL_LOG)) << "the new one has the agent's bits";
    }
    shmdt(old);
  }
  // The views stayed where they were and see the new segments.
  EXPECT_EQ(zv_tlv_segment_get(), base);
  EXPECT_EQ(Walk(zv_tlv_segment()), (std::vector<size_t>{kFirst, kLoopTop})) << "a fresh layout";
  EXPECT_EQ(zv_detail_ring(3), ring);
  EXPECT_EQ(ring->head(), 0u);
  EXPECT_EQ(zv_tlv_segment().load_word(0), 2u);
}

TEST_F(RealSegment, ASegmentItsCreatorLeftWithoutKindIsLaidOut) {
  int id = shmget(0xACD53158, kZvTlvSegmentSize, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(id, 0);
  ASSERT_EQ(zv_shm_init(0), 1);
  EXPECT_EQ(zv_tlv_segment().load_word(0), 2u);
  EXPECT_EQ(Walk(zv_tlv_segment()).size(), 2u);
}

TEST_F(RealSegment, EnablingSqlLogCreatesItsDetailSegment) {
  ASSERT_EQ(zv_shm_init(1), 1);
  EXPECT_EQ(zv_detail_ring(2), nullptr);
  EXPECT_FALSE(zv_control_is_enabled(ZV_CF_SQL_LOG));
  EXPECT_TRUE(zv_control_set_enabled(ZV_CF_SQL_LOG, true));
  EXPECT_EQ(SegmentSize(0xCBF76781), kZvDetailSegmentSize);
  EXPECT_EQ(SegmentSize(0xACD53154), 0u);
  ZvDetailRing* ring = zv_detail_ring(2);
  ASSERT_NE(ring, nullptr);
  void* addr = shmat(shmget(0xCBF76781, 0, 0), nullptr, SHM_RDONLY);
  ASSERT_NE(addr, reinterpret_cast<void*>(-1));
  const auto* words = static_cast<const uint64_t*>(addr);
  EXPECT_EQ(words[0], 3u);
  EXPECT_EQ(words[5], 0x1FFFA0u);
  shmdt(addr);
  EXPECT_TRUE(zv_control_is_enabled(ZV_CF_SQL_LOG));
  EXPECT_TRUE(zv_testFeatureBit(ZV_CF_SQL_LOG));
  // Sock-detail and File-detail share detail segment 1.
  EXPECT_TRUE(zv_control_set_enabled(ZV_CF_FILE_DETAIL, true));
  EXPECT_TRUE(zv_control_set_enabled(ZV_CF_SOCK_DETAIL, true));
  EXPECT_EQ(SegmentSize(0xACD53153), kZvDetailSegmentSize);
  EXPECT_EQ(SegmentSize(0xACD53155), 0u);
  // Turning it off changes the bit; the segment stays attached.
  EXPECT_TRUE(zv_control_set_enabled(ZV_CF_SQL_LOG, false));
  EXPECT_FALSE(zv_testFeatureBit(ZV_CF_SQL_LOG));
  EXPECT_FALSE(zv_control_is_enabled(ZV_CF_SQL_LOG));
  EXPECT_NE(zv_detail_ring(2), nullptr);
}

// ---- The detail ring reader -------------------------------------------------------

class Ring {
 public:
  Ring() : buffer_(kZvDetailSegmentSize / 8, 0) {
    EXPECT_TRUE(ring.bind(buffer_.data(), kZvDetailSegmentSize));
    ring.lay_out();
  }
  unsigned char* at(size_t off) { return reinterpret_cast<unsigned char*>(buffer_.data()) + off; }
  void set(size_t field, uint64_t v) { memcpy(at(field), &v, 8); }
  // An event at ring offset off; answers the offset after it.
  uint64_t put(uint64_t off, uint64_t type, const std::string& text, uint64_t len = UINT64_MAX) {
    _zv_tlv_type_struct h{};
    h.startVal = kZvTlvStartVal;
    h.type = type;
    h.len = len == UINT64_MAX ? text.size() + 1 : len;
    h.pid = 321;
    memcpy(at(kZvRingArea + off), &h, sizeof h);
    memcpy(at(kZvRingArea + off + 48), text.c_str(), text.size() + 1);
    return off + 48 + h.len;
  }
  ZvDetailRing ring;

 private:
  std::vector<uint64_t> buffer_;
};

// Drains the ring as a log thread would, dropping what is pending at
// corruption; the texts it took.
std::vector<std::string> Drain(ZvDetailRing& ring, int* corrupt = nullptr) {
  std::vector<std::string> got;
  for (int i = 0; i < 100000; ++i) {
    ZvDetailEvent e;
    ZvDetailRing::Status s = ring.peek(&e);
    if (s == ZvDetailRing::kEmpty || s == ZvDetailRing::kBoundsError) break;
    if (s == ZvDetailRing::kCorrupt) {
      if (corrupt) ++*corrupt;
      ring.drop_all();
      break;
    }
    got.push_back(reinterpret_cast<const char*>(e.data));
    ring.consume(e);
  }
  return got;
}

TEST(DetailRing, ReadsEventsInOrderAndFollowsAWrapMarker) {
  Ring r;
  uint64_t end = r.put(0, 2, "one");
  end = r.put(end, 3, "two");
  r.set(kZvRingHeadOffset, end);
  EXPECT_EQ(Drain(r.ring), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r.ring.tail(), end);
  // The writer reached the end: a wrap marker, then events from the start.
  uint64_t near_end = kZvRingMax - 200;
  r.set(kZvRingTailOffset, near_end);
  r.put(near_end, kZvRingWrap, "");
  uint64_t head = r.put(0, 2, "three");
  r.set(kZvRingHeadOffset, head);
  EXPECT_EQ(Drain(r.ring), (std::vector<std::string>{"three"}));
  EXPECT_EQ(r.ring.tail(), head);
}

TEST(DetailRing, CorruptionIsReportedNeverLoopedOn) {
  const struct {
    const char* what;
    uint64_t tail;
    uint64_t type;
    uint64_t len;
    bool start_val;
    ZvDetailRing::Status want;
  } cases[] = {
      {"a wrap marker at the start", 0, kZvRingWrap, 0, true, ZvDetailRing::kCorrupt},
      {"no start value", 64, 2, 4, false, ZvDetailRing::kCorrupt},
      {"tail beyond the ring", kZvRingMax + 8, 2, 4, true, ZvDetailRing::kCorrupt},
      {"tail where no header fits", kZvRingMax - 40, 2, 4, true, ZvDetailRing::kCorrupt},
      {"tail far outside", 1ull << 62, 2, 4, true, ZvDetailRing::kCorrupt},
      {"event longer than the ring", 64, 2, kZvRingMax, true, ZvDetailRing::kBoundsError},
      {"length that wraps", 64, 2, ~0ull - 20, true, ZvDetailRing::kBoundsError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ring r;
    if (c.tail + 48 <= kZvDetailSegmentSize - kZvRingArea) {
      r.put(c.tail, c.type, "x", c.len);
      if (!c.start_val) r.set(kZvRingArea + c.tail, 0);
    }
    r.set(kZvRingTailOffset, c.tail);
    r.set(kZvRingHeadOffset, c.tail + 4096);
    ZvDetailEvent e;
    EXPECT_EQ(r.ring.peek(&e), c.want);
    EXPECT_EQ(r.ring.tail(), c.want == ZvDetailRing::kBoundsError ? c.tail + 4096 : c.tail);
  }
}

TEST(DetailRing, BoundsComeFromConstantsNotFromTheSegment) {
  Ring r;
  r.set(kZvRingMinOffset, 1ull << 40);  // anyone may write these
  r.set(kZvRingMaxOffset, ~0ull);
  uint64_t near_end = kZvRingMax - 100;
  uint64_t end = r.put(near_end, 2, "tail", 200);  // reaches beyond the ring
  r.set(kZvRingTailOffset, near_end);
  r.set(kZvRingHeadOffset, end);
  ZvDetailEvent e;
  EXPECT_EQ(r.ring.peek(&e), ZvDetailRing::kBoundsError);
  // A wrap goes to the constant start, not to minOff.
  r.put(near_end, kZvRingWrap, "");
  uint64_t head = r.put(0, 2, "start");
  r.set(kZvRingTailOffset, near_end);
  r.set(kZvRingHeadOffset, head);
  EXPECT_EQ(Drain(r.ring), (std::vector<std::string>{"start"}));
}

TEST(DetailRing, EventDataIsACopyEndedByANul) {
  Ring r;
  // Text without a terminator inside its length.
  uint64_t end = r.put(0, 2, "abcdefgh", 4);
  r.set(kZvRingHeadOffset, end);
  ZvDetailEvent e;
  ASSERT_EQ(r.ring.peek(&e), ZvDetailRing::kEvent);
  EXPECT_EQ(e.len, 4u);
  EXPECT_EQ(e.pid, 321);
  EXPECT_STREQ(reinterpret_cast<const char*>(e.data), "abcd");
  memset(r.at(kZvRingArea + 48), 'z', 4);  // the writer changes it afterwards
  EXPECT_STREQ(reinterpret_cast<const char*>(e.data), "abcd");
  r.ring.consume(e);
  EXPECT_EQ(r.ring.tail(), end);
  EXPECT_EQ(r.ring.peek(&e), ZvDetailRing::kEmpty);
}

TEST(DetailRing, RefusesARegionTooSmallForTheRing) {
  std::vector<uint64_t> small(1024);
  ZvDetailRing ring;
  EXPECT_FALSE(ring.bind(small.data(), small.size() * 8));
  ZvDetailEvent e;
  EXPECT_EQ(ring.peek(&e), ZvDetailRing::kEmpty);
}

}  // namespace
