// The detail readers over heap rings that the test writer fills as the
// intercept library does: the line of a transaction, text and transaction
// events into upload files, filters, a full file, the wrap, hostile ring
// contents, and the minutes of the thread's loop stepped with a given clock.
#include "logmon/detail_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "base/logging.h"
#include "config/config.h"
#include "logmon/log_file.h"
#include "logmon/log_file_test_support.h"
#include "logmon/log_monitor.h"
#include "output/data_directory.h"
#include "output/json_test_support.h"
#include "output/upload_files.h"
#include "proc/shm_segment.h"
#include "proc/shm_writer_test_support.h"

namespace {

namespace fs = std::filesystem;
using json_test::LogCapture;
using log_file_test::Event;

constexpr int32_t kPid = 4242;

// Warnings and information reach the captured agent log; repeats are
// forgotten before each test.
class LogLevel : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    zv_log_threshold_from_env();
  }
  void TearDown() override {
    unsetenv("ZV_AGENT_LOG_LEVEL");
    zv_log_threshold_from_env();
  }
};
const auto* const g_log_level = ::testing::AddGlobalTestEnvironment(new LogLevel);

TransactionSpec Login() {
  TransactionSpec t;
  t.first = 1;
  t.second = 2;
  t.third = 3;
  t.kind = 4;
  t.server = 1;
  t.sec = 1700000000;
  t.usec = 5;
  t.from = {2, 5432, "10.0.0.1", ""};
  t.to = {2, 40000, "10.0.0.2", ""};
  t.text = "SELECT 1";
  return t;
}

class DetailReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zv_log_reset_repeats();
    std::string pattern = std::string(BRIVEX_BINARY_DIR) + "/detail_reader_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s", dir_.c_str());
    zv_config.disk_space_prune_old = true;
    zv_config.disk_space_mb = 50;
    zv_config.disk_space_time_hours = 72;
    zv_config.keep_log_files_current = false;
    zv_config.max_upload_size = 1048576;
    zv_config.stream_logs = false;
    zv_config.event_polling_interval_ms = 1000;
    zv_data_directory_reset();
    g_new_upload_files.store(0);
    setLogOutputFormat(ZV_LOG_FORMAT_JSON);
    source_ = std::make_unique<log_data>();
    memset(source_.get(), 0, sizeof(log_data));
    source_->id = 52;
    source_->type = ZV_LOG_TYPE_URL;
    snprintf(source_->source, sizeof source_->source, "AgentTestSource");
    snprintf(source_->filter, sizeof source_->filter, ".");
  }
  void TearDown() override {
    if (source_->has_filter) regfree(&source_->filter_regex);
    zv_data_directory_reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void Filter(const char* pattern) {
    snprintf(source_->filter, sizeof source_->filter, "%s", pattern);
    ASSERT_EQ(parse_filter(&source_->filter_regex, pattern), 1);
    source_->has_filter = 1;
  }
  _LogUploadFile* NewFile() {
    _LogUploadFile* f = upload_file_create(source_->id);
    EXPECT_NE(f, nullptr);
    upload_file_set_log(f, source_->id);
    upload_file_set_name(f, source_->source);
    return f;
  }
  // Every event of every published file, files in name order.
  std::vector<Event> Published() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("brivex-", 0) == 0) names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<Event> all;
    for (const auto& n : names) {
      for (auto& e : log_file_test::StrictEvents(n)) all.push_back(e);
    }
    return all;
  }
  int PublishedFiles() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename().string().rfind("brivex-", 0) == 0;
    return n;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& e : Published()) texts.push_back(e.text);
    return texts;
  }
  // Reads the ring into one new file and publishes it.
  ZvDetailReadResult ReadOnce() {
    _LogUploadFile* f = NewFile();
    ZvDetailReadResult r = read_events_from_shm(&heap_.ring, f, source_.get());
    upload_file_publish(&f);
    return r;
  }

  std::string dir_;
  HeapRing heap_;
  ShmRingTestWriter w_{heap_.data()};
  std::unique_ptr<log_data> source_;
};

// ---- The line of a transaction ---------------------------------------------------------

TEST(DetailLine, TransactionEventsGiveTheirLine) {
  TransactionSpec unnamed = Login();
  unnamed.kind = 9;
  unnamed.server = 0;
  TransactionSpec quoted = Login();
  quoted.text = "SELECT \"a\" FROM t";
  quoted.kind = 3;
  quoted.server = 2;
  TransactionSpec v6 = Login();
  v6.from = {26, 443, "2001:db8::1", ""};
  v6.to = {0xDEAD, 7, "/run/app.sock", ""};
  v6.kind = 6;
  v6.server = 6;
  v6.usec = 999999;
  TransactionSpec negative = Login();
  negative.sec = -3;
  negative.usec = -42;
  negative.first = 4294967295u;
  TransactionSpec control = Login();
  control.text = "GET /a\tb\n";
  control.kind = 5;
  control.server = 5;
  const struct {
    const char* name;
    uint64_t type;
    TransactionSpec spec;
    const char* want;
  } cases[] = {
      {"login", 4, Login(),
       R"(["Login", "0", "PostgreSQL", 1700000000.000005, 1, 2, 3, "10.0.0.1:5432", "10.0.0.2:40000", "SELECT 1"])"},
      {"type 5", 5, Login(),
       R"(["Login", "2", "PostgreSQL", 1700000000.000005, 1, 2, 3, "10.0.0.1:5432", "10.0.0.2:40000", "SELECT 1"])"},
      {"unnamed", 4, unnamed,
       R"(["", "0", "", 1700000000.000005, 1, 2, 3, "10.0.0.1:5432", "10.0.0.2:40000", "SELECT 1"])"},
      {"quote", 4, quoted,
       R"(["Data", "0", "MySQL", 1700000000.000005, 1, 2, 3, "10.0.0.1:5432", "10.0.0.2:40000", "SELECT \"a\" FROM t"])"},
      {"ipv6 and text", 5, v6,
       R"(["Completion", "2", "Sybase", 1700000000.999999, 1, 2, 3, "2001:db8::1:443", "/run/app.sock:7", "SELECT 1"])"},
      {"negative time, largest value", 4, negative,
       R"(["Login", "0", "PostgreSQL", -3.-00042, 4294967295, 2, 3, "10.0.0.1:5432", "10.0.0.2:40000", "SELECT 1"])"},
      {"control", 4, control,
       R"(["Connect", "0", "Nginx", 1700000000.000005, 1, 2, 3, "10.0.0.1:5432", "10.0.0.2:40000", "GET /a\tb\n"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> data = ShmRingTestWriter::transaction_data(c.spec);
    ZvDetailEvent e;
    e.type = c.type;
    e.len = data.size();
    e.data = data.data();
    std::string line;
    ASSERT_TRUE(zv_detail_transaction_line(e, &line));
    EXPECT_EQ(line, c.want);
  }
}

TEST(DetailLine, AShortEventOrAnUnterminatedTextStaysInBounds) {
  zv_log_reset_repeats();
  LogCapture log;
  std::vector<unsigned char> data(kZvDetailTransactionFixed - 8, 0);
  ZvDetailEvent e;
  e.type = 4;
  e.len = data.size();
  e.data = data.data();
  std::string line;
  EXPECT_FALSE(zv_detail_transaction_line(e, &line));
  EXPECT_EQ(log.count("detail event too short for a transaction"), 1);

  // A long statement without a terminator in it: taken whole up to the
  // event's end, never past it.
  TransactionSpec t = Login();
  t.text = std::string(20000, 'x');
  data = ShmRingTestWriter::transaction_data(t);
  data.resize(kZvDetailTransactionFixed + t.text.size());  // no NUL after the text
  e.len = data.size();
  e.data = data.data();
  ASSERT_TRUE(zv_detail_transaction_line(e, &line));
  EXPECT_NE(line.find("\"" + t.text + "\"]"), std::string::npos);
  EXPECT_EQ(line.find(t.text + "x"), std::string::npos);
}

// ---- Reading the ring ------------------------------------------------------------------

TEST_F(DetailReaderTest, TextAndTransactionEventsReachTheFileOnceEach) {
  ASSERT_TRUE(w_.text(3, kPid, "GET /index.html HTTP/1.1"));
  ASSERT_TRUE(w_.transaction(4, kPid, Login()));
  ASSERT_TRUE(w_.text(2, kPid, "HTTP/1.1 200 OK \"quoted\" \\ back"));
  ZvDetailReadResult r = ReadOnce();
  EXPECT_EQ(r.consumed, 3);
  EXPECT_FALSE(r.out_of_space);
  EXPECT_EQ(heap_.ring.tail(), heap_.ring.head());
  const std::vector<Event> events = Published();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.log, "52");
    EXPECT_EQ(e.name, "AgentTestSource");
  }
  EXPECT_EQ(events[0].text, "GET /index.html HTTP/1.1");
  EXPECT_EQ(events[1].text,
            R"(["Login", "0", "PostgreSQL", 1700000000.000005, 1, 2, 3, "10.0.0.1:5432", "10.0.0.2:40000", "SELECT 1"])");
  EXPECT_EQ(events[2].text, "HTTP/1.1 200 OK \"quoted\" \\ back");
  // Nothing is read twice.
  EXPECT_EQ(ReadOnce().consumed, 0);
  EXPECT_EQ(Published().size(), 3u);
}

TEST_F(DetailReaderTest, TheFilterChoosesWhatIsWrittenAndEverythingIsConsumed) {
  Filter("^GET|Login");
  ASSERT_TRUE(w_.text(3, kPid, "GET /a HTTP/1.1"));
  ASSERT_TRUE(w_.text(3, kPid, "POST /b HTTP/1.1"));
  TransactionSpec data = Login();
  data.kind = 3;
  ASSERT_TRUE(w_.transaction(4, kPid, data));  // "Data": filtered out
  ASSERT_TRUE(w_.transaction(4, kPid, Login()));
  ZvDetailReadResult r = ReadOnce();
  EXPECT_EQ(r.consumed, 4);
  EXPECT_EQ(heap_.ring.tail(), heap_.ring.head());
  const std::vector<std::string> texts = Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "GET /a HTTP/1.1");
  EXPECT_EQ(texts[1].rfind("[\"Login\"", 0), 0u);
}

TEST_F(DetailReaderTest, AFullFileLeavesTheEventForTheNextFile) {
  const struct {
    const char* name;
    int limit;
    int max_upload;
  } cases[] = {{"event limit", 3, 1048576}, {"size limit", 0, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    source_->limit = c.limit;
    zv_config.max_upload_size = c.max_upload;
    std::vector<std::string> want;
    for (int i = 0; i < 10; ++i) {
      want.push_back("GET /item/" + std::to_string(i) + " HTTP/1.1");
      ASSERT_TRUE(w_.text(3, kPid, want.back()));
    }
    int files = 0;
    while (heap_.ring.tail() != heap_.ring.head() && files < 20) {
      ZvDetailReadResult r = ReadOnce();
      ++files;
      EXPECT_GT(r.consumed, 0);
      EXPECT_EQ(r.out_of_space, heap_.ring.tail() != heap_.ring.head());
    }
    EXPECT_GT(files, 2);
    EXPECT_EQ(Texts(), want);
  }
}

TEST_F(DetailReaderTest, AnEventThatCanNeverFitIsDroppedNotLeftToBlockTheRing) {
  LogCapture log;
  zv_config.max_upload_size = 300;
  ASSERT_TRUE(w_.text(3, kPid, std::string(1000, 'a')));
  ASSERT_TRUE(w_.text(3, kPid, "small"));
  ZvDetailReadResult r = ReadOnce();
  EXPECT_EQ(r.consumed, 2);
  EXPECT_EQ(Texts(), std::vector<std::string>{"small"});
  EXPECT_EQ(log.count("does not fit an upload file: dropped"), 1);
}

TEST_F(DetailReaderTest, LongTextsAreKeptWholeUpToWhatAnUploadFileHolds) {
  const struct {
    const char* name;
    bool transaction;
    size_t length;
    int max_upload;
    bool kept;  // whole; else dropped with the warning
  } cases[] = {
      {"URL of 100 KiB", false, 100 * 1024, 1048576, true},
      {"statement of 100 KiB", true, 100 * 1024, 1048576, true},
      {"URL of 1 MiB in the largest upload file", false, 1024 * 1024, 20971520, true},
      {"URL larger than an upload file", false, 60 * 1024, 50000, false},
      {"statement larger than an upload file", true, 60 * 1024, 50000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    zv_log_reset_repeats();
    LogCapture log;
    zv_config.max_upload_size = c.max_upload;
    std::string text = "GET /";
    for (size_t i = 0; text.size() < c.length; ++i) text += "q" + std::to_string(i) + "&";
    text.resize(c.length);
    TransactionSpec t = Login();
    t.text = text;
    ASSERT_TRUE(c.transaction ? w_.transaction(4, kPid, t) : w_.text(3, kPid, text));
    ASSERT_TRUE(w_.text(3, kPid, "after"));
    ZvDetailReadResult r = ReadOnce();
    EXPECT_EQ(r.consumed, 2);
    const std::vector<std::string> texts = Texts();
    ASSERT_EQ(texts.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(texts.back(), "after");
    if (c.kept) {
      const std::string want = c.transaction ? "\"" + text + "\"]" : text;
      ASSERT_GE(texts[0].size(), want.size());
      EXPECT_EQ(texts[0].compare(texts[0].size() - want.size(), want.size(), want), 0)
          << "kept " << texts[0].size() << " bytes";
    }
    EXPECT_EQ(log.count("does not fit an upload file: dropped"), c.kept ? 0 : 1);
  }
}

TEST_F(DetailReaderTest, EventsFollowTheWrapForManyLapsInOrderOnceEach) {
  // Events of varied sizes, read after every few writes: the ring goes
  // round about ten times.
  std::vector<std::string> want, got;
  _LogUploadFile* f = nullptr;
  int seq = 0;
  int laps = 0;
  uint64_t last_head = 0;
  zv_config.max_upload_size = 20971520;
  for (int round = 0; round < 2000; ++round) {
    for (int k = 0; k < 8; ++k) {
      std::string text = "event " + std::to_string(seq) + " " + std::string(static_cast<size_t>(seq % 1500), 'p');
      if (!w_.text(3, kPid, text)) break;
      want.push_back(text);
      ++seq;
      if (w_.head() < last_head) ++laps;
      last_head = w_.head();
    }
    if (!f) f = NewFile();
    ZvDetailReadResult r = read_events_from_shm(&heap_.ring, f, source_.get());
    EXPECT_EQ(r.corrupt, 0);
    if (r.out_of_space || round % 50 == 49) upload_file_publish(&f);
  }
  upload_file_publish(&f);
  EXPECT_GE(laps, 5);
  EXPECT_EQ(w_.dropped(), 0u);
  got = Texts();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(DetailReaderTest, AFullRingDropsAtTheWriterAndTheReaderCatchesUp) {
  int written = 0;
  while (w_.text(3, kPid, "GET /fill/" + std::to_string(written) + " " + std::string(200, 'f'))) ++written;
  EXPECT_GT(written, 1000);
  EXPECT_EQ(w_.dropped(), 1u);
  zv_config.max_upload_size = 20971520;
  ZvDetailReadResult r = ReadOnce();
  EXPECT_EQ(r.consumed, written);
  EXPECT_EQ(Published().size(), static_cast<size_t>(written));
  // Room again, across the wrap.
  ASSERT_TRUE(w_.text(3, kPid, "after"));
  EXPECT_EQ(ReadOnce().consumed, 1);
}

// Hostile or broken ring contents: each is detected, logged, and leaves the
// ring empty (tail at the head) without reading outside it.
TEST_F(DetailReaderTest, CorruptRingsAreEmptiedNeverCrashedOrLoopedOn) {
  const struct {
    const char* name;
    // Damages the ring after two good events were written; the tail is at 0.
    void (*damage)(ShmRingTestWriter& w);
    const char* message;
    int good_read;  // events still read before the damage is met
  } cases[] = {
      {"no start value", [](ShmRingTestWriter& w) { w.put_header(0, 0x1234, 3, 8, kPid); },
       "is not within range of segment", 0},
      {"tail outside the ring", [](ShmRingTestWriter& w) { w.poke64(kZvRingTailOffset, kZvRingMax + 8); },
       "is not within range of segment", 0},
      {"tail at the last header", [](ShmRingTestWriter& w) { w.poke64(kZvRingTailOffset, kZvRingMax - 40); },
       "is not within range of segment", 0},
      {"wrap marker at the start", [](ShmRingTestWriter& w) { w.put_header(0, kZvTlvStartVal, 1, 0, kPid); },
       "is not within range of segment", 0},
      {"length past the ring", [](ShmRingTestWriter& w) { w.put_header(0, kZvTlvStartVal, 3, kZvRingMax, kPid); },
       "Bounds error in details", 0},
      {"huge length", [](ShmRingTestWriter& w) { w.put_header(0, kZvTlvStartVal, 3, ~0ull, kPid); },
       "Bounds error in details", 0},
      {"unknown type", [](ShmRingTestWriter& w) { w.put_header(0, kZvTlvStartVal, 77, 8, kPid); },
       "Unknown event type in shared memory: 4d", 0},
      {"an event holds the head", [](ShmRingTestWriter& w) { w.poke64(kZvRingHeadOffset, 30); },
       "is not within range of segment", 0},
      {"head outside the ring", [](ShmRingTestWriter& w) { w.poke64(kZvRingHeadOffset, ~0ull - 7); },
       "is not within range of segment", 2},
      {"head unaligned past the events", [](ShmRingTestWriter& w) { w.poke64(kZvRingHeadOffset, w.head() + 3); },
       "is not within range of segment", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    heap_.ring.lay_out();
    LogCapture log;
    ASSERT_TRUE(w_.text(3, kPid, "first"));
    ASSERT_TRUE(w_.text(3, kPid, "second"));
    c.damage(w_);
    ZvDetailReadResult r = ReadOnce();
    EXPECT_EQ(r.consumed, c.good_read);
    EXPECT_EQ(r.corrupt, 1);
    EXPECT_EQ(heap_.ring.tail(), heap_.ring.head());
    EXPECT_EQ(static_cast<int>(Published().size()), c.good_read);
    EXPECT_GE(log.count(c.message), 1) << (log.lines().empty() ? "" : log.lines().back());
    // Once emptied, the ring is quiet: the next read does nothing.
    const ZvDetailReadResult again = read_events_from_shm(&heap_.ring, nullptr, source_.get());
    EXPECT_EQ(again.consumed, 0);
    EXPECT_LE(again.corrupt, 1);
  }
}

// Random ring contents: headers with the start value at random places, of
// random types and lengths, and random head and tail words, also rewritten
// by a second thread while the reader runs. Every pass ends within its
// bound and reads nothing outside the ring (the sanitizer build checks).
TEST_F(DetailReaderTest, RandomRingContentsNeverCrashOrHang) {
  zv_log_set_syslog_sink([](int, const char*) {});  // thousands of corruption lines
  zv_config.max_upload_size = 1048576;
  std::mt19937_64 random(12345);
  const auto scribble = [&](std::mt19937_64& r, int headers) {
    for (int i = 0; i < headers; ++i) {
      const uint64_t off = (r() % (kZvRingMax / 8)) * 8;
      const uint64_t types[] = {1, 2, 3, 4, 5, r() % 16};
      const uint64_t lens[] = {0, 8, 144, 160, r() % 4096, r() % kZvRingMax, r()};
      w_.put_header(off, r() % 8 ? kZvTlvStartVal : r(), types[r() % 6], lens[r() % 7],
                    static_cast<int32_t>(r()));
    }
    // A chain of sound-looking events from the tail, some of it text, then
    // whatever the random headers left.
    uint64_t at = r() % 4 ? (r() % (kZvRingMax / 8)) * 8 : r() % kZvRingMax;
    const uint64_t tail = at;
    std::vector<uint64_t> ends;
    for (int k = static_cast<int>(r() % 64); k > 0 && at + 48 + 4096 < kZvRingMax; --k) {
      const uint64_t len = r() % 5 == 0 ? 144 + r() % 300 : r() % 400;
      const uint64_t type = r() % 20 == 0 ? 1 : 2 + r() % 4;
      w_.put_header(at, kZvTlvStartVal, type, len, kPid);
      for (uint64_t b = 0; b < len; b += 8) w_.poke64(kZvRingArea + ((at + 48 + b) & ~uint64_t{7}), r());
      at += 48 + len;
      ends.push_back(at);
    }
    const uint64_t words[] = {0, (r() % (kZvRingMax / 8)) * 8, r() % kZvRingMax, r(), kZvRingMax,
                              kZvRingMax - 48, ends.empty() ? 0 : ends[r() % ends.size()], at};
    w_.poke64(kZvRingHeadOffset, words[r() % 8]);
    w_.poke64(kZvRingTailOffset, r() % 4 ? tail : words[r() % 8]);
  };
  int total = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    scribble(random, 200);
    _LogUploadFile* f = NewFile();
    for (int pass = 0; pass < 3; ++pass) {
      const ZvDetailReadResult r = read_events_from_shm(&heap_.ring, f, source_.get());
      ASSERT_LE(static_cast<uint64_t>(r.consumed), kZvDetailPassBytes / kZvTlvHeaderSize + 1);
      total += r.consumed;
      if (r.out_of_space) break;
    }
    upload_file_destroy(&f);
  }
  EXPECT_GT(total, 1000);  // the chains were read, not only refused
  std::atomic<bool> stop{false};
  std::thread hostile([&] {
    std::mt19937_64 r(777);
    while (!stop.load()) scribble(r, 20);
  });
  _LogUploadFile* f = NewFile();
  for (int pass = 0; pass < 2000; ++pass) {
    const ZvDetailReadResult r = read_events_from_shm(&heap_.ring, f, source_.get());
    EXPECT_LE(static_cast<uint64_t>(r.consumed), kZvDetailPassBytes / kZvTlvHeaderSize + 1);
    if (r.out_of_space) upload_file_destroy(&f);
    if (!f) f = NewFile();
  }
  stop.store(true);
  hostile.join();
  upload_file_destroy(&f);
  zv_log_set_syslog_sink(nullptr);
}

TEST_F(DetailReaderTest, AShortTransactionIsSkippedAndTheNextEventRead) {
  ASSERT_TRUE(w_.write(4, kPid, std::vector<unsigned char>(16, 0)));
  ASSERT_TRUE(w_.text(3, kPid, "after"));
  ZvDetailReadResult r = ReadOnce();
  EXPECT_EQ(r.consumed, 2);
  EXPECT_EQ(r.corrupt, 0);
  EXPECT_EQ(Texts(), std::vector<std::string>{"after"});
}

TEST_F(DetailReaderTest, AHostileLoopOfEventsEndsEachPassAtItsBound) {
  // A chain that leads back to its start through a wrap marker, with the
  // head where no event ends: a reader that followed it would never stop.
  w_.put_header(0, kZvTlvStartVal, 3, 16, kPid);
  w_.put_header(64, kZvTlvStartVal, 1, 0, kPid);
  w_.poke64(kZvRingHeadOffset, 1000);
  w_.poke64(kZvRingTailOffset, 64);
  ZvDetailReadResult r = read_events_from_shm(&heap_.ring, nullptr, source_.get());
  // The wrap marker at 64 sends the tail to 0; the event there leads to
  // the marker again, which peek refuses as a second wrap in one peek, or
  // the pass ends at its byte bound.
  EXPECT_LE(static_cast<uint64_t>(r.consumed) * 64, kZvDetailPassBytes + 64);
}

// ---- The thread's passes ---------------------------------------------------------------

TEST_F(DetailReaderTest, WithoutStreamingOneFileAMinuteWithStreamingEveryFullFile) {
  // Sections of two events; six events in the first minute fill two files
  // and leave two in a third.
  const struct {
    bool stream;
    size_t in_minute;      // events published within the first minute
    int files_in_minute;   // files published within it
    size_t at_minute_end;  // events published once the minute has ended
  } cases[] = {{false, 2, 1, 2}, {true, 4, 2, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream ? "streaming" : "not streaming");
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    heap_.ring.lay_out();
    zv_config.stream_logs = c.stream;
    source_->limit = 2;
    ZvDetailReader reader(source_.get(), &heap_.ring);
    const time_t t0 = 1700000000;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(w_.text(3, kPid, "minute one " + std::to_string(i)));
    int passes = 0;
    while (reader.run_once(t0 + 1) == 0 && passes < 10) ++passes;
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(heap_.ring.tail(), heap_.ring.head());
    EXPECT_EQ(Published().size(), c.in_minute);
    EXPECT_EQ(reader.published_in_minute(), c.files_in_minute);
    // The minute ends: the file in progress is published only with
    // streaming, and a new minute starts afresh.
    EXPECT_EQ(reader.run_once(t0 + 61), 1000);
    EXPECT_EQ(reader.published_in_minute(), 0);
    EXPECT_EQ(Published().size(), c.at_minute_end);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w_.text(3, kPid, "minute two " + std::to_string(i)));
    EXPECT_EQ(reader.run_once(t0 + 62), 0);
    EXPECT_EQ(reader.published_in_minute(), 1);
    std::vector<std::string> texts = Texts();
    ASSERT_EQ(texts.size(), c.at_minute_end + 2);
    EXPECT_EQ(texts.back(), "minute two 1");
    reader.finish();
  }
}

TEST_F(DetailReaderTest, FinishPublishesTheFileInProgress) {
  ZvDetailReader reader(source_.get(), &heap_.ring);
  ASSERT_TRUE(w_.text(3, kPid, "before stop"));
  EXPECT_EQ(reader.run_once(1700000000), 1000);
  EXPECT_EQ(PublishedFiles(), 0);
  ASSERT_TRUE(w_.text(3, kPid, "at stop"));
  reader.finish();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"before stop", "at stop"}));
  EXPECT_EQ(reader.file(), nullptr);
  // Nothing at all: nothing is published.
  ZvDetailReader idle(source_.get(), &heap_.ring);
  idle.run_once(1700000000);
  idle.finish();
  EXPECT_EQ(PublishedFiles(), 1);
}

TEST_F(DetailReaderTest, TheThreadEndsAtOnceWithoutASourceOrWithPollingOff) {
  LogCapture log;
  EXPECT_EQ(zv_log_details_thread(nullptr), nullptr);
  EXPECT_EQ(log.count("Bad arguments to zv_log_details_thread"), 1);
  zv_config.event_polling_interval_ms = 0;
  EXPECT_EQ(zv_log_details_thread(source_.get()), nullptr);
  EXPECT_EQ(log.count("shm detail data collection off"), 1);
}

// In a private IPC namespace (a child process), never the host's keys: while
// the URL segment cannot be made (the namespace allows no segment that
// large), the reader says so once and looks again a minute later, when it
// makes the segment and reads what is written there.
TEST_F(DetailReaderTest, AnUnusableSegmentIsLookedForAgainEachMinute) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWIPC) != 0) _exit(77);
    LogCapture log;
    const key_t key = static_cast<key_t>(0xACD53155u);
    auto shmmax = [](const char* value) {
      FILE* f = fopen("/proc/sys/kernel/shmmax", "w");  // this IPC namespace's
      const bool ok = f && fputs(value, f) >= 0;
      return f && fclose(f) == 0 && ok;
    };
    if (!shmmax("4096")) _exit(10);
    ZvDetailReader reader(source_.get(), nullptr);
    const time_t t0 = 1700000000;
    if (reader.run_once(t0) != 1000 || reader.file() != nullptr) _exit(11);
    if (reader.run_once(t0 + 1) != 1000) _exit(12);
    if (log.count("detail segment 3 (id 85) is not available") != 1) _exit(13);
    if (!shmmax("18446744073692774399")) _exit(19);
    reader.run_once(t0 + 30);  // not yet looked for again
    if (zv_detail_ring(3) != nullptr) _exit(14);
    reader.run_once(t0 + 61);
    ZvDetailRing* ring = zv_detail_ring(3);
    if (ring == nullptr) _exit(15);
    const int id = shmget(key, 0, 0);
    void* addr = id >= 0 ? shmat(id, nullptr, 0) : nullptr;
    if (addr == nullptr || addr == reinterpret_cast<void*>(-1)) _exit(16);
    ShmRingTestWriter w(static_cast<unsigned char*>(addr));
    if (!w.text(3, kPid, "GET /late HTTP/1.1")) _exit(17);
    reader.run_once(t0 + 62);
    if (ring->tail() != ring->head()) _exit(18);
    reader.finish();
    shmdt(addr);
    shmctl(id, IPC_RMID, nullptr);
    zv_shm_detach_all();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private IPC namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Texts(), std::vector<std::string>{"GET /late HTTP/1.1"});
}

// The whole thread, started and stopped as the log configuration does, in a
// private IPC namespace (a child process): the stop wakes it at once, and
// what its ring held at stop is published.
TEST_F(DetailReaderTest, TheThreadPublishesWhatItsRingHoldsAtStop) {
  const std::string config = dir_ + "/../detail_reader_log.json";
  {
    FILE* f = fopen(config.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(R"([{"type": "ZVURL", "id": "72", "limit": "0", "source": "url-events"}])", f);
    fclose(f);
  }
  zv_config.event_polling_interval_ms = 3600000;  // only the stop wakes it
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWIPC) != 0) _exit(77);
    start_log_threads(config.c_str());
    ZvDetailRing* ring = nullptr;
    for (int i = 0; i < 1000 && !(ring = zv_detail_ring(3)); ++i) usleep(10000);
    if (!ring) _exit(10);
    const int id = shmget(static_cast<key_t>(0xACD53155u), 0, 0);
    void* addr = id >= 0 ? shmat(id, nullptr, 0) : nullptr;
    if (addr == nullptr || addr == reinterpret_cast<void*>(-1)) _exit(11);
    ShmRingTestWriter w(static_cast<unsigned char*>(addr));
    if (!w.text(3, kPid, "GET /stop HTTP/1.1")) _exit(12);
    stop_log_threads();
    if (ring->tail() != ring->head()) _exit(13);
    shmdt(addr);
    shmctl(id, IPC_RMID, nullptr);
    zv_shm_detach_all();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  unlink(config.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private IPC namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::vector<Event> events = Published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].log, "72");
  EXPECT_EQ(events[0].name, "url-events");
  EXPECT_EQ(events[0].text, "GET /stop HTTP/1.1");
}

TEST(DetailSegments, SourceTypesMapToTheirSegments) {
  EXPECT_EQ(zv_detail_segment_of(50), 1);
  EXPECT_EQ(zv_detail_segment_of(51), 2);
  EXPECT_EQ(zv_detail_segment_of(52), 3);
  EXPECT_EQ(zv_detail_segment_of(2), 0);
  EXPECT_EQ(zv_detail_segment_id(1), 83);
  EXPECT_EQ(zv_detail_segment_id(2), 84);
  EXPECT_EQ(zv_detail_segment_id(3), 85);
}

}  // namespace
