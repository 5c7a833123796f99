// The Binkley-style outbound: flavours, paths, BSY files, FLO attach.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// 0 when this call created the BSY file; with `wait` retries every
// wait_poll_ms (5 seconds) while it exists. -1 with errno set otherwise:
// EEXIST means the node is busy, anything else that it cannot be taken.
int bink_bsy_create(const Node& node, int wait);
// One exclusive creation of the BSY file `name` (directories must exist):
// 0, or -1 with errno set (EEXIST: held elsewhere).
int bink_bsy_try(const std::string& name);
int bink_bsy_delete(const Node& node);
int bink_bsy_test(const Node& node);
int bink_bsy_create_all(int wait);
int bink_bsy_delete_all();

// Appends "<mode><path><eol>" to the node's FLO file under its lock.
int bink_attach(const Node& node, int mode, std::string_view name,
                std::optional<std::string_view> flav, int bsy);
// The same for several files in one locked write: every line is appended or
// none (0 or -1). A FLO file whose last line lacks its line end gets one
// first. `locked`, when given, runs once the lock is held, before anything
// is written (a caller holds its signals from there).
int bink_attach_all(const Node& node, int mode, const std::vector<std::string>& names,
                    std::optional<std::string_view> flav, int bsy,
                    const std::function<void()>& locked = {});
std::optional<std::string> bink_find_flo(const Node& node, std::optional<std::string_view> flav);
std::optional<std::string> bink_find_out(const Node& node, std::optional<std::string_view> flav);

void binkley_reset_state();  // for the test suite

}  // namespace talvern
