// Character sets: any CHARSET kludge value, then every translation of the
// set it selects.
#include <cctype>
#include <cstring>
#include <string>

#include "common/charset.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset();
  const std::string value(reinterpret_cast<const char*>(data), size);
  talvern::charset_set(value);
  FUZZ_CHECK(talvern::charset >= 0 && talvern::charset <= 3);
  for (int c = 0; c < 256; ++c) {
    for (int kind = 0; kind < 3; ++kind) {
      const char* x = talvern::charset_xlate(c, kind);
      FUZZ_CHECK(x != nullptr);
      const std::size_t len = std::strlen(x);
      FUZZ_CHECK(len > 0 && len < 16);
      for (std::size_t i = 0; i < len; ++i) {
        const auto u = static_cast<unsigned char>(x[i]);
        if (kind != 1) FUZZ_CHECK(u < 128);  // ASCII, and quoted-printable's own
        // Quoted-printable: every "=" begins an escape a decoder reads back.
        if (kind == 2 && u == '=')
          FUZZ_CHECK(i + 2 < len && std::isxdigit(static_cast<unsigned char>(x[i + 1])) &&
                     std::isxdigit(static_cast<unsigned char>(x[i + 2])));
      }
    }
  }
  talvern::charset = -1;  // a value no kludge can give
  FUZZ_CHECK(talvern::charset_xlate(200, 0) == nullptr);
  return 0;
}
