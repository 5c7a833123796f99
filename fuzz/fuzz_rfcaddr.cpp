// RFC mail addresses: header text split and printed in both modes, and
// addresses built from FTN user names in every character set.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "common/charset.h"
#include "common/misc.h"
#include "common/node.h"
#include "common/rfcaddr.h"
#include "fuzz_support.h"

// Takes the settings, a node and a name from the input and leaves the rest as header text, then
// runs both texts through each address mode. Parsed and built addresses must keep their parts
// within the path limit and their printed form within the result limit.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset();
  FuzzedDataProvider in(data, size);
  talvern::rfcaddr_dot_names(in.ConsumeBool());
  talvern::charset = in.ConsumeIntegralInRange(0, 3);
  talvern::Node node;
  node.zone = in.ConsumeIntegralInRange<std::int32_t>(-1, 40000);
  node.net = in.ConsumeIntegralInRange<std::int32_t>(0, 40000);
  node.node = in.ConsumeIntegralInRange<std::int32_t>(0, 40000);
  node.point = in.ConsumeIntegralInRange<std::int32_t>(0, 40000);
  // Drawn before the header text, which uses up whatever input remains.
  const std::string name = in.ConsumeRandomLengthString(512);
  const std::string text = in.ConsumeRemainingBytesAsString();

  for (int mode = 0; mode < 2; ++mode) {
    // The mode is process-wide state, so it is set before the parsing, printing and building that
    // are to run under it.
    talvern::rfcaddr_mode(mode);
    const talvern::RFCAddr a = talvern::rfcaddr_from_rfc(text);
    FUZZ_CHECK(a.user.size() <= talvern::k_path_max && a.host.size() <= talvern::k_path_max &&
               a.real.size() <= talvern::k_path_max);
    for (int real = 0; real < 2; ++real) {
      const std::string printed = talvern::rfcaddr_to_asc(a, real);
      // The printed form is parsed again just to exercise the parser; its result need not equal
      // the first address.
      FUZZ_CHECK(printed.size() <= talvern::k_result_max);
      (void)talvern::rfcaddr_from_rfc(printed);
    }
    const talvern::RFCAddr f = talvern::rfcaddr_from_ftn(name, node);
    FUZZ_CHECK(f.user.size() <= talvern::k_path_max && f.host.size() <= talvern::k_path_max &&
               f.real.size() <= talvern::k_path_max);
    FUZZ_CHECK(talvern::rfcaddr_to_asc(f, 1).size() <= talvern::k_result_max);
  }
  return 0;
}
