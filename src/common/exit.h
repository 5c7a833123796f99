// The package's exit: registered handlers run first.
#pragma once

namespace talvern {

using ExitHandler = void (*)(int code);

// Appends a handler; handlers run in the order of registration.
void exit_handler(ExitHandler handler);

// Calls every handler with `code`, then ends the process with it.
[[noreturn]] void talvern_exit(int code);

void exit_reset_state();  // for the test suite

}  // namespace talvern
