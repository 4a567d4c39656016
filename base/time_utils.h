// Clocks, time units and time texts shared by every part of the agent.
//
// Three time bases are used side by side:
//   - wall time: unsigned 64-bit count of 100-ns units since 1601-01-01 UTC
//     (the "Windows epoch"); 0 means "no time". Every timestamp kept in a
//     snapshot or written to a data file is in this unit.
//   - monotonic time: the system's monotonic clock in 100-ns units,
//     milliseconds or seconds; every period, deadline and duration.
//   - Unix seconds, microseconds and timeval, where the agent meets other
//     clocks (socket records, the shared-memory segment, transactions).
//
//   uint64_t deadline = zv_time_monotonic_ms_aligned(20000);  // next :00/:20/:40
//   char text[64];
//   zv_time_to_string(snapshot_time, text, sizeof text);      // "2024:03:01:..."
//
// Every function may be called from any thread. The time reference that turns
// a monotonic timestamp into wall time is process-wide, guarded by one mutex
// and replaced as a whole, so a conversion never mixes the monotonic half of
// one reading with the wall half of another.
#ifndef BRIVEX_BASE_TIME_UTILS_H
#define BRIVEX_BASE_TIME_UTILS_H

#include <sys/time.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

// 100-ns units between 1601-01-01 and 1970-01-01 (11644473600 seconds).
constexpr uint64_t ZV_WIN_EPOCH_OFFSET_100NS = 116444736000000000ULL;
constexpr uint64_t ZV_WIN_EPOCH_OFFSET_SEC = 11644473600ULL;
constexpr uint64_t ZV_WIN_EPOCH_OFFSET_US = 11644473600000000ULL;

// ---- Clocks ------------------------------------------------------------------

// Current wall time from the real-time clock in 100-ns units since 1601; 0
// when the clock cannot be read.
uint64_t zv_time_since_win_epoch_100ns();

// The monotonic clock in 100-ns units. When it cannot be read, logs
// "clock_gettime(), %d" (error) and answers Unix time in whole seconds x 1e7.
uint64_t zvi_time_monotonic_100ns();

// zvi_time_monotonic_100ns() / 10,000 and / 10,000,000.
uint64_t zvi_time_monotonic_ms();
uint64_t zvi_time_monotonic_sec();

// Wall milliseconds since 1601: zv_time_since_win_epoch_100ns() / 10,000.
uint64_t zv_time_systime_ms();

// Always 0 on this platform.
uint64_t zv_system_uptime_ms();

// Wall microseconds since 1601 from gettimeofday into *out; answers 1. On
// failure logs "gettimeofday", stores 0 and answers 0.
int zv_current_time(uint64_t* out);

// Microseconds per clock tick, from sysconf(_SC_CLK_TCK) read once and cached.
long zv_get_ticks();

// The rule of zv_get_ticks for a given tick rate: 10000 for 100 ticks per
// second, 1000 for 1000, 100 for any other rate.
long zv_ticks_for_rate(long ticks_per_second);

// ---- Conversions ---------------------------------------------------------------

// A Unix timeval to wall 100-ns units since 1601.
uint64_t zv_time_convert_to_win_epoch_100ns(struct timeval tv);

// A monotonic 100-ns timestamp to wall 100-ns units through the time
// reference; 0 for 0. The reference is set on first use and re-based when
// the wall clock has stepped by one second or more ("Time skewed.
// Reinitialize." logged as an error).
uint64_t zv_time_convert_to_win_epoch_100ns(uint64_t monotonic_100ns);

// A monotonic 100-ns timestamp to Unix seconds through the time reference,
// fractions kept; 0.0 for 0.
double zv_time_convert_to_unix_epoch_sec(uint64_t monotonic_100ns);

// Wall 100-ns units to whole Unix seconds (the fraction is dropped); 0.0 for 0.
double zv_convert_windows_100ns_to_unix_sec(uint64_t t);

// t: microseconds since 1601. Answers 0 when out is null or t is 0. Otherwise
// stores t mod 1e6 in tv_usec; answers 0 (seconds not stored) for a time
// before 1970, else stores the Unix seconds and answers 1.
int zv_msecs_to_timeval(uint64_t t, struct timeval* out);

// Microseconds elapsed since a monotonic 100-ns timestamp, (now - t) / 10 in
// unsigned arithmetic; 0 for 0. Sets the time reference when it is not set.
uint64_t zvi_time_diff_us(uint64_t monotonic_100ns);

// Parses text with strptime(format) and answers Unix seconds, reading the
// fields as UTC whatever the process's time zone; the environment is left
// untouched. -1 (logged) for null arguments or a parse failure.
long zv_time_to_seconds_since_epoch(const char* text, const char* format);

// ---- Time texts (UTC, snprintf into buf: a short buffer truncates) ------------
// Each answers buf.

// "%04d:%02d:%02d:%02d:%02d:%02d:%06lu" of wall time t (100-ns units since
// 1601; 0 means now): year, month, day, hour, minute, second, microseconds.
// A time before 1970 wraps around (unsigned) to a year far beyond 9999, as
// the C library converts it. Built without the C library up to year 9999
// (the date part of the last day is kept per thread), byte for byte the same.
char* zv_time_to_string(uint64_t t, char* buf, size_t size);

// "%04d-%02d-%02d-H%02d-M%02d-S%02d-US%06lu" of the real-time clock now
// (1970-01-01 00:00:00.000000 when the clock cannot be read).
char* zv_time_fname_string(char* buf, size_t size);

// "%04d-%02d-%02dT%02d:%02d:%02d:%03luZ" of the real-time clock now, with
// milliseconds after a colon (the epoch when the clock cannot be read).
char* zv_time_system_file_string(char* buf, size_t size);

// ---- Scheduling ------------------------------------------------------------------

// The monotonic millisecond value at which the wall clock next reaches a whole
// multiple of interval (ms, counted from 1601), rounded up so that a wait
// until it never ends before the boundary; the full interval ahead when it
// stands exactly on one. 0 for an interval of 0. Logs the result (info).
uint64_t zv_time_monotonic_ms_aligned(uint64_t interval);

// Sleeps ms milliseconds, resuming after signals until the time has passed;
// any other error ends the sleep early.
void zv_sleep_ms(uint64_t ms);

// ---- Test seams --------------------------------------------------------------------

// Where every clock of this module (and Timer::now) is read: clock_gettime
// by default. Passing nullptr restores clock_gettime.
using ZvClockGettime = int (*)(clockid_t clock, struct timespec* out);
void zv_time_set_clock_source(ZvClockGettime source);

// Reads a clock through the source above (what every clock here uses).
int zv_clock_gettime(clockid_t clock, struct timespec* out);

// Forgets the time reference, so the next conversion sets it afresh.
void zv_time_reset_reference();

#endif  // BRIVEX_BASE_TIME_UTILS_H
