/*
 * Holds the version functions to the build's own macros, and checks that the newest Debian
 * changelog entry and both manual pages carry that same version, so raising one of them alone
 * fails here. The last two tests pin how a value is cut out of a "keyword: value" string and how
 * far into it version_local looks. The changelog comes from the source tree, the pages from the
 * binary tree.
 */
#include "common/version.h"

#include <string>

#include "support/test_env.h"

namespace {

using namespace talvern;

class VersionTest : public talvern_test::TalvernTest {};

TEST_F(VersionTest, PackageVersion) {
  EXPECT_EQ(version_global(), TALVERN_PROJECT_VERSION);
  EXPECT_EQ(version_global(), TALVERN_PROJECT_VERSION);
  EXPECT_EQ(version_major(), TALVERN_PROJECT_VERSION_MAJOR);
  EXPECT_EQ(version_minor(), TALVERN_PROJECT_VERSION_MINOR);
}

// The Debian package's newest entry is of the version project() names:
// "talvern (VERSION[-REVISION]) DISTRIBUTION; urgency=...".
TEST_F(VersionTest, DebianChangelogNamesTheProjectVersion) {
  const std::string changelog = talvern_test::slurp(TALVERN_SOURCE_DIR "/debian/changelog");
  const std::string first = changelog.substr(0, changelog.find('\n'));
  ASSERT_TRUE(first.starts_with("talvern (")) << first;
  const std::size_t close = first.find(')');
  ASSERT_NE(close, std::string::npos) << first;
  std::string version = first.substr(9, close - 9);
  // Takes "1:2.3-4" to "2.3-4"; without a colon find gives npos, and npos + 1 wraps to 0, so the
  // whole string stays.
  version = version.substr(version.find(':') + 1);  // an epoch
  version = version.substr(0, version.rfind('-'));  // a Debian revision
  EXPECT_EQ(version, TALVERN_PROJECT_VERSION) << first;
}

TEST_F(VersionTest, ManualPagesNameTheProjectVersion) {
  for (const char* page : {"qmzbatch.1", "config.qmz.5"}) {
    SCOPED_TRACE(page);
    const std::string text = talvern_test::slurp(std::string(TALVERN_BINARY_DIR "/man/") + page);
    const std::string th = text.substr(0, text.find("\n", text.find(".TH ")));
    EXPECT_NE(th.find(" \"talvern " TALVERN_PROJECT_VERSION "\" "), std::string::npos) << th;
  }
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
  // With ": " after the pad the value starts at the 127th character, so its "1" is the last in
  // reach; after 127 letters the colon itself falls outside.
  const std::string pad(124, 'x');
  EXPECT_EQ(version_local(pad + ": 12345 $"), "1");
  EXPECT_EQ(version_local(std::string(127, 'x') + ": 4.7 $"), "");
  EXPECT_EQ(get_keyword_arg(pad + ": 12345 $"), "12345");
}

}  // namespace
