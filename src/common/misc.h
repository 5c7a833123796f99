// Bounded texts, character classes, directory escapes and running commands.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>

namespace talvern {

// The limits that the file formats and peers rely on; each is applied where
// the data is cut.
inline constexpr std::size_t k_path_max = 127;    // paths and names
inline constexpr std::size_t k_domain_max = 31;   // FTN domain of a Node
inline constexpr std::size_t k_result_max = 255;  // printed addresses
inline constexpr std::size_t k_line_max = 16383;  // one line of a text file
inline constexpr std::size_t k_buffer_size = k_line_max + 1;

// The first `max` characters of `s`.
inline std::string cut(std::string_view s, std::size_t max) {
  return std::string(s.substr(0, max));
}

// Bounded copies into a buffer of capacity `n` (terminator included): at most
// n-1 characters are kept and the buffer is always terminated. A size of 0 or
// less leaves the buffer alone. str_copy zero-fills the rest of the buffer.
char* str_copy(char* buf, int n, const char* src);
char* str_append(char* buf, int n, const char* src);
char* str_copy2(char* buf, int n, const char* s1, const char* s2);
char* str_copy3(char* buf, int n, const char* s1, const char* s2, const char* s3);
char* str_copy4(char* buf, int n, const char* s1, const char* s2, const char* s3,
                const char* s4);
char* str_copy5(char* buf, int n, const char* s1, const char* s2, const char* s3,
                const char* s4, const char* s5);
char* strncpy0(char* buf, const char* src, int n);
char* strncat0(char* buf, const char* src, int n);

// Last character of `s` within the first n-1 positions (0 for an empty text
// or n <= 0), and its position (the text's start for n <= 0).
int str_last(const char* s, int n);
char* str_lastp(char* s, int n);

// In place; a null text is returned as null.
char* str_lower(char* s);
char* str_upper(char* s);
// One LF, then one CR, removed from the end.
void strip_crlf(char* s);
// Every trailing is_space character removed.
void strip_space(char* s);
void strip_crlf(std::string& s);
void strip_space(std::string& s);

bool is_space(int c);  // blank, tab, CR, LF
bool is_blank(int c);  // blank, tab
bool is_digit(int c);  // ASCII 0-9 only

// `name` with a leading %L %S %G %O %I %P %U replaced by its directory, cut
// to n-1 characters.
std::string str_expand_name(std::string_view name, std::size_t n = k_path_max + 1);

// Every "/" turned into a backslash, in place.
void str_dosify(std::string& s);

// Writes all of `data` to `fd`, retrying short writes and interrupted calls:
// true, or false with errno set.
[[nodiscard]] bool write_all(int fd, std::string_view data);

// Milliseconds between two tries of a wait loop (a BSY or lock file held
// elsewhere): 5000; tests shorten it.
extern int wait_poll_ms;
// Sleeps `ms` milliseconds, resuming after signals. Async-signal-safe.
void sleep_ms(long ms);

// Runs `cmd` through /bin/sh and waits. Result: its exit code 0-255; 255 when
// the shell cannot be started; never 0 for a command ended by a signal.
// The command line reaches the shell unchanged.
int run_system(const std::string& cmd);

// The signals that end a run of the package's programs: HUP, INT, QUIT, TERM.
sigset_t ending_signals();

// As run_system, but the command runs in a process group of its own, led by
// the shell, with the default action for SIGPIPE. The group's id is stored in
// `group` (0 when none runs) with the ending signals held, so that a handler
// of theirs can always end it; whatever of the group is left when the shell
// has ended is killed. Result: as run_system.
int run_system_group(const std::string& cmd, volatile std::sig_atomic_t& group);

// Ends the process group led by `leader` (TERM, a grace of up to `grace_ms`
// for the leader, then KILL) and reaps the leader. Async-signal-safe.
void end_process_group(pid_t leader, int grace_ms);

}  // namespace talvern
