// A conversion engine of its own: mail headers and log lines need English
// names and a numeric zone offset whatever the locale says.
#include "common/date.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/gettime.h"

namespace talvern {

namespace {

constexpr const char* k_wday[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* k_mon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* name_of(const char* const* table, int count, int i) {
  return i >= 0 && i < count ? table[i] : "???";
}

__attribute__((format(printf, 2, 3))) void put(std::string& out, const char* fmt, ...) {
  char tmp[64];
  std::va_list ap;
  va_start(ap, fmt);
  const int len = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (len > 0) out.append(tmp, std::min(static_cast<std::size_t>(len), sizeof tmp - 1));
}

// Seconds east of UTC of the local time `local` of `when`.
long utc_offset(std::time_t when, const std::tm& local) {
#if TALVERN_HAVE_TM_GMTOFF
  (void)when;
  return local.tm_gmtoff;
#else
  // The two breakdowns of the same second are less than a day apart.
  std::tm utc{};
  if (!::gmtime_r(&when, &utc)) return 0;
  const long days = local.tm_year != utc.tm_year ? (local.tm_year > utc.tm_year ? 1 : -1)
                                                 : local.tm_yday - utc.tm_yday;
  return ((days * 24 + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min) * 60 +
         local.tm_sec - utc.tm_sec;
#endif
}

}  // namespace

std::string date_buf(std::optional<std::string_view> format, std::optional<std::time_t> t) {
  if (!format && t && *t == -1) return "INVALID";
  std::time_t when = 0;
  if (t) {
    when = *t;
  } else {
    TimeInfo ti;
    when = GetTimeInfo(ti) == 0 ? ti.time : std::time(nullptr);
  }
  std::tm tm{};
  // A time that the system cannot break down has no text to give.
  if (!::localtime_r(&when, &tm)) return "INVALID";
  // The offset in force at the formatted time itself, whatever the zone's
  // daylight saving shift or history.
  const long minuteswest = -utc_offset(when, tm) / 60;
  // Widened: a time far enough ahead has a year that no int holds.
  const long long year = tm.tm_year + 1900LL;

  const std::string_view fmt = format.value_or(k_date_default_format);
  std::string out;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    if (++i == fmt.size()) break;
    switch (fmt[i]) {
      case 'a': out += name_of(k_wday, 7, tm.tm_wday); break;
      case 'b': out += name_of(k_mon, 12, tm.tm_mon); break;
      case 'd': put(out, "%02d", tm.tm_mday); break;
      case 'H': put(out, "%02d", tm.tm_hour); break;
      case 'j': put(out, "%03d", tm.tm_yday); break;
      case 'm': put(out, "%02d", tm.tm_mon + 1); break;
      case 'M': put(out, "%02d", tm.tm_min); break;
      case 'S': put(out, "%02d", tm.tm_sec); break;
      case 'w': put(out, "%d", tm.tm_wday); break;
      case 'x': put(out, "%s %2d %4lld", name_of(k_mon, 12, tm.tm_mon), tm.tm_mday, year); break;
      case 'X': put(out, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec); break;
      case 'y': put(out, "%02lld", (year % 100 + 100) % 100); break;
      case 'Y': put(out, "%4lld", year); break;
      case 'Z': out += get_tz_name(tm); break;
      case 'O': {
        const long a = std::labs(minuteswest);
        put(out, "%c%02ld%02ld", minuteswest <= 0 ? '+' : '-', a / 60, a % 60);
        break;
      }
      default: out += fmt[i]; break;
    }
  }
  return out;
}

std::string date(std::optional<std::string_view> format, std::optional<std::time_t> t) {
  return date_buf(format, t);
}

std::string get_tz_name(const std::tm& tm) {
  char buf[256];
  const std::size_t len = std::strftime(buf, sizeof buf, "%Z", &tm);
  return std::string(buf, std::min<std::size_t>(len, 31));
}

}  // namespace talvern
