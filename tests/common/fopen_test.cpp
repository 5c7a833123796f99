/*
 * Checks the stream openers: %L and %S in a name stand for the library and spool directories,
 * libfopen and spoolfopen put their directory in front, and the streams come back close-on-exec.
 * SetUp points both directories into the test's own directory. A failed xfopen or spoolfopen ends
 * the process, so those cases run as death tests, and the parent then reads the log file that the
 * child wrote.
 */
#include "common/fopen.h"
#include "common/exit.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/config.h"
#include "support/test_env.h"

namespace {

using namespace talvern;

class FopenTest : public talvern_test::TalvernTest {
 protected:
  void SetUp() override {
    TalvernTest::SetUp();
    cf_initialize();
    cf_set_libdir(path("lib"));
    cf_set_spooldir(path("spool"));
  }
  // First line of an open stream, which is then closed.
  static std::string first_line(std::FILE* fp) {
    char buf[128] = {};
    // After a read error the contents of buf are indeterminate, so it is made an empty string
    // again.
    if (!std::fgets(buf, sizeof buf, fp)) buf[0] = '\0';
    std::fclose(fp);
    return buf;
  }
  static bool close_on_exec(std::FILE* fp) {
    return (::fcntl(::fileno(fp), F_GETFD) & FD_CLOEXEC) != 0;
  }
};

using FopenDeathTest = FopenTest;

TEST_F(FopenTest, OpensNamesWithDirectoryEscapes) {
  write_file("lib/hosts", "from lib\n");
  write_file("spool/seq/qm", "from spool\n");
  write_file("plain", "plain\n");
  struct Case {
    // Lambdas without captures convert to a plain function pointer, which gives openers with
    // different parameters one signature for the table.
    std::FILE* (*open)(std::string_view);
    std::string_view name, line;
  };
  const Case cases[] = {
      {[](std::string_view n) { return fopen_expand_name(n, "r"); }, "%L/hosts", "from lib\n"},
      {[](std::string_view n) { return fopen_expand_name(n, "r"); }, "plain", "plain\n"},
      {[](std::string_view n) { return xfopen(n, "r"); }, "%S/seq/qm", "from spool\n"},
      {[](std::string_view n) { return libfopen(n, "r"); }, "hosts", "from lib\n"},
      {[](std::string_view n) { return spoolfopen(n, "r"); }, "seq/qm", "from spool\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* fp = c.open(c.name);
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(close_on_exec(fp));
    EXPECT_EQ(first_line(fp), c.line);
  }
  EXPECT_EQ(log_lines(), "");
}

TEST_F(FopenTest, WriteModesAreCloseOnExecToo) {
  // The escape is replaced as bare text and needs no slash after it: "%L-file" becomes the path of
  // "lib" plus "-file", a sibling of the library directory.
  std::FILE* fp = xfopen("%L-file", "w");
  ASSERT_NE(fp, nullptr);
  EXPECT_TRUE(close_on_exec(fp));
  ASSERT_GE(std::fputs("x", fp), 0);
  ASSERT_EQ(std::fclose(fp), 0);
  EXPECT_EQ(read_file("lib-file"), "x");
}

TEST_F(FopenTest, FailuresAndNoName) {
  errno = 0;
  EXPECT_EQ(fopen_expand_name("%L/missing", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // No name at all is not a failure to open: even xfopen returns null here, without a log line and
  // without ending the process.
  EXPECT_EQ(fopen_expand_name(std::nullopt, "r"), nullptr);
  EXPECT_EQ(xfopen(std::nullopt, "r"), nullptr);
  EXPECT_EQ(log_lines(), "");
}

TEST_F(FopenDeathTest, XfopenFailureLogsTheNameAsGivenAndEndsWith72) {
  struct Case {
    std::FILE* (*open)();
    std::string_view line;
  };
  const Case cases[] = {
      {[] { return xfopen("%L/missing", "r"); },
       "TALVERN ERROR: can't open %L/missing  (errno=2: No such file or directory)\n"},
      {[] { return spoolfopen("none", "r"); },
       "spool/none  (errno=2: No such file or directory)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Emptied so that the log holds only what this case's child adds.
    write_file("log", "");
    EXPECT_EXIT(c.open(), testing::ExitedWithCode(k_exit_unreadable), "");
    const std::string log = log_lines();
    ASSERT_GE(log.size(), c.line.size());
    // Compares the end of the log, since the line of the second case has the test directory's path
    // in front of "spool/none".
    EXPECT_EQ(log.substr(log.size() - c.line.size()), c.line);
  }
}

TEST_F(FopenTest, BuiltPathsAreCutAt127) {
  // The library directory plus "/hosts" is cut after "/ho".
  const std::string lib = dir_ + "/" + std::string(124 - dir_.size() - 1, 'a');
  // 124 characters plus the three of "/ho" make 127, the longest path that is built.
  ASSERT_EQ(lib.size(), 124u);
  cf_set_libdir(lib);
  // write_file() takes names relative to dir_, so the directory and the slash after it are taken
  // off again.
  write_file(lib.substr(dir_.size() + 1) + "/ho", "cut\n");
  EXPECT_EQ(first_line(libfopen("hosts", "r")), "cut\n");
  std::FILE* fp = fopen_expand_name("%L/hosts", "r");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(first_line(fp), "cut\n");
}

}  // namespace
