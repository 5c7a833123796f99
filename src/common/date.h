// Time formatting with its own conversions: English names, no locale.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/limits.h"  // 64-bit time_t

namespace talvern {

inline constexpr std::string_view k_date_default_format = "%a, %d %b %Y %H:%M:%S %O";

// `t` (now when none) formatted with `format` (the default format when none).
// No format and t == -1 give "INVALID".
std::string date_buf(std::optional<std::string_view> format, std::optional<std::time_t> t);
// The same; kept as a separate name for the package's callers.
std::string date(std::optional<std::string_view> format = std::nullopt,
                 std::optional<std::time_t> t = std::nullopt);

// The zone name that strftime's %Z gives for `tm`, at most 31 characters.
std::string get_tz_name(const std::tm& tm);

}  // namespace talvern
