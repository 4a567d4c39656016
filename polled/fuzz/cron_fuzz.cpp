// Feeds arbitrary text to the cron parser and, when it parses, asks for the
// next times from a few starts, checking what must always hold: the answer
// is -1 or later than the start, it matches every field, and within the
// first hour after the start no earlier second matches.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "polled/ccronexpr.h"

namespace {

void _require(bool condition) {
  if (!condition) abort();
}

bool _matches(const cron_expr& expr, time_t t) {
  struct tm f {};
  _require(cron_time(&t, &f) != nullptr);
  return cron_get_bit(expr.seconds, f.tm_sec) && cron_get_bit(expr.minutes, f.tm_min) &&
         cron_get_bit(expr.hours, f.tm_hour) && cron_get_bit(expr.days_of_month, f.tm_mday) &&
         cron_get_bit(expr.months, f.tm_mon) && cron_get_bit(expr.days_of_week, f.tm_wday);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL
  cron_expr expr;
  memset(&expr, 0, sizeof expr);
  const char* error = nullptr;
  cron_parse_expr(text.c_str(), &expr, &error);
  if (error) {
    _require(strlen(error) > 0);
    return 0;
  }
  uint64_t seed = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211ull;
  const time_t starts[] = {0, 1767225599 /* 2025-12-31 23:59:59 */, 951868799 /* 2000-02-29 */,
                           -86401, static_cast<time_t>(seed % 8000000000ull)};
  for (time_t start : starts) {
    const time_t next = cron_next(&expr, start);
    if (next == -1) continue;
    _require(next > start);
    _require(_matches(expr, next));
    for (time_t t = start + 1; t < next && t <= start + 3600; ++t) _require(!_matches(expr, t));
  }
  return 0;
}
