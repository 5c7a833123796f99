/*
 * Pins down what log() and debug() write and where: stamped lines in the log, unstamped echoes
 * when verbose is set, and the errno text for formats that begin with a dollar sign. SetUp fixes
 * the clock and the time zone, so stamps can be compared exactly; read_file("log") shows them,
 * while log_lines() gives the lines without them. The tests steer the code through process-wide
 * state such as verbose, no_debug and LOGFILE, and catch the standard streams with OutputCapture
 * until finish().
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/config.h"
#include "support/test_env.h"

namespace {

using namespace talvern;
using talvern_test::OutputCapture;

class LogTest : public talvern_test::TalvernTest {
 protected:
  void SetUp() override {
    TalvernTest::SetUp();
    // Copied into a string, because the setenv() that follows may invalidate the pointer from
    // getenv().
    old_tz_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so month 11 is December and the stamp reads
    // "Dec 04 09:05:00".
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 4;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    log_set_clock(::timegm(&tm));
    log_program("qmzbatch");
    cf_initialize();  // as a program does: the log then names its file from the settings
  }
  void TearDown() override {
    ::unsetenv("LOGFILE");
    ::setenv("TZ", old_tz_.c_str(), 1);
    ::tzset();
    TalvernTest::TearDown();
  }
  std::string old_tz_;
};

TEST_F(LogTest, WritesStampedLinesQuietly) {
  OutputCapture err(stderr);
  log("job %s queued", "q1");
  log("second");
  debug(1, "not shown at verbose 0");
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(read_file("log"),
            "Dec 04 09:05:00 qmzbatch job q1 queued\nDec 04 09:05:00 qmzbatch second\n");
}

TEST_F(LogTest, DollarAppendsErrnoAsAtTheCall) {
  errno = ENOENT;
  log("$can't open %s", "x");
  EXPECT_EQ(errno, ENOENT);  // logging leaves it for the caller
  errno = 0;
  log("$no error");
  // The sign has a meaning only as the first character of the format; here it is ordinary text.
  log("plain $ inside");
  EXPECT_EQ(log_lines(),
            "qmzbatch can't open x  (errno=2: No such file or directory)\n"
            "qmzbatch no error  (errno=0: unknown error)\n"
            "qmzbatch plain $ inside\n");
}

TEST_F(LogTest, VerboseEchoesWithoutStampAndFiltersDebugLevels) {
  verbose = 1;
  OutputCapture err(stderr);
  // The comma expression sets errno while the arguments are evaluated, before log() is entered, so
  // the line must show both EACCES and the 7.
  log("$failed %d", (errno = EACCES, 7));
  debug(1, "level %d", 1);
  debug(2, "level 2");
  // A debug line appears when its level is at most verbose: with verbose 1, level 1 passes and
  // level 2 does not. Debug text goes to stderr but not into the log file.
  EXPECT_EQ(err.finish(), "qmzbatch failed 7  (errno=13: Permission denied)\nlevel 1\n");
  EXPECT_EQ(read_file("log"), "Dec 04 09:05:00 qmzbatch failed 7  (errno=13: Permission denied)\n");
}

// Callers log and debug between a failing call and their use of errno.
TEST_F(LogTest, DebugLeavesErrnoAsItFoundIt) {
  OutputCapture err(stderr);
  for (const int v : {0, 1}) {  // line filtered out, then written
    SCOPED_TRACE(v);
    verbose = v;
    errno = EACCES;
    debug(1, "level %d", 1);
    EXPECT_EQ(errno, EACCES);
  }
  no_debug = 1;  // replaced by its notice
  errno = ENOSPC;
  debug(1, "hidden");
  EXPECT_EQ(errno, ENOSPC);
  no_debug = 0;
  // Proves that the pass with verbose 1 really wrote its line, so errno was also kept across
  // actual output.
  EXPECT_NE(err.finish().find("level 1\n"), std::string::npos);
}

TEST_F(LogTest, LogfileChoosesTheStream) {
  ::setenv("LOGFILE", "stderr", 1);
  log_program("prog");
  verbose = 1;
  OutputCapture err(stderr);
  log("twice");
  debug(1, "dbg");
  // Log and echo share stderr here, so the line comes twice: first stamped as the log entry, then
  // unstamped as the echo.
  EXPECT_EQ(err.finish(), "Dec 04 09:05:00 prog twice\nprog twice\ndbg\n");

  ::setenv("LOGFILE", "stdout", 1);
  log_program("prog");
  OutputCapture out(stdout);
  OutputCapture err2(stderr);
  log("once");
  debug(1, "dbg");
  const std::string err_text = err2.finish();
  // With the log on stdout, the echo and the debug line follow it there, and stderr stays empty.
  EXPECT_EQ(out.finish(), "Dec 04 09:05:00 prog once\nprog once\ndbg\n");
  EXPECT_EQ(err_text, "");
  EXPECT_EQ(read_file("log"), "");
}

// A program names its log first and reads its configuration after: the
// escape stands for the log directory in force at the first line.
TEST_F(LogTest, FileNamesMayBeginWithEscape) {
  make_dir("logs");
  ::setenv("LOGFILE", "%G/other", 1);
  log_program("prog");
  cf_set_logdir(path("logs"));
  log("there");
  EXPECT_EQ(read_file("logs/other"), "Dec 04 09:05:00 prog there\n");
}

TEST_F(LogTest, DefaultFileIsFixedAtFirstUse) {
  // Drops the program name and clock given in SetUp, which is why the lines below carry the
  // default name TALVERN. Time 0 is a valid setting and prints as Jan 01 00:00:00 in UTC.
  log_reset_state();
  log_set_clock(0);
  make_dir("a");
  make_dir("b");
  cf_set_logdir(path("a"));
  // This first line settles the file as a/log; the change of directory after it has no effect on
  // later lines.
  log("one");
  cf_set_logdir(path("b"));
  log("two");
  EXPECT_EQ(read_file("a/log"), "Jan 01 00:00:00 TALVERN one\nJan 01 00:00:00 TALVERN two\n");
  EXPECT_FALSE(exists("b/log"));
}

TEST_F(LogTest, UnopenableFileFallsBackToStderr) {
  log_file(path("missing/log"));
  OutputCapture err(stderr);
  log("lost %d", 1);
  // The failed open has lowered verbose from 0 to -1, so this line is dropped.
  debug(1, "silent");
  log("lost %d", 2);
  const std::string open_fail = "log(): can't open log file " + path("missing/log") + "\n";
  // Opening is tried again for each log line, so the complaint stands before both of them.
  EXPECT_EQ(err.finish(), open_fail + "qmzbatch lost 1\n" + open_fail + "qmzbatch lost 2\n");
  EXPECT_EQ(verbose, -1);

  verbose = 3;  // an explicit verbosity is kept
  OutputCapture err2(stderr);
  log("kept");
  EXPECT_EQ(err2.finish(), open_fail + "qmzbatch kept\n");
  EXPECT_EQ(verbose, 3);
}

TEST_F(LogTest, NoDebugReplacesEveryDebugLine) {
  verbose = 9;
  no_debug = 1;
  OutputCapture err(stderr);
  debug(3, "secret %s", "value");
  debug(9, "secret");
  debug(10, "above the level");
  log("still echoed");
  const std::string notice = "debug called for uid=" + std::to_string(::getuid()) +
                             " euid=" + std::to_string(::geteuid()) + ", output disabled\n";
  // Two notices for three calls: levels 3 and 9 are within verbose 9, while level 10 is filtered
  // out before the notice. Lines from log() are not affected by no_debug.
  EXPECT_EQ(err.finish(), notice + notice + "qmzbatch still echoed\n");
}

TEST_F(LogTest, ProgramNameIsCut) {
  log_program(std::string(200, 'p'));
  log("x");
  EXPECT_EQ(log_lines(), std::string(127, 'p') + " x\n");
}

TEST_F(LogTest, Strerror) {
  struct Case {
    int n;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory"},
      {0, "unknown error"},
      {-1, "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // Qualified because the C library has a strerror() with the same parameter, which an
    // unqualified call could find as well.
    EXPECT_EQ(talvern::strerror(c.n), c.text);
  }
  // A number the C library does not know: its bare table has no text for
  // it; the POSIX fallback gets the library's own words.
  const std::string unknown = talvern::strerror(100000);
#if TALVERN_HAVE_STRERRORDESC_NP
  EXPECT_EQ(unknown, "unknown error");
#else
  // The wording differs between C libraries, so it is enough that there is some text.
  EXPECT_NE(unknown, "");
#endif
}

}  // namespace
