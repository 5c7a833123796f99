// Package and module version texts.
#pragma once

#include <string>
#include <string_view>

namespace talvern {

// The value after the first colon, up to the next blank ("$Revision: 4.7 $"
// gives "4.7"); empty without a colon.
std::string get_keyword_arg(std::string_view text);
// The package version, "MAJOR.MINOR.PATCH" as the build's project() names it.
std::string version_global();
// The value of a module's revision text, cut to 127 characters first.
std::string version_local(std::string_view revision);
int version_major();  // -1 when there is none
int version_minor();

}  // namespace talvern
