#include "common/exit.h"

#include <cstdio>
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

}  // namespace
