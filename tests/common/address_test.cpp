#include "common/address.h"

#include <optional>
#include <string>

#include "common/config.h"
#include "common/hosts.h"
#include "support/test_env.h"

namespace {

using namespace talvern;

// Host name gw, domain .n1.org (FQDN gw.n1.org), hosts domain .org; zone 2
// before zone 3 and a default entry. The suffixes are chosen so that the
// order of the tries decides some of the results.
constexpr std::string_view k_config =
    "address 2:240/1\n"
    "hostname gw\n"
    "domain n1.org\n"
    "hostsdomain org\n"
    "zone 2 .z3.a.net fidonet out2\n"
    "zone 3 .a.net othernet out3\n"
    "zone default .any.net fidonet outd\n";

class AddressTest : public talvern_test::TalvernTest {
 protected:
  void SetUp() override {
    TalvernTest::SetUp();
    address_reset_state();
  }

  void configure(std::string_view text) {
    write_file("config", text);
    cf_read_config_file(path("config"));
  }

  void read_hosts(std::string_view text) {
    write_file("hosts", text);
    ASSERT_EQ(hosts_do_file(path("hosts")), 0);
  }

  static std::string inet(std::string_view name) {
    const std::optional<Node> n = inet_to_ftn(name);
    return n ? node_to_asc(*n, 1) : "none";
  }

  static std::string ftn(std::string_view text, int point_flag) {
    Node n;
    EXPECT_EQ(asc_to_node(text, n, 0), 0) << text;
    return ftn_to_inet(n, point_flag);
  }
};

TEST_F(AddressTest, InetToFtnReadsDomainNameForms) {
  configure(k_config);
  struct Case {
    std::string_view name, want;
  };
  const Case cases[] = {
      {"p3.f5.n240.z2", "2:240/5.3"},
      {"f5.n240.z2.", "2:240/5.0"},
      {"f5.n240", "2:240/5.0"},               // default zone
      {"f5.n240.z2.gw", "2:240/5.0"},         // "." host name
      {"f5.n240.z2.gw.n1.org", "2:240/5.0"},  // "." FQDN
      {"f5.n240.z2.n1.org", "2:240/5.0"},     // domain before hosts domain (2:1/5)
      {"F5.N240.Z2.N1.ORG", "2:240/5.0"},
      {"f5.n240.z2.z3.org", "3:240/5.0"},    // hosts domain
      {"f5.n240.z2.z3.a.net", "2:240/5.0"},  // zone 2 entry before zone 3 (3:240/5)
      {"p3.f5.n240.z2.A.Net", "2:240/5.3"},
      {"f5.n240.z2.any.net", "2:240/5.0"},  // the default entry is tried too
      {"f5.n240.z9", "9:240/5.0"},          // no zone entry needed for the form
      {".gw", "none"},                      // a name equal to a suffix
      {".n1.org", "none"},
      {"www.n1.org", "none"},
      {"f5.n240.z2.other.com", "none"},
      {"f5.z2", "none"},  // no net
      {"", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inet(c.name), c.want);
  }
}

TEST_F(AddressTest, InetToFtnFindsHostsEntriesByName) {
  configure(k_config);
  read_hosts(
      "2:240/5@fidonet gate\n"
      "2:241/1.2 pt.example.\n"
      "2:242/1 x.n1.org.\n");
  struct Case {
    std::string_view name, want;
  };
  const Case cases[] = {
      {"gate.org", "2:240/5.0@fidonet"},
      {"GATE.ORG", "2:240/5.0@fidonet"},
      {"gate", "2:240/5.0@fidonet"},  // plus the hosts domain
      {"x", "2:242/1.0"},             // plus the domain name
      {"p3.gate", "2:240/5.3@fidonet"},
      {"P12.gate.org", "2:240/5.12@fidonet"},
      {"p.gate", "2:240/5.0@fidonet"},
      {"p3.pt.example", "2:241/1.2"},  // the entry's own point stands
      {"pt", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inet(c.name), c.want);
  }
}

TEST_F(AddressTest, InetToFtnDomainNameFormCarriesNoDomain) {
  configure(k_config);
  read_hosts("2:240/5@fidonet gate\n");
  EXPECT_EQ(inet("gate"), "2:240/5.0@fidonet");
  EXPECT_EQ(inet("f6.n240.z2"), "2:240/6.0");
}

TEST_F(AddressTest, InetToFtnCutsLongNames) {
  configure(k_config);
  std::string form;
  for (int i = 0; i < 39; ++i) form += "p0.";
  form += "f5.n240.z2";
  ASSERT_EQ(form.size(), 127u);
  // Cut to 127 characters the name is the bare form (2:240/5); whole, only
  // the hosts domain would match and leave z3 as the zone.
  EXPECT_EQ(inet(form + ".z3.org"), "2:240/5.0");

  // The first look-up in the hosts list takes the name whole.
  const std::string long_name(130, 'h');
  read_hosts("2:240/7 " + long_name + ".\n");
  EXPECT_EQ(inet(long_name), "2:240/7.0");
}

TEST_F(AddressTest, FtnToInetUsesHostsEntries) {
  configure(k_config);
  read_hosts(
      "2:240/5.1 own-point\n"
      "2:240/5 gate\n"
      "2:240/6 gate6 -p\n"
      "2:240/7 gate7 y\n"
      "2:240/8 -\n"
      "2:241/1 far.away.\n"
      "2:250/1 node\n"
      "2:250/1.1 shadowed\n");
  struct Case {
    std::string_view node;
    int point_flag;
    std::string_view want;
  };
  const Case cases[] = {
      {"2:240/5", 0, "gate.org"},
      {"2:240/5", 1, "gate.org"},
      {"2:240/5.3", 0, "gate.org"},
      {"2:240/5.3", 1, "p3.gate.org"},
      {"2:240/5.1", 0, "own-point.org"},
      {"2:240/5.1", 1, "own-point.org"},  // a point entry never gets a prefix
      {"2:240/6.3", 0, "p3.gate6.org"},
      {"2:240/7.3", 0, "p3.gate7.org"},
      {"2:240/6", 0, "gate6.org"},
      {"2:240/8.3", 1, "p3.f8.n240.z2.org"},  // no name: hosts domain
      {"2:241/1.4", 0, "far.away"},
      {"2:250/1.1", 0, "node.org"},  // the node's entry stands first
      {"2:240/10", 0, "f10.n240.z2.z3.a.net"},
      {"2:240/10.4", 0, "p4.f10.n240.z2.z3.a.net"},
      {"3:1/1", 0, "f1.n1.z3.a.net"},
      {"5:1/1", 0, "f1.n1.z5.any.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + std::to_string(c.point_flag));
    EXPECT_EQ(ftn(c.node, c.point_flag), c.want);
  }
}

TEST_F(AddressTest, FtnToInetFallsBackAndCuts) {
  configure("address 2:240/1\nzone 2 .z2.net fidonet out2\n");
  read_hosts("2:240/9 " + std::string(300, 'h') + ".\n");
  EXPECT_EQ(ftn("2:240/5", 0), "f5.n240.z2.z2.net");
  EXPECT_EQ(ftn("3:240/5.1", 0), "p1.f5.n240.z3INVALID_FTN_ADDRESS");
  EXPECT_EQ(ftn("2:240/9.1", 1), "p1." + std::string(252, 'h'));
}

TEST_F(AddressTest, AddrIsLocalAndIsDomain) {
  configure(k_config);
  struct Case {
    std::optional<std::string_view> addr;
    int local, domain;
  };
  const Case cases[] = {
      {std::nullopt, 0, 0},
      {"user", 1, 1},
      {"user@gw.n1.org", 1, 1},
      {"Full Name <user@GW.N1.ORG>", 1, 1},
      {"user@n1.org", 0, 1},
      {"user@N1.Org", 0, 1},
      {"user@x.n1.org", 0, 1},
      {"user@.n1.org", 0, 1},
      {"user@xn1.org", 0, 0},
      {"user@org", 0, 0},
      {"user@other.com (n1.org)", 0, 0},
      {"gw.n1.org!user", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr.value_or("(none)")));
    EXPECT_EQ(addr_is_local(c.addr), c.local);
    EXPECT_EQ(addr_is_domain(c.addr), c.domain);
  }
}

TEST_F(AddressTest, AddrIsDomainWithoutDomainAcceptsAll) {
  configure("address 2:240/1\nhostname gw\n");
  for (std::string_view addr : {"user@anything.example", "user", "a@b"}) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(addr_is_domain(addr), 1);
  }
  EXPECT_EQ(addr_is_local("user@gw"), 1);  // the FQDN is the host name alone
  EXPECT_EQ(addr_is_local("user@gw.x"), 0);
}

}  // namespace
