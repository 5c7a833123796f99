// The run beside other users of the outbound and under the system's limits:
// a careless or hostile member of the outbound's group (links and other
// files where the run expects its own), a user who can only read the
// outbound (locks), a caller's text with a line break, and the limits of a
// cron or systemd job. Each ends promptly with its exit code and log line,
// and leaves what it does not own as it was. Cases that need a second user
// make a throwaway one (root only; CI runs as root).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/exit.h"
#include "support/qmzbatch_fixture.h"

namespace {

using talvern::k_exit_busy;
using talvern::k_exit_failed;
using talvern::k_exit_ok;
using talvern::k_exit_usage;

// The emulator the suite runs under (scripts/cross sets it), or null.
const char* under_emulator() { return std::getenv("TALVERN_TEST_EMULATOR"); }

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace talvern_test;

constexpr const char* k_needs_root =
    "needs root: makes a throwaway user and group for the other user (CI runs as root)";

// A user and group of their own, made for one test and removed after it.
class ThrowawayUser {
 public:
  ThrowawayUser() : name_("qmzt" + std::to_string(::getpid())) {
    const std::string add = "useradd --system --no-create-home --user-group --shell /bin/false " +
                            name_ + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) return;
    made_ = true;
    if (const struct passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~ThrowawayUser() {
    if (!made_) return;
    if (std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str()) != 0)
      ADD_FAILURE() << "could not remove the throwaway user " << name_;
    // userdel takes the user's own group along where the system is set so.
    if (::getgrnam(name_.c_str()) != nullptr &&
        std::system(("groupdel " + name_ + " >/dev/null 2>&1").c_str()) != 0)
      ADD_FAILURE() << "could not remove the throwaway group " << name_;
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  bool ok() const { return made_ && uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // A command prefix that runs what follows as this user, no other groups.
  std::vector<std::string> as_user() const {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
            "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
  }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

class SharedOutboundTest : public QmzbatchRunTest {
 protected:
  // Makes the throwaway user, or says why the test is skipped.
  bool other_user() {
    if (::geteuid() != 0) return false;
    user_.emplace();
    return user_->ok();
  }
  // A symbolic link at `rel` to `target`, owned by `uid`.
  void link_of(uid_t uid, const std::string& target, std::string_view rel) {
    fs::create_symlink(target, path(rel));
    ASSERT_EQ(::lchown(path(rel).c_str(), uid, static_cast<gid_t>(-1)), 0);
  }
  // A directory of private files that nobody may reach through the run.
  void make_private(std::string_view rel) {
    write_file(std::string(rel) + "/secret", "secret\n");
    ASSERT_EQ(::chmod(path(std::string(rel) + "/secret").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(path(rel).c_str(), 0700), 0);
  }
  void expect_private_untouched(std::string_view rel) {
    EXPECT_EQ(dir_entries(path(rel)), std::vector<std::string>{"secret"});
    EXPECT_EQ(read_file(std::string(rel) + "/secret"), "secret\n");
    EXPECT_EQ(mode_of(path(std::string(rel) + "/secret")), 0600);
    EXPECT_EQ(mode_of(path(rel)), 0700);
  }
  void expect_batch_kept() {
    EXPECT_EQ(dir_entries(path("bt/out/batch")), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(read_file("bt/out/batch/a.txt"), "alpha\n");
    EXPECT_EQ(read_file("bt/out/batch/b.txt"), "beta\n");
  }
  // The whole scratch tree becomes `uid`'s, so that a run as that user can
  // work in it, with a copy of the binary (the build tree may be closed to
  // other users, as a package build's is).
  void give_tree_to(uid_t uid, gid_t gid) {
    fs::copy_file(bin_, path("qmzbatch-copy"));
    bin_ = path("qmzbatch-copy");
    ASSERT_EQ(::chmod(bin_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir_.c_str(), uid, gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
  // Waits up to 10 s for `line` in the run's log.
  bool wait_for_log(const std::string& line) {
    for (int i = 0; i < 1000; ++i) {
      if (has_line(child_log(), line)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // In a forked child: becomes the throwaway user when there is one (the
  // outbound's reader), else stays who it is. False when that fails.
  bool become_reader() const {
    if (!user_) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(user_->gid()) == 0 &&
           ::setuid(user_->uid()) == 0;
  }
  // Lets other users reach the scratch tree, as they may reach an outbound.
  void open_tree_to_readers() const { ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0); }

  std::string job_line() const {
    return "qmzbatch job qq000001: to 2:2/3.0 / unpack qq000001.zip\n";
  }

  std::optional<ThrowawayUser> user_;
};

// A group member puts a link to a private directory (or file) of the
// gateway user where the run expects the batch directory, one of its
// components, a point's directory or the sequencer file: the run refuses
// before it packs or writes anything, and what the link points at stays as
// it was.
TEST_F(SharedOutboundTest, AnotherUsersLinkIsNeverFollowed) {
  if (!other_user()) GTEST_SKIP() << k_needs_root;
  struct Case {
    const char* name;
    std::string link, target, node, batch;
    int code;
    std::string log;
  };
  const std::string seq = path("spool/seq/seq.qm");
  const Case cases[] = {
      {"batch directory", "bt/out/batch", path("private"), "2:2/3", "batch", 71,
       "qmzbatch qmzbatch: " + path("bt/out/batch") +
           " is another user's symbolic link, not followed\n"},
      {"a component of the batch directory", "bt/out/sub", path("private"), "2:2/3", "sub/batch",
       71,
       "qmzbatch qmzbatch: " + path("bt/out/sub") +
           " is another user's symbolic link, not followed\n"},
      {"point directory", "bt/out/00020003.pnt", path("private"), "2:2/3.4", "batch", 71,
       "qmzbatch qmzbatch: " + path("bt/out/00020003.pnt") +
           " is another user's symbolic link, not followed\n"},
      {"sequencer file", "spool/seq/seq.qm", path("private/secret"), "2:2/3", "batch", 72,
       "qmzbatch can't access sequencer file " + path("spool") +
           "/seq/seq.qm  (errno=40: Too many levels of symbolic links)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("bt"));
    fs::remove_all(path("spool/seq"));
    fs::remove_all(path("private"));
    make_dir("spool/seq");
    make_dir("bt/out/batch");
    write_file("bt/out/batch/a.txt", "alpha\n");
    write_file("bt/out/batch/b.txt", "beta\n");
    if (c.link == "bt/out/batch") fs::remove_all(path("bt/out/batch"));
    make_private("private");
    link_of(user_->uid(), c.target, c.link);
    write_file("logs/log", "");
    Result r = run({"-c", cfg(), "-b", c.batch, "-w", c.node});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(child_log(), c.log);
    expect_private_untouched("private");
    // Nothing queued, no BSY file, no job: the link is all there is.
    for (const auto& e : dir_entries(path("bt/out")))
      EXPECT_TRUE(e == "batch" || e == "sub" || e == "00020003.pnt") << e;
    EXPECT_EQ(fs::read_symlink(path(c.link)).string(), c.target);
  }
}

// The rule is not "refuse every link": the run's own user's links (or
// root's) at the batch directory, a point's directory and the sequencer
// file are followed, and the job is queued through them.
TEST_F(SharedOutboundTest, OwnLinksAreFollowed) {
  fs::rename(path("bt/out/batch"), path("own-batch"));
  fs::create_symlink(path("own-batch"), path("bt/out/batch"));
  make_dir("own-point");
  fs::create_symlink(path("own-point"), path("bt/out/00020003.pnt"));
  write_file("own-seq", "41\n");
  fs::create_symlink(path("own-seq"), path("spool/seq/seq.qm"));
  Result r = run({"-c", cfg(), "2:2/3.4"});
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  EXPECT_EQ(child_log(), "qmzbatch job qq000042: to 2:2/3.4 / unpack qq000042.zip\n");
  EXPECT_EQ(read_file("own-seq"), "42\n");
  EXPECT_EQ(dir_entries(path("own-batch")), std::vector<std::string>{});
  EXPECT_EQ(archive_members(path("bt/out/qq000042.zip")),
            (std::vector<std::string>{"a.txt", "b.txt"}));
  const std::string out = path("bt/out/");
  EXPECT_EQ(read_file("own-point/00000004.flo"),
            "^" + out + "qq000042.zip\n^" + out + "qq000042.qmz\n");
  EXPECT_EQ(dir_entries(path("own-point")), std::vector<std::string>{"00000004.flo"});
}

// A link, dangling or not, a FIFO or a directory at the BSY name is no BSY
// file: an error with its line, never "busy"; -w does not wait on it, and
// the stale check does not remove it however old it is.
TEST_F(SharedOutboundTest, BsyNameThatIsNotARegularFileIsAnError) {
  auto lines = config_lines();
  lines.push_back("QMZBsyStale 1");
  write_config(lines);
  write_file("target", "target\n");
  const std::string bsy = path("bt/out/00020003.bsy");
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::file_type type;
  };
  const Case cases[] = {
      {"dangling link", [&] { fs::create_symlink(path("nowhere"), bsy); }, fs::file_type::symlink},
      {"link to a file", [&] { fs::create_symlink(path("target"), bsy); }, fs::file_type::symlink},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(bsy.c_str(), 0644), 0); }, fs::file_type::fifo},
      {"directory", [&] { make_dir("bt/out/00020003.bsy"); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bsy);
    write_file("logs/log", "");
    c.make();
    const struct timespec old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, bsy.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    Result r = finish(start({"-c", cfg(), "-w", "2:2/3"}), 10s);
    EXPECT_EQ(r.code, k_exit_failed);
    EXPECT_EQ(child_log(), "qmzbatch qmzbatch: BSY name " + bsy + " is not a regular file\n");
    EXPECT_EQ(fs::symlink_status(bsy).type(), c.type);
    EXPECT_EQ(read_file("target"), "target\n");
    EXPECT_EQ(dir_entries(path("spool/seq")), std::vector<std::string>{});
    expect_batch_kept();
  }
}

// Someone fills the names of the BSY file's temporaries: the run cannot
// make its BSY file, which is an error, not a busy node (-w would wait for
// ever). The planted files are not the run's to remove.
TEST_F(SharedOutboundTest, PlantedLockTemporariesAreAnErrorNotBusy) {
  RunOptions opts;
  // The shell's id is the run's: it plants the names, then becomes the run.
  opts.wrapper = {"/bin/sh", "-c",
                  "i=0; while [ $i -lt 100 ]; do : >" + path("bt/out") +
                      "/.00020003.bsy.tmp.$$.$i; i=$((i+1)); done; exec \"$@\"",
                  "sh"};
  Result r = finish(start({"-c", cfg(), "-w", "2:2/3"}, opts), 10s);
  EXPECT_EQ(r.code, k_exit_failed);
  EXPECT_EQ(child_log(), "qmzbatch qmzbatch: can't create BSY file " + path("bt/out/00020003.bsy") +
                             "  (errno=11: Resource temporarily unavailable)\n");
  EXPECT_FALSE(exists("bt/out/00020003.bsy"));
  EXPECT_EQ(dir_entries(path("bt/out")).size(), 101u);  // batch and the 100 planted names
  EXPECT_EQ(dir_entries(path("spool/seq")), std::vector<std::string>{});
  expect_batch_kept();
}

// A user who may only read the outbound locks what it can open: the zone's
// directory (which serialised the stale check once). The runs go on; the
// serialisation's own file is open to the outbound's writers only.
TEST_F(SharedOutboundTest, ReaderCannotHoldUpTheStaleCheck) {
  auto lines = config_lines();
  lines.push_back("QMZBsyStale 10");
  write_config(lines);
  // As a user who may only read the outbound, where the test can make one.
  if (::geteuid() == 0 && other_user()) open_tree_to_readers();
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (!become_reader()) ::_exit(2);
    const int fd = ::open(path("bt/out").c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  Result r = finish(start({"-c", cfg(), "2:2/3"}), 10s);
  (void)!::write(release[1], &c, 1);
  EXPECT_EQ(wait_child(holder), 0);
  EXPECT_EQ(r.code, k_exit_ok) << r.err;
  EXPECT_EQ(child_log(), job_line());
  const std::string lock = path("bt/out/.qmzbatch-stale.lock");
  EXPECT_EQ(mode_of(lock), 0600);
  if (!user_ || !user_->ok())
    GTEST_SKIP() << k_needs_root << " (the reader's open of the lock file)";
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    if (!become_reader()) ::_exit(2);
    if (::open(path("bt/out/00020003.flo").c_str(), O_RDONLY) < 0) ::_exit(3);  // reads the rest
    ::_exit(::open(lock.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
  }
  EXPECT_EQ(wait_child(reader), 0);
}

// A reader's lock on the sequencer file or a FLO file (both readable by
// all) holds the run up: it waits, but says so once and names the holder.
TEST_F(SharedOutboundTest, LockHeldElsewhereIsWaitedForAndSaid) {
  // As a user who may only read the outbound, where the test can make one.
  if (::geteuid() == 0 && other_user()) open_tree_to_readers();
  for (const char* rel : {"spool/seq/seq.qm", "bt/out/00020003.flo"}) {
    SCOPED_TRACE(rel);
    fs::remove_all(path("bt"));
    fs::remove_all(path("spool/seq"));
    make_dir("spool/seq");
    write_file("bt/out/batch/a.txt", "alpha\n");
    write_file("bt/out/batch/b.txt", "beta\n");
    write_file("logs/log", "");
    write_file(rel, "");
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      if (!become_reader()) ::_exit(2);
      const int fd = ::open(path(rel).c_str(), O_RDONLY);
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(1);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    Proc p = start({"-c", cfg(), "2:2/3"});
    const std::string waiting = "qmzbatch qmzbatch: waiting for the lock on " + path(rel) +
                                ", held by process " + std::to_string(holder) + "\n";
    EXPECT_TRUE(wait_for_log(waiting));
    (void)!::write(release[1], &c, 1);
    Result r = finish(p, 10s);
    EXPECT_EQ(wait_child(holder), 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    EXPECT_EQ(r.code, k_exit_ok) << r.err;
    const std::string log = child_log();
    EXPECT_TRUE(log == waiting + job_line() || log == job_line() + waiting) << log;
    EXPECT_EQ(file_lines(path("bt/out/00020003.flo")).size(), 2u);
  }
}

// In an outbound shared by a group (2775) and under umask 002, a point's
// directory keeps group write and the set-group-ID bit, so that a mailer of
// the group can take the point's BSY file; elsewhere it is 0755.
TEST_F(SharedOutboundTest, PointDirectoryKeepsTheGroupOfASharedOutbound) {
  RunOptions opts;
  opts.wrapper = {"/bin/sh", "-c", "umask 002; exec \"$@\"", "sh"};
  for (const mode_t outbound : {02775, 0755}) {
    SCOPED_TRACE(outbound);
    fs::remove_all(path("bt/out/00020003.pnt"));
    write_file("bt/out/batch/a.txt", "alpha\n");
    ASSERT_EQ(::chmod(path("bt/out").c_str(), outbound), 0);
    Result r = run({"-c", cfg(), "2:2/3.4"}, opts);
    ASSERT_EQ(r.code, k_exit_ok) << r.err;
    struct stat sb;
    ASSERT_EQ(::stat(path("bt/out/00020003.pnt").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, outbound == 0755 ? 0755u : 02775u);
  }
}

// The archiver runs with the file-creation mask 077 (its archive is never
// readable by others, not even while it is written) and with the signal
// actions the caller handed down: SIGXFSZ, which the run ignores itself,
// at its default unless the caller ignored it.
TEST_F(SharedOutboundTest, ArchiverRunsPrivateWithTheCallersSignalActions) {
  write_config(config_lines("umask >" + path("umask") + "; grep SigIgn /proc/self/status >" +
                            path("ignored") + "; " + k_zip));
  const unsigned long long xfsz = 1ULL << (SIGXFSZ - 1), pipe = 1ULL << (SIGPIPE - 1);
  auto ignored = [&] { return std::stoull(read_file("ignored").substr(7), nullptr, 16); };
  Result r = run({"-c", cfg(), "2:2/3"});
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  EXPECT_EQ(read_file("umask"), "0077\n");
  EXPECT_EQ(ignored() & (xfsz | pipe), 0u);
  EXPECT_EQ(mode_of(path("bt/out/qq000001.zip")), 0600);

  write_file("bt/out/batch/c.txt", "gamma\n");
  RunOptions opts;
  opts.fsize_limit = 1 << 20;  // with SIGXFSZ ignored by the caller
  r = run({"-c", cfg(), "2:2/3"}, opts);
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  EXPECT_EQ(ignored() & (xfsz | pipe), xfsz);
}

// The limits of a cron or systemd job end the run as TERM does: the
// archiver's group ended, the job's files gone, the batch kept, the node
// freed. A file-size limit makes the write fail instead, reported and undone
// as any failed write.
TEST_F(SharedOutboundTest, LimitsEndTheRunCleanly) {
  for (const int sig : {SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF}) {
    SCOPED_TRACE(sig);
    write_file("logs/log", "");
    write_config(config_lines(std::string(k_zip) + " && kill -" + std::to_string(sig) +
                              " $PPID && sleep 5"));
    Result r = finish(start({"-c", cfg(), "2:2/3"}), 10s);
    EXPECT_EQ(r.code, 1000 + sig);
    EXPECT_EQ(child_log(), "");
    EXPECT_EQ(dir_entries(path("bt/out")), std::vector<std::string>{"batch"});
    expect_batch_kept();
  }

  // A FLO file beyond the limit: its append fails with EFBIG, not the run.
  write_config(config_lines());
  fs::remove(path("spool/seq/seq.qm"));
  write_file("logs/log", "");
  const std::string flo_text(1800, 'x');
  write_file("bt/out/00020003.flo", flo_text + "\n");
  RunOptions opts;
  opts.wrapper = {"/usr/bin/prlimit", "--fsize=1024", "--"};
  Result r = finish(start({"-c", cfg(), "2:2/3"}, opts), 10s);
  EXPECT_EQ(r.code, k_exit_failed) << r.err;
  EXPECT_EQ(child_log(), job_line() + "qmzbatch append to FLO file " + path("bt/out/00020003.flo") +
                             " failed  (errno=27: File too large)\n"
                             "qmzbatch qmz: failed to spool job qq000001\n");
  EXPECT_EQ(read_file("bt/out/00020003.flo"), flo_text + "\n");
  EXPECT_EQ(dir_entries(path("bt/out")), (std::vector<std::string>{"00020003.flo", "batch"}));
  expect_batch_kept();

  // A log file beyond the limit loses its lines, and the job goes on.
  const std::string log_text(2000, 'l');
  write_file("logs/log", log_text + "\n");
  fs::remove(path("bt/out/00020003.flo"));
  r = finish(start({"-c", cfg(), "2:2/3"}, opts), 10s);
  EXPECT_EQ(r.code, k_exit_ok) << r.err;
  EXPECT_EQ(read_file("logs/log"), log_text + "\n");
  EXPECT_EQ(file_lines(path("bt/out/00020003.flo")).size(), 2u);
  EXPECT_FALSE(exists("bt/out/00020003.bsy"));
}

// An archiver that cannot be started (here: no process left for its user)
// is logged with the system's reason, not as an exit code.
TEST_F(SharedOutboundTest, ArchiverThatCannotBeStartedIsLoggedWithItsReason) {
  if (const char* emulator = under_emulator())
    GTEST_SKIP() << "a process limit binds the emulator (" << emulator << "), not the run";
  RunOptions opts;
  // Root has no process limit: the run is then the throwaway user's, its
  // only process. Any other user has processes besides the run.
  if (::geteuid() == 0) {
    if (!other_user()) GTEST_SKIP() << k_needs_root;
    give_tree_to(user_->uid(), user_->gid());
    opts.wrapper = user_->as_user();
  }
  for (const char* w : {"/usr/bin/prlimit", "--nproc=1", "--"}) opts.wrapper.emplace_back(w);
  // The leak check at the end of a sanitized run needs a thread of its own,
  // which the limit refuses too.
  opts.env = {"ASAN_OPTIONS=detect_leaks=0"};
  Result r = finish(start({"-c", cfg(), "2:2/3"}, opts), 10s);
  EXPECT_EQ(r.code, k_exit_failed) << r.err;
  EXPECT_EQ(child_log(), "qmzbatch qmz: can't start zip -q -j " + path("bt/out/qq000001.zip") +
                             " " + path("bt/out/batch/.qmz.00020003") +
                             "/*  (errno=11: Resource temporarily unavailable)\n");
  EXPECT_EQ(dir_entries(path("bt/out")), std::vector<std::string>{"batch"});
  expect_batch_kept();
}

// Under an address-space limit, memory may run out at any step, start-up
// included: every run ends with "Memory exhausted." and 71 or does its job,
// never aborts, and never leaves the node locked.
TEST_F(SharedOutboundTest, MemoryExhaustedAnywhereEndsWith71AndFreesTheNode) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than any limit tried";
#endif
  if (const char* emulator = under_emulator())
    GTEST_SKIP() << "an address-space limit binds the emulator (" << emulator << "), not the run";
  // Many batch files make the recording grow well after the BSY file is taken.
  for (int i = 0; i < 3000; ++i) write_file("bt/out/batch/f" + std::to_string(i), "x");
  write_config(config_lines("exit 3"));
  int exhausted = 0, exhausted_holding = 0, loaded = 0;
  for (long limit = 1L << 21; limit < (24L << 20); limit += 32L << 10) {
    RunOptions opts;
    opts.wrapper = {"/usr/bin/prlimit", "--as=" + std::to_string(limit), "--"};
    Result r = finish(start({"-c", cfg(), "-vvvvv", "2:2/3"}, opts), 10s);
    // The dynamic loader found no room ("error while loading shared
    // libraries", "cannot allocate TLS", "out of memory"): the program never
    // ran. It never ends with 127 itself.
    if (r.code == 127) continue;
    if (r.code == 1000 + SIGSEGV && loaded == 0) continue;  // no room for the first stack page
    ++loaded;
    SCOPED_TRACE(limit);
    EXPECT_TRUE(r.code == k_exit_failed || r.code == k_exit_ok) << r.code << "\n" << r.err;
    ASSERT_FALSE(exists("bt/out/00020003.bsy")) << r.err;
    if (r.err.find("Memory exhausted.") != std::string::npos) {
      EXPECT_EQ(r.code, k_exit_failed);
      ++exhausted;
      if (r.err.find("Creating BSY file " + path("bt/out/00020003.bsy") + " succeeded") !=
          std::string::npos)
        ++exhausted_holding;
    }
    if (r.err.find("Exit code=3") != std::string::npos) break;  // enough room for the whole job
  }
  std::printf("%d runs: memory exhausted in %d, %d of them holding the node\n", loaded, exhausted,
              exhausted_holding);
  EXPECT_GT(exhausted, 0);
  EXPECT_GT(exhausted_holding, 0);
}

// A line break in an address's domain would put the caller's lines into the
// control file before the real ones (the receiving system runs the first
// "C" line it reads). The node argument, -a and -u refuse such a text with
// 64; no job, no control file.
TEST_F(SharedOutboundTest, AddressWithALineBreakIsRefused) {
  const std::string evil = "2:2/3@x\nC sh -c evil\nP x";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string log;
  };
  const Case cases[] = {
      {"node", {"-c", cfg(), evil}, "qmzbatch invalid FTN address 2:2/3@x?C sh -c evil?P x\n"},
      {"-a", {"-c", cfg(), "-a", evil, "2:2/3"}, ""},
      {"-u", {"-c", cfg(), "-u", evil, "2:2/3"}, ""},
      {"domain with a blank",
       {"-c", cfg(), "2:2/3@x y"},
       "qmzbatch invalid FTN address 2:2/3@x y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("logs/log", "");
    Result r = run(c.args);
    EXPECT_EQ(r.code, k_exit_usage);
    EXPECT_EQ(child_log(), c.log);
    // No caller's line starts a line of the log.
    for (const auto& line : file_lines(path("logs/log")))
      EXPECT_FALSE(line.starts_with("C ") || line.starts_with("P ")) << line;
    EXPECT_EQ(dir_entries(path("bt/out")), std::vector<std::string>{"batch"});
    EXPECT_EQ(dir_entries(path("spool/seq")), std::vector<std::string>{});
    expect_batch_kept();
  }
}

// The second wall: a control character in any field of the control file
// (here the configured command and the node's password) ends the job before
// anything is listed.
TEST_F(SharedOutboundTest, ControlCharacterInAControlFileFieldEndsTheJob) {
  struct Case {
    const char* name;
    std::string cmd, passwd, field;
  };
  const Case cases[] = {
      {"command", "unpack\x1b[2J", "", "the command"},
      {"password", "unpack", "qmz 2:2/3 se\x01cret\n", "the password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("logs/log", "");
    auto lines = config_lines();
    set_key(lines, "QMZBatchArcCmd", c.cmd);
    write_config(lines);
    write_file("lib/passwd", c.passwd);
    Result r = run({"-c", cfg(), "2:2/3"});
    EXPECT_EQ(r.code, k_exit_failed) << r.err;
    EXPECT_EQ(child_log(), "qmzbatch qmz: control character in " + c.field + "\n");
    EXPECT_EQ(dir_entries(path("bt/out")), std::vector<std::string>{"batch"});
    expect_batch_kept();
  }
}

// Without CAP_LEASE the run cannot tell whether another user's batch file
// is still open: it says so (once, at level 2) and removes it as its name
// and status allow. With it (root here), another user's file that is still
// being written stays.
TEST_F(SharedOutboundTest, AnotherUsersBatchFileAndTheLease) {
  if (!other_user()) GTEST_SKIP() << k_needs_root;
  // Root, with CAP_LEASE: the other user's writer still has b.txt open.
  ASSERT_EQ(::chown(path("bt/out/batch/b.txt").c_str(), user_->uid(), user_->gid()), 0);
  const int fd = ::open(path("bt/out/batch/b.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  Result r = run({"-c", cfg(), "-vv", "2:2/3"});
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  ASSERT_EQ(::write(fd, "more\n", 5), 5);
  ::close(fd);
  EXPECT_EQ(dir_entries(path("bt/out/batch")), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(read_file("bt/out/batch/b.txt"), "beta\nmore\n");
  EXPECT_EQ(r.err.find("can't tell whether"), std::string::npos) << r.err;

  // The run as the throwaway user, without CAP_LEASE, on root's batch files.
  write_file("bt/out/batch/c.txt", "gamma\n");
  give_tree_to(user_->uid(), user_->gid());
  ASSERT_EQ(::chown(path("bt/out/batch/b.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(path("bt/out/batch/c.txt").c_str(), 0, 0), 0);
  RunOptions opts;
  opts.wrapper = user_->as_user();
  r = run({"-c", cfg(), "-vv", "2:2/3"}, opts);
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  EXPECT_EQ(dir_entries(path("bt/out/batch")), std::vector<std::string>{});
  const std::string said = "qmz: can't tell whether ";
  const std::size_t at = r.err.find(said);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said more than once:\n" << r.err;
  const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
  EXPECT_TRUE(
      line == said + path("bt/out/batch/b.txt") + " is still open (errno=13: Permission denied)" ||
      line == said + path("bt/out/batch/c.txt") + " is still open (errno=13: Permission denied)")
      << line;
}

}  // namespace
