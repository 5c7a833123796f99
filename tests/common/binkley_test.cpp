#include "common/binkley.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/lock.h"
#include "common/log.h"
#include "support/qmzbatch_fixture.h"
#include "support/test_env.h"

using namespace talvern;

namespace {

Node nd(int zone, int net, int node, int point) {
  Node n;
  n.zone = zone;
  n.net = net;
  n.node = node;
  n.point = point;
  return n;
}

using talvern_test::dir_entries;
using talvern_test::wait_child;

// Runs `fn` in a child process; its result (0..255) is the exit code.
int in_child(const std::function<int()>& fn, int deadline_s = 30) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn() & 0xff);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  return wait_child(pid, deadline_s);
}

// The overloads, as values.
int bink_bsy_delete_node(const Node& n) { return bink_bsy_delete(n); }
int bink_bsy_release_node(const Node& n) { return bink_bsy_release(n); }
// Waits up to 30 s until `pid` waits for a lock (a waiter shows as "->" in
// /proc/locks).
bool wait_blocked_on_lock(pid_t pid) {
  std::string waiter = " ";
  waiter.append(std::to_string(pid)).append(" ");
  for (int i = 0; i < 1500; ++i) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line))
      if (line.find("->") != std::string::npos && line.find(waiter) != std::string::npos)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Whether another process could take the lock of `file` now.
bool locked_elsewhere(const std::string& file) {
  return in_child([&] {
           const int fd = ::open(file.c_str(), O_RDWR);
           if (fd < 0) return 2;
           struct flock fl {};
           fl.l_type = F_WRLCK;
           fl.l_whence = SEEK_SET;
           const bool held =
               ::fcntl(fd, F_SETLK, &fl) == -1 && (errno == EAGAIN || errno == EACCES);
           return held ? 0 : 1;
         }) == 0;
}

int file_mode(const std::string& p) {
  struct stat sb;
  return ::stat(p.c_str(), &sb) == 0 ? static_cast<int>(sb.st_mode & 07777) : -1;
}

class BinkleyTest : public talvern_test::TalvernTest {
 protected:
  void SetUp() override {
    TalvernTest::SetUp();
    ::umask(022);
    log_program("bt");
    cf_initialize();
    make_dir("out");
  }

  // The usual configuration plus `extra` lines.
  void configure(const std::string& extra = "") {
    write_file("cfg", "address 2:242/1\nzone 2 .example.org fidonet zd\nOutbound " + path("out") +
                          "\n" + extra);
    cf_read_config_file(path("cfg"));
  }

  std::string zd(const std::string& rel) const { return path("out/zd/" + rel); }
};

TEST_F(BinkleyTest, OutNameAndBsyName) {
  configure("zone 4 .other.org othernet " + std::string(100, 'x') + "\n");
  struct Case {
    Node node;
    std::optional<std::string> base;
  };
  const Case cases[] = {
      {nd(2, 242, 1, 0), zd("00f20001.")},
      {nd(2, 242, 1, 5), zd("00f20001.pnt/00000005.")},
      {nd(2, 65536, 0x1a, 0), zd("10000001a.")},  // wider than four digits
      {nd(2, 242, 1, 0x12345), zd("00f20001.pnt/000012345.")},
      {nd(3, 242, 1, 0), std::nullopt},  // zone without outbound
      {nd(4, 242, 1, 0), std::nullopt},  // would exceed 127 characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(node_to_asc(c.node, 1));
    EXPECT_EQ(bink_out_name(c.node), c.base);
    EXPECT_EQ(bink_bsy_name(c.node), c.base ? std::optional(*c.base + "bsy") : std::nullopt);
    if (c.base) {
      EXPECT_EQ(bink_find_flo(c.node, "Crash"), *c.base + "clo");
    }
  }
}

// The value the job works from holds every name the Node operations form.
TEST_F(BinkleyTest, OutboundHoldsEveryNameOfTheNode) {
  configure("zone 4 .other.org othernet " + std::string(100, 'x') + "\n");
  struct Case {
    Node node;
    std::string point_dir, base;
    bool fits;
  };
  const Case cases[] = {
      {nd(2, 242, 1, 0), "", zd("00f20001."), true},
      {nd(2, 242, 1, 5), zd("00f20001.pnt"), zd("00f20001.pnt/00000005."), true},
      {nd(4, 242, 1, 0), "", path("out/" + std::string(100, 'x') + "/00f20001."), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(node_to_asc(c.node, 1));
    const std::optional<NodeOutbound> ob = bink_outbound(c.node);
    ASSERT_TRUE(ob);
    EXPECT_EQ(node_to_asc(ob->node, 1), node_to_asc(c.node, 1));
    EXPECT_EQ(ob->point_dir, c.point_dir);
    EXPECT_EQ(ob->base, c.base);
    EXPECT_EQ(ob->fits(), c.fits);
    EXPECT_EQ(ob->bsy, c.fits ? c.base + "bsy" : "");
    const std::array<std::string, 4> flo =
        c.fits ? std::array<std::string, 4>{c.base + "hlo", c.base + "flo", c.base + "dlo",
                                            c.base + "clo"}
               : std::array<std::string, 4>{};
    EXPECT_EQ(ob->flo, flo);
    EXPECT_EQ(bink_bsy_name(*ob), bink_bsy_name(c.node));
    EXPECT_EQ(bink_find_flo(*ob, "Direct"), bink_find_flo(c.node, "Direct"));
  }
  EXPECT_FALSE(bink_outbound(nd(3, 242, 1, 0)));  // zone without outbound
}

// Every name of a node is its base path plus three letters: a base path that
// leaves no room for them gives no names at all rather than cut ones.
TEST_F(BinkleyTest, BasePathLeavesRoomForTheExtension) {
  const std::size_t fixed = path("out").size() + 2 + std::string("00f20001.").size();
  configure("zone 5 .a.org a " + std::string(124 - fixed, 'f') + "\n" +  // base of 124
            "zone 6 .b.org b " + std::string(125 - fixed, 'g') + "\n");  // base of 125
  const Node fits = nd(5, 242, 1, 0), too_long = nd(6, 242, 1, 0);
  ASSERT_TRUE(bink_out_name(fits));
  EXPECT_EQ(bink_bsy_name(fits)->size(), 127u);
  EXPECT_EQ(bink_find_flo(fits, "Hold")->size(), 127u);
  EXPECT_EQ(bink_out_name(too_long), std::nullopt);
  EXPECT_EQ(bink_bsy_name(too_long), std::nullopt);
  EXPECT_EQ(bink_find_flo(too_long, "Hold"), std::nullopt);
  // One cause, one errno, whichever call meets it.
  for (const auto& call : std::vector<std::function<int(const Node&)>>{
           [](const Node& n) { return bink_bsy_create(n, 0); }, bink_bsy_delete_node,
           bink_bsy_release_node}) {
    errno = 0;
    EXPECT_EQ(call(too_long), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(call(nd(3, 242, 1, 0)), -1);  // no outbound for zone 3
    EXPECT_EQ(errno, ENOENT);
  }
}

TEST_F(BinkleyTest, FlavourNamesAndLetters) {
  struct ToFlav {
    std::string_view in;
    int out;
  };
  const ToFlav to_flav[] = {
      {"Crash", 'c'},  {"cRaSh", 'c'}, {"CRASH", 'c'}, {"hold", 'h'}, {"Normal", 'n'},
      {"direct", 'd'}, {"NONE", '-'},  {"None", '-'},  {"C", -1},     {"clo", -1},
      {"-", -1},       {"", -1},       {"Crashx", -1},
  };
  for (const auto& c : to_flav) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(asc_to_flav(c.in), c.out);
  }
  struct ToAsc {
    int in;
    std::string_view out;
  };
  const ToAsc to_asc[] = {
      {'h', "Hold"}, {'n', "Normal"}, {'d', "Direct"}, {'c', "Crash"},
      {'-', "None"}, {'x', "Normal"}, {'H', "Normal"}, {0, "Normal"},
  };
  for (const auto& c : to_asc) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(flav_to_asc(c.in), c.out);
  }
}

TEST_F(BinkleyTest, FileStatusHelpers) {
  write_file("f", "12345");
  make_dir("d");
  EXPECT_EQ(check_access(path("f"), 0), 1);
  EXPECT_EQ(check_access(path("f"), 1), 0);
  EXPECT_EQ(check_access(path("d"), 0), 0);
  EXPECT_EQ(check_access(path("d"), 1), 1);
  EXPECT_EQ(check_access(path("d"), 2), 0);
  EXPECT_EQ(check_access(path("missing"), 0), -1);
  EXPECT_EQ(check_size(path("f")), 5);
  EXPECT_EQ(check_size(path("missing")), -1);
  EXPECT_EQ(check_old(path("missing"), 0), -1);

  const time_t now = ::time(nullptr);
  auto set_mtime = [&](time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("f").c_str(), ts, 0), 0);
  };
  set_mtime(now - 100);
  EXPECT_EQ(check_old(path("f"), 50), 1);
  EXPECT_EQ(check_old(path("f"), 1000), 0);
  set_mtime(now + 3600);  // from the future: counts as old
  EXPECT_EQ(check_old(path("f"), 1000000), 1);
}

TEST_F(BinkleyTest, MkdirCreatesZoneAndPointDirectories) {
  configure();
  ASSERT_EQ(bink_mkdir(nd(2, 242, 1, 5)), 0);
  EXPECT_EQ(check_access(zd("00f20001.pnt"), 1), 1);
  EXPECT_EQ(file_mode(zd("")), 0755);
  EXPECT_EQ(file_mode(zd("00f20001.pnt")), 0755);
  EXPECT_EQ(bink_mkdir(nd(3, 242, 1, 0)), -1);

  // A regular file in place of the zone directory: left alone; a point
  // directory cannot be made below it.
  ASSERT_EQ(::rename(zd("").c_str(), path("zd-old").c_str()), 0);
  write_file("out/zd", "x");
  EXPECT_EQ(bink_mkdir(nd(2, 242, 1, 0)), 0);
  EXPECT_EQ(bink_mkdir(nd(2, 242, 1, 5)), -1);
  EXPECT_EQ(read_file("out/zd"), "x");
}

TEST_F(BinkleyTest, BsyCreateTestDelete) {
  configure();
  const Node n = nd(2, 242, 1, 0);
  verbose = 6;
  talvern_test::OutputCapture err(stderr);
  ASSERT_EQ(bink_bsy_create(n, 0), 0);
  EXPECT_EQ(err.finish(), "node=2:242/1.0 bsy file=" + zd("00f20001.bsy") + "\n" +
                              "Creating BSY file " + zd("00f20001.bsy") + " succeeded.\n");
  verbose = 0;
  EXPECT_EQ(read_file("out/zd/00f20001.bsy"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(file_mode(zd("00f20001.bsy")), 0644);
  EXPECT_EQ(dir_entries(zd("")), std::vector<std::string>{"00f20001.bsy"});  // no temporary left
  EXPECT_EQ(bink_bsy_test(n), 1);

  // Held already: refused, and the holder's file stays as it is.
  write_file("out/zd/00f20001.bsy", "holder");
  EXPECT_EQ(bink_bsy_create(n, 0), -1);
  EXPECT_EQ(read_file("out/zd/00f20001.bsy"), "holder");

  EXPECT_EQ(bink_bsy_delete(n), 0);
  EXPECT_FALSE(exists("out/zd/00f20001.bsy"));
  EXPECT_EQ(bink_bsy_test(n), 0);
  EXPECT_EQ(bink_bsy_delete(n), -1);  // gone already

  make_dir("out/zd/00f20001.bsy");  // a directory is no BSY file
  EXPECT_EQ(bink_bsy_test(n), 0);

  EXPECT_EQ(bink_bsy_test(nd(3, 242, 1, 0)), 0);
}

// The checked release frees only the file this process made; the plain
// delete frees any, for tools that free a node on purpose.
TEST_F(BinkleyTest, BsyReleaseFreesOnlyTheFileThisProcessMade) {
  configure();
  const Node n = nd(2, 242, 1, 0);
  const std::string bsy = zd("00f20001.bsy");
  auto replace = [&] {  // another mailer found the node free and took it
    ASSERT_EQ(::unlink(bsy.c_str()), 0);
    write_file("out/zd/00f20001.bsy", "4242\n");
  };

  ASSERT_EQ(bink_bsy_create(n, 0), 0);
  replace();
  EXPECT_EQ(bink_bsy_release(n), 1);
  EXPECT_EQ(read_file("out/zd/00f20001.bsy"), "4242\n");
  errno = 0;
  EXPECT_EQ(bink_bsy_release(n), -1);  // not taken here
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(bink_bsy_delete(n), 0);  // whoever made it
  EXPECT_FALSE(exists("out/zd/00f20001.bsy"));

  ASSERT_EQ(bink_bsy_create(n, 0), 0);
  ASSERT_EQ(::unlink(bsy.c_str()), 0);
  errno = 0;
  EXPECT_EQ(bink_bsy_release(n), -1);  // gone
  EXPECT_EQ(errno, ENOENT);

  ASSERT_EQ(bink_bsy_create(n, 0), 0);
  EXPECT_EQ(bink_bsy_release(n), 0);
  EXPECT_FALSE(exists("out/zd/00f20001.bsy"));

  // The attach that takes the node leaves a BSY file replaced while it
  // waited for the FLO file's lock, logged.
  const int fd = ::open(zd("00f20001.hlo").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lock_fd(fd), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) ::_exit(bink_attach_all(n, '^', {"/a"}, "Hold", 1) == 0 ? 0 : 1);
  EXPECT_TRUE(wait_blocked_on_lock(child));
  replace();
  ::close(fd);
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_EQ(read_file("out/zd/00f20001.hlo"), "^/a\n");
  EXPECT_EQ(read_file("out/zd/00f20001.bsy"), "4242\n");
  // The wait for the lock is said once it passes a second (the blocking
  // wait above starts only then).
  EXPECT_EQ(log_lines(), "bt qmzbatch: waiting for the lock on " + zd("00f20001.hlo") +
                             ", held by process " + std::to_string(::getpid()) + "\nbt BSY file " +
                             bsy + " is no longer ours, left in place\n");
}

TEST_F(BinkleyTest, BsyCreateForPointMakesPointDirectory) {
  configure();
  ASSERT_EQ(bink_bsy_create(nd(2, 242, 1, 5), 0), 0);
  EXPECT_TRUE(exists("out/zd/00f20001.pnt/00000005.bsy"));
  EXPECT_FALSE(exists("out/zd/00f20001.bsy"));
}

TEST_F(BinkleyTest, BsyWaitEndsAtOnceWhenCreationCannotSucceed) {
  struct Case {
    std::string name;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"outbound parent missing", [&] { ASSERT_EQ(::rmdir(path("out").c_str()), 0); }},
      {"zone directory is a file", [&] { write_file("out/zd", ""); }},
  };
  configure();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    EXPECT_EQ(in_child([] { return bink_bsy_create(nd(2, 242, 1, 0), 1) == -1 ? 0 : 1; }), 0);
    std::remove(path("out/zd").c_str());
    make_dir("out");
  }
}

// Anything but a regular file at the BSY name never goes away by waiting:
// ELOOP at once, even with the wait flag, and the thing stays.
TEST_F(BinkleyTest, BsyCreateRefusesANameThatIsNotARegularFile) {
  configure();
  make_dir("out/zd");
  const std::string bsy = zd("00f20001.bsy");
  for (const char* kind : {"dangling link", "directory"}) {
    SCOPED_TRACE(kind);
    std::remove(bsy.c_str());
    if (kind[0] == 'd') {
      make_dir("out/zd/00f20001.bsy");
    } else {
      ASSERT_EQ(::symlink("nowhere", bsy.c_str()), 0);
    }
    EXPECT_EQ(in_child([] { return bink_bsy_create(nd(2, 242, 1, 0), 1) == -1 ? errno : 0; }, 10),
              ELOOP);
    struct stat sb;
    ASSERT_EQ(::lstat(bsy.c_str(), &sb), 0);
    EXPECT_EQ(S_ISDIR(sb.st_mode), kind[0] == 'd');
  }
}

// The signal handler's release frees what this process took and nothing
// else, says nothing and keeps errno; afterwards nothing is left to free.
TEST_F(BinkleyTest, BsyReleaseUnloggedFreesOnlyWhatThisProcessTook) {
  configure("address 2:242/2\n");
  ASSERT_EQ(bink_bsy_create(nd(2, 242, 1, 0), 0), 0);
  ASSERT_EQ(bink_bsy_create(nd(2, 242, 2, 0), 0), 0);
  ASSERT_EQ(::unlink(zd("00f20002.bsy").c_str()), 0);
  write_file("out/zd/00f20002.bsy", "4242\n");  // another mailer's now
  write_file("out/zd/00f20003.bsy", "4343\n");  // never ours
  errno = EINTR;
  bink_bsy_release_unlogged();
  EXPECT_EQ(errno, EINTR);
  EXPECT_FALSE(exists("out/zd/00f20001.bsy"));
  EXPECT_EQ(read_file("out/zd/00f20002.bsy"), "4242\n");
  EXPECT_EQ(read_file("out/zd/00f20003.bsy"), "4343\n");
  EXPECT_EQ(bink_bsy_release(nd(2, 242, 1, 0)), -1);  // forgotten
  EXPECT_EQ(log_lines(), "");
}

// For every tool that links the library: a point's directory that is
// another user's symbolic link is not used (nothing is made where it
// points); one of this process's own user is.
TEST_F(BinkleyTest, AttachUsesAPointDirectoryLinkOnlyWhenItIsOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  configure();
  make_dir("out/zd");
  make_dir("elsewhere");
  const std::string pnt = zd("00f20001.pnt");
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), pnt.c_str()), 0);
  ASSERT_EQ(::lchown(pnt.c_str(), 54321, static_cast<gid_t>(-1)), 0);  // nobody's we know
  errno = 0;
  EXPECT_EQ(bink_attach(nd(2, 242, 1, 7), '^', "/a", "Hold", 1), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(dir_entries(path("elsewhere")), std::vector<std::string>{});

  ASSERT_EQ(::lchown(pnt.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(bink_attach(nd(2, 242, 1, 7), '^', "/a", "Hold", 1), 0);
  EXPECT_EQ(dir_entries(path("elsewhere")), std::vector<std::string>{"00000007.hlo"});
}

TEST_F(BinkleyTest, BsyWaitTakesNodeOnceHolderLetsGo) {
  configure();
  const Node n = nd(2, 242, 1, 0);
  ASSERT_EQ(bink_bsy_create(n, 0), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::usleep(300000);
    ::_exit(::unlink(zd("00f20001.bsy").c_str()) == 0 ? 0 : 1);
  }
  EXPECT_EQ(bink_bsy_create(n, 1), 0);
  EXPECT_EQ(wait_child(holder), 0);
  EXPECT_TRUE(exists("out/zd/00f20001.bsy"));
}

TEST_F(BinkleyTest, BsyCreateAllFreesWhatItTookWhenOneIsBusy) {
  configure("address 2:242/2\naddress 2:242/3\n");
  write_file("out/zd/00f20002.bsy", "other");
  EXPECT_EQ(bink_bsy_create_all(0), -1);
  EXPECT_FALSE(exists("out/zd/00f20001.bsy"));
  EXPECT_EQ(read_file("out/zd/00f20002.bsy"), "other");
  EXPECT_FALSE(exists("out/zd/00f20003.bsy"));
  EXPECT_EQ(bink_bsy_delete_all(), 0);  // list is empty again
  EXPECT_TRUE(exists("out/zd/00f20002.bsy"));

  ASSERT_EQ(::unlink(zd("00f20002.bsy").c_str()), 0);
  ASSERT_EQ(bink_bsy_create_all(0), 0);
  for (const char* f : {"00f20001.bsy", "00f20002.bsy", "00f20003.bsy"})
    EXPECT_TRUE(exists("out/zd/" + std::string(f)));
  ASSERT_EQ(::unlink(zd("00f20003.bsy").c_str()), 0);
  ASSERT_EQ(::unlink(zd("00f20002.bsy").c_str()), 0);
  write_file("out/zd/00f20002.bsy", "other");  // another holder's now
  EXPECT_EQ(bink_bsy_delete_all(), -1);        // one was removed behind our back
  EXPECT_FALSE(exists("out/zd/00f20001.bsy"));
  EXPECT_EQ(read_file("out/zd/00f20002.bsy"), "other");
}

TEST_F(BinkleyTest, FindFloPicksExistingFileFirst) {
  configure();
  const Node n = nd(2, 242, 1, 0);
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string_view> flav;
    std::optional<std::string> ext;
  };
  const Case cases[] = {
      {{}, "h", "hlo"},
      {{}, "H", "hlo"},
      {{}, "hold", "hlo"},
      {{}, "HOLD", "hlo"},
      {{}, "hlo", "hlo"},
      {{}, "Normal", "flo"},
      {{}, "d", "dlo"},
      {{}, "CLO", "clo"},
      {{}, "None", std::nullopt},
      {{}, "-", std::nullopt},
      {{}, "out", std::nullopt},
      {{}, "", std::nullopt},
      {{}, std::nullopt, std::nullopt},
      {{"flo"}, "Crash", "flo"},
      {{"clo", "hlo"}, "Crash", "hlo"},
      {{"clo", "dlo"}, std::nullopt, "dlo"},
      {{"clo", "flo"}, "bogus", "flo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.files.size() << " files, flavour " << c.flav.value_or("(none)"));
    std::filesystem::remove_all(zd(""));
    for (const auto& f : c.files) write_file("out/zd/00f20001." + f, "");
    EXPECT_EQ(bink_find_flo(n, c.flav),
              c.ext ? std::optional(zd("00f20001." + *c.ext)) : std::nullopt);
  }

  std::filesystem::remove_all(zd(""));
  EXPECT_EQ(bink_find_out(n, "out"), zd("00f20001.out"));
  EXPECT_EQ(bink_find_out(n, "flo"), std::nullopt);
  EXPECT_EQ(bink_find_out(n, "c"), zd("00f20001.cut"));
  write_file("out/zd/00f20001.dut", "");
  EXPECT_EQ(bink_find_out(n, "c"), zd("00f20001.dut"));
}

TEST_F(BinkleyTest, AttachAppendsLines) {
  configure();
  const Node n = nd(2, 242, 1, 0);
  ASSERT_EQ(bink_attach(n, '^', "/var/x/a.zip", "Hold", 0), 0);
  verbose = 4;
  talvern_test::OutputCapture err(stderr);
  ASSERT_EQ(bink_attach(n, 0, "/var/x/b.qmz", "Crash", 0), 0);
  const std::string dbg = err.finish();
  verbose = 0;
  EXPECT_EQ(dbg.find("attach mode="), std::string::npos);
  EXPECT_NE(dbg.find("attach name=/var/x/b.qmz\n"), std::string::npos);
  ASSERT_EQ(bink_attach(n, '#', "/var/x/c", std::nullopt, 0), 0);
  EXPECT_EQ(read_file("out/zd/00f20001.hlo"), "^/var/x/a.zip\n/var/x/b.qmz\n#/var/x/c\n");
  EXPECT_FALSE(exists("out/zd/00f20001.clo"));
  EXPECT_EQ(file_mode(zd("00f20001.hlo")), 0644);

  // An existing file's bits are its owner's: an append leaves them alone.
  ASSERT_EQ(::chmod(zd("00f20001.hlo").c_str(), 0600), 0);
  ASSERT_EQ(bink_attach(n, '^', "/d", "Hold", 1), 0);
  EXPECT_EQ(file_mode(zd("00f20001.hlo")), 0600);
  EXPECT_FALSE(exists("out/zd/00f20001.bsy"));  // taken and freed again

  EXPECT_EQ(bink_attach(nd(2, 242, 9, 0), '^', "/e", "None", 0), -1);
  EXPECT_EQ(bink_attach(nd(3, 242, 1, 0), '^', "/e", "Hold", 0), -1);
  EXPECT_FALSE(exists("out/zd/00f20009.flo"));
  EXPECT_EQ(log_lines(), "");
}

TEST_F(BinkleyTest, AttachForPointUsesPointDirectory) {
  configure();
  ASSERT_EQ(bink_attach(nd(2, 242, 1, 5), '^', "/f", "Normal", 0), 0);
  EXPECT_EQ(read_file("out/zd/00f20001.pnt/00000005.flo"), "^/f\n");
}

TEST_F(BinkleyTest, AttachWritesDosNames) {
  configure("dosdrive D: " + path("out") + "\n");
  const Node n = nd(2, 242, 1, 0);
  ASSERT_EQ(bink_attach(n, '^', path("out/zd/job.zip"), "Hold", 0), 0);
  ASSERT_EQ(bink_attach(n, 0, path("out/zd/job.qmz"), "Hold", 0), 0);
  EXPECT_EQ(read_file("out/zd/00f20001.hlo"), "^D:\\zd\\job.zip\r\nD:\\zd\\job.qmz\r\n");

  EXPECT_EQ(bink_attach(nd(2, 242, 2, 0), '^', "/elsewhere/x", "Hold", 0), -1);
  EXPECT_EQ(log_lines(), "bt can't convert file name to MSDOS: /elsewhere/x\n");
  EXPECT_FALSE(exists("out/zd/00f20002.hlo"));
}

// Several files go in as one write under the lock; a last line without its
// line end is ended first, in the line end of the FLO file's kind, when it
// names a file. One that names nothing (or a directory) is what a power cut
// left of an earlier append: marked done, then ended.
TEST_F(BinkleyTest, AttachAllEndsTheLastLineThenAppendsEveryLine) {
  struct Case {
    const char* name;
    std::string extra, before, after;
    const char* log;  // "completed", "torn" or none
  };
  const std::string file = path("old"), dir = path("out");
  const Case cases[] = {
      {"ended", "", "^/old\n", "^/old\n^/j/a.zip\n^/j/a.qmz\n", nullptr},
      {"unended, naming a file", "", "^" + file, "^" + file + "\n^/j/a.zip\n^/j/a.qmz\n",
       "completed"},
      {"unended, naming a file, no mode", "", file, file + "\n^/j/a.zip\n^/j/a.qmz\n", "completed"},
      {"torn: a mode alone", "", "^/j/x.zip\n^", "^/j/x.zip\n~\n^/j/a.zip\n^/j/a.qmz\n", "torn"},
      {"torn: a cut path naming a directory", "", "^" + dir, "~" + dir + "\n^/j/a.zip\n^/j/a.qmz\n",
       "torn"},
      {"torn: a cut path naming nothing", "", "#/j/b.zip\n^/j/x.z",
       "#/j/b.zip\n~/j/x.z\n^/j/a.zip\n^/j/a.qmz\n", "torn"},
      {"empty", "", "", "^/j/a.zip\n^/j/a.qmz\n", nullptr},
      {"dos, unended", "dosdrive D: /j\n", "^D:\\old", "^D:\\old\r\n^D:\\a.zip\r\n^D:\\a.qmz\r\n",
       "completed"},
  };
  write_file("old", "");
  std::string log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cf_reset_state();
    cf_initialize();
    configure(c.extra);
    write_file("out/zd/00f20001.flo", c.before);
    ASSERT_EQ(bink_attach_all(nd(2, 242, 1, 0), '^', {"/j/a.zip", "/j/a.qmz"}, "Hold", 0), 0);
    EXPECT_EQ(read_file("out/zd/00f20001.flo"), c.after);
    if (c.log == nullptr) continue;
    log += "bt qmzbatch: FLO file " + zd("00f20001.flo") +
           (std::string_view(c.log) == "torn" ? " ended in a torn line, marked as done\n"
                                              : " ended without a line end, completed\n");
    EXPECT_EQ(log_lines(), log);
  }
}

// The lock is held from open() until commit() has written and synced.
TEST_F(BinkleyTest, FloAppenderHoldsTheLockUntilItHasAppended) {
  configure();
  make_dir("out/zd");
  const std::string flo = zd("00f20001.flo");
  const std::optional<NodeOutbound> ob = bink_outbound(nd(2, 242, 1, 0));
  ASSERT_TRUE(ob);
  std::optional<FloAppender> appender = FloAppender::open(*ob, flo);
  ASSERT_TRUE(appender);
  EXPECT_TRUE(locked_elsewhere(flo));
  const std::optional<std::string> lines = bink_flo_lines('^', {"/j/a.zip"});
  ASSERT_TRUE(lines);
  ASSERT_TRUE(std::move(*appender).commit(*lines));
  EXPECT_FALSE(locked_elsewhere(flo));
  EXPECT_EQ(read_file("out/zd/00f20001.flo"), "^/j/a.zip\n");
}

// A BSY file that the attach took and cannot free would block the node: the
// line is appended all the same, and the log says so.
TEST_F(BinkleyTest, AttachReportsABsyFileItCannotFree) {
  configure();
  make_dir("out/zd");
  const std::string bsy = zd("00f20001.bsy"), flo = zd("00f20001.hlo");
  const int fd = ::open(flo.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lock_fd(fd), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) ::_exit(bink_attach_all(nd(2, 242, 1, 0), '^', {"/a"}, "Hold", 1) == 0 ? 0 : 1);
  // While the attach waits for the FLO file, someone removes its BSY file.
  EXPECT_TRUE(wait_blocked_on_lock(child));
  EXPECT_EQ(::unlink(bsy.c_str()), 0);
  ::close(fd);
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_EQ(read_file("out/zd/00f20001.hlo"), "^/a\n");
  EXPECT_EQ(log_lines(), "bt qmzbatch: waiting for the lock on " + flo + ", held by process " +
                             std::to_string(::getpid()) + "\nbt can't remove BSY file " + bsy +
                             "  (errno=2: No such file or directory)\n");
}

TEST_F(BinkleyTest, AttachFailsWhenFloFileCannotBeOpened) {
  configure();
  make_dir("out/zd/00f20001.hlo");
  EXPECT_EQ(bink_attach(nd(2, 242, 1, 0), '^', "/a", "Hold", 1), -1);
  EXPECT_EQ(log_lines(), "bt append to FLO file " + zd("00f20001.hlo") +
                             " failed  (errno=21: Is a directory)\n");
  EXPECT_FALSE(exists("out/zd/00f20001.bsy"));  // freed on the way out
}

// A failed append leaves the FLO file as it was: an existing one without
// the cut line, a new one not at all.
TEST_F(BinkleyTest, AttachFailedWriteLeavesFloFileAsItWas) {
  configure();
  std::string old;
  for (int i = 0; i < 400; ++i) old += "^/old/" + std::to_string(1000 + i) + "\n";
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing);
    std::filesystem::remove_all(path("out"));
    std::filesystem::remove(path("log"));
    make_dir("out/zd");
    if (existing) write_file("out/zd/00f20001.flo", old);
    // The size limit lets part of the line through (but all of the log
    // line): the cut line must not stay behind.
    const rlim_t limit = (existing ? old.size() : 0) + 200;
    EXPECT_EQ(in_child([&] {
                std::signal(SIGXFSZ, SIG_IGN);
                struct rlimit rl = {limit, limit};
                if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
                const std::string name = "/new/" + std::string(300, 'f');
                return bink_attach(nd(2, 242, 1, 0), '^', name, "Normal", 0) == -1 ? 0 : 1;
              }),
              0);
    if (existing) {
      EXPECT_EQ(read_file("out/zd/00f20001.flo"), old);
    } else {
      EXPECT_FALSE(exists("out/zd/00f20001.flo"));
    }
    EXPECT_EQ(log_lines(), "bt append to FLO file " + zd("00f20001.flo") +
                               " failed  (errno=27: File too large)\n");
  }
}

// Another user of the outbound may put a link, or a FIFO, at a FLO name:
// the attach fails at once, writes nothing through it and changes no bits.
TEST_F(BinkleyTest, AttachNeverFollowsALinkAtTheFloName) {
  configure();
  const std::string flo = zd("00f20001.flo");
  const std::string err_link = "  (errno=40: Too many levels of symbolic links)\n";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string err;
  };
  const Case cases[] = {
      {"link to a private file",
       [&] {
         write_file("private", "secret\n");
         ASSERT_EQ(::chmod(path("private").c_str(), 0600), 0);
         std::filesystem::create_symlink(path("private"), flo);
       },
       err_link},
      {"dangling link", [&] { std::filesystem::create_symlink(path("nothing"), flo); }, err_link},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(flo.c_str(), 0644), 0); },
       "  (errno=22: Invalid argument)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path("out"));
    std::filesystem::remove(path("log"));
    make_dir("out/zd");
    c.plant();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(bink_attach(nd(2, 242, 1, 0), '^', "/j/a.zip", "Normal", 0), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(log_lines(), "bt append to FLO file " + flo + " failed" + c.err);
    EXPECT_FALSE(std::filesystem::exists(path("nothing")));
  }
  EXPECT_EQ(read_file("private"), "secret\n");
  EXPECT_EQ(file_mode(path("private")), 0600);
}

// A mailer of the outbound's group marks the lines it has sent: where the
// zone's directory is group-writable, a new FLO file is too.
TEST_F(BinkleyTest, NewFloFileIsGroupWritableWhereTheOutboundIs) {
  configure();
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group);
    std::filesystem::remove_all(path("out"));
    make_dir("out/zd");
    ASSERT_EQ(::chmod(path("out/zd").c_str(), group ? 02775 : 0755), 0);
    ASSERT_EQ(bink_attach(nd(2, 242, 1, 0), '^', "/j/a.zip", "Normal", 0), 0);
    EXPECT_EQ(file_mode(zd("00f20001.flo")), group ? 0664 : 0644);
  }
}

TEST_F(BinkleyTest, AttachReopensFloFileRemovedWhileWaitingForLock) {
  configure();
  make_dir("out/zd");
  const std::string flo = zd("00f20001.flo");
  int fd = ::open(flo.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lock_fd(fd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(bink_attach(nd(2, 242, 1, 0), '^', "/sent", "Normal", 0) == 0 ? 0 : 1);

  EXPECT_TRUE(wait_blocked_on_lock(child));
  // The mailer has sent the list and removes it.
  ASSERT_EQ(::unlink(flo.c_str()), 0);
  ::close(fd);
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_EQ(read_file("out/zd/00f20001.flo"), "^/sent\n");
}

TEST_F(BinkleyTest, ConcurrentAttachesLoseNoLine) {
  configure();
  constexpr int k_children = 4, k_lines = 50;
  std::vector<pid_t> pids;
  for (int c = 0; c < k_children; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
      for (int i = 0; i < k_lines; ++i) {
        std::string name = "/job/" + std::to_string(c) + "-" + std::to_string(i);
        if (bink_attach(nd(2, 242, 1, 0), '^', name, "Crash", 0) != 0) ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) EXPECT_EQ(wait_child(pid, 60), 0);

  std::istringstream in(read_file("out/zd/00f20001.clo"));
  std::set<std::string> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    seen.insert(line);
  }
  EXPECT_EQ(count, k_children * k_lines);
  for (int c = 0; c < k_children; ++c)
    for (int i = 0; i < k_lines; ++i)
      EXPECT_EQ(seen.count("^/job/" + std::to_string(c) + "-" + std::to_string(i)), 1u);
}

}  // namespace
