/*
 * Checks how mail address text is split into its parts, how an address is built from a FidoNet
 * name and node, and how it is printed. Name spelling and print layout follow settings made by
 * separate calls beforehand, so the loops that vary them set them for each row. Hosts built from a
 * node take their domain from the configuration loaded by the fixture.
 */
#include "common/rfcaddr.h"

#include <string>

#include "common/charset.h"
#include "common/config.h"
#include "support/test_env.h"

namespace {

using namespace talvern;

class RfcaddrTest : public talvern_test::TalvernTest {
 protected:
  // The zone line must be on disk before it is read; it supplies the domain at the end of
  // f5.n240.z2.fidonet.org.
  void SetUp() override {
    TalvernTest::SetUp();
    write_file("config", "address 2:240/1\nzone 2 .fidonet.org fidonet out2\n");
    cf_read_config_file(path("config"));
  }

  static RFCAddr rec(std::string user, std::string host, std::string real) {
    RFCAddr a;
    a.user = std::move(user);
    a.host = std::move(host);
    a.real = std::move(real);
    return a;
  }
};

TEST_F(RfcaddrTest, FromRfcSplitsHeaderForms) {
  struct Case {
    std::string_view text, user, host, real;
  };
  // The full name is taken off first, and what is left is split into user and host. In the fifth
  // row "b> <user@host" remains between the outer brackets, and its "@" gives "b> <user" and
  // "host".
  const Case cases[] = {
      {"Full Name <user@host.org>", "user", "host.org", "Full Name"},
      {"  \" Full Name \"  < user@host.org >", "user", "host.org", "Full Name"},
      {"\"Last, First\" <u@h>", "u", "h", "Last, First"},
      {"<user@host.org>", "user", "host.org", ""},
      {"A <b> <user@host>", "b> <user", "host", "A"},  // first "<", last ">"
      {"user@host.org (Full Name)", "user", "host.org", "Full Name"},
      {"user@host.org (Full (Nick) Name)", "user", "host.org", "Full (Nick) Name"},
      {"\tuser@host.org  \r\n", "user", "host.org", ""},
      {"a@b@host", "a@b", "host", ""},  // the last "@" splits
      {"host!user", "user", "host", ""},
      {"a!b!user", "b!user", "a", ""},                // the first "!" splits
      {"a%b%host", "a%b", "host", ""},                // the last "%" splits
      {"user%relay@host", "user%relay", "host", ""},  // "@" wins over "%"
      {"a!b@host", "a!b", "host", ""},
      {"user", "user", "", ""},
      {"Name <user@host", "Name <user", "host", ""},  // no ">": plain address
      {"Name <user@host (Note)", "Name <user", "host", "Note"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const RFCAddr a = rfcaddr_from_rfc(c.text);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.real, c.real);
    EXPECT_EQ(a.flags, 0);
  }
}

TEST_F(RfcaddrTest, FromRfcCutsParts) {
  const std::string long_user(200, 'u');
  EXPECT_EQ(rfcaddr_from_rfc(long_user + "@host").user, std::string(127, 'u'));
  const RFCAddr a = rfcaddr_from_rfc(std::string(200, 'n') + " <u@h>");
  EXPECT_EQ(a.real, std::string(127, 'n'));
  EXPECT_EQ(a.user, "u");
}

TEST_F(RfcaddrTest, FromFtnBuildsAddress) {
  struct Case {
    std::string_view name;
    int dot_names;
    std::string_view user, real;
  };
  // The user part is quoted as a whole for a comma, "@" or angle bracket, but not for "%". The
  // full name ends before an "@" or "%", so "sysop@home Net" gives "sysop", and it loses the
  // trailing blanks that the user part keeps as "_".
  const Case cases[] = {
      {"First Last", 0, "First_Last", "First Last"},
      {"First Last", 1, "First.Last", "First Last"},
      {"Last, First", 0, "\"Last,_First\"", "Last, First"},
      {"J\"o\\e", 0, "\"Joe\"", "J\"o\\e"},  // quotes and backslashes left out
      {"J\x84ger", 0, "Jaeger", "Jaeger"},   // IBM PC 132 is a-umlaut
      {"Fir\x01st\x7f Last\t", 0, "First_Last", "First Last"},
      {"sysop@home Net", 0, "\"sysop@home_Net\"", "sysop"},
      {"Name%relay", 0, "Name%relay", "Name"},
      {"Name <tag>", 0, "\"Name_<tag>\"", "Name tag"},
      {"First Last   ", 0, "First_Last___", "First Last"},
      {"", 0, "", ""},
  };
  Node n;
  ASSERT_EQ(asc_to_node("2:240/5", n, 0), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting outlasts the call: without this the second row's dots would carry over to later
    // rows.
    rfcaddr_dot_names(c.dot_names);
    const RFCAddr a = rfcaddr_from_ftn(c.name, n);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.host, "f5.n240.z2.fidonet.org");
    EXPECT_EQ(a.real, c.real);
    EXPECT_EQ(a.flags, 0);
  }
}

TEST_F(RfcaddrTest, FromFtnCutsAtFieldLimits) {
  Node n;
  ASSERT_EQ(asc_to_node("2:240/5.3", n, 0), 0);
  const std::string a200(200, 'a');
  struct Case {
    std::string name, user, real;
  };
  // The user part stops at 126 characters, an opening quote included, and the closing quote comes
  // on top: 1 + 1 + 124 + 1 = 127. In the last row the umlaut becomes "ae"; its "a" is the 127th
  // character of the full name, while the user part is already full.
  const Case cases[] = {
      {a200, std::string(126, 'a'), std::string(127, 'a')},
      {"," + a200, "\"," + std::string(124, 'a') + "\"", "," + std::string(126, 'a')},
      // only the first letter of a transliteration still fits
      {std::string(126, 'a') + "\x84xyz", std::string(126, 'a'), std::string(127, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    const RFCAddr a = rfcaddr_from_ftn(c.name, n);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.real, c.real);
    EXPECT_EQ(a.host, "p3.f5.n240.z2.fidonet.org");
  }

  Node invalid;
  node_invalid(invalid);
  EXPECT_EQ(rfcaddr_from_ftn("Joe", invalid).host, "INVALID_FTN_ADDRESS");
}

TEST_F(RfcaddrTest, ToAscInBothModes) {
  struct Case {
    RFCAddr addr;
    int real_flag, mode;
    std::string_view want;
  };
  const RFCAddr bare = rec("First_Last", "", "First Last");
  const RFCAddr full = rec("u", "h.org", "Real Name");
  // The name appears only if the flag is set and the name is not empty; the mode just picks the
  // layout.
  const Case cases[] = {
      {bare, 0, 0, "First_Last"},
      {bare, 1, 0, "First_Last (First Last)"},
      {bare, 1, 1, "First Last <First_Last>"},
      {bare, 0, 1, "First_Last"},
      {full, 1, 0, "u@h.org (Real Name)"},
      {full, 1, 1, "Real Name <u@h.org>"},
      {rec("u", "h.org", ""), 1, 1, "u@h.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    rfcaddr_mode(c.mode);
    EXPECT_EQ(rfcaddr_to_asc(c.addr, c.real_flag), c.want);
  }

  // The last row left mode 1 on. In mode 0 the name comes last, so the length limit hits it before
  // the address.
  rfcaddr_mode(0);
  const std::string s127(127, 's');
  const std::string printed = rfcaddr_to_asc(rec(s127, s127, s127), 1);
  EXPECT_EQ(printed, s127 + "@" + s127);  // 255 characters; the full name is cut away
}

}  // namespace
