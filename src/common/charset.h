// Translation of characters 128-255 of FTN character sets.
#pragma once

#include <string_view>

namespace talvern {

// 0 ASCII, 1 ISO 8859-1, 2 IBM PC (the start value), 3 Macintosh.
extern int charset;

void charset_reset();
// Sets `charset` from the value of a CHARSET kludge line.
void charset_set(std::string_view value);
// Text for `c` of the current set in output kind 0 ASCII, 1 ISO 8859-1,
// 2 quoted-printable; nullptr when `charset` is not 0-3.
const char* charset_xlate(int c, int kind);

}  // namespace talvern
