// The texts the drivers read and write: the mysql DSN and server date-times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "sql/drivers/drivers.hpp"
#include "sql/drivers/mysql_dsn.hpp"

namespace lumio::sql::drivers {
namespace {

// The user, password and database contain characters that are delimiters in a URL, so they survive
// only if formatting escapes them and parsing undoes it.
TEST(MysqlDsn, RoundTripsHostileParts) {
  MysqlConfig c;
  c.address = "[::1]:3307";
  c.user = "us:er@x";
  c.password = "p@ss:w/rd%#?&=+ ";
  c.database = "shop/db?";
  // The timeout and local_time differ from the parser's defaults of 10 seconds and true; an option
  // dropped on the way would therefore be noticed.
  c.dial_timeout = std::chrono::milliseconds(1500);
  c.local_time = false;
  c.charset = "utf8mb4";
  c.variables = {{"sql_mode", "'ANSI,NO_ZERO_DATE'"}, {"wait_timeout", "30"}};
  std::string dsn = format_mysql_dsn(c);
  // Characters such as @ and / would split the DSN in the wrong place if the password were written
  // raw.
  EXPECT_EQ(dsn.find(c.password), std::string::npos);
  auto back = parse_mysql_dsn(dsn);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->address, c.address);
  EXPECT_EQ(back->user, c.user);
  EXPECT_EQ(back->password, c.password);
  EXPECT_EQ(back->database, c.database);
  EXPECT_EQ(back->dial_timeout, c.dial_timeout);
  EXPECT_FALSE(back->local_time);
  EXPECT_EQ(back->charset, "utf8mb4");
  EXPECT_EQ(back->variables, c.variables);
  // The address keeps its brackets through the round trip; only the split removes them, turning
  // "[::1]:3307" into "::1" and 3307.
  auto addr = split_mysql_address(back->address);
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->first, "::1");
  EXPECT_EQ(addr->second, 3307u);
}

TEST(MysqlDsn, DefaultsAndRejections) {
  auto d = parse_mysql_dsn("mysql://root@db.local/");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dial_timeout, std::chrono::seconds(10));
  EXPECT_TRUE(d->local_time);
  EXPECT_EQ(d->password, "");
  // The DSN names no port, so the split must supply 3306.
  EXPECT_EQ(split_mysql_address(d->address)->second, 3306u);

  struct Case {
    const char* dsn;
    const char* message;
  };
  // Each text breaks one part, and the message says which. Port, timeout and loc quote the
  // rejected value, while the percent-encoding error names the password without repeating it.
  for (const Case& c : std::initializer_list<Case>{
           {"root@tcp(h:3306)/db", "mysql: the data source name must start with mysql://"},
           {"mysql://u:p%zz@h/db", "mysql: invalid percent-encoding in the password"},
           {"mysql://u@h:99999/db", "mysql: invalid port \"99999\""},
           {"mysql://u@h/db?timeout=soon", "mysql: invalid timeout \"soon\""},
           {"mysql://u@h/db?loc=Mars", "mysql: unsupported loc \"Mars\""},
           {"mysql://u@:3306/db", "mysql: the address has no host"},
       }) {
    auto r = parse_mysql_dsn(c.dsn);
    ASSERT_FALSE(r) << c.dsn;
    EXPECT_EQ(r.error().message(), c.message) << c.dsn;
  }
}

TEST(DateTimeText, ParsesWhatServersPrint) {
  // Everything after ok has a default, so a rejected text needs only its first two members.
  struct Case {
    const char* text;
    bool ok;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int32_t nanos = 0;
    std::optional<std::int32_t> offset = std::nullopt;
  };
  // A missing offset reads as nullopt, which is distinct from an offset of zero. The sign covers
  // the minutes too: -03:30 is -(10800 + 1800) = -12600 seconds. The fraction .25 becomes
  // 250000000 nanoseconds, and February 29 passes in 2024 but not in 2023.
  for (const Case& c : std::initializer_list<Case>{
           {"2024-05-01", true, 2024, 5, 1, 0, 0, 0, 0, std::nullopt},
           {"2024-05-01 08:30:00.25", true, 2024, 5, 1, 8, 30, 0, 250000000, std::nullopt},
           {"2024-02-29T23:59:59.123456789+08", true, 2024, 2, 29, 23, 59, 59, 123456789, 8 * 3600},
           {"1999-12-31 00:00:00-03:30", true, 1999, 12, 31, 0, 0, 0, 0, -(3 * 3600 + 1800)},
           {"1900-01-01 00:00:00+00:19:32", true, 1900, 1, 1, 0, 0, 0, 0, 19 * 60 + 32},
           {"0000-00-00 00:00:00", false},
           {"2023-02-29", false},
           {"infinity", false},
           {"0044-03-15 BC", false},
           {"2024-05-01 24:00:00", false},
       }) {
    auto t = parse_datetime(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    // A rejected text leaves no value to compare.
    if (!c.ok) continue;
    EXPECT_EQ((std::vector<int>{t->year, t->month, t->day, t->hour, t->minute, t->second}),
              (std::vector<int>{c.year, c.month, c.day, c.hour, c.minute, c.second}))
        << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
  }
}

TEST(DateTimeText, FormatsWallClockInTheValuesOffset) {
  Time t = Time::from_civil(2024, 5, 1, 8, 30, 0, 250'000'000, -(3 * 3600 + 1800));
  EXPECT_EQ(format_datetime(t, true), "2024-05-01 08:30:00.25-03:30");
  // The third argument limits the fraction digits: .25 with one digit gives .2, not .3.
  EXPECT_EQ(format_datetime(t, false, 1), "2024-05-01 08:30:00.2");
  // This instant is one second before the Unix epoch, so negative seconds must still land on the
  // previous day.
  EXPECT_EQ(format_datetime(Time::from_civil(1969, 12, 31, 23, 59, 59, 0, 0), true), "1969-12-31 23:59:59+00:00");
}

}  // namespace
}  // namespace lumio::sql::drivers

namespace lumio::sql {
namespace {

// Wall clocks read in the process's zone, across daylight-saving changes.
TEST(LocalTime, WallClockToInstantAcrossTransitions) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old != nullptr ? old : "";
  // The rule is spelled out in POSIX form, so the test needs no zone database. Standard time is
  // UTC-5; daylight time runs from the second Sunday in March to the first Sunday in November,
  // switching at 02:00.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  struct Case {
    int month, day, hour, minute;
    int want_hour, want_minute, want_offset;
  };
  // On March 10 the clock jumps from 02:00 to 03:00. Reading 02:30 at -5 hours gives 07:30 UTC,
  // which is 03:30 at -4 hours. On November 3, 00:59 lies just before the repeated hour and so has
  // a single reading.
  for (const Case& c : std::initializer_list<Case>{
           {1, 15, 12, 0, 12, 0, -5 * 3600},
           {7, 15, 12, 0, 12, 0, -4 * 3600},
           {3, 10, 2, 30, 3, 30, -4 * 3600},  // skipped by the spring jump: moves forward
           {11, 3, 0, 59, 0, 59, -4 * 3600},
       }) {
    Time t = Time::from_local_civil(2024, c.month, c.day, c.hour, c.minute, 0, 0);
    auto civil = t.civil();
    EXPECT_EQ(t.offset_seconds, c.want_offset) << c.month << "-" << c.day;
    EXPECT_EQ(civil.hour, c.want_hour) << c.month << "-" << c.day;
    EXPECT_EQ(civil.minute, c.want_minute) << c.month << "-" << c.day;
    EXPECT_EQ(t, t.to_local());
  }
  // An unset TZ and an empty one are different settings, so the old pointer decides, not the saved
  // text.
  if (old != nullptr) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  // Makes the C library take up the restored zone for tests that run later in this process.
  tzset();
}

}  // namespace
}  // namespace lumio::sql
