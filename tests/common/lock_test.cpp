#include "common/lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "support/qmzbatch_fixture.h"
#include "support/test_env.h"

namespace {

using namespace talvern;
using talvern_test::wait_child;
using namespace std::chrono_literals;

// One byte from `fd` within `ms` milliseconds, or -1.
int read_byte(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  char c;
  if (::poll(&p, 1, ms) != 1 || ::read(fd, &c, 1) != 1) return -1;
  return c;
}

// Whether process `pid` is queued for a POSIX lock: /proc/locks marks such
// a waiter "->" before its pid.
bool waits_for_lock(pid_t pid) {
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, arrow, kind, advisory, mode;
    long waiter = 0;
    if (fields >> id >> arrow >> kind >> advisory >> mode >> waiter && arrow == "->" &&
        waiter == pid)
      return true;
  }
  return false;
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
    // Lets go only once the parent waits for the lock (10 s at most).
    for (int i = 0; i < 2000 && !waits_for_lock(::getppid()); ++i) ::usleep(5000);
    if (!waits_for_lock(::getppid())) ::_exit(3);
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

// A wait for another holder is said once it passes a second, naming the
// holder where the kernel does; a shorter one is not said at all.
TEST_F(LockTest, LockFdSaysOnceWhenAWaitPassesASecond) {
  write_file("f", "");
  const std::string f = path("f");
  auto hold_for = [&](int fd, const std::function<bool()>& until) {
    return std::thread([fd, until] {
      for (int i = 0; i < 1000 && !until(); ++i) std::this_thread::sleep_for(10ms);
      ::close(fd);  // ends the lock
    });
  };
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
  // An open file description's lock, which no process id names.
  int held = ::open(f.c_str(), O_RDWR);
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &fl), 0);
  std::thread releaser = hold_for(held, [&] { return !log_lines().empty(); });
  int fd = ::open(f.c_str(), O_RDWR);
  EXPECT_EQ(lock_fd(fd), 0);
  releaser.join();
  ::close(fd);
  EXPECT_EQ(log_lines(),
            "TALVERN qmzbatch: waiting for the lock on " + f + ", held by another process\n");
  std::remove(path("log").c_str());

  held = ::open(f.c_str(), O_RDWR);
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &fl), 0);
  const auto start = std::chrono::steady_clock::now();
  releaser = hold_for(held, [&] { return std::chrono::steady_clock::now() - start > 300ms; });
  fd = ::open(f.c_str(), O_RDWR);
  EXPECT_EQ(lock_fd(fd), 0);
  releaser.join();
  ::close(fd);
  EXPECT_EQ(log_lines(), "");
#else
  GTEST_SKIP() << "no open file description locks here";
#endif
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

// A lock file comes with its content or not at all, and leaves no temporary
// name behind, whatever the outcome.
TEST_F(LockTest, CreateGivesTheFileWithItsContentOrNothing) {
  ::umask(022);
  make_dir("d");
  write_file("d/held", "42\n");
  write_file("d/file", "");
  std::string stray = ".free.tmp.";
  stray += std::to_string(::getpid());
  stray += ".0";
  write_file("d/" + stray, "");  // a killed holder of this pid left its temporary
  struct Case {
    std::string name;
    int rc, err;
    std::string content;  // afterwards; "-" none
  };
  const Case cases[] = {
      {"free", 0, 0, "mine\n"},
      {"held", -1, EEXIST, "42\n"},
      {"missing/x", -1, ENOENT, "-"},
      {"file/x", -1, ENOTDIR, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileId id;
    errno = 0;
    EXPECT_EQ(lock_create(path("d/" + c.name), "mine\n", &id), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(exists("d/" + c.name) ? read_file("d/" + c.name) : "-", c.content);
    if (c.rc == 0) {
      struct stat sb;
      ASSERT_EQ(::stat(path("d/" + c.name).c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 07777, 0644u);
      EXPECT_TRUE(sb.st_dev == id.dev && sb.st_ino == id.ino);
      EXPECT_TRUE(id.fd);  // closed when id goes
    }
  }
  EXPECT_EQ(talvern_test::dir_entries(path("d")),
            (std::vector<std::string>{stray, "file", "free", "held"}));
}

// Only the file that was made is removed; another one under its name stays.
TEST_F(LockTest, UnlockIfRemovesOnlyTheFileThatWasMade) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> meanwhile;
    int rc;
    std::string after;  // "-" none
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, 0, "-"},
      {"touched", [](const std::string& p) { ASSERT_EQ(::utime(p.c_str(), nullptr), 0); }, 0, "-"},
      {"replaced",
       [this](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         write_file(p.substr(dir_.size() + 1), "other\n");
       },
       1, "other\n"},
      {"gone", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, -1, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    FileId id;
    ASSERT_EQ(lock_create(p, "mine\n", &id), 0);
    c.meanwhile(p);
    EXPECT_EQ(unlock_lockfile_if(p.c_str(), id), c.rc);
    EXPECT_FALSE(id.fd);
    EXPECT_EQ(exists(c.name) ? read_file(c.name) : "-", c.after);
  }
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
