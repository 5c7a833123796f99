// Descriptors and their syncs: a descriptor with one owner, whole writes,
// and putting a file's data or a directory's names on the disk.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <string>
#include <string_view>
#include <utility>

namespace talvern {

// An open file descriptor that is closed when its owner goes; -1 for none.
// The destructor ignores close errors, which only a file written to can
// have: close that one with close() and check it. Neither the destructor
// nor reset() changes errno, so a caller may let it go between a failed call
// and the log line that reports it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (errors ignored, errno kept) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes it: true (errno kept), or false with errno set. Holds none
  // afterwards.
  [[nodiscard]] bool close() noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying short writes and interrupted calls:
// true, or false with errno set.
[[nodiscard]] bool write_all(int fd, std::string_view data);

// Puts what was written to `fd` on the disk, with what it takes to read it
// back (fdatasync; fsync where there is none, and F_FULLFSYNC where fsync
// stops at the drive's cache): true, or false with errno set. Until then a
// power cut may lose it.
[[nodiscard]] bool sync_fd(int fd);
// Puts the names made in the directory `path` on the disk: true, or false
// with errno set. A file system that cannot sync a directory (EINVAL) keeps
// its names as well as it can, which counts as done.
[[nodiscard]] bool sync_dir(const std::string& path);

// The modification time in `sb`, to the nanosecond where the system keeps
// one (st_mtim, or st_mtimespec on the BSDs and macOS), else to the second.
[[nodiscard]] struct timespec mtime_of(const struct stat& sb);
// The status-change time in `sb`, alike.
[[nodiscard]] struct timespec ctime_of(const struct stat& sb);

}  // namespace talvern
