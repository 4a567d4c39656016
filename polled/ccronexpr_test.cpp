#include "polled/ccronexpr.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

namespace {

// "YYYY-MM-DD HH:MM:SS" in UTC, through the C library (not the code tested).
time_t _utc(const char* text) {
  struct tm fields {};
  long long year = 0;
  if (sscanf(text, "%lld-%d-%d %d:%d:%d", &year, &fields.tm_mon, &fields.tm_mday, &fields.tm_hour,
             &fields.tm_min, &fields.tm_sec) != 6) {
    ADD_FAILURE() << "bad time " << text;
    return 0;
  }
  fields.tm_year = static_cast<int>(year - 1900);
  fields.tm_mon -= 1;
  return timegm(&fields);
}

std::string _text(time_t t) {
  if (t == -1) return "none";
  struct tm fields {};
  if (!gmtime_r(&t, &fields)) return "out of range";
  char text[64];
  snprintf(text, sizeof text, "%lld-%02d-%02d %02d:%02d:%02d", fields.tm_year + 1900LL,
           fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

const char* _parse(const char* expression, cron_expr* expr) {
  *expr = cron_expr{};
  const char* error = "not set";
  cron_parse_expr(expression, expr, &error);
  return error;
}

// The largest year calendar fields hold (tm_year is an int).
const std::string kLastYear = std::to_string(INT_MAX + 1900LL);

struct NextCase {
  const char* expression;
  std::string from;
  std::string want;  // "none": -1
};

const NextCase kNextCases[] = {
    {"0 * * * * *", "2026-03-10 12:00:00", "2026-03-10 12:01:00"},  // start itself matches
    {"0 * * * * *", "2026-03-10 12:00:30", "2026-03-10 12:01:00"},
    {"59 * * * * *", "2026-03-10 12:00:59", "2026-03-10 12:01:59"},
    {"0/15 * * * * *", "2026-03-10 12:00:00", "2026-03-10 12:00:15"},
    {"0/15 * * * * *", "2026-03-10 12:00:44", "2026-03-10 12:00:45"},
    {"0/15 * * * * *", "2026-03-10 12:00:45", "2026-03-10 12:01:00"},
    {"5/15 * * * * *", "2026-03-10 12:00:00", "2026-03-10 12:00:05"},
    {"5/15 * * * * *", "2026-03-10 12:00:35", "2026-03-10 12:00:50"},
    {"5/15 * * * * *", "2026-03-10 12:00:50", "2026-03-10 12:01:05"},
    {"0/10 * * * * *", "2026-03-10 23:59:50", "2026-03-11 00:00:00"},  // carries into the day
    {"*/7 * * * * *", "2026-03-10 12:00:56", "2026-03-10 12:01:00"},   // 56 is the last step
    // Steps within a range, and steps that run past the end of the range.
    {"0 10-50/15 * * * *", "2026-03-10 12:00:00", "2026-03-10 12:10:00"},
    {"0 10-50/15 * * * *", "2026-03-10 12:40:00", "2026-03-10 13:10:00"},  // 55 is past 50
    {"0 0 22/3 * * *", "2026-03-10 22:00:00", "2026-03-11 22:00:00"},      // 22 only
    {"0 0 1-23/11 * * *", "2026-03-10 12:00:00", "2026-03-10 23:00:00"},   // 1, 12, 23
    {"0 0 0 */10 * *", "2026-03-21 00:00:00", "2026-03-31 00:00:00"},      // 1, 11, 21, 31
    {"0 0 0 */10 * *", "2026-04-21 00:00:00", "2026-05-01 00:00:00"},      // April has no 31st
    {"0 0 0 * 2/5 *", "2026-03-10 00:00:00", "2026-07-01 00:00:00"},  // February, July, December
    // Week days by name and number; 7 and 0 are both Sunday (1 March 2026 is a Sunday).
    {"0 0 12 * * MON-FRI", "2026-03-06 12:00:00", "2026-03-09 12:00:00"},  // Friday to Monday
    {"0 0 12 ? * 1-5", "2026-03-06 12:00:00", "2026-03-09 12:00:00"},
    {"0 0 0 * * 7", "2026-03-02 00:00:00", "2026-03-08 00:00:00"},
    {"0 0 0 * * 0", "2026-03-02 00:00:00", "2026-03-08 00:00:00"},
    {"0 0 0 * * sat,SUN", "2026-03-02 00:00:00", "2026-03-07 00:00:00"},
    {"0 0 0 * * FRI-7", "2026-03-07 00:00:01", "2026-03-08 00:00:00"},
    // Day of month and day of week must both match.
    {"0 0 0 13 * FRI", "2026-01-01 00:00:00", "2026-02-13 00:00:00"},
    {"0 0 0 13 * FRI", "2026-02-13 00:00:00", "2026-03-13 00:00:00"},
    {"0 0 0 13 * FRI", "2026-03-13 00:00:00", "2026-11-13 00:00:00"},
    {"0 0 0 1 * MON", "2026-01-01 00:00:00", "2026-06-01 00:00:00"},
    // The day search looks 366 days ahead: no 31st falls on a Wednesday
    // between 1 January 2026 and 2 January 2027 (the next is 31 March 2027).
    {"0 0 0 31 * WED", "2026-01-01 00:00:00", "none"},
    {"0 0 0 31 * WED", "2026-04-01 00:00:00", "2027-03-31 00:00:00"},
    // Month names, month ends, impossible days.
    {"0 0 0 1 jan,jul *", "2026-01-01 00:00:00", "2026-07-01 00:00:00"},
    {"0 0 0 1 jan,jul *", "2026-07-01 00:00:00", "2027-01-01 00:00:00"},
    {"0 0 0 31 * *", "2026-04-01 00:00:00", "2026-05-31 00:00:00"},
    {"0 0 0 30 * *", "2026-02-01 00:00:00", "2026-03-30 00:00:00"},
    {"0 0 0 31 2 *", "2026-01-01 00:00:00", "none"},
    {"0 0 0 30 2 *", "2026-01-01 00:00:00", "none"},
    {"59 59 23 31 12 *", "2026-12-31 23:59:59", "2027-12-31 23:59:59"},
    {"* * * * * *", "2026-12-31 23:59:59", "2027-01-01 00:00:00"},
    // Leap years: 29 February within four years of the start only; 2100 is no leap year.
    {"0 0 0 29 2 *", "2026-01-01 00:00:00", "2028-02-29 00:00:00"},
    {"0 0 0 29 2 *", "2028-02-29 00:00:00", "2032-02-29 00:00:00"},
    {"0 0 0 29 2 *", "2000-01-01 00:00:00", "2000-02-29 00:00:00"},
    {"0 0 0 29 2 *", "2096-03-01 00:00:00", "none"},  // 2104 is 8 years on
    {"0 0 0 28 2 *", "2100-02-28 00:00:00", "2101-02-28 00:00:00"},
    {"0 0 0 1 3 *", "2100-02-28 00:00:00", "2100-03-01 00:00:00"},
    // Numbers as C literals.
    {"010 * * * * *", "2026-03-10 12:00:00", "2026-03-10 12:00:08"},
    {"0x10 * * * * *", "2026-03-10 12:00:00", "2026-03-10 12:00:16"},
    // Before 1970, and the edges of what calendar fields hold.
    {"0 0 0 1 1 *", "1969-06-01 00:00:00", "1970-01-01 00:00:00"},
    {"0 0 0 * * *", "1900-02-28 12:00:00", "1900-03-01 00:00:00"},  // 1900 is no leap year
    {"* * * * * *", kLastYear + "-12-31 23:59:58", kLastYear + "-12-31 23:59:59"},
    {"* * * * * *", kLastYear + "-12-31 23:59:59", "none"},
    {"0 0 0 1 1 *", kLastYear + "-06-01 00:00:00", "none"},
};

// Runs every row of the table; the same answers must come in every zone.
void _run_next_table() {
  for (const NextCase& c : kNextCases) {
    SCOPED_TRACE(std::string(c.expression) + " from " + c.from);
    cron_expr expr;
    const char* error = _parse(c.expression, &expr);
    ASSERT_EQ(error, nullptr) << error;
    const time_t got = cron_next(&expr, _utc(c.from.c_str()));
    EXPECT_EQ(_text(got), c.want);
  }
}

TEST(CronNext, TableInEveryTimeZone) {
  // UTC, zones with daylight saving on either side of the year, and zones
  // with half-hour and 45-minute offsets: written as POSIX rules so that
  // no zone database is needed.
  const char* const zones[] = {
      "UTC0",
      "EST5EDT,M3.2.0,M11.1.0",
      "IST-5:30",
      "NZST-12NZDT,M9.5.0,M4.1.0/3",
      "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
  };
  const char* saved = getenv("TZ");
  const std::string old = saved ? saved : "";
  const time_t noon = _utc("2026-07-01 12:00:00");
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    struct tm local {};
    localtime_r(&noon, &local);
    if (std::string(zone) != "UTC0") {
      EXPECT_NE(local.tm_hour * 60 + local.tm_min, 12 * 60) << "the zone is not in force";
    }
    _run_next_table();
  }
  if (saved)
    setenv("TZ", old.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(CronNext, ResultIsStrictlyLaterAndNullOrOutOfRangeIsNone) {
  cron_expr expr;
  ASSERT_EQ(_parse("* * * * * *", &expr), nullptr);
  EXPECT_EQ(cron_next(nullptr, 0), -1);
  EXPECT_EQ(cron_next(&expr, 0), 1);
  EXPECT_EQ(cron_next(&expr, -1), 0);
  EXPECT_EQ(cron_next(&expr, std::numeric_limits<time_t>::max()), -1);
  EXPECT_EQ(cron_next(&expr, std::numeric_limits<time_t>::min()), -1);
  const cron_expr empty{};  // nothing set: nothing matches
  EXPECT_EQ(cron_next(&empty, 0), -1);
}

TEST(CronParse, ErrorsAndTheirMessages) {
  const std::string long_expression = "0 * * * * " + std::string(245, ' ') + "*";  // 256
  const std::string longest = "0 * * * * " + std::string(244, ' ') + "*";          // 255
  const struct {
    const char* expression;
    const char* want;  // nullptr: parses
  } cases[] = {
      {nullptr, "Invalid NULL expression"},
      {"", "Invalid number of fields, expression must consist of 6 fields"},
      {"0 * * * *", "Invalid number of fields, expression must consist of 6 fields"},
      {"0 * * * * * *", "Invalid number of fields, expression must consist of 6 fields"},
      {long_expression.c_str(), "Invalid number of fields, expression must consist of 6 fields"},
      {longest.c_str(), nullptr},
      {"  0\t0  12 * *   * ", nullptr},  // runs of blanks, tabs between fields
      {"0 0 1\n2 * * *", nullptr},       // white space inside a field is dropped
      {"60 * * * * *", "Specified range exceeds maximum"},
      {"0 60 * * * *", "Specified range exceeds maximum"},
      {"0 0 24 * * *", "Specified range exceeds maximum"},
      {"0 0 0 32 * *", "Specified range exceeds maximum"},
      {"0 0 0 * 13 *", "Specified range exceeds maximum"},
      {"0 0 0 * * 8", "Specified range exceeds maximum"},
      {"60/5 * * * * *", "Specified range exceeds maximum"},
      {"0-60 * * * * *", "Specified range exceeds maximum"},
      {"0 0 0 0 * *", "Specified range is less than minimum"},
      {"0 0 0 * 0 *", "Specified range is less than minimum"},
      {"0 0 0 0-5 * *", "Specified range is less than minimum"},
      {"*/0 * * * * *", "Incrementer may not be zero"},
      {"5-1 * * * * *", "Specified range start exceeds range end"},
      {"0 0 0 * JUL-jan *", "Specified range start exceeds range end"},
      {"0 0 0 * * FRI-MON", "Specified range start exceeds range end"},
      {"08 * * * * *", "Unsigned integer parse error 1"},
      {"x * * * * *", "Unsigned integer parse error 1"},
      {"2147483648 * * * * *", "Unsigned integer parse error 1"},
      {"99999999999999999999 * * * * *", "Unsigned integer parse error 1"},
      {"0x * * * * *", "Unsigned integer parse error 1"},
      {"** * * * * *", "Unsigned integer parse error 1"},
      {"0 0 0 * ? *", "Unsigned integer parse error 1"},       // "?" only for the day fields
      {"0 0 0 * * MONDAY", "Unsigned integer parse error 1"},  // "1DAY"
      {"08-9 * * * * *", "Unsigned integer parse error 2"},
      {"1-08 * * * * *", "Unsigned integer parse error 3"},
      {"*/08 * * * * *", "Unsigned integer parse error 4"},
      {"*/x * * * * *", "Unsigned integer parse error 4"},
      {"1-2-3 * * * * *", "Specified range requires two fields"},
      {"5- * * * * *", "Specified range requires two fields"},
      {"-1 * * * * *", "Specified range requires two fields"},
      {"1/2/3 * * * * *", "Incrementer must have two fields"},
      {"/5 * * * * *", "Incrementer must have two fields"},
      {"5/ * * * * *", "Incrementer must have two fields"},
      {", * * * * *", "Comma split error"},
      {"1,,2 * * * * *", nullptr},  // empty items are skipped
      // The first error ends parsing, fields taken in the order seconds,
      // minutes, hours, day of week, day of month, month.
      {"x 60 * * * *", "Unsigned integer parse error 1"},
      {"0 0 0 0 * 8", "Specified range exceeds maximum"},        // day of week before day of month
      {"0 0 0 0 13 *", "Specified range is less than minimum"},  // day of month before month
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression ? c.expression : "(null)");
    cron_expr expr;
    const char* got = _parse(c.expression, &expr);
    if (c.want) {
      EXPECT_STREQ(got, c.want);
    } else {
      EXPECT_EQ(got, nullptr) << got;
    }
  }
  cron_expr expr{};
  cron_parse_expr("60 * * * * *", &expr, nullptr);  // the message may be dropped
  const char* error = nullptr;
  cron_parse_expr("* * * * * *", nullptr, &error);
  EXPECT_STREQ(error, "Invalid NULL expression");
}

TEST(CronParse, BitSets) {
  cron_expr a;
  cron_expr b;
  ASSERT_EQ(_parse("0 0 12 * * MON-FRI", &a), nullptr);
  ASSERT_EQ(_parse("0 0 12 ? * 1-5", &b), nullptr);
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(a.days_of_week[0], 0x3E);
  EXPECT_EQ(a.hours[1], 0x10);  // bit 12
  for (int day = 1; day <= 31; ++day) EXPECT_TRUE(cron_get_bit(a.days_of_month, day)) << day;
  EXPECT_FALSE(cron_get_bit(a.days_of_month, 0));
  EXPECT_EQ(a.months[0], 0xFF);
  EXPECT_EQ(a.months[1], 0x0F);  // months 0..11

  ASSERT_EQ(_parse("0 0 0 * * 7", &a), nullptr);
  EXPECT_EQ(a.days_of_week[0], 0x01);  // 7 moved to Sunday
  ASSERT_EQ(_parse("0 0 0 * * *", &a), nullptr);
  EXPECT_EQ(a.days_of_week[0], 0x7F);
  ASSERT_EQ(_parse("0 0 0 1 jan,jul *", &a), nullptr);
  EXPECT_EQ(a.months[0], 0x41);  // January 0, July 6
  EXPECT_EQ(a.months[1], 0x00);
  ASSERT_EQ(_parse("0 0 0 1 DEC *", &a), nullptr);
  EXPECT_EQ(a.months[1], 0x08);  // December 11

  ASSERT_EQ(_parse("0/15 * * * * *", &a), nullptr);
  EXPECT_EQ(a.seconds[0], 0x01);
  EXPECT_EQ(a.seconds[1], 0x80);  // 15
  EXPECT_EQ(a.seconds[3], 0x40);  // 30
  EXPECT_EQ(a.seconds[5], 0x20);  // 45
  for (int s = 0; s < 60; ++s) EXPECT_EQ(cron_get_bit(a.seconds, s), s % 15 == 0) << s;
  ASSERT_EQ(_parse("5/15 * * * * *", &a), nullptr);
  for (int s = 0; s < 60; ++s) EXPECT_EQ(cron_get_bit(a.seconds, s), s % 15 == 5) << s;
  ASSERT_EQ(_parse("* * * * * *", &a), nullptr);
  for (int s = 0; s < 64; ++s) EXPECT_EQ(cron_get_bit(a.minutes, s), s < 60) << s;

  uint8_t bits[2] = {0, 0};
  cron_set_bit(bits, 9);
  EXPECT_EQ(bits[1], 0x02);
  EXPECT_TRUE(cron_get_bit(bits, 9));
  cron_del_bit(bits, 9);
  EXPECT_EQ(bits[1], 0x00);
}

TEST(CronCalendar, AgreesWithTheCLibraryInUtc) {
  const time_t samples[] = {0,
                            -1,
                            86399,
                            951782400 /* 2000-02-29 */,
                            4107542399 /* 2100-02-28 23:59:59 */,
                            -2208988800 /* 1900 */,
                            253402300799 /* 9999-12-31 */,
                            1767225600};
  for (time_t t : samples) {
    SCOPED_TRACE(t);
    struct tm want {};
    struct tm got {};
    ASSERT_NE(gmtime_r(&t, &want), nullptr);
    ASSERT_EQ(cron_time(&t, &got), &got);
    EXPECT_EQ(got.tm_year, want.tm_year);
    EXPECT_EQ(got.tm_mon, want.tm_mon);
    EXPECT_EQ(got.tm_mday, want.tm_mday);
    EXPECT_EQ(got.tm_hour, want.tm_hour);
    EXPECT_EQ(got.tm_min, want.tm_min);
    EXPECT_EQ(got.tm_sec, want.tm_sec);
    EXPECT_EQ(got.tm_wday, want.tm_wday);
    EXPECT_EQ(got.tm_yday, want.tm_yday);
    EXPECT_EQ(cron_mktime(&got), t);
  }
  // Fields out of range carry, as timegm does.
  const struct {
    int year, month, day, hour, minute, second;
    const char* want;
  } carry[] = {
      {2026, 0, 32, 0, 0, 0, "2026-02-01 00:00:00"},
      {2026, 1, 29, 0, 0, 0, "2026-03-01 00:00:00"},
      {2028, 1, 29, 0, 0, 0, "2028-02-29 00:00:00"},
      {2026, 12, 1, 0, 0, 0, "2027-01-01 00:00:00"},
      {2026, -1, 1, 0, 0, 0, "2025-12-01 00:00:00"},
      {2026, 0, 1, 0, 0, -1, "2025-12-31 23:59:59"},
      {2026, 0, 1, 24, 60, 60, "2026-01-02 01:01:00"},
      {2026, 0, 0, 0, 0, 0, "2025-12-31 00:00:00"},
  };
  for (const auto& c : carry) {
    SCOPED_TRACE(c.want);
    struct tm fields {};
    fields.tm_year = c.year - 1900;
    fields.tm_mon = c.month;
    fields.tm_mday = c.day;
    fields.tm_hour = c.hour;
    fields.tm_min = c.minute;
    fields.tm_sec = c.second;
    fields.tm_isdst = 1;  // ignored
    struct tm copy = fields;
    const time_t t = cron_mktime(&fields);
    EXPECT_EQ(_text(t), c.want);
    copy.tm_isdst = 0;
    EXPECT_EQ(t, timegm(&copy));
    EXPECT_EQ(fields.tm_isdst, 0);
    EXPECT_EQ(_text(cron_mktime(&fields)), c.want);  // normalised in place
  }
  struct tm beyond {};
  beyond.tm_year = INT_MAX;
  beyond.tm_mon = 12;  // one past the largest year
  beyond.tm_mday = 1;
  EXPECT_EQ(cron_mktime(&beyond), -1);
  EXPECT_EQ(beyond.tm_mon, 12);  // unchanged
  const time_t too_far = std::numeric_limits<time_t>::max();
  struct tm out {};
  EXPECT_EQ(cron_time(&too_far, &out), nullptr);
}

}  // namespace
