#include "common/passwd.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/textfile.h"
#include "support/cut_while_read.h"
#include "support/test_env.h"

namespace {

using namespace talvern;
using talvern_test::CutWhileRead;

class PasswdTest : public talvern_test::TalvernTest {
 protected:
  void SetUp() override {
    TalvernTest::SetUp();
    std::string own = "address 3:100/1";  // makes 3 the default zone
    cf_do_line(own.data());
  }

  // The password found for `context` and `address`, or none.
  static std::optional<std::string> find(std::string_view context, std::string_view address) {
    Node n;
    if (asc_to_node(address, n, 0) != 0) return "bad address in test";
    const Passwd* e = passwd_lookup(context, n);
    return e ? std::optional<std::string>(e->passwd) : std::nullopt;
  }
};

TEST_F(PasswdTest, ParseLineSplitsFields) {
  struct Case {
    const char* line;
    bool entry;
    const char* context = "";
    const char* node = "";
    const char* passwd = "";
    std::optional<std::string> args = std::nullopt;
  };
  const Case cases[] = {
      {"qmz 2:240/5 secret", true, "qmz", "2:240/5.0", "secret"},
      {"qmz 2:240/5 secret ", true, "qmz", "2:240/5.0", "secret", ""},
      {"qmz 2:240/5 secret \t\r\n", true, "qmz", "2:240/5.0", "secret", ""},
      {"qmz\t2:240/5\tsecret\t  a  b\tc", true, "qmz", "2:240/5.0", "secret", "a  b\tc"},
      {"  QMZ   240/5.7   pw", true, "QMZ", "3:240/5.7", "pw"},
      {"uucp 2:240/5@fidonet pw x", true, "uucp", "2:240/5.0@fidonet", "pw", "x"},
      {"", false},
      {"qmz", false},
      {"qmz 2:240/5", false},
      {"qmz 2:240/5 \t ", false},
      {"qmz nonsense pw", false},  // could never match a lookup
      {"qmz 2:240/* pw", false},
      {"include", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    auto e = passwd_parse_line(line.data());
    ASSERT_EQ(e.has_value(), c.entry);
    if (!e) continue;
    EXPECT_EQ(e->context, c.context);
    EXPECT_EQ(node_to_asc(e->node, 1), c.node);
    EXPECT_EQ(e->passwd, c.passwd);
    EXPECT_EQ(e->args, c.args);
  }
}

TEST_F(PasswdTest, DebugLineNeverShowsPassword) {
  verbose = 15;
  std::string line = "qmz 2:240/5 s3cr3t more args";
  talvern_test::OutputCapture captured(stderr);
  ASSERT_TRUE(passwd_parse_line(line.data()).has_value());
  EXPECT_EQ(captured.finish(), "passwd: qmz 2:240/5.0\n");
}

TEST_F(PasswdTest, LookupMatchesContextExactlyAndNodeWithoutDomain) {
  write_file("passwd",
             "# passwords per node\n"
             "QMZ 2:240/6 upper\n"
             "qmz 2:240/5 first\n"
             "qmz 2:240/5 second\n"
             "qmz 2:240/7@fidonet dom\n"
             "qmz 240/8 zoneless\n"
             "qmz 2:240/9 pw#comment\n"
             "qmz 2:240/9.1 point   # point\n");
  ASSERT_EQ(passwd_do_file(path("passwd")), 0);
  struct Case {
    const char* context;
    const char* address;
    std::optional<std::string> passwd;
  };
  const Case cases[] = {
      {"qmz", "2:240/5", "first"},        {"qmz", "2:240/6", std::nullopt},
      {"QMZ", "2:240/6", "upper"},        {"Qmz", "2:240/6", std::nullopt},
      {"qmz", "2:240/7", "dom"},          {"qmz", "2:240/7@othernet", "dom"},
      {"qmz", "3:240/8", "zoneless"},     {"qmz", "2:240/8", std::nullopt},
      {"qmz", "2:240/9", "pw"},           {"qmz", "2:240/9.1", "point"},
      {"qmz", "2:240/9.2", std::nullopt}, {"uucp", "2:240/5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.context) + " " + c.address);
    EXPECT_EQ(find(c.context, c.address), c.passwd);
  }
}

// The file is read as the package's line reader reads it: pieces of at most
// 16383 characters, the text of a piece up to a NUL, one LF then one CR
// stripped, "#" cutting; fields are separated by blanks and tabs.
TEST_F(PasswdTest, FileLinesAreSplitAsTheLineReaderSplitsThem) {
  const std::string filler(k_line_max - 10, 'y');  // "qmz 1:1/8 " + filler fills a piece
  std::string file =
      "qmz 1:1/1 a\r\n"
      "qmz 1:1/2 b \r\n"
      "qmz 1:1/3 c\r\r\n"
      "qmz 1:1/4 d" +
      std::string(1, '\0') +
      " junk\n"
      "qmz 1:1/5 e\r" +
      std::string(1, '\0') +
      "x\n"
      "  \t qmz 1:1/6 f # comment\n"
      "\rqmz 1:1/7 g\n"  // a CR is no field separator
      " qmz 1:1/12 \r\n"
      "\n\r\n  # nothing\n"
      "qmz 1:1/8 " +
      filler +
      "qmz 1:1/9 h\n"
      "qmz 1:1/11\n"
      "qmz 1:1/10 last";
  write_file("passwd", file);
  ASSERT_EQ(passwd_do_file(path("passwd")), 0);
  struct Case {
    const char* address;
    std::optional<std::string> passwd;
    std::optional<std::string> args = std::nullopt;
  };
  const Case cases[] = {
      {"1:1/1", "a"},           {"1:1/2", "b", ""},
      {"1:1/3", "c\r"},  // only one CR is stripped
      {"1:1/4", "d"},           {"1:1/5", "e"},
      {"1:1/6", "f", ""},       {"1:1/7", std::nullopt},
      {"1:1/8", filler},        {"1:1/9", "h"},  // the rest of the long line is a line of its own
      {"1:1/10", "last"},       {"1:1/11", std::nullopt},
      {"1:1/12", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Node n;
    ASSERT_EQ(asc_to_node(c.address, n, 0), 0);
    const Passwd* e = passwd_lookup("qmz", n);
    ASSERT_EQ(e != nullptr, c.passwd.has_value());
    if (!e) continue;
    EXPECT_EQ(e->passwd, *c.passwd);
    EXPECT_EQ(e->args, c.args);
    EXPECT_EQ(passwd_lookup("qmz", n), e);  // the same entry, found again
  }
}

// A lookup compares what the addresses say, however they are written.
TEST_F(PasswdTest, LookupComparesAddressValuesNotTexts) {
  write_file("passwd",
             "qmz 2:0010/0003 zeros\n"
             "qmz 2:5/123 big\n"
             "qmz 7/8 zoneless\n"
             "qmz 2:240/0 nodezero\n"
             "qmz 2:9/9.12@net99 point\n"
             "qmz 4:44/44 same\n"
             "qmz 99999999999:1/1 overflow\n"
             "qmz 2:3/4.5 five\n");
  ASSERT_EQ(passwd_do_file(path("passwd")), 0);
  struct Case {
    const char* address;
    std::optional<std::string> passwd;
  };
  const Case cases[] = {
      {"2:10/3", "zeros"},      {"2:10/30", std::nullopt},  {"2:5/123", "big"},
      {"2:5/23", std::nullopt}, {"2:5/1123", std::nullopt}, {"3:7/8", "zoneless"},
      {"2:7/8", std::nullopt},  {"2:240/0", "nodezero"},    {"2:9/9.12", "point"},
      {"2:9/9", std::nullopt},  {"4:44/44", "same"},        {"2:3/4.5", "five"},
      {"2:3/4", std::nullopt},  {"1:1/1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(find("qmz", c.address), c.passwd);
  }

  // An address without zone keeps the default zone of the time it was read.
  std::string other = "address 5:1/1";
  cf_reset_state();
  cf_do_line(other.data());
  EXPECT_EQ(find("qmz", "3:7/8"), "zoneless");
  EXPECT_EQ(find("qmz", "5:7/8"), std::nullopt);
  Node n;
  ASSERT_EQ(asc_to_node("3:7/8", n, 0), 0);
  EXPECT_EQ(node_to_asc(passwd_lookup("qmz", n)->node, 1), "3:7/8.0");
}

// A lookup looks at the address field alone, whatever else a line holds,
// and a line that names the node elsewhere is no entry of it.
TEST_F(PasswdTest, LookupLooksAtTheAddressFieldOnly) {
  const std::string long_line = "qmz 1:1/9 " + std::string(k_line_max - 10, 'z');
  write_file("passwd",
             "qmz 2:7/6 pw2:7/5\n"     // the node in the password
             "qmz 2:7/4 pw # 2:7/5\n"  // in a comment
             "# qmz 2:7/5 commented\n"
             "qmz 2:7/5/1 twoslashes\n"  // no address
             "qmz 2:07/05 found\n"
             "qmz 2:7/5 later\n"
             "uucp 1/1 x/1\n"
             "qmz 2:8/0 host\n"
             "qmz 2:8/00.1 hostpoint\n" +
                 long_line +
                 "1:1/9 second\n"  // a piece that starts with an address
                 "qmz 1:1/10\n"
                 "qmz 1:1/10 pw10\n");
  ASSERT_EQ(passwd_do_file(path("passwd")), 0);
  // "context address" and the password found.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"qmz 2:7/5", "found"},
      {"qmz 2:7/6", "pw2:7/5"},
      {"qmz 2:7/4", "pw"},
      {"uucp 3:1/1", "x/1"},
      {"qmz 2:8/0", "host"},
      {"qmz 2:8/0.1", "hostpoint"},
      {"qmz 1:1/9", std::string(k_line_max - 10, 'z')},
      {"1:1/9 2:0/0", std::nullopt},
      {"qmz 1:1/10", "pw10"},
      {"qmz 2:7/50", std::nullopt},
      {"qmz 2:70/5", std::nullopt},
  };
  for (const auto& [query, passwd] : cases) {
    SCOPED_TRACE(query);
    const std::size_t blank = query.find(' ');
    EXPECT_EQ(find(query.substr(0, blank), query.substr(blank + 1)), passwd);
  }
}

// Only a line whose first word is "include" in any case includes a file,
// also where a long line is cut into pieces; words that merely begin with an
// "i" or hold "include" are entries like any other.
TEST_F(PasswdTest, IncludeLinesAreFoundWhereverTheyStand) {
  write_file("inc", "qmz 1:1/1 included\n");
  write_file("piece", "qmz 1:1/2 from-piece\n");
  write_file("wrong", "qmz 1:1/7 wrong\n");
  const std::string filler = "qmz 1:1/3 " + std::string(k_line_max - 10, 'i');
  write_file("passwd",
             "ifcico 1:1/4 iii\n"
             "includes 1:1/5 x\n"
             "xinclude " +
                 path("wrong") +
                 " y\n"
                 "# include " +
                 path("wrong") +
                 "\n"
                 "qmz 1:1/6 pw include " +
                 path("wrong") +
                 "\n"
                 "\rinclude " +
                 path("wrong") + " cr\n" +  // a CR is no separator
                 filler + "include " + path("piece") +
                 "\n"
                 " \tInClUdE\t" +
                 path("inc") +
                 " extra words\n"
                 "qmz 1:1/1 after\n");
  ASSERT_EQ(passwd_do_file(path("passwd")), 0);
  EXPECT_EQ(find("ifcico", "1:1/4"), "iii");
  EXPECT_EQ(find("includes", "1:1/5"), "x");
  EXPECT_EQ(find("qmz", "1:1/6"), "pw");
  EXPECT_EQ(find("qmz", "1:1/7"), std::nullopt);
  EXPECT_EQ(find("qmz", "1:1/3"), std::string(k_line_max - 10, 'i'));
  EXPECT_EQ(find("qmz", "1:1/2"), "from-piece");
  EXPECT_EQ(find("qmz", "1:1/1"), "included");
}

// At level 15 every entry is shown as it is read, included files in place.
TEST_F(PasswdTest, EntriesAreShownWhileReading) {
  write_file("inc", "qmz 1:1/2 two\nqmz bad pw\n");
  write_file("passwd", "qmz 1:1/1 one\ninclude " + path("inc") + "\nuucp 1:1/3 three x\n");
  const std::string expected = "Reading passwd file " + path("passwd") +
                               "\npasswd: qmz 1:1/1.0\nReading passwd file " + path("inc") +
                               "\npasswd: qmz 1:1/2.0\npasswd: uucp 1:1/3.0\n";
  for (int level : {14, 15}) {
    SCOPED_TRACE(level);
    passwd_reset_state();
    verbose = level;
    talvern_test::OutputCapture captured(stderr);
    ASSERT_EQ(passwd_do_file(path("passwd")), 0);
    const std::string err = captured.finish();
    if (level == 15) {
      EXPECT_EQ(err, expected);
    } else {
      EXPECT_EQ(err, "Reading passwd file " + path("passwd") + "\nReading passwd file " +
                         path("inc") + "\n");
    }
    EXPECT_EQ(find("uucp", "1:1/3"), "three");
  }
}

TEST_F(PasswdTest, IncludedEntriesTakeThePlaceOfTheIncludeLine) {
  write_file("inc/one",
             "qmz 1:1/1 inc\n"
             "qmz 1:1/2 inc2\n"
             "qmz 1:1/3 inc3\n");
  write_file("inc/two", "qmz 1:1/4 two\n");
  write_file("passwd",
             "qmz 1:1/1 before\n"
             "include " +
                 path("inc/one") +
                 "\n"
                 "qmz 1:1/2 after\n"
                 "qmz 1:1/3 after3\n"
                 "INCLUDE " +
                 path("inc/missing") +
                 "\n"
                 "Include " +
                 path("inc/two") +
                 "\n"
                 "include\n"
                 "qmz 1:1/5 last\n");
  ASSERT_EQ(passwd_do_file(path("passwd")), 0);
  EXPECT_EQ(find("qmz", "1:1/1"), "before");
  EXPECT_EQ(find("qmz", "1:1/2"), "inc2");
  EXPECT_EQ(find("qmz", "1:1/3"), "inc3");
  EXPECT_EQ(find("qmz", "1:1/4"), "two");
  EXPECT_EQ(find("qmz", "1:1/5"), "last");
}

// Includes are bounded in depth, in loops and in files per read: what goes
// beyond is skipped with a debug line and the rest of the file is read.
TEST_F(PasswdTest, IncludesAreBoundedInTotalWork) {
  std::string wide;
  for (int i = 0; i < k_max_include_files + 10; ++i) wide += "include " + path("leaf") + "\n";
  write_file("leaf", "qmz 1:1/2 leaf\n");
  for (int i = 0; i <= k_max_include_depth + 1; ++i) {
    write_file("chain" + std::to_string(i),
               "include " + path("chain" + std::to_string(i + 1)) + "\n");
  }
  struct Case {
    std::string main;
    int reads;
    std::string skipped;  // the debug line's end
  };
  const Case cases[] = {
      // Two includes of itself once took 2^17-1 reads and about a minute.
      {"include " + path("main") + "\ninclude " + path("main") + "\n", 3, "main: include loop"},
      {"include " + path("other") + "\n", 3, "./main: include loop"},
      {"include " + path("chain0") + "\n", 1 + k_max_include_depth,
       "chain16: include nested more than 16 levels deep"},
      {wide, k_max_include_files, "leaf: include beyond 256 files in one read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skipped);
    passwd_reset_state();
    write_file("main", c.main + "qmz 1:1/1 last\n");
    write_file("other", "include ./main\n");
    verbose = 14;
    talvern_test::OutputCapture captured(stderr);
    EXPECT_EQ(passwd_do_file(path("main")), 0);
    const std::string err = captured.finish();
    verbose = 0;
    int reads = 0;
    for (std::size_t at = 0; (at = err.find("Reading passwd file ", at)) != std::string::npos; ++at)
      ++reads;
    EXPECT_EQ(reads, c.reads);
    EXPECT_NE(err.find("Skipping passwd file " + (c.skipped[0] == '.' ? "" : dir_ + "/") +
                       c.skipped + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(find("qmz", "1:1/1"), "last");
  }
}

// A file that is there but cannot be read is told from a missing one.
TEST_F(PasswdTest, DoFileTellsMissingFromUnreadable) {
  write_file("passwd", "qmz 1:1/1 pw\n");
  make_dir("dir");
  struct Case {
    std::string name;
    int err;
  };
  const Case cases[] = {
      {path("missing"), ENOENT},
      {path("dir"), EISDIR},
      {path("passwd/x"), ENOTDIR},  // a file where a directory belongs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(passwd_do_file(c.name), -1);
    EXPECT_EQ(errno, c.err);
  }
  // An unreadable include is skipped; the including file is read.
  write_file("main", "include " + path("dir") + "\nqmz 1:1/3 main\n");
  EXPECT_EQ(passwd_do_file(path("main")), 0);
  EXPECT_EQ(find("qmz", "1:1/3"), "main");
  EXPECT_EQ(log_lines(), "");
}

// A run that names its lookups before it reads finds what any lookup finds,
// and keeps nothing else: in files of one chunk and of many, with includes,
// zones, pieces of long lines and entries without a password.
TEST_F(PasswdTest, NamedLookupsFindWhatLookupsFind) {
  std::string large;  // several chunks; the entries asked for far apart
  for (int i = 0; i < 40000; ++i) {
    large += "qmz 3:" + std::to_string(i / 1000 + 1) + "/" + std::to_string(i % 1000 + 1) + " pw" +
             std::to_string(i) + "\n";
    if (i == 20000) large += "include " + path("inc") + "\nqmz 9:9/9\n";
  }
  large += "qmz 2:2/3 secret\nqmz 2:2/3 later\nuucp 2:2/3 other\n";
  struct Case {
    std::string main, inc;
    std::vector<std::pair<std::string, std::string>> lookups;  // context, address
  };
  const std::string filler(k_line_max - 10, 'y');
  const Case cases[] = {
      {"QMZ 2:240/6 upper\nqmz 2:240/5 first\nqmz 2:240/5 second\nqmz 240/8 zoneless\n"
       "qmz 2:240/9.1 point   # point\nqmz 2:0010/0003 zeros\n",
       "",
       {{"qmz", "2:240/5"},
        {"QMZ", "2:240/6"},
        {"qmz", "2:240/6"},
        {"qmz", "3:240/8"},
        {"qmz", "2:240/8"},
        {"qmz", "2:240/9.1"},
        {"qmz", "2:10/3"},
        {"qmz", "2:10/30"}}},
      {"qmz 1:1/8 " + filler + "qmz 1:1/9 h\nqmz 1:1/11\nqmz 1:1/10 last",
       "",
       {{"qmz", "1:1/8"}, {"qmz", "1:1/9"}, {"qmz", "1:1/10"}, {"qmz", "1:1/11"}}},
      {large,
       "qmz 3:21/2 included\nqmz 9:9/9 nine\n",
       {{"qmz", "3:1/1"},
        {"qmz", "3:20/1000"},
        {"qmz", "3:21/2"},
        {"qmz", "9:9/9"},
        {"qmz", "3:40/1000"},
        {"qmz", "2:2/3"},
        {"uucp", "2:2/3"},
        {"qmz", "2:2/4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main.substr(0, 40));
    write_file("passwd", c.main);
    write_file("inc", c.inc);
    std::vector<std::optional<std::string>> every, named;
    passwd_reset_state();
    ASSERT_EQ(passwd_do_file(path("passwd")), 0);
    for (const auto& [context, address] : c.lookups) every.push_back(find(context, address));
    passwd_reset_state();
    for (const auto& [context, address] : c.lookups) {
      Node n;
      ASSERT_EQ(asc_to_node(address, n, 0), 0);
      passwd_want(context, n);
    }
    ASSERT_EQ(passwd_do_file(path("passwd")), 0);
    for (const auto& [context, address] : c.lookups) named.push_back(find(context, address));
    EXPECT_EQ(named, every);
    EXPECT_EQ(find("qmz", "4:4/4"), std::nullopt);  // not named
  }
  EXPECT_EQ(find("qmz", "2:2/3"), "secret");
}

// A password file that another process cuts while it is read fails the
// read, with nothing of it kept; an included one is skipped as a whole.
TEST_F(PasswdTest, FileCutWhileReadIsAFailedRead) {
  std::string large;
  for (int i = 0; large.size() < 3 * k_read_chunk; ++i)
    large += "qmz 3:1/" + std::to_string(i + 1) + " pw\n";
  write_file("passwd", large + "qmz 2:2/3 secret\n");
  Node first, last;
  ASSERT_EQ(asc_to_node("3:1/1", first, 0), 0);
  ASSERT_EQ(asc_to_node("2:2/3", last, 0), 0);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "any");
    passwd_reset_state();
    if (named) {
      passwd_want("qmz", first);  // found before the cut
      passwd_want("qmz", last);
    }
    CutWhileRead cut(path("passwd"), 100, 1);
    errno = 0;
    EXPECT_EQ(passwd_do_file(path("passwd")), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(find("qmz", "3:1/1"), std::nullopt);
    EXPECT_EQ(find("qmz", "2:2/3"), std::nullopt);
    write_file("passwd", large + "qmz 2:2/3 secret\n");
  }

  write_file("inc", large + "qmz 2:2/3 included\n");
  write_file("main", "qmz 3:1/1 main\ninclude " + path("inc") + "\nqmz 2:2/3 main\n");
  passwd_reset_state();
  CutWhileRead cut(path("inc"), 100, 2);  // the main file's chunk is the first
  EXPECT_EQ(passwd_do_file(path("main")), 0);
  EXPECT_EQ(find("qmz", "3:1/1"), "main");
  EXPECT_EQ(find("qmz", "3:1/2"), std::nullopt);
  EXPECT_EQ(find("qmz", "2:2/3"), "main");
}

TEST_F(PasswdTest, InitReadsConfiguredFile) {
  cf_set_libdir(path("lib"));
  EXPECT_EQ(passwd_init(), -1);
  EXPECT_EQ(find("qmz", "2:240/5"), std::nullopt);

  write_file("lib/passwd", "qmz 2:240/5 libpw\n");
  EXPECT_EQ(passwd_init(), 0);
  EXPECT_EQ(find("qmz", "2:240/5"), "libpw");
  EXPECT_EQ(log_lines(), "");

  passwd_reset_state();
  EXPECT_EQ(find("qmz", "2:240/5"), std::nullopt);
}

}  // namespace
