#include "common/hosts.h"

#include <cerrno>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "common/textfile.h"
#include "support/cut_while_read.h"
#include "support/test_env.h"

namespace {

using namespace talvern;

class HostsTest : public talvern_test::TalvernTest {
 protected:
  void SetUp() override {
    TalvernTest::SetUp();
    write_file("config",
               "address 2:240/1\ndomain n1.org\nhostsdomain org\nHosts " + path("hosts") + "\n");
    cf_read_config_file(path("config"));
  }

  // The list as "address name flags" lines.
  static std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const Host& h : hosts_list()) {
      out.push_back(node_to_asc(h.node, 1) + " " + (h.name ? *h.name : "-") + " " +
                    std::to_string(h.flags));
    }
    return out;
  }
};

TEST_F(HostsTest, DoFileReadsTheFormat) {
  write_file("sub", "2:240/5.1 pointname\n");
  write_file("hosts",
             "# gateway hosts\n"
             "\n"
             "   INCLUDE sub ignored words\n"
             "include missing-file\n"
             "2:240/5 gate -p\n"
             "241/1\t-\t-d\n"
             "2:242/1 full.name. y\n"
             "2:243/1 opt -P -x -d  # options are case-sensitive\n"
             "2:x/5 bad\n"
             "lonely\n"
             "3:1/1@othernet other\r\n");
  ASSERT_EQ(hosts_do_file(path("hosts")), 0);
  const std::vector<std::string> want = {
      "2:240/5.1 pointname.org 0",  // included file stands at its include line
      "2:240/5.0 gate.org 1",      "2:241/1.0 - 2",
      "2:242/1.0 full.name 1",  // a final dot: complete name, no hosts domain
      "2:243/1.0 opt.org 2",       "3:1/1.0@othernet other.org 0",
  };
  EXPECT_EQ(entries(), want);
  EXPECT_EQ(log_lines(), "TALVERN hosts: illegal FTN address 2:x/5\n");
}

TEST_F(HostsTest, MissingOrUnreadableFileFailsSilently) {
  make_dir("dir");
  errno = 0;
  EXPECT_EQ(hosts_do_file(path("nowhere")), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(hosts_do_file(path("dir")), -1);  // a directory is no hosts file
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(hosts_init(), -1);  // the configured file does not exist either
  EXPECT_TRUE(hosts_list().empty());
  EXPECT_EQ(log_lines(), "");
}

// A hosts file cut while it is read adds nothing, not its first part.
TEST_F(HostsTest, FileCutWhileReadAddsNothing) {
  std::string text;
  for (int i = 1; text.size() < 2 * k_read_chunk; ++i)
    text += "2:240/" + std::to_string(i) + " node" + std::to_string(i) + "\n";
  write_file("hosts", text);
  talvern_test::CutWhileRead cut(path("hosts"), 100, 1);
  errno = 0;
  EXPECT_EQ(hosts_do_file(path("hosts")), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(hosts_list().empty());
}

TEST_F(HostsTest, InitReadsConfiguredFileAndAppendsAgain) {
  write_file("hosts", "2:240/5 gate\n");
  ASSERT_EQ(hosts_init(), 0);
  ASSERT_EQ(hosts_init(), 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{"2:240/5.0 gate.org 0", "2:240/5.0 gate.org 0"}));
}

// Includes are bounded in depth, in loops and in files per read: what goes
// beyond is skipped with a debug line and the rest is read.
TEST_F(HostsTest, IncludesAreBoundedInTotalWork) {
  std::string wide;
  for (int i = 0; i < k_max_include_files + 10; ++i) wide += "include " + path("leaf") + "\n";
  write_file("leaf", "2:240/9 leaf\n");
  for (int i = 0; i <= k_max_include_depth + 1; ++i) {
    write_file("chain" + std::to_string(i),
               "include " + path("chain" + std::to_string(i + 1)) + "\n2:240/5 gate\n");
  }
  struct Case {
    std::string main;
    std::size_t entries;
    std::string skipped;  // the debug line's end
  };
  const Case cases[] = {
      // Two includes of itself once took 2^17-1 reads.
      {"include " + path("main") + "\ninclude " + path("main") + "\n2:240/5 gate\n", 1,
       "main: include loop"},
      {"include " + path("other") + "\n2:240/5 gate\n", 1, "./main: include loop"},
      {"include " + path("chain0") + "\n", k_max_include_depth,
       "chain16: include nested more than 16 levels deep"},
      {wide, k_max_include_files - 1, "leaf: include beyond 256 files in one read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skipped);
    hosts_reset_state();
    write_file("main", c.main);
    write_file("other", "include ./main\n");
    verbose = 14;
    talvern_test::OutputCapture captured(stderr);
    EXPECT_EQ(hosts_do_file(path("main")), 0);
    const std::string err = captured.finish();
    verbose = 0;
    EXPECT_EQ(hosts_list().size(), c.entries);
    EXPECT_NE(err.find("Skipping hosts file " + (c.skipped[0] == '.' ? "" : dir_ + "/") +
                       c.skipped + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(log_lines(), "");
  }
}

TEST_F(HostsTest, LookupTakesFirstMatchInFileOrder) {
  write_file("hosts",
             "2:240/5.1 own-point\n"
             "2:240/5 gate\n"
             "2:250/1 node\n"
             "2:250/1.1 shadowed\n"
             "2:260/1 -\n");
  ASSERT_EQ(hosts_do_file(path("hosts")), 0);
  struct Case {
    const char* node;  // nullptr: by name only
    std::optional<std::string_view> name;
    const char* want;  // name of the entry found, "-" for none, nullptr for no entry
  };
  const Case cases[] = {
      {"2:240/5.1", std::nullopt, "own-point.org"},
      {"2:240/5.2", std::nullopt, "gate.org"},  // a node's entry serves its points
      {"2:240/5", std::nullopt, "gate.org"},
      {"2:250/1.1", std::nullopt, "node.org"},  // the point entry stands too late
      {"2:260/1", std::nullopt, "-"},
      {"2:240/6", std::nullopt, nullptr},
      {"1:240/5", std::nullopt, nullptr},
      {nullptr, "GATE.org", "gate.org"},
      {nullptr, "gate", nullptr},
      {nullptr, "-", nullptr},              // an entry without name has none to match
      {"2:240/6", "node.org", "node.org"},  // either test may match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node ? c.node : "-") + " " + std::string(c.name.value_or("-")));
    Node n;
    if (c.node) {
      ASSERT_EQ(asc_to_node(c.node, n, 0), 0);
    }
    const Host* h = hosts_lookup(c.node ? &n : nullptr, c.name);
    if (!c.want) {
      EXPECT_EQ(h, nullptr);
    } else {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->name.value_or("-"), c.want);
    }
  }
}

}  // namespace
