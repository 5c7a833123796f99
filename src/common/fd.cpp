#include "common/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace talvern {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    const int saved = errno;
    (void)::close(fd_);  // see the class: nothing written is at stake here
    errno = saved;
  }
  fd_ = fd;
}

bool Fd::close() noexcept {
  const int fd = release();
  if (fd < 0) return true;
  const int saved = errno;
  if (::close(fd) != 0) return false;
  errno = saved;
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// fsync or fdatasync, past the drive's cache where the system can say so.
int sync_once(int fd, bool data_only) {
#if TALVERN_HAVE_F_FULLFSYNC
  // macOS's fsync leaves the data in the drive's cache; a file system that
  // cannot flush that cache gets the plain fsync.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL) return -1;
#endif
#if TALVERN_HAVE_FDATASYNC
  if (data_only) return ::fdatasync(fd);
#else
  (void)data_only;
#endif
  return ::fsync(fd);
}

}  // namespace

bool sync_fd(int fd) {
  int rc;
  do {
    rc = sync_once(fd, true);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool sync_dir(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  int rc;
  do {
    rc = sync_once(fd.get(), false);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || errno == EINVAL;
}

struct timespec mtime_of(const struct stat& sb) {
#if TALVERN_HAVE_ST_MTIM
  return sb.st_mtim;
#elif TALVERN_HAVE_ST_MTIMESPEC
  return sb.st_mtimespec;
#else
  struct timespec t {};
  t.tv_sec = sb.st_mtime;
  return t;
#endif
}

struct timespec ctime_of(const struct stat& sb) {
#if TALVERN_HAVE_ST_MTIM
  return sb.st_ctim;
#elif TALVERN_HAVE_ST_MTIMESPEC
  return sb.st_ctimespec;
#else
  struct timespec t {};
  t.tv_sec = sb.st_ctime;
  return t;
#endif
}

}  // namespace talvern
