// How this works: a command runs as "/bin/sh -c". A command that a signal may
// have to stop (the archiver) gets a process group of its own, and on Linux
// this process becomes the subreaper of what the shell leaves behind, so that
// the whole group can be waited for and killed without guessing at process
// ids. That command is started with vfork (fork where there is none), the
// others with posix_spawn: the C library's spawn resets every signal in the
// child one system call at a time, some 130 calls, a third of all that a
// job makes.
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#if TALVERN_HAVE_CHILD_SUBREAPER
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

extern char** environ;

namespace talvern {

namespace {

// The exit code of a reaped command, as shells report it.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A command killed by a signal failed; report it the way shells do.
  if (WIFSIGNALED(status)) return std::min(128 + WTERMSIG(status), 255);
  return 255;
}

// The arguments of "/bin/sh -c cmd", made before a child is started. The
// child inherits the stdio buffers' descriptors: pending output must not
// appear after (or twice around) what the command writes.
class ShellArgs {
 public:
  explicit ShellArgs(const std::string& cmd) : line_(cmd) { std::fflush(nullptr); }
  ShellArgs(const ShellArgs&) = delete;
  ShellArgs& operator=(const ShellArgs&) = delete;
  char** argv() { return argv_; }

 private:
  std::string line_;  // the shell sees the command line unchanged
  char sh_[3] = "sh";
  char dash_c_[3] = "-c";
  char* argv_[4] = {sh_, dash_c_, line_.data(), nullptr};
};

int spawn_shell(const std::string& cmd, pid_t& pid) {
  ShellArgs args(cmd);
  return ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, args.argv(), environ);
}

// A pipe whose ends close at an exec: true, or false with errno set.
bool cloexec_pipe(int fds[2]) {
#if TALVERN_HAVE_PIPE2
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  // Nothing else here starts a program while the flags are not yet set.
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) (void)::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// Starts `cmd` through /bin/sh in a process group of its own, with `mask` as
// its signal mask and SIGPIPE at its default action: its pid, or -1 with
// errno set. The child may run in our memory (vfork), so every signal stays
// blocked in it until the ending signals, the only ones the package's
// programs catch, are back at their default action there (an ignored one
// stays ignored, as nohup wants). Its group is made on both sides, and we
// go on only once the child has exec'd or failed (its errno comes back
// through a pipe that the exec closes): where vfork acts as fork (qemu-user
// runs it so) a signal must still find the group in place.
// The actions to give commands back for signals this process ignores
// itself: 0 none, else 1 + whether it was ignored.
int g_handed_down[NSIG];

pid_t spawn_group_shell(const std::string& cmd, const sigset_t& mask, int cmask) {
  ShellArgs args(cmd);
  char** const argv = args.argv();
  const sigset_t ending = ending_signals();
  int report[2];
  if (!cloexec_pipe(report)) return -1;
  sigset_t all, before;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &before);
#if TALVERN_HAVE_VFORK
  const pid_t pid = ::vfork();
#else
  const pid_t pid = ::fork();
#endif
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction now {};
      if (sigismember(&ending, sig) == 1 && ::sigaction(sig, nullptr, &now) == 0 &&
          now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN)
        (void)::sigaction(sig, &dfl, nullptr);
    }
    (void)::sigaction(SIGPIPE, &dfl, nullptr);  // we ignore it; the command must not
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int sig = 1; sig < NSIG; ++sig)
      if (g_handed_down[sig] != 0)
        (void)::sigaction(sig, g_handed_down[sig] == 2 ? &ign : &dfl, nullptr);
    if (cmask >= 0) (void)::umask(static_cast<mode_t>(cmask));
    if (::setpgid(0, 0) == 0) {
      ::sigprocmask(SIG_SETMASK, &mask, nullptr);
      ::execve("/bin/sh", argv, environ);
    }
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  int err = pid < 0 ? errno : 0;
  (void)::close(report[1]);
  if (pid > 0) {
    // Fails harmlessly (EACCES) once the child has exec'd: it made the
    // group itself before that.
    (void)::setpgid(pid, pid);
    ssize_t n;
    do {
      n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof err)) err = 0;  // closed by the exec
  }
  (void)::close(report[0]);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (pid > 0 && err != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pid < 0 || err != 0) {
    errno = err;
    return -1;
  }
  return pid;
}

}  // namespace

void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int run_system(const std::string& cmd) {
  pid_t pid = -1;
  if (spawn_shell(cmd, pid) != 0) return 255;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return 255;
  return exit_code_of(status);
}

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : k_ending_signals) sigaddset(&set, sig);
  return set;
}

namespace {

// Reaps every child of this process in the group led by `leader`, waiting
// for each; the leader's status goes to `leader_status`. Async-signal-safe.
void reap_group(pid_t leader, int& leader_status) {
  for (;;) {
    int status;
    const pid_t r = ::waitpid(-leader, &status, 0);
    if (r == leader) leader_status = status;
    if (r < 0 && errno != EINTR) return;  // none left
  }
}

}  // namespace

void ignore_signal_for_this_process(int sig) {
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  if (sig <= 0 || sig >= NSIG || ::sigaction(sig, &ign, &old) != 0) return;
  // A handler cannot pass an exec: what a command gets then is the default.
  if (g_handed_down[sig] == 0) g_handed_down[sig] = old.sa_handler == SIG_IGN ? 2 : 1;
}

int run_system_group(const std::string& cmd, volatile std::sig_atomic_t& group, int cmask) {
  static_assert(sizeof(pid_t) <= sizeof(std::sig_atomic_t));
#if TALVERN_HAVE_CHILD_SUBREAPER
  // What the shell leaves behind becomes our child when the shell ends, so
  // that it can be waited for instead of guessed at.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  const sigset_t ending = ending_signals();
  sigset_t old;
  // From the spawn until `group` is set, an ending signal would find no
  // group to end: hold them, and give the command the mask from before.
  ::sigprocmask(SIG_BLOCK, &ending, &old);
  const pid_t pid = spawn_group_shell(cmd, old, cmask);
  if (pid < 0) {
    const int err = errno;
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return -1;
  }
  group = pid;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);

  // Wait without reaping: while the shell is a zombie its group id cannot be
  // reused, so what it left running can be killed without hitting others.
  siginfo_t info{};
  int w;
  do {
    w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (w < 0 && errno == EINTR);
  // Reaped and forgotten as one step: a handler must never end a group
  // whose id may already be another's.
  ::sigprocmask(SIG_BLOCK, &ending, &old);
  ::kill(-pid, SIGKILL);
  int status = -1;
  reap_group(pid, status);
  group = 0;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (status == -1) return 255;
  return exit_code_of(status);
}

void end_process_group(pid_t leader, int grace_ms) {
  if (leader <= 0) return;
  ::kill(-leader, SIGTERM);
  int status = 0;
#if TALVERN_HAVE_CHILD_SUBREAPER
  // Every member is, or becomes, our child (see run_system_group): give the
  // whole group its grace to clean up (an archiver removes its temporary
  // file); only what is left then is killed. No child left: none to kill.
  for (int waited = 0; waited < grace_ms;) {
    const pid_t r = ::waitpid(-leader, &status, WNOHANG);
    if (r > 0 || (r < 0 && errno == EINTR)) continue;
    if (r < 0) return;
    sleep_ms(10);
    waited += 10;
  }
#else
  // Only the leader is ours to wait for; the zombie keeps the group's id.
  siginfo_t info{};
  for (int waited = 0; waited < grace_ms; waited += 10) {
    info.si_pid = 0;
    const int w = ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w < 0 && errno != EINTR) break;
    if (w == 0 && info.si_pid == leader) {
      sleep_ms(50);
      break;
    }
    sleep_ms(10);
  }
#endif
  ::kill(-leader, SIGKILL);
  reap_group(leader, status);
}

}  // namespace talvern
