// The tokenizer works in the caller's text: trailing delimiters are cut off
// once at the first call, each token is terminated where it ends, and its
// double quotes are removed in place (a quote after a backslash is kept).
// A configuration of many thousand lines goes through it, so the delimiters
// of a call become a bit set once, and a token without any quote is left
// as it is.
#include "common/xstrtok.h"

#include <cstdint>
#include <cstring>

#include "common/misc.h"

namespace talvern {

namespace {

struct State {
  char* text = nullptr;  // start of the text being tokenized
  char* pos = nullptr;   // where the last token ended
  char* end = nullptr;   // just behind the last non-delimiter
};
State& st() {
  static State s;
  return s;
}

// The delimiter characters of one call; NUL is never one.
class Delims {
 public:
  explicit Delims(const char* delim)
      : single_(delim[0] != '\0' && delim[1] == '\0' ? delim[0] : '\0') {
    for (; *delim; ++delim) {
      const auto c = static_cast<unsigned char>(*delim);
      bits_[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
  }
  bool has(char ch) const {
    const auto c = static_cast<unsigned char>(ch);
    return (bits_[c >> 6] >> (c & 63)) & 1;
  }
  // The first delimiter in [p, end), or end. One delimiter (the rest of a
  // line is taken with "\n") is searched for as memchr searches.
  char* find(char* p, char* end) const {
    if (single_ != '\0') {
      void* at = std::memchr(p, single_, static_cast<std::size_t>(end - p));
      return at ? static_cast<char*>(at) : end;
    }
    while (p < end && !has(*p)) ++p;
    return p;
  }

 private:
  std::uint64_t bits_[4] = {};
  char single_;
};

char* find_quote(char* p, char* end) {
  void* at = std::memchr(p, '"', static_cast<std::size_t>(end - p));
  return at ? static_cast<char*>(at) : end;
}

// A quote counts as escaped only when the character right before it is a
// backslash; one at the start of the text never is.
bool open_quote(const char* text, const char* p) {
  return *p == '"' && (p == text || p[-1] != '\\');
}

// KillChar, giving the text's new end.
char* kill_char(char* s, int c) {
  char* w = s;
  char prev = '\0';        // the original character before the one read
  bool prev_kept = false;  // whether that character stands at w[-1]
  for (char* r = s; *r; ++r) {
    const char ch = *r;
    if (static_cast<unsigned char>(ch) == static_cast<unsigned char>(c)) {
      if (r != s && prev == '\\') {
        // With the backslash itself as the character, the escaping one was
        // dropped and has no place to take: this one then stays.
        if (prev_kept) {
          w[-1] = ch;
        } else {
          *w++ = ch;
        }
        prev_kept = true;
      } else {
        prev_kept = false;
      }
    } else {
      *w++ = ch;
      prev_kept = true;
    }
    prev = ch;
  }
  *w = '\0';
  return w;
}

// xstrtok; `size` gets the token's length.
char* tokenize(char* s, const char* delim, std::size_t& size) {
  State& t = st();
  const Delims delims(delim);
  char* start;
  if (s) {
    t = State{};
    std::size_t len = std::strlen(s);
    while (len > 0 && delims.has(s[len - 1])) --len;
    if (len == 0) return nullptr;
    s[len] = '\0';
    t.text = s;
    t.end = s + len;
    start = s;
  } else {
    if (!t.pos || t.pos >= t.end) return nullptr;
    start = t.pos + 1;
  }
  while (start < t.end && delims.has(*start)) ++start;
  if (start >= t.end) {
    t.pos = t.end;
    return nullptr;
  }
  char* p = start;
  bool quotes = false;  // whether KillChar has anything to do
  while (true) {
    char* quote = find_quote(p, t.end);
    p = delims.find(p, quote);
    if (p < quote || quote == t.end || delims.has('"')) break;
    quotes = true;
    if (open_quote(t.text, p)) {
      ++p;
      while (p < t.end && !open_quote(t.text, p)) p = find_quote(p + 1, t.end);
      if (p < t.end) ++p;  // behind the closing quote
    } else {
      ++p;
    }
  }
  *p = '\0';
  t.pos = p;
  size = static_cast<std::size_t>((quotes ? kill_char(start, '"') : p) - start);
  return start;
}

}  // namespace

char* xstrtok(char* s, const char* delim) {
  std::size_t size = 0;
  return tokenize(s, delim, size);
}

std::optional<std::string_view> xstrtok_view(char* s, const char* delim) {
  std::size_t size = 0;
  if (const char* token = tokenize(s, delim, size)) return std::string_view(token, size);
  return std::nullopt;
}

void KillChar(char* s, int c) {
  if (s) (void)kill_char(s, c);  // the new end is not asked for
}

void xstrtok_reset_state() { st() = State{}; }

std::string_view xstrtok_word(std::string_view& rest) {
  std::size_t begin = 0;
  while (begin < rest.size() && is_blank(rest[begin])) ++begin;
  std::size_t end = begin;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  const std::string_view word = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return word;
}

}  // namespace talvern
