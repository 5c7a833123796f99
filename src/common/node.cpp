/*
 * Turns node addresses into text and back, compares them and keeps lists of them. Ordinary and
 * abbreviated texts are parsed by the znfp_ functions, which also accept partial and wildcard
 * addresses; the wrappers here narrow that to one concrete node and fill in defaults. Lists build
 * on this: each address read or printed in abbreviated form is taken relative to the one before
 * it. A list's sorted order holds pointers into its entries, so it has to be rebuilt with lon_sort
 * after entries were added.
 */
#include "common/node.h"

#include <algorithm>
#include <cstring>

#include "common/config.h"
#include "common/log.h"
#include "common/parsenode.h"

namespace talvern {

// The array has one byte more than k_domain_max, so the terminator fits even after a cut. Bytes
// behind it keep their old content.
void Node::set_domain(std::string_view d) {
  const std::size_t n = std::min(d.size(), k_domain_max);
  if (n > 0) std::memcpy(domain, d.data(), n);  // an empty view may carry a null pointer
  domain[n] = '\0';
}

namespace {

bool has_wildcard(const Node& n) {
  return n.zone == k_node_wildcard || n.net == k_node_wildcard || n.node == k_node_wildcard ||
         n.point == k_node_wildcard;
}

}  // namespace

int asc_to_node(std::string_view text, Node& node, int point_flag) {
  // A syntax error leaves node untouched, but the rejections below come after it was written: on
  // -1 its content must not be relied on.
  if (znfp_parse_partial(text, &node) != 0) return -1;
  if (has_wildcard(node)) return -1;
  // With default zone 2, "5020/1" becomes 2:5020/1. A lone "1" has no net and is refused by the
  // next test.
  if (node.zone == k_node_absent) node.zone = cf_defzone();
  if (node.net == k_node_absent || node.node == k_node_absent) return -1;
  if (node.point == k_node_absent && point_flag == 0) node.point = 0;
  return 0;
}

int asc_to_node_diff(std::string_view text, Node& node, const Node& prev) {
  // The point is not inherited: after 2:5020/1.3, "4" means 2:5020/4 with point 0, while ".7"
  // means 2:5020/1.7.
  if (znfp_parse_diff(text, &node, prev) != 0) return -1;
  if (has_wildcard(node)) return -1;
  if (node.zone == k_node_absent || node.net == k_node_absent || node.node == k_node_absent)
    return -1;
  if (node.point == k_node_absent) node.point = 0;
  return 0;
}

int pfnz_to_node(std::string_view text, Node& node, int point_flag) {
  // Only the numbers are reset; the domain keeps whatever the caller's record held.
  node.zone = node.net = node.node = node.point = k_node_absent;
  debug(8, "pfnz_to_node(): %.*s", static_cast<int>(text.size()), text.data());

  std::string_view cur = text;
  // Each round takes a letter, its number and a dot, so "f1.n5020.z2" reads as 2:5020/1. The parts
  // may come in any order, and a repeated letter overwrites the earlier value.
  while (!cur.empty()) {
    std::int32_t* field = nullptr;
    switch (cur.front()) {
      case 'p':
      case 'P': field = &node.point; break;
      case 'f':
      case 'F': field = &node.node; break;
      case 'n':
      case 'N': field = &node.net; break;
      case 'z':
      case 'Z': field = &node.zone; break;
      default: return -1;
    }
    cur.remove_prefix(1);
    const int value = znfp_get_number(cur);
    if (value < 0) return -1;  // none, or a wildcard: a host name names one node
    *field = value;
    if (cur.empty()) break;
    if (cur.front() != '.') return -1;
    cur.remove_prefix(1);  // a lone "." may end the text
  }

  if (node.zone == k_node_absent) node.zone = cf_defzone();
  if (node.net == k_node_absent || node.node == k_node_absent) return -1;
  if (node.point == k_node_absent && point_flag == 0) node.point = 0;
  debug(8, "pfnz_to_node(): %d:%d/%d.%d", node.zone, node.net, node.node, node.point);
  return 0;
}

std::string node_to_asc(const Node& node, int point_flag) {
  return znfp_print(node, point_flag, 0);
}

// The highest part that differs from prev decides where the text starts, and everything below it
// is written too. After 2:5020/1, the address 2:5020/4 gives "4" and 2:5030/1 gives "5030/1". The
// domain is neither compared nor printed.
std::string node_to_asc_diff(const Node& node, const Node& prev) {
  const std::string zone = std::to_string(node.zone), net = std::to_string(node.net),
                    nd = std::to_string(node.node);
  std::string point;
  if (node.point != 0) point = '.' + std::to_string(node.point);
  std::string out;
  if (node.zone != prev.zone)
    out = zone + ":" + net + "/" + nd + point;
  else if (node.net != prev.net)
    out = net + "/" + nd + point;
  else if (node.node != prev.node)
    out = nd + point;
  else
    out = point;
  return cut(out, k_result_max);
}

// The parts run from point up to zone: 2:5020/1.3 gives "p3.f1.n5020.z2". An absent point is left
// out even with point_flag set.
std::string node_to_pfnz(const Node& node, int point_flag) {
  std::string out;
  // Appended piece by piece: g++ 12 at -O3 warns falsely on literal + string.
  if (node.point != -1 && (node.point != 0 || point_flag)) {
    out += 'p';
    out += std::to_string(node.point);
    out += '.';
  }
  out += 'f';
  out += std::to_string(node.node);
  out += ".n";
  out += std::to_string(node.net);
  out += ".z";
  out += std::to_string(node.zone);
  return cut(out, k_result_max);
}

int node_eq(const Node& a, const Node& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point ? 1 : 0;
}

// The first differing field decides. The markers take part as plain numbers, so a wildcard (-2)
// sorts before an absent field (-1), and both before 0. The result is 0 exactly when node_eq gives
// 1.
int node_cmp(const Node& a, const Node& b) {
  const std::int32_t x[] = {a.zone, a.net, a.node, a.point};
  const std::int32_t y[] = {b.zone, b.net, b.node, b.point};
  for (int i = 0; i < 4; ++i) {
    if (x[i] < y[i]) return -1;
    if (x[i] > y[i]) return 1;
  }
  return 0;
}

void node_clear(Node& node) {
  node.zone = node.net = node.node = node.point = 0;
  node.domain[0] = '\0';
}

void node_invalid(Node& node) {
  node.zone = node.net = node.node = node.point = k_node_absent;
  node.domain[0] = '\0';
}

// --- lists of nodes ----------------------------------------------------------

void lon_init(NodeList& list) {
  // Both members are emptied together, since sorted points into entries.
  list.entries.clear();
  list.sorted.clear();
}

void lon_delete(NodeList& list) {
  list.sorted = {};
  list.entries = {};
}

void lon_add(NodeList& list, const Node& node) { list.entries.push_back(node); }

int lon_remove(NodeList& list, const Node& node) {
  // `node` may itself be an entry of this list: it is last read here, before the erase.
  const auto it = std::find_if(list.entries.begin(), list.entries.end(),
                               [&](const Node& n) { return node_eq(n, node) == 1; });
  if (it == list.entries.end()) return 0;
  // The sorted order may point at this entry; keeping it would leave a
  // dangling reference.
  list.sorted.clear();
  list.entries.erase(it);
  return 1;
}

int lon_search(const NodeList& list, const Node& node) {
  return std::any_of(list.entries.begin(), list.entries.end(),
                     [&](const Node& n) { return node_eq(n, node) == 1; })
             ? 1
             : 0;
}

int lon_add_string(NodeList& list, std::string_view text) {
  Node prev;
  node_invalid(prev);
  // Only the zone is preset, so the first token must name net and node. "2:5020/1 4 .7 5030/2"
  // adds 2:5020/1, 2:5020/4, 2:5020/4.7 and 2:5030/2.
  prev.zone = cf_zone();
  constexpr std::string_view seps = " \t\r\n";
  std::size_t pos = 0;
  while (true) {
    pos = text.find_first_not_of(seps, pos);
    if (pos == std::string_view::npos) break;
    std::size_t end = text.find_first_of(seps, pos);
    if (end == std::string_view::npos) end = text.size();
    Node n;
    if (asc_to_node_diff(text.substr(pos, end - pos), n, prev) != 0) return -1;
    lon_add(list, n);
    prev = n;
    pos = end;
  }
  return 0;
}

void lon_join(NodeList& list, const NodeList& other) {
  list.entries.insert(list.entries.end(), other.entries.begin(), other.entries.end());
}

void lon_sort(NodeList& list, int start) {
  list.sorted.clear();
  if (list.entries.empty()) return;
  list.sorted.reserve(list.entries.size());
  for (const Node& n : list.entries) list.sorted.push_back(&n);
  // Entries before start keep their place: with start 1, the first stays in front and the rest is
  // ordered. A start at or past the end leaves plain list order. Equal addresses keep their order
  // of adding.
  const std::size_t s = start < 0 ? 0 : static_cast<std::size_t>(start);
  if (list.sorted.size() > s)
    std::stable_sort(list.sorted.begin() + static_cast<std::ptrdiff_t>(s), list.sorted.end(),
                     [](const Node* a, const Node* b) { return node_cmp(*a, *b) < 0; });
}

namespace {

// Abbreviated printing starts from the invalid address, so the first entry
// is always written in full.
template <typename Range, typename Get>
void print_nodes(const Range& range, Get get, std::FILE* out, int abbreviated) {
  Node prev;
  node_invalid(prev);
  bool first = true;
  for (const auto& item : range) {
    const Node& n = get(item);
    // The blank goes before each entry but the first, so none trails.
    if (!first) std::fputc(' ', out);
    first = false;
    const std::string text = abbreviated ? node_to_asc_diff(n, prev) : node_to_asc(n, 0);
    std::fputs(text.c_str(), out);
    prev = n;
  }
}

}  // namespace

int lon_print(const NodeList& list, std::FILE* out, int abbreviated) {
  print_nodes(
      list.entries, [](const Node& n) -> const Node& { return n; }, out, abbreviated);
  // The error indicator is sticky, so a failure from before this call is reported as well.
  return std::ferror(out) ? 1 : 0;
}

int lon_print_sorted(NodeList& list, std::FILE* out, int start) {
  // Replaces any order built earlier. Sorting comes before printing because the abbreviations
  // depend on the neighbour in printed order.
  lon_sort(list, start);
  print_nodes(
      list.sorted, [](const Node* n) -> const Node& { return *n; }, out, 1);
  list.sorted = {};
  return std::ferror(out) ? 1 : 0;
}

void lon_debug(int level, std::string_view text, const NodeList& list, int abbreviated) {
  if (level > verbose) return;
  // Written by length, as a string_view need not end in a zero byte.
  std::fwrite(text.data(), 1, text.size(), stderr);
  (void)lon_print(list, stderr, abbreviated);
  std::fputc('\n', stderr);
}

}  // namespace talvern
