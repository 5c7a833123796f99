// Advisory locks on open files, and lock files whose existence is the lock.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

namespace talvern {

// Write lock over the whole file; WAITS for another holder. 0, or -1.
int lock_fd(int fd);
int unlock_fd(int fd);
int lock_file(std::FILE* fp);
int unlock_file(std::FILE* fp);

// Creates `path` exclusively (0644) holding `id` or the pid and a line feed.
// With `wait`, retries every 5 seconds while the file exists; any other
// failure gives -1 at once.
int lock_lockfile_id(std::string_view path, int wait, std::optional<std::string_view> id);
int lock_lockfile(std::string_view path, int wait);
int unlock_lockfile(std::string_view path);
// The same on <spool>/locks/<name>.
int lock_program_id(std::string_view name, int wait, std::optional<std::string_view> id);
int lock_program(std::string_view name, int wait);
int unlock_program(std::string_view name);

}  // namespace talvern
