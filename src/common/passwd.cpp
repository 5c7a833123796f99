// The password file.
//
// A password file may hold many thousands of entries while a run asks for
// one. So each file is read whole into memory and split into its significant
// lines, exactly as cf_getline with the shared 16384-byte buffer would split
// it; include lines are followed at once, so the kept lines stand in file
// order. A lookup walks the lines, looks at the context field and at the
// numbers in the address first and parses an address only where both fit;
// the entry found is built then and kept, so the pointer handed out stays
// valid.
#include "common/passwd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/config.h"
#include "common/fopen.h"
#include "common/log.h"
#include "common/misc.h"

namespace talvern {

namespace {

// A significant line: where it starts from its run's base, its length, the
// end of its first field (the context, which starts the line), and the
// bits of the numbers in its address.
struct Line {
  std::uint32_t begin;
  std::uint32_t numbers;
  std::uint16_t size;  // at most k_line_max
  std::uint16_t context_end;
};

// Lines from `first` on lie in one file's text, from `base` on. An address
// without zone has the default zone of the time the file was read.
struct Run {
  const char* base;
  std::size_t first;
  int zone;
};

struct State {
  std::deque<std::unique_ptr<char[]>> texts;  // the files read, whole
  std::vector<Line> lines;                    // significant lines, file order
  std::vector<Run> runs;
  std::unordered_map<std::size_t, Passwd> found;  // by line; pointers handed out
  IncludeChain includes;                          // the files being read
};
// Never destroyed: the lines of a large file need no freeing at exit.
State* state = nullptr;
State& st() {
  if (!state) state = new State;
  return *state;
}

bool is_sep(char c) { return c == ' ' || c == '\t'; }
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next field at `p` (blanks and tabs skipped first), cut off with a NUL.
// `p` ends up past the blank or tab that ended the field, or at the NUL.
char* next_field(char*& p) {
  while (is_sep(*p)) ++p;
  if (*p == '\0') return nullptr;
  char* start = p;
  while (*p != '\0' && !is_sep(*p)) ++p;
  if (*p != '\0') *p++ = '\0';
  return start;
}

bool is_include(std::string_view word) { return iequals(word, "include"); }

// An entry line that is not an include line.
std::optional<Passwd> parse_entry(char* p, char* context, char* address, bool show) {
  char* password = next_field(p);
  if (!password) return std::nullopt;
  std::optional<std::string> args;
  // `p` stands at the NUL only when nothing at all followed the password.
  if (p > password + std::char_traits<char>::length(password)) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    args = std::string(p);
  }

  Passwd entry;
  // An address that does not parse could never match a lookup.
  if (asc_to_node(address, entry.node, 0) != 0) return std::nullopt;
  entry.context = context;
  entry.passwd = password;
  entry.args = std::move(args);
  // The password itself never goes to the debug output.
  if (show && verbose >= 15)
    debug(15, "passwd: %s %s", entry.context.c_str(), node_to_asc(entry.node, 1).c_str());
  return entry;
}

// The entry of a kept line, parsed from a copy.
std::optional<Passwd> parse_copy(std::string_view line, bool show) {
  std::string copy(line);
  char* p = copy.data();
  char* context = next_field(p);
  char* address = next_field(p);
  return parse_entry(p, context, address, show);
}

// The whole contents of the file open on `fd`, or none with errno set when a
// read fails (a directory fails here too).
std::optional<std::string_view> read_all(int fd, std::unique_ptr<char[]>& data) {
  struct stat sb;
  std::size_t capacity = 4096;
  if (::fstat(fd, &sb) == 0 && sb.st_size > 0) capacity = static_cast<std::size_t>(sb.st_size) + 1;
  data = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t have = 0;
  while (true) {
    if (have == capacity) {  // the file grew, or its size was not known
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2);
      std::memcpy(bigger.get(), data.get(), have);
      data = std::move(bigger);
      capacity *= 2;
    }
    const ssize_t n = ::read(fd, data.get() + have, capacity - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return std::string_view(data.get(), have);
}

// Position of the next `c` in `text` at or after `from`, else text.size().
std::size_t next_of(std::string_view text, std::size_t from, char c) {
  const void* at = std::memchr(text.data() + from, c, text.size() - from);
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : text.size();
}

// Calls `line(begin, end)` for every significant line of `text`, split as
// cf_getline splits a file with a buffer of k_buffer_size bytes: pieces of at
// most k_line_max characters ending after a line feed, each read as a C text
// (up to a NUL), one LF then one CR stripped, "#" cutting, lines of white
// space only skipped. NULs and "#" are rare, so each is searched for once
// ahead rather than in every line.
template <typename F>
void for_each_line(std::string_view text, F&& line) {
  const std::size_t size = text.size();
  std::size_t nul = next_of(text, 0, '\0');
  std::size_t hash = next_of(text, 0, '#');
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t begin = pos;
    const std::size_t limit = std::min(size - pos, k_line_max);
    const void* nl = std::memchr(text.data() + pos, '\n', limit);
    pos = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1
             : pos + limit;
    std::size_t end = pos;
    if (nul < begin) nul = next_of(text, begin, '\0');
    if (nul < end) end = nul;
    if (end > begin && text[end - 1] == '\n') --end;
    if (end > begin && text[end - 1] == '\r') --end;
    if (hash < begin) hash = next_of(text, begin, '#');
    if (hash < end) end = hash;
    std::size_t first = begin;
    while (first < end && is_white(text[first])) ++first;
    // The entry is taken from the piece's start: only blanks and tabs
    // separate fields, so a leading CR belongs to the first one.
    if (first < end) line(begin, end);
  }
}

// Follows an include line: the file named, whose result does not matter.
void do_include(const char* file) { (void)passwd_do_file(file); }

// Every number of an FTN address is a run of decimal digits in its text, so
// an address without runs for the net and node numbers cannot name the node.
// Checking that first spares parsing nearly every address: a line keeps a
// bit for each run in its address, by the run's last digit and its length
// without leading zeros (1 or none, 2, 3 or more), and only lines whose bits
// fit go on to `has_numbers`.
std::uint32_t digits_bit(char last, std::size_t length) {
  return 1u << ((last - '0') + 10 * (length < 2 ? 0 : (length == 2 ? 1 : 2)));
}

std::uint32_t number_bit(std::int32_t number) {
  return digits_bit(static_cast<char>('0' + number % 10), number < 10 ? 1 : (number < 100 ? 2 : 3));
}

bool has_numbers(std::string_view text, std::int32_t a, std::int32_t b) {
  bool found_a = false, found_b = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (value <= std::max(a, b)) value = value * 10 + (text[i] - '0');
    }
    found_a = found_a || value == a;
    found_b = found_b || value == b;
  }
  return found_a && found_b;
}

}  // namespace

int passwd_init() { return passwd_do_file(cf_p_passwd()); }

int passwd_do_file(std::string_view name) {
  State& s = st();
  const int name_len = static_cast<int>(name.size());
  // Includes that nest, loop or fan out without end would read until no
  // descriptor or no time is left: such a file is skipped.
  const auto skip = [&](IncludeRefusal refusal) {
    debug(14, "Skipping passwd file %.*s: include %s", name_len, name.data(),
          include_refusal_text(refusal));
    errno = ELOOP;
    return -1;
  };
  if (const IncludeRefusal r = include_may_open(s.includes); r != IncludeRefusal::none)
    return skip(r);
  debug(14, "Reading passwd file %.*s", name_len, name.data());
  std::FILE* fp = fopen_expand_name(name, "r");
  if (!fp) return -1;
  if (const IncludeRefusal r = include_enter(s.includes, ::fileno(fp)); r != IncludeRefusal::none) {
    std::fclose(fp);
    return skip(r);
  }
  const std::optional<std::string_view> read = read_all(::fileno(fp), s.texts.emplace_back());
  const int read_errno = errno;
  std::fclose(fp);  // read only: nothing can be lost here
  if (!read) {
    s.texts.pop_back();
    include_leave(s.includes);
    errno = read_errno;
    return -1;
  }
  const std::string_view text = *read;
  // Grown geometrically: an exact reservation per file would copy every line
  // kept so far again for each of many small included files.
  const std::size_t want = s.lines.size() + text.size() / 16;
  if (want > s.lines.capacity()) s.lines.reserve(std::max(want, 2 * s.lines.capacity()));

  const int zone = cf_defzone();
  const char* base = nullptr;  // of this file's current run
  for_each_line(text, [&](std::size_t begin, std::size_t end) {
    while (is_sep(text[begin])) ++begin;  // a white line never comes here
    const char* t = text.data() + begin;
    const std::size_t size = end - begin;
    std::size_t context_end = 0;
    while (context_end < size && !is_sep(t[context_end])) ++context_end;
    std::size_t address_begin = context_end;
    while (address_begin < size && is_sep(t[address_begin])) ++address_begin;
    std::size_t address_end = address_begin;
    std::uint32_t numbers = 0;
    std::size_t length = 0;  // of the digit run so far, leading zeros left out
    for (; address_end < size && !is_sep(t[address_end]); ++address_end) {
      const char c = t[address_end];
      if (c < '0' || c > '9') continue;
      if (c != '0' || length > 0) ++length;
      const char next = address_end + 1 < size ? t[address_end + 1] : ' ';
      if (next < '0' || next > '9') {
        numbers |= digits_bit(c, length);
        length = 0;
      }
    }
    if (address_begin == address_end) return;  // no address: never an entry
    const std::string_view context(t, context_end);
    if (is_include(context)) {
      do_include(std::string(t + address_begin, address_end - address_begin).c_str());
      return;
    }
    // A new run after an include, and every 4 GiB.
    if (s.runs.empty() || s.runs.back().base != base ||
        static_cast<std::size_t>(t - base) > 0xffffffffu) {
      base = t;
      s.runs.push_back(Run{base, s.lines.size(), zone});
    }
    s.lines.push_back(Line{static_cast<std::uint32_t>(t - base), numbers,
                           static_cast<std::uint16_t>(size),
                           static_cast<std::uint16_t>(context_end)});
    // The entries are shown as they are read; only then is each one parsed.
    if (verbose >= 15) (void)parse_copy(std::string_view(t, size), true);
  });
  include_leave(s.includes);
  return 0;
}

std::optional<Passwd> passwd_parse_line(char* line) {
  char* p = line;
  char* context = next_field(p);
  char* address = context ? next_field(p) : nullptr;
  if (!context || !address) return std::nullopt;
  if (is_include(context)) {
    do_include(address);
    return std::nullopt;
  }
  return parse_entry(p, context, address, true);
}

const Passwd* passwd_lookup(std::string_view context, const Node& node) {
  State& s = st();
  if (node.net < 0 || node.node < 0) return nullptr;  // no address read has such numbers
  const std::uint32_t bits = number_bit(node.net) | number_bit(node.node);
  for (std::size_t r = 0; r < s.runs.size(); ++r) {
    const char* base = s.runs[r].base;
    const std::size_t last = r + 1 < s.runs.size() ? s.runs[r + 1].first : s.lines.size();
    for (std::size_t i = s.runs[r].first; i < last; ++i) {
      const Line& line = s.lines[i];
      if ((line.numbers & bits) != bits || line.context_end != context.size()) continue;
      const char* t = base + line.begin;
      if (std::string_view(t, line.context_end) != context) continue;
      std::size_t k = line.context_end;
      while (k < line.size && is_sep(t[k])) ++k;
      const std::size_t address_begin = k;
      while (k < line.size && !is_sep(t[k])) ++k;
      const std::string_view address(t + address_begin, k - address_begin);
      while (k < line.size && is_sep(t[k])) ++k;
      if (k == line.size) continue;  // no password
      if (!has_numbers(address, node.net, node.node)) continue;
      Node n;
      if (asc_to_node(address, n, 0) != 0) continue;
      // Only a zone written before the domain is one.
      if (address.substr(0, address.find('@')).find(':') == std::string_view::npos)
        n.zone = s.runs[r].zone;
      if (!node_eq(n, node)) continue;

      if (auto it = s.found.find(i); it != s.found.end()) return &it->second;
      std::optional<Passwd> entry = parse_copy(std::string_view(t, line.size), false);
      if (!entry) continue;  // cannot be: the same fields were checked above
      entry->node = n;
      return &s.found.emplace(i, std::move(*entry)).first->second;
    }
  }
  return nullptr;
}

void passwd_reset_state() { st() = State{}; }

}  // namespace talvern
