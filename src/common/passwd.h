// The password file: passwords per context and remote node.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/node.h"

namespace talvern {

struct Passwd {
  std::string context;
  Node node;
  std::string passwd;
  std::optional<std::string> args;  // none when the line ends with the password
};

// Names a lookup that the run will make, before it reads: the reads then
// keep only the entries that the lookups named find, however large the
// files, and a lookup of anything not named finds nothing. Without any,
// every entry is kept for any lookup.
void passwd_want(std::string_view context, const Node& node);
// Reads cf_p_passwd(): as passwd_do_file (nothing logged).
[[nodiscard]] int passwd_init();
// Reads the file and appends its entries: 0, or -1 with errno set when it
// cannot be opened or read (ENOENT: it does not exist; a directory or a
// failed read adds nothing, and so does a file that changed while it was
// read: EAGAIN).
[[nodiscard]] int passwd_do_file(std::string_view name);
// The entry of one line, or none (include lines, incomplete lines, an address
// that does not parse).
std::optional<Passwd> passwd_parse_line(char* line);
// First entry with exactly this context and an equal node; nullptr if none.
// The entry stays valid, and a second lookup gives the same one.
const Passwd* passwd_lookup(std::string_view context, const Node& node);

void passwd_reset_state();  // for the test suite

}  // namespace talvern
