/*
 * Exercises the reading, printing and comparing of node addresses, and the lists built from them.
 * Most tests run a table of cases: a row holds an input and the expected fields, or no fields
 * where the call must return -1. Results are compared as text, through a dump of the raw numbers
 * for single records and through an in-memory stream for lists. Addresses without a zone depend on
 * the configuration, so a test sets its own address before parsing them, or leaves it unset to see
 * the fallback. The list fixture extends the address fixture and gives its tests an initialised
 * list.
 */
#include "common/node.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/config.h"
#include "common/log.h"
#include "support/test_env.h"

namespace {

using talvern::Node;
using talvern::NodeList;

// "zone,net,node,point@domain" of a record.
std::string dump(const Node& n) {
  // Prints the raw numbers instead of calling node_to_asc(), so that a point of -1 stays visible
  // and the parsing tests do not depend on the printing functions. The "@" is there even without a
  // domain.
  return std::to_string(n.zone) + "," + std::to_string(n.net) + "," + std::to_string(n.node) + "," +
         std::to_string(n.point) + "@" + std::string(n.domain_view());
}

// Fills the fields directly, without a parser, so tests can also build records such as zone -1 or
// point -1.
Node make(int zone, int net, int node, int point, std::string_view domain = {}) {
  Node n;
  n.zone = zone;
  n.net = net;
  n.node = node;
  n.point = point;
  n.set_domain(domain);
  return n;
}

// Sets no address of its own accord: a test that needs a default zone has to call
// configure_zone_7() before it parses.
class NodeTest : public talvern_test::TalvernTest {
 protected:
  // Own address in zone 7: the default zone for addresses without one.
  void configure_zone_7() { talvern::cf_set_addr("7:1/1"); }
};

TEST_F(NodeTest, AscToNodeReadsCompleteAddresses) {
  configure_zone_7();
  struct Case {
    std::string_view in;
    // Decides what a missing point becomes: 0 stores point 0, 1 stores -1. A point in the text is
    // kept either way.
    int point_flag;
    std::optional<std::string_view> fields;
  };
  // A complete address names exactly one node, so wildcards are refused, as are blanks at either
  // end. Numbers may go up to 2147483647. 18446744073709551621 is 2^64 + 5 and must fail instead
  // of wrapping round to node 5.
  const Case cases[] = {
      {"2:240/5", 0, "2,240,5,0@"},
      {"2:240/5", 1, "2,240,5,-1@"},
      {"2:240/5.1@fidonet", 0, "2,240,5,1@fidonet"},
      {"240/5", 0, "7,240,5,0@"},  // default zone
      {"240/5.2", 1, "7,240,5,2@"},
      {"2:2147483647/1", 0, "2,2147483647,1,0@"},
      {"5.1", 0, std::nullopt},  // no net
      {"5", 0, std::nullopt},
      {".1", 0, std::nullopt},
      {"2:240", 0, std::nullopt},  // no node
      {"2:240.3", 0, std::nullopt},
      {"*", 0, std::nullopt},
      {"ALL", 0, std::nullopt},
      {"World", 0, std::nullopt},
      {"2:240/*", 0, std::nullopt},
      {"2:240/5.*", 0, std::nullopt},
      {"all:240/5", 0, std::nullopt},
      {" 2:240/5", 0, std::nullopt},
      {"2:240/5 ", 0, std::nullopt},
      {"2:240/5.1.2", 0, std::nullopt},
      {"2:240:5/1", 0, std::nullopt},
      {"2:2147483648/1", 0, std::nullopt},
      {"2:240/18446744073709551621", 0, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Node n;
    // An optional is true when it holds a value, so a row without fields expects -1. ASSERT ends
    // the test at the first wrong result; the trace above names the input that caused it.
    ASSERT_EQ(talvern::asc_to_node(c.in, n, c.point_flag), c.fields ? 0 : -1);
    if (c.fields) {
      EXPECT_EQ(dump(n), *c.fields);
    }
  }
}

TEST_F(NodeTest, AscToNodeUsesZoneZeroWhileNoAddressIsConfigured) {
  Node n;
  // The same text gives zone 7 once configure_zone_7() has run; this test must not call it.
  ASSERT_EQ(talvern::asc_to_node("240/5", n, 0), 0);
  EXPECT_EQ(dump(n), "0,240,5,0@");
}

TEST_F(NodeTest, AscToNodeDiffCompletesFromThePreviousAddress) {
  // Has a point and a domain so that inheriting either would show: "6" must give point 0 and no
  // domain, not 3 and "prev".
  const Node prev = make(2, 240, 5, 3, "prev");
  struct Case {
    std::string_view in;
    std::optional<std::string_view> fields;
  };
  // Only the parts to the left of the first given one are inherited: "241/3" takes zone 2, while
  // ".1" takes zone, net and node. The completed address must still name a single node, so
  // wildcards fail here too.
  const Case cases[] = {
      {"6", "2,240,6,0@"},  // point and domain never inherited
      {".1", "2,240,5,1@"},
      {"241/3", "2,241,3,0@"},
      {"1:1/1", "1,1,1,0@"},
      {"6@dom", "2,240,6,0@dom"},
      {"3:7", std::nullopt},  // zone given, so no node is inherited
      {"*", std::nullopt},
      {"6.*", std::nullopt},
      {"*/6", std::nullopt},
      {"x", std::nullopt},
      {"2:99999999999/1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Node n;
    ASSERT_EQ(talvern::asc_to_node_diff(c.in, n, prev), c.fields ? 0 : -1);
    if (c.fields) {
      EXPECT_EQ(dump(n), *c.fields);
    }
  }

  // An invalidated record holds -1 everywhere, so "5" finds no net to inherit and is refused.
  Node invalid, n;
  talvern::node_invalid(invalid);
  EXPECT_EQ(talvern::asc_to_node_diff("5", n, invalid), -1);
}

TEST_F(NodeTest, PfnzToNodeReadsDomainNameForm) {
  configure_zone_7();
  struct Case {
    std::string_view in;
    int point_flag;
    std::optional<std::string_view> fields;
  };
  // The letters may come in any order and either case, and one trailing dot is accepted but not
  // two. Net and node are required; a missing zone becomes the default 7. 4294967298 is 2^32 + 2
  // and must not pass for zone 2.
  const Case cases[] = {
      {"P3.F5.N240.Z2", 0, "2,240,5,3@keep"},
      {"n240.f5", 0, "7,240,5,0@keep"},
      {"n240.f5", 1, "7,240,5,-1@keep"},
      {"f5.n240.z2.", 0, "2,240,5,0@keep"},
      {"f5.n240.f6", 0, "7,240,6,0@keep"},  // a repeated letter overwrites
      {"p0.f5.n240.z2", 1, "2,240,5,0@keep"},
      {"f5", 0, std::nullopt},
      {"n240", 0, std::nullopt},
      {"f*.n240", 0, std::nullopt},
      {"fall.n240", 0, std::nullopt},
      {"x5.n240", 0, std::nullopt},
      {"f5,n240", 0, std::nullopt},
      {"f5..n240", 0, std::nullopt},
      {"f5.n240..", 0, std::nullopt},
      {".f5.n240", 0, std::nullopt},
      {"f.n240", 0, std::nullopt},
      {"f 5.n240", 0, std::nullopt},
      {"f5.n240.z2 ", 0, std::nullopt},
      {"f5.n240.z4294967298", 0, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Starts from a filled record: point 1 must not survive when the text has no point, whereas
    // the domain must, since this form leaves it alone.
    Node n = make(1, 1, 1, 1, "keep");
    ASSERT_EQ(talvern::pfnz_to_node(c.in, n, c.point_flag), c.fields ? 0 : -1);
    if (c.fields) {
      EXPECT_EQ(dump(n), *c.fields);
    }
  }
}

TEST_F(NodeTest, PfnzToNodeWritesDebugLines) {
  configure_zone_7();
  talvern::verbose = 8;
  Node n;
  // Capturing starts after the configuration, so only what the two calls print is compared.
  talvern_test::OutputCapture err(stderr);
  ASSERT_EQ(talvern::pfnz_to_node("n240.f5", n, 0), 0);
  ASSERT_EQ(talvern::pfnz_to_node("f5", n, 0), -1);
  // The input is printed before it is parsed and the address only on success, so the failing "f5"
  // leaves a single line. The address shows its point 0 although the flag passed was 0.
  EXPECT_EQ(err.finish(),
            "pfnz_to_node(): n240.f5\n"
            "pfnz_to_node(): 7:240/5.0\n"
            "pfnz_to_node(): f5\n");
}

TEST_F(NodeTest, NodeToPfnzAndNodeToAsc) {
  struct Case {
    Node node;
    int point_flag;
    std::string_view pfnz;
    std::string_view asc;
  };
  // The flag matters for point 0 only: point 3 is printed without it, and point -1 is left out
  // even with it. The domain appears in the second form but not in the first.
  const Case cases[] = {
      {make(2, 240, 5, 0), 0, "f5.n240.z2", "2:240/5"},
      {make(2, 240, 5, 0), 1, "p0.f5.n240.z2", "2:240/5.0"},
      {make(2, 240, 5, 3), 0, "p3.f5.n240.z2", "2:240/5.3"},
      {make(2, 240, 5, -1), 1, "f5.n240.z2", "2:240/5"},
      {make(2, 240, 5, 0, "fidonet"), 0, "f5.n240.z2", "2:240/5@fidonet"},
      {make(2, 240, 5, 0, "fidonet"), 1, "p0.f5.n240.z2", "2:240/5.0@fidonet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asc);
    EXPECT_EQ(talvern::node_to_pfnz(c.node, c.point_flag), c.pfnz);
    EXPECT_EQ(talvern::node_to_asc(c.node, c.point_flag), c.asc);
  }
  Node n = make(0, 0, 0, 0);
  talvern::node_invalid(n);
  EXPECT_EQ(talvern::node_to_asc(n, 1), "INVALID");
}

TEST_F(NodeTest, NodeToAscDiffPrintsFromTheFirstDifferingPart) {
  Node invalid;
  talvern::node_invalid(invalid);
  const Node prev = make(2, 240, 5, 0);
  struct Case {
    Node node;
    Node prev;
    std::string_view out;
  };
  // Everything to the right of the first difference is printed, even where it is equal: 2:241/5
  // after 2:240/5 gives "241/5", not "241". Point 0 is left out, so the same node with point 0
  // prints as nothing, even after point 4. An invalid predecessor shares no part, which gives the
  // full address.
  const Case cases[] = {
      {make(1, 240, 5, 0), prev, "1:240/5"},    {make(1, 240, 5, 2), prev, "1:240/5.2"},
      {make(2, 241, 5, 3), prev, "241/5.3"},    {make(2, 241, 5, 0), prev, "241/5"},
      {make(2, 240, 6, 0, "dom"), prev, "6"},  // domain never shown
      {make(2, 240, 6, 1), prev, "6.1"},        {make(2, 240, 5, 1), prev, ".1"},
      {make(2, 240, 5, 0), prev, ""},           {make(2, 240, 5, 0), make(2, 240, 5, 4), ""},
      {make(2, 240, 5, 0), invalid, "2:240/5"}, {make(2, 240, 5, 7), invalid, "2:240/5.7"},
  };
  for (const auto& c : cases) {
    // Names both addresses, because the expected text can be empty and would not identify the
    // case.
    SCOPED_TRACE(talvern::node_to_asc(c.node, 1) + " after " + talvern::node_to_asc(c.prev, 1));
    EXPECT_EQ(talvern::node_to_asc_diff(c.node, c.prev), c.out);
  }
}

TEST_F(NodeTest, CompareOrdersByZoneNetNodePointIgnoringDomain) {
  // Strictly ascending, so the index gives the expected order. The last entry has the largest zone
  // and zeros elsewhere: the zone decides first. Against zone -1 its difference would be 2^31,
  // which a 32-bit int cannot hold, so comparing by subtraction would fail here.
  const Node ordered[] = {make(-1, 5, 5, 5),  make(1, 1, 1, 1),   make(2, 2, 1, 0),
                          make(2, 240, 5, 0), make(2, 240, 5, 1), make(2147483647, 0, 0, 0)};
  const int count = static_cast<int>(std::size(ordered));
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < count; ++j) {
      SCOPED_TRACE(std::to_string(i) + " vs " + std::to_string(j));
      // Each pair is compared in both directions, and each entry with itself. The result has to be
      // exactly -1, 0 or 1, not just of the right sign.
      EXPECT_EQ(talvern::node_cmp(ordered[i], ordered[j]), i < j ? -1 : i > j ? 1 : 0);
      EXPECT_EQ(talvern::node_eq(ordered[i], ordered[j]), i == j ? 1 : 0);
    }
  }
  const Node a = make(2, 240, 5, 0, "a"), b = make(2, 240, 5, 0, "b");
  EXPECT_EQ(talvern::node_cmp(a, b), 0);
  EXPECT_EQ(talvern::node_eq(a, b), 1);
}

TEST_F(NodeTest, ClearAndInvalidResetNumbersAndDomain) {
  Node n = make(2, 240, 5, 1, "fidonet");
  talvern::node_clear(n);
  EXPECT_EQ(dump(n), "0,0,0,0@");
  // The domain is set again because node_clear() has emptied it; otherwise the next check could
  // not show that node_invalid() empties it too.
  n.set_domain("fidonet");
  talvern::node_invalid(n);
  EXPECT_EQ(dump(n), "-1,-1,-1,-1@");
}

// --- lists -------------------------------------------------------------------

class NodeListTest : public NodeTest {
 protected:
  void SetUp() override {
    // An override replaces the base version, so the base preparation runs only because it is
    // called here.
    NodeTest::SetUp();
    talvern::lon_init(list_);
  }
  // What the print function writes for the list.
  template <typename Print>
  std::string printed(Print print) {
    // The stream sets data and size, and they are dependable only after a flush or close. The text
    // is therefore copied after fclose(), and the buffer, which belongs to the caller, is freed
    // last.
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* f = ::open_memstream(&data, &size);
    // EXPECT is used because the fatal ASSERT forms work only in functions that return void.
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(print(f), 0);
    EXPECT_EQ(std::fclose(f), 0);
    std::string out(data, size);
    std::free(data);
    return out;
  }
  std::string full(const NodeList& l) {
    return printed([&](std::FILE* f) { return talvern::lon_print(l, f, 0); });
  }
  std::string abbreviated(const NodeList& l) {
    return printed([&](std::FILE* f) { return talvern::lon_print(l, f, 1); });
  }
  // Each entry is shortened against the one printed before it in sorted order, so 2:240/6.1
  // appears as "6.1" after 2:240/5.
  std::string sorted(NodeList& l, int start) {
    return printed([&](std::FILE* f) { return talvern::lon_print_sorted(l, f, start); });
  }
  NodeList list_;
};

TEST_F(NodeListTest, AddStringReadsTokensRelativeToTheOneBefore) {
  configure_zone_7();
  talvern::cf_set_zone(3);  // current zone 3, default zone 7
  struct Case {
    std::string_view in;
    int result;
    std::string_view list;
  };
  // Reading stops at the first bad token but keeps what came before: "2:240/5 x 7" returns -1 with
  // one entry in the list, and 7 is not read. Point and domain do not carry over to the next
  // token.
  const Case cases[] = {
      {"2:240/5 6 .1 241/1", 0, "2:240/5 2:240/6 2:240/6.1 2:241/1"},
      {"240/5", 0, "3:240/5"},  // the current zone, not the default one
      {" 2:240/5\t\t6\r\n1:1/1 ", 0, "2:240/5 2:240/6 1:1/1"},
      {"2:240/5.1 6", 0, "2:240/5.1 2:240/6"},
      {"2:240/5@dom 6", 0, "2:240/5@dom 2:240/6"},
      {"", 0, ""},
      {" \t\r\n", 0, ""},
      {"5", -1, ""},  // no net to inherit
      {"2:240/5 x 7", -1, "2:240/5"},
      {"2:240/5 2:240/* 7", -1, "2:240/5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    NodeList l;
    EXPECT_EQ(talvern::lon_add_string(l, c.in), c.result);
    EXPECT_EQ(full(l), c.list);
    // Checked after failed reads as well; the cast makes both sides of the comparison signed.
    EXPECT_EQ(l.size(), static_cast<int>(l.entries.size()));
  }
}

TEST_F(NodeListTest, AbbreviatedPrintingReadsBack) {
  struct Case {
    std::string_view in;  // read with lon_add_string
    std::string_view abbreviated;
    std::string_view read_back;  // full form of the list read from it
  };
  // The text reads back to the same list unless the short form drops something: a domain, or an
  // entry that prints as nothing. The separator before such an entry is still written, hence the
  // trailing blank.
  const Case cases[] = {
      {"2:240/5 2:240/6 2:240/6.1 2:241/1 1:1/1", "2:240/5 6 .1 241/1 1:1/1",
       "2:240/5 2:240/6 2:240/6.1 2:241/1 1:1/1"},
      {"2:240/5.3 1:1/1.2", "2:240/5.3 1:1/1.2", "2:240/5.3 1:1/1.2"},
      // an entry that repeats its predecessor with point 0 prints as nothing
      {"2:240/6.1 2:240/6", "2:240/6.1 ", "2:240/6.1"},
      {"2:240/5 2:240/5", "2:240/5 ", "2:240/5"},
      {"2:240/5@dom", "2:240/5", "2:240/5"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    NodeList l;
    ASSERT_EQ(talvern::lon_add_string(l, c.in), 0);
    const std::string text = abbreviated(l);
    EXPECT_EQ(text, c.abbreviated);
    NodeList back;
    ASSERT_EQ(talvern::lon_add_string(back, text), 0);
    EXPECT_EQ(full(back), c.read_back);
  }
}

TEST_F(NodeListTest, SortOrdersFromTheStartPosition) {
  ASSERT_EQ(talvern::lon_add_string(list_, "2:240/6.1 241/1 1:1/1 2:240/5"), 0);
  struct Case {
    int start;
    std::string_view out;
  };
  // Entries before the start position stay where they are and the rest are sorted behind them.
  // With start 1, 2:240/6.1 remains first and the other three follow in order. From 3 on at most
  // one entry is left to sort, so nothing moves.
  const Case cases[] = {
      {0, "1:1/1 2:240/5 6.1 241/1"},         {1, "2:240/6.1 1:1/1 2:240/5 241/1"},
      {-3, "1:1/1 2:240/5 6.1 241/1"},  // below 0 counts as 0
      {3, "2:240/6.1 241/1 1:1/1 2:240/5"},   {4, "2:240/6.1 241/1 1:1/1 2:240/5"},
      {100, "2:240/6.1 241/1 1:1/1 2:240/5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(sorted(list_, c.start), c.out);
    // The sorted view lasts only for the printing. The next row uses the same list, so its own
    // order must be untouched.
    EXPECT_TRUE(list_.sorted.empty());
    // The list itself keeps its order.
    EXPECT_EQ(full(list_), "2:240/6.1 2:241/1 1:1/1 2:240/5");
  }

  // Called directly, the sort leaves its view in place: pointers to the entries, in order. The
  // size is asserted first because the lines below index into it.
  talvern::lon_sort(list_, -1);
  ASSERT_EQ(list_.sorted.size(), 4u);
  EXPECT_EQ(talvern::node_to_asc(*list_.sorted[0], 0), "1:1/1");
  EXPECT_EQ(talvern::node_to_asc(*list_.sorted[3], 0), "2:241/1");

  NodeList empty;
  talvern::lon_sort(empty, 0);
  EXPECT_TRUE(empty.sorted.empty());
  EXPECT_EQ(sorted(empty, 0), "");
}

TEST_F(NodeListTest, RemoveTakesTheFirstMatchOnly) {
  // The domains tell two otherwise equal entries apart, so the printed list shows which one was
  // removed.
  talvern::lon_add(list_, make(2, 240, 5, 0, "a"));
  talvern::lon_add(list_, make(2, 240, 6, 0));
  talvern::lon_add(list_, make(2, 240, 5, 0, "b"));
  const Node target = make(2, 240, 5, 0, "other");  // domain plays no part

  EXPECT_EQ(talvern::lon_search(list_, target), 1);
  // Fills the sorted view, so that the check after the removal has something to see dropped.
  talvern::lon_sort(list_, 0);
  EXPECT_EQ(talvern::lon_remove(list_, target), 1);
  EXPECT_TRUE(list_.sorted.empty());  // it pointed at the removed entry
  EXPECT_EQ(full(list_), "2:240/6 2:240/5@b");
  EXPECT_EQ(talvern::lon_remove(list_, make(1, 1, 1, 0)), 0);
  EXPECT_EQ(talvern::lon_remove(list_, make(2, 240, 5, 1)), 0);  // point counts
  EXPECT_EQ(list_.size(), 2);

  EXPECT_EQ(talvern::lon_remove(list_, target), 1);
  EXPECT_EQ(talvern::lon_search(list_, target), 0);
  EXPECT_EQ(talvern::lon_remove(list_, make(2, 240, 6, 0)), 1);
  EXPECT_EQ(list_.size(), 0);
  EXPECT_EQ(full(list_), "");
  EXPECT_EQ(talvern::lon_search(list_, target), 0);

  talvern::lon_add(list_, make(1, 2, 3, 4));  // usable again once emptied
  EXPECT_EQ(full(list_), "1:2/3.4");
}

TEST_F(NodeListTest, JoinAppendsCopiesAndDeleteEmpties) {
  NodeList other;
  ASSERT_EQ(talvern::lon_add_string(list_, "2:240/5 6"), 0);
  // "2" is completed from the entry before it in its own list, giving 1:1/2, whatever the other
  // list holds.
  ASSERT_EQ(talvern::lon_add_string(other, "1:1/1 2"), 0);
  talvern::lon_join(list_, other);
  EXPECT_EQ(full(list_), "2:240/5 2:240/6 1:1/1 1:1/2");
  EXPECT_EQ(full(other), "1:1/1 1:1/2");
  EXPECT_EQ(list_.size(), 4);

  talvern::lon_delete(other);
  EXPECT_EQ(other.size(), 0);
  talvern::lon_join(list_, other);
  EXPECT_EQ(list_.size(), 4);

  // Sorted first, so that deleting has to drop the pointers along with the entries.
  talvern::lon_sort(list_, 0);
  talvern::lon_delete(list_);
  EXPECT_EQ(list_.size(), 0);
  EXPECT_TRUE(list_.sorted.empty());
  ASSERT_EQ(talvern::lon_add_string(list_, "3:3/3"), 0);
  EXPECT_EQ(full(list_), "3:3/3");
}

TEST_F(NodeListTest, PrintReportsStreamErrors) {
  // An empty list prints nothing, so without an entry there would be no write to fail.
  ASSERT_EQ(talvern::lon_add_string(list_, "2:240/5"), 0);
  write_file("ro", "");
  std::FILE* f = std::fopen(path("ro").c_str(), "r");  // writes fail
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(talvern::lon_print(list_, f, 1), 1);
  EXPECT_EQ(talvern::lon_print_sorted(list_, f, 0), 1);
  std::fclose(f);
}

TEST_F(NodeListTest, DebugWritesToStderrUpToTheVerbosity) {
  ASSERT_EQ(talvern::lon_add_string(list_, "2:240/5 6.1"), 0);
  // A message is shown when its level is not above this value: 3 and 1 appear, 4 does not. The
  // last argument selects the abbreviated form.
  talvern::verbose = 3;
  talvern_test::OutputCapture err(stderr);
  talvern::lon_debug(4, "hidden: ", list_, 1);
  talvern::lon_debug(3, "nodes: ", list_, 1);
  talvern::lon_debug(1, "full: ", list_, 0);
  EXPECT_EQ(err.finish(),
            "nodes: 2:240/5 6.1\n"
            "full: 2:240/5 2:240/6.1\n");
}

}  // namespace
