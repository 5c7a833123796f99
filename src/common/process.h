// Running commands, ending process groups, the signals that end a run, and
// sleeping in wait loops.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>

namespace talvern {

// Milliseconds between two tries of a wait loop (a BSY or lock file held
// elsewhere): 5000; tests shorten it.
extern int wait_poll_ms;
// Sleeps `ms` milliseconds, resuming after signals. Async-signal-safe.
void sleep_ms(long ms);

// Runs `cmd` through /bin/sh and waits. Result: its exit code 0-255; 255 when
// the shell cannot be started; never 0 for a command ended by a signal.
// The command line reaches the shell unchanged.
int run_system(const std::string& cmd);

// The signals that end a run of the package's programs, as a list and as a set.
inline constexpr int k_ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
sigset_t ending_signals();

// As run_system, but the command runs in a process group of its own, led by
// the shell, with the default action for SIGPIPE. The group's id is stored in
// `group` (0 when none runs) with the ending signals held, so that a handler
// of theirs can always end it; whatever of the group is left when the shell
// has ended is killed. Result: as run_system. The command may start from
// our memory (vfork): until its exec only the ending signals' handlers are
// taken from it, so a caller must not catch any other signal.
int run_system_group(const std::string& cmd, volatile std::sig_atomic_t& group);

// Ends the process group led by `leader` (TERM, a grace of up to `grace_ms`
// for the leader, then KILL) and reaps the leader. Async-signal-safe.
void end_process_group(pid_t leader, int grace_ms);

}  // namespace talvern
