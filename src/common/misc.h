// The small helpers every module shares: bounded copies of C texts, the
// ASCII character classes, checked decimal parsers and DOS names. The limits
// live in limits.h, descriptors and syncs in fd.h, running commands and
// signals in process.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvern {

// Bounded copies into a buffer of capacity `n` (terminator included): at most
// n-1 characters are kept and the buffer is always terminated. A size of 0 or
// less leaves the buffer alone. str_copy zero-fills the rest of the buffer.
char* str_copy(char* buf, int n, const char* src);
char* str_append(char* buf, int n, const char* src);
char* str_copy2(char* buf, int n, const char* s1, const char* s2);
char* str_copy3(char* buf, int n, const char* s1, const char* s2, const char* s3);
char* str_copy4(char* buf, int n, const char* s1, const char* s2, const char* s3, const char* s4);
char* str_copy5(char* buf, int n, const char* s1, const char* s2, const char* s3, const char* s4,
                const char* s5);
char* strncpy0(char* buf, const char* src, int n);
char* strncat0(char* buf, const char* src, int n);

// Last character of `s` within the first n-1 positions (0 for an empty text
// or n <= 0), and its position (the text's start for n <= 0).
int str_last(const char* s, int n);
char* str_lastp(char* s, int n);

// In place; a null text is returned as null.
char* str_lower(char* s);
char* str_upper(char* s);
// One LF, then one CR, removed from the end.
void strip_crlf(char* s);
// Every trailing is_space character removed.
void strip_space(char* s);
void strip_crlf(std::string& s);
void strip_space(std::string& s);

// The character classes of the package's text formats, ASCII only: the
// C library's versions depend on the locale and take no plain char.
constexpr bool is_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool is_blank(int c) { return c == ' ' || c == '\t'; }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal texts, ASCII letters compared without their case.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// --- decimal numbers ---------------------------------------------------------

// The run of decimal digits at the start of `text`: its value, or none when
// that exceeds `max` (0 <= max). `length` gets the length of the run (0 when
// the text starts with no digit: value 0).
std::optional<std::int64_t> parse_digits(std::string_view text, std::int64_t max,
                                         std::size_t* length = nullptr);

// A text of digits only, from 0 to `max`; none for anything else, the empty
// text included.
std::optional<std::int64_t> parse_decimal(std::string_view text, std::int64_t max);

// A number read as the C library's atol reads it (white space, a sign, the
// digits up to the first other character; 0 when there are none), without
// its overflow: the value clamped into [min, max] (INT64_MIN < min <= 0 <=
// max), and
// whether it lay there.
struct CNumber {
  std::int64_t value;
  bool in_range;
};
CNumber parse_c_number(std::string_view text, std::int64_t min, std::int64_t max);

// Every "/" turned into a backslash, in place.
void str_dosify(std::string& s);

}  // namespace talvern
