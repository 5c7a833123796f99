// The hosts file: one line per FTN node with its Internet host name and
// options; "include" lines read further files in place.
#include "common/hosts.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/fopen.h"
#include "common/log.h"
#include "common/misc.h"

namespace talvern {

namespace {

struct State {
  std::deque<Host> host_list;  // references are handed out: must not move
  IncludeChain includes;       // the files being read
};

State& st() {
  static State s;
  return s;
}

// Words separated by blanks and tabs; no quoting in this format.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

int hosts_init() { return hosts_do_file(cf_p_hosts()); }

int hosts_do_file(std::string_view name) {
  State& s = st();
  // Includes that nest, loop or fan out without end would read until no
  // descriptor or no time is left: such a file is skipped.
  const auto skip = [&](IncludeRefusal refusal) {
    debug(14, "Skipping hosts file %.*s: include %s", static_cast<int>(name.size()), name.data(),
          include_refusal_text(refusal));
    return -1;
  };
  if (const IncludeRefusal r = include_may_open(s.includes); r != IncludeRefusal::none)
    return skip(r);
  debug(14, "Reading hosts file %.*s", static_cast<int>(name.size()), name.data());
  std::FILE* fp = fopen_expand_name(name, "r");
  if (!fp) return -1;
  if (const IncludeRefusal r = include_enter(s.includes, ::fileno(fp)); r != IncludeRefusal::none) {
    std::fclose(fp);
    return skip(r);
  }
  // Each nesting level has its own line buffer, so an include cannot clobber
  // the line that named it.
  std::vector<char> buffer(k_buffer_size);
  while (char* line = cf_getline(buffer.data(), static_cast<int>(buffer.size()), fp)) {
    if (auto host = hosts_parse_line(line)) s.host_list.push_back(std::move(*host));
  }
  include_leave(s.includes);
  std::fclose(fp);  // read-only stream: nothing is lost if closing fails
  return 0;
}

std::optional<Host> hosts_parse_line(char* line) {
  if (!line) return std::nullopt;
  const std::vector<std::string_view> words = split_words(line);
  if (words.size() < 2) return std::nullopt;

  if (iequals(words[0], "include")) {
    (void)hosts_do_file(words[1]);  // a missing include is skipped silently
    return std::nullopt;
  }

  Host host;
  if (asc_to_node(words[0], host.node, 0) != 0) {
    const std::string word(words[0]);
    log("hosts: illegal FTN address %s", word.c_str());
    return std::nullopt;
  }
  const std::string_view name = words[1];
  if (name == "-") {
    host.name = std::nullopt;
  } else if (name.back() == '.') {
    host.name = std::string(name.substr(0, name.size() - 1));
  } else {
    host.name = std::string(name) + cf_hostsdomain();
  }
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (words[i] == "-p" || words[i] == "y") {
      host.flags |= k_host_points;
    } else if (words[i] == "-d") {
      host.flags |= k_host_d;
    }
  }
  debug(15, "hosts: %s %s %02x", node_to_asc(host.node, 1).c_str(),
        host.name ? host.name->c_str() : "-", host.flags);
  return host;
}

const Host* hosts_lookup(const Node* node, std::optional<std::string_view> name) {
  for (const Host& h : st().host_list) {
    if (node && h.node.zone == node->zone && h.node.net == node->net &&
        h.node.node == node->node && (h.node.point == node->point || h.node.point == 0)) {
      return &h;
    }
    if (name && h.name && iequals(*h.name, *name)) return &h;
  }
  return nullptr;
}

const std::deque<Host>& hosts_list() { return st().host_list; }

void hosts_reset_state() { st() = State{}; }

}  // namespace talvern
