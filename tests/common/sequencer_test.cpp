/*
 * Checks a counter kept as text in a file below the spool directory: which number a draw gives,
 * what it leaves in the file, and what happens when the file cannot be used or written.
 * sequencer_nx reports a failure as -1, while sequencer logs it and ends the program. File size
 * limits and program exits are confined to child processes, so the test process can go on to check
 * the file.
 */
#include "common/sequencer.h"
#include "common/exit.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/config.h"
#include "support/test_env.h"

namespace {

using namespace talvern;
using talvern_test::wait_child;

class SequencerTest : public talvern_test::TalvernTest {
 protected:
  // The seq directory is made here because a draw fails without it.
  void SetUp() override {
    TalvernTest::SetUp();
    cf_set_spooldir(path("spool"));
    make_dir("spool/seq");
  }
};

TEST_F(SequencerTest, NewFileStartsAtOne) {
  EXPECT_EQ(sequencer_nx("seq.qm"), 1);
  EXPECT_EQ(read_file("spool/seq/seq.qm"), "1\n");
  EXPECT_EQ(sequencer_nx("seq.qm"), 2);
  EXPECT_EQ(read_file("spool/seq/seq.qm"), "2\n");
}

TEST_F(SequencerTest, DrawsNextAfterFirstLineOverwritingInPlace) {
  struct Case {
    const char* before;
    long drawn;
    const char* after;  // the old text stays behind a shorter new line
  };
  // The new number and its line feed replace only as many bytes as they need: "0\n" over
  // "2147483647\n" leaves "47483647\n" behind. Text without a leading number counts as 0, and a
  // next value that is negative or beyond 2147483647 becomes 0.
  const Case cases[] = {
      {"", 1, "1\n"},
      {"41\n", 42, "42\n"},
      {"2147483646\n", 2147483647, "2147483647\n"},
      {"2147483647\n", 0, "0\n47483647\n"},
      {"99999999999\n", 0, "0\n999999999\n"},  // beyond the 32-bit counter
      {"-1\n", 0, "0\n\n"},
      {"-7\n", 0, "0\n\n"},
      {"abc\n", 1, "1\nc\n"},
      {"  41xyz\n", 42, "42\n1xyz\n"},
      {"\t+8\n", 9, "9\n8\n"},
      {"5\nkeep\nthis\n", 6, "6\nkeep\nthis\n"},
      {"7", 8, "8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    write_file("spool/seq/s", c.before);
    EXPECT_EQ(sequencer_nx("s"), c.drawn);
    EXPECT_EQ(read_file("spool/seq/s"), c.after);
  }
}

TEST_F(SequencerTest, ReadsOnlyFirst127CharactersOfFirstLine) {
  // 127 blanks push the digits past what is read: the line counts as 0.
  write_file("spool/seq/s", std::string(127, ' ') + "55\n");
  EXPECT_EQ(sequencer_nx("s"), 1);
  // One blank fewer lets just the first 5 in as character 127, so the draw gives 6 and not 56.
  write_file("spool/seq/s", std::string(126, ' ') + "55\n");
  EXPECT_EQ(sequencer_nx("s"), 6);
}

TEST_F(SequencerTest, CutsLongPathAt127Characters) {
  // The spool path is made 115 characters long; "/seq/" brings it to 120, which leaves room for 7
  // letters of the file name.
  std::string spool = path(std::string(120 - 5 - dir_.size() - 1, 'x'));
  ASSERT_EQ(spool.size() + 5, 120u);
  cf_set_spooldir(spool);
  make_dir(spool.substr(dir_.size() + 1) + "/seq");
  EXPECT_EQ(sequencer_nx("abcdefghijklmn"), 1);
  EXPECT_EQ(talvern_test::slurp(spool + "/seq/abcdefg"), "1\n");
}

TEST_F(SequencerTest, FailsWhenSeqDirectoryUnusable) {
  cf_set_spooldir(path("nospool"));
  EXPECT_EQ(sequencer_nx("seq.qm"), -1);
  EXPECT_FALSE(exists("nospool"));

  write_file("filespool/seq", "not a directory");
  cf_set_spooldir(path("filespool"));
  EXPECT_EQ(sequencer_nx("seq.qm"), -1);
}

TEST_F(SequencerTest, FailedWriteHandsOutNoNumberAndKeepsOldOne) {
  struct Case {
    const char* before;
    rlim_t limit;  // file size limit in bytes while drawing
    long next;     // drawn afterwards without the limit
  };
  const Case cases[] = {
      {"5\n", 0, 6},
      {"99\n", 1, 100},  // "100\n" gets only its first byte out
      {"", 1, 1},        // a new file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    write_file("spool/seq/s", c.before);
    // The limit is lowered in a child because an unprivileged process cannot raise a hard limit
    // again. SIGXFSZ is ignored there so that a write over the limit returns an error instead of
    // killing the child.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {c.limit, c.limit};
      // Status 2 tells a failed setup from 1, a number drawn in spite of the limit.
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(2);
      ::_exit(sequencer_nx("s") == -1 ? 0 : 1);
    }
    EXPECT_EQ(wait_child(pid, 30), 0);
    EXPECT_EQ(read_file("spool/seq/s"), c.before);
    EXPECT_EQ(sequencer_nx("s"), c.next);
  }
}

TEST_F(SequencerTest, ConcurrentProcessesNeverDrawTheSameNumber) {
  constexpr int k_children = 4, k_draws = 2000;
  // Nothing is ever written to the gate: its read returns 0 once the last write end is closed, so
  // each child closes its own copy and the parent's close releases them all.
  int fds[2], gate[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < k_children; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::close(gate[1]);
      char c;
      if (::read(gate[0], &c, 1) != 0) ::_exit(1);  // all start together
      for (int k = 0; k < k_draws; ++k) {
        long n = sequencer_nx("seq.qm");
        // A long is far below PIPE_BUF, so the children's writes do not mix. A failed draw sends
        // its -1 as well and spoils the comparison below.
        if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(fds[1]);
  ::close(gate[0]);
  ::close(gate[1]);
  // Read while the children run: their numbers may not fit the pipe.
  std::vector<long> got;
  long n;
  while (::read(fds[0], &n, sizeof n) == sizeof n) got.push_back(n);
  ::close(fds[0]);
  for (pid_t pid : pids) EXPECT_EQ(wait_child(pid, 60), 0);
  // Arrival order is arbitrary, but sorted, the 4 * 2000 draws must be exactly 1 to 8000; a
  // duplicate or a gap shows up as a difference.
  std::sort(got.begin(), got.end());
  std::vector<long> want(k_children * k_draws);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<long>(i) + 1;
  EXPECT_EQ(got, want);
  EXPECT_EQ(read_file("spool/seq/seq.qm"), std::to_string(want.size()) + "\n");
}

using SequencerDeathTest = SequencerTest;

TEST_F(SequencerDeathTest, SequencerEndsProgramWhenFileUnusable) {
  cf_set_spooldir(path("nospool"));
  EXPECT_EXIT(sequencer("seq.qm"), testing::ExitedWithCode(k_exit_unreadable), "");
  const std::string want = "can't access sequencer file " + path("nospool") +
                           "/seq/seq.qm  (errno=" + std::to_string(ENOENT) + ": " +
                           std::strerror(ENOENT) + ")\n";
  const std::string log = log_lines();
  // Guards the subtraction below. Only the end of the log is compared, as the line may begin with
  // other text.
  ASSERT_GE(log.size(), want.size()) << log;
  EXPECT_EQ(log.substr(log.size() - want.size()), want);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(SequencerDeathTest, SequencerEndsProgramWhenNumberCannotBeStored) {
  write_file("spool/seq/seq.qm", "5\n");
  // Runs in the child that EXPECT_EXIT forks, so the limit of 0 bytes does not reach the draw at
  // the end, which must still give 6.
  auto draw_on_full_disk = [] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {0, 0};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    sequencer("seq.qm");
  };
  EXPECT_EXIT(draw_on_full_disk(), testing::ExitedWithCode(k_exit_unreadable), "");
  EXPECT_EQ(read_file("spool/seq/seq.qm"), "5\n");
  EXPECT_EQ(sequencer("seq.qm"), 6);
}

}  // namespace
