#include "common/gettime.h"

#include <sys/time.h>

#include <cstdint>

namespace talvern {

namespace {

struct State {
  std::time_t computed = 0;  // when the offset was last computed
  int minuteswest = 0;
};
State& st() {
  static State s;
  return s;
}

}  // namespace

int GetTimeInfo(TimeInfo& ti) {
  struct timeval tv {};
  if (::gettimeofday(&tv, nullptr) != 0) return -1;
  ti.time = tv.tv_sec;
  ti.usec = static_cast<long>(tv.tv_usec);

  State& s = st();
  // Unsigned, so that a clock set back also triggers a new computation.
  if (static_cast<std::uint64_t>(tv.tv_sec) - static_cast<std::uint64_t>(s.computed) > 3600) {
    std::tm local{};
    std::tm utc{};
    if (!::localtime_r(&tv.tv_sec, &local) || !::gmtime_r(&tv.tv_sec, &utc)) return -1;
    int days = utc.tm_yday - local.tm_yday;
    if (days > 1)
      days = -1;  // UTC is already in the next year
    else if (days < -1)
      days = 1;  // local time is already in the next year
    s.minuteswest = ((days * 24) + utc.tm_hour - local.tm_hour) * 60 + (utc.tm_min - local.tm_min);
    s.computed = tv.tv_sec;
  }
  ti.tz_minuteswest = s.minuteswest;
  return 0;
}

void gettime_reset_state() { st() = State{}; }

}  // namespace talvern
