// The password file.
//
// A password file may hold many thousands of entries while a run asks for
// one. So a file is read whole and only its include lines are acted on while
// reading: an include line begins with an "i" or "I", so only the pieces
// where such a letter begins a line are split. The stretches between include
// lines are kept, in file order with the included files in place, each with
// the default zone of the time it was read. A lookup searches them for a "/"
// between the digits of the node's net and node number (every address that
// parses has one), and splits and parses only the lines where it finds one;
// the entry found is built then and kept, so the pointer handed out stays
// valid.
#include "common/passwd.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/textfile.h"
#include "common/xstrtok.h"

namespace talvern {

namespace {

// Lines of one file between two include lines (or its start or end).
struct Stretch {
  std::string_view text;  // starts where a piece of the file starts
  int zone;               // for addresses without one
};

struct State {
  TextStore store;                                // the files read, whole
  std::vector<Stretch> stretches;                 // file order
  std::unordered_map<const char*, Passwd> found;  // by line; pointers handed out
  IncludeChain includes;                          // the files being read
};
// Never destroyed: the text of a large file needs no freeing at exit.
State* state = nullptr;
State& st() {
  if (!state) state = new State;
  return *state;
}

// The fields of a line, split at runs of blanks and tabs.
struct Fields {
  std::string_view context, address, password;
  // What follows the blank or tab that ended the password, leading white
  // space skipped; none when the line ends with the password.
  std::optional<std::string_view> args;
};

Fields split_fields(std::string_view line) {
  Fields f;
  f.context = xstrtok_word(line);
  f.address = xstrtok_word(line);
  f.password = xstrtok_word(line);
  if (!line.empty()) {
    line.remove_prefix(1);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    f.args = line;
  }
  return f;
}

bool is_include(const Fields& f) { return !f.address.empty() && iequals(f.context, "include"); }

// Follows an include line: the file named is read in place, and one that
// cannot be read is skipped (its reason went to the debug output or is a
// missing file, which the format allows).
void do_include(std::string_view file) { (void)passwd_do_file(file); }

// The entry of an entry line, or none; `show` writes its debug line.
std::optional<Passwd> make_entry(const Fields& f, bool show) {
  if (f.context.empty() || f.address.empty() || f.password.empty()) return std::nullopt;
  Passwd entry;
  // An address that does not parse could never match a lookup.
  if (asc_to_node(f.address, entry.node, 0) != 0) return std::nullopt;
  entry.context = f.context;
  entry.passwd = f.password;
  if (f.args) entry.args = std::string(*f.args);
  // The password itself never goes to the debug output.
  if (show) debug(15, "passwd: %s %s", entry.context.c_str(), node_to_asc(entry.node, 1).c_str());
  return entry;
}

// The next "/" at or after `from` that is followed by `digit` or by "0"
// (a leading zero), else the text's size. Nearly every line has a "/", so
// the pairs are looked for 16 characters at a time, in the compiler's
// vectors (SSE2 on x86-64, a plain loop where there are none).
std::size_t find_slash(std::string_view text, std::size_t from, char digit) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  constexpr std::size_t width = sizeof(Bytes);
  const char* d = text.data();
  const std::size_t n = text.size();
  const auto is_pair = [&](std::size_t i) {
    return d[i] == '/' && i + 1 < n && (d[i + 1] == digit || d[i + 1] == '0');
  };
  const Bytes slash = Bytes{} + static_cast<unsigned char>('/');
  const Bytes want = Bytes{} + static_cast<unsigned char>(digit);
  const Bytes zero = Bytes{} + static_cast<unsigned char>('0');
  std::size_t i = from;
  for (; i + width < n; i += width) {
    Bytes here, next;
    std::memcpy(&here, d + i, width);
    std::memcpy(&next, d + i + 1, width);
    const auto hits = (here == slash) & ((next == want) | (next == zero));
    std::uint64_t any[2];
    static_assert(sizeof any == sizeof hits);
    std::memcpy(any, &hits, sizeof any);
    if ((any[0] | any[1]) == 0) continue;
    for (std::size_t j = i;; ++j) {
      if (is_pair(j)) return j;
    }
  }
  for (; i < n; ++i) {
    if (is_pair(i)) return i;
  }
  return n;
}

// Whether the decimal digits of `run` (leading zeros aside) are `decimal`.
bool same_number(std::string_view run, std::string_view decimal) {
  while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
  return run == decimal;
}

// The net and node numbers of a node as written without leading zeros.
struct Numbers {
  std::string net, node;
  explicit Numbers(const Node& n) : net(std::to_string(n.net)), node(std::to_string(n.node)) {}
};

// Whether the "/" at `slash` stands between the net and node numbers of
// `numbers`. Every address that parses has its net number right before its
// first "/" and its node number right after it.
bool numbers_around(std::string_view text, std::size_t slash, const Numbers& numbers) {
  std::size_t end = slash + 1;
  while (end < text.size() && is_digit(text[end])) ++end;
  if (!same_number(text.substr(slash + 1, end - slash - 1), numbers.node)) return false;
  std::size_t begin = slash;
  while (begin > 0 && is_digit(text[begin - 1])) --begin;
  return same_number(text.substr(begin, slash - begin), numbers.net);
}

// The entry of a significant line if it has `context` and names `node`,
// an address without zone taking `zone`.
const Passwd* match(State& s, const TextLine& l, std::string_view context, const Node& node,
                    const Numbers& numbers, int zone) {
  std::string_view rest = l.piece;
  if (xstrtok_word(rest) != context) return nullptr;
  const std::string_view address = xstrtok_word(rest);
  const std::size_t slash = address.find('/');
  if (slash == std::string_view::npos || !numbers_around(address, slash, numbers)) return nullptr;
  Node n;
  if (asc_to_node(address, n, 0) != 0) return nullptr;
  // Only a zone written before the domain is one.
  if (address.substr(0, address.find('@')).find(':') == std::string_view::npos) n.zone = zone;
  if (!node_eq(n, node)) return nullptr;

  const char* key = l.piece.data();
  if (auto it = s.found.find(key); it != s.found.end()) return &it->second;
  std::optional<Passwd> entry = make_entry(split_fields(l.piece), false);
  if (!entry) return nullptr;  // no password
  entry->node = n;
  return &s.found.emplace(key, std::move(*entry)).first->second;
}

// The significant line of one piece of `text`, if it has one.
std::optional<TextLine> line_of(std::string_view text, std::pair<std::size_t, std::size_t> piece) {
  return LineSplitter(text.substr(piece.first, piece.second - piece.first)).next();
}

}  // namespace

int passwd_init() { return passwd_do_file(cf_p_passwd()); }

int passwd_do_file(std::string_view name) {
  State& s = st();
  // A file refused by the limits of includes is skipped.
  const IncludeRead read = include_read(s.includes, s.store, name, str_expand_name(name), "passwd");
  if (!read.text) return -1;
  const std::string_view text(read.text->data(), read.text->size());

  const int zone = cf_defzone();
  std::size_t from = 0;  // the stretch being read
  const auto keep = [&](std::size_t to) {
    if (to <= from) return;
    const std::string_view stretch = text.substr(from, to - from);
    s.stretches.push_back(Stretch{stretch, zone});
    if (verbose < 15) return;
    // Every entry is shown as it is read; a lookup builds it again.
    LineSplitter lines(stretch);
    while (const std::optional<TextLine> l = lines.next()) {
      (void)make_entry(split_fields(l->piece), true);
    }
  };
  std::size_t lower = text.find('i'), upper = text.find('I');  // npos: none
  std::size_t at = std::min(lower, upper);
  while (at < text.size()) {
    const std::size_t letter = at;
    // Only blanks and tabs separate fields (a leading CR belongs to the
    // first one), so the letter begins the first word of its piece only when
    // nothing else lies between them. Either way the piece is done with.
    std::size_t before = letter;
    while (before > 0 && is_blank(text[before - 1])) --before;
    const std::pair<std::size_t, std::size_t> piece = LineSplitter::piece_at(text, letter);
    at = piece.second;
    if (piece.first >= before) {
      const std::optional<TextLine> l = line_of(text, piece);
      std::string_view rest = l ? l->piece : std::string_view();
      const std::string_view word = xstrtok_word(rest);
      const std::string_view file = xstrtok_word(rest);
      if (word.data() == text.data() + letter && iequals(word, "include") && !file.empty()) {
        keep(piece.first);
        do_include(file);
        from = piece.second;
      }
    }
    if (lower < at) lower = text.find('i', at);
    if (upper < at) upper = text.find('I', at);
    at = std::min(lower, upper);
  }
  keep(text.size());
  include_leave(s.includes);
  return 0;
}

std::optional<Passwd> passwd_parse_line(char* line) {
  const Fields f = split_fields(line);
  if (is_include(f)) {
    do_include(f.address);
    return std::nullopt;
  }
  return make_entry(f, true);
}

const Passwd* passwd_lookup(std::string_view context, const Node& node) {
  State& s = st();
  if (node.net < 0 || node.node < 0) return nullptr;  // no address that parses has such numbers
  const Numbers numbers(node);
  for (const Stretch& stretch : s.stretches) {
    const std::string_view text = stretch.text;
    const char digit = numbers.node.front();  // the node number's first
    for (std::size_t slash = find_slash(text, 0, digit); slash < text.size();
         slash = find_slash(text, slash + 1, digit)) {
      if (!numbers_around(text, slash, numbers)) continue;
      const std::pair<std::size_t, std::size_t> piece = LineSplitter::piece_at(text, slash);
      if (const std::optional<TextLine> l = line_of(text, piece)) {
        if (const Passwd* e = match(s, *l, context, node, numbers, stretch.zone)) return e;
      }
      slash = piece.second - 1;  // the line is done with
    }
  }
  return nullptr;
}

void passwd_reset_state() { st() = State{}; }

}  // namespace talvern
