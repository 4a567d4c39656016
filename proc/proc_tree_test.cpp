// The process tree over segments that the test writer fills: the thread
// step of populate (threads' status from a /proc tree of the test's own,
// hostile THREAD records), the local copies of a process that has gone
// (make_all_local: the segment space freed, ownership by address, the
// budget), and the header rules that the tree's single reads rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/time_utils.h"
#include "config/config.h"
#include "os/os_test_util.h"
#include "output/data_directory.h"
#include "output/json_out.h"
#include "output/snapshots.h"
#include "proc/files_server.h"
#include "proc/proc_tree.h"
#include "proc/shm_writer_test_support.h"
#include "util/json.h"

namespace {

constexpr uint64_t kHour = 3600ULL * 1000000ULL;  // µs

uint64_t NowUs() { return zv_time_since_win_epoch_100ns() / 10; }
uint64_t Hz() { return static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }

// A /proc of the test's own: processes with their threads' stat files.
class FakeProc {
 public:
  FakeProc() : roots_(tree_.path(), tree_.path()) {}
  void put_process(int pid, unsigned vmstk_kib = 132) {
    tree_.write(std::to_string(pid) + "/status",
                "Name:\tworker\nState:\tS (sleeping)\nVmStk:\t" + std::to_string(vmstk_kib) +
                    " kB\nUid:\t0\t0\t0\t0\n");
  }
  void put_thread(int pid, int tid, uint64_t utime_ticks, uint64_t stime_ticks) {
    tree_.write(std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat",
                std::to_string(tid) + " (worker) S 1 1 1 0 1 0 10 0 2 0 " + std::to_string(utime_ticks) +
                    " " + std::to_string(stime_ticks) + " 0 0 20 0 5 0 100 4096000 3 " +
                    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0\n");
  }
  void remove(int pid) {
    std::error_code ignored;
    std::filesystem::remove_all(tree_.path() + "/" + std::to_string(pid), ignored);
  }

 private:
  TempTree tree_;
  ScopedRoots roots_;
};

uint64_t TypeAt(const TlvSegment& seg, size_t off) {
  _zv_tlv_type_struct h;
  return seg.header(off, &h) ? h.type : ~0ull;
}

// THREAD data as a writer may lay it out: tid at 0, pid at 16, start at 32.
std::vector<unsigned char> ThreadData(int32_t tid, int32_t pid, uint64_t create, size_t len = 64) {
  std::vector<unsigned char> d(len < 40 ? 40 : len, 0);
  memcpy(d.data(), &tid, 4);
  memcpy(d.data() + 16, &pid, 4);
  memcpy(d.data() + 32, &create, 8);
  d.resize(len);
  return d;
}

// ---- The thread step ------------------------------------------------------------------

TEST(ProcTreeThreads, ThreadRecordsBecomeThreadSamples) {
  const uint64_t start = NowUs() - kHour;
  const uint64_t exited_at = start + kHour / 2;
  struct Case {
    const char* what;
    bool process_exited;
    std::vector<unsigned char> data;  // the THREAD record's data
    bool in_proc;                     // the thread's stat file exists
    bool thread_info_excludes;
    bool reported;
    bool freed;
  };
  const int pid = 4100;
  const Case cases[] = {
      {"a running thread: its status, the record kept", false, ThreadData(41001, pid, start + 5), true,
       false, true, false},
      {"a thread that is gone: exited now, the record freed", false, ThreadData(41002, pid, start + 6),
       false, false, true, true},
      {"an exited process: its threads exit with it", true, ThreadData(41003, pid, start + 7), true,
       false, true, true},
      {"ThreadInfo excludes the process: not reported, handled the same", false,
       ThreadData(41004, pid, start + 8), false, true, false, true},
      {"hostile: shorter than its fields", false, ThreadData(41005, pid, 1, 16), true, false, false,
       false},
      {"hostile: thread id 0 (would read the process)", false, ThreadData(0, pid, 1), true, false,
       false, false},
      {"hostile: names a thread of another process", false, ThreadData(41007, 1, 1), true, false,
       false, false},
      {"hostile: a negative thread id", false, ThreadData(-5, pid, 1), true, false, false, false},
  };
  const ZV_BW_LIST_T saved = zv_config.thread_info;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProc proc;
    proc.put_process(pid, 136);
    proc.put_process(1);
    int32_t tid = 0;
    memcpy(&tid, c.data.data(), std::min<size_t>(4, c.data.size()));
    if (c.in_proc && tid > 0) {
      proc.put_thread(pid, tid, 25, 12);
      proc.put_thread(1, tid, 25, 12);  // where the hostile record points
    }
    char excluded[] = "worker";
    zv_config.thread_info.blacklist = true;
    zv_config.thread_info.bw_list = c.thread_info_excludes ? excluded : nullptr;
    HeapSegment heap(256 * 1024);
    ShmTestWriter w(heap.seg);
    ASSERT_TRUE(w.add_proc({.pid = pid, .stime = start, .name = "worker",
                            .exittime = c.process_exited ? exited_at : 0}));
    const size_t t = w.add(ZV_TLV_THREAD, pid, 0, start, c.data);
    ASSERT_TRUE(t);
    ProcTree tree(&heap.seg);
    tree.build();
    ProcTreeItem* item = tree.find(zv_proc_key(pid, start));
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->local());  // the process is still in /proc
    const uint64_t before = NowUs();
    ProcessSnapshot s;
    ASSERT_TRUE(item->populate(s));
    const uint64_t after = NowUs();
    EXPECT_EQ(TypeAt(heap.seg, t), c.freed ? uint64_t{ZV_TLV_EMPTY} : uint64_t{ZV_TLV_THREAD});
    EXPECT_EQ(item->threads().size(), c.freed ? 0u : 1u);
    ASSERT_EQ(s.threads.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const ThreadSnapshot& th = s.threads[0];
    EXPECT_EQ(th.tid, static_cast<uint32_t>(tid));
    uint64_t create = 0;
    memcpy(&create, c.data.data() + 32, 8);
    EXPECT_EQ(th.create_time, create);
    if (c.process_exited) {
      EXPECT_EQ(th.exit_time, exited_at);
      EXPECT_EQ(th.user_time, 0u);
    } else if (c.freed) {
      EXPECT_GE(th.exit_time, before);
      EXPECT_LE(th.exit_time, after);
    } else {
      EXPECT_EQ(th.exit_time, 0u);
      EXPECT_EQ(th.user_time, 25 * 1000000 / Hz());
      EXPECT_EQ(th.kernel_time, 12 * 1000000 / Hz());
      EXPECT_EQ(th.stack_size, 136u * 1024);
    }
  }
  zv_config.thread_info = saved;
}

// Records that repeat a thread: it is read and reported once; the copies
// stay with the process.
TEST(ProcTreeThreads, AThreadNamedTwiceIsReportedOnce) {
  FakeProc proc;
  const int pid = 4150;
  proc.put_process(pid);
  proc.put_thread(pid, 41501, 3, 4);
  const uint64_t start = NowUs() - kHour;
  HeapSegment heap(256 * 1024);
  ShmTestWriter w(heap.seg);
  ASSERT_TRUE(w.add_proc({.pid = pid, .stime = start, .name = "worker"}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.add_thread(pid, start, 41501));
  ProcTree tree(&heap.seg);
  tree.build();
  ProcessSnapshot s;
  ASSERT_TRUE(tree.find(zv_proc_key(pid, start))->populate(s));
  ASSERT_EQ(s.threads.size(), 1u);
  EXPECT_EQ(s.threads[0].tid, 41501u);
  EXPECT_EQ(tree.find(zv_proc_key(pid, start))->threads().size(), 3u);
}

// The threads are written with their process in both layouts.
TEST(ProcTreeThreads, ThreadsAreReportedWithTheProcessInBothLayouts) {
  FakeProc proc;
  const int pid = 4200;
  proc.put_process(pid, 8);
  proc.put_thread(pid, 42001, 100, 50);
  const uint64_t start = NowUs() - kHour;
  HeapSegment heap(256 * 1024);
  ShmTestWriter w(heap.seg);
  ASSERT_TRUE(w.add_proc({.pid = pid, .stime = start, .name = "worker"}));
  ASSERT_TRUE(w.add_thread(pid, start, 42001, 0, 987654));  // small: JSON numbers are doubles
  ProcTree tree(&heap.seg);
  tree.build();
  ProcessSnapshot s;
  ASSERT_TRUE(tree.find(zv_proc_key(pid, start))->populate(s));
  TempTree out_dir;
  const std::string path = out_dir.path() + "/p.json";
  const std::string user = std::to_string(100 * 1000000 / Hz());
  const std::string kernel = std::to_string(50 * 1000000 / Hz());
  const std::string created = "987654";
  struct Case {
    DatafileFormatType format;
    std::string want;
  };
  const Case cases[] = {
      {DATAFILE_FORMAT_OLD, "[{\"TID\":\"42001\",\"StackSize\":\"8192\",\"CreateTime\":\"" + created +
                                "\",\"ExitTime\":\"0\",\"UserTime\":\"" + user + "\",\"KernelTime\":\"" +
                                kernel + "\"}]"},
      {DATAFILE_FORMAT_NEW, "[0," + user + ",0," + kernel + ",42001,8192," + created + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format == DATAFILE_FORMAT_OLD ? "old" : "new");
    _jsonOutFile* out = zv_openJsonOutfile(path.c_str());
    ASSERT_NE(out, nullptr);
    if (c.format == DATAFILE_FORMAT_NEW) zv_jsonOutfileUseQuotes(out, 0);
    s.report(out, c.format);
    ASSERT_TRUE(zv_close_json_complete(out, path.c_str()));
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    JsonTree doc(zv_json_decode(text.c_str()));
    ASSERT_TRUE(doc) << text;
    JsonNode* threads = c.format == DATAFILE_FORMAT_OLD ? zv_json_find_member(doc.get(), "Thread")
                                                        : zv_json_find_element(doc.get(), 19);
    ASSERT_NE(threads, nullptr) << text;
    // The old layout's "Thread" array; the new layout's 20th position holds
    // the threads, of which the first (only) one is shown.
    JsonNode* shown = c.format == DATAFILE_FORMAT_OLD ? threads : zv_json_find_element(threads, 0);
    ASSERT_NE(shown, nullptr) << text;
    JsonText got(zv_json_encode(shown));
    EXPECT_EQ(std::string(got.get()), c.want) << text;
  }
}

// ---- A process that has gone -------------------------------------------------------------

// Records that belong to no one but the process (its own writer's).
std::vector<size_t> LiveRecordsOf(const TlvSegment& seg, int32_t pid) {
  std::vector<size_t> got;
  _zv_tlv_type_struct h;
  for (size_t off = seg.walk_first(&h); off; off = seg.walk_next(off, h, &h)) {
    if (h.pid == pid && h.type != ZV_TLV_EMPTY) got.push_back(off);
  }
  return got;
}

TEST(ProcTreeLocal, AProcessThatExitsBetweenPeriodsLeavesTheSegment) {
  FakeProc proc;
  const int pid = 4300;
  proc.put_process(pid);
  proc.put_thread(pid, 43001, 1, 1);
  proc.put_thread(pid, 43002, 1, 1);
  const uint64_t start = NowUs() - kHour;
  HeapSegment heap(256 * 1024);
  ShmTestWriter w(heap.seg);
  const size_t p = w.add_proc({.pid = pid, .stime = start, .name = "worker", .proc_count = 1});
  ASSERT_TRUE(p);
  ASSERT_TRUE(w.add_thread(pid, start, 43001));
  ASSERT_TRUE(w.add_thread(pid, start, 43002));
  // An open TCP client socket and an open file: their records stay while the process runs.
  ASSERT_TRUE(w.add_sockets(pid, start,
                            {{.fd = 5, .flags = 0x1 | 0x10 | 0x1000 | 0x4000, .rd = 10, .wr = 20,
                              .source = {2, 40000, "10.0.0.1", ""}, .peer = {2, 443, "10.0.0.2", ""},
                              .open_sec = 1700000000}}));
  ASSERT_TRUE(w.add_fnames(pid, start, 4, 100, {{1, 0x01, "/var/lib/app/data"}}));
  ASSERT_TRUE(w.add(ZV_TLV_EXTRA, pid, 0, start, std::vector<unsigned char>(32, 7)));

  // Period 1: running.
  ProcTree tree(&heap.seg);
  tree.build();
  zv_monitor_output_start();
  ProcTreeItem* item = tree.find(zv_proc_key(pid, start));
  ASSERT_NE(item, nullptr);
  ProcessSnapshot first;
  ASSERT_TRUE(item->populate(first));
  EXPECT_TRUE(first.running);
  EXPECT_EQ(first.threads.size(), 2u);
  EXPECT_EQ(first.transactions.size(), 1u);
  EXPECT_EQ(LiveRecordsOf(heap.seg, pid).size(), 6u);
  EXPECT_FALSE(item->local());

  // Between the periods the process ends: its library writes the exit time,
  // and it leaves /proc.
  const uint64_t exited_at = start + kHour - 1000000;
  w.poke64(p + kZvTlvHeaderSize + kZvProcTail + kZvTailExitTime, exited_at);
  proc.remove(pid);

  // Period 2: the build makes the item local; the segment holds none of its
  // records any more.
  tree.build();
  item = tree.find(zv_proc_key(pid, start));
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->local());
  EXPECT_EQ(LiveRecordsOf(heap.seg, pid), std::vector<size_t>{});
  EXPECT_EQ(item->proc(), 0u);
  EXPECT_TRUE(item->has_proc());
  EXPECT_EQ(item->threads().local.size(), 2u);
  EXPECT_EQ(item->extras().local.size(), 1u);
  EXPECT_GT(tree.local_budget().used, 0u);
  EXPECT_LE(tree.local_budget().used, tree.local_budget().limit);

  // The freed space is another process's now; whatever it writes there, the
  // item reads and frees only its copies.
  const size_t intruder = w.add_proc({.pid = pid, .stime = start, .name = "intruder", .proc_count = 9});
  ASSERT_EQ(intruder, p);
  zv_monitor_output_start();
  ProcessSnapshot last;
  ASSERT_TRUE(item->populate(last));
  EXPECT_EQ(last.name, "worker");
  EXPECT_FALSE(last.running);
  EXPECT_EQ(last.exit_time, exited_at * 10);
  ASSERT_EQ(last.threads.size(), 2u);
  for (const ThreadSnapshot& t : last.threads) EXPECT_EQ(t.exit_time, exited_at);
  ASSERT_EQ(last.transactions.size(), 1u);  // closed with the process
  EXPECT_FALSE(last.transactions[0].open);
  EXPECT_EQ(last.files.size(), 1u);
  item->cleanup_shm();
  EXPECT_EQ(TypeAt(heap.seg, intruder), uint64_t{ZV_TLV_PROC});
  tree.items().erase(zv_proc_key(pid, start));
  EXPECT_EQ(tree.local_budget().used, 0u);
}

TEST(ProcTreeLocal, MakeAllLocalCopiesWhatStillBelongsToTheProcessWithinTheBudget) {
  const uint64_t start = 1000;
  struct Case {
    const char* what;
    size_t limit;
    bool taken_since;  // the thread record belongs to another process by now
    bool proc_copied, thread_copied, sockets_copied;
  };
  const Case cases[] = {
      {"everything fits", 1 << 20, false, true, true, true},
      {"a record that another process took since is left alone", 1 << 20, true, true, false, true},
      {"the budget holds the process and the thread, not the sockets", 4096, false, true, true, false},
      {"no budget at all: everything stays in the segment", 0, false, false, false, false},
  };
  const int pid = 4400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProc proc;  // still there while the records are added
    proc.put_process(pid);
    HeapSegment heap(256 * 1024);
    ShmTestWriter w(heap.seg);
    const size_t p = w.add_proc({.pid = pid, .stime = start, .name = "gone", .exittime = 2000});
    const size_t t = w.add_thread(pid, start, 44001);
    const size_t so = w.add_sockets(pid, start, {});
    ASSERT_TRUE(p && t && so);
    ZvLocalBudget budget{0, c.limit};
    ProcTreeItem item(&heap.seg, &budget);
    _zv_tlv_type_struct h;
    for (size_t off : {p, t, so}) {
      ASSERT_TRUE(heap.seg.header(off, &h));
      item.add_tlv(off, h);
    }
    if (c.taken_since) {
      ASSERT_TRUE(heap.seg.free_record(t));
      ASSERT_EQ(w.add_thread(pid + 1, start, 44101), t);
    }
    item.make_all_local();
    EXPECT_TRUE(item.local());
    EXPECT_LE(budget.used, budget.limit);
    EXPECT_EQ(TypeAt(heap.seg, p), c.proc_copied ? uint64_t{ZV_TLV_EMPTY} : uint64_t{ZV_TLV_PROC});
    EXPECT_EQ(TypeAt(heap.seg, t), c.thread_copied ? uint64_t{ZV_TLV_EMPTY} : uint64_t{ZV_TLV_THREAD});
    EXPECT_EQ(TypeAt(heap.seg, so), c.sockets_copied ? uint64_t{ZV_TLV_EMPTY} : uint64_t{ZV_TLV_SOCKETS});
    EXPECT_EQ(item.threads().size(), c.taken_since ? 0u : 1u);
    EXPECT_EQ(item.sockets().local.size(), c.sockets_copied ? 1u : 0u);
    ProcessSnapshot s;
    ASSERT_TRUE(item.populate(s));  // from the copy or from the segment
    EXPECT_EQ(s.name, "gone");
    item.cleanup_shm();
    EXPECT_EQ(budget.used, 0u);
    if (c.taken_since) {
      ASSERT_TRUE(heap.seg.header(t, &h));
      EXPECT_EQ(h.pid, pid + 1);
      EXPECT_EQ(h.type, uint64_t{ZV_TLV_THREAD});
    }
  }
}

// A local item copies (and frees) every record that still comes for its
// key, but never holds more than its budget, however often a writer
// writes records again.
TEST(ProcTreeLocal, RecordsThatKeepComingAreBoundedByTheBudget) {
  HeapSegment heap(128 * 1024);
  ShmTestWriter w(heap.seg);
  const int pid = 4500;
  ZvLocalBudget budget{0, 16 * 1024};
  ProcTreeItem item(&heap.seg, &budget);
  item.make_all_local();
  size_t kept_in_segment = 0;
  for (int round = 0; round < 40; ++round) {
    const size_t off = w.add(ZV_TLV_EXTRA, pid, 0, 1, std::vector<unsigned char>(1024, 1));
    ASSERT_TRUE(off) << round;
    _zv_tlv_type_struct h;
    ASSERT_TRUE(heap.seg.header(off, &h));
    item.add_tlv(off, h);
    if (TypeAt(heap.seg, off) == ZV_TLV_EXTRA) ++kept_in_segment;
    EXPECT_LE(budget.used, budget.limit);
  }
  EXPECT_GT(item.extras().local.size(), 0u);
  EXPECT_GT(kept_in_segment, 0u);
  EXPECT_EQ(item.extras().size(), 40u);
  item.cleanup_shm();
  EXPECT_EQ(budget.used, 0u);
  _zv_tlv_type_struct h;
  for (size_t off = heap.seg.walk_first(&h); off; off = heap.seg.walk_next(off, h, &h)) {
    EXPECT_NE(h.type, uint64_t{ZV_TLV_EXTRA}) << off;
  }
}

// ---- The single reads ----------------------------------------------------------------------

TEST(TlvSegmentSingleRead, OperationsOnAHeaderReadEarlierCheckWhatTheyTouch) {
  HeapSegment heap(64 * 1024);
  ShmTestWriter w(heap.seg);
  const size_t t = w.add_thread(1, 1, 11);
  const size_t so = w.add_sockets(1, 1, {});
  ASSERT_TRUE(t && so);
  _zv_tlv_type_struct th, sh;
  ASSERT_TRUE(heap.seg.header(t, &th));
  ASSERT_TRUE(heap.seg.header(so, &sh));
  unsigned char buf[128];
  _zv_tlv_type_struct out;
  _zv_tlv_type_struct past_end = sh;
  past_end.len = heap.seg.size();  // a header that was never read like this
  _zv_tlv_type_struct backwards = th;
  backwards.len = ~uint64_t{0} - 40;  // wraps to an earlier offset
  struct Case {
    const char* what;
    std::function<bool()> op;
    bool want;
  };
  const Case cases[] = {
      {"walk: the record after the one read at off", [&] { return heap.seg.walk_next(t, th, &out) == so; }, true},
      {"walk: a length past the segment ends it", [&] { return heap.seg.walk_next(so, past_end, &out) != 0; }, false},
      {"walk: a length that wraps ends it", [&] { return heap.seg.walk_next(t, backwards, &out) != 0; }, false},
      {"walk: the LOOPTOP record ends it", [&] { return heap.seg.walk_next(heap.seg.last(), sh, &out) != 0; }, false},
      {"copy: data beyond the segment is refused", [&] { return heap.seg.copy_data(so, past_end, buf, 8); }, false},
      {"copy: more than the header's length is refused", [&] { return heap.seg.copy_data(t, th, buf, 64 + 8); }, false},
      {"copy: the data", [&] { return heap.seg.copy_data(t, th, buf, 64) && buf[0] == 11; }, true},
      {"claim: a THREAD record has no claim word", [&] { return heap.seg.claim(t, th); }, false},
      {"claim: a SOCKETS record", [&] { return heap.seg.claim(so, sh); }, true},
      {"claim: not twice", [&] { return heap.seg.claim(so, sh); }, false},
      {"release: the agent's own claim", [&] { return heap.seg.release_claim(so, sh); }, true},
      {"free: the LOOPTOP record never", [&] { return heap.seg.free_record(heap.seg.last(), sh); }, false},
      {"free: a header of another type than the record has", [&] { return heap.seg.free_record(t, sh); }, false},
      {"free: the record the header describes", [&] { return heap.seg.free_record(t, th); }, true},
      {"free: not twice", [&] { return heap.seg.free_record(t, th); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.op(), c.want);
  }
  // A freed record is EMPTY with its live bit clear, never left DELETE.
  _zv_tlv_type_struct h;
  ASSERT_TRUE(heap.seg.header(t, &h));
  EXPECT_EQ(h.type, uint64_t{ZV_TLV_EMPTY});
  EXPECT_EQ(h.flags & kZvTlvFlagLive, 0u);
}

}  // namespace
