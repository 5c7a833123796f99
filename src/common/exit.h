// The package's exit: registered handlers run first.
#pragma once

namespace talvern {

// The exit statuses of the package's programs, as the manual page's table
// lists them (the codes above 2 are those of <sysexits.h>).
inline constexpr int k_exit_ok = 0;           // done: the job is queued, or -h
inline constexpr int k_exit_no_setting = 1;   // a required key or the own address is missing
inline constexpr int k_exit_busy = 2;         // the node's BSY file exists: not an error
inline constexpr int k_exit_usage = 64;       // the command line is wrong
inline constexpr int k_exit_no_zone = 65;     // no zone line for the node's zone
inline constexpr int k_exit_failed = 71;      // the job could not be made or queued
inline constexpr int k_exit_unreadable = 72;  // a file that is needed cannot be used

using ExitHandler = void (*)(int code);

// Appends a handler; handlers run in the order of registration.
void exit_handler(ExitHandler handler);

// Calls every handler with `code`, then ends the process with it.
[[noreturn]] void talvern_exit(int code);

void exit_reset_state();  // for the test suite

}  // namespace talvern
