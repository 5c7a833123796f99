// Running commands, ending process groups, the signals that end a run, and
// sleeping.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>

namespace talvern {

// Sleeps `ms` milliseconds, resuming after signals. Async-signal-safe.
void sleep_ms(long ms);

// Runs `cmd` through /bin/sh and waits. Result: its exit code 0-255; 255 when
// the shell cannot be started; never 0 for a command ended by a signal.
// The command line reaches the shell unchanged.
int run_system(const std::string& cmd);

// The signals that end a run of the package's programs, as a list and as a
// set: besides the usual four, those a limit or a stray kill sends (CPU
// time, timers, the user signals), whose default would leave things behind.
inline constexpr int k_ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGXCPU,
                                           SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF};
sigset_t ending_signals();

// Ignores `sig` from now on (SIGXFSZ: a write beyond the file-size limit
// then fails as a write), while commands started by run_system_group get
// the action this process had before.
void ignore_signal_for_this_process(int sig);

// As run_system, but the command runs in a process group of its own, led by
// the shell, with the default action for SIGPIPE and, when `cmask` is 0 or
// more, that file-creation mask. The group's id is stored in `group` (0
// when none runs) with the ending signals held, so that a handler of theirs
// can always end it; whatever of the group is left when the shell has ended
// is killed. Result: as run_system, except -1 with errno set when no shell
// could be started (fork or exec refused). The command may start from our
// memory (vfork): until its exec only the ending signals' handlers are
// taken from it, so a caller must not catch any other signal.
int run_system_group(const std::string& cmd, volatile std::sig_atomic_t& group, int cmask = -1);

// Ends the process group led by `leader` (TERM, a grace of up to `grace_ms`
// for the leader, then KILL) and reaps the leader. Async-signal-safe.
void end_process_group(pid_t leader, int grace_ms);

}  // namespace talvern
