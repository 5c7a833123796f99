// date_buf with any format and any time, in a few kinds of time zone.
#include <fuzzer/FuzzedDataProvider.h>

#include <stdlib.h>

#include <ctime>
#include <string>

#include "common/date.h"
#include "fuzz_support.h"

// Formats one time, chosen from ranges of differing width, in one of five time zones, then asks
// for a zone name with a chosen daylight flag. The zone outlives the input: it sits in the
// environment and in a static index, so it is set again only when the choice differs from the last
// one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset();
  FuzzedDataProvider in(data, size);
  static const char* const zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "<+0545>-5:45",
                                      "CET-1CEST,M3.5.0,M10.5.0/3",
                                      "<-0330>3:30<-0230>,M3.2.0,M11.1.0"};
  static int zone_set = -1;
  const int zone = in.ConsumeIntegralInRange(0, 4);
  if (zone != zone_set) {  // tzset reads the zone again only when it changed
    ::setenv("TZ", zones[zone], 1);
    ::tzset();
    zone_set = zone;
  }
  std::optional<std::time_t> t;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: break;  // now
    case 1: t = in.ConsumeIntegral<std::int64_t>(); break;
    // About 34,800 years either side of 1970, while the next range ends in 2106.
    case 2: t = in.ConsumeIntegralInRange<std::int64_t>(-(1LL << 40), 1LL << 40); break;
    default: t = in.ConsumeIntegralInRange<std::int64_t>(0, 1LL << 32); break;
  }
  std::optional<std::string> format;
  if (in.ConsumeBool()) format = in.ConsumeRemainingBytesAsString();
  const std::string out = talvern::date_buf(format, t);
  // Only the default format must print something; a given one may be empty.
  if (!format) FUZZ_CHECK(!out.empty());
  std::tm tm{};
  tm.tm_isdst = in.ConsumeIntegralInRange(-1, 1);
  FUZZ_CHECK(talvern::get_tz_name(tm).size() <= 31);
  return 0;
}
