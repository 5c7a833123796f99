// FTN node addresses: the record, its text forms, comparison, and node lists.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.h"

namespace talvern {

// Markers of the numeric fields.
inline constexpr std::int32_t k_node_absent = -1;
inline constexpr std::int32_t k_node_wildcard = -2;

struct Node {
  std::int32_t zone = 0;
  std::int32_t net = 0;
  std::int32_t node = 0;
  std::int32_t point = 0;
  char domain[k_domain_max + 1] = {};  // after "@"; empty when none

  std::string_view domain_view() const { return domain; }
  void set_domain(std::string_view d);  // cut at 31 characters
};

// Complete address in the ordinary form Z:N/F.P@domain. A missing zone is the
// default zone (cf_defzone); with point_flag 0 a missing point is 0, else -1.
// 0, or -1 (wildcards, no net or node, any syntax error).
[[nodiscard]] int asc_to_node(std::string_view text, Node& node, int point_flag);
// One address of an abbreviated list, missing leading parts from `prev`.
[[nodiscard]] int asc_to_node_diff(std::string_view text, Node& node, const Node& prev);
// Domain-name form pP.fF.nN.zZ (no Internet suffix).
[[nodiscard]] int pfnz_to_node(std::string_view text, Node& node, int point_flag);

// Ordinary form; with point_flag the point is always shown. "INVALID" for a
// record whose four numbers are -1.
std::string node_to_asc(const Node& node, int point_flag);
// Abbreviated form relative to `prev`.
std::string node_to_asc_diff(const Node& node, const Node& prev);
// "p%d.f%d.n%d.z%d", the point left out when 0 and point_flag is 0.
std::string node_to_pfnz(const Node& node, int point_flag);

int node_eq(const Node& a, const Node& b);   // 1 when equal (domain ignored)
int node_cmp(const Node& a, const Node& b);  // -1, 0, 1 by zone, net, node, point
void node_clear(Node& node);                 // all 0, empty domain
void node_invalid(Node& node);               // all -1, empty domain

// An ordered list of nodes, read and written in the abbreviated form.
// Duplicates are kept.
struct NodeList {
  std::list<Node> entries;          // in order of adding; nodes never move
  std::vector<const Node*> sorted;  // built by lon_sort; empty when none
  int size() const { return static_cast<int>(entries.size()); }
};

void lon_init(NodeList& list);
void lon_delete(NodeList& list);
void lon_add(NodeList& list, const Node& node);
// Removes the first entry equal to `node`: 1, or 0 when none matched. The
// sorted order is dropped, as it could point at the removed entry.
int lon_remove(NodeList& list, const Node& node);
int lon_search(const NodeList& list, const Node& node);
// 0, or -1 at the first token that is no address (earlier ones stay added).
int lon_add_string(NodeList& list, std::string_view text);
void lon_join(NodeList& list, const NodeList& other);
// Builds `sorted`: list order, with positions from `start` on (below 0 counts
// as 0) ordered by node_cmp.
void lon_sort(NodeList& list, int start);
// The addresses separated by blanks, no line end; abbreviated or in full
// (point 0 left out). Result: the stream's error indicator, 1 or 0.
int lon_print(const NodeList& list, std::FILE* out, int abbreviated);
// lon_sort from `start`, printed abbreviated in that order; `sorted` is then
// dropped.
int lon_print_sorted(NodeList& list, std::FILE* out, int start);
// Text, list and a line feed straight to stderr when level <= verbose.
void lon_debug(int level, std::string_view text, const NodeList& list, int abbreviated);

}  // namespace talvern
