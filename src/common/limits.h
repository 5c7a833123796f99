// The limits that the file formats and peers rely on; each is applied where
// the data is cut.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

// The library's file sizes, offsets and times are 64 bits on every target:
// on 32-bit glibc only with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64, which
// its build sets and hands on to its users (`pkg-config --cflags talvern`,
// the CMake package's talvern::talvern). Code built without them would
// disagree with the library about the size of every such type.
static_assert(sizeof(off_t) == 8 && sizeof(std::time_t) == 8,
              "build with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 (pkg-config --cflags talvern)");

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
