// Lists of nodes driven by a small byte program over two lists: each byte
// picks an operation and a list, the bytes after it give the operands.
// Printing in the abbreviated form reads back as the same nodes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/node.h"
#include "fuzz_support.h"

namespace {

using talvern::Node;
using talvern::NodeList;

Node some_node(FuzzedDataProvider& in) {
  Node n;
  // Small numbers, so that operations meet equal and neighbouring nodes.
  n.zone = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
  n.net = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
  n.node = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
  n.point = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
  if (in.ConsumeBool()) n.set_domain(in.ConsumeRandomLengthString(40));
  return n;
}

// The text that printing writes.
std::string print(NodeList& list, int how, int start) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  FUZZ_CHECK(out);
  const int err =
      how == 2 ? talvern::lon_print_sorted(list, out, start) : talvern::lon_print(list, out, how);
  FUZZ_CHECK(err == 0);
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// The sorted order points at entries of the list only.
void check_sorted(const NodeList& list) {
  if (list.sorted.empty()) return;
  std::unordered_set<const Node*> entries;
  for (const Node& n : list.entries) entries.insert(&n);
  for (const Node* p : list.sorted) FUZZ_CHECK(entries.count(p) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset();
  FuzzedDataProvider in(data, size);
  NodeList lists[2];
  talvern::lon_init(lists[0]);
  talvern::lon_init(lists[1]);
  for (int step = 0; step < 256 && in.remaining_bytes() > 0; ++step) {
    const std::uint8_t op = in.ConsumeIntegral<std::uint8_t>();
    NodeList& list = lists[op & 1];
    NodeList& other = lists[(op & 1) ^ 1];
    switch ((op >> 1) % 10) {
      case 0: talvern::lon_add(list, some_node(in)); break;
      case 1: {
        const int before = list.size();
        const std::string text = in.ConsumeRandomLengthString(64);
        if (talvern::lon_add_string(list, text) == 0) FUZZ_CHECK(list.size() >= before);
        break;
      }
      case 2: {
        const Node n = some_node(in);
        const int before = list.size();
        const int found = talvern::lon_search(list, n);
        FUZZ_CHECK(talvern::lon_remove(list, n) == found);
        FUZZ_CHECK(list.size() == before - found);
        break;
      }
      case 3: talvern::lon_sort(list, in.ConsumeIntegral<std::int8_t>()); break;
      case 4: {
        if (list.size() > 64) break;
        const std::string text = print(list, 1, 0);
        // An entry equal to the one before it, apart from a point 0, prints
        // as nothing; every other list reads back whole.
        NodeList back;
        FUZZ_CHECK(talvern::lon_add_string(back, text) == 0);
        if (back.size() == list.size()) {
          FUZZ_CHECK(
              std::equal(back.entries.begin(), back.entries.end(), list.entries.begin(),
                         [](const Node& a, const Node& b) { return talvern::node_eq(a, b); }));
        }
        (void)print(list, 0, 0);
        break;
      }
      case 5: (void)print(list, 2, in.ConsumeIntegral<std::int8_t>()); break;
      case 6: talvern::lon_join(list, other); break;
      case 7: talvern::lon_delete(list); break;
      case 8: talvern::lon_init(list); break;
      default: talvern::lon_debug(1, "list: ", list, op & 2); break;
    }
    check_sorted(lists[0]);
    check_sorted(lists[1]);
    if (list.size() > 1024) talvern::lon_delete(list);
  }
  return 0;
}
