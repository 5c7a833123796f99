#include "common/passwd.h"

#include <strings.h>

#include <deque>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/fopen.h"
#include "common/log.h"
#include "common/misc.h"

namespace talvern {

namespace {

struct State {
  std::deque<Passwd> passwd_list;  // file order; lookups hand out pointers
  int depth = 0;                   // files being read, the outermost included
};
State& st() {
  static State s;
  return s;
}

// The next field at `p` (blanks and tabs skipped first), cut off with a NUL.
// `p` ends up past the blank or tab that ended the field, or at the NUL.
char* next_field(char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0') return nullptr;
  char* start = p;
  while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  if (*p != '\0') *p++ = '\0';
  return start;
}

}  // namespace

int passwd_init() { return passwd_do_file(cf_p_passwd()); }

int passwd_do_file(std::string_view name) {
  const std::string nm(name);
  debug(14, "Reading passwd file %s", nm.c_str());
  std::FILE* fp = fopen_expand_name(name, "r");
  if (!fp) return -1;
  // A buffer per file: an include line reads its file in the middle of ours.
  std::vector<char> buffer(k_buffer_size);
  ++st().depth;
  while (cf_getline(buffer.data(), static_cast<int>(buffer.size()), fp)) {
    if (auto entry = passwd_parse_line(buffer.data())) st().passwd_list.push_back(std::move(*entry));
  }
  --st().depth;
  std::fclose(fp);
  return 0;
}

std::optional<Passwd> passwd_parse_line(char* line) {
  char* p = line;
  char* context = next_field(p);
  char* address = context ? next_field(p) : nullptr;
  if (!context || !address) return std::nullopt;

  if (::strcasecmp(context, "include") == 0) {
    // A file that includes itself, directly or through others, would
    // otherwise be read until no file can be opened any more.
    if (st().depth > k_max_include_depth) {
      debug(14, "Skipping passwd file %s: includes nested too deeply", address);
      return std::nullopt;
    }
    (void)passwd_do_file(address);
    return std::nullopt;
  }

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
  debug(15, "passwd: %s %s", entry.context.c_str(), node_to_asc(entry.node, 1).c_str());
  return entry;
}

const Passwd* passwd_lookup(std::string_view context, const Node& node) {
  for (const Passwd& e : st().passwd_list) {
    if (e.context == context && node_eq(e.node, node)) return &e;
  }
  return nullptr;
}

void passwd_reset_state() { st() = State{}; }

}  // namespace talvern
