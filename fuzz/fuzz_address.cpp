// Host names and FTN nodes: inet_to_ftn and ftn_to_inet over configuration
// and hosts lines from the input, then the own-host and own-domain tests.
// Input: configuration lines, a form feed, hosts lines, a form feed, names
// to look up (one per line).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "common/address.h"
#include "common/config.h"
#include "common/hosts.h"
#include "common/misc.h"
#include "common/node.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto part = [&text] {
    const std::size_t ff = text.find('\f');
    const std::string_view p = text.substr(0, ff);
    text.remove_prefix(ff == std::string_view::npos ? text.size() : ff + 1);
    return p;
  };
  const std::string_view config = part(), hosts = part(), names = text;
  try {
    for (const std::string& line : fuzz::lines(config, 32)) {
      std::string copy = line;
      if (!fuzz::icontains(copy, "include")) talvern::cf_do_line(copy.data());
    }
  } catch (const fuzz::Exit&) {
    return 0;
  }
  for (const std::string& line : fuzz::lines(hosts, 32)) {
    std::string copy = line;
    if (fuzz::icontains(copy, "include")) continue;
    if (auto h = talvern::hosts_parse_line(copy.data())) (void)h;
  }
  for (const std::string& name : fuzz::lines(names, 32)) {
    if (const std::optional<talvern::Node> n = talvern::inet_to_ftn(name)) {
      FUZZ_CHECK(n->net >= 0 && n->node >= 0);
      FUZZ_CHECK(talvern::ftn_to_inet(*n, 0).size() <= talvern::k_result_max);
      FUZZ_CHECK(talvern::ftn_to_inet(*n, 1).size() <= talvern::k_result_max);
    }
    talvern::Node n;
    if (talvern::asc_to_node(name, n, 0) == 0) {
      const std::string host = talvern::ftn_to_inet(n, 1);
      FUZZ_CHECK(host.size() <= talvern::k_result_max);
      (void)talvern::inet_to_ftn(host);
    }
    (void)talvern::addr_is_local(name);
    (void)talvern::addr_is_domain(name);
  }
  return 0;
}
