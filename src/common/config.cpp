// The configuration module, and the line rules of every text file.
//
// Everything read from the main configuration file lives in one State for
// the whole run. Texts handed out (keyword values, zone texts, well-known
// file names) point into storage that never moves: a file is read whole into
// the state's TextStore and its lines are parsed there in place, so a key
// line costs no allocation; deques grow without moving their elements, and a
// cached name is never reassigned, so a caller may keep what it was given.
#include "common/config.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "common/exit.h"
#include "common/fopen.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/xstrtok.h"

namespace talvern {

namespace {

Node invalid_node() {
  Node n;
  node_invalid(n);
  return n;
}

// The well-known files and directories: key, fallback key, default, the
// name in the debug line.
struct WellKnown {
  const char* key;
  const char* key2;
  const char* def;
  const char* label;
};

enum WellKnownId {
  k_wk_aliases,
  k_wk_areas,
  k_wk_hosts,
  k_wk_passwd,
  k_wk_packing,
  k_wk_routing,
  k_wk_history,
  k_wk_inbound,
  k_wk_pinbound,
  k_wk_uuinbound,
  k_wk_outbound,
  k_wk_organization,
  k_wk_origin,
  k_wk_count
};

constexpr std::array<WellKnown, k_wk_count> k_well_known = {{
    {"Aliases", nullptr, "%L/aliases", "Aliases"},
    {"Areas", nullptr, "%L/areas", "Areas"},
    {"Hosts", nullptr, "%L/hosts", "Hosts"},
    {"Passwd", nullptr, "%L/passwd", "Passwd"},
    {"Packing", nullptr, "%L/packing", "Packing"},
    {"Routing", nullptr, "%L/routing", "Routing"},
    {"History", nullptr, "%S/history", "History"},
    {"Inbound", nullptr, "/var/spool/bt/in", "Inbound"},
    {"PInbound", "Inbound", "/var/spool/bt/pin", "PInbound"},
    {"UUInbound", "Inbound", "/var/spool/bt/in", "UUInbound"},
    {"Outbound", nullptr, "/var/spool/bt", "Outbound"},
    {"Organization", nullptr, "TALVERN", "Organization"},
    {"Origin", nullptr, "TALVERN", "Origin"},
}};

// The defaults as strings that live as long as the process.
const std::string& well_known_default(int id) {
  static const std::deque<std::string> defaults = [] {
    std::deque<std::string> d;
    for (const auto& w : k_well_known) d.emplace_back(w.def);
    return d;
  }();
  return defaults[static_cast<std::size_t>(id)];
}

struct State {
  std::string scf_libdir;
  std::string scf_spooldir;
  std::string scf_logdir;
  std::string scf_hostname;
  std::string scf_domainname;
  std::string scf_hostsdomain;
  std::string scf_fqdn;

  std::array<AkaEntry, k_max_addr> scf_addr{};
  int scf_ia = 0;
  int scf_ir = 0;
  int scf_naddr = 0;

  int scf_zone = 0;
  Node scf_c_addr = invalid_node();
  Node scf_c_uplink = invalid_node();

  std::deque<ZoneEntry> scf_zones;
  int scf_izones = 0;

  std::deque<DosDrive> scf_dos;

  Node scf_gateway;

  ConfigEntry* scf_list_first = nullptr;
  ConfigEntry* scf_list_last = nullptr;
  // The entry last passed by cf_get_string, none before the head: an entry
  // appended after the cursor reached the end is found by the next call.
  const ConfigEntry* last_listp = nullptr;

  int iaddr = 0;

  std::array<const std::string*, k_wk_count> pval{};  // well-known caches
  std::deque<std::string> fixed;  // their values, and the copies given by -B etc.

  IncludeChain includes;  // configuration files being read
  TextStore store;        // the files read, whole, and the entries
};

// Never destroyed: a large configuration needs no freeing at exit.
State* state = nullptr;
State& st() {
  if (!state) state = new State;
  return *state;
}

std::string with_dot(const char* domain) {
  std::string d;
  if (domain[0] != '.') d += '.';
  d += domain;
  return cut(d, k_path_max);
}

// The next entry with `key` (ignoring case) from the shared cursor. A walk:
// sizes differ or first letters do, so even 10,000 keys cost little.
const ConfigEntry* get_entry(std::string_view key, bool first) {
  State& s = st();
  if (first) s.last_listp = nullptr;
  for (const ConfigEntry* e = s.last_listp ? s.last_listp->next : s.scf_list_first; e;
       e = e->next) {
    s.last_listp = e;
    if (iequals(e->key, key)) return e;
  }
  return nullptr;
}

const std::string& well_known(int id) {
  State& s = st();
  const std::string*& cache = s.pval[static_cast<std::size_t>(id)];
  if (cache) return *cache;
  const WellKnown& w = k_well_known[static_cast<std::size_t>(id)];
  const ConfigEntry* e = get_entry(w.key, true);
  if (!e && w.key2) e = get_entry(w.key2, true);
  cache = e ? &s.fixed.emplace_back(e->string) : &well_known_default(id);
  debug(8, "config: %s %s", w.label, cache->c_str());
  return *cache;
}

const std::string& well_known_override(int id, std::optional<std::string_view> dir) {
  State& s = st();
  if (dir) {
    s.pval[static_cast<std::size_t>(id)] = &s.fixed.emplace_back(*dir);
  }
  return well_known(id);
}

// Parses an address given on the command line in FTN form.
Node parse_override(std::string_view text) {
  Node n;
  if (asc_to_node(text, n, 0) == 0) return n;
  std::fprintf(stderr, "Illegal FIDO address %.*s\n", static_cast<int>(text.size()),
               text.data());
  talvern_exit(64);
}

// Reads the next word of the line being parsed, or logs `missing`.
const char* next_word(const char* missing) {
  const char* w = xstrtok(nullptr, " \t");
  if (!w) log("%s", missing);
  return w;
}

bool parse_address(const char* word, Node& n) {
  if (asc_to_node(word, n, 0) != 0) {
    log("config: illegal address %s", word);
    return false;
  }
  return true;
}

// The decimal conversion of a zone word: sign, leading digits, 0 for none.
// A value outside the range of an int is refused like 0.
int zone_value(const char* word) {
  const CNumber n =
      parse_c_number(word, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  return n.in_range ? static_cast<int>(n.value) : 0;
}

void do_zone() {
  State& s = st();
  if (static_cast<int>(s.scf_zones.size()) >= k_max_zones) {
    log("config: too many zones");
    return;
  }
  const char* z = next_word("config: missing zone");
  if (!z) return;
  int zone = 0;
  if (!iequals(z, "default")) {
    zone = zone_value(z);
    if (zone == 0) {
      log("config: illegal zone value %s", z);
      return;
    }
  }
  const char* inet = next_word("config: missing Internet domain");
  if (!inet) return;
  const char* ftn = next_word("config: missing FTN domain");
  if (!ftn) return;
  const char* out = next_word("config: missing outbound directory");
  if (!out) return;
  s.scf_zones.push_back(ZoneEntry{zone, inet, ftn, out});
}

void do_dosdrive() {
  State& s = st();
  if (static_cast<int>(s.scf_dos.size()) >= k_max_dos) {
    log("config: too many DOS drives");
    return;
  }
  const char* drive = next_word("config: missing DOS drive");
  if (!drive) return;
  const char* path = next_word("config: missing UNIX path");
  if (!path) return;
  s.scf_dos.push_back(DosDrive{drive, path});
}

// Any other keyword: the rest of the line is its value. Both texts stay
// where they are, in the configuration's memory.
void do_other(std::string_view keyword) {
  std::string_view v = xstrtok_view(nullptr, "\n").value_or(std::string_view());
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  State& s = st();
  auto* e = new (s.store.allocate(sizeof(ConfigEntry))) ConfigEntry{keyword, v};
  if (s.scf_list_last) {
    s.scf_list_last->next = e;
  } else {
    s.scf_list_first = e;
  }
  s.scf_list_last = e;
}

void do_line(char* line);

// Every significant line of a file's text, parsed in place. A line is
// terminated where it ends for the tokenizer; the character there (a line
// end, a "#", or the start of the next piece of a long line) is put back.
void do_lines(MutableText text) {
  LineSplitter lines(std::string_view(text.data(), text.size()));
  while (const std::optional<TextLine> l = lines.next()) {
    char* line = text.data() + (l->line.data() - text.data());
    char* end = line + l->line.size();
    const char kept = *end;
    *end = '\0';
    do_line(line);
    *end = kept;
  }
}

// How big a text or a total must be before it gets pages of its own.
constexpr std::size_t k_store_first = std::size_t{4} << 10;
constexpr std::size_t k_store_chunk = std::size_t{64} << 10;
constexpr std::size_t k_store_large = std::size_t{256} << 10;
constexpr std::size_t k_huge_page = std::size_t{2} << 20;

// `size` bytes (a multiple of k_huge_page) aligned for huge pages, or nullptr.
char* map_huge(std::size_t size) {
  void* raw = ::mmap(nullptr, size + k_huge_page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;  // the caller falls back to operator new
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (at + k_huge_page - 1) & ~(std::uintptr_t{k_huge_page} - 1);
  char* p = reinterpret_cast<char*>(aligned);
  // Giving back the unaligned ends cannot fail for a mapping just made; if
  // it did, they would only stay mapped and unused.
  if (aligned > at) (void)::munmap(raw, aligned - at);
  if (aligned + size < at + size + k_huge_page)
    (void)::munmap(p + size, at + size + k_huge_page - (aligned + size));
  // Without huge pages the memory serves as well, in small pages.
  (void)::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

// One read(), repeated after a signal: the count, or -1 with errno set.
ssize_t read_some(int fd, char* into, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

// --- text files ---------------------------------------------------------------

void TextStore::Unmap::operator()(char* p) const noexcept {
  if (size == 0) {
    delete[] p;
  } else {
    (void)::munmap(p, size);  // a mapping of our own: failing leaves it mapped, no more
  }
}

char* TextStore::allocate(std::size_t size) {
  constexpr std::size_t align = alignof(std::max_align_t);
  size = (size + align - 1) & ~(align - 1);
  if (size > left_ || !next_) {
    // A large text, or many small ones, gets huge pages: far fewer faults.
    std::size_t length = 0;
    char* chunk = nullptr;
    if (size >= k_store_large || total_ >= k_store_large) {
      length = (size + k_huge_page - 1) / k_huge_page * k_huge_page;
      if (length == 0) length = k_huge_page;
      chunk = map_huge(length);
    }
    if (chunk) {
      chunks_.emplace_back(chunk, Unmap{length});
    } else {
      // Small stores stay small; growing ones take bigger steps.
      length = std::max(size, std::clamp(total_, k_store_first, k_store_chunk));
      chunks_.emplace_back(new char[length], Unmap{});
    }
    next_ = chunks_.back().get();
    left_ = length;
    total_ += length;
  }
  char* p = next_;
  next_ += size;
  left_ -= size;
  return p;
}

std::optional<MutableText> TextStore::read_all(int fd) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return std::nullopt;
  if (S_ISDIR(sb.st_mode)) {
    errno = EISDIR;
    return std::nullopt;
  }
  // Pipes and devices have no size to go by: they are read in steps.
  const std::size_t expected =
      S_ISREG(sb.st_mode) && sb.st_size > 0 ? static_cast<std::size_t>(sb.st_size) : 0;
  char* data = allocate(expected + 1);
  std::size_t have = 0;
  while (have < expected) {
    const ssize_t n = read_some(fd, data + have, expected - have);
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // the file shrank since fstat
    have += static_cast<std::size_t>(n);
  }
  if (have == expected) {
    // More than fstat said (a file that grows, or a pipe): read to the end.
    std::string more;
    char step[4096];
    while (true) {
      const ssize_t n = read_some(fd, step, sizeof step);
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      more.append(step, static_cast<std::size_t>(n));
    }
    if (!more.empty()) {
      char* whole = allocate(have + more.size() + 1);
      std::memcpy(whole, data, have);
      std::memcpy(whole + have, more.data(), more.size());
      data = whole;
      have += more.size();
    }
  }
  data[have] = '\0';
  return MutableText(data, have);
}

LineSplitter::LineSplitter(std::string_view text, std::size_t max)
    : text_(text),
      max_(std::max<std::size_t>(max, 1)),
      nul_(text.find('\0')),
      hash_(text.find('#')) {}

std::optional<TextLine> LineSplitter::next() {
  const std::size_t size = text_.size();
  while (pos_ < size) {
    const std::size_t begin = pos_;
    const void* nl = std::memchr(text_.data() + begin, '\n', std::min(size - begin, max_));
    pos_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) + 1
              : begin + std::min(size - begin, max_);
    // A piece is a C text: it ends at a NUL.
    if (nul_ < begin) nul_ = text_.find('\0', begin);
    std::size_t end = std::min(pos_, nul_);
    if (end > begin && text_[end - 1] == '\n') --end;
    if (end > begin && text_[end - 1] == '\r') --end;
    if (hash_ < begin) hash_ = text_.find('#', begin);
    end = std::min(end, hash_);
    std::size_t first = begin;
    while (first < end && is_space(text_[first])) ++first;
    if (first < end) {
      return TextLine{text_.substr(begin, end - begin), text_.substr(first, end - first)};
    }
  }
  return std::nullopt;
}

std::pair<std::size_t, std::size_t> LineSplitter::piece_at(std::string_view text, std::size_t pos,
                                                           std::size_t max) {
  max = std::max<std::size_t>(max, 1);
  // A physical line starts behind a line feed and is cut every `max`
  // characters until its own line feed.
  const char* data = text.data();
  const void* nl = pos > 0 ? ::memrchr(data, '\n', pos) : nullptr;
  const std::size_t line =
      nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1 : 0;
  const std::size_t begin = line + (pos - line) / max * max;
  const std::size_t limit = std::min(text.size() - begin, max);
  const void* end = std::memchr(data + begin, '\n', limit);
  return {begin, end ? static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1
                     : begin + limit};
}

// --- includes -------------------------------------------------------------

IncludeRefusal include_may_open(IncludeChain& chain) {
  if (chain.open.empty()) chain.opened = 0;  // a new read begins
  if (chain.open.size() > static_cast<std::size_t>(k_max_include_depth))
    return IncludeRefusal::too_deep;
  if (chain.opened >= k_max_include_files) return IncludeRefusal::too_many;
  return IncludeRefusal::none;
}

IncludeRefusal include_enter(IncludeChain& chain, int fd) {
  ++chain.opened;
  // Names can differ for one file (links, "./x"); device and inode cannot.
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return IncludeRefusal::loop;
  const std::pair<dev_t, ino_t> id{sb.st_dev, sb.st_ino};
  if (std::find(chain.open.begin(), chain.open.end(), id) != chain.open.end())
    return IncludeRefusal::loop;
  chain.open.push_back(id);
  return IncludeRefusal::none;
}

void include_leave(IncludeChain& chain) {
  if (!chain.open.empty()) chain.open.pop_back();
}

const char* include_refusal_text(IncludeRefusal refusal) {
  static_assert(k_max_include_depth == 16 && k_max_include_files == 256);
  switch (refusal) {
    case IncludeRefusal::none: break;
    case IncludeRefusal::too_deep: return "nested more than 16 levels deep";
    case IncludeRefusal::too_many: return "beyond 256 files in one read";
    case IncludeRefusal::loop: return "loop";
  }
  return "";
}

IncludeRead include_read(IncludeChain& chain, TextStore& store, std::string_view name,
                         const char* what) {
  const int name_len = static_cast<int>(name.size());
  IncludeRead r;
  r.refusal = include_may_open(chain);
  if (r.refusal == IncludeRefusal::none) {
    if (what) debug(14, "Reading %s file %.*s", what, name_len, name.data());
    Fd fd = fopen_open_read(name);
    if (!fd) return r;
    r.refusal = include_enter(chain, fd.get());
    if (r.refusal == IncludeRefusal::none) {
      r.text = store.read_all(fd.get());
      const int err = errno;
      fd.reset();  // read only: a failing close loses nothing
      if (!r.text) include_leave(chain);
      errno = err;
      return r;
    }
  }
  if (what) {
    debug(14, "Skipping %s file %.*s: include %s", what, name_len, name.data(),
          include_refusal_text(r.refusal));
  }
  errno = ELOOP;
  return r;
}

// --- reader ---------------------------------------------------------------

#ifndef TALVERN_LIBDIR
#define TALVERN_LIBDIR "/usr/local/lib/talvern"
#endif
void cf_initialize() {
  State& s = st();
  const char* lib = std::getenv("TALVERN");
  s.scf_libdir = cut(lib ? lib : TALVERN_LIBDIR, k_path_max);
  s.scf_spooldir = "/var/spool/fido";
  s.scf_logdir = "/var/log/fido";
  if (::getuid() != ::geteuid()) no_debug = 1;
}

void cf_read_config_file(std::optional<std::string_view> name) {
  if (!name || name->empty()) return;
  State& s = st();
  // Includes that nest, loop or fan out without end would read until no
  // descriptor or no time is left. A directory, or a file that fails while
  // being read, would leave the run without the settings its operator
  // meant: as if it could not be opened.
  const IncludeRead r = include_read(s.includes, s.store, *name, nullptr);
  if (r.refusal != IncludeRefusal::none) {
    log("ERROR: config: include %s: %.*s", include_refusal_text(r.refusal),
        static_cast<int>(name->size()), name->data());
    talvern_exit(72);
  }
  if (!r.text) xfopen_failed(*name);
  const MutableText text = *r.text;
  do_lines(text);
  include_leave(s.includes);

  s.scf_naddr = s.scf_ia;
  s.scf_zone = s.scf_addr[0].zone;
  s.scf_c_addr = s.scf_addr[0].addr;
  s.scf_c_uplink = s.scf_addr[0].uplink;
  s.scf_fqdn = cut(s.scf_hostname + s.scf_domainname, k_path_max);
}

char* cf_getline(char* buffer, int size, std::FILE* fp) {
  if (size < 2) return nullptr;  // no room for a single character
  while (std::fgets(buffer, size, fp)) {
    // What fgets read is one piece: it stops behind a line feed.
    LineSplitter lines(std::string_view(buffer, std::strlen(buffer)),
                       static_cast<std::size_t>(size) - 1);
    if (const std::optional<TextLine> l = lines.next()) {
      char* line = buffer + (l->line.data() - buffer);
      line[l->line.size()] = '\0';
      return line;
    }
  }
  return nullptr;
}

void cf_do_line(char* line) {
  // The entries keep views of their line: it is parsed in a copy of our own.
  const std::size_t size = std::strlen(line);
  char* copy = st().store.allocate(size + 1);
  std::memcpy(copy, line, size + 1);
  do_line(copy);
}

namespace {

void do_line(char* line) {
  State& s = st();
  const std::optional<std::string_view> token = xstrtok_view(line, " \t");
  if (!token) return;
  const std::string_view kw = *token;

  if (iequals(kw, "include")) {
    if (const char* file = next_word("config: missing include file")) {
      std::string name(file);
      cf_read_config_file(name);
    }
  } else if (iequals(kw, "hostname")) {
    if (const char* w = next_word("config: missing hostname")) s.scf_hostname = cut(w, k_path_max);
  } else if (iequals(kw, "domain")) {
    if (const char* w = next_word("config: missing domainname")) {
      s.scf_domainname = with_dot(w);
      s.scf_hostsdomain = s.scf_domainname;
    }
  } else if (iequals(kw, "hostsdomain")) {
    if (const char* w = next_word("config: missing domainname")) s.scf_hostsdomain = with_dot(w);
  } else if (iequals(kw, "libdir")) {
    if (const char* w = next_word("config: missing libdir")) s.scf_libdir = cut(w, k_path_max);
  } else if (iequals(kw, "spooldir")) {
    if (const char* w = next_word("config: missing spooldir")) s.scf_spooldir = cut(w, k_path_max);
  } else if (iequals(kw, "logdir")) {
    if (const char* w = next_word("config: missing logdir")) s.scf_logdir = cut(w, k_path_max);
  } else if (iequals(kw, "address")) {
    Node n;
    const char* w = next_word("config: missing address");
    if (!w || !parse_address(w, n)) return;
    if (s.scf_ia >= k_max_addr) {
      log("config: too many addresses");
      return;
    }
    AkaEntry& e = s.scf_addr[static_cast<std::size_t>(s.scf_ia++)];
    e.zone = n.zone;
    e.addr = n;
  } else if (iequals(kw, "uplink")) {
    Node n;
    const char* w = next_word("config: missing address");
    if (!w || !parse_address(w, n)) return;
    if (s.scf_ir >= k_max_addr) {
      log("config: too many addresses");
      return;
    }
    s.scf_addr[static_cast<std::size_t>(s.scf_ir++)].uplink = n;
  } else if (iequals(kw, "zone")) {
    do_zone();
  } else if (iequals(kw, "dosdrive")) {
    do_dosdrive();
  } else if (iequals(kw, "gateway")) {
    Node n;
    const char* w = next_word("config: missing address");
    if (w && parse_address(w, n)) s.scf_gateway = n;
  } else {
    do_other(kw);
  }
}

}  // namespace

std::optional<std::string_view> cf_get_string(std::string_view key, bool first) {
  if (const ConfigEntry* e = get_entry(key, first)) return std::string_view(e->string);
  return std::nullopt;
}

// --- addresses, uplinks, zones -------------------------------------------

void cf_set_addr(std::string_view text) { cf_set_addr(parse_override(text)); }

void cf_set_addr(const Node& n) {
  State& s = st();
  s.scf_naddr = 1;
  s.scf_addr[0].zone = n.zone;
  s.scf_addr[0].addr = n;
  s.scf_zone = n.zone;
  s.scf_c_addr = s.scf_addr[0].addr;
  s.scf_c_uplink = s.scf_addr[0].uplink;
}

void cf_set_uplink(std::string_view text) { cf_set_uplink(parse_override(text)); }

void cf_set_uplink(const Node& n) {
  State& s = st();
  s.scf_naddr = 1;
  s.scf_addr[0].uplink = n;
  s.scf_zone = s.scf_addr[0].zone;
  s.scf_c_addr = s.scf_addr[0].addr;
  s.scf_c_uplink = s.scf_addr[0].uplink;
}

void cf_set_zone(int zone) {
  State& s = st();
  if (s.scf_naddr == 0) {
    std::fprintf(stderr, "No FTN addresses configured.\n");
    log("No FTN addresses configured.");  // a run from cron has no terminal
    talvern_exit(1);
  }
  s.scf_zone = zone;
  for (int i = 0; i < s.scf_naddr; ++i) {
    const AkaEntry& e = s.scf_addr[static_cast<std::size_t>(i)];
    if (e.zone == zone) {
      s.scf_c_addr = e.addr;
      s.scf_c_uplink = e.uplink;
      debug(9, "Select Z%d AKA: %s  Uplink: %s", e.zone, node_to_asc(e.addr, 1).c_str(),
            node_to_asc(e.uplink, 1).c_str());
      return;
    }
  }
  s.scf_c_addr = s.scf_addr[0].addr;
  s.scf_c_uplink = s.scf_addr[0].uplink;
  debug(9, "Select default AKA: %s  Uplink: %s", node_to_asc(s.scf_c_addr, 1).c_str(),
        node_to_asc(s.scf_c_uplink, 1).c_str());
}

void cf_set_curr(const Node& node) {
  Node copy = node;  // `node` may be the current address itself
  cf_set_zone(copy.zone);
  st().scf_c_addr = copy;
}

const Node& cf_addr() { return st().scf_c_addr; }
const Node& cf_uplink() { return st().scf_c_uplink; }
Node cf_n_addr() { return st().scf_c_addr; }
Node cf_n_uplink() { return st().scf_c_uplink; }
const Node& cf_main_addr() { return st().scf_addr[0].addr; }
Node cf_n_main_addr() { return st().scf_addr[0].addr; }
int cf_zone() { return st().scf_zone; }
int cf_defzone() { return st().scf_addr[0].zone; }

const Node* cf_addr_trav(bool first) {
  State& s = st();
  if (first) s.iaddr = 0;
  if (s.iaddr < s.scf_naddr) return &s.scf_addr[static_cast<std::size_t>(s.iaddr++)].addr;
  return nullptr;
}

std::optional<std::string_view> cf_zones_trav(bool first) {
  State& s = st();
  if (first) s.scf_izones = 0;
  if (s.scf_izones < static_cast<int>(s.scf_zones.size())) {
    return std::string_view(s.scf_zones[static_cast<std::size_t>(s.scf_izones++)].inet_domain);
  }
  return std::nullopt;
}

bool cf_zones_check(int zone) {
  for (const ZoneEntry& z : st().scf_zones) {
    if (z.zone != 0 && z.zone == zone) return true;
  }
  return false;
}

namespace {
const ZoneEntry* find_zone(int zone) {
  for (const ZoneEntry& z : st().scf_zones) {
    if (z.zone == zone) return &z;
  }
  return nullptr;
}
}  // namespace

std::string_view cf_zones_inet_domain(int zone) {
  const ZoneEntry* z = find_zone(zone);
  if (!z) z = find_zone(0);
  return z ? std::string_view(z->inet_domain) : std::string_view("INVALID_FTN_ADDRESS");
}

std::string_view cf_zones_ftn_domain(int zone) {
  const ZoneEntry* z = find_zone(zone);
  if (!z) z = find_zone(0);
  return z ? std::string_view(z->ftn_domain) : std::string_view("fidonet");
}

std::optional<std::string_view> cf_zones_out(int zone) {
  if (const ZoneEntry* z = find_zone(zone)) return std::string_view(z->out);
  return std::nullopt;
}

const std::string& cf_hostname() { return st().scf_hostname; }
const std::string& cf_domainname() { return st().scf_domainname; }
const std::string& cf_hostsdomain() { return st().scf_hostsdomain; }
const std::string& cf_fqdn() { return st().scf_fqdn; }
Node cf_gateway() { return st().scf_gateway; }

void cf_check_gate() {
  State& s = st();
  if (s.scf_ir == 0) {
    log("ERROR: config: no uplink");
    if (!verbose) std::fprintf(stderr, "ERROR: config: no uplink\n");
    talvern_exit(64);
  }
  if (s.scf_ia != s.scf_ir) log("WARNING: config: %d address != %d uplink", s.scf_ia, s.scf_ir);
}

void cf_debug() {
  State& s = st();
  debug(8, "config: libdir=%s  spooldir=%s  logdir=%s", s.scf_libdir.c_str(),
        s.scf_spooldir.c_str(), s.scf_logdir.c_str());
  debug(8, "config: fqdn=%s", s.scf_fqdn.c_str());
  for (int i = 0; i < s.scf_naddr; ++i) {
    const AkaEntry& e = s.scf_addr[static_cast<std::size_t>(i)];
    debug(8, "config: address Z%-4d: %s  Uplink: %s", e.zone, node_to_asc(e.addr, 1).c_str(),
          node_to_asc(e.uplink, 1).c_str());
  }
  for (const ZoneEntry& z : s.scf_zones) {
    debug(8, "config: zone %-4d: %s  %s  %s", z.zone, z.inet_domain.c_str(),
          z.ftn_domain.c_str(), z.out.c_str());
  }
  debug(8, "config: gateway=%s", node_to_asc(s.scf_gateway, 1).c_str());
}

// --- directories and well-known files --------------------------------------

void cf_set_libdir(std::string_view dir) { st().scf_libdir = cut(dir, k_path_max); }
void cf_set_spooldir(std::string_view dir) { st().scf_spooldir = cut(dir, k_path_max); }
void cf_set_logdir(std::string_view dir) { st().scf_logdir = cut(dir, k_path_max); }
const std::string& cf_libdir() { return st().scf_libdir; }
const std::string& cf_spooldir() { return st().scf_spooldir; }
const std::string& cf_logdir() { return st().scf_logdir; }

const std::string& cf_p_aliases() { return well_known(k_wk_aliases); }
const std::string& cf_p_areas() { return well_known(k_wk_areas); }
const std::string& cf_p_hosts() { return well_known(k_wk_hosts); }
const std::string& cf_p_passwd() { return well_known(k_wk_passwd); }
const std::string& cf_p_packing() { return well_known(k_wk_packing); }
const std::string& cf_p_routing() { return well_known(k_wk_routing); }
const std::string& cf_p_history() { return well_known(k_wk_history); }
const std::string& cf_p_inbound() { return well_known(k_wk_inbound); }
const std::string& cf_p_pinbound() { return well_known(k_wk_pinbound); }
const std::string& cf_p_uuinbound() { return well_known(k_wk_uuinbound); }
const std::string& cf_p_outbound() { return well_known(k_wk_outbound); }
const std::string& cf_p_organization() { return well_known(k_wk_organization); }
const std::string& cf_p_origin() { return well_known(k_wk_origin); }

const std::string& cf_s_outbound(std::optional<std::string_view> dir) {
  return well_known_override(k_wk_outbound, dir);
}

const std::string& cf_s_pinbound(std::optional<std::string_view> dir) {
  return well_known_override(k_wk_pinbound, dir);
}

bool cf_dos() { return !st().scf_dos.empty(); }

std::optional<std::string> cf_dos_xlate(std::string_view path) {
  for (const DosDrive& d : st().scf_dos) {
    if (path.substr(0, d.path.size()) == d.path) {
      std::string r = cut(d.drive + std::string(path.substr(d.path.size())), k_path_max);
      for (char& c : r) {
        if (c == '/') c = '\\';
      }
      return r;
    }
  }
  return std::nullopt;
}

std::optional<std::string> cf_unix_xlate(std::string_view path) {
  for (const DosDrive& d : st().scf_dos) {
    if (path.size() >= d.drive.size() && iequals(path.substr(0, d.drive.size()), d.drive)) {
      std::string r = cut(d.path + std::string(path.substr(d.drive.size())), k_path_max);
      for (char& c : r) {
        if (c == '\\') c = '/';
      }
      return r;
    }
  }
  return std::nullopt;
}

void cf_reset_state() { st() = State{}; }

}  // namespace talvern
