// Log lines with time stamp and program name; debug lines by level.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/limits.h"  // 64-bit time_t

namespace talvern {

// Debug lines of a level up to `verbose` are written; any value but 0 echoes
// log lines to the debug stream. -1 after the log file could not be opened.
extern int verbose;
// Set when real and effective user ids differ: debug lines are replaced by a
// notice.
extern int no_debug;

// One line "<%b %d %H:%M:%S> <program> <message>" in the log file. A format
// beginning with "$" gets "  (errno=%d: %s)" appended (errno as at the call).
// Both log and debug leave errno as they found it: a caller need not save it
// around them.
void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The message and a line feed on the debug stream when verbose >= level.
void debug(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// "stdout" or "stderr": log and debug lines go to that stream; any other name
// is the log file (a leading directory escape is expanded).
void log_file(std::string_view name);

// Names the program in every log line and applies the LOGFILE variable.
void log_program(std::string_view name);

// Forms the log file's name at the first log line from the name given by
// log_file or LOGFILE (empty: none). cf_initialize installs one: it expands
// a leading directory escape, and with no name given takes "log" in its log
// directory. Until then a given name is
// taken as it stands, and none gives "/log" (a log directory not yet set).
using LogNamer = std::string (*)(std::string_view given);
void log_set_namer(LogNamer namer);

// The system's text for errnum, or "unknown error" outside its table.
std::string strerror(int errnum);

void log_reset_state();  // for the test suite
// Fixes the time stamp of log lines (none: the clock); for the test suite.
void log_set_clock(std::optional<std::time_t> t);

}  // namespace talvern
