/*
 * Runs the string, character and number helpers through tables of inputs and expected results,
 * with the weight on edges: sizes that are too small, zero or negative, null pointers, bytes above
 * 0x7F and numbers just past a limit. The copy tests write into a Buf filled with '#', so a byte
 * changed outside the given size shows up. Helpers that edit in place get a fresh copy for each
 * check, and the trimming helpers are tested both on char pointers and on std::string.
 */
#include "common/misc.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "support/test_env.h"

namespace {

using namespace talvern;

class MiscTest : public talvern_test::TalvernTest {};

// A buffer with a guard byte behind the capacity, prefilled with '#'.
struct Buf {
  char b[16];
  Buf() { std::memset(b, '#', sizeof b); }
  // strnlen() stops at the end of the array, so a missing terminator gives a 16-character string
  // that fails the comparison instead of a read past the buffer.
  std::string str() const { return std::string(b, ::strnlen(b, sizeof b)); }
};

TEST_F(MiscTest, BoundedCopiesCutAndTerminate) {
  struct Case {
    const char* what;
    std::function<char*(char*)> op;
    std::string want;
  };
  // Sizes count the terminator: "abcdef" copied with size 4 keeps three characters, "abc".
  const Case cases[] = {
      {"copy fits", [](char* b) { return str_copy(b, 8, "abc"); }, "abc"},
      {"copy cut", [](char* b) { return str_copy(b, 4, "abcdef"); }, "abc"},
      {"copy size 1", [](char* b) { return str_copy(b, 1, "abc"); }, ""},
      {"copy null source", [](char* b) { return str_copy(b, 4, nullptr); }, ""},
      {"strncpy0", [](char* b) { return strncpy0(b, "abcdef", 5); }, "abcd"},
      {"append fits",
       [](char* b) {
         str_copy(b, 8, "ab");
         return str_append(b, 8, "cd");
       },
       "abcd"},
      {"append cut",
       [](char* b) {
         str_copy(b, 5, "ab");
         return str_append(b, 5, "cdef");
       },
       "abcd"},
      {"append to full",
       [](char* b) {
         str_copy(b, 4, "abc");
         return str_append(b, 4, "x");
       },
       "abc"},
      {"append unterminated",
       [](char* b) {
         // There is no terminator within the four bytes the call may use. The append must not
         // search further; it ends the text at index 3, which leaves "zzz" and no room for the
         // "x".
         std::memset(b, 'z', 6);
         return str_append(b, 4, "x");
       },
       "zzz"},
      {"strncat0",
       [](char* b) {
         str_copy(b, 8, "ab");
         // The 6 is the size of the whole buffer, not the number of characters to add: "ab" takes
         // three more and the terminator, giving "abcde".
         return strncat0(b, "cdefgh", 6);
       },
       "abcde"},
      {"copy2", [](char* b) { return str_copy2(b, 16, "a", "b"); }, "ab"},
      {"copy3 cut", [](char* b) { return str_copy3(b, 5, "ab", "cd", "ef"); }, "abcd"},
      {"copy4", [](char* b) { return str_copy4(b, 16, "a", "b", "c", "d"); }, "abcd"},
      {"copy5 cut", [](char* b) { return str_copy5(b, 4, "a", "b", "c", "d", "e"); }, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Buf buf;
    // The helpers return the buffer they were given, so that calls can be nested.
    EXPECT_EQ(c.op(buf.b), buf.b);
    EXPECT_EQ(buf.str(), c.want);
  }
}

TEST_F(MiscTest, StrCopyZeroFillsAndStaysInside) {
  Buf buf;
  str_copy(buf.b, 8, "ab");
  // The rest of the size is filled with zeros: two letters, six zeros, and the ninth byte is still
  // '#'. The explicit length 9 keeps the embedded zeros in the comparison.
  EXPECT_EQ(std::string(buf.b, 9), std::string("ab\0\0\0\0\0\0#", 9));
  Buf cut;
  str_copy5(cut.b, 8, "abc", "def", "ghi", "j", "k");
  // Seven characters fit beside the terminator, so the cut falls inside the third piece: "abc",
  // "def" and "g". The pieces after it add nothing.
  EXPECT_EQ(std::string(cut.b, 9), std::string("abcdefg\0#", 9));
}

TEST_F(MiscTest, BoundedCopiesWithoutSizeLeaveBufferAlone) {
  // With size 0 or less there is no room even for a terminator, so not a single byte may be
  // written.
  const std::function<void(char*, int)> ops[] = {
      [](char* b, int n) { str_copy(b, n, "abc"); },
      [](char* b, int n) { str_append(b, n, "abc"); },
      [](char* b, int n) { str_copy2(b, n, "a", "b"); },
      [](char* b, int n) { str_copy3(b, n, "a", "b", "c"); },
      [](char* b, int n) { str_copy4(b, n, "a", "b", "c", "d"); },
      [](char* b, int n) { str_copy5(b, n, "a", "b", "c", "d", "e"); },
      [](char* b, int n) { strncpy0(b, "abc", n); },
      [](char* b, int n) { strncat0(b, "abc", n); },
  };
  int i = 0;
  for (const auto& op : ops) {
    for (int n : {0, -1}) {
      SCOPED_TRACE(testing::Message() << "op " << i << " size " << n);
      Buf buf;
      op(buf.b, n);
      EXPECT_EQ(std::string(buf.b, sizeof buf.b), std::string(sizeof buf.b, '#'));
    }
    ++i;
  }
}

TEST_F(MiscTest, StrLastLooksOnlyWithinSize) {
  struct Case {
    const char* s;
    int n;
    int last;
    int pos;
  };
  // A size below the text's length ends the search early: "abc" with size 2 gives 'b' at index 1.
  // When nothing is in range the character is 0 and the pointer is the start of the string, not
  // null.
  const Case cases[] = {
      {"abc", 10, 'c', 2}, {"abc", 4, 'c', 2}, {"abc", 3, 'c', 2}, {"abc", 2, 'b', 1},
      {"abc", 1, 'a', 0},  {"", 5, 0, 0},      {"abc", 0, 0, 0},   {"abc", -4, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.s << " size " << c.n);
    std::string s = c.s;
    EXPECT_EQ(str_last(s.c_str(), c.n), c.last);
    EXPECT_EQ(str_lastp(s.data(), c.n) - s.data(), c.pos);
  }
}

TEST_F(MiscTest, CaseAndTrimming) {
  // The characters @ [ ` { stand directly beside the ASCII letter ranges and catch a range test
  // that is off by one; the byte \xc4 must not change either.
  char mixed[] = "Az09\xc4z@[`{";
  EXPECT_STREQ(str_upper(mixed), "AZ09\xc4Z@[`{");
  // str_upper() has changed the array in place, so this call starts from capitals and the original
  // small z comes out of both conversions.
  EXPECT_STREQ(str_lower(mixed), "az09\xc4z@[`{");
  EXPECT_EQ(str_lower(nullptr), nullptr);
  EXPECT_EQ(str_upper(nullptr), nullptr);

  struct Case {
    std::string in, crlf, space;
  };
  // strip_crlf() takes off one line end at most: CR LF together, or a single CR or LF. In "\n\r"
  // the order is wrong for a pair, so just the CR goes. strip_space() removes the whole run at the
  // end.
  const Case cases[] = {
      {"ab\r\n", "ab", "ab"},
      {"ab\n\r", "ab\n", "ab"},
      {"ab\n\n", "ab\n", "ab"},
      {"ab\r\r", "ab\r", "ab"},
      {"ab \t\r\n", "ab \t", "ab"},
      {"ab\v", "ab\v", "ab\v"},  // only blank, tab, CR, LF count as space
      {"   ", "   ", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::string a = c.in, b = c.in;
    strip_crlf(a.data());
    strip_space(b.data());
    // The char pointer version shortens the text by its terminator and cannot change the size of
    // the std::string, hence the comparison through c_str().
    EXPECT_EQ(std::string(a.c_str()), c.crlf);
    EXPECT_EQ(std::string(b.c_str()), c.space);
    std::string sa = c.in, sb = c.in;
    strip_crlf(sa);
    strip_space(sb);
    EXPECT_EQ(sa, c.crlf);
    EXPECT_EQ(sb, c.space);
  }
  // The cast selects the char pointer overload; null is accepted and nothing happens.
  strip_crlf(static_cast<char*>(nullptr));
  strip_space(static_cast<char*>(nullptr));
}

TEST_F(MiscTest, CharacterClasses) {
  struct Case {
    // An int, so that a byte can arrive as 0xB2 = 178 or, where plain char is signed, as 0xB9 -
    // 256 = -71. Neither may count as a digit.
    int c;
    bool space, blank, digit;
  };
  const Case cases[] = {
      {' ', true, true, false},
      {'\t', true, true, false},
      {'\r', true, false, false},
      {'\n', true, false, false},
      {'\v', false, false, false},
      {'\f', false, false, false},
      {'0', false, false, true},
      {'9', false, false, true},
      {'a', false, false, false},
      {0xB2, false, false, false},  // superscript two in Latin-1
      {static_cast<char>('5'), false, false, true},
      {static_cast<char>(0xB9), false, false, false},  // negative as a plain char
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(is_space(c.c), c.space);
    EXPECT_EQ(is_blank(c.c), c.blank);
    EXPECT_EQ(is_digit(c.c), c.digit);
  }
}

TEST_F(MiscTest, IequalsIgnoresOnlyAsciiCase) {
  EXPECT_TRUE(iequals("QMZBatchArc", "qmzbatcharc"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("include", "includ"));
  EXPECT_FALSE(iequals("[", "{"));        // 0x5B and 0x7B differ by the case bit alone
  EXPECT_FALSE(iequals("\xC4", "\xE4"));  // Latin-1 letters keep their case
}

TEST_F(MiscTest, DecimalParsersCheckRangeAndOverflow) {
  struct Digits {
    const char* text;
    std::int64_t max;
    std::optional<std::int64_t> value;
    std::size_t length;
  };
  // The length covers the whole run of digits even when the value is above the maximum, so a
  // caller can step over the number. Text without digits gives value 0 with length 0, and only the
  // length tells it from a real "0".
  const Digits digits[] = {
      {"123abc", 1000, 123, 3},
      {"abc", 1000, 0, 0},
      {"", 5, 0, 0},
      {"0", 0, 0, 1},
      {"5", 0, std::nullopt, 1},
      {"2147483647", INT32_MAX, INT32_MAX, 10},
      {"2147483648", INT32_MAX, std::nullopt, 10},
      {"99999999999999999999999x", INT64_MAX, std::nullopt, 23},
  };
  for (const auto& c : digits) {
    SCOPED_TRACE(c.text);
    // No case expects 99, so a length that was not written is noticed.
    std::size_t length = 99;
    EXPECT_EQ(parse_digits(c.text, c.max, &length), c.value);
    EXPECT_EQ(length, c.length);
  }

  EXPECT_EQ(parse_decimal("527040", 527040), 527040);
  // parse_decimal() wants the complete text to be digits within the limit; a sign, a blank, a
  // suffix or an empty text makes it fail.
  for (const char* bad : {"", "527041", "30m", " 5", "+5", "-0", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_decimal(bad, 527040), std::nullopt);
  }

  struct C {
    const char* text;
    std::int64_t value;
    bool in_range;
  };
  // parse_c_number() is lenient: it skips leading space, takes a sign and stops at the first other
  // character, and no digits count as 0 in range. A number out of range is clamped to the nearer
  // limit with in_range false, so 2147483648 gives INT32_MAX.
  const C cs[] = {
      {" \t\v-12xy", -12, true},
      {"+7", 7, true},
      {"x", 0, true},
      {"-", 0, true},
      {"2147483647", INT32_MAX, true},
      {"-2147483648", INT32_MIN, true},
      {"2147483648", INT32_MAX, false},
      {"-2147483649", INT32_MIN, false},
      {"-99999999999999999999999", INT32_MIN, false},
  };
  for (const auto& c : cs) {
    SCOPED_TRACE(c.text);
    const CNumber n = parse_c_number(c.text, INT32_MIN, INT32_MAX);
    EXPECT_EQ(n.value, c.value);
    EXPECT_EQ(n.in_range, c.in_range);
  }
}

TEST_F(MiscTest, StrDosify) {
  // Mixed separators: the slashes are replaced, including the first and last character, and the
  // backslash already there stays single.
  std::string s = "/a/b\\c/";
  str_dosify(s);
  EXPECT_EQ(s, "\\a\\b\\c\\");
}

}  // namespace
