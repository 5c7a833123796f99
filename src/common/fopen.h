// Opening files by names that may begin with a directory escape.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

namespace talvern {

// Expands a leading escape (cut at 127) and opens; nullptr on failure with
// errno set, or for no name. Streams are close-on-exec.
std::FILE* fopen_expand_name(std::optional<std::string_view> name, const char* mode);
// As fopen_expand_name, but a failed open (a directory counts as one) logs "$ERROR: can't open %s"
// (name as given) and ends the program with 72. nullptr only for no name.
std::FILE* xfopen(std::optional<std::string_view> name, const char* mode);
// Name relative to the library / spool directory, opened with xfopen.
std::FILE* libfopen(std::string_view name, const char* mode);
std::FILE* spoolfopen(std::string_view name, const char* mode);

// xfopen_failed, what xfopen does when a file cannot be opened, is the
// configuration's (config.h): its reader fails the same way.

}  // namespace talvern
