// The password file.
//
// A password file may hold many thousands of entries while a run asks for
// one. So a file is read in chunks and only its include lines are acted on
// while reading: an include line begins with an "i" or "I", so only the
// pieces where such a letter begins a line are split. The stretches between
// include lines are searched in file order with the included files in place,
// each with the default zone of the time it was read: for a "/" between the
// digits of the node's net and node number (every address that parses has
// one), and only the lines where one is found are split and parsed.
//
// A run that names its lookups before it reads (passwd_want) has each
// stretch searched while its chunk is read, and keeps only the entries
// found. Otherwise the stretches are kept, and each lookup searches them;
// the entry found is built then and kept, so the pointer handed out stays
// valid.
#include "common/passwd.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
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

// A lookup named before the reads, and what they found for it.
struct Want {
  std::string context;
  Node node;
  std::optional<Passwd> entry;  // the first one in file order
};

struct State {
  TextStore store;                                // the stretches kept
  std::vector<Stretch> stretches;                 // file order
  std::unordered_map<const char*, Passwd> found;  // by line; pointers handed out
  std::deque<Want> wants;                         // pointers into them handed out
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

// The net and node numbers of a node as written without leading zeros.
struct Numbers {
  std::string net, node;
  explicit Numbers(const Node& n) : net(std::to_string(n.net)), node(std::to_string(n.node)) {}
};

// Whether the "/" at `i` may stand between the net and node numbers of
// `numbers`: behind the net number's last digit, before "0" (a leading
// zero) or the node number's first digit.
bool may_stand(const char* d, std::size_t n, std::size_t i, const Numbers& numbers) {
  return d[i] == '/' && i > 0 && d[i - 1] == numbers.net.back() && i + 1 < n &&
         (d[i + 1] == '0' || d[i + 1] == numbers.node.front());
}

// The first "/" that may stand between the numbers, looked for from `i`
// (at least 1) in blocks of 4 * W characters, W at a time in the compiler's
// vectors (SSE2 or AVX2 on x86-64, NEON on arm64, a plain loop where there
// are none); else where the blocks end, for a plain loop to go on.
template <std::size_t W>
struct Vector;  // W characters
template <>
struct Vector<16> {
  typedef unsigned char type __attribute__((vector_size(16)));
};
template <>
struct Vector<32> {
  typedef unsigned char type __attribute__((vector_size(32)));
};

template <std::size_t W>
[[gnu::always_inline]] inline std::size_t find_slash_in_blocks(const char* d, std::size_t n,
                                                               std::size_t i,
                                                               const Numbers& numbers) {
  using Bytes = typename Vector<W>::type;
  const Bytes slash = Bytes{} + static_cast<unsigned char>('/');
  const Bytes zero = Bytes{} + static_cast<unsigned char>('0');
  const Bytes net = Bytes{} + static_cast<unsigned char>(numbers.net.back());
  const Bytes node = Bytes{} + static_cast<unsigned char>(numbers.node.front());
  for (; i + 4 * W + 1 <= n; i += 4 * W) {
    Bytes any = Bytes{};
    for (std::size_t k = 0; k < 4 * W; k += W) {
      // The candidates among the W characters at d + i + k, with the one
      // before them and the one behind.
      Bytes before, here, next;
      std::memcpy(&before, d + i + k - 1, W);
      std::memcpy(&here, d + i + k, W);
      std::memcpy(&next, d + i + k + 1, W);
      any |= reinterpret_cast<Bytes>((before == net) & (here == slash) &
                                     ((next == zero) | (next == node)));
    }
    std::uint64_t words[W / 8];
    std::memcpy(words, &any, W);
    std::uint64_t all = 0;
    for (const std::uint64_t w : words) all |= w;
    if (all == 0) continue;
    for (std::size_t j = i;; ++j) {
      if (may_stand(d, n, j, numbers)) return j;
    }
  }
  return i;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same 32 characters at a time, for processors that have AVX2.
__attribute__((target("avx2"))) std::size_t find_slash_avx2(const char* d, std::size_t n,
                                                            std::size_t i, const Numbers& numbers) {
  return find_slash_in_blocks<32>(d, n, i, numbers);
}
#endif

// The next "/" at or after `from` that may stand between the numbers (as
// may_stand tells), else the text's size. Nearly every line has a "/": a
// password file is searched about as fast as it is read.
std::size_t find_slash(std::string_view text, std::size_t from, const Numbers& numbers) {
  const char* d = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
  for (; i < n && i == 0; ++i) {
    if (may_stand(d, n, i, numbers)) return i;
  }
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  i = avx2 ? find_slash_avx2(d, n, i, numbers) : find_slash_in_blocks<16>(d, n, i, numbers);
#else
  i = find_slash_in_blocks<16>(d, n, i, numbers);
#endif
  for (; i < n; ++i) {
    if (may_stand(d, n, i, numbers)) return i;
  }
  return n;
}

// Whether the decimal digits of `run` (leading zeros aside) are `decimal`.
bool same_number(std::string_view run, std::string_view decimal) {
  while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
  return run == decimal;
}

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
std::optional<Passwd> match(const TextLine& l, std::string_view context, const Node& node,
                            const Numbers& numbers, int zone) {
  std::string_view rest = l.piece;
  if (xstrtok_word(rest) != context) return std::nullopt;
  const std::string_view address = xstrtok_word(rest);
  const std::size_t slash = address.find('/');
  if (slash == std::string_view::npos || !numbers_around(address, slash, numbers))
    return std::nullopt;
  Node n;
  if (asc_to_node(address, n, 0) != 0) return std::nullopt;
  // Only a zone written before the domain is one.
  if (address.substr(0, address.find('@')).find(':') == std::string_view::npos) n.zone = zone;
  if (!node_eq(n, node)) return std::nullopt;
  std::optional<Passwd> entry = make_entry(split_fields(l.piece), false);
  if (entry) entry->node = n;  // else no password
  return entry;
}

// The significant line of one piece of `text`, if it has one.
std::optional<TextLine> line_of(std::string_view text, std::pair<std::size_t, std::size_t> piece) {
  return LineSplitter(text.substr(piece.first, piece.second - piece.first)).next();
}

// The first entry of a stretch for `context` and `node`, with where its
// line begins.
struct Hit {
  const char* line;
  Passwd entry;
};
std::optional<Hit> search(const Stretch& stretch, std::string_view context, const Node& node) {
  if (node.net < 0 || node.node < 0)
    return std::nullopt;  // no address that parses has such numbers
  const Numbers numbers(node);
  const std::string_view text = stretch.text;
  for (std::size_t slash = find_slash(text, 0, numbers); slash < text.size();
       slash = find_slash(text, slash + 1, numbers)) {
    if (!numbers_around(text, slash, numbers)) continue;
    const std::pair<std::size_t, std::size_t> piece = LineSplitter::piece_at(text, slash);
    if (const std::optional<TextLine> l = line_of(text, piece)) {
      if (std::optional<Passwd> e = match(*l, context, node, numbers, stretch.zone))
        return Hit{l->piece.data(), std::move(*e)};
    }
    slash = piece.second - 1;  // the line is done with
  }
  return std::nullopt;
}

// The lines of a stretch just read: kept, or searched for the lookups named.
void take(State& s, const Stretch& stretch, bool keep) {
  if (keep) {
    s.stretches.push_back(stretch);
  } else {
    for (Want& w : s.wants) {
      if (w.entry) continue;
      if (std::optional<Hit> hit = search(stretch, w.context, w.node))
        w.entry = std::move(hit->entry);
    }
  }
  if (verbose < 15) return;
  // Every entry is shown as it is read; a lookup builds it again.
  LineSplitter lines(stretch.text);
  while (const std::optional<TextLine> l = lines.next()) {
    (void)make_entry(split_fields(l->piece), true);
  }
}

// The lines of one chunk, include lines followed where they stand.
void read_chunk(State& s, std::string_view text, int zone, bool keep) {
  std::size_t from = 0;  // the stretch being read
  const auto stretch_to = [&](std::size_t to) {
    if (to > from) take(s, Stretch{text.substr(from, to - from), zone}, keep);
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
        stretch_to(piece.first);
        do_include(file);
        from = piece.second;
      }
    }
    if (lower < at) lower = text.find('i', at);
    if (upper < at) upper = text.find('I', at);
    at = std::min(lower, upper);
  }
  stretch_to(text.size());
}

}  // namespace

void passwd_want(std::string_view context, const Node& node) {
  st().wants.push_back(Want{std::string(context), node, std::nullopt});
}

int passwd_init() { return passwd_do_file(cf_p_passwd()); }

int passwd_do_file(std::string_view name) {
  State& s = st();
  // A file refused by the limits of includes is skipped.
  const IncludeOpen file = include_open(s.includes, name, str_expand_name(name), "passwd");
  if (!file.fd) return -1;
  const bool keep = s.wants.empty();
  // What this read adds, to be taken back if it fails part way.
  const std::size_t kept = s.stretches.size();
  std::vector<bool> had;
  for (const Want& w : s.wants) had.push_back(w.entry.has_value());

  const int zone = cf_defzone();
  TextReader reader(file.fd.get(), file.sb);
  while (const std::optional<MutableText> chunk = reader.next()) {
    std::string_view text(chunk->data(), chunk->size());
    if (keep) {
      // Kept as read, for the lookups to come.
      char* copy = s.store.allocate(text.size(), 1);
      std::memcpy(copy, text.data(), text.size());
      text = std::string_view(copy, text.size());
    }
    read_chunk(s, text, zone, keep);
  }
  include_leave(s.includes);
  if (const int err = reader.error(); err != 0) {
    s.stretches.resize(kept);
    for (std::size_t i = 0; i < had.size(); ++i) {
      if (!had[i]) s.wants[i].entry.reset();
    }
    errno = err;
    return -1;
  }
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
  if (!s.wants.empty()) {
    for (const Want& w : s.wants) {
      if (w.context == context && node_eq(w.node, node)) return w.entry ? &*w.entry : nullptr;
    }
    return nullptr;  // not named: nothing kept for it
  }
  for (const Stretch& stretch : s.stretches) {
    if (std::optional<Hit> hit = search(stretch, context, node)) {
      return &s.found.try_emplace(hit->line, std::move(hit->entry)).first->second;
    }
  }
  return nullptr;
}

void passwd_reset_state() { st() = State{}; }

}  // namespace talvern
