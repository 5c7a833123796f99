/*
 * Checks the owning wrapper Fd and the sync helpers on real descriptors. Whether a number is still
 * open is asked of the kernel with fcntl(F_GETFD), which fails on a closed one, so the tests see
 * the close itself and not just the state of the wrapper. Where errno matters, it is set
 * beforehand to a value that a wrong step would change.
 */
#include "common/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/test_env.h"

namespace {

using namespace talvern;

class FdTest : public talvern_test::TalvernTest {};

TEST_F(FdTest, FdClosesWhatItOwns) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    Fd read_end(fds[0]);
    Fd moved = std::move(read_end);
    // The moved-from object must give up fds[0], or two destructors would close the same number.
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), fds[0]);
    Fd write_end(fds[1]);
    EXPECT_TRUE(write_end.close());
    EXPECT_EQ(write_end.get(), -1);
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);  // closed once, not again by the destructor
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  // A duplicate of stdout can be closed without touching stdout itself.
  Fd released(::dup(1));
  const int raw = released.release();
  // After release() the number is still open and belongs to the test, which has to close it.
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  ::close(raw);
}

TEST_F(FdTest, ClosingKeepsTheErrnoOfTheFailedCall) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  errno = ENOSPC;
  read_end.reset();
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(write_end.close());
  EXPECT_EQ(errno, ENOSPC);
  {
    const Fd gone(::dup(1));
    errno = EIO;
  }
  EXPECT_EQ(errno, EIO);
  // A close that fails says why.
  Fd bad(fds[1]);  // closed already
  EXPECT_FALSE(bad.close());
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FdTest, SyncFdAndSyncDirSayWhetherTheDiskHasIt) {
  write_file("f", "data");
  write_file("file", "");
  make_dir("d");
  {
    const Fd fd(::open(path("f").c_str(), O_RDONLY));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(sync_fd(fd.get()));
  }
  errno = 0;
  EXPECT_FALSE(sync_fd(-1));
  EXPECT_EQ(errno, EBADF);

  struct Case {
    std::string rel;
    int err;  // 0: synced
  };
  const Case cases[] = {{"d", 0}, {".", 0}, {"missing", ENOENT}, {"file", ENOTDIR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    errno = 0;
    EXPECT_EQ(sync_dir(path(c.rel)), c.err == 0);
    // errno is compared for failures alone; a successful sync makes no promise about it here.
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err);
    }
  }
}

}  // namespace
