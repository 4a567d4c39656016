// Cron expressions with a seconds field: parsing into bit sets and finding
// the next matching time. Every time is whole seconds since 1970-01-01 and is
// read in UTC; nothing here looks at the time zone (no mktime, no TZ).
//
//   cron_expr expr{};                       // zero-filled: parsing only sets bits
//   const char* error = nullptr;
//   cron_parse_expr("0 */5 * * * MON-FRI", &expr, &error);
//   if (error) zv_log(2, 0, "cron_error '%s'", error);
//   time_t next = cron_next(&expr, time(nullptr));   // -1: none within the limit
//
// Fields, in order: seconds 0-59, minutes 0-59, hours 0-23, day of month
// 1-31 ("?" means "*"), month 1-12 or JAN-DEC, day of week 0-7 or SUN-SAT
// (7 is Sunday too; "?" means "*"). Each field is a comma-separated list of
// "*", a number, "a-b", or either of those (or a number, meaning number to
// the maximum) followed by "/step". Numbers are C integer literals (010 is
// eight, 0x10 sixteen). No shared state: every function is reentrant.
#ifndef BRIVEX_POLLED_CCRONEXPR_H
#define BRIVEX_POLLED_CCRONEXPR_H

#include <cstdint>
#include <ctime>

// Six bit sets; bit n of a set is bit n % 8 of byte n / 8.
struct cron_expr {
  uint8_t seconds[8];        // 0-59
  uint8_t minutes[8];        // 0-59
  uint8_t hours[3];          // 0-23
  uint8_t days_of_week[1];   // 0-6, Sunday = 0
  uint8_t days_of_month[4];  // 1-31
  uint8_t months[2];         // 0-11, January = 0
};
static_assert(sizeof(cron_expr) == 26, "cron_expr is 26 bytes");

// Parses expression into target, which the caller provides zero-filled
// (parsing only sets bits; after an error some bits may be set). On return
// *error is null on success, else a constant message that must not be freed:
// "Invalid NULL expression" (also for a null target), "Invalid number of
// fields, expression must consist of 6 fields", "Comma split error",
// "Specified range requires two fields", "Incrementer must have two fields",
// "Incrementer may not be zero", "Unsigned integer parse error N" (N 1 a
// single number, 2 a range start, 3 a range end, 4 a step), "Specified range
// exceeds maximum", "Specified range is less than minimum", "Specified range
// start exceeds range end". The first error ends parsing. error may be null.
void cron_parse_expr(const char* expression, cron_expr* target, const char** error);

// The earliest time strictly after start that the expression matches, or -1:
// a null expression, a start outside what calendar fields can hold, no day
// matching both the day-of-month and the day-of-week sets within 366 days of
// a candidate, or a candidate more than 4 years after the year of start (an
// expression that never matches, such as 31 February, ends so).
time_t cron_next(const cron_expr* expr, time_t start);

// Set, clear and test bit index of the bit set rbyte.
void cron_set_bit(uint8_t* rbyte, int index);
void cron_del_bit(uint8_t* rbyte, int index);
bool cron_get_bit(const uint8_t* rbyte, int index);

// UTC calendar fields of seconds in *out (tm_isdst 0, tm_gmtoff 0, tm_zone
// "UTC"); out, or null when the year does not fit tm_year.
struct tm* cron_time(const time_t* seconds, struct tm* out);

// Seconds of the UTC calendar fields in *fields, which it normalises in place
// (out of range fields carry: day 32 of January is 1 February, second -1 is
// the last second of the day before); tm_isdst and any time zone are ignored.
// -1 when the result does not fit time_t or tm_year (fields then unchanged).
time_t cron_mktime(struct tm* fields);

#endif  // BRIVEX_POLLED_CCRONEXPR_H
