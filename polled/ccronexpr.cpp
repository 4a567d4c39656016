#include "polled/ccronexpr.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char kNullExpression[] = "Invalid NULL expression";
constexpr const char kFieldCount[] =
    "Invalid number of fields, expression must consist of 6 fields";
constexpr const char kCommaSplit[] = "Comma split error";
constexpr const char kRangeFields[] = "Specified range requires two fields";
constexpr const char kStepFields[] = "Incrementer must have two fields";
constexpr const char kStepZero[] = "Incrementer may not be zero";
constexpr const char kNumber1[] = "Unsigned integer parse error 1";
constexpr const char kNumber2[] = "Unsigned integer parse error 2";
constexpr const char kNumber3[] = "Unsigned integer parse error 3";
constexpr const char kNumber4[] = "Unsigned integer parse error 4";
constexpr const char kAboveMaximum[] = "Specified range exceeds maximum";
constexpr const char kBelowMinimum[] = "Specified range is less than minimum";
constexpr const char kStartAfterEnd[] = "Specified range start exceeds range end";

// An expression this long or longer is not split at all.
constexpr size_t kMaxSplitLength = 256;

constexpr int64_t kSecondsPerDay = 86400;

// Tokens of text separated by del (blanks when del is ' '); white space
// inside a token is dropped and empty tokens are skipped.
std::vector<std::string> _split(std::string_view text, char del) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : text) {
    const bool separator = del == ' ' ? (c == ' ' || c == '\t') : c == del;
    if (separator) {
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
    } else if (!isspace(static_cast<unsigned char>(c))) {
      token.push_back(c);
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

// A C integer literal (automatic base) from 0 to INT_MAX with nothing after it.
bool _parse_uint(const std::string& text, unsigned* out) {
  errno = 0;
  char* end = nullptr;
  const long value = strtol(text.c_str(), &end, 0);
  if (errno == ERANGE || end == text.c_str() || *end != '\0' || value < 0 || value > INT_MAX) {
    return false;
  }
  *out = static_cast<unsigned>(value);
  return true;
}

// The bounds of the range part of an item: "*", "a-b" or a number (start and
// end both that number). Null, or the message of the first fault.
const char* _get_range(const std::string& part, unsigned min, unsigned max, unsigned* start,
                       unsigned* end) {
  if (part == "*") {
    *start = min;
    *end = max;
  } else if (part.find('-') != std::string::npos) {
    const std::vector<std::string> bounds = _split(part, '-');
    if (bounds.size() != 2) return kRangeFields;
    if (!_parse_uint(bounds[0], start)) return kNumber2;
    if (!_parse_uint(bounds[1], end)) return kNumber3;
  } else {
    if (!_parse_uint(part, start)) return kNumber1;
    *end = *start;
  }
  return nullptr;
}

const char* _check_range(unsigned start, unsigned end, unsigned min, unsigned max) {
  if (start > max || end > max) return kAboveMaximum;
  if (start < min || end < min) return kBelowMinimum;
  if (start > end) return kStartAfterEnd;
  return nullptr;
}

// Sets in bits every value the comma-separated list field names.
const char* _parse_field(const std::string& field, unsigned min, unsigned max, uint8_t* bits) {
  const std::vector<std::string> items = _split(field, ',');
  if (items.empty()) return kCommaSplit;
  for (const std::string& item : items) {
    unsigned start = 0;
    unsigned end = 0;
    uint64_t step = 1;
    if (item.find('/') != std::string::npos) {
      const std::vector<std::string> parts = _split(item, '/');
      if (parts.size() != 2) return kStepFields;
      if (const char* error = _get_range(parts[0], min, max, &start, &end)) return error;
      if (parts[0].find('-') == std::string::npos) end = max;  // "n/step": n to the maximum
      if (const char* error = _check_range(start, end, min, max)) return error;
      unsigned increment = 0;
      if (!_parse_uint(parts[1], &increment)) return kNumber4;
      if (increment == 0) return kStepZero;
      step = increment;
    } else {
      if (const char* error = _get_range(item, min, max, &start, &end)) return error;
      if (const char* error = _check_range(start, end, min, max)) return error;
    }
    for (uint64_t value = start; value <= end; value += step) {
      cron_set_bit(bits, static_cast<int>(value));
    }
  }
  return nullptr;
}

// Upper-cases text and replaces every occurrence of names[i] by first + i.
std::string _replace_names(const std::string& text, const char* const* names, int count,
                           int first) {
  std::string out;
  for (char c : text) out.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
  for (int i = 0; i < count; ++i) {
    const std::string name = names[i];
    const std::string value = std::to_string(first + i);
    for (size_t at = out.find(name); at != std::string::npos;
         at = out.find(name, at + value.size())) {
      out.replace(at, name.size(), value);
    }
  }
  return out;
}

const char* _parse_all(const char* expression, cron_expr* target) {
  static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  if (!expression || !target) return kNullExpression;
  const std::string_view text(expression);
  std::vector<std::string> fields;
  if (text.size() < kMaxSplitLength) fields = _split(text, ' ');
  if (fields.size() != 6) return kFieldCount;

  if (const char* e = _parse_field(fields[0], 0, 59, target->seconds)) return e;
  if (const char* e = _parse_field(fields[1], 0, 59, target->minutes)) return e;
  if (const char* e = _parse_field(fields[2], 0, 23, target->hours)) return e;

  std::string days = _replace_names(fields[5], kDays, 7, 0);
  if (days == "?") days = "*";
  uint8_t week[1] = {0};  // bits 0..7
  if (const char* e = _parse_field(days, 0, 7, week)) return e;
  if (cron_get_bit(week, 7)) cron_set_bit(week, 0);  // 7 is Sunday too
  for (int day = 0; day < 7; ++day) {
    if (cron_get_bit(week, day)) cron_set_bit(target->days_of_week, day);
  }

  std::string month_days = fields[3];
  if (month_days == "?") month_days = "*";
  if (const char* e = _parse_field(month_days, 1, 31, target->days_of_month)) return e;

  const std::string months = _replace_names(fields[4], kMonths, 12, 1);
  uint8_t year[2] = {0, 0};  // bits 1..12
  if (const char* e = _parse_field(months, 1, 12, year)) return e;
  for (int month = 1; month <= 12; ++month) {
    if (cron_get_bit(year, month)) cron_set_bit(target->months, month - 1);
  }
  return nullptr;
}

int64_t _floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The day of t (days since 1970-01-01, rounded down) and, in *second, the
// second within it; without overflow for any t.
int64_t _split_day(int64_t t, int64_t* second) {
  const int64_t rest = t % kSecondsPerDay;
  *second = rest < 0 ? rest + kSecondsPerDay : rest;
  return t / kSecondsPerDay - (rest < 0 ? 1 : 0);
}

// Days since 1970-01-01 of the proleptic Gregorian date (month 1..12).
int64_t _days_from_civil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = _floor_div(year, 400);
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct Civil {
  int64_t year;
  int month;        // 1..12
  int day;          // 1..31
  int weekday;      // 0..6, Sunday = 0
  int day_of_year;  // 0..365
};

Civil _civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = _floor_div(z, 146097);
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  Civil c;
  c.day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = year_of_era + era * 400 + (c.month <= 2);
  c.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  c.day_of_year = static_cast<int>(days - _days_from_civil(c.year, 1, 1));
  return c;
}

bool _year_fits(int64_t year) { return year - 1900 >= INT_MIN && year - 1900 <= INT_MAX; }

// The first set bit at or after from below limit, or -1.
int _next_bit(const uint8_t* bits, int from, int limit) {
  for (int i = from; i < limit; ++i) {
    if (cron_get_bit(bits, i)) return i;
  }
  return -1;
}

// Whether any day at most 366 days after days (that day included) is in both
// day sets; *found is the first.
bool _next_day(const cron_expr* expr, int64_t days, int64_t* found) {
  for (int ahead = 0; ahead <= 366; ++ahead) {
    const Civil c = _civil_from_days(days + ahead);
    if (cron_get_bit(expr->days_of_month, c.day) && cron_get_bit(expr->days_of_week, c.weekday)) {
      *found = days + ahead;
      return true;
    }
  }
  return false;
}

}  // namespace

void cron_set_bit(uint8_t* rbyte, int index) {
  rbyte[index / 8] = static_cast<uint8_t>(rbyte[index / 8] | (1u << (index % 8)));
}

void cron_del_bit(uint8_t* rbyte, int index) {
  rbyte[index / 8] = static_cast<uint8_t>(rbyte[index / 8] & ~(1u << (index % 8)));
}

bool cron_get_bit(const uint8_t* rbyte, int index) {
  return (rbyte[index / 8] >> (index % 8)) & 1u;
}

void cron_parse_expr(const char* expression, cron_expr* target, const char** error) {
  const char* message = _parse_all(expression, target);
  if (error) *error = message;
}

struct tm* cron_time(const time_t* seconds, struct tm* out) {
  if (!seconds || !out) return nullptr;
  const int64_t t = *seconds;
  int64_t second_of_day = 0;
  const int64_t days = _split_day(t, &second_of_day);
  const Civil c = _civil_from_days(days);
  if (!_year_fits(c.year)) return nullptr;
  *out = tm{};
  out->tm_year = static_cast<int>(c.year - 1900);
  out->tm_mon = c.month - 1;
  out->tm_mday = c.day;
  out->tm_hour = static_cast<int>(second_of_day / 3600);
  out->tm_min = static_cast<int>(second_of_day / 60 % 60);
  out->tm_sec = static_cast<int>(second_of_day % 60);
  out->tm_wday = c.weekday;
  out->tm_yday = c.day_of_year;
  out->tm_isdst = 0;
  out->tm_gmtoff = 0;
  out->tm_zone = "UTC";
  return out;
}

time_t cron_mktime(struct tm* fields) {
  if (!fields) return -1;
  // Every term fits 64 bits for any int fields: |days| < 2^43, seconds < 2^60.
  const int64_t month = fields->tm_mon;
  const int64_t year = int64_t{fields->tm_year} + 1900 + _floor_div(month, 12);
  const int64_t days = _days_from_civil(year, month - _floor_div(month, 12) * 12 + 1, 1) +
                       int64_t{fields->tm_mday} - 1;
  const int64_t seconds = days * kSecondsPerDay + int64_t{fields->tm_hour} * 3600 +
                          int64_t{fields->tm_min} * 60 + fields->tm_sec;
  const time_t result = static_cast<time_t>(seconds);
  struct tm normal;
  if (!cron_time(&result, &normal)) return -1;
  *fields = normal;
  return result;
}

time_t cron_next(const cron_expr* expr, time_t start) {
  if (!expr) return -1;
  struct tm begin;
  if (!cron_time(&start, &begin)) return -1;  // also keeps start + 1 from overflowing
  const int64_t last_year = int64_t{begin.tm_year} + 1900 + 4;
  int64_t t = int64_t{start} + 1;
  for (;;) {
    int64_t second_of_day = 0;
    const int64_t days = _split_day(t, &second_of_day);
    const Civil c = _civil_from_days(days);
    if (c.year > last_year || !_year_fits(c.year)) return -1;

    if (!cron_get_bit(expr->months, c.month - 1)) {
      const int month = _next_bit(expr->months, c.month, 12);  // 0-based: the months after
      t = (month < 0 ? _days_from_civil(c.year + 1, 1, 1)
                     : _days_from_civil(c.year, month + 1, 1)) *
          kSecondsPerDay;
      continue;
    }
    int64_t day = 0;
    if (!_next_day(expr, days, &day)) return -1;
    if (day != days) {
      t = day * kSecondsPerDay;
      continue;  // the month may have changed
    }
    const int hour = static_cast<int>(second_of_day / 3600);
    const int minute = static_cast<int>(second_of_day / 60 % 60);
    const int second = static_cast<int>(second_of_day % 60);
    const int64_t midnight = days * kSecondsPerDay;

    const int next_hour = _next_bit(expr->hours, hour, 24);
    if (next_hour != hour) {
      t = next_hour < 0 ? midnight + kSecondsPerDay : midnight + int64_t{next_hour} * 3600;
      continue;
    }
    const int next_minute = _next_bit(expr->minutes, minute, 60);
    if (next_minute != minute) {
      t = midnight + int64_t{hour} * 3600 + (next_minute < 0 ? 3600 : int64_t{next_minute} * 60);
      continue;
    }
    const int next_second = _next_bit(expr->seconds, second, 60);
    if (next_second != second) {
      t = midnight + int64_t{hour} * 3600 + int64_t{minute} * 60 +
          (next_second < 0 ? 60 : next_second);
      continue;
    }
    return static_cast<time_t>(t);
  }
}
