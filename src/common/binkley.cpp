// The Binkley-style outbound shared with the FTN mailer.
//
// Every file of a node is named by its base path <outbound>/<zonedir>/NNNNFFFF.
// (a point lives in NNNNFFFF.pnt/0000PPPP.) plus an extension. A BSY file is
// held by whoever created it exclusively; FLO files only ever get lines
// appended, under the lock of the open file.
#include "common/binkley.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/config.h"
#include "common/gettime.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/misc.h"

namespace talvern {

const FlavourEntry outb_types[5] = {
    {'-', "", "", "None", "-"},
    {'h', "hlo", "hut", "Hold", "H"},
    {'n', "flo", "out", "Normal", "N"},
    {'d', "dlo", "dut", "Direct", "D"},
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

std::string hex4(std::int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(v));
  return buf;
}

// <outbound>/<zonedir>, cut like every path of the outbound; none without a
// configured outbound for the zone.
std::optional<std::string> zone_dir(int zone) {
  std::optional<std::string_view> out = cf_zones_out(zone);
  if (!out) return std::nullopt;
  return cut(cf_p_outbound() + "/" + std::string(*out), k_path_max);
}

// Creates one directory level unless something exists under its name.
int make_one_dir(const std::string& dir) {
  if (check_access(dir, 1) != -1) return 0;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Another process may have created it since the test.
    return errno == EEXIST ? 0 : -1;
  }
  // The umask may leave it narrower; the directory is usable all the same.
  (void)::chmod(dir.c_str(), 0755);
  return 0;
}

std::optional<std::string> find_file(const Node& node, std::optional<std::string_view> flav,
                                     bool flo) {
  std::optional<std::string> base = bink_out_name(node);
  if (!base) return std::nullopt;
  const char* kind = flo ? "FLO" : "OUT";
  auto ext = [flo](const FlavourEntry& e) { return flo ? e.flo : e.out; };

  // An existing file of any flavour wins: the mailer sends what is queued.
  for (std::size_t i = 1; i < std::size(outb_types); ++i) {
    std::string p = cut(*base + std::string(ext(outb_types[i])), k_path_max);
    struct stat sb;
    if (::stat(p.c_str(), &sb) == 0) {
      debug(5, "found %s file %s", kind, p.c_str());
      return p;
    }
  }
  if (!flav) return std::nullopt;
  for (std::size_t i = 1; i < std::size(outb_types); ++i) {
    const FlavourEntry& e = outb_types[i];
    if (iequals(*flav, e.name) || iequals(*flav, e.shrt) ||
        iequals(*flav, ext(e))) {
      std::string p = cut(*base + std::string(ext(e)), k_path_max);
      debug(5, "new %s file %s", kind, p.c_str());
      return p;
    }
  }
  return std::nullopt;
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

std::optional<std::string> bink_out_name_full(const Node& node) {
  std::optional<std::string_view> out = cf_zones_out(node.zone);
  if (!out) return std::nullopt;
  std::string p = cf_p_outbound() + "/" + std::string(*out) + "/" + hex4(node.net) +
                  hex4(node.node);
  if (node.point != 0) p += ".pnt/0000" + hex4(node.point);
  p += ".";
  return p;
}

std::optional<std::string> bink_out_name(const Node& node) {
  std::optional<std::string> full = bink_out_name_full(node);
  if (!full) return std::nullopt;
  std::string p = std::move(*full);
  // Every name of the node is the base path and a three-letter extension;
  // a cut name would be another file (a BSY file nobody else checks).
  if (p.size() + 3 > k_path_max) return std::nullopt;
  return p;
}

std::optional<std::string> bink_bsy_name(const Node& node) {
  std::optional<std::string> base = bink_out_name(node);
  if (!base) return std::nullopt;
  std::string name = cut(*base + "bsy", k_path_max);
  debug(6, "node=%s bsy file=%s", node_to_asc(node, 1).c_str(), name.c_str());
  return name;
}

int bink_mkdir(const Node& node) {
  std::optional<std::string> dir = zone_dir(node.zone);
  if (!dir) {
    errno = ENOENT;
    return -1;
  }
  if (make_one_dir(*dir) != 0) return -1;
  if (node.point != 0) {
    std::string pnt = *dir + "/" + hex4(node.net) + hex4(node.node) + ".pnt";
    if (pnt.size() > k_path_max) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (make_one_dir(pnt) != 0) return -1;
  }
  return 0;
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

int bink_bsy_try(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const int err = errno;
  debug(5, "Creating BSY file %s %s.", name.c_str(), fd >= 0 ? "succeeded" : "failed");
  if (fd < 0) {
    errno = err;
    return -1;
  }
  // The file's existence is the lock; closing the empty file cannot undo it.
  (void)::close(fd);
  return 0;
}

int bink_bsy_create(const Node& node, int wait) {
  std::optional<std::string> name = bink_bsy_name(node);
  if (!name) {
    errno = ENOENT;
    return -1;
  }
  if (bink_mkdir(node) == -1) return -1;
  for (;;) {
    if (bink_bsy_try(*name) == 0) return 0;
    // Only a BSY file held by someone else goes away by waiting.
    if (!wait || errno != EEXIST) return -1;
    sleep_ms(wait_poll_ms);
  }
}

int bink_bsy_delete(const Node& node) {
  std::optional<std::string> name = bink_bsy_name(node);
  if (!name) return -1;
  int r = ::unlink(name->c_str());
  debug(5, "Deleting BSY file %s %s.", name->c_str(), r == 0 ? "succeeded" : "failed");
  return r == 0 ? 0 : -1;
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
  if (failed) bink_bsy_delete_all();
  return failed ? -1 : 0;
}

int bink_bsy_delete_all() {
  State& s = st();
  int result = 0;
  for (int i = 0; i < s.bink_bsy_naddr; ++i) {
    if (s.bink_bsy_addr[i] == nullptr) continue;
    if (bink_bsy_delete(*s.bink_bsy_addr[i]) == -1) result = -1;
    s.bink_bsy_addr[i] = nullptr;
  }
  s.bink_bsy_naddr = 0;
  return result;
}

std::optional<std::string> bink_find_flo(const Node& node, std::optional<std::string_view> flav) {
  return find_file(node, flav, true);
}

std::optional<std::string> bink_find_out(const Node& node, std::optional<std::string_view> flav) {
  return find_file(node, flav, false);
}

int bink_attach(const Node& node, int mode, std::string_view name,
                std::optional<std::string_view> flav, int bsy) {
  return bink_attach_all(node, mode, {std::string(name)}, flav, bsy);
}

int bink_attach_all(const Node& node, int mode, const std::vector<std::string>& names,
                    std::optional<std::string_view> flav, int bsy,
                    const std::function<void()>& locked) {
  std::string lines;
  const char* eol = cf_dos() ? "\r\n" : "\n";  // a mailer reading DOS names wants DOS lines
  for (const std::string& given : names) {
    if (mode) debug(4, "attach mode=%c (^=delete, #=trunc)", mode);
    debug(4, "attach name=%s", given.c_str());
    std::string path = given;
    if (cf_dos()) {
      std::optional<std::string> dos = cf_dos_xlate(given);
      if (!dos) {
        log("can't convert file name to MSDOS: %s", given.c_str());
        return -1;
      }
      path = *dos;
      debug(4, "attach MSDOS name=%s", path.c_str());
    }
    if (mode) lines += static_cast<char>(mode);
    lines += path;
    lines += eol;
  }

  std::optional<std::string> flo = bink_find_flo(node, flav);
  if (!flo) return -1;
  if (bink_mkdir(node) == -1) return -1;
  if (bsy && bink_bsy_create(node, 1) == -1) return -1;

  int fd = -1;
  // Every failure once the BSY file may be held: nothing was written.
  auto fail = [&]() {
    if (fd >= 0) (void)::close(fd);  // nothing of ours is in it
    if (bsy) bink_bsy_delete(node);
    return -1;
  };

  for (;;) {
    debug(4, "Open FLO file in append mode");
    // Readable too: the last byte tells whether the last line was ended.
    fd = ::open(flo->c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      log("$append to FLO file %s failed", flo->c_str());
      return fail();
    }
    // The line still reaches the mailer without them; the bits are a courtesy.
    (void)::fchmod(fd, 0644);
    debug(4, "Locking FLO file");
    if (lock_fd(fd) != 0) {
      log("$locking FLO file %s failed", flo->c_str());
      return fail();
    }
    // The mailer removes a FLO file once it has sent it; a line written into
    // the removed file would be lost, so open the new one.
    struct stat open_sb, path_sb;
    if (::fstat(fd, &open_sb) != 0) {
      log("$append to FLO file %s failed", flo->c_str());
      return fail();
    }
    if (::stat(flo->c_str(), &path_sb) == 0 && path_sb.st_dev == open_sb.st_dev &&
        path_sb.st_ino == open_sb.st_ino)
      break;
    debug(4, "FLO file deleted, retrying");
    (void)::close(fd);
    fd = -1;
  }

  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    log("$fseek EOF FLO file %s failed", flo->c_str());
    return fail();
  }
  debug(4, "FLO file open and locking succeeded");
  if (locked) locked();

  // A last line without its line end would swallow our first one into a
  // name the mailer cannot find.
  char last = '\n';
  if (end > 0 && ::pread(fd, &last, 1, end - 1) != 1) {
    log("$append to FLO file %s failed", flo->c_str());
    return fail();
  }
  if (last != '\n') lines.insert(0, eol);

  bool ok = write_all(fd, lines);
  int err = errno;
  if (!ok) {
    // A partial line would join the next one into a bogus name; we still
    // hold the lock, so take it back.
    if (::ftruncate(fd, end) != 0) log("$can't truncate FLO file %s", flo->c_str());
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  fd = -1;
  if (!ok) {
    errno = err;
    log("$append to FLO file %s failed", flo->c_str());
    return fail();
  }
  if (bsy) bink_bsy_delete(node);
  return 0;
}

void binkley_reset_state() { st() = State{}; }

}  // namespace talvern
