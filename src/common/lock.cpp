#include "common/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/config.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/process.h"

namespace talvern {

namespace {

int set_lock(int fd, short type, int cmd) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however far it grows
  int rc;
  do {
    rc = ::fcntl(fd, cmd, &fl);
  } while (rc == -1 && errno == EINTR);
  return rc == -1 ? -1 : 0;
}

std::string program_lock_path(std::string_view name) {
  std::string p = cf_spooldir();
  p += "/locks/";
  p += name;
  return cut(p, k_path_max);
}

}  // namespace

int lock_fd(int fd) { return set_lock(fd, F_WRLCK, F_SETLKW); }

int unlock_fd(int fd) { return set_lock(fd, F_UNLCK, F_SETLK); }

int lock_file(std::FILE* fp) { return fp ? lock_fd(::fileno(fp)) : -1; }

int unlock_file(std::FILE* fp) { return fp ? unlock_fd(::fileno(fp)) : -1; }

int lock_lockfile_id(std::string_view path, int wait, std::optional<std::string_view> id) {
  const std::string p(path);
  debug(7, "Creating lock file %s ...", p.c_str());
  for (;;) {
    Fd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    const int saved = errno;
    debug(7, "Creating lock file %s %s.", p.c_str(), fd ? "succeeded" : "failed");
    if (fd) {
      // The content only tells a person who holds the lock; the file's
      // existence is the lock, so a failed write or close leaves a valid one.
      (void)write_all(fd.get(), id ? std::string(*id) + "\n" : std::to_string(::getpid()) + "\n");
      return 0;
    }
    // Only a lock held by someone else goes away by waiting; a missing
    // directory or a refused creation would keep the caller here for ever.
    if (!wait || saved != EEXIST) {
      errno = saved;
      return -1;
    }
    sleep_ms(wait_poll_ms);
  }
}

int lock_lockfile(std::string_view path, int wait) {
  return lock_lockfile_id(path, wait, std::nullopt);
}

int unlock_lockfile(std::string_view path) {
  const std::string p(path);
  int rc = ::unlink(p.c_str());
  int saved = errno;
  debug(7, "Deleting lock file %s %s.", p.c_str(), rc == 0 ? "succeeded" : "failed");
  errno = saved;
  return rc == 0 ? 0 : -1;
}

int lock_program_id(std::string_view name, int wait, std::optional<std::string_view> id) {
  return lock_lockfile_id(program_lock_path(name), wait, id);
}

int lock_program(std::string_view name, int wait) {
  return lock_lockfile(program_lock_path(name), wait);
}

int unlock_program(std::string_view name) { return unlock_lockfile(program_lock_path(name)); }

}  // namespace talvern
