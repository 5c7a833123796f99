// Advisory locks on open files, and lock files whose existence is the lock.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace talvern {

// Write lock over the whole file; WAITS for another holder, and a wait of
// more than a second is logged once with the holder ("qmzbatch: waiting for
// the lock on %s, held by process %d"). 0, or -1 with errno set.
[[nodiscard]] int lock_fd(int fd);
int unlock_fd(int fd);
[[nodiscard]] int lock_file(std::FILE* fp);
int unlock_file(std::FILE* fp);

// Whether `path` is a symbolic link that belongs neither to this process's
// user nor to root: in a directory that others may write, such a link is
// never followed (the rule of the kernel's protected_symlinks). False for
// anything else, and when there is nothing at `path`.
bool link_is_foreign(const std::string& path);

// A lock file this process made: its device and inode, and a descriptor on
// it kept open until unlock_lockfile_if, so that the inode number cannot
// pass to a file that another process puts in its place.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  Fd fd;
};

// Creates `path` exclusively (0644 less the umask), holding `content` from
// the moment it exists: written under a temporary name beside it
// (".<name>.tmp.<pid>.<n>", gone again before the call returns) and linked
// to `path`. Where the file system cannot link, one exclusive creation and
// one write. 0, with the file's identity in `id` when given (its
// descriptor then the caller's); or -1 with errno set (EEXIST: the file
// exists; EAGAIN: every temporary name tried was taken), nothing left behind.
[[nodiscard]] int lock_create(const std::string& path, std::string_view content,
                              FileId* id = nullptr);
// Milliseconds between two tries of lock_wait_while_exists (a BSY or lock
// file held elsewhere): 5000; tests shorten it.
extern int wait_poll_ms;

// Calls `try_once` (0, or -1 with errno set) until it succeeds; with `wait`
// it tries again every wait_poll_ms while the failure is EEXIST, calling
// `on_busy`, when given, before the first wait. 0, or -1 with the last
// try's errno.
[[nodiscard]] int lock_wait_while_exists(int wait, const std::function<int()>& try_once,
                                         const std::function<void()>& on_busy = {});
// Removes the lock file at `path` only if it is still the file `id` names,
// and closes id's descriptor: 0 removed; 1 another file has the name, left
// in place; -1 with errno set (ENOENT: gone). Async-signal-safe.
[[nodiscard]] int unlock_lockfile_if(const char* path, FileId& id);

// Creates `path` as lock_create holding `id` or the pid and a line feed.
// With `wait`, retries every 5 seconds while the file exists; any other
// failure gives -1 at once.
[[nodiscard]] int lock_lockfile_id(std::string_view path, int wait,
                                   std::optional<std::string_view> id);
[[nodiscard]] int lock_lockfile(std::string_view path, int wait);
// Removes the lock file: 0, or -1 (a lock file left behind blocks every
// later taker).
[[nodiscard]] int unlock_lockfile(std::string_view path);
// The same on <spool>/locks/<name>.
[[nodiscard]] int lock_program_id(std::string_view name, int wait,
                                  std::optional<std::string_view> id);
[[nodiscard]] int lock_program(std::string_view name, int wait);
[[nodiscard]] int unlock_program(std::string_view name);

}  // namespace talvern
