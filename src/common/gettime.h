// The current time with the local zone's offset from UTC.
#pragma once

#include <ctime>

#include "common/limits.h"  // 64-bit time_t

namespace talvern {

struct TimeInfo {
  std::time_t time = 0;    // seconds since the epoch
  long usec = 0;           // microseconds
  int tz_minuteswest = 0;  // positive west of Greenwich, DST included
};

// 0, or -1 when the time or its conversion is not available. The offset is
// recomputed at most once an hour.
int GetTimeInfo(TimeInfo& ti);

void gettime_reset_state();  // for the test suite

}  // namespace talvern
