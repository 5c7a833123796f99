#include "common/version.h"

#include <string>

#include "support/test_env.h"

namespace {

using namespace talvern;

class VersionTest : public talvern_test::TalvernTest {};

TEST_F(VersionTest, PackageVersion) {
  EXPECT_EQ(version_global(), "4.2.9");
  EXPECT_EQ(version_global(), "4.2.9");
  EXPECT_EQ(version_major(), 4);
  EXPECT_EQ(version_minor(), 2);
}

TEST_F(VersionTest, KeywordValue) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"$Revision: 4.7 $", "4.7"},
      {"REVISION: 4.2 ", "4.2"},
      {"$Revision:4.7$", "4.7$"},
      {"a: b: c", "b:"},  // the first colon counts
      {"$Revision:    1.12", "1.12"},
      {"$Revision:\t4.7 $", "\t4.7"},  // tabs are no separators
      {"$Revision: $", "$"},           // the value runs to the next space
      {"$Revision:", ""},
      {"no colon here", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(get_keyword_arg(c.in), c.out);
    EXPECT_EQ(version_local(c.in), c.out);
  }
}

TEST_F(VersionTest, ModuleVersionLooksAtFirst127Characters) {
  const std::string pad(124, 'x');
  EXPECT_EQ(version_local(pad + ": 12345 $"), "1");
  EXPECT_EQ(version_local(std::string(127, 'x') + ": 4.7 $"), "");
  EXPECT_EQ(get_keyword_arg(pad + ": 12345 $"), "12345");
}

}  // namespace
