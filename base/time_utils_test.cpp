#include "base/time_utils.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"

namespace {

// 2024-03-01 12:00:00 UTC.
constexpr time_t kNoon = 1709294400;

// A clock source the tests set by hand; a clock marked failing answers -1.
struct FakeClocks {
  struct timespec realtime{kNoon, 0};
  struct timespec monotonic{1000, 0};
  bool realtime_fails = false;
  bool monotonic_fails = false;
};
FakeClocks g_fake;

int _fake_gettime(clockid_t clock, struct timespec* out) {
  if (clock == CLOCK_REALTIME) {
    if (g_fake.realtime_fails) return errno = EINVAL, -1;
    *out = g_fake.realtime;
    return 0;
  }
  if (g_fake.monotonic_fails) return errno = EINVAL, -1;
  *out = g_fake.monotonic;
  return 0;
}

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void _capture(int, const char* message) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.emplace_back(message);
}

int _count(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  int n = 0;
  for (const auto& line : g_lines) n += line.find(text) != std::string::npos;
  return n;
}

// Adds 100-ns units to a timespec (may be negative).
void _advance(struct timespec& ts, int64_t units) {
  int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec + units * 100;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
}

uint64_t _wall_100ns(const struct timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100 +
         ZV_WIN_EPOCH_OFFSET_100NS;
}

uint64_t _mono_100ns(const struct timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// Runs with the fake clocks, a fresh time reference, the syslog lines
// captured and the log threshold at info.
class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakeClocks{};
    zv_time_set_clock_source(_fake_gettime);
    zv_time_reset_reference();
    {
      std::lock_guard<std::mutex> lock(g_lines_mutex);
      g_lines.clear();
    }
    zv_log_set_syslog_sink(_capture);
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    zv_log_threshold_from_env();
  }
  void TearDown() override {
    unsetenv("ZV_AGENT_LOG_LEVEL");
    zv_log_threshold_from_env();
    zv_log_set_syslog_sink(nullptr);
    zv_time_set_clock_source(nullptr);
    zv_time_reset_reference();
  }
};

TEST(TimeConversions, FixedArithmetic) {
  struct timeval tv{1, 5};
  EXPECT_EQ(zv_time_convert_to_win_epoch_100ns(tv), ZV_WIN_EPOCH_OFFSET_100NS + 10000000ULL + 50ULL);

  // Whole seconds only.
  EXPECT_EQ(zv_convert_windows_100ns_to_unix_sec(ZV_WIN_EPOCH_OFFSET_100NS + 15000000ULL), 1.0);
  EXPECT_EQ(zv_convert_windows_100ns_to_unix_sec(0), 0.0);
  EXPECT_EQ(zv_time_convert_to_win_epoch_100ns(uint64_t{0}), 0u);
  EXPECT_EQ(zv_time_convert_to_unix_epoch_sec(0), 0.0);
  EXPECT_EQ(zvi_time_diff_us(0), 0u);
}

TEST(TimeConversions, MicrosecondsToTimeval) {
  const struct {
    uint64_t t;
    int want;
    time_t sec;
    suseconds_t usec;
  } cases[] = {
      {ZV_WIN_EPOCH_OFFSET_US, 1, 0, 0},
      {ZV_WIN_EPOCH_OFFSET_US - 1, 0, -7, 999999},  // before 1970: seconds untouched
      {ZV_WIN_EPOCH_OFFSET_US + 1709294400000042ULL, 1, kNoon, 42},
      {0, 0, -7, -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    struct timeval tv{-7, -7};
    EXPECT_EQ(zv_msecs_to_timeval(c.t, &tv), c.want);
    EXPECT_EQ(tv.tv_sec, c.sec);
    EXPECT_EQ(tv.tv_usec, c.usec);
  }
  EXPECT_EQ(zv_msecs_to_timeval(ZV_WIN_EPOCH_OFFSET_US, nullptr), 0);
}

TEST(TimeConversions, TicksPerRate) {
  const struct {
    long rate;
    long want;
  } cases[] = {{100, 10000}, {1000, 1000}, {60, 100}, {0, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(zv_ticks_for_rate(c.rate), c.want);
  }
  EXPECT_EQ(zv_get_ticks(), zv_ticks_for_rate(sysconf(_SC_CLK_TCK)));
}

TEST(TimeConversions, RealClocksAgree) {
  const uint64_t before = zv_time_since_win_epoch_100ns() / 10;
  uint64_t us = 0;
  ASSERT_EQ(zv_current_time(&us), 1);
  const uint64_t after = zv_time_since_win_epoch_100ns() / 10;
  EXPECT_LE(before / 1000, us / 1000);
  EXPECT_LE(us / 1000, after / 1000 + 1);
  EXPECT_EQ(zv_system_uptime_ms(), 0u);
  EXPECT_GT(zvi_time_monotonic_ms(), 0u);
}

TEST(TimeTexts, WallTimeToString) {
  const struct {
    uint64_t t;
    size_t size;
    const char* want;
  } cases[] = {
      {ZV_WIN_EPOCH_OFFSET_100NS + 1, 64, "1970:01:01:00:00:00:000000"},
      {ZV_WIN_EPOCH_OFFSET_100NS + (1709294405ULL * 10000000ULL) + 420, 64, "2024:03:01:12:00:05:000042"},
      {ZV_WIN_EPOCH_OFFSET_100NS + (1709294405ULL * 10000000ULL) + 9999999, 64, "2024:03:01:12:00:05:999999"},
      {ZV_WIN_EPOCH_OFFSET_100NS + 1, 5, "1970"},  // a short buffer truncates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char buf[64];
    EXPECT_STREQ(zv_time_to_string(c.t, buf, c.size), c.want);
  }
}

// The text as the C library builds it: gmtime_r and snprintf of the fields.
std::string ReferenceWallText(uint64_t t, size_t size) {
  const uint64_t unix_100ns = t - ZV_WIN_EPOCH_OFFSET_100NS;
  const time_t seconds = static_cast<time_t>(unix_100ns / 10000000ULL);
  struct tm tm;
  if (gmtime_r(&seconds, &tm) == nullptr) return "gmtime_r failed";
  std::vector<char> buf(size);
  snprintf(buf.data(), size, "%04d:%02d:%02d:%02d:%02d:%02d:%06lu", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<unsigned long>((unix_100ns % 10000000ULL) / 10));
  return buf.data();
}

// Wall time of a Unix second and 100-ns units after it.
constexpr uint64_t Wall(uint64_t unix_seconds, uint64_t units = 0) {
  return ZV_WIN_EPOCH_OFFSET_100NS + unix_seconds * 10000000ULL + units;
}

TEST(TimeTexts, WallTextMatchesTheCLibraryAtEdgeDates) {
  const struct {
    uint64_t t;
    const char* want;  // nullptr: only compared with the C library
  } cases[] = {
      {Wall(0), "1970:01:01:00:00:00:000000"},
      {Wall(0, 9), "1970:01:01:00:00:00:000000"},  // below a microsecond
      {Wall(0, 10), "1970:01:01:00:00:00:000001"},
      {Wall(86399, 9999999), "1970:01:01:23:59:59:999999"},
      {Wall(86400), "1970:01:02:00:00:00:000000"},
      {Wall(68169599), "1972:02:28:23:59:59:000000"},  // leap year: the 29th follows
      {Wall(68169600), "1972:02:29:00:00:00:000000"},
      {Wall(68256000), "1972:03:01:00:00:00:000000"},
      {Wall(94694399, 9999990), "1972:12:31:23:59:59:999999"},  // a leap year's last second
      {Wall(94694400), "1973:01:01:00:00:00:000000"},
      {Wall(946684799, 9999999), "1999:12:31:23:59:59:999999"},
      {Wall(946684800), "2000:01:01:00:00:00:000000"},
      {Wall(951782400), "2000:02:29:00:00:00:000000"},  // divisible by 400: a leap year
      {Wall(951868800), "2000:03:01:00:00:00:000000"},
      {Wall(4107456000), "2100:02:28:00:00:00:000000"},  // divisible by 100 only: none
      {Wall(4107542400), "2100:03:01:00:00:00:000000"},
      {Wall(4107542399, 1234560), "2100:02:28:23:59:59:123456"},
      {Wall(13574563200), "2400:02:29:00:00:00:000000"},
      {Wall(1709294405, 420), "2024:03:01:12:00:05:000042"},
      {Wall(253402300799, 9999999), "9999:12:31:23:59:59:999999"},  // the last four-digit year
      {Wall(253402300800), "10000:01:01:00:00:00:000000"},          // five digits
      {Wall(253402300800 + 86400 * 400LL + 3661, 70), nullptr},
      {1, nullptr},  // before 1970: wraps around
      {ZV_WIN_EPOCH_OFFSET_100NS - 1, nullptr},
      {ZV_WIN_EPOCH_OFFSET_100NS - 10000000ULL * 86400, nullptr},
      {~0ULL, nullptr},
  };
  for (const auto& c : cases) {
    const std::string reference = ReferenceWallText(c.t, 64);
    SCOPED_TRACE(reference);
    if (c.want) {
      EXPECT_EQ(reference, c.want) << "the reference itself";
    }
    char buf[64];
    EXPECT_EQ(std::string(zv_time_to_string(c.t, buf, sizeof buf)), reference);
    // Short buffers truncate as snprintf does; one byte holds the terminator.
    for (size_t size : {1, 2, 5, 11, 25, 26, 27}) {
      SCOPED_TRACE(size);
      memset(buf, 'x', sizeof buf);
      EXPECT_EQ(std::string(zv_time_to_string(c.t, buf, size)), ReferenceWallText(c.t, size));
      EXPECT_EQ(buf[size], 'x') << "nothing written past the buffer";
    }
  }
  // No buffer: nothing written, the null answered.
  EXPECT_EQ(zv_time_to_string(Wall(0), nullptr, 64), nullptr);
}

TEST(TimeTexts, WallTextMatchesTheCLibraryAcrossCenturies) {
  // Steps of a little more than 17 days and 3 hours from 1970 to 2600, to and
  // fro between two days so that the date kept from the last call is always
  // checked against a different one as well.
  const uint64_t step = 86400ULL * 17 + 3 * 3600 + 7;
  const uint64_t far = 20000000000ULL;  // 2603
  for (uint64_t s = 0; s < far; s += step) {
    for (uint64_t t : {Wall(s, s % 10000000), Wall(far - s, 9999999 - s % 10000000), Wall(s + 1)}) {
      char buf[64];
      const std::string got = zv_time_to_string(t, buf, sizeof buf);
      const std::string want = ReferenceWallText(t, sizeof buf);
      if (got != want) {
        ADD_FAILURE() << "unix second " << (t - ZV_WIN_EPOCH_OFFSET_100NS) / 10000000ULL << ": "
                      << got << " instead of " << want;
        return;
      }
    }
  }
}

TEST_F(FakeClockTest, TextsOfNow) {
  g_fake.realtime = {kNoon + 3661, 123456789};
  char buf[64];
  EXPECT_STREQ(zv_time_to_string(0, buf, sizeof buf), "2024:03:01:13:01:01:123456");
  EXPECT_STREQ(zv_time_fname_string(buf, sizeof buf), "2024-03-01-H13-M01-S01-US123456");
  EXPECT_STREQ(zv_time_system_file_string(buf, sizeof buf), "2024-03-01T13:01:01:123Z");

  g_fake.realtime_fails = true;
  EXPECT_EQ(zv_time_since_win_epoch_100ns(), 0u);
  // Now unreadable: the time 0, which lies before 1970.
  EXPECT_EQ(std::string(zv_time_to_string(0, buf, sizeof buf)), ReferenceWallText(0, sizeof buf));
  EXPECT_STREQ(zv_time_fname_string(buf, sizeof buf), "1970-01-01-H00-M00-S00-US000000");
  EXPECT_STREQ(zv_time_system_file_string(buf, sizeof buf), "1970-01-01T00:00:00:000Z");
}

TEST_F(FakeClockTest, MonotonicUnitsAndFailure) {
  g_fake.monotonic = {12, 345678900};
  EXPECT_EQ(zvi_time_monotonic_100ns(), 123456789u);
  EXPECT_EQ(zvi_time_monotonic_ms(), 12345u);
  EXPECT_EQ(zvi_time_monotonic_sec(), 12u);
  g_fake.realtime = {kNoon, 999999999};
  EXPECT_EQ(zv_time_systime_ms(), (kNoon + ZV_WIN_EPOCH_OFFSET_SEC) * 1000ULL + 999);

  // An unreadable monotonic clock falls back to Unix seconds.
  g_fake.monotonic_fails = true;
  const uint64_t before = static_cast<uint64_t>(time(nullptr));
  const uint64_t got = zvi_time_monotonic_100ns();
  EXPECT_EQ(got % 10000000ULL, 0u);
  EXPECT_GE(got / 10000000ULL, before);
  EXPECT_LE(got / 10000000ULL, before + 1);
  EXPECT_EQ(_count("clock_gettime(), 22"), 1);
}

TEST_F(FakeClockTest, AlignedDeadline) {
  g_fake.monotonic = {1000, 0};
  const struct {
    time_t wall_sec;
    long wall_ns;
    uint64_t interval;
    uint64_t want;
  } cases[] = {
      {kNoon + 59, 0, 60000, 1001000},           // 12:00:59.000 -> one second to the minute
      {kNoon, 0, 60000, 1060000},                // on the minute: a whole interval
      {kNoon + 7, 500000000, 20000, 1012500},    // 12:00:07.5 -> :20
      {kNoon + 19, 999000000, 20000, 1000001},   // one millisecond before :20
      {kNoon, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    SCOPED_TRACE(c.wall_sec - kNoon);
    g_fake.realtime = {c.wall_sec, c.wall_ns};
    EXPECT_EQ(zv_time_monotonic_ms_aligned(c.interval), c.want);
  }
  EXPECT_EQ(_count("interval 60000, diff 1000, next 1001000"), 1);

  // 0.1 us past 12:00:19.999 while the monotonic clock stands 0.9 ms into its
  // millisecond: the boundary is 0.9999 ms away, so the deadline is the
  // millisecond after monotonic 1000.0019 (cut to milliseconds first, both
  // clocks gave 1000.001, when the wall clock still shows :19).
  g_fake.monotonic = {1000, 900000};
  g_fake.realtime = {kNoon + 19, 999000100};
  EXPECT_EQ(zv_time_monotonic_ms_aligned(20000), 1000002u);
}

TEST_F(FakeClockTest, ReferenceSetOnceAndRebasedAtOneSecondOfSkew) {
  const uint64_t m0 = _mono_100ns(g_fake.monotonic);
  const uint64_t w0 = _wall_100ns(g_fake.realtime);
  // First use sets the reference.
  EXPECT_EQ(zv_time_convert_to_win_epoch_100ns(m0 + 5), w0 + 5);

  // Both clocks advance together: the reference is kept.
  _advance(g_fake.monotonic, 30000000);
  _advance(g_fake.realtime, 30000000);
  EXPECT_EQ(zv_time_convert_to_win_epoch_100ns(m0 + 7), w0 + 7);

  // A wall step of 9,999,999 units is ignored.
  _advance(g_fake.realtime, 9999999);
  EXPECT_EQ(zv_time_convert_to_win_epoch_100ns(m0 + 7), w0 + 7);
  EXPECT_EQ(_count("Time skewed. Reinitialize."), 0);

  // One more unit makes a step of exactly one second: re-based on the new
  // reading of both clocks.
  _advance(g_fake.realtime, 1);
  const uint64_t m1 = _mono_100ns(g_fake.monotonic);
  const uint64_t w1 = _wall_100ns(g_fake.realtime);
  EXPECT_EQ(zv_time_convert_to_win_epoch_100ns(m1 + 3), w1 + 3);
  EXPECT_EQ(_count("Time skewed. Reinitialize."), 1);

  // A step backwards of one second re-bases too.
  _advance(g_fake.realtime, -10000000);
  const uint64_t w2 = _wall_100ns(g_fake.realtime);
  EXPECT_EQ(zv_time_convert_to_win_epoch_100ns(m1 + 3), w2 + 3);
  EXPECT_EQ(_count("Time skewed. Reinitialize."), 2);
}

TEST_F(FakeClockTest, UnixSecondsKeepTheFraction) {
  g_fake.realtime = {kNoon, 0};
  const uint64_t m0 = _mono_100ns(g_fake.monotonic);
  EXPECT_DOUBLE_EQ(zv_time_convert_to_unix_epoch_sec(m0 + 2500000), static_cast<double>(kNoon) + 0.25);
}

TEST_F(FakeClockTest, DiffSetsTheReference) {
  const uint64_t m0 = _mono_100ns(g_fake.monotonic);
  _advance(g_fake.monotonic, 12345670);
  EXPECT_EQ(zvi_time_diff_us(m0), 1234567u);
  // The reference was taken at the later reading.
  const uint64_t w0 = _wall_100ns(g_fake.realtime);
  EXPECT_EQ(zv_time_convert_to_win_epoch_100ns(m0 + 12345670), w0);
}

TEST_F(FakeClockTest, ParseAsUtcWhateverTheZone) {
  const char* saved = getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  const struct {
    const char* tz;  // null: unset
  } zones[] = {{nullptr}, {"UTC"}, {"America/New_York"}, {"Asia/Kolkata"}, {"XYZ-5"}};
  for (const auto& z : zones) {
    SCOPED_TRACE(z.tz ? z.tz : "(unset)");
    if (z.tz) setenv("TZ", z.tz, 1); else unsetenv("TZ");
    tzset();
    EXPECT_EQ(zv_time_to_seconds_since_epoch("2024-03-01 12:00:05", "%Y-%m-%d %H:%M:%S"), kNoon + 5);
    EXPECT_EQ(zv_time_to_seconds_since_epoch("2024-07-01 00:00:00", "%Y-%m-%d %H:%M:%S"), 1719792000);
    const char* after = getenv("TZ");
    if (z.tz) {
      ASSERT_NE(after, nullptr);
      EXPECT_STREQ(after, z.tz);
    } else {
      EXPECT_EQ(after, nullptr);
    }
  }
  if (saved) setenv("TZ", saved_tz.c_str(), 1); else unsetenv("TZ");
  tzset();

  EXPECT_EQ(zv_time_to_seconds_since_epoch(nullptr, "%Y"), -1);
  EXPECT_EQ(zv_time_to_seconds_since_epoch("2024", nullptr), -1);
  EXPECT_EQ(_count("Invalid pointers"), 2);
  EXPECT_EQ(zv_time_to_seconds_since_epoch("yesterday", "%Y-%m-%d"), -1);
  EXPECT_EQ(_count("strptime(): timestamp:yesterday, errono:"), 1);
}

std::atomic<int> g_alarms{0};
void _on_signal(int) { g_alarms.fetch_add(1); }

TEST(Sleep, ResumesAfterSignals) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = _on_signal;  // no SA_RESTART: nanosleep sees EINTR
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);

  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    for (int i = 0; i < 3 && !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pthread_kill(sleeper, SIGUSR2);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  zv_sleep_ms(80);
  const auto slept = std::chrono::steady_clock::now() - start;
  done.store(true);
  interrupter.join();
  sigaction(SIGUSR2, &old, nullptr);

  EXPECT_GE(g_alarms.load(), 1);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count(), 80);
}

TEST(Sleep, ZeroReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  zv_sleep_ms(0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
