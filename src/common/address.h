// Mapping between Internet host names and FTN addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/node.h"

namespace talvern {

// The FTN address of a host name (hosts entries, then the domain-name form
// with the configured suffixes), or none.
std::optional<Node> inet_to_ftn(std::string_view name);
// 1 when `name` ends with prefix+domain (ignoring case) and the rest before
// it reads as a domain-name form into `node`.
int try_pfnz(Node& node, std::string_view name, std::string_view prefix, std::string_view domain);
// The Internet host name of an FTN node.
std::string ftn_to_inet(const Node& node, int point_flag);
int addr_is_local(std::optional<std::string_view> addr);
int addr_is_domain(std::optional<std::string_view> addr);
void addr_restricted(int flag);
int addr_is_restricted();

void address_reset_state();  // for the test suite

}  // namespace talvern
