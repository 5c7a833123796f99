// Version texts: the value of any keyword text.
#include <string>

#include "common/misc.h"
#include "common/version.h"
#include "fuzz_support.h"

// Runs the raw input, NUL bytes included, through the keyword and local-version parsers and checks
// that their results hold no space and stay within bounds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string arg = talvern::get_keyword_arg(text);
  // Empty needs its own case: on empty input both sizes are 0, and 0 < 0 is false.
  FUZZ_CHECK(arg.size() < text.size() || arg.empty());
  FUZZ_CHECK(arg.find(' ') == std::string::npos);
  FUZZ_CHECK(text.find(arg) != std::string_view::npos);
  const std::string local = talvern::version_local(text);
  FUZZ_CHECK(local.size() < talvern::k_path_max || local.empty());
  FUZZ_CHECK(local.find(' ') == std::string::npos);
  FUZZ_CHECK(talvern::version_major() == 4 && talvern::version_minor() == 2);
  return 0;
}
