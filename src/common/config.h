// The package configuration: the main file, own addresses and zones,
// directories and well-known files, DOS drive translation.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/misc.h"
#include "common/node.h"

namespace talvern {

inline constexpr int k_max_addr = 32;
inline constexpr int k_max_zones = 32;
inline constexpr int k_max_dos = 16;
inline constexpr int k_max_include_depth = 16;
inline constexpr int k_max_include_files = 256;  // in one read, the main file counted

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

// --- text files ---------------------------------------------------------------

// A text in a reader's own memory, which the reader may change in place.
// (The headers stay C++17 for the package's other tools: no std::span.)
class MutableText {
 public:
  MutableText(char* data, std::size_t size) : data_(data), size_(size) {}
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_;
  std::size_t size_;
};

// Memory for the texts a reader keeps: whole files and what is parsed out of
// them. Nothing in it moves or is freed before the store goes. Large texts
// get pages of their own (huge pages where the system has them), so that a
// file of many megabytes costs few page faults.
class TextStore {
 public:
  TextStore() = default;
  TextStore(TextStore&&) noexcept = default;
  TextStore& operator=(TextStore&&) noexcept = default;

  // `size` bytes aligned for any object; never nullptr (memory exhausted
  // ends the program).
  char* allocate(std::size_t size);
  // The whole text of the file open on `fd`, read from its current position
  // to its end and followed by one NUL that is not part of it; or none with
  // errno set when a read fails (a directory: EISDIR). Regular files are
  // read in one go, sized by fstat.
  [[nodiscard]] std::optional<MutableText> read_all(int fd);

 private:
  struct Unmap {
    std::size_t size = 0;  // 0: from operator new[]
    void operator()(char* p) const noexcept;
  };
  std::vector<std::unique_ptr<char, Unmap>> chunks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t total_ = 0;
};

// One significant line of a text file.
struct TextLine {
  // The piece as the line rules leave it: read up to a NUL, one trailing LF
  // then one CR stripped, cut at the first "#".
  std::string_view piece;
  // The same without its leading blanks, tabs, CRs and LFs; never empty.
  std::string_view line;
};

// The line rules of every text file of the package (the configuration and
// its includes, the password and hosts files). The text is cut into pieces
// of at most `max` characters, each ending behind a line feed where one comes
// within that; a piece without anything but blanks, tabs, CRs and LFs left is
// skipped. Nothing is allocated; NULs and "#" are searched for ahead, not in
// every line.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text, std::size_t max = k_line_max);
  // The next significant line, or none at the end of the text.
  std::optional<TextLine> next();
  // Where the next piece begins.
  std::size_t position() const { return pos_; }
  // The piece of `text` that holds `pos` (pieces counted from the start of
  // the text): where it begins and where the next one begins. A reader that
  // searches the text for something rare splits only the pieces it finds.
  static std::pair<std::size_t, std::size_t> piece_at(std::string_view text, std::size_t pos,
                                                      std::size_t max = k_line_max);

 private:
  std::string_view text_;
  std::size_t max_;
  std::size_t pos_ = 0;
  std::size_t nul_;   // the first NUL at or after the current piece, or npos
  std::size_t hash_;  // the same for "#"
};

// --- includes -------------------------------------------------------------

// One read of a file with includes, shared by the configuration, password and
// hosts readers: the files open now (outermost first) and how many the read
// has opened in all. A chain that is empty again ends the read.
struct IncludeChain {
  std::vector<std::pair<dev_t, ino_t>> open;
  int opened = 0;
};

enum class IncludeRefusal { none, too_deep, too_many, loop };

// Before opening a file: whether the read may open one more.
[[nodiscard]] IncludeRefusal include_may_open(IncludeChain& chain);
// The file just opened on `fd` joins the chain (none), unless it is open in
// the chain already (loop) or cannot be examined (loop as well: no read of
// it could be bounded). On none, call include_leave once it is read.
[[nodiscard]] IncludeRefusal include_enter(IncludeChain& chain, int fd);
void include_leave(IncludeChain& chain);
// "nested more than 16 levels deep", "loop", ...
const char* include_refusal_text(IncludeRefusal refusal);

// One file of a read with includes, opened (a leading escape expanded) and
// read whole into `store`. `refusal` is not none for a file that the chain
// refuses (not opened); else without `text` the file could not be opened or
// read, errno telling why. With `what` ("passwd", say), the debug lines
// "Reading passwd file %s" and "Skipping passwd file %s: include %s" are
// written at level 14. After a text, call include_leave once its lines are
// done.
struct IncludeRead {
  std::optional<MutableText> text;
  IncludeRefusal refusal = IncludeRefusal::none;
};
[[nodiscard]] IncludeRead include_read(IncludeChain& chain, TextStore& store, std::string_view name,
                                       const char* what);

// --- reader ---------------------------------------------------------------

// Defaults: libdir from TALVERN (else /usr/local/lib/talvern), spool and log
// directories; sets no_debug when real and effective uid differ.
void cf_initialize();
// Reads the file and its includes; an empty or missing name reads nothing.
// A file that cannot be opened or read ends the program with 72, and so does
// an include refused by include_may_open or include_enter (logged).
void cf_read_config_file(std::optional<std::string_view> name);
// Next significant line of the stream by the rules of LineSplitter, pieces
// of at most size-1 characters, in `buffer` (trailing blanks kept); nullptr
// at the end of the stream or on a read error (ferror tells which).
char* cf_getline(char* buffer, int size, std::FILE* fp);
// Stores what one significant line says; the line may be modified, and
// nothing keeps pointing into it.
void cf_do_line(char* line);
// Value of the next entry whose key equals `key` ignoring case; `first`
// restarts at the head. One cursor serves all keys. Values stay valid.
std::optional<std::string_view> cf_get_string(std::string_view key, bool first);

// --- addresses, uplinks, zones -------------------------------------------

// -a / -u: the own address or uplink, in FTN form; anything else ends the
// program with 64. The table in use shrinks to entry 0. A program that also
// takes the host-name form maps it first (inet_to_ftn) and passes the node.
void cf_set_addr(std::string_view text);
void cf_set_uplink(std::string_view text);
void cf_set_addr(const Node& node);
void cf_set_uplink(const Node& node);
// Selects own address and uplink for `zone` (entry 0 when none matches);
// no address configured ends the program with 1.
void cf_set_zone(int zone);
void cf_set_curr(const Node& node);
const Node& cf_addr();
const Node& cf_uplink();
Node cf_n_addr();
Node cf_n_uplink();
const Node& cf_main_addr();
Node cf_n_main_addr();
int cf_zone();
int cf_defzone();
const Node* cf_addr_trav(bool first);                     // nullptr at the end
std::optional<std::string_view> cf_zones_trav(bool first);  // inet domains
bool cf_zones_check(int zone);
std::string_view cf_zones_inet_domain(int zone);  // else zone 0, else INVALID_FTN_ADDRESS
std::string_view cf_zones_ftn_domain(int zone);   // else zone 0, else fidonet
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

bool cf_dos();
// DOS form of a UNIX path (first matching entry, backslashes), or none.
std::optional<std::string> cf_dos_xlate(std::string_view path);
// UNIX form of a DOS path (drive matched ignoring case, slashes), or none.
std::optional<std::string> cf_unix_xlate(std::string_view path);

void cf_reset_state();  // for the test suite

}  // namespace talvern
