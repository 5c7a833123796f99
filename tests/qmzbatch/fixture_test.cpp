// The end-to-end fixture itself: it waits for and signals only the runs it
// started, whatever goes wrong, since the suite runs as root.
#include <gtest/gtest-spi.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/exit.h"
#include "support/qmzbatch_fixture.h"

namespace {

using talvern::k_exit_usage;

using namespace talvern_test;
using namespace std::chrono_literals;

using QmzbatchFixtureTest = QmzbatchRunTest;

// A child that only waits to be ended: anything signalled to "every process"
// or to our group would end it too.
pid_t start_bystander() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);  // never outlives a broken test for long
    for (;;) ::pause();
  }
  return pid;
}

pid_t failing_fork() {
  errno = EAGAIN;
  return -1;
}

// A fork that fails (as RLIMIT_NPROC makes it for a user; root is exempt from
// that limit, hence the injected fork) fails the test, and the Proc it gives
// is waited for, checked and signalled by nobody: with a pid of -1, waitpid
// would take any child and kill every process.
TEST_F(QmzbatchFixtureTest, FailedForkFailsTheTestAndSignalsNobody) {
  const pid_t bystander = start_bystander();
  ASSERT_GT(bystander, 0);
  fork_ = failing_fork;
  Proc p;
  EXPECT_NONFATAL_FAILURE(p = start({"-c", cfg(), "2:2/3"}),
                          "cannot start qmzbatch: fork: Resource temporarily unavailable");
  EXPECT_EQ(p.pid, -1);
  EXPECT_FALSE(running(p));
  EXPECT_FALSE(signal_run(p, SIGKILL));
  Result r;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(r = finish(p, 5s), "it was not started");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // nothing was waited for
  EXPECT_EQ(r.code, -1);
  EXPECT_TRUE(child_running(bystander));
  EXPECT_TRUE(signal_child(bystander, SIGKILL));
  EXPECT_EQ(wait_child(bystander, 10), -1);
}

// running() leaves the run to finish(): a run seen ending still gives its
// exit status, and the pid stays ours until then.
TEST_F(QmzbatchFixtureTest, RunningDoesNotReap) {
  Proc p = start({"--no-such-option"});
  ASSERT_GT(p.pid, 0);
  for (int i = 0; i < 1000 && running(p); ++i) ::usleep(10000);
  EXPECT_FALSE(running(p));
  EXPECT_FALSE(running(p));
  EXPECT_FALSE(signal_run(p, SIGKILL));  // ended: not signalled
  EXPECT_EQ(finish(p).code, k_exit_usage);
  EXPECT_FALSE(signal_run(p, SIGKILL));  // reaped: no longer ours
}

// The guards themselves, with signal 0 (which only asks), so that a guard
// that let one through would hurt nobody.
TEST_F(QmzbatchFixtureTest, GuardsRefuseWhatIsNoChildOfOurs) {
  for (pid_t pid : {-1, 0, 1, ::getpid(), ::getppid()}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(signal_child(pid, 0));
    EXPECT_FALSE(child_running(pid));
    EXPECT_FALSE(signal_descendant(pid, 0));
    EXPECT_EQ(wait_child(pid, 1), -1);
  }
  const pid_t bystander = start_bystander();
  ASSERT_GT(bystander, 0);
  EXPECT_TRUE(child_running(bystander));
  EXPECT_TRUE(signal_descendant(bystander, 0));
  EXPECT_TRUE(signal_child(bystander, SIGKILL));
  EXPECT_EQ(wait_child(bystander, 10), -1);
  EXPECT_FALSE(signal_child(bystander, 0));
}

}  // namespace
