// A sequencer file holds the number drawn last on its first line. The file is
// opened, locked (waiting for any other process drawing from it), read,
// overwritten in place from offset 0, synced and closed; the lock ends with
// the close.
// The file is never truncated: a shorter new line leaves old characters
// behind it, which later reads ignore.
#include "common/sequencer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/config.h"
#include "common/exit.h"
#include "common/fd.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/misc.h"

namespace talvern {

namespace {

constexpr std::size_t k_first_line_max = 127;
constexpr std::int64_t k_counter_max = INT32_MAX;

std::string sequencer_path(std::string_view name) {
  std::string p = cf_spooldir();
  p += "/seq/";
  p += name;
  return cut(p, k_path_max);
}

// Decimal value as atol reads it (blanks, sign, digits up to the first other
// character); anything outside the counter's range reads as -1 or the
// counter's maximum, which both start the counter again.
std::int64_t parse_number(std::string_view s) { return parse_c_number(s, -1, k_counter_max).value; }

// Up to `max` bytes from offset 0; fewer only at end of file. -1 on error.
ssize_t read_head(int fd, char* buf, std::size_t max) {
  std::size_t got = 0;
  while (got < max) {
    ssize_t n = ::pread(fd, buf + got, max - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Writes all of `text` at offset 0; the number of bytes written, which is
// short of text.size() only on an error (errno set).
std::size_t write_head(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// After a failed write of `written` bytes over `old`: a partly written number
// may read as a smaller one ("1" over "99"), and numbers handed out before
// would come again, so the old bytes go back. Best effort: the draw fails
// either way; false when the old bytes are not all back.
bool put_back(const Fd& fd, std::string_view old, std::size_t written) {
  if (written == 0) return true;
  const std::string_view head = old.substr(0, written);
  if (write_head(fd.get(), head) != head.size()) return false;
  return written <= old.size() || ::ftruncate(fd.get(), static_cast<off_t>(old.size())) == 0;
}

}  // namespace

long sequencer_nx(std::string_view name) {
  const std::string path = sequencer_path(name);
  // Through another user's link the next number would be written wherever
  // that user chose.
  if (link_is_foreign(path)) {
    errno = ELOOP;
    return -1;
  }
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  const bool created = !fd && errno == ENOENT;
  if (created) fd = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return -1;

  // Another process drawing from the same file must wait until we close. A
  // file system without such locks draws all the same, as the other tools
  // of the package expect: refusing would stop every job there.
  (void)lock_fd(fd.get());

  char head[k_first_line_max];
  const ssize_t got = read_head(fd.get(), head, sizeof head);
  if (got < 0) return -1;
  std::string_view first(head, static_cast<std::size_t>(got));
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);

  const std::int64_t old = parse_number(first);
  const long next = (old < 0 || old >= k_counter_max) ? 0 : static_cast<long>(old + 1);

  char text[32];
  const int len = std::snprintf(text, sizeof text, "%ld\n", next);
  const std::string_view out(text, static_cast<std::size_t>(len));
  const std::size_t written = write_head(fd.get(), out);
  if (written != out.size()) {
    const int saved = errno;  // the write's, not the putting back's
    if (!put_back(fd, std::string_view(head, static_cast<std::size_t>(got)), written))
      log("$can't put back sequencer file %s: its next number may be wrong", path.c_str());
    errno = saved;
    return -1;
  }
  // On the disk before the number is used: after a power cut the file must
  // not give it again (nor, for a new file, start over). A full disk may
  // show only at the close.
  if (!sync_fd(fd.get()) || (created && !sync_dir(path.substr(0, path.rfind('/'))))) return -1;
  if (!fd.close()) return -1;
  return next;
}

long sequencer(std::string_view name) {
  long n = sequencer_nx(name);
  if (n < 0) {
    const std::string nm(name);
    log("$can't access sequencer file %s/%s/%s", cf_spooldir().c_str(), "seq", nm.c_str());
    talvern_exit(k_exit_unreadable);
  }
  return n;
}

}  // namespace talvern
