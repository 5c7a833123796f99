// The configuration: the settings of the main file and its includes.
//
// Everything read from the main configuration file lives in one State for
// the whole run. Texts handed out (keyword values, zone texts, well-known
// file names) point into storage that never moves: a file is read in chunks
// and its lines are parsed in the chunk, in place; a key line's entry and
// its two texts are copied into the state's TextStore, which is all a key
// line costs; deques grow without moving their elements, and a cached name
// is never reassigned, so a caller may keep what it was given.
#include "common/config.h"

#include <unistd.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/exit.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/textfile.h"
#include "common/xstrtok.h"

namespace talvern {

namespace {

Node invalid_node() {
  Node n;
  node_invalid(n);
  return n;
}

#ifndef TALVERN_OUTBOUND
#define TALVERN_OUTBOUND "/var/spool/bt"
#endif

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
    {"Outbound", nullptr, TALVERN_OUTBOUND, "Outbound"},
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
  // The list again, in order, with a tag of each key: a walk for a key
  // passes the others in a small array, not through the entries.
  std::vector<const ConfigEntry*> entries;
  std::vector<std::uint32_t> tags;
  // The index of the entry last passed by cf_get_string, -1 before the
  // head: an entry appended after the cursor reached the end is found by the
  // next call.
  std::ptrdiff_t last_listp = -1;

  int iaddr = 0;

  std::array<const std::string*, k_wk_count> pval{};  // well-known caches
  std::deque<std::string> fixed;  // their values, and the copies given by -B etc.

  IncludeChain includes;  // configuration files being read
  TextStore store;        // the entries of key lines, with their texts
};

// The log names its file from the settings here; it stands below the
// configuration and cannot ask for them itself.
std::string log_name(std::string_view given) {
  return given.empty() ? cut(cf_logdir() + "/log", k_path_max)
                       : str_expand_name(given, k_path_max + 1);
}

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

// A tag of a key that keys equal ignoring case share: its size and its
// first and last eight characters with the bit that tells a letter's case
// set in every one (so other characters may share tags as well).
std::uint32_t key_tag(std::string_view key) {
  constexpr std::uint64_t fold = 0x2020202020202020u;
  std::uint64_t head = 0, tail = 0;
  if (key.size() >= 8) {
    std::memcpy(&head, key.data(), 8);
    std::memcpy(&tail, key.data() + key.size() - 8, 8);
  } else {
    for (std::size_t i = 0; i < key.size(); ++i)
      head |= std::uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
  }
  const std::uint64_t mixed =
      ((head | fold) * 0x9E3779B97F4A7C15u) ^ ((tail | fold) * 0xC2B2AE3D27D4EB4Fu) ^ key.size();
  return static_cast<std::uint32_t>(mixed >> 32);
}

// The next entry with `key` (ignoring case) from the shared cursor: a walk
// of the list, which passes other keys by their tags.
const ConfigEntry* get_entry(std::string_view key, bool first) {
  State& s = st();
  if (first) s.last_listp = -1;
  const std::uint32_t tag = key_tag(key);
  const auto n = static_cast<std::ptrdiff_t>(s.entries.size());
  for (std::ptrdiff_t i = s.last_listp + 1; i < n; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (s.tags[at] == tag && iequals(s.entries[at]->key, key)) {
      s.last_listp = i;
      return s.entries[at];
    }
  }
  s.last_listp = n - 1;  // every entry passed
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

void do_zone(State& s) {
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

void do_dosdrive(State& s) {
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

// The entry of a key line, appended to the list: it and its texts in one
// piece of the configuration's memory. `key` and `value` lie in `line`, in
// this order (a key line's own, as split), which is copied whole.
void add_entry(std::string_view line, std::string_view key, std::string_view value) {
  State& s = st();
  char* at = s.store.allocate(sizeof(ConfigEntry) + line.size(), alignof(ConfigEntry));
  char* text = at + sizeof(ConfigEntry);
  if (!line.empty()) std::memcpy(text, line.data(), line.size());
  const auto in_copy = [&](std::string_view part) {
    return std::string_view(text + (part.data() - line.data()), part.size());
  };
  auto* e = new (at) ConfigEntry{in_copy(key), in_copy(value)};
  if (s.scf_list_last) {
    s.scf_list_last->next = e;
  } else {
    s.scf_list_first = e;
  }
  s.scf_list_last = e;
  s.entries.push_back(e);
  s.tags.push_back(key_tag(e->key));
}

// Any other keyword: the rest of the line is its value.
void do_other(std::string_view keyword) {
  std::string_view v = xstrtok_view(nullptr, "\n").value_or(std::string_view());
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  // The tokenizer may have moved the value's text by removing quotes.
  if (v.empty() || v.data() < keyword.data()) {
    add_entry(keyword, keyword, std::string_view(keyword.data() + keyword.size(), 0));
  } else {
    const std::string_view line(keyword.data(),
                                static_cast<std::size_t>(v.data() + v.size() - keyword.data()));
    add_entry(line, line.substr(0, keyword.size()), line.substr(line.size() - v.size()));
  }
}

void do_line(char* line);
bool is_keyword(std::string_view word);

// The first blank or tab of `text`, else its size: eight characters at a
// time, as keys are mostly longer than that.
std::size_t find_blank(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  const auto has_zero = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t found = has_zero(w ^ (ones * ' ')) | has_zero(w ^ (ones * '\t'));
    if (found == 0) continue;
    // The lowest flag marks the first blank (higher ones may be false).
    if constexpr (std::endian::native == std::endian::little)
      return i + static_cast<std::size_t>(std::countr_zero(found)) / 8;
    break;
  }
  while (i < text.size() && !is_blank(text[i])) ++i;
  return i;
}

// A key line without quotes, split as the tokenizer splits it (the keyword
// ends at the first blank or tab, trailing ones are cut, and the value is
// what follows the one that ended the keyword, leading blanks and tabs
// skipped): true, or false for a line of a built-in keyword. `line` has no
// line feed and begins with what is not white.
bool do_plain_key_line(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && is_blank(line[end - 1])) --end;
  const std::size_t key_end = std::min(find_blank(line), end);
  const std::string_view key = line.substr(0, key_end);
  if (is_keyword(key)) return false;
  std::size_t value = std::min(key_end + 1, end);
  while (value < end && is_blank(line[value])) ++value;
  line = line.substr(0, end);
  add_entry(line, key, line.substr(value));
  return true;
}

// Every significant line of a chunk, parsed in place. Key lines without a
// quote, nearly all of a large file, are split here; any other line is
// terminated where it ends for the tokenizer, and the character there (a
// line end, a "#", or the start of the next piece of a long line) is put
// back behind it.
void do_lines(MutableText text) {
  const std::string_view all(text.data(), text.size());
  LineSplitter lines(all);
  std::size_t quote = all.find('"');  // the first at or after the line, or npos
  while (const std::optional<TextLine> l = lines.next()) {
    const auto begin = static_cast<std::size_t>(l->line.data() - all.data());
    if (quote < begin) quote = all.find('"', begin);
    if (quote >= begin + l->line.size() && do_plain_key_line(l->line)) continue;
    char* line = text.data() + begin;
    char* end = line + l->line.size();
    const char kept = *end;
    *end = '\0';
    do_line(line);
    *end = kept;
  }
}

}  // namespace

// --- reader ---------------------------------------------------------------

#ifndef TALVERN_LIBDIR
#define TALVERN_LIBDIR "/usr/local/lib/talvern"
#endif
void cf_initialize() {
  State& s = st();
  // From here on the log's file is the one these settings name, whichever
  // setting or log line comes first.
  log_set_namer(&log_name);
  const char* lib = std::getenv("TALVERN");
  s.scf_libdir = cut(lib ? lib : TALVERN_LIBDIR, k_path_max);
  s.scf_spooldir = "/var/spool/fido";
  s.scf_logdir = "/var/log/fido";
  if (::getuid() != ::geteuid()) no_debug = 1;
}

void xfopen_failed(std::string_view name) {
  const int err = errno;
  const std::string given(name);
  errno = err;
  log("$ERROR: can't open %s", given.c_str());
  talvern_exit(k_exit_unreadable);
}

void cf_read_config_file(std::optional<std::string_view> name) {
  if (!name || name->empty()) return;
  State& s = st();
  // An include beyond the limits of one read ends the run, as does a
  // directory or a file that fails while being read: the run would go on
  // without the settings its operator meant.
  const IncludeOpen r = include_open(s.includes, *name, str_expand_name(*name), nullptr);
  if (r.refusal != IncludeRefusal::none) {
    log("ERROR: config: include %s: %.*s", include_refusal_text(r.refusal),
        static_cast<int>(name->size()), name->data());
    talvern_exit(k_exit_unreadable);
  }
  if (!r.fd) xfopen_failed(*name);
  TextReader reader(r.fd.get(), r.sb);
  while (const std::optional<MutableText> chunk = reader.next()) do_lines(*chunk);
  // The tokenizer must not go on in a chunk that is gone.
  xstrtok_reset_state();
  if (reader.error() != 0) {
    errno = reader.error();
    xfopen_failed(*name);
  }
  include_leave(s.includes);

  s.scf_naddr = s.scf_ia;
  s.scf_zone = s.scf_addr[0].zone;
  s.scf_c_addr = s.scf_addr[0].addr;
  s.scf_c_uplink = s.scf_addr[0].uplink;
  s.scf_fqdn = cut(s.scf_hostname + s.scf_domainname, k_path_max);
}

void cf_do_line(char* line) {
  // The entries copy what they keep of the line.
  do_line(line);
}

namespace {

// One word, cut to a path's length, into `setting`.
void set_word(std::string& setting, const char* missing) {
  if (const char* w = next_word(missing)) setting = cut(w, k_path_max);
}

// The next word as an address, or none (logged).
std::optional<Node> next_address() {
  Node n;
  const char* w = next_word("config: missing address");
  if (!w || !parse_address(w, n)) return std::nullopt;
  return n;
}

void do_include(State&) {
  if (const char* file = next_word("config: missing include file")) {
    std::string name(file);
    cf_read_config_file(name);
  }
}

void do_domain(State& s) {
  if (const char* w = next_word("config: missing domainname")) {
    s.scf_domainname = with_dot(w);
    s.scf_hostsdomain = s.scf_domainname;
  }
}

void do_hostsdomain(State& s) {
  if (const char* w = next_word("config: missing domainname")) s.scf_hostsdomain = with_dot(w);
}

void do_address(State& s) {
  const std::optional<Node> n = next_address();
  if (!n) return;
  if (s.scf_ia >= k_max_addr) {
    log("config: too many addresses");
    return;
  }
  AkaEntry& e = s.scf_addr[static_cast<std::size_t>(s.scf_ia++)];
  e.zone = n->zone;
  e.addr = *n;
}

void do_uplink(State& s) {
  const std::optional<Node> n = next_address();
  if (!n) return;
  if (s.scf_ir >= k_max_addr) {
    log("config: too many addresses");
    return;
  }
  s.scf_addr[static_cast<std::size_t>(s.scf_ir++)].uplink = *n;
}

void do_gateway(State& s) {
  if (const std::optional<Node> n = next_address()) s.scf_gateway = *n;
}

// The built-in keywords (matched ignoring case); the tokenizer stands behind
// the keyword when the action runs. Every other keyword is a key of the list.
struct Keyword {
  std::string_view name;
  void (*action)(State&);
};
constexpr Keyword k_keywords[] = {
    {"include", do_include},
    {"hostname", [](State& s) { set_word(s.scf_hostname, "config: missing hostname"); }},
    {"domain", do_domain},
    {"hostsdomain", do_hostsdomain},
    {"libdir", [](State& s) { set_word(s.scf_libdir, "config: missing libdir"); }},
    {"spooldir", [](State& s) { set_word(s.scf_spooldir, "config: missing spooldir"); }},
    {"logdir", [](State& s) { set_word(s.scf_logdir, "config: missing logdir"); }},
    {"address", do_address},
    {"uplink", do_uplink},
    {"zone", do_zone},
    {"dosdrive", do_dosdrive},
    {"gateway", do_gateway},
};

// The first letters of the built-in keywords, as bits from "a".
constexpr std::uint32_t k_keyword_letters = [] {
  std::uint32_t bits = 0;
  for (const Keyword& k : k_keywords) bits |= std::uint32_t{1} << (k.name[0] - 'a');
  return bits;
}();

bool is_keyword(std::string_view word) {
  // Most keys are passed by their first letter.
  const char first = to_lower(word.empty() ? '\0' : word[0]);
  if (first < 'a' || first > 'z' || !((k_keyword_letters >> (first - 'a')) & 1)) return false;
  for (const Keyword& k : k_keywords) {
    if (iequals(word, k.name)) return true;
  }
  return false;
}

void do_line(char* line) {
  const std::optional<std::string_view> token = xstrtok_view(line, " \t");
  if (!token) return;
  for (const Keyword& k : k_keywords) {
    if (iequals(*token, k.name)) {
      k.action(st());
      return;
    }
  }
  do_other(*token);
}

}  // namespace

std::optional<std::string_view> cf_get_string(std::string_view key, bool first) {
  if (const ConfigEntry* e = get_entry(key, first)) return std::string_view(e->string);
  return std::nullopt;
}

// --- addresses, uplinks, zones -------------------------------------------

Node cf_parse_override(std::string_view text, std::optional<Node> (*map)(std::string_view)) {
  Node n;
  if (asc_to_node(text, n, 0) == 0) return n;
  if (map) {
    if (std::optional<Node> mapped = map(text)) return *mapped;
  }
  std::fprintf(stderr, "Illegal FIDO address %.*s\n", static_cast<int>(text.size()), text.data());
  talvern_exit(k_exit_usage);
}

void cf_set_addr(std::string_view text) { cf_set_addr(cf_parse_override(text)); }

void cf_set_addr(const Node& n) {
  State& s = st();
  s.scf_naddr = 1;
  s.scf_addr[0].zone = n.zone;
  s.scf_addr[0].addr = n;
  s.scf_zone = n.zone;
  s.scf_c_addr = s.scf_addr[0].addr;
  s.scf_c_uplink = s.scf_addr[0].uplink;
}

void cf_set_uplink(std::string_view text) { cf_set_uplink(cf_parse_override(text)); }

void cf_set_uplink(const Node& n) {
  State& s = st();
  s.scf_naddr = 1;
  s.scf_addr[0].uplink = n;
  s.scf_zone = s.scf_addr[0].zone;
  s.scf_c_addr = s.scf_addr[0].addr;
  s.scf_c_uplink = s.scf_addr[0].uplink;
}

namespace {

// The address table's entry for `zone`, else its first entry (debug line at
// level 9); an empty table ends the program with 1.
const AkaEntry& aka_for_zone(int zone) {
  const State& s = st();
  if (s.scf_naddr == 0) {
    std::fprintf(stderr, "No FTN addresses configured.\n");
    log("No FTN addresses configured.");  // a run from cron has no terminal
    talvern_exit(k_exit_no_setting);
  }
  for (int i = 0; i < s.scf_naddr; ++i) {
    const AkaEntry& e = s.scf_addr[static_cast<std::size_t>(i)];
    if (e.zone == zone) {
      debug(9, "Select Z%d AKA: %s  Uplink: %s", e.zone, node_to_asc(e.addr, 1).c_str(),
            node_to_asc(e.uplink, 1).c_str());
      return e;
    }
  }
  const AkaEntry& e = s.scf_addr[0];
  debug(9, "Select default AKA: %s  Uplink: %s", node_to_asc(e.addr, 1).c_str(),
        node_to_asc(e.uplink, 1).c_str());
  return e;
}

}  // namespace

void cf_set_zone(int zone) {
  const AkaEntry& e = aka_for_zone(zone);
  State& s = st();
  s.scf_zone = zone;
  s.scf_c_addr = e.addr;
  s.scf_c_uplink = e.uplink;
}

Node cf_zone_addr(int zone) { return aka_for_zone(zone).addr; }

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
    talvern_exit(k_exit_usage);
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
    debug(8, "config: zone %-4d: %s  %s  %s", z.zone, z.inet_domain.c_str(), z.ftn_domain.c_str(),
          z.out.c_str());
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

std::string str_expand_name(std::string_view name, std::size_t n) {
  if (n == 0) return {};
  std::string out;
  if (name.size() >= 2 && name[0] == '%') {
    const std::string* dir = nullptr;
    switch (name[1]) {
      case 'L': dir = &cf_libdir(); break;
      case 'S': dir = &cf_spooldir(); break;
      case 'G': dir = &cf_logdir(); break;
      case 'O': dir = &cf_p_outbound(); break;
      case 'I': dir = &cf_p_inbound(); break;
      case 'P': dir = &cf_p_pinbound(); break;
      case 'U': dir = &cf_p_uuinbound(); break;
      default: break;
    }
    if (dir) {
      out = *dir;
      name.remove_prefix(2);
    }
  }
  out += name;
  if (out.size() > n - 1) out.resize(n - 1);
  return out;
}

bool cf_dos() { return !st().scf_dos.empty(); }

std::optional<std::string> cf_dos_xlate(std::string_view path) {
  for (const DosDrive& d : st().scf_dos) {
    if (path.substr(0, d.path.size()) == d.path) {
      std::string r = cut(d.drive + std::string(path.substr(d.path.size())), k_path_max);
      str_dosify(r);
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
