/*
 * Fixed-buffer work rests on two primitives: str_copy fills a buffer from its start and str_append
 * adds behind the text already there; the numbered and strn variants chain or reorder calls to
 * them. The trimming helpers follow the same rules for C texts and for std::string. Number reading
 * has one core, parse_digits, which finds the digit run and checks the limit; parse_decimal
 * demands that the run is the whole text, while parse_c_number deals with white space and sign in
 * front of it.
 */
#include "common/misc.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace talvern {

namespace {

std::size_t bounded_len(const char* s, std::size_t max) { return s ? ::strnlen(s, max) : 0; }

}  // namespace

// A null src counts as empty. With n = 4, "abcdef" keeps three characters and a terminator; "a" is
// followed by three zero bytes.
char* str_copy(char* buf, int n, const char* src) {
  if (n <= 0) return buf;
  const auto cap = static_cast<std::size_t>(n);
  const std::size_t len = bounded_len(src, cap - 1);
  std::memcpy(buf, src ? src : "", len);
  std::memset(buf + len, 0, cap - len);
  return buf;
}

char* str_append(char* buf, int n, const char* src) {
  if (n <= 0) return buf;
  const auto cap = static_cast<std::size_t>(n);
  // Terminating first keeps strlen inside the buffer even if the text came in without an end, and
  // bounds `have` by cap - 1, so the subtraction below cannot wrap.
  buf[cap - 1] = '\0';
  const std::size_t have = std::strlen(buf);
  const std::size_t len = bounded_len(src, cap - 1 - have);
  std::memcpy(buf + have, src ? src : "", len);
  buf[have + len] = '\0';
  return buf;
}

char* str_copy2(char* buf, int n, const char* s1, const char* s2) {
  // buf is overwritten before s2 is read, so s2 must not point into it; the longer variants share
  // this rule.
  str_copy(buf, n, s1);
  return str_append(buf, n, s2);
}

char* str_copy3(char* buf, int n, const char* s1, const char* s2, const char* s3) {
  str_copy2(buf, n, s1, s2);
  return str_append(buf, n, s3);
}

char* str_copy4(char* buf, int n, const char* s1, const char* s2, const char* s3, const char* s4) {
  str_copy3(buf, n, s1, s2, s3);
  return str_append(buf, n, s4);
}

char* str_copy5(char* buf, int n, const char* s1, const char* s2, const char* s3, const char* s4,
                const char* s5) {
  str_copy4(buf, n, s1, s2, s3, s4);
  return str_append(buf, n, s5);
}

char* strncpy0(char* buf, const char* src, int n) { return str_copy(buf, n, src); }
char* strncat0(char* buf, const char* src, int n) { return str_append(buf, n, src); }

// Positions 0 to n-1 count: the character at n-1 may still be looked at.
char* str_lastp(char* s, int n) {
  if (n <= 0) return s;
  const std::size_t len = bounded_len(s, static_cast<std::size_t>(n));
  return len == 0 ? s : s + len - 1;
}

int str_last(const char* s, int n) {
  if (n <= 0) return 0;
  const std::size_t len = bounded_len(s, static_cast<std::size_t>(n));
  return len == 0 ? 0 : s[len - 1];
}

char* str_lower(char* s) {
  if (!s) return s;
  for (char* p = s; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return s;
}

char* str_upper(char* s) {
  if (!s) return s;
  for (char* p = s; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return s;
}

void strip_crlf(char* s) {
  if (!s) return;
  std::size_t len = std::strlen(s);
  // LF is tested before CR, so "a\r\n" becomes "a", while "a\n\r" loses only its CR.
  if (len > 0 && s[len - 1] == '\n') s[--len] = '\0';
  if (len > 0 && s[len - 1] == '\r') s[--len] = '\0';
}

void strip_space(char* s) {
  if (!s) return;
  std::size_t len = std::strlen(s);
  while (len > 0 && is_space(static_cast<unsigned char>(s[len - 1]))) s[--len] = '\0';
}

void strip_crlf(std::string& s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
}

void strip_space(std::string& s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.pop_back();
}

std::optional<std::int64_t> parse_digits(std::string_view text, std::int64_t max,
                                         std::size_t* length) {
  std::size_t i = 0;
  std::int64_t value = 0;
  bool over = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const int digit = text[i] - '0';
    // The whole run is read even past the limit, so `length` is always the run's.
    if (over || value > max / 10 || (value == max / 10 && digit > max % 10)) {
      over = true;
      continue;
    }
    // Cannot overflow, as the limit was tested first: with max 2147483647, value 214748364 accepts
    // 7 as the next digit but not 8.
    value = value * 10 + digit;
  }
  if (length) *length = i;
  if (over) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_decimal(std::string_view text, std::int64_t max) {
  std::size_t length = 0;
  std::optional<std::int64_t> value = parse_digits(text, max, &length);
  // An empty text gives value 0 above, hence its own test; "12a" fails because the run covers 2 of
  // 3 characters.
  if (text.empty() || length != text.size()) return std::nullopt;
  return value;
}

CNumber parse_c_number(std::string_view text, std::int64_t min, std::int64_t max) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The magnitude is read up to the bound of its side; more is out of range.
  std::optional<std::int64_t> magnitude = parse_digits(text.substr(i), negative ? -min : max);
  // With min -10, "-10" is in range, while "-11" gives -10 and false. A text without digits gives
  // 0 and true.
  if (!magnitude) return CNumber{negative ? min : max, false};
  return CNumber{negative ? -*magnitude : *magnitude, true};
}

void str_dosify(std::string& s) { std::replace(s.begin(), s.end(), '/', '\\'); }

}  // namespace talvern
