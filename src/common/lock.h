// Advisory locks on open files, and lock files whose existence is the lock.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

namespace talvern {

// Write lock over the whole file; WAITS for another holder. 0, or -1.
[[nodiscard]] int lock_fd(int fd);
int unlock_fd(int fd);
[[nodiscard]] int lock_file(std::FILE* fp);
int unlock_file(std::FILE* fp);

// Creates `path` exclusively (0644) holding `id` or the pid and a line feed.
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
