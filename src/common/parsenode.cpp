#include "common/parsenode.h"

#include <cstdint>
#include <limits>

#include "common/misc.h"

namespace talvern {

namespace {

// A separator at the cursor is consumed.
bool take(std::string_view& cur, char c) {
  if (cur.empty() || cur.front() != c) return false;
  cur.remove_prefix(1);
  return true;
}

}  // namespace

int znfp_get_number(std::string_view& cursor) {
  if (take(cursor, '*')) return k_node_wildcard;
  // "all" counts whatever follows it: the caller decides whether that is
  // acceptable.
  if (cursor.size() >= 3 && iequals(cursor.substr(0, 3), "all")) {
    cursor.remove_prefix(3);
    return k_node_wildcard;
  }
  // An address field is a signed 32-bit number; more digits than that make
  // no number at all rather than a wrapped one.
  std::size_t length = 0;
  const std::optional<std::int64_t> value =
      parse_digits(cursor, std::numeric_limits<std::int32_t>::max(), &length);
  if (!value || length == 0) return -1;
  cursor.remove_prefix(length);
  return static_cast<int>(*value);
}

int znfp_parse_partial(std::string_view text, Node* node) {
  Node n;
  node_invalid(n);

  if (text == "*" || iequals(text, "all") || iequals(text, "world")) {
    n.zone = n.net = n.node = n.point = k_node_wildcard;
    if (node) *node = n;
    return 0;
  }
  if (text.empty()) return -1;

  std::string_view cur = text;
  bool pending = false;
  int number = -1;
  if (cur.front() != '.') {
    number = znfp_get_number(cur);
    if (number == -1) return -1;
    pending = true;
  }
  if (take(cur, ':')) {
    if (pending) n.zone = number;
    pending = false;
    n.net = znfp_get_number(cur);
    if (n.net == -1) return -1;
  }
  if (take(cur, '/')) {
    if (pending) n.net = number;
    pending = false;
    n.node = znfp_get_number(cur);
    if (n.node == -1) return -1;
  }
  if (take(cur, '.')) {
    if (pending) n.node = number;
    pending = false;
    n.point = znfp_get_number(cur);
    if (n.point == -1) return -1;
  }
  if (pending) n.node = number;

  if (take(cur, '@')) {
    // A domain is one printable word: a line break or a blank in it would
    // end up in the control file's lines and the log's.
    for (char c : cur)
      if (c < 0x21 || c > 0x7e) return -1;
    n.set_domain(cur);
  } else if (!cur.empty()) {
    return -1;
  }
  if (node) *node = n;
  return 0;
}

int znfp_parse_diff(std::string_view text, Node* node, const Node& prev) {
  Node n;
  if (znfp_parse_partial(text, &n) != 0) return -1;
  // Leading parts come from the previous address, each only when every part
  // above it was missing too.
  if (n.zone == k_node_absent) {
    n.zone = prev.zone;
    if (n.net == k_node_absent) {
      n.net = prev.net;
      if (n.node == k_node_absent) n.node = prev.node;
    }
  }
  if (node) *node = n;
  return 0;
}

std::string znfp_put_number(int number, int wild_flag) {
  if (number == k_node_wildcard && wild_flag) return "*";
  return std::to_string(number);
}

std::string znfp_print(const Node& node, int point_flag, int wild_flag) {
  if (wild_flag) point_flag = 1;
  if (node.zone == -1 && node.net == -1 && node.node == -1 && node.point == -1) return "INVALID";
  if (wild_flag && node.zone == k_node_wildcard && node.net == k_node_wildcard &&
      node.node == k_node_wildcard && node.point == k_node_wildcard)
    return "*";

  std::string out;
  if (node.zone != -1) {
    out += znfp_put_number(node.zone, wild_flag);
    out += ':';
  }
  if (node.net != -1) {
    out += znfp_put_number(node.net, wild_flag);
    if (node.node != -1) out += '/';
  }
  if (node.node != -1) out += znfp_put_number(node.node, wild_flag);
  if (node.point != -1 && (node.point != 0 || point_flag)) {
    out += '.';
    out += znfp_put_number(node.point, wild_flag);
  }
  if (node.domain[0] != '\0') {
    out += '@';
    out += node.domain;
  }
  return cut(out, k_result_max);
}

std::string znfp(const Node& node) { return znfp_print(node, 1, 1); }

}  // namespace talvern
