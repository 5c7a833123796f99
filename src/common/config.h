// The package configuration: the main file, own addresses and zones,
// directories and well-known files, DOS drive translation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/limits.h"
#include "common/node.h"

namespace talvern {

inline constexpr int k_max_addr = 32;
inline constexpr int k_max_zones = 32;
inline constexpr int k_max_dos = 16;

struct AkaEntry {
  int zone = 0;
  Node addr;    // one own address
  Node uplink;  // its uplink
};

struct ZoneEntry {
  int zone = 0;  // 0 for "default"
  std::string inet_domain;
  std::string ftn_domain;
  std::string out;  // relative to the outbound base
};

struct DosDrive {
  std::string drive;  // DOS-side prefix
  std::string path;   // UNIX prefix
};

// A configuration line whose keyword is not built in. Both texts lie in the
// configuration's own memory and stay valid for the run.
struct ConfigEntry {
  std::string_view key;     // as written, quotes removed
  std::string_view string;  // rest of the line; empty when none
  ConfigEntry* next = nullptr;
};

// --- reader ---------------------------------------------------------------

// Defaults: libdir from TALVERN (else the build's TALVERN_LIBDIR,
// /usr/local/lib/talvern unless set), spool and log directories; sets
// no_debug when real and effective uid differ; and from then on the log
// names its file from these settings (see log_set_namer).
void cf_initialize();
// Reads the file and its includes; an empty or missing name reads nothing.
// A file that cannot be opened or read ends the program with 72, and so does
// an include refused by include_may_open or include_enter (logged).
void cf_read_config_file(std::optional<std::string_view> name);
// What every opener of the package's files does when one cannot be opened
// (or read, with errno telling why): logs "$ERROR: can't open %s" with the
// name as given and ends the program with 72.
[[noreturn]] void xfopen_failed(std::string_view name);
// Stores what one significant line says; the line may be modified, and
// nothing keeps pointing into it.
void cf_do_line(char* line);
// Value of the next entry whose key equals `key` ignoring case; `first`
// restarts at the head. One cursor serves all keys. Values stay valid.
std::optional<std::string_view> cf_get_string(std::string_view key, bool first);

// --- addresses, uplinks, zones -------------------------------------------

// An address given on the command line or as an override: in FTN form, or
// else in the form `map` reads (a program that takes host names passes
// inet_to_ftn). Anything else prints "Illegal FIDO address %s" to standard
// error and ends the program with 64.
Node cf_parse_override(std::string_view text,
                       std::optional<Node> (*map)(std::string_view) = nullptr);
// -a / -u: the own address or uplink, read by cf_parse_override without a
// map. The table in use shrinks to entry 0.
void cf_set_addr(std::string_view text);
void cf_set_uplink(std::string_view text);
void cf_set_addr(const Node& node);
void cf_set_uplink(const Node& node);
// Selects own address and uplink for `zone` (entry 0 when none matches);
// no address configured ends the program with 1.
void cf_set_zone(int zone);
// The own address cf_set_zone would select for `zone`, without selecting it.
Node cf_zone_addr(int zone);
void cf_set_curr(const Node& node);
const Node& cf_addr();
const Node& cf_uplink();
Node cf_n_addr();
Node cf_n_uplink();
const Node& cf_main_addr();
Node cf_n_main_addr();
int cf_zone();
int cf_defzone();
const Node* cf_addr_trav(bool first);                       // nullptr at the end
std::optional<std::string_view> cf_zones_trav(bool first);  // inet domains
bool cf_zones_check(int zone);
std::string_view cf_zones_inet_domain(int zone);         // else zone 0, else INVALID_FTN_ADDRESS
std::string_view cf_zones_ftn_domain(int zone);          // else zone 0, else fidonet
std::optional<std::string_view> cf_zones_out(int zone);  // no fallback
const std::string& cf_hostname();
const std::string& cf_domainname();
const std::string& cf_hostsdomain();
const std::string& cf_fqdn();
Node cf_gateway();
void cf_check_gate();
void cf_debug();

// --- directories and well-known files --------------------------------------

void cf_set_libdir(std::string_view dir);
void cf_set_spooldir(std::string_view dir);
void cf_set_logdir(std::string_view dir);
const std::string& cf_libdir();
const std::string& cf_spooldir();
const std::string& cf_logdir();

// Value of the key, else the default; the first call fixes it (debug line at
// level 8 then). Returned unexpanded.
const std::string& cf_p_aliases();
const std::string& cf_p_areas();
const std::string& cf_p_hosts();
const std::string& cf_p_passwd();
const std::string& cf_p_packing();
const std::string& cf_p_routing();
const std::string& cf_p_history();
const std::string& cf_p_inbound();
const std::string& cf_p_pinbound();
const std::string& cf_p_uuinbound();
const std::string& cf_p_outbound();
const std::string& cf_p_organization();
const std::string& cf_p_origin();
// Override (when given), then the getter.
const std::string& cf_s_outbound(std::optional<std::string_view> dir);
const std::string& cf_s_pinbound(std::optional<std::string_view> dir);

// `name` with a leading %L %S %G %O %I %P %U replaced by its directory, cut
// to n-1 characters.
std::string str_expand_name(std::string_view name, std::size_t n = k_path_max + 1);

bool cf_dos();
// DOS form of a UNIX path (first matching entry, backslashes), or none.
std::optional<std::string> cf_dos_xlate(std::string_view path);
// UNIX form of a DOS path (drive matched ignoring case, slashes), or none.
std::optional<std::string> cf_unix_xlate(std::string_view path);

void cf_reset_state();  // for the test suite

}  // namespace talvern
