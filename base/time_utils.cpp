#include "base/time_utils.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/logging.h"

namespace {

constexpr uint64_t k100nsPerSec = 10000000ULL;
// A predicted wall time this far (or farther) from the clock is a skew.
constexpr uint64_t kSkewLimit100ns = 9999999ULL;

std::atomic<ZvClockGettime> g_clock_source{nullptr};

int _gettime(clockid_t clock, struct timespec* out) {
  ZvClockGettime source = g_clock_source.load();
  return source ? source(clock, out) : clock_gettime(clock, out);
}

// One simultaneous reading of both clocks, 100-ns units; replaced as a whole
// under g_reference_mutex.
struct TimeReference {
  uint64_t monotonic = 0;
  uint64_t wall = 0;
  bool set = false;
};
std::mutex g_reference_mutex;
TimeReference g_reference;

// Reads both clocks, monotonic first. Caller holds g_reference_mutex.
void _reference_read() {
  g_reference.monotonic = zvi_time_monotonic_100ns();
  g_reference.wall = zv_time_since_win_epoch_100ns();
  g_reference.set = true;
}

// wall reference + t - monotonic reference, after setting the reference or
// re-basing it on a skew of one second or more.
uint64_t _reference_convert(uint64_t t) {
  bool skewed = false;
  uint64_t result;
  {
    std::lock_guard<std::mutex> lock(g_reference_mutex);
    if (!g_reference.set) {
      _reference_read();
    } else {
      const uint64_t w = zv_time_since_win_epoch_100ns();
      const uint64_t m = zvi_time_monotonic_100ns();
      const uint64_t p = m + g_reference.wall - g_reference.monotonic;
      const uint64_t distance = p >= w ? p - w : w - p;
      if (distance > kSkewLimit100ns) {
        skewed = true;
        _reference_read();
      }
    }
    result = g_reference.wall + t - g_reference.monotonic;
  }
  if (skewed) zv_log(ZV_LOG_ERR, 0, "Time skewed. Reinitialize.");
  return result;
}

// Broken-down UTC time of Unix seconds; the epoch when it cannot be had.
struct tm _utc(time_t seconds) {
  struct tm tm;
  if (gmtime_r(&seconds, &tm) == nullptr) {
    time_t zero = 0;
    gmtime_r(&zero, &tm);
  }
  return tm;
}

// ---- The wall-time text of zv_time_to_string ----
// "YYYY:MM:DD:hh:mm:ss:uuuuuu" is written for every transaction time of every
// report, so it is built from digit pairs rather than gmtime_r and snprintf,
// and the date part of the last day seen is kept per thread.

constexpr size_t kWallTextSize = 26;
// 10000-01-01 in Unix seconds: from there on the year takes five digits and
// the text is left to gmtime_r and snprintf.
constexpr uint64_t kFastTextLimitSec = 253402300800ULL;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void _two_digits(char* p, unsigned v) { memcpy(p, kDigitPairs + 2 * v, 2); }

// Year, month and day of a count of days since 1970-01-01 (0 or more), in the
// proleptic Gregorian calendar: the year is counted from March so that the
// leap day ends it, in eras of 400 years (146097 days).
void _civil_from_days(uint64_t days, unsigned* year, unsigned* month, unsigned* day) {
  const uint64_t z = days + 719468;  // days since 0000-03-01
  const uint64_t era = z / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);                // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                     // March = 0
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<unsigned>(era * 400 + yoe) + (*month <= 2 ? 1 : 0);
}

// "YYYY:MM:DD:" of a day, the last one asked for on this thread kept.
const char* _date_text(uint64_t days) {
  thread_local uint64_t cached_days = ~0ULL;
  thread_local char cached[12];
  if (days != cached_days) {
    unsigned year, month, day;
    _civil_from_days(days, &year, &month, &day);
    _two_digits(cached, year / 100);
    _two_digits(cached + 2, year % 100);
    cached[4] = ':';
    _two_digits(cached + 5, month);
    cached[7] = ':';
    _two_digits(cached + 8, day);
    cached[10] = ':';
    cached_days = days;
  }
  return cached;
}

// The text of Unix seconds below kFastTextLimitSec and microseconds, without
// its terminator.
void _wall_text(uint64_t seconds, unsigned us, char* out) {
  memcpy(out, _date_text(seconds / 86400), 11);
  const unsigned of_day = static_cast<unsigned>(seconds % 86400);
  _two_digits(out + 11, of_day / 3600);
  out[13] = ':';
  _two_digits(out + 14, of_day / 60 % 60);
  out[16] = ':';
  _two_digits(out + 17, of_day % 60);
  out[19] = ':';
  _two_digits(out + 20, us / 10000);
  _two_digits(out + 22, us / 100 % 100);
  _two_digits(out + 24, us % 100);
}

// The real-time clock now; the epoch when it cannot be read.
struct timespec _realtime_or_epoch() {
  struct timespec ts;
  if (_gettime(CLOCK_REALTIME, &ts) != 0) {
    ts.tv_sec = 0;
    ts.tv_nsec = 0;
  }
  return ts;
}

}  // namespace

// ---- Clocks ----------------------------------------------------------------------

uint64_t zv_time_since_win_epoch_100ns() {
  struct timespec ts;
  if (_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * k100nsPerSec + static_cast<uint64_t>(ts.tv_nsec) / 100 +
         ZV_WIN_EPOCH_OFFSET_100NS;
}

uint64_t zvi_time_monotonic_100ns() {
  struct timespec ts;
  if (_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    zv_log(ZV_LOG_ERR, 0, "clock_gettime(), %d", errno);
    return static_cast<uint64_t>(time(nullptr)) * k100nsPerSec;
  }
  return static_cast<uint64_t>(ts.tv_sec) * k100nsPerSec + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

uint64_t zvi_time_monotonic_ms() { return zvi_time_monotonic_100ns() / 10000; }

uint64_t zvi_time_monotonic_sec() { return zvi_time_monotonic_100ns() / k100nsPerSec; }

uint64_t zv_time_systime_ms() { return zv_time_since_win_epoch_100ns() / 10000; }

uint64_t zv_system_uptime_ms() { return 0; }

int zv_current_time(uint64_t* out) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    zv_log(ZV_LOG_ERR, 0, "gettimeofday");
    if (out) *out = 0;
    return 0;
  }
  if (out) {
    *out = (static_cast<uint64_t>(tv.tv_sec) + ZV_WIN_EPOCH_OFFSET_SEC) * 1000000ULL +
           static_cast<uint64_t>(tv.tv_usec);
  }
  return 1;
}

long zv_ticks_for_rate(long ticks_per_second) {
  if (ticks_per_second == 100) return 10000;
  if (ticks_per_second == 1000) return 1000;
  return 100;
}

long zv_get_ticks() {
  static const long ticks = zv_ticks_for_rate(sysconf(_SC_CLK_TCK));
  return ticks;
}

// ---- Conversions -------------------------------------------------------------------

uint64_t zv_time_convert_to_win_epoch_100ns(struct timeval tv) {
  return static_cast<uint64_t>(tv.tv_sec) * k100nsPerSec + static_cast<uint64_t>(tv.tv_usec) * 10 +
         ZV_WIN_EPOCH_OFFSET_100NS;
}

uint64_t zv_time_convert_to_win_epoch_100ns(uint64_t monotonic_100ns) {
  if (monotonic_100ns == 0) return 0;
  return _reference_convert(monotonic_100ns);
}

double zv_time_convert_to_unix_epoch_sec(uint64_t monotonic_100ns) {
  if (monotonic_100ns == 0) return 0.0;
  return static_cast<double>(_reference_convert(monotonic_100ns)) / 10000000.0 - 11644473600.0;
}

double zv_convert_windows_100ns_to_unix_sec(uint64_t t) {
  if (t == 0) return 0.0;
  return static_cast<double>(t / k100nsPerSec) - 11644473600.0;
}

int zv_msecs_to_timeval(uint64_t t, struct timeval* out) {
  if (out == nullptr || t == 0) return 0;
  out->tv_usec = static_cast<suseconds_t>(t % 1000000ULL);
  const uint64_t seconds = t / 1000000ULL;
  if (seconds < ZV_WIN_EPOCH_OFFSET_SEC) return 0;
  out->tv_sec = static_cast<time_t>(seconds - ZV_WIN_EPOCH_OFFSET_SEC);
  return 1;
}

uint64_t zvi_time_diff_us(uint64_t monotonic_100ns) {
  {
    std::lock_guard<std::mutex> lock(g_reference_mutex);
    if (!g_reference.set) _reference_read();
  }
  if (monotonic_100ns == 0) return 0;
  return (zvi_time_monotonic_100ns() - monotonic_100ns) / 10;
}

long zv_time_to_seconds_since_epoch(const char* text, const char* format) {
  if (text == nullptr || format == nullptr) {
    zv_log(ZV_LOG_ERR, 0, "Invalid pointers");
    return -1;
  }
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  errno = 0;
  if (strptime(text, format, &tm) == nullptr) {
    zv_log(ZV_LOG_ERR, 0, "strptime(): timestamp:%s, errono:%d", text, errno);
    return -1;
  }
  tm.tm_isdst = -1;
  // timegm reads the fields as UTC without touching TZ or the environment.
  return static_cast<long>(timegm(&tm));
}

// ---- Time texts ----------------------------------------------------------------------

char* zv_time_to_string(uint64_t t, char* buf, size_t size) {
  if (t == 0) t = zv_time_since_win_epoch_100ns();
  const uint64_t unix_100ns = t - ZV_WIN_EPOCH_OFFSET_100NS;
  const uint64_t seconds = unix_100ns / k100nsPerSec;
  const unsigned long us = static_cast<unsigned long>((unix_100ns % k100nsPerSec) / 10);
  if (buf == nullptr || size == 0) return buf;
  if (seconds < kFastTextLimitSec) {
    // What snprintf would store: as much of the text as fits, terminated.
    char text[kWallTextSize];
    _wall_text(seconds, static_cast<unsigned>(us), text);
    const size_t n = size - 1 < kWallTextSize ? size - 1 : kWallTextSize;
    memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
  }
  // Times before 1970 wrap around to a year beyond 9999: the C library's
  // conversion answers them.
  const struct tm tm = _utc(static_cast<time_t>(seconds));
  snprintf(buf, size, "%04d:%02d:%02d:%02d:%02d:%02d:%06lu", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us);
  return buf;
}

char* zv_time_fname_string(char* buf, size_t size) {
  const struct timespec ts = _realtime_or_epoch();
  const struct tm tm = _utc(ts.tv_sec);
  if (buf != nullptr && size > 0) {
    snprintf(buf, size, "%04d-%02d-%02d-H%02d-M%02d-S%02d-US%06lu", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<unsigned long>(ts.tv_nsec / 1000));
  }
  return buf;
}

char* zv_time_system_file_string(char* buf, size_t size) {
  const struct timespec ts = _realtime_or_epoch();
  const struct tm tm = _utc(ts.tv_sec);
  if (buf != nullptr && size > 0) {
    snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d:%03luZ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<unsigned long>(ts.tv_nsec / 1000000));
  }
  return buf;
}

// ---- Scheduling ------------------------------------------------------------------------

uint64_t zv_time_monotonic_ms_aligned(uint64_t interval) {
  if (interval == 0) return 0;
  // Worked out in 100-ns units and rounded up to the millisecond: with both
  // clocks cut to milliseconds first, their sub-millisecond parts could put
  // the deadline up to a millisecond before the wall-clock boundary, and a
  // collection woken then would carry the second before it.
  const uint64_t unit = interval * 10000;
  const uint64_t now_wall = zv_time_since_win_epoch_100ns();
  const uint64_t diff = unit - now_wall % unit;
  const uint64_t next = (zvi_time_monotonic_100ns() + diff + 9999) / 10000;
  zv_log(ZV_LOG_INFO, 0, "interval %llu, diff %llu, next %llu", static_cast<unsigned long long>(interval),
         static_cast<unsigned long long>((diff + 9999) / 10000), static_cast<unsigned long long>(next));
  return next;
}

void zv_sleep_ms(uint64_t ms) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(ms / 1000);
  left.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// ---- Test seams ----------------------------------------------------------------------------

void zv_time_set_clock_source(ZvClockGettime source) { g_clock_source.store(source); }

int zv_clock_gettime(clockid_t clock, struct timespec* out) { return _gettime(clock, out); }

void zv_time_reset_reference() {
  std::lock_guard<std::mutex> lock(g_reference_mutex);
  g_reference = TimeReference{};
}
