#include "os/proc_info.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "abi/proc_start.h"
#include "os/os_test_util.h"

namespace {

proc_stat zeroed() {
  proc_stat s;
  memset(&s, 0, sizeof s);
  return s;
}

class ProcFixture : public ::testing::Test {
 protected:
  ProcFixture() : roots_(fixture_dir("basic") + "/proc", fixture_dir("basic") + "/sys") {}
  ScopedRoots roots_;
};

TEST(ProcStatLine, ParsesCommByLastParenthesisAndRefusesCutLines) {
  const struct {
    const char* line;
    bool ok;
    const char* comm;
    char state;
    int processor;
  } cases[] = {
      {"100 (my (odd) app) x) R 1 100 99 34817 100 4194304 1234 0 56 0 250 125 0 0 20 -5 2 0 2550 "
       "41943040 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 7 0 0 0\n",
       true, "my (odd) app) x", 'R', 7},
      {"7 () S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 3", true, "",
       'S', 3},
      {"7 (cut) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0", false,
       "", 0, 0},  // ends before processor
      {"200 (short) S 1 200 200 0 -1 4194304 10 0 0 0 5\n", false, "", 0, 0},
      {"7 (no close S 1 1 1", false, "", 0, 0},
      {"7 no parens", false, "", 0, 0},
      {"", false, "", 0, 0},
      {"x (bad pid) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 3",
       false, "", 0, 0},
      {"7 (bad number) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1x 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "
       "0 3",
       false, "", 0, 0},
      {"7 (a)", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ProcStatLine line{};
    ASSERT_EQ(zv_os_parse_stat_line(c.line, &line), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(line.comm, c.comm);
    EXPECT_EQ(line.state, c.state);
    EXPECT_EQ(line.processor, c.processor);
  }
}

// The intercept library reads its start time through zv_stat_field_u64
// (abi/proc_start.h); it must find the parser's field 22 in every line.
TEST(ProcStatLine, TheLibrarysStartTicksAreTheParsersOwn) {
  const struct {
    const char* line;
    bool ok;
    uint64_t ticks;
  } cases[] = {
      {"100 (my (odd) app) x) R 1 100 99 34817 100 4194304 1234 0 56 0 250 125 0 0 20 -5 2 0 2550 "
       "41943040 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 7 0 0 0\n",
       true, 2550},
      {"7 (a b  c) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 "
       "0 0 0 0 3",
       true, 18446744073709551615ull},
      {"7 ()) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 42 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 3", true, 42},
      {"200 (short) S 1 200 200 0 -1 4194304 10 0 0 0 5\n", false, 0},           // ends before 22
      {"7 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12x 0 0\n", false, 0},      // not a number
      {"7 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551616 0\n", false, 0},  // too large
      {"7 no parens 1 2 3", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    uint64_t ticks = 77;
    ASSERT_EQ(zv_stat_field_u64(c.line, strlen(c.line), 22, &ticks) == 1, c.ok);
    EXPECT_EQ(ticks, c.ok ? c.ticks : 77u);
    ProcStatLine line{};
    if (c.ok && zv_os_parse_stat_line(c.line, &line)) {
      EXPECT_EQ(line.starttime, c.ticks);
    }
  }
  uint64_t state = 0;
  EXPECT_EQ(zv_stat_field_u64(cases[0].line, strlen(cases[0].line), 2, &state), 0) << "field 2 is the name";
}

// The boot time of /proc/stat, which on a host with many processors comes
// after more than 16 KiB of processor lines, found in chunks of any size.
TEST(ProcBootTime, FoundAtTheStartOfALineInChunksOfAnySize) {
  std::string many = "cpu  1 2 3 4\n";
  for (int cpu = 0; many.size() < 40000; ++cpu) many += "cpu" + std::to_string(cpu) + " 9 9 9 9 9 9 9 0 0 0\n";
  const struct {
    std::string text;
    bool found;
    uint64_t value;
  } cases[] = {
      {many + "intr 1\nbtime 1700000000\nprocesses 9\n", true, 1700000000},
      {"btime 42\n", true, 42},                  // the first line
      {"cpu 1\nbtime  42", true, 42},            // blanks before it, no newline at the end
      {"cpu 1\nbtime 42 x\n", true, 42},
      {"cpu 1\nxbtime 42\nbtimes 7\n", false, 0},
      {"cpu 1 btime 42\n", false, 0},            // not at the start of a line
      {"btime x\nbtime\nbtime \n", false, 0},
      {"btime 99999999999999999999999\nbtime 5\n", true, 5},  // too large: not a boot time
      {"", false, 0},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{2048}, c.text.size() + 1}) {
      SCOPED_TRACE(c.text.substr(0, 40) + " in chunks of " + std::to_string(chunk));
      zv_btime_scan scan;
      zv_btime_scan_init(&scan);
      for (size_t at = 0; at < c.text.size(); at += chunk) {
        zv_btime_scan_feed(&scan, c.text.data() + at, std::min(chunk, c.text.size() - at));
      }
      ASSERT_EQ(zv_btime_scan_end(&scan) == 1, c.found);
      if (c.found) {
        EXPECT_EQ(scan.value, c.value);
      }
    }
  }
  TempTree tree;
  tree.write("stat", many + "btime 1700000123\n");
  ScopedRoots roots(tree.path(), tree.path());
  EXPECT_EQ(zv_os_read_boot_time(), 1700000123);
  EXPECT_EQ(zv_os_boot_time(), 1700000123);
}

TEST_F(ProcFixture, AKeptBootTimeIsTheOneStartTimesUse) {
  const uint64_t own = zv_os_get_proc_starttime(1, nullptr);
  zv_os_keep_boot_time(1700000100);
  const uint64_t kept = zv_os_get_proc_starttime(1, nullptr);
  zv_os_keep_boot_time(0);
  EXPECT_EQ(kept, own + 100 * 1000000ull);
  EXPECT_EQ(zv_os_get_proc_starttime(1, nullptr), own);
  EXPECT_EQ(zv_start_seconds(1700000000, 250, 10000), 1700000002);  // whole seconds, cut
  EXPECT_EQ(zv_unix_to_1601_us(-1), 0u);
}

// The boot time comes from a word that any process may write: whatever it
// holds, the arithmetic stays defined and a time it cannot hold is unknown.
TEST(StartSeconds, ABootTimeOrTicksPastWhatSixtyFourBitsHoldAreUnknown) {
  const struct {
    int64_t boot;
    uint64_t ticks, us_per_tick;
    int64_t seconds;
    uint64_t us_1601;
  } cases[] = {
      {1700000000, 100, 10000, 1700000001, 1700000001ULL * 1000000 + 11644473600000000ULL},
      {INT64_MAX, 100, 10000, 0, 0},                 // carried past INT64_MAX
      {INT64_MAX - 1, 0, 10000, INT64_MAX - 1, 0},   // a second count too late for µs since 1601
      {1700000000, UINT64_MAX, 10000, 0, 0},         // ticks x µs per tick overflows
      {0, 100, 10000, 0, 0},                         // no boot time
      {-5, 100, 10000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boot);
    const int64_t seconds = zv_start_seconds(c.boot, c.ticks, c.us_per_tick);
    EXPECT_EQ(seconds, c.seconds);
    if (seconds > 0) {
      EXPECT_EQ(zv_unix_to_1601_us(seconds), c.us_1601);
    }
  }
}

TEST_F(ProcFixture, ProcessRecordHasEveryMemberInItsUnits) {
  proc_stat s = zeroed();
  ASSERT_EQ(zv_get_stat(100, 0, &s), 1);
  EXPECT_EQ(s.pid, 100);
  EXPECT_STREQ(s.name, "my (odd) app) x");
  EXPECT_EQ(s.state, 'R');
  EXPECT_EQ(s.ppid, 1);
  EXPECT_EQ(s.pgid, 100);
  EXPECT_EQ(s.sid, 99);
  EXPECT_EQ(s.tty, 34817);
  EXPECT_EQ(s.minor_faults, 1234u);
  EXPECT_EQ(s.major_faults, 56u);
  EXPECT_EQ(s.user_time_us, 250 * zv_os_us_per_stat_tick());
  EXPECT_EQ(s.system_time_us, 125 * zv_os_us_per_stat_tick());
  EXPECT_EQ(s.priority, 20);
  EXPECT_EQ(s.nice, -5);
  EXPECT_EQ(s.num_threads, 2);
  EXPECT_EQ(s.start_time,
            1700000000 + static_cast<int64_t>(2550 * zv_os_us_per_stat_tick() / 1000000));
  EXPECT_EQ(s.vsize_pages, 41943040u / static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(s.rss_pages, 2560u);
  EXPECT_EQ(s.block_io, (4096u + 1024u) / 512u);
  EXPECT_EQ(s.signals, 0u);
  EXPECT_EQ(s.swaps, 0u);
  EXPECT_EQ(s.processor, 7);
  EXPECT_EQ(s.lwp_id, 100);
  EXPECT_FALSE(s.kernel_thread);
  EXPECT_EQ(zv_os_get_proc_stat(100, nullptr), 1);  // check only
}

TEST_F(ProcFixture, StatAloneIsTheRecordWithoutTheBlockCount) {
  for (int lwpid : {0, 101}) {
    SCOPED_TRACE(lwpid);
    proc_stat full = zeroed(), lean = zeroed();
    ASSERT_EQ(zv_get_stat(100, lwpid, &full), 1);
    ASSERT_EQ(zv_os_read_stat(100, lwpid, &lean), 1);
    EXPECT_NE(full.block_io, 0u);  // the io file is there
    EXPECT_EQ(lean.block_io, 0u);  // and not read
    lean.block_io = full.block_io;
    EXPECT_EQ(memcmp(&full, &lean, sizeof full), 0);
  }
  proc_stat s = zeroed();
  EXPECT_EQ(zv_os_read_stat(200, 0, &s), 0);  // stat line cut short
  EXPECT_EQ(zv_os_read_stat(999, 0, &s), 0);
  EXPECT_EQ(zv_os_read_stat(100, 0, nullptr), 1);
}

TEST(ProcResident, SecondNumberOfStatm) {
  const struct {
    const char* statm;  // nullptr: no file
    int ok;
    uint64_t pages;
  } cases[] = {
      {"2400 456 300 20 0 180 0\n", 1, 456},
      {"2400 456", 1, 456},
      {"2400\n", 0, 0},
      {"2400 x 1\n", 0, 0},
      {"", 0, 0},
      {nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statm ? c.statm : "(none)");
    TempTree tree;
    tree.write("6/stat", "6 (x) S 1 6 6 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 9 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1\n");
    if (c.statm) tree.write("6/statm", c.statm);
    ScopedRoots roots(tree.path(), tree.path());
    uint64_t pages = 77;
    EXPECT_EQ(zv_os_get_proc_resident(6, &pages), c.ok);
    EXPECT_EQ(pages, c.ok ? c.pages : 77u);
  }
}

TEST_F(ProcFixture, ListsTheNumericEntriesOfTheRoot) {
  std::vector<uint32_t> pids = {7};
  ASSERT_TRUE(zv_os_list_pids(&pids));
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<uint32_t>{1, 100, 200, 300, 400}));  // not "self" or "sys"
  zv_os_set_roots((fixture_dir("basic") + "/proc/missing").c_str(), nullptr);
  pids = {7};
  EXPECT_FALSE(zv_os_list_pids(&pids));
  EXPECT_TRUE(pids.empty());
}

TEST(ProcImage, ChangesWithTheProgramOnly) {
  // comm, then fields 26-28 (code and stack) and 48-49 (arguments).
  auto line = [](const char* comm, const char* code, const char* args) {
    return std::string("5 (") + comm + ") S 1 5 5 0 -1 0 1 0 0 0 7 3 0 0 20 0 1 0 100 4096 " +
           "9 18446744073709551615 " + code + " 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0 0 0 0 " + args +
           " 0 0 0\n";
  };
  TempTree tree;
  auto image = [&](const std::string& text) {
    tree.write("5/stat", text);
    ScopedRoots roots(tree.path(), tree.path());
    proc_stat s = zeroed();
    EXPECT_EQ(zv_os_read_stat(5, 0, &s), 1) << text;
    return s.image_id;
  };
  const uint64_t base = image(line("sleep", "4096 8192 65536", "70000 70010"));
  // Time, faults and memory move on; the program stays.
  ProcStatLine parsed{};
  ASSERT_TRUE(zv_os_parse_stat_line(line("sleep", "4096 8192 65536", "70000 70010"), &parsed));
  EXPECT_EQ(parsed.processor, 2);
  EXPECT_EQ(parsed.arg_start, 70000u);
  EXPECT_EQ(parsed.arg_end, 70010u);
  EXPECT_EQ(base, image("5 (sleep) R 1 5 5 0 -1 0 9 0 4 0 70 30 0 0 20 0 1 0 100 8192 12 "
                        "18446744073709551615 4096 8192 65536 0 0 0 0 0 0 0 0 0 17 5 0 0 0 0 0 0 0 "
                        "0 70000 70010 0 0 0\n"));
  const struct {
    const char* what;
    std::string text;
  } others[] = {
      {"another name", line("sleeper", "4096 8192 65536", "70000 70010")},
      {"another code", line("sleep", "4096 9000 65536", "70000 70010")},
      {"another stack", line("sleep", "4096 8192 65600", "70000 70010")},
      {"other arguments", line("sleep", "4096 8192 65536", "70000 70020")},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.what);
    EXPECT_NE(image(o.text), base);
  }
  // A line that ends after the processor (an older kernel) still parses.
  ASSERT_TRUE(zv_os_parse_stat_line(
      "5 (old) S 1 5 5 0 -1 0 1 0 0 0 7 3 0 0 20 0 1 0 100 4096 9 1 11 22 33 0 0 0 0 0 0 0 0 0 0 3",
      &parsed));
  EXPECT_EQ(parsed.startcode, 11u);
  EXPECT_EQ(parsed.endcode, 22u);
  EXPECT_EQ(parsed.startstack, 33u);
  EXPECT_EQ(parsed.arg_start, 0u);
  EXPECT_EQ(parsed.processor, 3);
}

TEST_F(ProcFixture, ThreadRecordTakesTheThreadsFieldsAndTheProcessId) {
  proc_stat s = zeroed();
  ASSERT_EQ(zv_os_get_thread_stat(100, 101, &s), 1);
  EXPECT_EQ(s.pid, 100);
  EXPECT_STREQ(s.name, "worker 1");
  EXPECT_EQ(s.state, 'S');
  EXPECT_EQ(s.ppid, 1);
  EXPECT_EQ(s.num_threads, 2);
  EXPECT_EQ(s.minor_faults, 10u);
  EXPECT_EQ(s.major_faults, 2u);
  EXPECT_EQ(s.user_time_us, 30 * zv_os_us_per_stat_tick());
  EXPECT_EQ(s.priority, 21);
  EXPECT_EQ(s.nice, 3);
  EXPECT_EQ(s.block_io, 2u);
  EXPECT_EQ(s.lwp_id, 101);
  EXPECT_EQ(s.processor, 0);  // not filled for a thread
}

TEST_F(ProcFixture, FailuresAnswerZero) {
  const struct {
    int pid, lwpid;
    const char* why;
  } cases[] = {
      {200, 0, "stat line cut short"},
      {999, 0, "no such process"},
      {100, 555, "thread that vanished"},
      {999, 1, "thread of a missing process"},
      {-1, 0, "negative pid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    proc_stat s = zeroed();
    EXPECT_EQ(zv_get_stat(c.pid, c.lwpid, &s), 0);
    EXPECT_EQ(zv_get_stat(c.pid, c.lwpid, nullptr), 0);
  }
  // io gone: the record is still complete, block_io 0.
  proc_stat s = zeroed();
  ASSERT_EQ(zv_get_stat(300, 0, &s), 1);
  EXPECT_STREQ(s.name, "kworker/0:1-events");
  EXPECT_EQ(s.block_io, 0u);
  EXPECT_TRUE(s.kernel_thread);
}

TEST_F(ProcFixture, StartTimeInMicrosecondsSince1601) {
  proc_stat s = zeroed();
  s.start_time = 10;  // 1970-01-01 00:00:10 UTC
  EXPECT_EQ(zv_os_get_proc_starttime(0, &s), 11644473610000000ull);
  EXPECT_EQ(
      zv_os_get_proc_starttime(1, nullptr),
      (1700000000ull + 12 * zv_os_us_per_stat_tick() / 1000000) * 1000000 + 11644473600000000ull);
  EXPECT_EQ(zv_os_get_proc_starttime(999, nullptr), 0u);
}

TEST_F(ProcFixture, CommandLines) {
  char* whole = zv_os_get_process_cmdline(100);
  ASSERT_NE(whole, nullptr);
  EXPECT_STREQ(whole, "a b");
  free(whole);
  whole = zv_os_get_process_cmdline(200);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(std::string(whole), std::string(100, 'x') + " " + std::string(20, 'y'));
  free(whole);
  whole = zv_os_get_process_cmdline(300);  // kernel thread: empty text
  ASSERT_NE(whole, nullptr);
  EXPECT_STREQ(whole, "");
  free(whole);
  EXPECT_EQ(zv_os_get_process_cmdline(999), nullptr);

  char buffer[256];
  EXPECT_EQ(zv_os_get_proc_cmdline(200, buffer, sizeof buffer), 80);
  EXPECT_EQ(std::string(buffer), std::string(80, 'x'));
  EXPECT_EQ(zv_os_get_proc_cmdline(1, buffer, 5), 17);  // cut, length of the whole
  EXPECT_STREQ(buffer, "/sbi");
  EXPECT_EQ(zv_os_get_cmdline_len(1), 17);
  EXPECT_EQ(zv_os_get_cmdline_len(100), 3);
  EXPECT_EQ(zv_os_get_cmdline_len(999), 0);
  EXPECT_EQ(zv_os_get_proc_cmdline(999, buffer, sizeof buffer), 0);
}

TEST_F(ProcFixture, StateWordAndUidLine) {
  const struct {
    int pid;
    const char* state;
    const char* uid;
  } cases[] = {
      {100, "run", "Uid:   1000   1001   1002   1001"},
      {1, "sleep", "Uid:   0   0   0   0"},
      {200, "stop", "Uid:   0   0   0   0"},
      {400, "zombie", "Uid:   0   0   0   0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    char state[ZV_OS_STATE_WORD_SIZE], uid[ZV_OS_UID_LINE_SIZE];
    ASSERT_EQ(zv_os_get_proc_state(c.pid, state, uid), 1);
    EXPECT_STREQ(state, c.state);
    EXPECT_STREQ(uid, c.uid);
  }
  char state[ZV_OS_STATE_WORD_SIZE] = "keep", uid[ZV_OS_UID_LINE_SIZE] = "keep";
  EXPECT_EQ(zv_os_get_proc_state(999, state, uid), 0);
  EXPECT_EQ(zv_os_get_proc_state(300, state, uid), 0);  // status gone
  EXPECT_STREQ(state, "keep");
  EXPECT_STREQ(uid, "keep");
  EXPECT_EQ(zv_os_get_proc_state(1, nullptr, uid), 0);
  EXPECT_EQ(zv_os_get_proc_state(1, state, nullptr), 0);

  const struct {
    char letter;
    const char* word;
  } words[] = {{'R', "run"},  {'S', "sleep"}, {'D', "sleep"},   {'Z', "zombie"},
               {'T', "stop"}, {'t', "stop"},  {'I', "unknown"}, {'X', "unknown"}};
  for (const auto& w : words) EXPECT_STREQ(zv_os_state_word(w.letter), w.word) << w.letter;
}

TEST_F(ProcFixture, UserZoneAndStack) {
  char* user = zv_os_get_process_user(1);
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user, "root");
  free(user);
  EXPECT_EQ(zv_os_get_process_user(999), nullptr);
  EXPECT_EQ(zv_os_get_process_user(300), nullptr);

  EXPECT_TRUE(zv_os_proc_in_global_zone(100));   // same namespace as 1
  EXPECT_FALSE(zv_os_proc_in_global_zone(200));  // another namespace
  EXPECT_TRUE(zv_os_proc_in_global_zone(999));   // unreadable counts as global
  EXPECT_TRUE(zv_os_proc_in_global_zone(300));   // no ns link

  uint64_t size = 7;
  EXPECT_EQ(zv_os_get_stack_size(100, &size), 1);
  EXPECT_EQ(size, 136u * 1024u);
  EXPECT_EQ(zv_os_get_stack_size(400, &size), 0);  // zombie: no VmStk
  EXPECT_EQ(size, 0u);
  size = 7;
  EXPECT_EQ(zv_os_get_stack_size(999, &size), 0);
  EXPECT_EQ(size, 0u);
}

TEST(ProcExecutable, PathCutBeforeTheFirstHighByte) {
  TempTree tree;
  std::filesystem::create_directories(tree.path() + "/proc/5");
  std::filesystem::create_directories(tree.path() + "/proc/6");
  ASSERT_EQ(symlink("/opt/app/bin/r\xc3\xa9sum\xc3\xa9", (tree.path() + "/proc/5/exe").c_str()), 0);
  ASSERT_EQ(symlink("/usr/bin/plain", (tree.path() + "/proc/6/exe").c_str()), 0);
  ScopedRoots roots(tree.path() + "/proc", tree.path() + "/sys");
  char buffer[1024];
  EXPECT_EQ(zv_os_get_proc_name(5, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "/opt/app/bin/r");
  EXPECT_EQ(zv_os_get_proc_name(6, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "/usr/bin/plain");
  EXPECT_EQ(zv_os_get_proc_name(6, buffer, 5), 1);  // cut to size - 1
  EXPECT_STREQ(buffer, "/usr");
  EXPECT_EQ(zv_os_get_proc_name(7, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
}

// The live system: processes that exit, zombies, threads, a non-root reader.

TEST(ProcLive, OwnProcessAndThread) {
  proc_stat s = zeroed();
  ASSERT_EQ(zv_os_get_proc_stat(getpid(), &s), 1);
  EXPECT_EQ(s.pid, getpid());
  EXPECT_EQ(s.ppid, getppid());
  EXPECT_EQ(s.state, 'R');
  EXPECT_GT(s.rss_pages, 0u);
  EXPECT_GT(s.vsize_pages, s.rss_pages);
  EXPECT_LE(s.start_time, time(nullptr));
  EXPECT_GT(s.start_time, time(nullptr) - 3600);

  std::atomic<int> tid{0};
  std::atomic<bool> stop{false};
  pthread_t thread;
  struct Args {
    std::atomic<int>* tid;
    std::atomic<bool>* stop;
  } args{&tid, &stop};
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* p) -> void* {
                  auto* a = static_cast<Args*>(p);
                  pthread_setname_np(pthread_self(), "os test worker");
                  a->tid->store(zv_os_get_threadID());
                  while (!a->stop->load()) usleep(1000);
                  return nullptr;
                },
                &args),
            0);
  while (tid.load() == 0) usleep(100);
  // The name is set before the id is published.
  proc_stat t = zeroed();
  ASSERT_EQ(zv_os_get_thread_stat(getpid(), tid.load(), &t), 1);
  EXPECT_STREQ(t.name, "os test worker");
  EXPECT_EQ(t.lwp_id, tid.load());
  EXPECT_EQ(t.pid, getpid());
  EXPECT_GE(t.num_threads, 2);
  stop = true;
  pthread_join(thread, nullptr);
  // The thread has gone; its task may outlive the join for a moment.
  for (int i = 0; i < 500 && zv_os_get_thread_stat(getpid(), tid.load(), &t) != 0; ++i) {
    usleep(10000);
  }
  EXPECT_EQ(zv_os_get_thread_stat(getpid(), tid.load(), &t), 0);
  EXPECT_EQ(zv_os_get_threadID(), static_cast<int>(gettid()));
}

TEST(ProcLive, ZombieThenGone) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // Wait until it is a zombie without reaping it.
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  char state[ZV_OS_STATE_WORD_SIZE], uid[ZV_OS_UID_LINE_SIZE];
  ASSERT_EQ(zv_os_get_proc_state(child, state, uid), 1);
  EXPECT_STREQ(state, "zombie");
  proc_stat s = zeroed();
  EXPECT_EQ(zv_os_get_proc_stat(child, &s), 1);
  EXPECT_EQ(s.state, 'Z');
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  // Exited between two reads: every operation answers its failure value.
  EXPECT_EQ(zv_os_get_proc_stat(child, &s), 0);
  EXPECT_EQ(zv_os_get_proc_state(child, state, uid), 0);
  EXPECT_EQ(zv_os_get_process_cmdline(child), nullptr);
  EXPECT_EQ(zv_os_get_process_user(child), nullptr);
  EXPECT_EQ(zv_os_get_proc_starttime(child, nullptr), 0u);
  char path[64];
  EXPECT_EQ(zv_os_get_proc_name(child, path, sizeof path), 0);
  EXPECT_TRUE(zv_os_proc_in_global_zone(child));
}

TEST(ProcLive, OwnCommandLineExecutableAndUser) {
  char* whole = zv_os_get_process_cmdline(getpid());
  ASSERT_NE(whole, nullptr);
  EXPECT_NE(strstr(whole, "os_test"), nullptr) << whole;
  free(whole);
  char exe[1024];
  ASSERT_EQ(zv_os_get_proc_name(getpid(), exe, sizeof exe), 1);
  EXPECT_EQ(std::filesystem::path(exe).filename(), "os_test");
  char* user = zv_os_get_process_user(getpid());
  ASSERT_NE(user, nullptr);
  free(user);
  EXPECT_TRUE(zv_os_proc_in_global_zone(getpid()));
  uint64_t stack = 0;
  EXPECT_EQ(zv_os_get_stack_size(getpid(), &stack), 1);
  EXPECT_GT(stack, 0u);
}

TEST(ProcLive, UnreadableIoOfAnotherUsersProcessStillReadsTheRest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As nobody, /proc/1/io is not readable (EACCES).
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    proc_stat s;
    memset(&s, 0, sizeof s);
    if (zv_get_stat(1, 0, &s) != 1) _exit(11);
    if (s.block_io != 0 || s.pid != 1) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
