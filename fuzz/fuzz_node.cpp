// FTN address texts: every parser on any text, and what parses prints and
// parses back to the same Node.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

#include "common/node.h"
#include "common/parsenode.h"
#include "fuzz_support.h"

namespace {

using talvern::Node;

bool same(const Node& a, const Node& b) {
  return talvern::node_eq(a, b) && std::strcmp(a.domain, b.domain) == 0;
}

// A previous address as a list would hold it: each field a number or absent.
Node some_prev(FuzzedDataProvider& in) {
  Node n;
  for (std::int32_t* f : {&n.zone, &n.net, &n.node, &n.point})
    *f = in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange<std::int32_t>(0, INT32_MAX);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset();
  FuzzedDataProvider in(data, size);
  const int flag = in.ConsumeBool() ? 1 : 0;
  const Node prev = some_prev(in);
  const std::string text = in.ConsumeRemainingBytesAsString();

  std::string_view cursor = text;
  const int number = talvern::znfp_get_number(cursor);
  FUZZ_CHECK(number >= -2);
  FUZZ_CHECK(number == -1 ? cursor.size() == text.size() : cursor.size() < text.size());

  Node n;
  if (talvern::znfp_parse_partial(text, &n) == 0) {
    FUZZ_CHECK(talvern::znfp_parse_partial(text, nullptr) == 0);
    const std::string printed = talvern::znfp(n);
    Node back;
    FUZZ_CHECK(talvern::znfp_parse_partial(printed, &back) == 0);
    // Two records print as "*", which reads as four wildcards without a
    // domain: a node-only wildcard without a domain ("*@"), and four
    // wildcards with a domain ("*:*/*.*@x", whose domain the printing drops).
    const bool node_only_wildcard =
        n.zone == -1 && n.net == -1 && n.node == -2 && n.point == -1 && n.domain[0] == '\0';
    const bool all_wildcards = n.zone == -2 && n.net == -2 && n.node == -2 && n.point == -2;
    FUZZ_CHECK(same(back, n) || ((node_only_wildcard || all_wildcards) && printed == "*"));
    (void)talvern::znfp_print(n, flag, 0);
  } else {
    FUZZ_CHECK(talvern::znfp_parse_partial(text, nullptr) != 0);
  }

  if (talvern::asc_to_node(text, n, flag) == 0) {
    FUZZ_CHECK(n.zone >= 0 && n.net >= 0 && n.node >= 0 && n.point >= (flag ? -1 : 0));
    Node back;
    FUZZ_CHECK(talvern::asc_to_node(talvern::node_to_asc(n, 1), back, flag) == 0);
    FUZZ_CHECK(same(back, n));
    const std::string pfnz = talvern::node_to_pfnz(n, flag);
    FUZZ_CHECK(talvern::pfnz_to_node(pfnz, back, flag) == 0);
    FUZZ_CHECK(talvern::node_eq(back, n));
  }

  if (talvern::asc_to_node_diff(text, n, prev) == 0) {
    FUZZ_CHECK(n.zone >= 0 && n.net >= 0 && n.node >= 0 && n.point >= 0);
    // The abbreviated form leaves out the domain and, when nothing differs
    // from `prev`, everything.
    const std::string printed = talvern::node_to_asc_diff(n, prev);
    Node back;
    if (!printed.empty()) {
      FUZZ_CHECK(talvern::asc_to_node_diff(printed, back, prev) == 0);
      FUZZ_CHECK(talvern::node_eq(back, n));
    }
  }

  if (talvern::pfnz_to_node(text, n, flag) == 0) {
    FUZZ_CHECK(n.zone >= 0 && n.net >= 0 && n.node >= 0 && n.point >= (flag ? -1 : 0));
    Node back;
    FUZZ_CHECK(talvern::pfnz_to_node(talvern::node_to_pfnz(n, flag), back, flag) == 0);
    FUZZ_CHECK(talvern::node_eq(back, n));
    FUZZ_CHECK(talvern::asc_to_node(talvern::node_to_asc(n, 1), back, flag) == 0);
    FUZZ_CHECK(talvern::node_eq(back, n));
  }
  return 0;
}
