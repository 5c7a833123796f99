#include "common/version.h"

#include <cstdio>

#include "common/limits.h"

namespace talvern {

// The one place the package's version is written is the build's project()
// line; the build hands it to this file alone.
#ifndef TALVERN_VERSION
#error "TALVERN_VERSION must be defined by the build (CMake's project() version)"
#endif

std::string get_keyword_arg(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  std::size_t start = colon + 1;
  while (start < text.size() && text[start] == ' ') ++start;
  const std::size_t stop = text.find(' ', start);
  return std::string(
      text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
}

std::string version_global() { return TALVERN_VERSION; }

std::string version_local(std::string_view revision) {
  return get_keyword_arg(cut(revision, k_path_max));
}

namespace {

void version_numbers(int& major, int& minor) {
  major = minor = -1;
  const std::string v = version_global();
  if (std::sscanf(v.c_str(), "%d.%d", &major, &minor) < 1) major = -1;
}

}  // namespace

int version_major() {
  int major, minor;
  version_numbers(major, minor);
  return major;
}

int version_minor() {
  int major, minor;
  version_numbers(major, minor);
  return minor;
}

}  // namespace talvern
