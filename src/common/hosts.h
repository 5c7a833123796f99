// The hosts file: explicit pairs of FTN address and Internet host name.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "common/node.h"

namespace talvern {

inline constexpr int k_host_points = 0x01;  // the name serves the node's points
inline constexpr int k_host_d = 0x02;       // option -d, stored only

struct Host {
  Node node;
  std::optional<std::string> name;  // none for "-"
  int flags = 0;
};

// Reads cf_p_hosts(); every call appends again. 0, or -1 with errno set
// when the file cannot be opened or read (a directory, say), or is an
// include that loops or goes beyond the limits of one read (skipped).
[[nodiscard]] int hosts_init();
[[nodiscard]] int hosts_do_file(std::string_view name);
// The entry of one line, or none (ignored, include or invalid line).
std::optional<Host> hosts_parse_line(char* line);
// First entry matching the node (point equal, or the entry's point 0) or the
// name (ignoring case); nullptr if none.
const Host* hosts_lookup(const Node* node, std::optional<std::string_view> name);
// Every entry read so far, in file order (included files in place).
const std::deque<Host>& hosts_list();

void hosts_reset_state();  // for the test suite

}  // namespace talvern
