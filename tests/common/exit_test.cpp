#include "common/exit.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "support/test_env.h"

namespace {

using namespace talvern;

class ExitDeathTest : public talvern_test::TalvernTest {};

// Each handler appends its name and the code it got to "calls" in the
// scratch directory (the working directory).
void note(const char* who, int code) {
  if (std::FILE* f = std::fopen("calls", "a")) {
    std::fprintf(f, "%s %d\n", who, code);
    std::fclose(f);
  }
}
void first(int code) { note("first", code); }
void second(int code) { note("second", code); }
void exits_again(int code) {
  note("again", code);
  talvern_exit(9);
}

TEST_F(ExitDeathTest, HandlersRunInRegistrationOrder) {
  EXPECT_EXIT(
      {
        exit_handler(first);
        exit_handler(second);
        talvern_exit(5);
      },
      testing::ExitedWithCode(5), "");
  EXPECT_EQ(read_file("calls"), "first 5\nsecond 5\n");
}

TEST_F(ExitDeathTest, WithoutHandlersJustExits) {
  EXPECT_EXIT(talvern_exit(72), testing::ExitedWithCode(72), "");
  EXPECT_FALSE(exists("calls"));
}

TEST_F(ExitDeathTest, HandlerThatExitsDoesNotRunItselfAgain) {
  EXPECT_EXIT(
      {
        exit_handler(first);
        exit_handler(exits_again);
        exit_handler(second);
        talvern_exit(2);
      },
      testing::ExitedWithCode(9), "");
  EXPECT_EQ(read_file("calls"), "first 2\nagain 2\nsecond 9\n");
}

// The manual page's table of exit statuses and the program's names for them
// are one list: a status added to one and not the other fails here.
TEST(ExitStatusTest, ManualPageListsExactlyTheNamedStatuses) {
  std::ifstream page(TALVERN_SOURCE_DIR "/man/qmzbatch.1");
  ASSERT_TRUE(page) << "man/qmzbatch.1";
  std::set<int> listed;
  bool in_table = false;
  for (std::string line; std::getline(page, line);) {
    if (line == ".SH \"EXIT STATUS\"") in_table = true;
    if (!in_table) continue;
    if (line == ".TE") break;
    // A row starts with its code and a tab.
    const std::size_t tab = line.find('\t');
    if (tab == 0 || tab == std::string::npos) continue;
    if (line.find_first_not_of("0123456789") != tab) continue;
    listed.insert(std::atoi(line.c_str()));
  }
  const std::set<int> named = {k_exit_ok,      k_exit_no_setting, k_exit_busy,      k_exit_usage,
                               k_exit_no_zone, k_exit_failed,     k_exit_unreadable};
  EXPECT_EQ(listed, named);
}

}  // namespace
