#include "common/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>

#include "support/test_env.h"

namespace {

using namespace talvern;

class ProcessTest : public talvern_test::TalvernTest {};

TEST_F(ProcessTest, RunSystemGivesExitCode) {
  struct Case {
    const char* cmd;
    int code;
  };
  const Case cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},  // ended by a signal: never success
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(run_system(c.cmd), c.code);
    volatile std::sig_atomic_t group = -1;
    EXPECT_EQ(run_system_group(c.cmd, group), c.code);
    EXPECT_EQ(group, 0);
  }
}

// A shell that cannot be started is the caller's failure, with the exec's
// own errno: here a command line longer than the system takes (E2BIG).
// With fork in place of vfork only the pipe can bring that errno back.
TEST_F(ProcessTest, RunSystemGroupReportsAFailedExec) {
  const std::string too_long(static_cast<std::size_t>(::sysconf(_SC_ARG_MAX)) + 1, 'x');
  volatile std::sig_atomic_t group = -1;
  errno = 0;
  EXPECT_EQ(run_system_group(too_long, group), -1);
  EXPECT_EQ(errno, E2BIG);
}

// The command leads a group of its own, gets SIGPIPE's default action
// although the caller ignores it, and leaves nothing running behind.
TEST_F(ProcessTest, RunSystemGroupOwnsWhatItStarts) {
  talvern_test::adopt_orphans();  // a straggler left running stays ours to end
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    volatile std::sig_atomic_t group = 0;
    const std::string cmd = "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > " + path("ids") +
                            "; sleep 60 & echo $! > " + path("straggler") + "; kill -PIPE $$";
    ::_exit(run_system_group(cmd, group) == 128 + SIGPIPE ? 0 : 1);
  }
  EXPECT_EQ(talvern_test::wait_child(pid), 0);
  std::istringstream ids(read_file("ids"));
  long leader = 0, pgid = 0;
  ids >> leader >> pgid;
  EXPECT_GT(leader, 0);
  EXPECT_EQ(leader, pgid);
  const std::string straggler_text = read_file("straggler");
  const pid_t straggler = straggler_text.empty() ? 0 : std::stoi(straggler_text);
  ASSERT_GT(straggler, 0);
  // The straggler's own /proc entry: a zombie of it is gone as well.
  auto alive = [&] { return talvern_test::process_alive(straggler); };
  for (int i = 0; i < 200 && alive(); ++i) ::usleep(10000);
  EXPECT_FALSE(alive());
  if (alive() && talvern_test::signal_descendant(straggler, SIGKILL)) {
    talvern_test::wait_child(straggler, 5);
  }
}

extern "C" void do_nothing(int) {}

// The caller's mask reaches the command (the ending signals are held only
// while it starts), an ignored signal stays ignored as under nohup, and
// neither a handler of ours nor our ignoring SIGPIPE does.
TEST_F(ProcessTest, RunSystemGroupGivesTheCommandTheCallersSignals) {
  const std::string out = path("status");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Start from defaults: a build may run us with signals ignored by its
    // own parents (nohup, a package builder), which are not the caller's.
    for (int sig = 1; sig < 32; ++sig) ::signal(sig, SIG_DFL);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGTERM, do_nothing);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_SETMASK, &usr1, nullptr);
    volatile std::sig_atomic_t group = 0;
    ::_exit(run_system_group("exec cat /proc/self/status > " + out, group));
  }
  ASSERT_EQ(talvern_test::wait_child(pid), 0);
  const std::string status = read_file("status");
  auto mask = [&](const std::string& name) {
    const std::size_t at = status.find(name + ":\t");
    return at == std::string::npos ? ~0ULL
                                   : std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
  };
  const auto bit = [](int sig) { return 1ULL << (sig - 1); };
  EXPECT_EQ(mask("SigBlk"), bit(SIGUSR1)) << status;
  // Only signals 1-31: libc's own real-time ones (32, 33) cannot be
  // reset by a program and pass through an exec as the parent left them.
  EXPECT_EQ(mask("SigIgn") & 0x7fffffffULL, bit(SIGHUP)) << status;
  EXPECT_EQ(mask("SigCgt") & bit(SIGTERM), 0U) << status;
}

TEST_F(ProcessTest, RunSystemKeepsSlashes) {
  const std::string cmd = "printf '%s' /a/b\\\\c > " + path("out");
  ASSERT_EQ(run_system(cmd), 0);
  EXPECT_EQ(read_file("out"), "/a/b\\c");
}

TEST_F(ProcessTest, RunSystemFlushesPendingOutputFirst) {
  const std::string out = path("stdout");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(90);
    std::fputs("before\n", stdout);  // stays in the buffer of a file stream
    const int rc = run_system("echo after");
    ::_exit(rc);  // leaves unflushed output unwritten
  }
  EXPECT_EQ(talvern_test::wait_child(pid), 0);
  EXPECT_EQ(read_file("stdout"), "before\nafter\n");
}

}  // namespace
