#include "common/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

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

// A temporary name beside `path` that no other process uses: this process's
// id and a count, which a host sharing the directory may repeat.
std::string temp_name(const std::string& path, int n) {
  const std::size_t start = path.rfind('/') + 1;  // 0 without a slash
  return path.substr(0, start) + "." + path.substr(start) + ".tmp." + std::to_string(::getpid()) +
         "." + std::to_string(n);
}

// The new file `fd`, made under `path` by this call, handed to the caller
// as `id`, or closed without one: 0, or -1 with errno set and `path` removed.
int hand_over(Fd fd, const std::string& path, FileId* id) {
  if (!id) return 0;
  struct stat sb;
  if (::fstat(fd.get(), &sb) != 0) {
    const int err = errno;
    (void)::unlink(path.c_str());  // ours alone: made an instant ago
    errno = err;
    return -1;
  }
  *id = FileId{sb.st_dev, sb.st_ino, std::move(fd)};
  return 0;
}

// A new temporary file beside `path`, its name in `tmp`; none, errno set.
Fd open_temp(const std::string& path, std::string& tmp) {
  constexpr int k_tries = 100;
  for (int n = 0; n < k_tries; ++n) {
    tmp = temp_name(path, n);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd || errno != EEXIST) return fd;
  }
  // Names planted to fill the range: not the lock being held.
  errno = EAGAIN;
  return Fd();
}

// The fallback: exclusive creation and one write, seen empty for a moment.
int create_and_write(const std::string& path, std::string_view content, FileId* id) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return -1;
  if (!write_all(fd.get(), content)) {
    const int err = errno;
    fd.reset();
    (void)::unlink(path.c_str());  // ours alone: made an instant ago
    errno = err;
    return -1;
  }
  return hand_over(std::move(fd), path, id);
}

// File systems without hard links (FAT, some network and FUSE ones).
bool cannot_link(int err) {
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) return true;
#if ENOTSUP != EOPNOTSUPP
  if (err == ENOTSUP) return true;
#endif
  return false;
}

std::string program_lock_path(std::string_view name) {
  std::string p = cf_spooldir();
  p += "/locks/";
  p += name;
  return cut(p, k_path_max);
}

// What to call the file of `fd` in a log line.
std::string name_of_fd(int fd) {
#ifdef __linux__
  char target[k_path_max * 4 + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n > 0) return std::string(target, static_cast<std::size_t>(n));
#endif
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return "descriptor " + std::to_string(fd);
  return "inode " + std::to_string(sb.st_ino) + " of device " + std::to_string(sb.st_dev);
}

// Says who holds the lock that `fd` waits for, as the kernel reports it.
void report_wait(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool known = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0;
  const std::string name = name_of_fd(fd);
  if (known) {
    log("qmzbatch: waiting for the lock on %s, held by process %d", name.c_str(),
        static_cast<int>(fl.l_pid));
  } else {
    log("qmzbatch: waiting for the lock on %s, held by another process", name.c_str());
  }
}

bool held_elsewhere(int err) { return err == EACCES || err == EAGAIN; }

}  // namespace

int wait_poll_ms = 5000;

// Anyone who may open a file can hold a lock on it for as long as it likes;
// a wait past a second is said once, then waited out.
int lock_fd(int fd) {
  constexpr int k_quiet_ms = 1000, k_step_ms = 10;
  for (int waited = 0; waited < k_quiet_ms; waited += k_step_ms) {
    if (set_lock(fd, F_WRLCK, F_SETLK) == 0) return 0;
    if (!held_elsewhere(errno)) return -1;
    sleep_ms(k_step_ms);
  }
  if (set_lock(fd, F_WRLCK, F_SETLK) == 0) return 0;
  if (!held_elsewhere(errno)) return -1;
  const int err = errno;
  report_wait(fd);
  errno = err;
  return set_lock(fd, F_WRLCK, F_SETLKW);
}

bool link_is_foreign(const std::string& path) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) return false;
  return sb.st_uid != ::geteuid() && sb.st_uid != 0;
}

int unlock_fd(int fd) { return set_lock(fd, F_UNLCK, F_SETLK); }

int lock_file(std::FILE* fp) { return fp ? lock_fd(::fileno(fp)) : -1; }

int unlock_file(std::FILE* fp) { return fp ? unlock_fd(::fileno(fp)) : -1; }

int lock_create(const std::string& path, std::string_view content, FileId* id) {
  // Other programs read a holder's id from a lock file and remove one they
  // find empty as stale: the name only ever comes with the content.
  std::string tmp;
  Fd fd = open_temp(path, tmp);
  if (!fd) return -1;
  const bool written = write_all(fd.get(), content);
  // link, unlike rename, fails when the name exists: creation stays exclusive.
  const int rc = written ? ::link(tmp.c_str(), path.c_str()) : -1;
  const int err = errno;
  (void)::unlink(tmp.c_str());
  if (rc == 0) return hand_over(std::move(fd), path, id);
  fd.reset();
  if (written && cannot_link(err)) return create_and_write(path, content, id);
  errno = err;
  return -1;
}

int lock_wait_while_exists(int wait, const std::function<int()>& try_once,
                           const std::function<void()>& on_busy) {
  for (bool told = false;; told = true) {
    if (try_once() == 0) return 0;
    // Only a lock held by someone else goes away by waiting; a missing
    // directory or a refused creation would keep the caller here for ever.
    if (!wait || errno != EEXIST) return -1;
    if (!told && on_busy) on_busy();
    sleep_ms(wait_poll_ms);
  }
}

int unlock_lockfile_if(const char* path, FileId& id) {
  struct stat sb;
  int rc = -1;
  if (::lstat(path, &sb) == 0) {
    const bool ours = sb.st_dev == id.dev && sb.st_ino == id.ino;
    rc = !ours ? 1 : ::unlink(path) == 0 ? 0 : -1;
  }
  // Only now may the inode number pass to another file (errno kept).
  id.fd.reset();
  return rc;
}

int lock_lockfile_id(std::string_view path, int wait, std::optional<std::string_view> id) {
  const std::string p(path);
  const std::string content = id ? std::string(*id) + "\n" : std::to_string(::getpid()) + "\n";
  debug(7, "Creating lock file %s ...", p.c_str());
  return lock_wait_while_exists(wait, [&] {
    const int rc = lock_create(p, content);
    debug(7, "Creating lock file %s %s.", p.c_str(), rc == 0 ? "succeeded" : "failed");
    return rc;
  });
}

int lock_lockfile(std::string_view path, int wait) {
  return lock_lockfile_id(path, wait, std::nullopt);
}

int unlock_lockfile(std::string_view path) {
  const std::string p(path);
  const int rc = ::unlink(p.c_str());
  debug(7, "Deleting lock file %s %s.", p.c_str(), rc == 0 ? "succeeded" : "failed");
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
