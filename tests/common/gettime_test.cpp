#include "common/gettime.h"

#include <cstdlib>
#include <ctime>

#include "support/test_env.h"

namespace {

using namespace talvern;

class GettimeTest : public talvern_test::TalvernTest {
 protected:
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
    TalvernTest::TearDown();
  }
};

void zone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

TEST_F(GettimeTest, GivesTimeAndCachedOffset) {
  zone("CET-1");
  TimeInfo ti;
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(GetTimeInfo(ti), 0);
  EXPECT_GE(ti.time, before);
  // time() reads a clock that may lag gettimeofday() by a tick.
  EXPECT_LE(ti.time, std::time(nullptr) + 1);
  EXPECT_GE(ti.usec, 0);
  EXPECT_LT(ti.usec, 1000000);
  EXPECT_EQ(ti.tz_minuteswest, -60);

  // The offset is computed at most once an hour.
  zone("<-0930>9:30");
  ASSERT_EQ(GetTimeInfo(ti), 0);
  EXPECT_EQ(ti.tz_minuteswest, -60);
  gettime_reset_state();
  ASSERT_EQ(GetTimeInfo(ti), 0);
  EXPECT_EQ(ti.tz_minuteswest, 570);

  zone("<+1345>-13:45");  // across the date line: the day differs from UTC's
  gettime_reset_state();
  ASSERT_EQ(GetTimeInfo(ti), 0);
  EXPECT_EQ(ti.tz_minuteswest, -825);
}

}  // namespace
