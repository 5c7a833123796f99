// The hosts file: one line per FTN node with its Internet host name and
// options; "include" lines read further files in place.
#include "common/hosts.h"

#include <string>

#include "common/config.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/textfile.h"
#include "common/xstrtok.h"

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

// The work on one line; words are separated by blanks and tabs, no quoting.
std::optional<Host> parse_line(std::string_view line) {
  const std::string_view address = xstrtok_word(line);
  const std::string_view name = xstrtok_word(line);
  if (name.empty()) return std::nullopt;

  if (iequals(address, "include")) {
    // A missing include is skipped silently; a refused one has its debug line.
    (void)hosts_do_file(name);
    return std::nullopt;
  }

  Host host;
  if (asc_to_node(address, host.node, 0) != 0) {
    const std::string word(address);
    log("hosts: illegal FTN address %s", word.c_str());
    return std::nullopt;
  }
  if (name == "-") {
    host.name = std::nullopt;
  } else if (name.back() == '.') {
    host.name = std::string(name.substr(0, name.size() - 1));
  } else {
    host.name = std::string(name) + cf_hostsdomain();
  }
  for (std::string_view option = xstrtok_word(line); !option.empty(); option = xstrtok_word(line)) {
    if (option == "-p" || option == "y") {
      host.flags |= k_host_points;
    } else if (option == "-d") {
      host.flags |= k_host_d;
    }
  }
  debug(15, "hosts: %s %s %02x", node_to_asc(host.node, 1).c_str(),
        host.name ? host.name->c_str() : "-", host.flags);
  return host;
}

}  // namespace

int hosts_init() { return hosts_do_file(cf_p_hosts()); }

int hosts_do_file(std::string_view name) {
  State& s = st();
  // A file refused by the limits of includes is skipped. The entries copy
  // what they keep: each chunk goes with the next.
  const IncludeOpen file = include_open(s.includes, name, str_expand_name(name), "hosts");
  if (!file.fd) return -1;
  const std::size_t before = s.host_list.size();
  TextReader reader(file.fd.get(), file.sb);
  while (const std::optional<MutableText> chunk = reader.next()) {
    LineSplitter lines(std::string_view(chunk->data(), chunk->size()));
    while (const std::optional<TextLine> l = lines.next()) {
      if (auto host = parse_line(l->line)) s.host_list.push_back(std::move(*host));
    }
  }
  include_leave(s.includes);
  if (reader.error() != 0) {
    // A file that fails part way adds nothing, its includes included.
    s.host_list.resize(before);
    errno = reader.error();
    return -1;
  }
  return 0;
}

std::optional<Host> hosts_parse_line(char* line) {
  if (!line) return std::nullopt;
  return parse_line(line);
}

const Host* hosts_lookup(const Node* node, std::optional<std::string_view> name) {
  for (const Host& h : st().host_list) {
    if (node && h.node.zone == node->zone && h.node.net == node->net && h.node.node == node->node &&
        (h.node.point == node->point || h.node.point == 0)) {
      return &h;
    }
    if (name && h.name && iequals(*h.name, *name)) return &h;
  }
  return nullptr;
}

const std::deque<Host>& hosts_list() { return st().host_list; }

void hosts_reset_state() { st() = State{}; }

}  // namespace talvern
