/* The few readings of /proc that the intercept library makes, parsed here
 * once for the library and the agent's OS layer alike, so that the start
 * time a record carries is the one the agent computes for the same process:
 *
 *   start (µs since 1601) = zv_unix_to_1601_us(zv_start_seconds(btime, starttime ticks, µs per tick))
 *
 * with btime the boot time of /proc/stat and the ticks field 22 of
 * /proc/PID/stat. Start times therefore come in whole seconds.
 *
 * Parsing only: the callers read the files (the library with plain system
 * calls, the agent through its file reader). Nothing here allocates, locks
 * or touches errno, so the library may call it anywhere, a signal handler
 * or a child after fork included.
 *
 *   struct zv_btime_scan scan;
 *   zv_btime_scan_init(&scan);
 *   while ((n = read(fd, chunk, sizeof chunk)) > 0 && !zv_btime_scan_feed(&scan, chunk, n)) {}
 *   if (zv_btime_scan_end(&scan)) btime = scan.value; */
#ifndef BRIVEX_ABI_PROC_START_H
#define BRIVEX_ABI_PROC_START_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Microseconds from 1601-01-01 to 1970-01-01 (UTC): a whole number of
 * seconds. */
#define ZV_UNIX_TO_1601_US 11644473600000000ull

/* Field number of a /proc/PID/stat line (1 the pid, 2 the command name in
 * parentheses, 3 the state, ..., 22 the start time in clock ticks after
 * boot) as an unsigned decimal number. The fields from 3 on are counted
 * after the last ")" of the line, so a command name holding blanks or
 * parentheses cannot shift them. 1 and *value on success; 0 (*value
 * untouched) when the line has no ")", ends before the field, or the field
 * is not a number (field 1 and 2 are not read here). */
int zv_stat_field_u64(const char* text, size_t len, int field, uint64_t* value);

/* Finds "btime N" at the start of a line of /proc/stat fed in chunks of any
 * size: a line may be split anywhere between two chunks, and the file may be
 * longer than any buffer the caller has. */
struct zv_btime_scan {
  int line_start; /* the next byte begins a line */
  int matched;    /* bytes of "btime " matched on this line, -1: not this line */
  int digits;     /* digits of the number read so far */
  int found;      /* 1 once the number ended */
  uint64_t value;
};
void zv_btime_scan_init(struct zv_btime_scan* scan);
/* Feeds n bytes; 1 once the boot time is known (scan->found, scan->value),
 * after which more bytes change nothing. A number that would overflow is not
 * a boot time: that line is not taken. */
int zv_btime_scan_feed(struct zv_btime_scan* scan, const char* chunk, size_t n);
/* At the end of the file: 1 when the boot time is known (the last line may
 * lack its newline). */
int zv_btime_scan_end(struct zv_btime_scan* scan);

/* Seconds since 1970 at which a process started: boot_time + ticks x
 * us_per_tick / 1000000 (the division truncates); 0 (unknown) for a boot
 * time at or before 1970 or a sum that 64 bits cannot hold. */
int64_t zv_start_seconds(int64_t boot_time, uint64_t ticks, uint64_t us_per_tick);

/* Microseconds since 1601 of seconds since 1970; 0 for a time before 1970
 * or one too late for 64 bits. */
uint64_t zv_unix_to_1601_us(int64_t seconds);

/* The resident pages of a /proc/PID/statm text (its second number): 1 and
 * *pages, or 0 when the text does not hold two numbers. */
int zv_statm_resident(const char* text, size_t len, uint64_t* pages);

#ifdef __cplusplus
}
#endif

#endif /* BRIVEX_ABI_PROC_START_H */
