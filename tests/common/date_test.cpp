/*
 * Checks date formatting by switching the process's time zone through TZ and comparing the results
 * with fixed strings. Each table row sets its zone, then gives the same format and time to
 * date_buf() and date(), which must return the same text. The fixture saves TZ before a test and
 * puts it back afterwards, because the environment is shared by the whole process.
 */
#include "common/date.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/test_env.h"

namespace {

using namespace talvern;

class DateTest : public talvern_test::TalvernTest {
 protected:
  void SetUp() override {
    TalvernTest::SetUp();
    const char* tz = std::getenv("TZ");
    // The copy is needed because a later setenv() may invalidate the pointer from getenv().
    // nullopt keeps an unset TZ apart from an empty one, so TearDown() can unset it again.
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (old_tz_)
      ::setenv("TZ", old_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    TalvernTest::TearDown();
  }
  // localtime_r() is not required to reread TZ, so without tzset() a row could be formatted in the
  // previous row's zone.
  static void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> old_tz_;
};

// Takes the calendar month and full year: utc(2026, 7, 1) stores tm_mon 6 and tm_year 126.
// timegm() ignores TZ, so the result is the same whichever zone is set.
std::time_t utc(int year, int mon, int day, int hour = 0, int min = 0, int sec = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return ::timegm(&tm);
}

// POSIX offsets count westward, so EST5 is -0500 and CET-1 is +0100.
constexpr const char* k_eastern = "EST5EDT,M3.2.0,M11.1.0";
// A southern zone whose summer time is only half an hour ahead.
constexpr const char* k_half_hour_dst = "LHST-10:30LHDT-11,M10.1.0,M4.1.0";

TEST_F(DateTest, FormatsInTheZoneOfTheFormattedTime) {
  struct Case {
    const char* tz;
    std::optional<std::string_view> fmt;
    std::time_t t;
    std::string out;
  };
  // %j counts from zero, so 31 December of leap year 2024 is 365. The largest int tm_year,
  // 2147483647, means year 2147485547; one second later the conversion fails and INVALID is
  // expected.
  const Case cases[] = {
      {"UTC", std::nullopt, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {"CET-1", std::nullopt, utc(2025, 12, 31, 23), "Thu, 01 Jan 2026 00:00:00 +0100"},
      {k_eastern, std::nullopt, utc(2026, 1, 15, 12), "Thu, 15 Jan 2026 07:00:00 -0500"},
      {k_eastern, std::nullopt, utc(2026, 7, 1, 12), "Wed, 01 Jul 2026 08:00:00 -0400"},
      {k_eastern, "%Z %Z", utc(2026, 7, 1), "EDT EDT"},
      {k_eastern, "%Z", utc(2026, 1, 1, 12), "EST"},
      {k_half_hour_dst, "%H:%M %O", utc(2026, 1, 15), "11:00 +1100"},
      {k_half_hour_dst, "%H:%M %O", utc(2026, 7, 15), "10:30 +1030"},
      {"<+0545>-5:45", "%O", utc(2026, 3, 1), "+0545"},
      {"NST3:30", "%O", utc(2026, 3, 1), "-0330"},
      {"UTC", "%a %b %d %H %m %M %S %w %X %y %j", utc(2026, 12, 4, 9, 5, 7),
       "Fri Dec 04 09 12 05 07 5 09:05:07 26 337"},
      {"UTC", "%x", utc(2026, 12, 4), "Dec  4 2026"},
      {"UTC", "%x|%y", utc(2005, 11, 30), "Nov 30 2005|05"},
      {"UTC", "%j", utc(2026, 1, 1), "000"},
      {"UTC", "%j", utc(2024, 12, 31), "365"},
      {"UTC", "[%Y]", utc(999, 6, 1), "[ 999]"},
      {"UTC", "%q%%100%%", 0, "q%100%"},
      {"UTC", "ab%", 0, "ab"},
      {"UTC", "", 0, ""},
      {"UTC", "%Y", -1, "1969"},  // with a format, -1 is a time like any other
      {"UTC", std::nullopt, -1, "INVALID"},
      // Past the end of a 32-bit time_t (2038-01-19 03:14:07).
      {"UTC", std::nullopt, 2147483648, "Tue, 19 Jan 2038 03:14:08 +0000"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", std::nullopt, utc(2100, 7, 1, 12),
       "Thu, 01 Jul 2100 14:00:00 +0200"},
      // The last second whose year the system still breaks down: the year
      // (beyond 2^31) is no int.
      {"UTC", "%Y|%y|%x|%X", 67768036191676799, "2147485547|47|Dec 31 2147485547|23:59:59"},
      {"UTC", "%Y", 67768036191676800, "INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tz << " " << c.fmt.value_or("(default)") << " " << c.t);
    zone(c.tz);
    EXPECT_EQ(date_buf(c.fmt, c.t), c.out);
    EXPECT_EQ(date(c.fmt, c.t), c.out);
  }
}

TEST_F(DateTest, NowUsesTheDefaultFormat) {
  zone("UTC");
  const std::time_t before = std::time(nullptr);
  const std::string now = date();
  const std::time_t after = std::time(nullptr);
  // time() reads a clock that may lag gettimeofday() by a tick, so just
  // after a second begins the date may be one second past `after`.
  bool seen = false;
  // The clock may tick between the calls, so a match with any second in the range passes.
  for (std::time_t t = before; t <= after + 1; ++t) seen = seen || now == date_buf(std::nullopt, t);
  EXPECT_TRUE(seen) << now;
}

TEST_F(DateTest, TzNameFromTheBrokenDownTime) {
  zone(k_eastern);
  // Midnight UTC is 20:00 on 30 June in this zone, still summer time, hence EDT.
  const std::time_t t = utc(2026, 7, 1);
  std::tm tm{};
  ASSERT_NE(::localtime_r(&t, &tm), nullptr);
  EXPECT_EQ(get_tz_name(tm), "EDT");
}

}  // namespace
