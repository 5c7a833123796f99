// The Binkley-style outbound shared with the FTN mailer.
//
// Every file of a node is named by its base path <outbound>/<zonedir>/NNNNFFFF.
// (a point lives in NNNNFFFF.pnt/0000PPPP.) plus an extension. A BSY file is
// held by whoever created it exclusively, and names its holder's process id;
// FLO files only ever get lines appended, under the lock of the open file.
#include "common/binkley.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/config.h"
#include "common/fd.h"
#include "common/gettime.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/process.h"

namespace talvern {

const FlavourEntry outb_types[5] = {
    {'-', "", "", "None", "-"},         {'h', "hlo", "hut", "Hold", "H"},
    {'n', "flo", "out", "Normal", "N"}, {'d', "dlo", "dut", "Direct", "D"},
    {'c', "clo", "cut", "Crash", "C"},
};

namespace {

inline constexpr std::size_t k_bsy_max_addr = 64;

struct State {
  std::array<const Node*, k_bsy_max_addr> bink_bsy_addr{};  // into the configuration
  int bink_bsy_naddr = 0;
};

State& st() {
  static State s;
  return s;
}

// The BSY files this process made, with what tells each from a file another
// process puts in its place. A fixed table of fixed buffers, so that a
// signal handler can free them: an entry is filled before it is marked
// used, and unmarked before its file is touched.
struct TakenBsy {
  char name[k_path_max + 1];
  FileId id;
  volatile std::sig_atomic_t used;
};
TakenBsy g_taken[k_bsy_max_addr];

TakenBsy* find_taken(const std::string& name) {
  for (TakenBsy& t : g_taken)
    if (t.used && name == t.name) return &t;
  return nullptr;
}

TakenBsy* free_slot() {
  for (TakenBsy& t : g_taken)
    if (!t.used) return &t;
  return nullptr;
}

// Forgets a BSY file taken here, closing what kept it apart from others.
void forget_taken(const std::string& name) {
  TakenBsy* t = find_taken(name);
  if (t == nullptr) return;
  t->used = 0;
  t->id = FileId{};  // closes what it kept open
}

std::string hex4(std::int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(v));
  return buf;
}

// The mode of a new directory in `parent`: 0755, but where the parent is
// group-writable (an outbound shared by a group) group write and the
// parent's set-group-ID bit, so that a mailer of the group can take the BSY
// files made in it.
mode_t dir_mode_in(const std::string& parent) {
  struct stat sb;
  if (::stat(parent.empty() ? "/" : parent.c_str(), &sb) != 0 || !(sb.st_mode & S_IWGRP))
    return 0755;
  return 0775 | (sb.st_mode & S_ISGID);
}

// Creates one directory level unless something exists under its name.
int make_one_dir(const std::string& dir) {
  if (check_access(dir, 1) != -1) return 0;
  const std::size_t slash = dir.rfind('/');
  const mode_t mode = slash == std::string::npos ? 0755 : dir_mode_in(dir.substr(0, slash));
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Another process may have created it since the test.
    return errno == EEXIST ? 0 : -1;
  }
  // The umask may leave it narrower, and the set-group-ID bit may need
  // setting; the directory is usable all the same. On what was made, never
  // through a link put in its place since.
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) (void)::fchmod(fd.get(), mode);
  return 0;
}

enum class Kind { flo, out };

std::optional<std::string> find_file(const NodeOutbound& ob, std::optional<std::string_view> flav,
                                     Kind kind) {
  if (!ob.fits()) return std::nullopt;
  const char* label = kind == Kind::flo ? "FLO" : "OUT";
  auto ext = [kind](const FlavourEntry& e) { return kind == Kind::flo ? e.flo : e.out; };
  auto name = [&](std::size_t i) {
    return kind == Kind::flo ? ob.flo[i - 1] : ob.base + std::string(outb_types[i].out);
  };

  // An existing file of any flavour wins: the mailer sends what is queued.
  for (std::size_t i = 1; i < std::size(outb_types); ++i) {
    std::string p = name(i);
    struct stat sb;
    if (::stat(p.c_str(), &sb) == 0) {
      debug(5, "found %s file %s", label, p.c_str());
      return p;
    }
  }
  if (!flav) return std::nullopt;
  for (std::size_t i = 1; i < std::size(outb_types); ++i) {
    const FlavourEntry& e = outb_types[i];
    if (iequals(*flav, e.name) || iequals(*flav, e.shrt) || iequals(*flav, ext(e))) {
      std::string p = name(i);
      debug(5, "new %s file %s", label, p.c_str());
      return p;
    }
  }
  return std::nullopt;
}

// Frees a BSY file that this process took: true, or false with `report`
// logging it. A BSY file left behind blocks the node, and the callers'
// results speak of something else. One that another process put in its
// place is that process's lock: it stays.
bool free_taken_bsy(const NodeOutbound& ob, bool report) {
  const int rc = bink_bsy_release(ob);
  if (rc == 1 && report) log("BSY file %s is no longer ours, left in place", ob.bsy.c_str());
  if (rc != -1) return true;
  if (report) log("$can't remove BSY file %s", ob.bsy.c_str());
  return false;
}

// Frees the BSY files of bink_bsy_create_all: 0, or -1 when one stays.
int delete_taken_all(bool report) {
  State& s = st();
  int result = 0;
  for (int i = 0; i < s.bink_bsy_naddr; ++i) {
    const Node* n = std::exchange(s.bink_bsy_addr[i], nullptr);
    if (n == nullptr) continue;
    const std::optional<NodeOutbound> ob = bink_outbound(*n);
    if (!ob || !free_taken_bsy(*ob, report)) result = -1;
  }
  s.bink_bsy_naddr = 0;
  return result;
}

// --- appending to a FLO file ---------------------------------------------------

// A mailer reading DOS names wants DOS lines.
const char* flo_eol() { return cf_dos() ? "\r\n" : "\n"; }

// bink_attach_all for a node that may have no outbound (`ob` null): the
// names are checked and logged first all the same.
int attach_all(const NodeOutbound* ob, int mode, const std::vector<std::string>& names,
               std::optional<std::string_view> flav, int bsy) {
  std::optional<std::string> lines = bink_flo_lines(mode, names);
  if (!lines || !ob) return -1;
  std::optional<std::string> flo = bink_find_flo(*ob, flav);
  if (!flo) return -1;
  if (bink_mkdir(*ob) == -1) return -1;
  if (bsy && bink_bsy_create(*ob, 1) == -1) return -1;
  std::optional<FloAppender> appender = FloAppender::open(*ob, *flo);
  const bool ok = appender && std::move(*appender).commit(std::move(*lines));
  if (bsy) free_taken_bsy(*ob, true);  // logged if it stays: the result is the append's
  return ok ? 0 : -1;
}

}  // namespace

std::string_view flav_to_asc(int flav) {
  for (const FlavourEntry& e : outb_types)
    if (e.flav == flav) return e.name;
  return "Normal";
}

int asc_to_flav(std::string_view name) {
  for (const FlavourEntry& e : outb_types)
    if (iequals(name, e.name)) return e.flav;
  return -1;
}

std::optional<NodeOutbound> bink_outbound(const Node& node) {
  std::optional<std::string_view> out = cf_zones_out(node.zone);
  if (!out) return std::nullopt;
  NodeOutbound ob;
  ob.node = node;
  ob.zone_dir = cf_p_outbound() + "/" + std::string(*out);
  ob.base = ob.zone_dir + "/" + hex4(node.net) + hex4(node.node);
  if (node.point != 0) {
    ob.point_dir = ob.base + ".pnt";
    ob.base = ob.point_dir + "/0000" + hex4(node.point);
  }
  ob.base += ".";
  if (ob.fits()) {
    ob.bsy = ob.base + "bsy";
    for (std::size_t i = 1; i < std::size(outb_types); ++i)
      ob.flo[i - 1] = ob.base + std::string(outb_types[i].flo);
  }
  return ob;
}

std::optional<std::string> bink_out_name(const Node& node) {
  std::optional<NodeOutbound> ob = bink_outbound(node);
  if (!ob || !ob->fits()) return std::nullopt;
  return ob->base;
}

std::optional<std::string> bink_bsy_name(const NodeOutbound& ob) {
  if (!ob.fits()) return std::nullopt;
  debug(6, "node=%s bsy file=%s", node_to_asc(ob.node, 1).c_str(), ob.bsy.c_str());
  return ob.bsy;
}

std::optional<std::string> bink_bsy_name(const Node& node) {
  std::optional<NodeOutbound> ob = bink_outbound(node);
  if (!ob) return std::nullopt;
  return bink_bsy_name(*ob);
}

namespace {

// `op` on the node's outbound names: -1 with ENOENT when its zone has no
// outbound.
template <class Op>
int with_outbound(const Node& node, Op op) {
  const std::optional<NodeOutbound> ob = bink_outbound(node);
  if (!ob) {
    errno = ENOENT;
    return -1;
  }
  return op(*ob);
}

}  // namespace

int bink_mkdir(const NodeOutbound& ob) {
  // Cut like every path of the outbound: a longer one names no node's files.
  if (make_one_dir(cut(ob.zone_dir, k_path_max)) != 0) return -1;
  if (!ob.point_dir.empty()) {
    if (ob.point_dir.size() > k_path_max) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // Another user's link would put the node's BSY and FLO files wherever
    // that user chose.
    if (link_is_foreign(ob.point_dir)) {
      errno = ELOOP;
      return -1;
    }
    if (make_one_dir(ob.point_dir) != 0) return -1;
  }
  return 0;
}

int bink_mkdir(const Node& node) {
  return with_outbound(node, [](const NodeOutbound& ob) { return bink_mkdir(ob); });
}

int check_access(std::string_view path, int kind) {
  struct stat sb;
  if (::stat(std::string(path).c_str(), &sb) != 0) return -1;
  if (kind == 0) return S_ISREG(sb.st_mode) ? 1 : 0;
  if (kind == 1) return S_ISDIR(sb.st_mode) ? 1 : 0;
  return 0;
}

long long check_size(std::string_view path) {
  struct stat sb;
  if (::stat(std::string(path).c_str(), &sb) != 0) return -1;
  return static_cast<long long>(sb.st_size);
}

int check_old(std::string_view path, unsigned long age) {
  struct stat sb;
  if (::stat(std::string(path).c_str(), &sb) != 0) return -1;
  TimeInfo ti;
  std::time_t now = GetTimeInfo(ti) == 0 ? ti.time : std::time(nullptr);
  // Unsigned on purpose: a modification time in the future counts as old.
  unsigned long diff = static_cast<unsigned long>(now - sb.st_mtime);
  return diff > age ? 1 : 0;
}

namespace {

// One exclusive creation of the BSY file `name`, unrecorded: 0 with its
// identity in `id`, or -1 with errno set as bink_bsy_take.
int bsy_try(const std::string& name, FileId& id) {
  int rc = lock_create(name, std::to_string(::getpid()) + "\n", &id);
  int err = errno;
  struct stat sb;
  // A link, a FIFO or a directory never goes away by waiting, and no stale
  // check may remove what is not a BSY file.
  if (rc != 0 && err == EEXIST && ::lstat(name.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode))
    err = ELOOP;
  debug(5, "Creating BSY file %s %s.", name.c_str(), rc == 0 ? "succeeded" : "failed");
  errno = err;
  return rc;
}

}  // namespace

int bink_bsy_take(const std::string& name) {
  TakenBsy* slot = free_slot();
  if (slot == nullptr || name.size() > k_path_max) {
    errno = slot == nullptr ? ENOLCK : ENAMETOOLONG;
    return -1;
  }
  FileId id;
  if (bsy_try(name, id) != 0) return -1;
  std::memcpy(slot->name, name.c_str(), name.size() + 1);
  slot->id = std::move(id);
  slot->used = 1;
  return 0;
}

int bink_bsy_create(const NodeOutbound& ob, int wait) {
  std::optional<std::string> name = bink_bsy_name(ob);
  if (!name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (bink_mkdir(ob) == -1) return -1;
  forget_taken(*name);
  return lock_wait_while_exists(wait, [&] { return bink_bsy_take(*name); });
}

int bink_bsy_create(const Node& node, int wait) {
  return with_outbound(node, [wait](const NodeOutbound& ob) { return bink_bsy_create(ob, wait); });
}

int bink_bsy_delete(const NodeOutbound& ob) {
  std::optional<std::string> name = bink_bsy_name(ob);
  if (!name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  forget_taken(*name);
  const int r = ::unlink(name->c_str());
  debug(5, "Deleting BSY file %s %s.", name->c_str(), r == 0 ? "succeeded" : "failed");
  return r == 0 ? 0 : -1;
}

int bink_bsy_delete(const Node& node) {
  return with_outbound(node, [](const NodeOutbound& ob) { return bink_bsy_delete(ob); });
}

int bink_bsy_release(const NodeOutbound& ob) {
  std::optional<std::string> name = bink_bsy_name(ob);
  if (!name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  TakenBsy* taken = find_taken(*name);
  if (taken == nullptr) {
    errno = ENOENT;
    return -1;
  }
  taken->used = 0;
  const int r = unlock_lockfile_if(taken->name, taken->id);
  taken->id = FileId{};
  debug(5, "Deleting BSY file %s %s.", name->c_str(),
        r == 0   ? "succeeded"
        : r == 1 ? "skipped, no longer ours"
                 : "failed");
  return r;
}

void bink_bsy_release_unlogged() {
  const int err = errno;  // a handler must leave it as it found it
  for (TakenBsy& t : g_taken) {
    if (!t.used) continue;
    t.used = 0;
    (void)unlock_lockfile_if(t.name, t.id);
  }
  errno = err;
}

int bink_bsy_release(const Node& node) {
  return with_outbound(node, [](const NodeOutbound& ob) { return bink_bsy_release(ob); });
}

int bink_bsy_test(const Node& node) {
  std::optional<std::string> name = bink_bsy_name(node);
  if (!name) return 0;
  return check_access(*name, 0) == 1 ? 1 : 0;
}

int bink_bsy_create_all(int wait) {
  State& s = st();
  bool failed = false;
  for (const Node* n = cf_addr_trav(true); n != nullptr; n = cf_addr_trav(false)) {
    if (s.bink_bsy_naddr >= static_cast<int>(k_bsy_max_addr)) {
      failed = true;  // no room to remember it, so it must not be taken
      break;
    }
    s.bink_bsy_addr[s.bink_bsy_naddr++] = n;
  }
  for (int i = 0; i < s.bink_bsy_naddr; ++i) {
    if (s.bink_bsy_addr[i] == nullptr) continue;
    if (bink_bsy_create(*s.bink_bsy_addr[i], wait) == -1) {
      // Someone else holds it: never remove it later.
      s.bink_bsy_addr[i] = nullptr;
      failed = true;
    }
  }
  if (!failed) return 0;
  // -1 either way: the caller believes it holds none, so one that stays is logged.
  (void)delete_taken_all(true);
  return -1;
}

int bink_bsy_delete_all() { return delete_taken_all(false); }

std::optional<std::string> bink_find_flo(const NodeOutbound& ob,
                                         std::optional<std::string_view> flav) {
  return find_file(ob, flav, Kind::flo);
}

std::optional<std::string> bink_find_flo(const Node& node, std::optional<std::string_view> flav) {
  std::optional<NodeOutbound> ob = bink_outbound(node);
  if (!ob) return std::nullopt;
  return find_file(*ob, flav, Kind::flo);
}

std::optional<std::string> bink_find_out(const Node& node, std::optional<std::string_view> flav) {
  std::optional<NodeOutbound> ob = bink_outbound(node);
  if (!ob) return std::nullopt;
  return find_file(*ob, flav, Kind::out);
}

std::optional<std::string> bink_flo_lines(int mode, const std::vector<std::string>& names) {
  std::string lines;
  for (const std::string& given : names) {
    if (mode) debug(4, "attach mode=%c (^=delete, #=trunc)", mode);
    debug(4, "attach name=%s", given.c_str());
    std::string path = given;
    if (cf_dos()) {
      std::optional<std::string> dos = cf_dos_xlate(given);
      if (!dos) {
        log("can't convert file name to MSDOS: %s", given.c_str());
        return std::nullopt;
      }
      path = *dos;
      debug(4, "attach MSDOS name=%s", path.c_str());
    }
    if (mode) lines += static_cast<char>(mode);
    lines += path;
    lines += flo_eol();
  }
  return lines;
}

namespace {

// A name that keeps changing under us (removed, remade) is given up on.
constexpr int k_flo_open_tries = 100;

// A mailer marks a line it has dealt with '~'; the others are the modes a
// line may start with.
bool is_flo_mode(char c) {
  switch (c) {
    case '^':
    case '#':
    case '~':
    case '!':
    case '@':
    case '-': return true;
    default: return false;
  }
}

// Whether a FLO line (without its line end) names an existing regular file.
bool names_regular_file(std::string_view line) {
  if (!line.empty() && is_flo_mode(line.front())) line.remove_prefix(1);
  if (line.empty()) return false;
  struct stat sb;
  return ::stat(std::string(line).c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// Removes `path` if it still names the file open as `fd`.
void remove_if_same(const std::string& path, int fd) {
  struct stat open_sb, path_sb;
  if (::fstat(fd, &open_sb) == 0 && ::lstat(path.c_str(), &path_sb) == 0 &&
      open_sb.st_dev == path_sb.st_dev && open_sb.st_ino == path_sb.st_ino)
    (void)::unlink(path.c_str());  // left empty if it stays: no line is lost
}

}  // namespace

// The mailer removes a FLO file once it has sent it; a line written into the
// removed file would be lost, so a file removed while we waited for its lock
// is opened anew.
std::optional<FloAppender> FloAppender::open(const NodeOutbound& ob, const std::string& flo) {
  // A mailer of the outbound's group marks the lines it has sent.
  struct stat zone_sb;
  const mode_t mode =
      ::stat(ob.zone_dir.c_str(), &zone_sb) == 0 && (zone_sb.st_mode & S_IWGRP) ? 0664 : 0644;
  auto failed = [&flo](const Fd& fd, bool created) {
    const int err = errno;
    if (created) remove_if_same(flo, fd.get());
    errno = err;
    log("$append to FLO file %s failed", flo.c_str());
    return std::nullopt;
  };
  for (int tries = 0; tries < k_flo_open_tries; ++tries) {
    debug(4, "Open FLO file in append mode");
    // Readable too: the last line decides how it is ended. Never through a
    // link another user of the outbound may have planted; a FIFO there
    // must not hold us up.
    constexpr int k_flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Fd fd(::open(flo.c_str(), k_flags));
    bool created = false;
    if (!fd && errno == ENOENT) {
      fd = Fd(::open(flo.c_str(), k_flags | O_CREAT | O_EXCL, mode));
      created = static_cast<bool>(fd);
      if (!fd && errno == EEXIST) continue;  // another writer made it meanwhile
    }
    if (!fd) return failed(fd, false);
    struct stat open_sb;
    if (::fstat(fd.get(), &open_sb) != 0) return failed(fd, created);
    if (!S_ISREG(open_sb.st_mode)) {
      errno = EINVAL;  // a FIFO or a device: nothing to append to
      return failed(fd, false);
    }
    // The umask may have narrowed a new file's bits; an existing file's
    // bits are its owner's business.
    if (created) (void)::fchmod(fd.get(), mode);
    debug(4, "Locking FLO file");
    if (lock_fd(fd.get()) != 0) {
      const int err = errno;
      if (created) remove_if_same(flo, fd.get());
      errno = err;
      log("$locking FLO file %s failed", flo.c_str());
      return std::nullopt;
    }
    struct stat path_sb;
    if (::fstat(fd.get(), &open_sb) != 0) return failed(fd, created);
    if (::lstat(flo.c_str(), &path_sb) != 0 || path_sb.st_dev != open_sb.st_dev ||
        path_sb.st_ino != open_sb.st_ino) {
      debug(4, "FLO file deleted, retrying");
      continue;
    }
    debug(4, "FLO file open and locking succeeded");
    return FloAppender(std::move(fd), flo, open_sb.st_size, created);
  }
  errno = EAGAIN;
  log("$append to FLO file %s failed", flo.c_str());
  return std::nullopt;
}

bool FloAppender::commit(std::string lines) && {
  Fd fd = std::move(fd_);  // closed on the way out, which ends the lock
  auto failed = [this] {
    log("$append to FLO file %s failed", path_.c_str());
    return false;
  };
  // A last line without its line end would swallow our first one into a
  // name the mailer cannot find. A name is at most a few hundred bytes: a
  // longer unended line names nothing.
  off_t mark_at = -1;
  char first = 0;
  if (end_ > 0) {
    const off_t span = std::min<off_t>(end_, static_cast<off_t>(k_line_max + 2));
    std::string tail(static_cast<std::size_t>(span), '\0');
    if (::pread(fd.get(), tail.data(), tail.size(), end_ - span) != span) return failed();
    if (tail.back() != '\n') {
      const std::size_t nl = tail.rfind('\n');
      const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
      std::string_view line = std::string_view(tail).substr(start);
      const bool cr = line.back() == '\r';
      if (cr) line.remove_suffix(1);
      // A DOS name cannot be looked up here: such a line is completed.
      if (cf_dos() || names_regular_file(line)) {
        log("qmzbatch: FLO file %s ended without a line end, completed", path_.c_str());
      } else {
        // What a power cut left of an earlier append: handed to the mailer
        // whole, it would name nothing, or a directory.
        mark_at = end_ - span + static_cast<off_t>(start);
        first = tail[start];
        log("qmzbatch: FLO file %s ended in a torn line, marked as done", path_.c_str());
      }
      lines.insert(0, cr ? "\n" : flo_eol());
    }
  }
  // Whoever writes first into an empty FLO file puts its name on the disk
  // too: the file may be new, made by us or by a writer still waiting for
  // the lock, and nobody else syncs its directory.
  const std::size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
  if ((mark_at < 0 || ::pwrite(fd.get(), "~", 1, mark_at) == 1) &&
      ::lseek(fd.get(), end_, SEEK_SET) == end_ && write_all(fd.get(), lines) &&
      sync_fd(fd.get()) && (end_ > 0 || sync_dir(dir))) {
    // A full disk may show only here.
    if (fd.close()) return true;
    return failed();
  }
  const int err = errno;
  // A partial line would join the next one into a bogus name; we still hold
  // the lock, so take it back. A file this open made goes, name and all.
  if (::ftruncate(fd.get(), end_) != 0 ||
      (mark_at >= 0 && ::pwrite(fd.get(), &first, 1, mark_at) != 1))
    log("$can't truncate FLO file %s", path_.c_str());
  if (created_ && end_ == 0) remove_if_same(path_, fd.get());
  errno = err;
  return failed();
}

int bink_attach(const Node& node, int mode, std::string_view name,
                std::optional<std::string_view> flav, int bsy) {
  return bink_attach_all(node, mode, {std::string(name)}, flav, bsy);
}

int bink_attach_all(const NodeOutbound& ob, int mode, const std::vector<std::string>& names,
                    std::optional<std::string_view> flav, int bsy) {
  return attach_all(&ob, mode, names, flav, bsy);
}

int bink_attach_all(const Node& node, int mode, const std::vector<std::string>& names,
                    std::optional<std::string_view> flav, int bsy) {
  const std::optional<NodeOutbound> ob = bink_outbound(node);
  return attach_all(ob ? &*ob : nullptr, mode, names, flav, bsy);
}

void binkley_reset_state() {
  for (TakenBsy& t : g_taken) t = TakenBsy{};
  st() = State{};
}

}  // namespace talvern
