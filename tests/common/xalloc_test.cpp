#include "common/xalloc.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/exit.h"
#include "support/test_env.h"

#if defined(__SANITIZE_ADDRESS__)
// Let an impossible allocation fail as it does without the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using namespace talvern;

class XallocTest : public talvern_test::TalvernTest {};
using XallocDeathTest = XallocTest;

void note_exit(int code) {
  if (std::FILE* f = std::fopen("handler", "w")) {
    std::fprintf(f, "%d", code);
    std::fclose(f);
  }
}

// Larger than any object may be (pointer differences would overflow), on
// 32-bit targets too: every allocator must refuse it.
volatile std::size_t huge = static_cast<std::size_t>(PTRDIFF_MAX) + 1;

TEST_F(XallocTest, StrsaveCopies) {
  EXPECT_EQ(strsave(nullptr), nullptr);
  EXPECT_EQ(strsaveline(nullptr), nullptr);
  const char* src = "line\r\n";
  char* a = strsave(src);
  char* b = strsaveline(src);
  EXPECT_NE(a, src);
  EXPECT_STREQ(a, "line\r\n");
  EXPECT_STREQ(b, "line");
  xfree(a);
  xfree(b);
  xfree(nullptr);

  auto* p = static_cast<char*>(xmalloc(0));
  ASSERT_NE(p, nullptr);
  p = static_cast<char*>(xrealloc(p, 4));
  std::memcpy(p, "abc", 4);
  p = static_cast<char*>(xrealloc(p, 4096));
  EXPECT_STREQ(p, "abc");
  xfree(p);
}

TEST_F(XallocDeathTest, ExhaustedMemoryEndsWith71) {
  EXPECT_EXIT(
      {
        exit_handler(note_exit);
        xmalloc(huge);
      },
      testing::ExitedWithCode(k_exit_failed), "Memory exhausted\\.$");
  EXPECT_EQ(read_file("handler"), "71");
  void* p = xmalloc(8);
  EXPECT_EXIT(xrealloc(p, huge), testing::ExitedWithCode(k_exit_failed), "Memory exhausted\\.$");
  xfree(p);
}

TEST_F(XallocDeathTest, NewHandlerEndsLikeXmalloc) {
  EXPECT_EXIT(
      {
        xalloc_install_new_handler();
        exit_handler(note_exit);
        // What operator new calls when the allocator fails.
        std::new_handler h = std::get_new_handler();
        if (h) h();
      },
      testing::ExitedWithCode(k_exit_failed), "Memory exhausted\\.$");
  EXPECT_EQ(read_file("handler"), "71");
}

}  // namespace
