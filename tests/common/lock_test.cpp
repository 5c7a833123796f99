#include "common/lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/config.h"
#include "common/log.h"
#include "support/test_env.h"

namespace {

using namespace talvern;
using talvern_test::wait_child;

// One byte from `fd` within `ms` milliseconds, or -1.
int read_byte(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  char c;
  if (::poll(&p, 1, ms) != 1 || ::read(fd, &c, 1) != 1) return -1;
  return c;
}

using LockTest = talvern_test::TalvernTest;

TEST_F(LockTest, LockFileWaitsUntilOtherProcessUnlocks) {
  ::signal(SIGPIPE, SIG_IGN);
  write_file("flo", "");
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(path("flo").c_str(), O_RDWR);
    if (fd < 0 || lock_fd(fd) != 0) ::_exit(2);
    if (::write(to_parent[1], "L", 1) != 1) ::_exit(2);
    ::sleep(1);
    // "U" is sent before the lock goes, so the parent must find it once it
    // holds the lock; the child stays alive until the parent answers.
    if (::write(to_parent[1], "U", 1) != 1 || unlock_fd(fd) != 0) ::_exit(2);
    ::_exit(read_byte(to_child[0], 20000) == 'D' ? 0 : 1);
  }
  ASSERT_EQ(read_byte(to_parent[0], 20000), 'L');
  std::FILE* fp = std::fopen(path("flo").c_str(), "r+");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(lock_file(fp), 0);
  EXPECT_EQ(read_byte(to_parent[0], 0), 'U');
  EXPECT_EQ(::write(to_child[1], "D", 1), 1);
  EXPECT_EQ(wait_child(pid, 30), 0);
  EXPECT_EQ(unlock_file(fp), 0);
  std::fclose(fp);
}

TEST_F(LockTest, LockFdFailsOnBadDescriptor) {
  EXPECT_EQ(lock_fd(-1), -1);
  EXPECT_EQ(unlock_fd(-1), -1);
}

TEST_F(LockTest, LockFileHoldsIdOrPid) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  EXPECT_EQ(lock_lockfile_id(path("a"), 0, "batch 2:240/5"), 0);
  EXPECT_EQ(read_file("a"), "batch 2:240/5\n");
  EXPECT_EQ(lock_lockfile_id(path("b"), 1, std::nullopt), 0);
  EXPECT_EQ(read_file("b"), pid);
  EXPECT_EQ(lock_lockfile(path("c"), 0), 0);
  EXPECT_EQ(read_file("c"), pid);
}

TEST_F(LockTest, ExistingLockFileWithoutWaitFailsAndStaysUntouched) {
  write_file("lck", "held by 42\n");
  verbose = 7;
  talvern_test::OutputCapture captured(stderr);
  EXPECT_EQ(lock_lockfile_id(path("lck"), 0, "me"), -1);
  EXPECT_EQ(captured.finish(), "Creating lock file " + path("lck") + " ...\n" +
                                   "Creating lock file " + path("lck") + " failed.\n");
  EXPECT_EQ(read_file("lck"), "held by 42\n");
}

TEST_F(LockTest, WaitEndsAtOnceWhenDirectoryIsMissing) {
  write_file("file", "");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = lock_lockfile(path("missing/lck"), 1) == -1 &&
              lock_lockfile(path("file/lck"), 1) == -1;  // a file where a directory should be
    ::_exit(ok ? 0 : 1);
  }
  EXPECT_EQ(wait_child(pid, 20), 0);
}

TEST_F(LockTest, WaitReturnsOnceOtherProcessRemovesLockFile) {
  write_file("lck", "other\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::usleep(300000);
    ::_exit(::unlink(path("lck").c_str()) == 0 ? 0 : 1);
  }
  EXPECT_EQ(lock_lockfile_id(path("lck"), 1, "mine"), 0);
  EXPECT_EQ(wait_child(pid, 30), 0);
  EXPECT_EQ(read_file("lck"), "mine\n");
}

TEST_F(LockTest, UnlockRemovesFileAndReportsMissingOne) {
  write_file("lck", "x\n");
  verbose = 7;
  talvern_test::OutputCapture captured(stderr);
  EXPECT_EQ(unlock_lockfile(path("lck")), 0);
  EXPECT_EQ(unlock_lockfile(path("lck")), -1);
  EXPECT_EQ(captured.finish(), "Deleting lock file " + path("lck") + " succeeded.\n" +
                                   "Deleting lock file " + path("lck") + " failed.\n");
  EXPECT_FALSE(exists("lck"));
}

TEST_F(LockTest, ProgramLocksLiveInSpoolLocks) {
  cf_set_spooldir(path("spool"));
  EXPECT_EQ(lock_program("tosser", 0), -1);  // the locks directory is never made
  EXPECT_FALSE(exists("spool"));

  make_dir("spool/locks");
  EXPECT_EQ(lock_program("tosser", 0), 0);
  EXPECT_EQ(read_file("spool/locks/tosser"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(lock_program("tosser", 0), -1);
  EXPECT_EQ(lock_program_id("ftpd", 0, "session 7"), 0);
  EXPECT_EQ(read_file("spool/locks/ftpd"), "session 7\n");
  EXPECT_EQ(unlock_program("tosser"), 0);
  EXPECT_FALSE(exists("spool/locks/tosser"));
  EXPECT_EQ(unlock_program("tosser"), -1);
}

}  // namespace
