/*
 * Checks the configuration reader and its queries: tests write small files, have
 * cf_read_config_file or cf_do_line turn them into settings, and compare the answers, the log and
 * the error output with expected text. The settings are global; the fixture initializes them for
 * each test, and tests that need a second, independent configuration call cf_reset_state in
 * between. List queries such as cf_get_string, cf_addr_trav and cf_zones_trav take a flag that
 * starts a walk when true and continues it when false. Calls that end the process run in the child
 * process of a death test, and the log file they leave is read afterwards.
 */
#include "common/config.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exit.h"
#include "common/log.h"
#include "common/node.h"
#include "common/textfile.h"
#include "common/xstrtok.h"
#include "support/cut_while_read.h"
#include "support/test_env.h"

namespace {

using namespace talvern;

// The brackets keep an empty value, "[]", apart from a missing one, "null", and make blanks at the
// ends visible.
std::string show(std::optional<std::string_view> v) {
  if (!v) return "null";
  std::string s = "[";
  s += *v;
  s += ']';
  return s;
}

// Nodes come out with their point even when it is zero, so 2:240/5 is compared as 2:240/5.0.
std::string text(const Node& n) { return node_to_asc(n, 1); }

class ConfigTest : public talvern_test::TalvernTest {
 protected:
  // The order counts: cf_initialize sets libdir itself, from the environment or a default, so the
  // test directory is set after it. From then on %L in a file name leads to the files a test
  // writes.
  void SetUp() override {
    TalvernTest::SetUp();
    cf_initialize();
    cf_set_libdir(dir_);
  }
  // Writes `content` to "config" and reads it.
  void read_config(std::string_view content) {
    // The file is replaced, but its settings are added to those read before; a clean start needs
    // cf_reset_state.
    write_file("config", content);
    cf_read_config_file("config");
  }
  // With first false the search goes on from a cursor shared by all keys, so the result depends on
  // the queries made before.
  std::string value(std::string_view key, bool first = true) {
    return show(cf_get_string(key, first));
  }
  // Files f0 .. f<levels>, each including the next; the last sets a key.
  // Texts are built with += : GCC 12 at -O3 warns (-Wrestrict) about
  // "literal" + std::string, a false positive.
  void write_chain(int levels) {
    // write_chain(2) makes f0 including f1, f1 including f2, and f2 with the key: one file more
    // than there are levels.
    auto name = [](int i) {
      std::string n = "f";
      n += std::to_string(i);
      return n;
    };
    for (int i = 0; i < levels; ++i) {
      std::string line = "include ";
      line += name(i + 1);
      line += '\n';
      write_file(name(i), line);
    }
    write_file(name(levels), "Deepest yes\n");
  }
};

using ConfigDeathTest = ConfigTest;

// --- reader -----------------------------------------------------------------

TEST_F(ConfigTest, ValuesFollowQuotingAndCommentRules) {
  struct Case {
    std::string_view line, key, expected;
  };
  // K7 shows that the comment sign cuts even between quotes: the closing quote is lost with the
  // rest and the blank before the sign is dropped. K13 shows that a quoted key may contain a
  // blank.
  const Case cases[] = {
      {"K1 value", "K1", "[value]"},
      {"K2   spaced \t words   ", "K2", "[spaced \t words]"},
      {"K3 value   # comment", "K3", "[value]"},
      {"K4 a#b", "K4", "[a]"},
      {"K5 \"two  words\" tail", "K5", "[two  words tail]"},
      {"K6 say \\\"hi\\\"", "K6", "[say \"hi\"]"},
      {"K7 \"quoted # cut anyway\"", "K7", "[quoted]"},
      {"K8", "K8", "[]"},
      {"K9 \t ", "K9", "[]"},
      {" \t K10 indented", "K10", "[indented]"},
      {"K11\t\tafter tabs", "K11", "[after tabs]"},
      {"# K12 commented out", "K12", "null"},
      {"\"K13 x\" y", "K13 x", "[y]"},
  };
  std::string content;
  for (const auto& c : cases) content += std::string(c.line) + "\n";
  // The cases go through one file, so a line that spilled into its neighbour would spoil the next
  // key as well.
  read_config(content + "\n   \n\t# only a comment\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(value(c.key), c.expected);
  }
  // A key without a value, such as K8, is legal and must not be logged.
  EXPECT_EQ(log_lines(), "");
}

TEST_F(ConfigTest, CrLfFileReadsLikeLfFile) {
  // The carriage return must go along with blanks in front of it, as after example.org, and must
  // not stick to a key that stands alone. Left in place, it would end up inside the joined host
  // name or the last word of the zone line.
  read_config(
      "hostname gate\r\ndomain example.org \r\naddress 2:240/5\r\nuplink 2:240/1\r\n"
      "zone 2 fidonet.org fidonet out\r\nKey value\r\nAlone\r\n");
  EXPECT_EQ(cf_fqdn(), "gate.example.org");
  EXPECT_EQ(text(cf_addr()), "2:240/5.0");
  EXPECT_EQ(text(cf_uplink()), "2:240/1.0");
  EXPECT_EQ(show(cf_zones_out(2)), "[out]");
  EXPECT_EQ(value("Key"), "[value]");
  EXPECT_EQ(value("Alone"), "[]");
}

TEST_F(ConfigTest, KeywordsAndKeysIgnoreCase) {
  read_config(
      "HOSTNAME gate\nDoMaIn example.org\nADDRESS 2:240/5\nQMZBatchArc zip %s\n"
      "address 2:240/6\n");
  EXPECT_EQ(cf_hostname(), "gate");
  EXPECT_EQ(cf_domainname(), ".example.org");
  EXPECT_EQ(value("QMZBATCHARC"), "[zip %s]");
  EXPECT_EQ(value("qmzbatcharc"), "[zip %s]");
  // Built-in keywords never reach the keyword list.
  EXPECT_EQ(value("hostname"), "null");
  EXPECT_EQ(value("address"), "null");
  // The two address lines are written in different case; both must be stored, so the third step of
  // the walk is the first to give null.
  ASSERT_NE(cf_addr_trav(true), nullptr);
  ASSERT_NE(cf_addr_trav(false), nullptr);
  EXPECT_EQ(cf_addr_trav(false), nullptr);
}

TEST_F(ConfigTest, OneCursorServesAllKeys) {
  read_config("A 1\nB x\nA 2\n");
  EXPECT_EQ(value("A"), "[1]");
  EXPECT_EQ(value("A", false), "[2]");
  EXPECT_EQ(value("A", false), "null");
  // A failed search leaves the cursor at the end, so asking again finds nothing either until a
  // query with first set rewinds it.
  EXPECT_EQ(value("A", false), "null");
  EXPECT_EQ(value("A"), "[1]");
  // The next query, whatever its key, goes on after the entry last returned.
  EXPECT_EQ(value("B", false), "[x]");
  // The query for B moved the cursor past "B x", so this one goes on to the second A; after that
  // no B is left.
  EXPECT_EQ(value("A", false), "[2]");
  EXPECT_EQ(value("B", false), "null");
}

TEST_F(ConfigTest, ValuesStayValidWhileTheListGrows) {
  read_config("Key first\n");
  // The view points at characters owned by the list. If adding 2000 entries moved the stored
  // strings, a short text like this one, commonly kept inside the string object, would be left
  // dangling.
  std::string_view v = *cf_get_string("Key", true);
  std::string more;
  for (int i = 0; i < 2000; ++i) more += "Filler" + std::to_string(i) + " x\n";
  write_file("more", more);
  cf_read_config_file("more");
  EXPECT_EQ(v, "first");
}

// Many keys, many look-ups: every answer and every cursor move must be what a
// walk of the list from the shared cursor gives, also after the list grew.
TEST_F(ConfigTest, GetStringMatchesAWalkOfTheList) {
  // A plain model of the keyword list: a vector and one cursor, searched from front to back
  // without regard to case.
  struct Entry {
    std::string key, value;
  };
  std::vector<Entry> list;
  std::size_t cursor = 0;
  const auto walk = [&](std::string_view key, bool first) -> std::string {
    if (first) cursor = 0;
    while (cursor < list.size()) {
      // The cursor moves past an entry before the comparison, so it rests behind a match. After a
      // miss it equals the list size, and an entry added later can still be found by a query that
      // does not rewind.
      const Entry& e = list[cursor++];
      if (strcasecmp(e.key.c_str(), std::string(key).c_str()) == 0) return "[" + e.value + "]";
    }
    return "null";
  };
  const char* keys[] = {"Alpha", "alpha", "ALPHA", "Beta", "beta", "Gamma", "Delta", "Nowhere"};
  // A fixed seed gives the same steps on each run, so a failure at a given step can be repeated.
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    // The upper bits are used because the low bits of such a generator repeat after short periods.
    // The unsigned arithmetic wraps around by definition.
    return (seed >> 16) % n;
  };
  for (int step = 0; step < 3000; ++step) {
    const std::string key = keys[next(7)];  // "Nowhere" is never added
    if (next(4) == 0) {
      std::string v = "v";
      v += std::to_string(step);
      // cf_do_line is given a writable buffer, so the line is built as a local string and not
      // passed as a literal.
      std::string line = key + " " + v;
      cf_do_line(line.data());
      list.push_back({key, v});
      continue;
    }
    // Drawn from eight names instead of seven, so that a key absent from the list is queried too.
    const std::string query = keys[next(8)];
    const bool first = next(5) == 0;
    SCOPED_TRACE("step " + std::to_string(step) + ": " + query + (first ? " first" : ""));
    // Both sides move their own cursor once per query. The assertion stops at the first
    // difference, since later ones could merely follow from it.
    ASSERT_EQ(value(query, first), walk(query, first));
  }
}

// A key line's value is what the tokenizer gives for the rest of the line,
// and the tokenizer is left where that took it.
TEST_F(ConfigTest, KeyLinesGiveTheTokenizersValue) {
  struct Case {
    std::string_view line, key, expected;
    const char* left = nullptr;  // what the tokenizer still gives
  };
  const Case cases[] = {
      {"K1 value", "K1", "[value]"},
      {"K2\t \tvalue  with blanks \t", "K2", "[value  with blanks]"},
      {"K3", "K3", "[]"},
      {"K4 ", "K4", "[]"},
      {"  K5  x", "K5", "[x]"},
      {"K6 first\nsecond", "K6", "[first]", "second"},  // a line feed ends the value
      {"K7 \"q\" r", "K7", "[q r]"},
      {"K8 \"a  b\"  ", "K8", "[a  b]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line(c.line);
    std::string other = "x y z";
    // The tokenizer keeps its place between calls. If cf_do_line bypassed it, the next token would
    // still be "y" from this string and the check below would notice.
    ASSERT_NE(xstrtok(other.data(), " "), nullptr);  // a tokenization under way
    cf_do_line(line.data());
    // Asked straight after cf_do_line, before another call could move the tokenizer. In case K6
    // "second" is still to come; in the others nothing is left.
    const char* left = xstrtok(nullptr, " ");
    // Wrapping both sides in optional strings compares text, where plain pointers would compare
    // addresses, and lets null stand for no token.
    EXPECT_EQ(left ? std::optional<std::string>(left) : std::nullopt,
              c.left ? std::optional<std::string>(c.left) : std::nullopt);
    EXPECT_EQ(value(c.key), c.expected);
  }
}

TEST_F(ConfigTest, IncludedLinesStandWhereTheIncludeStood) {
  // sub/one names the next file as sub/two, not two: an include name is not taken relative to the
  // directory of the including file.
  write_file("sub/one", "A 2\naddress 2:240/2\ninclude sub/two\nA 4\n");
  write_file("sub/two", "A 3\n");
  read_config("address 2:240/1\nA 1\ninclude %L/sub/one\nA 5\naddress 2:240/3\n");
  std::string all = value("A");
  // Five more queries: four for the remaining values and one to see the end of the list.
  for (int i = 0; i < 5; ++i) all += value("A", false);
  EXPECT_EQ(all, "[1][2][3][4][5]null");
  std::string addrs;
  for (const Node* n = cf_addr_trav(true); n; n = cf_addr_trav(false)) addrs += text(*n) + " ";
  EXPECT_EQ(addrs, "2:240/1.0 2:240/2.0 2:240/3.0 ");
}

TEST_F(ConfigTest, SixteenLevelsOfIncludeAreRead) {
  // Sixteen levels mean seventeen files, f0 to f16. The next test adds one level and expects the
  // refusal to name f17.
  write_chain(k_max_include_depth);
  cf_read_config_file("f0");
  EXPECT_EQ(value("Deepest"), "[yes]");
  EXPECT_EQ(log_lines(), "");
}

TEST_F(ConfigDeathTest, IncludeNestedTooDeeplyEndsWith72) {
  write_chain(k_max_include_depth + 1);
  // The empty pattern accepts any error output; the message is checked in the log, which the child
  // process wrote.
  EXPECT_EXIT(cf_read_config_file("f0"), testing::ExitedWithCode(k_exit_unreadable), "");
  EXPECT_EQ(log_lines(), "TALVERN ERROR: config: include nested more than 16 levels deep: f17\n");
}

// A loop or a fan-out of includes ends the read like an include nested too
// deeply; names that differ for one file are one file.
TEST_F(ConfigDeathTest, IncludeLoopsAndTooManyFilesEndWith72) {
  // The file that is read counts as well: with these 256 includes it makes 257 files, so the last
  // include is refused.
  std::string wide;
  for (int i = 0; i < k_max_include_files; ++i) wide += "include leaf\n";
  struct Case {
    std::string main;
    std::string log;
  };
  const Case cases[] = {
      {"Key x\ninclude self\n", "include loop: self"},
      {"include other\n", "include loop: ./self"},  // other includes ./self
      {wide, "include beyond 256 files in one read: leaf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    write_file("self", c.main);
    write_file("other", "include ./self\n");
    write_file("leaf", "Leaf yes\n");
    // Emptied for each case, so that the comparison below sees the lines of one child process
    // only.
    write_file("log", "");
    EXPECT_EXIT(cf_read_config_file("self"), testing::ExitedWithCode(k_exit_unreadable), "");
    EXPECT_EQ(log_lines(), "TALVERN ERROR: config: " + c.log + "\n");
  }
}

// Each read may open 256 files; one file may be included again and again.
TEST_F(ConfigTest, EveryReadOpensUpTo256Files) {
  std::string wide;
  // Counting from 1 gives 255 includes, which together with the file itself reach the limit of 256
  // exactly.
  for (int i = 1; i < k_max_include_files; ++i) wide += "include leaf\n";
  write_file("wide", wide);
  write_file("leaf", "Leaf yes\n");
  cf_read_config_file("wide");
  // A second read succeeds only if the count starts afresh, and its entries join those of the
  // first: 2 * 255 = 510 leaves.
  cf_read_config_file("wide");
  int leaves = 0;
  for (auto v = cf_get_string("Leaf", true); v; v = cf_get_string("Leaf", false)) ++leaves;
  EXPECT_EQ(leaves, 2 * (k_max_include_files - 1));
  EXPECT_EQ(log_lines(), "");
}

TEST_F(ConfigDeathTest, MissingIncludeEndsWith72) {
  // The message must show the name as it stands in the file, with %L unexpanded.
  EXPECT_EXIT(read_config("include %L/nosuch\n"), testing::ExitedWithCode(k_exit_unreadable), "");
  EXPECT_EQ(log_lines(),
            "TALVERN ERROR: can't open %L/nosuch  (errno=2: No such file or directory)\n");
}

TEST_F(ConfigTest, BadKeywordLinesAreLoggedAndSkipped) {
  struct Case {
    std::string_view line, message;
  };
  // Each line must produce one message and nothing else. The quotes in the gateway case carry a
  // trailing blank into the address, and 99999999999 does not fit a 32-bit int.
  const Case cases[] = {
      {"include", "config: missing include file"},
      {"hostname", "config: missing hostname"},
      {"domain", "config: missing domainname"},
      {"hostsdomain  ", "config: missing domainname"},
      {"libdir", "config: missing libdir"},
      {"spooldir", "config: missing spooldir"},
      {"logdir", "config: missing logdir"},
      {"address", "config: missing address"},
      {"address 2:x/5", "config: illegal address 2:x/5"},
      {"uplink", "config: missing address"},
      {"uplink 2:240", "config: illegal address 2:240"},
      {"gateway", "config: missing address"},
      {"gateway \"2:240/1 \"", "config: illegal address 2:240/1 "},
      {"zone", "config: missing zone"},
      {"zone 0 i f o", "config: illegal zone value 0"},
      {"zone abc i f o", "config: illegal zone value abc"},
      {"zone 99999999999 i f o", "config: illegal zone value 99999999999"},
      {"zone 2", "config: missing Internet domain"},
      {"zone default i", "config: missing FTN domain"},
      {"zone 2 i f", "config: missing outbound directory"},
      {"dosdrive", "config: missing DOS drive"},
      {"dosdrive c:", "config: missing UNIX path"},
  };
  std::string content, expected;
  for (const auto& c : cases) {
    content += std::string(c.line) + "\n";
    expected += "TALVERN " + std::string(c.message) + "\n";
  }
  // The good line at the end shows that reading goes on after the bad ones.
  read_config(content + "Tail ok\n");
  EXPECT_EQ(log_lines(), expected);
  EXPECT_EQ(value("Tail"), "[ok]");
  // From here on the checks make sure that no bad line left a partial entry, and that built-in
  // keywords were not stored as ordinary keys.
  EXPECT_EQ(value("zone"), "null");
  EXPECT_EQ(show(cf_zones_trav(true)), "null");
  EXPECT_EQ(cf_addr_trav(true), nullptr);
  EXPECT_FALSE(cf_dos());
  EXPECT_EQ(cf_hostname(), "");
  EXPECT_EQ(cf_libdir(), dir_);
  EXPECT_EQ(text(cf_gateway()), "0:0/0.0");
}

TEST_F(ConfigTest, FullTablesRefuseMoreEntries) {
  std::string content;
  for (int i = 1; i <= k_max_addr; ++i) {
    // Appended piece by piece: GCC 12 at -O3 on armhf sees a false overlap
    // (-Wrestrict) in the chain of temporaries.
    const std::string n = std::to_string(i);
    // One address and one uplink per pass fill both tables together to their limit.
    content.append("address 2:240/").append(n).append("\nuplink 2:1/").append(n).append("\n");
  }
  for (int i = 1; i <= k_max_zones; ++i) content += "zone " + std::to_string(i) + " i f o\n";
  for (int i = 1; i <= k_max_dos; ++i) content += "dosdrive d" + std::to_string(i) + ": /p\n";
  // The order of checks shows in the messages: an address is parsed before the table is found
  // full, so "bad" is called illegal, while zone and dosdrive report a full table even when their
  // arguments are missing.
  content += "address 2:240/99\naddress bad\nuplink 2:1/99\nzone\nzone 99 i f o\ndosdrive\n";
  read_config(content);
  EXPECT_EQ(log_lines(),
            "TALVERN config: too many addresses\n"
            "TALVERN config: illegal address bad\n"
            "TALVERN config: too many addresses\n"
            "TALVERN config: too many zones\n"
            "TALVERN config: too many zones\n"
            "TALVERN config: too many DOS drives\n");
  int n = 0;
  for (const Node* a = cf_addr_trav(true); a; a = cf_addr_trav(false)) ++n;
  EXPECT_EQ(n, k_max_addr);
  EXPECT_FALSE(cf_zones_out(99));
}

TEST_F(ConfigTest, ZoneLineNumbers) {
  // A zone number may carry a sign and ends at its first non-digit, so 3abc means 3. The word
  // default, in either case, stands for zone 0, although a line with the number 0 is refused.
  read_config(
      "zone default i0 f0 o0\nzone DEFAULT i1 f1 o1\nzone 3abc i3 f3 o3\nzone -2 in fn on\n"
      "zone +7 i7 f7 o7\n");
  EXPECT_EQ(show(cf_zones_out(0)), "[o0]");  // the first of two wins
  EXPECT_EQ(show(cf_zones_out(3)), "[o3]");
  EXPECT_EQ(show(cf_zones_out(-2)), "[on]");
  EXPECT_EQ(show(cf_zones_out(7)), "[o7]");
  EXPECT_EQ(log_lines(), "");
}

TEST_F(ConfigTest, DomainAndHostsDomain) {
  struct Case {
    std::string_view content, domain, hostsdomain, fqdn;
  };
  // A domain line also sets the hosts domain, so hostsdomain takes effect only when it comes after
  // it, as the third and fourth cases show. A missing leading dot is added, and without a host
  // name the full name is the domain alone.
  const Case cases[] = {
      {"hostname gate\ndomain example.org\n", ".example.org", ".example.org", "gate.example.org"},
      {"domain .dotted.org\nhostname gate\n", ".dotted.org", ".dotted.org", "gate.dotted.org"},
      {"hostsdomain hd.org\ndomain d.org\n", ".d.org", ".d.org", ".d.org"},
      {"domain d.org\nhostsdomain hd.org\n", ".d.org", ".hd.org", ".d.org"},
      {"hostsdomain .hd.org\n", "", ".hd.org", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Without this the host name of one case would carry over into the next, where its absence is
    // part of the test.
    cf_reset_state();
    read_config(c.content);
    EXPECT_EQ(cf_domainname(), c.domain);
    EXPECT_EQ(cf_hostsdomain(), c.hostsdomain);
    EXPECT_EQ(cf_fqdn(), c.fqdn);
  }
}

TEST_F(ConfigTest, TextSettingsAreCutAt127) {
  const std::string longer(200, 'x');
  read_config("hostname " + longer + "\ndomain " + longer + "\nlibdir /" + longer + "\nspooldir " +
              longer + "\nlogdir " + longer + "\n");
  EXPECT_EQ(cf_hostname(), longer.substr(0, 127));
  // The added dot counts towards the limit: one dot and 126 letters make 127.
  EXPECT_EQ(cf_domainname(), '.' + longer.substr(0, 126));
  // The host name already fills all 127 characters, so nothing of the domain fits behind it.
  EXPECT_EQ(cf_fqdn(), longer.substr(0, 127));
  EXPECT_EQ(cf_libdir(), '/' + longer.substr(0, 126));
  EXPECT_EQ(cf_spooldir().size(), 127u);
  EXPECT_EQ(cf_logdir().size(), 127u);
  cf_set_spooldir(longer);
  EXPECT_EQ(cf_spooldir(), longer.substr(0, 127));
}

TEST_F(ConfigTest, InitializeTakesLibdirFromEnvironment) {
  struct Case {
    const char* env;
    std::string_view libdir;
  };
  // A null env stands for an unset variable, which selects the built-in directory. An empty one
  // counts as set and gives an empty libdir.
  const Case cases[] = {
      {nullptr, TALVERN_LIBDIR},
      {"", ""},
      {"/opt/tv", "/opt/tv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) {
      ::setenv("TALVERN", c.env, 1);
    } else {
      ::unsetenv("TALVERN");
    }
    // The variable has to be changed before cf_initialize runs, and the reset removes the
    // directory of the previous case.
    cf_reset_state();
    cf_initialize();
    EXPECT_EQ(cf_libdir(), c.libdir);
    EXPECT_EQ(cf_spooldir(), "/var/spool/fido");
    EXPECT_EQ(cf_logdir(), "/var/log/fido");
  }
  ::unsetenv("TALVERN");
}

TEST_F(ConfigTest, NoFileOrNoAddressLine) {
  // Neither a missing nor an empty name counts as a read, so the address stays INVALID. Once a
  // file without address lines has been read, it becomes 0:0/0.0.
  cf_read_config_file(std::nullopt);
  cf_read_config_file("");
  EXPECT_EQ(text(cf_addr()), "INVALID");
  EXPECT_EQ(text(cf_uplink()), "INVALID");
  read_config("Key x\n");
  EXPECT_EQ(text(cf_addr()), "0:0/0.0");
  EXPECT_EQ(text(cf_uplink()), "0:0/0.0");
  EXPECT_EQ(cf_addr_trav(true), nullptr);
  EXPECT_EQ(cf_addr_trav(false), nullptr);
}

TEST_F(ConfigDeathTest, ConfigurationThatIsADirectoryEndsWith72) {
  make_dir("cfgdir");
  // Linux lets a directory be opened for reading and reports errno 21 only when it is read, yet
  // the run must end as for a file that cannot be opened.
  EXPECT_EXIT(cf_read_config_file("cfgdir"), testing::ExitedWithCode(k_exit_unreadable), "");
  EXPECT_EQ(log_lines(), "TALVERN ERROR: can't open cfgdir  (errno=21: Is a directory)\n");
}

// A configuration that another process cuts while it is read ends the run
// as one that cannot be read: the rest of its settings would be missing.
TEST_F(ConfigDeathTest, ConfigurationCutWhileReadEndsWith72) {
  // More than two read chunks, so the file cannot be taken in by a single read and the cut can
  // fall in between. The address at the end is a setting that would silently go missing.
  std::string text;
  while (text.size() < 2 * k_read_chunk) text += "Filler some value\n";
  write_file("config", text + "address 2:240/1\n");
  EXPECT_EXIT(
      {
        talvern_test::CutWhileRead cut(path("config"), 1000, 1);
        cf_read_config_file("config");
      },
      testing::ExitedWithCode(k_exit_unreadable), "");
  EXPECT_EQ(log_lines(),
            "TALVERN ERROR: can't open config  (errno=11: Resource temporarily unavailable)\n");
}

TEST_F(ConfigTest, LongestLineIsReadWhole) {
  const std::string v(k_line_max - 2, 'v');  // "K " + value fills the line
  const std::string w(k_line_max - 2, 'w');
  // The second line goes on past the limit. Its value ends exactly there, and the surplus "Tail
  // piece" is read as a line of its own, which the last check confirms.
  read_config("K " + v + "\nL " + w + "Tail piece\n");
  EXPECT_EQ(value("K"), "[" + v + "]");
  EXPECT_EQ(value("L"), "[" + w + "]");
  EXPECT_EQ(value("Tail"), "[piece]");
}

// --- addresses, uplinks and zones --------------------------------------------

TEST_F(ConfigTest, AddressesPairWithUplinksInOrder) {
  // Pairing goes by position among lines of the same kind, so the uplink in front still belongs to
  // the first address. The address without a zone takes zone 2 from the first one.
  read_config("uplink 2:240/1\naddress 2:240/5\naddress 1:1/1\naddress 240/6.3\n");
  EXPECT_EQ(cf_defzone(), 2);
  EXPECT_EQ(text(cf_addr()), "2:240/5.0");
  struct Case {
    int zone;
    std::string_view addr, uplink;
  };
  const Case cases[] = {
      {1, "1:1/1.0", "0:0/0.0"},
      {2, "2:240/5.0", "2:240/1.0"},  // the earlier of two in zone 2
      {3, "2:240/5.0", "2:240/1.0"},  // no AKA: entry 0
  };
  verbose = 9;
  talvern_test::OutputCapture err(stderr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    cf_set_zone(c.zone);
    // The chosen zone is kept even when no address belongs to it: for zone 3 the address is that
    // of entry 0, but cf_zone still gives 3.
    EXPECT_EQ(cf_zone(), c.zone);
    EXPECT_EQ(text(cf_addr()), c.addr);
    EXPECT_EQ(text(cf_uplink()), c.uplink);
    EXPECT_EQ(text(cf_n_addr()), c.addr);
    EXPECT_EQ(text(cf_n_uplink()), c.uplink);
  }
  EXPECT_EQ(err.finish(),
            "Select Z1 AKA: 1:1/1.0  Uplink: 0:0/0.0\n"
            "Select Z2 AKA: 2:240/5.0  Uplink: 2:240/1.0\n"
            "Select default AKA: 2:240/5.0  Uplink: 2:240/1.0\n");
  verbose = 0;
  // Zone 1 is selected first so that the look-ups after it, which include zones 2 and 3, would be
  // caught if they changed the selection.
  cf_set_zone(1);
  for (const auto& c : cases) EXPECT_EQ(text(cf_zone_addr(c.zone)), c.addr) << c.zone;
  EXPECT_EQ(text(cf_addr()), "1:1/1.0");  // the selection stays
  EXPECT_EQ(text(cf_main_addr()), "2:240/5.0");
  std::string addrs;
  for (const Node* n = cf_addr_trav(true); n; n = cf_addr_trav(false)) addrs += text(*n) + " ";
  EXPECT_EQ(addrs, "2:240/5.0 1:1/1.0 2:240/6.3 ");
  // Unequal counts only produce a warning; without any uplink the same call ends the program, as a
  // later test shows.
  cf_check_gate();
  EXPECT_EQ(log_lines(), "TALVERN WARNING: config: 3 address != 1 uplink\n");
}

TEST_F(ConfigTest, SetCurrKeepsTheGivenAddress) {
  read_config("address 2:240/5\nuplink 2:240/1\naddress 1:1/1\nuplink 1:1/0\n");
  Node n;
  ASSERT_EQ(asc_to_node("1:1/77.4@othernet", n, 0), 0);
  // The zone selects the uplink, here that of the second pair, but the address is kept as given
  // with point and domain, not replaced by the configured 1:1/1.
  cf_set_curr(n);
  EXPECT_EQ(cf_zone(), 1);
  EXPECT_EQ(text(cf_addr()), "1:1/77.4@othernet");
  EXPECT_EQ(text(cf_uplink()), "1:1/0.0");
  // Source and target may be the same object here, so the assignment must cope with being handed
  // its own value.
  cf_set_curr(cf_addr());  // the current address itself
  EXPECT_EQ(text(cf_addr()), "1:1/77.4@othernet");
}

TEST_F(ConfigTest, OverridesShrinkTheTableToOneEntry) {
  const std::string config =
      "address 2:240/5\naddress 1:1/1\naddress 2:240/6\nuplink 2:240/1\nuplink 1:1/0\n";
  auto addrs = [] {
    std::string s;
    for (const Node* n = cf_addr_trav(true); n; n = cf_addr_trav(false)) s += text(*n) + " ";
    return s;
  };

  read_config(config);
  // The override takes the place of the whole address table, while the uplink of the first entry
  // stays.
  cf_set_addr("240/7");  // no zone: that of the first configured address
  EXPECT_EQ(addrs(), "2:240/7.0 ");
  EXPECT_EQ(cf_zone(), 2);
  EXPECT_EQ(text(cf_addr()), "2:240/7.0");
  EXPECT_EQ(text(cf_uplink()), "2:240/1.0");
  cf_set_uplink("1:1/9");
  EXPECT_EQ(addrs(), "2:240/7.0 ");
  EXPECT_EQ(text(cf_uplink()), "1:1/9.0");
  // The entry for 1:1/1 went with the override, so the selection falls back to entry 0.
  cf_set_zone(1);  // zone 1 is no longer in use
  EXPECT_EQ(text(cf_addr()), "2:240/7.0");

  cf_reset_state();
  read_config(config);
  // An uplink override alone also cuts the table, but keeps the first configured address.
  cf_set_uplink("2:240/99");
  EXPECT_EQ(addrs(), "2:240/5.0 ");
  EXPECT_EQ(text(cf_addr()), "2:240/5.0");
  EXPECT_EQ(text(cf_uplink()), "2:240/99.0");
  cf_check_gate();  // the counts are those of the file
  EXPECT_EQ(log_lines(), "TALVERN WARNING: config: 3 address != 2 uplink\n");
}

TEST_F(ConfigDeathTest, IllegalOverrideEndsWith64) {
  read_config("address 2:240/5\n");
  EXPECT_EXIT(cf_set_addr("2:240/x"), testing::ExitedWithCode(k_exit_usage),
              "Illegal FIDO address 2:240/x\n");
  // The blank in front is not skipped, unlike white space at the start of a configuration line,
  // and makes the address illegal.
  EXPECT_EXIT(cf_set_uplink(" 2:240/1"), testing::ExitedWithCode(k_exit_usage),
              "Illegal FIDO address  2:240/1\n");
}

TEST_F(ConfigDeathTest, SelectingAZoneWithoutAddressesEndsWith1) {
  EXPECT_EXIT(cf_set_zone(2), testing::ExitedWithCode(k_exit_no_setting),
              "No FTN addresses configured.\n");
  // An uplink alone is no substitute: the exit depends on addresses.
  read_config("uplink 2:240/1\n");
  EXPECT_EXIT(cf_set_zone(2), testing::ExitedWithCode(k_exit_no_setting),
              "No FTN addresses configured.\n");
}

TEST_F(ConfigDeathTest, CheckGateWithoutUplinkEndsWith64) {
  read_config("address 2:240/5\n");
  // The message goes both to the error output, matched here, and to the log, checked below.
  EXPECT_EXIT(cf_check_gate(), testing::ExitedWithCode(k_exit_usage), "ERROR: config: no uplink\n");
  EXPECT_EQ(log_lines(), "TALVERN ERROR: config: no uplink\n");
}

TEST_F(ConfigTest, ZoneLookupsAndFallbacks) {
  read_config(
      "zone 2 i2 f2 o2\nzone default i0 f0 o0\nzone 2 later later later\nzone 1 i1 f1 o1\n");
  struct Case {
    int zone;
    std::string_view inet, ftn, out;
    bool check;
  };
  // cf_zones_check is true only for zones with a line of their own; the default entry answers for
  // zone 0 but does not count as one.
  const Case cases[] = {
      {2, "i2", "f2", "[o2]", true},
      {1, "i1", "f1", "[o1]", true},
      {0, "i0", "f0", "[o0]", false},
      {5, "i0", "f0", "null", false},  // no fallback for the outbound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(cf_zones_inet_domain(c.zone), c.inet);
    EXPECT_EQ(cf_zones_ftn_domain(c.zone), c.ftn);
    EXPECT_EQ(show(cf_zones_out(c.zone)), c.out);
    EXPECT_EQ(cf_zones_check(c.zone), c.check);
  }
  // The walk gives all four lines in file order, including the second one for zone 2, which the
  // look-ups above never return.
  std::string trav = show(cf_zones_trav(true));
  for (int i = 0; i < 4; ++i) trav += show(cf_zones_trav(false));
  EXPECT_EQ(trav, "[i2][i0][later][i1]null");

  cf_reset_state();
  read_config("zone 2 i2 f2 o2\n");
  // Without a default line the two domains fall back to built-in texts, while the outbound
  // directory stays missing.
  EXPECT_EQ(cf_zones_inet_domain(5), "INVALID_FTN_ADDRESS");
  EXPECT_EQ(cf_zones_ftn_domain(5), "fidonet");
  EXPECT_EQ(show(cf_zones_out(0)), "null");
}

TEST_F(ConfigTest, DebugWritesTheConfiguration) {
  read_config(
      "spooldir /sp\nlogdir /lg\nhostname gate\ndomain x.org\naddress 2:240/5\n"
      "address 21:1/2.3\nuplink 2:240/1\nzone 2 fidonet.org fidonet out\n"
      "zone default inet0 dom0 out0\ngateway 2:240/0\n");
  verbose = 8;
  talvern_test::OutputCapture err(stderr);
  cf_debug();
  // The second address has no uplink to pair with and shows 0:0/0.0; the default zone is printed
  // as number 0.
  EXPECT_EQ(err.finish(), "config: libdir=" + dir_ +
                              "  spooldir=/sp  logdir=/lg\n"
                              "config: fqdn=gate.x.org\n"
                              "config: address Z2   : 2:240/5.0  Uplink: 2:240/1.0\n"
                              "config: address Z21  : 21:1/2.3  Uplink: 0:0/0.0\n"
                              "config: zone 2   : fidonet.org  fidonet  out\n"
                              "config: zone 0   : inet0  dom0  out0\n"
                              "config: gateway=2:240/0.0\n");
}

// --- directories, well-known files, DOS drives --------------------------------

struct Getter {
  // Serves both as the key in the configuration file and as the name in the debug line.
  const char* name;
  const std::string& (*fn)();
  std::string_view def;
};

// Drives the next two tests. The defaults keep %L and %S unexpanded, because the getters return
// the value as written.
const Getter k_getters[] = {
    {"Aliases", cf_p_aliases, "%L/aliases"},
    {"Areas", cf_p_areas, "%L/areas"},
    {"Hosts", cf_p_hosts, "%L/hosts"},
    {"Passwd", cf_p_passwd, "%L/passwd"},
    {"Packing", cf_p_packing, "%L/packing"},
    {"Routing", cf_p_routing, "%L/routing"},
    {"History", cf_p_history, "%S/history"},
    {"Inbound", cf_p_inbound, "/var/spool/bt/in"},
    {"PInbound", cf_p_pinbound, "/var/spool/bt/pin"},
    {"UUInbound", cf_p_uuinbound, "/var/spool/bt/in"},
    {"Outbound", cf_p_outbound, TALVERN_OUTBOUND},
    {"Organization", cf_p_organization, "TALVERN"},
    {"Origin", cf_p_origin, "TALVERN"},
};

TEST_F(ConfigTest, WellKnownDefaultsAndOneDebugLine) {
  read_config("Unrelated x\n");
  verbose = 8;
  talvern_test::OutputCapture err(stderr);
  std::string expected;
  for (const auto& g : k_getters) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.fn(), g.def);
    // The second call must not write a line again: the expected output has one line per name.
    EXPECT_EQ(g.fn(), g.def);
    expected += "config: " + std::string(g.name) + " " + std::string(g.def) + "\n";
  }
  EXPECT_EQ(err.finish(), expected);
}

TEST_F(ConfigTest, WellKnownKeysFromTheFile) {
  std::string content;
  for (const auto& g : k_getters) {
    // Inbound is left out and supplied by the two lines below the loop, which differ in case. The
    // first of them must win.
    if (std::string_view(g.name) != "Inbound")
      content += std::string(g.name) + " /k/" + g.name + "\n";
  }
  read_config(content + "inbound /first/in\nINBOUND /second/in\n");
  for (const auto& g : k_getters) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.fn(),
              std::string_view(g.name) == "Inbound" ? "/first/in" : "/k/" + std::string(g.name));
  }
}

TEST_F(ConfigTest, InboundServesTheOtherInbounds) {
  read_config("Inbound /in\n");
  // Asked before cf_p_inbound, so the fallback must find the Inbound key by itself and cannot lean
  // on an earlier call.
  EXPECT_EQ(cf_p_pinbound(), "/in");
  EXPECT_EQ(cf_p_uuinbound(), "/in");
  EXPECT_EQ(cf_p_inbound(), "/in");
}

TEST_F(ConfigTest, FirstCallFixesTheValue) {
  EXPECT_EQ(cf_p_hosts(), "%L/hosts");
  // The reference is held across the second read, so it must stay valid as well as unchanged.
  const std::string& early = cf_p_passwd();
  read_config("Hosts /etc/fidohosts\nPasswd /etc/fidopw\n");
  EXPECT_EQ(cf_p_hosts(), "%L/hosts");
  EXPECT_EQ(early, "%L/passwd");
}

TEST_F(ConfigTest, OverrideReplacesTheValueWithoutDebugLine) {
  read_config("Outbound /cfg/out\nPInbound /cfg/pin\n");
  // Looked up before the verbosity is raised, so the value from the file is fixed and its debug
  // line stays out of the capture.
  const std::string& before = cf_p_outbound();
  verbose = 8;
  talvern_test::OutputCapture err(stderr);
  EXPECT_EQ(cf_s_outbound("/cli/out"), "/cli/out");
  EXPECT_EQ(cf_p_outbound(), "/cli/out");
  // No value means no change: the call just returns the current one.
  EXPECT_EQ(cf_s_outbound(std::nullopt), "/cli/out");
  // This name has not been asked for yet. The override must also keep the later getter from
  // looking up /cfg/pin and writing its debug line.
  EXPECT_EQ(cf_s_pinbound("/cli/pin"), "/cli/pin");
  EXPECT_EQ(cf_p_pinbound(), "/cli/pin");
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(before, "/cfg/out");  // what was handed out stays as it was
}

TEST_F(ConfigTest, DosTranslationBothWays) {
  read_config(
      "dosdrive c: /home/fido\ndosdrive d: /home\ndosdrive f:/sub /srv\n"
      "dosdrive g:\\ /mnt/g/\n");
  ASSERT_TRUE(cf_dos());
  struct Case {
    std::string_view in, out;
  };
  // The matched prefix is swapped and the slashes in the rest are turned: /home/fidonet/x loses
  // /home/fido and becomes c: followed by net\x. Letter case counts in this direction, so /Home
  // does not match.
  const Case to_dos[] = {
      {"/home/fido/out/a.pkt", "[c:\\out\\a.pkt]"},
      {"/home/fidonet/x", "[c:net\\x]"},  // a plain prefix, and the first entry wins
      {"/home/other", "[d:\\other]"},
      {"/srv/a/b", "[f:\\sub\\a\\b]"},
      {"/mnt/g/x/y", "[g:\\x\\y]"},
      {"/Home/fido/x", "null"},
      {"/var/x", "null"},
  };
  for (const auto& c : to_dos) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show(cf_dos_xlate(c.in)), c.out);
  }
  // In this direction the prefix matches without regard to case and takes either kind of slash, so
  // F:/SUB fits f:/sub. The rest of the name keeps its case, as OUT shows.
  const Case to_unix[] = {
      {"C:\\OUT\\a.pkt", "[/home/fido/OUT/a.pkt]"},
      {"d:\\x\\y", "[/home/x/y]"},
      {"F:/SUB\\z", "[/srv/z]"},
      {"G:\\dir\\f", "[/mnt/g/dir/f]"},
      {"h:\\x", "null"},
  };
  for (const auto& c : to_unix) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show(cf_unix_xlate(c.in)), c.out);
  }
  // Translated in full this would be "c:", a backslash and 200 letters, 203 characters; the result
  // is cut to 127.
  const std::string deep = "/home/fido/" + std::string(200, 'p');
  EXPECT_EQ(cf_dos_xlate(deep)->size(), 127u);
}

TEST_F(ConfigTest, NoDosDrivesWithOnlyBadLines) {
  // Both lines lack something and must leave no drive behind, so translation gives no value, not
  // the unchanged name.
  read_config("dosdrive\ndosdrive c:\n");
  EXPECT_FALSE(cf_dos());
  EXPECT_FALSE(cf_dos_xlate("/home"));
}

TEST_F(ConfigTest, StrExpandNameReplacesLeadingEscape) {
  cf_set_libdir("/lib/t");
  cf_set_spooldir("/spool/t");
  cf_set_logdir("/log/t");
  // The loop copies each line into a string of its own, which gives cf_do_line the writable buffer
  // it takes.
  for (std::string line : {"Outbound /out", "Inbound /in", "PInbound /pin", "UUInbound /uuin"})
    cf_do_line(line.data());

  struct Case {
    const char* in;
    std::string out;
  };
  // The first three directories come from the setters above, the other four from the key lines.
  const Case cases[] = {
      {"%L/config.qmz", "/lib/t/config.qmz"},
      {"%L", "/lib/t"},
      {"%S/seq", "/spool/t/seq"},
      {"%G/log", "/log/t/log"},
      {"%O/x", "/out/x"},
      {"%I/x", "/in/x"},
      {"%P/x", "/pin/x"},
      {"%U/x", "/uuin/x"},
      {"%l/x", "%l/x"},  // lower case is no escape
      {"%X/file", "%X/file"},
      {"%", "%"},
      {"a/%L/b", "a/%L/b"},  // only the very start counts
      {"%L%S", "/lib/t%S"},  // and only once
      {"/plain/name", "/plain/name"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(str_expand_name(c.in), c.out);
  }
  // The size counts a terminating zero: 10 leaves nine characters, "/lib/t/co", and 1 leaves none.
  EXPECT_EQ(str_expand_name("%L/config.qmz", 10), "/lib/t/co");
  EXPECT_EQ(str_expand_name("%L/config.qmz", 1), "");
  EXPECT_EQ(str_expand_name("%L/config.qmz", 0), "");
  // Without a size the result is limited to k_path_max characters, here cut from 201.
  EXPECT_EQ(str_expand_name("/" + std::string(200, 'a')).size(), k_path_max);
}

}  // namespace
