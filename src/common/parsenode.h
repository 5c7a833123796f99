// The general parser and printer of FTN address texts, wildcards included.
#pragma once

#include <string>
#include <string_view>

#include "common/node.h"

namespace talvern {

// One number at the cursor, which moves past it: 0 or more, -2 for "*" or
// "all", -1 when none stands there (cursor unchanged; also beyond 32 bits).
int znfp_get_number(std::string_view& cursor);

// Any partial or wildcard address; fields not given stay -1. A domain
// ("@...") holds only printable characters without blank (0x21-0x7E). The
// target may be null (syntax test only); on failure it is untouched.
[[nodiscard]] int znfp_parse_partial(std::string_view text, Node* node);
// Partial parse, then zone, net and node inherited from `prev` in a chain.
[[nodiscard]] int znfp_parse_diff(std::string_view text, Node* node, const Node& prev);

// Ordinary form; with wild_flag wildcards print as "*" and point 0 is shown.
std::string znfp_print(const Node& node, int point_flag, int wild_flag);
std::string znfp(const Node& node);  // znfp_print(node, 1, 1)
std::string znfp_put_number(int number, int wild_flag);

}  // namespace talvern
