// RFC mail addresses: from an FTN user, from header text, and printed.
#pragma once

#include <string>
#include <string_view>

#include "common/node.h"

namespace talvern {

struct RFCAddr {
  std::string user;  // at most 127 characters each
  std::string host;
  std::string real;
  int flags = 0;
};

void rfcaddr_dot_names(int flag);
void rfcaddr_mode(int mode);
RFCAddr rfcaddr_from_ftn(std::string_view name, const Node& node);
RFCAddr rfcaddr_from_rfc(std::string_view text);
std::string rfcaddr_to_asc(const RFCAddr& addr, int real_flag);

void rfcaddr_reset_state();  // for the test suite

}  // namespace talvern
