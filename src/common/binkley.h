// The Binkley-style outbound: flavours, paths, BSY files, FLO attach.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/node.h"

namespace talvern {

struct FlavourEntry {
  int flav;                // letter code
  std::string_view flo;    // FLO extension
  std::string_view out;    // OUT extension
  std::string_view name;
  std::string_view shrt;   // one-letter name
};

// None, Hold, Normal, Direct, Crash: the order is the search order.
extern const FlavourEntry outb_types[5];

std::string_view flav_to_asc(int flav);      // "Normal" for unknown letters
int asc_to_flav(std::string_view name);      // names only, any case; -1 else

// <outbound>/<zonedir>/NNNNFFFF. (or .pnt/0000PPPP.); none without an
// outbound for the zone.
std::optional<std::string> bink_out_name(const Node& node);
// The base path whatever its length, for messages; none without an outbound.
std::optional<std::string> bink_out_name_full(const Node& node);
std::optional<std::string> bink_bsy_name(const Node& node);
int bink_mkdir(const Node& node);

// 1 the path is of that kind (0 file, 1 directory), 0 it is not, -1 no stat.
int check_access(std::string_view path, int kind);
long long check_size(std::string_view path);
int check_old(std::string_view path, unsigned long age);

// 0 when this call created the BSY file; with `wait` retries every 5 seconds
// while it exists (any other failure gives -1 at once).
int bink_bsy_create(const Node& node, int wait);
int bink_bsy_delete(const Node& node);
int bink_bsy_test(const Node& node);
int bink_bsy_create_all(int wait);
int bink_bsy_delete_all();

// Appends "<mode><path><eol>" to the node's FLO file under its lock.
int bink_attach(const Node& node, int mode, std::string_view name,
                std::optional<std::string_view> flav, int bsy);
std::optional<std::string> bink_find_flo(const Node& node, std::optional<std::string_view> flav);
std::optional<std::string> bink_find_out(const Node& node, std::optional<std::string_view> flav);

void binkley_reset_state();  // for the test suite

}  // namespace talvern
