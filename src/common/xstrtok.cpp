// The tokenizer works in the caller's text: trailing delimiters are cut off
// once at the first call, each token is terminated where it ends, and its
// double quotes are removed in place (a quote after a backslash is kept).
#include "common/xstrtok.h"

#include <cstring>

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

bool is_delim(const char* delim, char c) { return c != '\0' && std::strchr(delim, c) != nullptr; }

// A quote counts as escaped only when the character right before it is a
// backslash; one at the start of the text never is.
bool open_quote(const char* text, const char* p) { return *p == '"' && (p == text || p[-1] != '\\'); }

}  // namespace

char* xstrtok(char* s, const char* delim) {
  State& t = st();
  char* start;
  if (s) {
    t = State{};
    std::size_t len = std::strlen(s);
    while (len > 0 && is_delim(delim, s[len - 1])) --len;
    if (len == 0) return nullptr;
    s[len] = '\0';
    t.text = s;
    t.end = s + len;
    start = s;
  } else {
    if (!t.pos || t.pos >= t.end) return nullptr;
    start = t.pos + 1;
  }
  while (start < t.end && is_delim(delim, *start)) ++start;
  if (start >= t.end) {
    t.pos = t.end;
    return nullptr;
  }
  char* p = start;
  while (p < t.end && !is_delim(delim, *p)) {
    if (open_quote(t.text, p)) {
      ++p;
      while (p < t.end && !open_quote(t.text, p)) ++p;
      if (p < t.end) ++p;  // behind the closing quote
    } else {
      ++p;
    }
  }
  *p = '\0';
  t.pos = p;
  KillChar(start, '"');
  return start;
}

void KillChar(char* s, int c) {
  if (!s) return;
  char* w = s;
  char prev = '\0';         // the original character before the one read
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
}

void xstrtok_reset_state() { st() = State{}; }

}  // namespace talvern
