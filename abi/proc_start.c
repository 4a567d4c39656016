#include "abi/proc_start.h"

static int is_digit(char c) { return c >= '0' && c <= '9'; }

/* The unsigned decimal at [*p, end) followed by a blank, a newline or the
 * end; *p moves past it. 0 on anything else or an overflow. */
static int number(const char** p, const char* end, uint64_t* value) {
  const char* s = *p;
  uint64_t v = 0;
  if (s == end || !is_digit(*s)) return 0;
  for (; s < end && is_digit(*s); ++s) {
    const uint64_t d = (uint64_t)(*s - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  if (s < end && *s != ' ' && *s != '\n') return 0;
  *p = s;
  *value = v;
  return 1;
}

int zv_stat_field_u64(const char* text, size_t len, int field, uint64_t* value) {
  if (!text || field < 3) return 0;
  const char* end = text + len;
  const char* p = NULL;
  for (const char* q = end; q > text; --q) {
    if (q[-1] == ')') {
      p = q;
      break;
    }
  }
  if (!p) return 0;
  /* p is just after ")": field 3 starts after the blanks. */
  for (int f = 3;; ++f) {
    while (p < end && *p == ' ') ++p;
    if (p == end || *p == '\n') return 0;
    if (f == field) return number(&p, end, value);
    while (p < end && *p != ' ' && *p != '\n') ++p;
  }
}

void zv_btime_scan_init(struct zv_btime_scan* scan) {
  scan->line_start = 1;
  scan->matched = 0;
  scan->digits = 0;
  scan->found = 0;
  scan->value = 0;
}

int zv_btime_scan_feed(struct zv_btime_scan* scan, const char* chunk, size_t n) {
  static const char kKey[] = "btime ";
  const int key_len = (int)sizeof kKey - 1;
  for (size_t i = 0; i < n && !scan->found; ++i) {
    const char c = chunk[i];
    if (scan->line_start) {
      scan->line_start = 0;
      scan->matched = 0;
      scan->digits = 0;
      scan->value = 0;
    }
    if (c == '\n') {
      if (scan->matched == key_len && scan->digits > 0) {
        scan->found = 1;
        break;
      }
      scan->line_start = 1;
      continue;
    }
    if (scan->matched < 0) continue;
    if (scan->matched < key_len) {
      scan->matched = c == kKey[scan->matched] ? scan->matched + 1 : -1;
      continue;
    }
    if (is_digit(c)) {
      const uint64_t d = (uint64_t)(c - '0');
      if (scan->value > (UINT64_MAX / 2 - d) / 10) {
        scan->matched = -1; /* no boot time is that large */
        continue;
      }
      scan->value = scan->value * 10 + d;
      ++scan->digits;
    } else if (scan->digits == 0 && c == ' ') {
      /* more blanks before the number */
    } else {
      scan->found = scan->digits > 0; /* the number ended */
      if (!scan->found) scan->matched = -1;
    }
  }
  return scan->found;
}

int zv_btime_scan_end(struct zv_btime_scan* scan) {
  if (!scan->found && !scan->line_start && scan->matched == (int)sizeof "btime " - 1 && scan->digits > 0) {
    scan->found = 1;
  }
  return scan->found;
}

int64_t zv_start_seconds(int64_t boot_time, uint64_t ticks, uint64_t us_per_tick) {
  if (boot_time <= 0 || (us_per_tick && ticks > UINT64_MAX / us_per_tick)) return 0;
  const uint64_t after = ticks * us_per_tick / 1000000u;
  if (after > (uint64_t)(INT64_MAX - boot_time)) return 0;
  return boot_time + (int64_t)after;
}

uint64_t zv_unix_to_1601_us(int64_t seconds) {
  if (seconds < 0 || (uint64_t)seconds > (UINT64_MAX - ZV_UNIX_TO_1601_US) / 1000000u) return 0;
  return (uint64_t)seconds * 1000000u + ZV_UNIX_TO_1601_US;
}

int zv_statm_resident(const char* text, size_t len, uint64_t* pages) {
  if (!text) return 0;
  const char* p = text;
  const char* end = text + len;
  uint64_t size = 0, resident = 0;
  if (!number(&p, end, &size)) return 0;
  while (p < end && *p == ' ') ++p;
  if (!number(&p, end, &resident)) return 0;
  *pages = resident;
  return 1;
}
