#include "common/xstrtok.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

using namespace talvern;

class XstrtokTest : public talvern_test::TalvernTest {};

std::vector<std::string> tokens(std::string text, const char* delim) {
  std::vector<std::string> out;
  for (char* t = xstrtok(text.data(), delim); t; t = xstrtok(nullptr, delim)) out.emplace_back(t);
  // Once exhausted, it stays exhausted.
  if (xstrtok(nullptr, delim)) out.emplace_back("<token after the end>");
  return out;
}

TEST_F(XstrtokTest, SplitsWithQuotesAndEscapes) {
  using V = std::vector<std::string>;
  struct Case {
    const char* in;
    const char* delim;
    V out;
  };
  const Case cases[] = {
      {"Name \"two words\" last", " \t", V{"Name", "two words", "last"}},
      {"  a,,b  ", " ,", V{"a", "b"}},
      {"\"x\\\"y z\"", " ", V{"x\"y z"}},
      {"a \"b c", " ", V{"a", "b c"}},     // unclosed: rest of the text
      {"a \"b c   ", " ", V{"a", "b c"}},  // trailing delimiters cut first
      {"pre\"in side\"post next", " ",
       V{"pre"
         "in side"
         "post",
         "next"}},
      {"\"\" x", " ", V{"", "x"}},  // an empty quoted token
      {"a\\\"b c", " ", V{"a\"b", "c"}},
      {"\\\"a b\\\"", " ", V{"\"a", "b\""}},  // escaped quotes open nothing
      {"tab\tsep", " \t", V{"tab", "sep"}},
      {"single", " ", V{"single"}},
      {"", " ", V{}},
      {" ,, ", " ,", V{}},
      {"a\"b c\"d", "\"", V{"a", "b c", "d"}},            // a quote that is a delimiter
      {"k \"a\nb\" c\nd\n\n", "\n", V{"k a\nb c", "d"}},  // one delimiter
      {"x \"\\\"\" y", " ", V{"x", "\"", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tokens(c.in, c.delim), c.out);
  }
}

// The view gives each token with its length after the quotes went.
TEST_F(XstrtokTest, ViewGivesTokensWithTheirLength) {
  std::string text = "key \"two  words\"x \\\"q tail  ";
  std::vector<std::string> got;
  for (auto t = xstrtok_view(text.data(), " "); t; t = xstrtok_view(nullptr, " ")) {
    EXPECT_EQ(t->size(), std::strlen(t->data()));
    got.emplace_back(*t);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"key", "two  wordsx", "\"q", "tail"}));
}

TEST_F(XstrtokTest, WordsAreSeparatedByBlanksAndTabsOnly) {
  std::string_view rest = " \tone\r two\t\"three four\"  ";
  std::vector<std::string> words;
  for (auto w = xstrtok_word(rest); !w.empty(); w = xstrtok_word(rest)) words.emplace_back(w);
  EXPECT_EQ(words, (std::vector<std::string>{"one\r", "two", "\"three", "four\""}));
  EXPECT_EQ(rest, "");
  rest = "pw  args";
  EXPECT_EQ(xstrtok_word(rest), "pw");
  EXPECT_EQ(rest, "  args");  // left at the blank that ended the word
}

TEST_F(XstrtokTest, NewTextAbandonsEarlierTokenization) {
  EXPECT_EQ(xstrtok(nullptr, " "), nullptr);  // nothing started yet
  std::string first = "a b c", second = "x y";
  EXPECT_STREQ(xstrtok(first.data(), " "), "a");
  EXPECT_STREQ(xstrtok(second.data(), " "), "x");
  EXPECT_STREQ(xstrtok(nullptr, " "), "y");
  EXPECT_EQ(xstrtok(nullptr, " "), nullptr);
}

TEST_F(XstrtokTest, KillCharHonoursBackslash) {
  struct Case {
    const char* in;
    char c;
    const char* out;
  };
  const Case cases[] = {
      {"a\\\"b", '"', "a\"b"},
      {"\"a\"b\"", '"', "ab"},
      {"\"", '"', ""},
      {"\\\\\"x", '"', "\\\"x"},  // only the one character before counts
      {"a\\\"\\\"b", '"', "a\"\"b"},
      {"x-y\\-z", '-', "xy-z"},
      {"plain", '"', "plain"},
      // The backslash itself: the escaping one is dropped, so the escaped
      // one stays where the pair stood.
      {"\\\\", '\\', "\\"},
      {"a\\\\", '\\', "a\\"},
      {"\\", '\\', ""},
      {"a\\b\\\\c\\", '\\', "ab\\c"},
      {"\\\\\\", '\\', "\\"},  // the third replaces the second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Exactly the text's size: a write before or behind it is caught.
    const std::size_t size = std::strlen(c.in) + 1;
    auto s = std::make_unique<char[]>(size);
    std::memcpy(s.get(), c.in, size);
    KillChar(s.get(), c.c);
    EXPECT_STREQ(s.get(), c.out);
  }
}

}  // namespace
