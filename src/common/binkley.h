// The Binkley-style outbound: flavours, paths, BSY files, FLO attach.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "common/limits.h"
#include "common/lock.h"
#include "common/node.h"

namespace talvern {

struct FlavourEntry {
  int flav;              // letter code
  std::string_view flo;  // FLO extension
  std::string_view out;  // OUT extension
  std::string_view name;
  std::string_view shrt;  // one-letter name
};

// None, Hold, Normal, Direct, Crash: the order is the search order.
extern const FlavourEntry outb_types[5];

std::string_view flav_to_asc(int flav);  // "Normal" for unknown letters
int asc_to_flav(std::string_view name);  // names only, any case; -1 else

// A node's names in the outbound, formed once from the configuration; every
// operation on the node's files below starts from it.
struct NodeOutbound {
  Node node;
  std::string zone_dir;   // <outbound>/<zonedir>
  std::string point_dir;  // <zone_dir>/NNNNFFFF.pnt for a point, else empty
  // <zone_dir>/NNNNFFFF. (or <point_dir>/0000PPPP.), whatever its length.
  std::string base;
  // Only when the names fit (else empty): the BSY file, and the FLO file of
  // each flavour Hold, Normal, Direct, Crash.
  std::string bsy;
  std::array<std::string, 4> flo;

  // Every name is the base path and a three-letter extension; a cut name
  // would be another file (a BSY file nobody else checks), so a base path
  // without room for them gives no names at all.
  bool fits() const { return base.size() + 3 <= k_path_max; }
};

// None without an outbound for the node's zone.
std::optional<NodeOutbound> bink_outbound(const Node& node);

// <outbound>/<zonedir>/NNNNFFFF. (or .pnt/0000PPPP.); none without an
// outbound for the zone or when it leaves no room for an extension.
std::optional<std::string> bink_out_name(const Node& node);
// The BSY file's name (debug line at level 6); none as bink_out_name.
std::optional<std::string> bink_bsy_name(const Node& node);
std::optional<std::string> bink_bsy_name(const NodeOutbound& ob);
// Creates the zone directory and a point's directory unless something has
// their names (0755; 0775 with the parent's set-group-ID bit where the
// parent is group-writable): 0, or -1 with errno set (ELOOP: the point's
// directory is a symbolic link of another user than ours or root).
[[nodiscard]] int bink_mkdir(const Node& node);
[[nodiscard]] int bink_mkdir(const NodeOutbound& ob);

// 1 the path is of that kind (0 file, 1 directory), 0 it is not, -1 no stat.
int check_access(std::string_view path, int kind);
long long check_size(std::string_view path);
int check_old(std::string_view path, unsigned long age);

// The BSY file holds the id of the process that took the node and a line
// feed from the moment it exists (see lock_create): other mailers read it
// and remove a BSY file whose holder is not running.
//
// Every BSY file this process makes is recorded in one fixed table (name
// and identity) until it is freed: bink_bsy_release and bink_bsy_delete_all
// free only what is recorded there, and bink_bsy_release_unlogged frees it
// all from a signal handler. A caller whose handler frees them holds its
// signals around taking and releasing.
//
// 0 when this call created the BSY file, recorded as this process's; with
// `wait` retries every wait_poll_ms (5 seconds) while it exists. -1 with
// errno set otherwise: EEXIST means the node is busy, ELOOP that something
// that is not a regular file has the BSY name (a link, a FIFO, a directory:
// never waited on), ENOENT that its zone has no outbound, ENAMETOOLONG that
// no BSY name fits, anything else that it cannot be taken.
[[nodiscard]] int bink_bsy_create(const Node& node, int wait);
[[nodiscard]] int bink_bsy_create(const NodeOutbound& ob, int wait);
// One exclusive creation of the BSY file `name` holding this process's id
// (directories must exist), recorded as bink_bsy_create does: 0, or -1 with
// errno set as there (ENOLCK: the table is full; EAGAIN: no temporary name
// could be made beside it).
[[nodiscard]] int bink_bsy_take(const std::string& name);
// Removes the BSY file, whoever made it (for tools that free a node on
// purpose): 0, or -1 with errno set (ENOENT without an outbound for the
// zone or when there is none, ENAMETOOLONG when no name fits).
[[nodiscard]] int bink_bsy_delete(const Node& node);
[[nodiscard]] int bink_bsy_delete(const NodeOutbound& ob);
// Frees the node's BSY file only if it is still the one that this process's
// bink_bsy_create made: 0 removed; 1 another process has put its own in its
// place, left alone; -1 with errno set (ENOENT: gone, never taken here, or
// no outbound for the zone; ENAMETOOLONG when no name fits).
[[nodiscard]] int bink_bsy_release(const Node& node);
[[nodiscard]] int bink_bsy_release(const NodeOutbound& ob);
// Frees every BSY file recorded as this process's, as bink_bsy_release
// does, without a word and leaving errno as it was: for a signal handler
// (async-signal-safe).
void bink_bsy_release_unlogged();
int bink_bsy_test(const Node& node);
// Takes every own address; on -1 those taken are freed again (a BSY file
// that cannot be removed then is logged). bink_bsy_delete_all frees those
// taken as bink_bsy_release does: 0, or -1 when one of them stays.
[[nodiscard]] int bink_bsy_create_all(int wait);
[[nodiscard]] int bink_bsy_delete_all();

// Appends "<mode><path><eol>" to the node's FLO file under its lock. With
// `bsy` the node's BSY file is taken around it (waiting) and freed again if
// still ours; one that cannot be freed, or was replaced, is logged.
[[nodiscard]] int bink_attach(const Node& node, int mode, std::string_view name,
                              std::optional<std::string_view> flav, int bsy);
// The same for several files in one locked write (FloAppender below), after
// making the zone's and a point's directory when missing. 0: every line is
// in the FLO file and on the disk, and so is the FLO file's name when the
// file was new. -1 (logged): none is, and a FLO file made by this call is
// removed again; only a failed final close, after the lines were synced,
// leaves them in place. Directories made here are not synced.
[[nodiscard]] int bink_attach_all(const Node& node, int mode, const std::vector<std::string>& names,
                                  std::optional<std::string_view> flav, int bsy);
[[nodiscard]] int bink_attach_all(const NodeOutbound& ob, int mode,
                                  const std::vector<std::string>& names,
                                  std::optional<std::string_view> flav, int bsy);

// The FLO lines "<mode><name><eol>" for `names` (each name in its DOS form
// and DOS line ends when the configuration asks for them), with their debug
// lines; none, logged, when a name has no DOS form.
std::optional<std::string> bink_flo_lines(int mode, const std::vector<std::string>& names);

// A FLO file held open under its lock (an fcntl lock: other writers wait
// for it). It exists only once the file is open and locked; commit() writes
// and ends it.
class FloAppender {
 public:
  // Opens `flo`, making it when missing, and waits for its lock; a file
  // that the mailer removed meanwhile is opened anew, a bounded number of
  // times. Never through a symbolic link: a link at the name (dangling or
  // not) or anything there but a regular file fails. A new file gets 0644,
  // or 0664 where the zone's outbound directory of `ob` is group-writable;
  // the bits of an existing one are left alone. None, logged ("$append to
  // FLO file %s failed"), when it cannot be opened or locked; a file made
  // here is removed again.
  [[nodiscard]] static std::optional<FloAppender> open(const NodeOutbound& ob,
                                                       const std::string& flo);
  // Appends `lines` (from bink_flo_lines) in one write. A last line that
  // lacks its line end is completed when it names an existing regular file;
  // otherwise it is what a power cut left of an earlier append, and its
  // first byte becomes '~' (done, for the mailer) before the line end
  // (logged). Syncs the file and, when it was empty when locked (new), its
  // directory; then closes it, which ends the lock. True: lines and name are
  // on the disk. False, logged ("$append to FLO file %s failed"): the file
  // is as it was, and one that open() made is removed; only a failed close,
  // after the syncs, leaves the lines in place.
  [[nodiscard]] bool commit(std::string lines) &&;

  FloAppender(FloAppender&&) = default;
  FloAppender& operator=(FloAppender&&) = default;

 private:
  FloAppender(Fd fd, std::string path, off_t end, bool created)
      : fd_(std::move(fd)), path_(std::move(path)), end_(end), created_(created) {}
  void fail_created() const;

  Fd fd_;
  std::string path_;
  off_t end_;  // the file's size when locked
  bool created_;
};

// The node's FLO (OUT) file: the first that exists in flavour order, else
// the one of `flav` (not created here); none when neither.
std::optional<std::string> bink_find_flo(const Node& node, std::optional<std::string_view> flav);
std::optional<std::string> bink_find_flo(const NodeOutbound& ob,
                                         std::optional<std::string_view> flav);
std::optional<std::string> bink_find_out(const Node& node, std::optional<std::string_view> flav);

void binkley_reset_state();  // for the test suite

}  // namespace talvern
