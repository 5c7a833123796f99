// The limits that the file formats and peers rely on; each is applied where
// the data is cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvern {

inline constexpr std::size_t k_path_max = 127;    // paths and names
inline constexpr std::size_t k_domain_max = 31;   // FTN domain of a Node
inline constexpr std::size_t k_result_max = 255;  // printed addresses
inline constexpr std::size_t k_line_max = 16383;  // one line of a text file
inline constexpr std::size_t k_buffer_size = k_line_max + 1;

// The first `max` characters of `s`.
inline std::string cut(std::string_view s, std::size_t max) {
  return std::string(s.substr(0, max));
}

}  // namespace talvern
