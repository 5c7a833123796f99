/*
 * Exercises the lower-level address parser, which accepts incomplete addresses and wildcards, and
 * the printer that goes with it. Two negative numbers run through all the tests: -1 marks a part
 * that is absent, -2 a wildcard. The number reader comes first, then whole addresses, addresses
 * completed from a previous one, and printing under its two flags. Parsed records are compared
 * through a dump of their raw fields, and successful parses are also printed and read again to
 * show that both directions agree.
 */
#include "common/parsenode.h"

#include <optional>
#include <string>

#include "support/test_env.h"

namespace {

using talvern::Node;

// "zone,net,node,point@domain" of a record.
std::string dump(const Node& n) {
  // Keeps -1 and -2 as numbers, so an absent part and a wildcard can be told apart in the expected
  // texts.
  return std::to_string(n.zone) + "," + std::to_string(n.net) + "," + std::to_string(n.node) + "," +
         std::to_string(n.point) + "@" + std::string(n.domain_view());
}

class ParsenodeTest : public talvern_test::TalvernTest {};

TEST_F(ParsenodeTest, GetNumberReadsDigitsAndWildcards) {
  struct Case {
    std::string_view in;
    int value;
    // What is left of the text after the call: the reader moves the view past what it consumed,
    // and leaves it alone when it returns -1.
    std::string_view rest;
  };
  // Signs and blanks do not start a number. Leading zeros are not counted towards the limit, which
  // is the value 2147483647 and not a number of digits.
  const Case cases[] = {
      {"123/4", 123, "/4"},
      {"0", 0, ""},
      {"007.", 7, "."},
      {"*x", -2, "x"},
      {"aLlx", -2, "x"},  // "all" counts whatever follows
      {"al", -1, "al"},
      {"x1", -1, "x1"},
      {"", -1, ""},
      {"-1", -1, "-1"},
      {"+1", -1, "+1"},
      {" 1", -1, " 1"},
      {"2147483647:", 2147483647, ":"},
      {"0000000000002147483647", 2147483647, ""},
      {"2147483648", -1, "2147483648"},  // beyond 32 bits: no number, cursor kept
      {"99999999999999999999/1", -1, "99999999999999999999/1"},
      {"4294967297", -1, "4294967297"},  // would wrap to 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A copy, because the call changes the view and the row is still needed for the comparison.
    std::string_view cur = c.in;
    EXPECT_EQ(talvern::znfp_get_number(cur), c.value);
    EXPECT_EQ(cur, c.rest);
  }
}

TEST_F(ParsenodeTest, ParsePartialSetsTheFieldsOfEachForm) {
  const std::string long_domain(40, 'd');
  struct Case {
    // Owns its text: some rows are joined from temporaries, which a view would outlive, and one
    // contains a NUL that needs an explicit length of 9 to be kept.
    std::string in;
    std::optional<std::string> fields;
  };
  // A bare wildcard word fills all four parts, but with a domain behind it only the node. A domain
  // is cut to 31 characters, yet all of it is checked first: 40 letters pass and are shortened,
  // while the same 40 followed by a line feed are refused.
  const Case cases[] = {
      {"2:240/5.1", "2,240,5,1@"},
      {"2:240/5", "2,240,5,-1@"},
      {"2:240", "2,240,-1,-1@"},
      {"2:240.3", "2,240,-1,3@"},
      {"240/5.1", "-1,240,5,1@"},
      {"240/5", "-1,240,5,-1@"},
      {"5.1", "-1,-1,5,1@"},
      {"5", "-1,-1,5,-1@"},
      {".1", "-1,-1,-1,1@"},
      {"2:240/5.1@fidonet", "2,240,5,1@fidonet"},
      {"5@Othernet", "-1,-1,5,-1@Othernet"},
      {"2:240/5@", "2,240,5,-1@"},
      {"2:240/5@" + long_domain, "2,240,5,-1@" + std::string(31, 'd')},
      {"2:240/5@!a~", "2,240,5,-1@!a~"},  // the ends of printable ASCII
      {"*", "-2,-2,-2,-2@"},
      {"ALL", "-2,-2,-2,-2@"},
      {"World", "-2,-2,-2,-2@"},
      {"all@x", "-1,-1,-2,-1@x"},  // not the whole text: a wildcard node
      {"2:240/*", "2,240,-2,-1@"},
      {"*:*/*.*", "-2,-2,-2,-2@"},
      {"All:1/aLL", "-2,1,-2,-1@"},
      {"00002:0240/05", "2,240,5,-1@"},
      {"2147483647:2147483647/2147483647.2147483647",
       "2147483647,2147483647,2147483647,2147483647@"},
      // invalid texts
      {"", std::nullopt},
      {" 2:240/5", std::nullopt},
      {"2:240/5 ", std::nullopt},
      {"-2:240/5", std::nullopt},
      {"2:+240/5", std::nullopt},
      {"2:240/5.1.2", std::nullopt},
      {"2:240:5", std::nullopt},
      {"1:2:240/5", std::nullopt},
      {"2:240/5/6", std::nullopt},
      {"2:", std::nullopt},
      {"2:240/", std::nullopt},
      {"2:240/5.", std::nullopt},
      {".", std::nullopt},
      {"/5", std::nullopt},
      {":240/5", std::nullopt},
      {"2:240/allx", std::nullopt},
      {"2:240/5x", std::nullopt},
      {"worlds", std::nullopt},
      {"**", std::nullopt},
      {"2147483648:1/1", std::nullopt},
      {"1:1/4294967296", std::nullopt},
      {"1:99999999999999999999/1", std::nullopt},
      {"1:1/1.2147483648", std::nullopt},
      // a domain with a control character, a blank or a byte beyond ASCII,
      // also past the 31 characters kept: it would split a control file's line
      {"2:2/3@x\nC sh -c evil\nP x", std::nullopt},
      {"2:2/3@x y", std::nullopt},
      {"2:2/3@x\t", std::nullopt},
      {"2:2/3@\r", std::nullopt},
      {"2:2/3@x\x7f", std::nullopt},
      {"2:2/3@x\x80", std::nullopt},
      {"2:2/3@" + long_domain + "\n", std::nullopt},
      {std::string("2:2/3@x\0y", 9), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // With a null record the text is only checked; the verdict must be the same as when a record
    // is filled.
    ASSERT_EQ(talvern::znfp_parse_partial(c.in, nullptr), c.fields ? 0 : -1);
    Node n;
    // Values from before the call make both outcomes visible: a failure must leave them, and a
    // success must replace them even where the text has no zone or domain, as "5" gives zone -1
    // and an empty domain.
    n.zone = 9;
    n.set_domain("kept");
    const std::string before = dump(n);
    ASSERT_EQ(talvern::znfp_parse_partial(c.in, &n), c.fields ? 0 : -1);
    if (!c.fields) {
      EXPECT_EQ(dump(n), before);  // untouched on failure
      continue;
    }
    EXPECT_EQ(dump(n), *c.fields);
    // The wildcard printing reads back to the same record.
    Node again;
    // Four wildcards print as "*", which reads back as four; a node wildcard with a domain prints
    // as "*@x" and stays a node wildcard.
    ASSERT_EQ(talvern::znfp_parse_partial(talvern::znfp(n), &again), 0) << talvern::znfp(n);
    EXPECT_EQ(dump(again), *c.fields);
  }
}

TEST_F(ParsenodeTest, ParseDiffInheritsLeadingPartsInAChain) {
  Node prev;
  ASSERT_EQ(talvern::znfp_parse_partial("2:240/5.3@prev", &prev), 0);
  struct Case {
    std::string_view in;
    std::optional<std::string_view> fields;
  };
  const Case cases[] = {
      {"6", "2,240,6,-1@"},     {".1", "2,240,5,1@"},
      {"241/3", "2,241,3,-1@"}, {"1:1/1", "1,1,1,-1@"},
      {"3:7", "3,7,-1,-1@"},  // zone given: nothing inherited
      {"3:7.1", "3,7,-1,1@"},   {"6@dom", "2,240,6,-1@dom"},
      {"*", "-2,-2,-2,-2@"},  // wildcards are kept
      {"*/1", "2,-2,1,-1@"},    {"6 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Node n;
    ASSERT_EQ(talvern::znfp_parse_diff(c.in, &n, prev), c.fields ? 0 : -1);
    if (c.fields) {
      EXPECT_EQ(dump(n), *c.fields);
    }
  }
}

TEST_F(ParsenodeTest, PrintHonoursPointAndWildcardFlags) {
  struct Case {
    std::string_view in;  // read with the partial parser
    int point_flag;
    int wild_flag;
    std::string_view out;
  };
  const Case cases[] = {
      {"2:240/5.0", 0, 0, "2:240/5"},
      {"2:240/5.0", 1, 0, "2:240/5.0"},
      {"2:240/5.0", 0, 1, "2:240/5.0"},  // wildcard printing shows point 0
      {"2:240/5.3", 0, 0, "2:240/5.3"},
      {"2:240/5", 1, 1, "2:240/5"},  // an absent point is never shown
      {"2:240/5.0@fidonet", 0, 0, "2:240/5@fidonet"},
      {"2:240/5.0@fidonet", 1, 0, "2:240/5.0@fidonet"},
      {"2:240/*", 0, 1, "2:240/*"},
      {"2:240/*", 0, 0, "2:240/-2"},
      {"2:240/5.*", 0, 0, "2:240/5.-2"},
      {"*", 0, 1, "*"},
      {"*", 1, 0, "-2:-2/-2.-2"},
      {"*@x", 0, 1, "*@x"},
      {"*:*/*.*@x", 0, 1, "*"},  // four wildcards print as "*", without their domain
      {"*@", 0, 1, "*"},         // so does a node-only wildcard without one
      {"2:240.3", 0, 0, "2:240.3"},
      {"240/5", 0, 0, "240/5"},
      {"5.1", 0, 0, "5.1"},
      {".1", 0, 0, ".1"},
      {"2:240", 0, 0, "2:240"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Node n;
    // Must succeed before printing is judged, as the record would otherwise not hold the address
    // of the row.
    ASSERT_EQ(talvern::znfp_parse_partial(c.in, &n), 0);
    EXPECT_EQ(talvern::znfp_print(n, c.point_flag, c.wild_flag), c.out);
  }

  Node invalid;
  talvern::node_invalid(invalid);
  // Set after node_invalid(), which empties the domain. Four absent numbers print as "INVALID"
  // even when a domain is present.
  invalid.set_domain("fidonet");
  EXPECT_EQ(talvern::znfp_print(invalid, 1, 1), "INVALID");
  EXPECT_EQ(talvern::znfp(invalid), "INVALID");
}

TEST_F(ParsenodeTest, PutNumberShowsWildcardOnlyWhenAsked) {
  // The flag changes only how -2 is shown; -1 is printed as a number even with it.
  EXPECT_EQ(talvern::znfp_put_number(5, 0), "5");
  EXPECT_EQ(talvern::znfp_put_number(-2, 1), "*");
  EXPECT_EQ(talvern::znfp_put_number(-2, 0), "-2");
  EXPECT_EQ(talvern::znfp_put_number(-1, 1), "-1");
  EXPECT_EQ(talvern::znfp_put_number(2147483647, 1), "2147483647");
}

}  // namespace
