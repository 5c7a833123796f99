// The faults an operator meets (a mistyped batch directory, tools that drop
// files without taking the BSY file, closed or broken output, a killed run,
// a stale BSY file), each run end to end with a real archiver. Afterwards
// every batch file is either still in the batch directory or inside an
// archive that the FLO file lists, and no BSY file is left.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/qmzbatch_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace talvern_test;

class QmzbatchSafetyTest : public QmzbatchRunTest {
 protected:
  // Name -> content of every file in the archives that the FLO file lists.
  std::map<std::string, std::string> listed_files(std::string_view flo = "bt/out/00020003.flo") {
    std::map<std::string, std::string> files;
    for (const auto& line : file_lines(path(flo))) {
      if (!line.ends_with(".zip")) continue;
      const std::string zip = line.substr(1);
      for (const auto& m : archive_members(zip)) files[m] = archive_member(zip, m);
    }
    return files;
  }

  // Every file of `batch` (name -> content) is in a listed archive or still
  // in the batch directory, whole; no BSY file is left.
  void expect_nothing_lost(const std::map<std::string, std::string>& batch) {
    const auto listed = listed_files();
    for (const auto& [name, content] : batch) {
      SCOPED_TRACE(name);
      const std::string rel = "bt/out/batch/" + name;
      if (exists(rel)) {
        EXPECT_EQ(read_file(rel), content);
      } else {
        ASSERT_TRUE(listed.count(name)) << "lost";
        EXPECT_EQ(listed.at(name), content);
      }
    }
    EXPECT_FALSE(exists("bt/out/00020003.bsy"));
  }

  const std::map<std::string, std::string> k_batch = {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}};
};

// The archiver reads the batch and then dawdles; meanwhile a tool drops a new
// file and appends to one the archive already holds. Both stay for the next
// job; only the file archived unchanged is removed.
TEST_F(QmzbatchSafetyTest, FilesThatArriveOrChangeWhileTheArchiverRunsStay) {
  write_config(config_lines(std::string(k_zip) + " && touch " + path("packed") +
                            " && while [ ! -e " + path("go") + " ]; do sleep 0.02; done"));
  Proc p = start({"-c", cfg(), "2:2/3"});
  ASSERT_TRUE(wait_for("packed"));
  write_file("bt/out/batch/late.txt", "late\n");
  {
    std::FILE* f = std::fopen(path("bt/out/batch/b.txt").c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs("more\n", f);
    std::fclose(f);
  }
  write_file("go", "");
  Result r = finish(p);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(dir_entries(path("bt/out/batch")), (std::vector<std::string>{"b.txt", "late.txt"}));
  EXPECT_EQ(read_file("bt/out/batch/b.txt"), "beta\nmore\n");
  EXPECT_EQ(listed_files(), k_batch);
  expect_nothing_lost({{"a.txt", "alpha\n"}, {"b.txt", "beta\nmore\n"}, {"late.txt", "late\n"}});
}

// A tool that has written part of a file and pauses leaves its size and
// time as recorded; removing the file would lose what it writes next.
TEST_F(QmzbatchSafetyTest, FileStillOpenForWritingStays) {
  const int fd = ::open(path("bt/out/batch/a.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  Result r = run({"-c", cfg(), "2:2/3"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(::write(fd, "more\n", 5), 5);
  ::close(fd);
  EXPECT_EQ(dir_entries(path("bt/out/batch")), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(listed_files(), k_batch);
  expect_nothing_lost({{"a.txt", "alpha\nmore\n"}, {"b.txt", "beta\n"}});
}

TEST_F(QmzbatchSafetyTest, ArchiverThatLeavesNoArchiveFailsTheJob) {
  write_config(config_lines("true %s %s"));
  Result r = run({"-c", cfg(), "2:2/3"});
  EXPECT_EQ(r.code, 71);
  EXPECT_EQ(child_log(),
            "qmzbatch qmz: archiver left no archive " + path("bt/out/qq000001.zip") + "\n");
  EXPECT_EQ(dir_entries(path("bt/out")), std::vector<std::string>{"batch"});
  expect_nothing_lost(k_batch);
}

// Closed descriptors must not become the FLO file's or the archive's: debug
// lines went into a FLO file, the archiver's listing into the archive.
TEST_F(QmzbatchSafetyTest, ClosedStandardStreamsReachNoFileOfTheJob) {
  auto lines = config_lines();
  set_key(lines, "QMZBatchArcV", "zip -j %s %s/*");  // lists what it adds on stdout
  write_config(lines);
  RunOptions opts;
  opts.close_stdout = opts.close_stderr = true;
  Result r = run({"-c", cfg(), "-vvvv", "2:2/3"}, opts);
  ASSERT_EQ(r.code, 0);
  const std::string out = path("bt/out/");
  EXPECT_EQ(read_file("bt/out/00020003.flo"),
            "^" + out + "qq000001.zip\n^" + out + "qq000001.qmz\n");
  EXPECT_EQ(archive_members(out + "qq000001.zip"), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(read_file("bt/out/qq000001.qmz"),
            "# qmz 4.7\nU " + user_name() +
                " 2:2/1.0 2:2/3.0\nZ\nJ qq000001\nF qq000001.zip\nC unpack qq000001.zip\n# EOF\n");
  expect_nothing_lost(k_batch);
}

// `LOGFILE=stdout qmzbatch -vv node | head -1`: the reader is gone before the
// run writes its first line.
TEST_F(QmzbatchSafetyTest, ReaderThatExitsEarlyDoesNotStopTheJob) {
  RunOptions opts = with_env({"LOGFILE=stdout"});
  opts.stdout_reader_gone = true;
  Result r = run({"-c", cfg(), "-vv", "2:2/3"}, opts);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(dir_entries(path("bt/out/batch")), std::vector<std::string>{});
  EXPECT_EQ(file_lines(path("bt/out/00020003.flo")).size(), 2u);
  expect_nothing_lost(k_batch);
}

// An unset variable in a cron line made the batch directory empty, and the
// emptying of "out//" took every node's files with it.
TEST_F(QmzbatchSafetyTest, BatchDirectoryOutsideTheOutboundIsRefused) {
  write_file("bt/out/00020004.flo", "^/other/node\n");
  write_file("bt/out/00020004.out", "packet");
  write_file("bt/x/keep", "keep\n");
  for (const char* batch : {"", ".", "..", "../x", "/tmp", "a//b", "a/./b", "batch/", "a/../b"}) {
    SCOPED_TRACE(batch);
    fs::remove(path("logs/log"));
    Result r = run({"-c", cfg(), "-b", batch, "2:2/3"});
    EXPECT_EQ(r.code, 64);
    EXPECT_EQ(r.err, "qmzbatch: bad batch directory: " + std::string(batch) + "\n");
    EXPECT_EQ(child_log(), "qmzbatch qmzbatch: bad batch directory: " + std::string(batch) + "\n");
  }
  EXPECT_EQ(dir_entries(path("bt/out")),
            (std::vector<std::string>{"00020004.flo", "00020004.out", "batch"}));
  EXPECT_EQ(read_file("bt/x/keep"), "keep\n");
  EXPECT_EQ(dir_entries(path("spool/seq")), std::vector<std::string>{});
  expect_nothing_lost(k_batch);
}

TEST_F(QmzbatchSafetyTest, FloFileWithoutFinalNewlineGetsOne) {
  write_file("bt/out/00020003.flo", "^/old/file");
  Result r = run({"-c", cfg(), "2:2/3"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string out = path("bt/out/");
  EXPECT_EQ(read_file("bt/out/00020003.flo"),
            "^/old/file\n^" + out + "qq000001.zip\n^" + out + "qq000001.qmz\n");
}

// Everything but a directory goes once the job is listed, a link as itself:
// one kept was packed again by every later run, each a job of its own. The
// archiver follows the link and skips the FIFO (zip reads none by default).
TEST_F(QmzbatchSafetyTest, LinksAndOtherEntriesAreEmptiedLikeFiles) {
  write_file("outside.txt", "outside\n");
  fs::create_symlink(path("outside.txt"), path("bt/out/batch/link"));
  fs::create_symlink(path("nowhere"), path("bt/out/batch/dangling"));
  ASSERT_EQ(::mkfifo(path("bt/out/batch/fifo").c_str(), 0644), 0);
  write_file("bt/out/batch/sub/inner.txt", "inner\n");
  Result r = run({"-c", cfg(), "2:2/3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(dir_entries(path("bt/out/batch")), std::vector<std::string>{"sub"});
  EXPECT_EQ(read_file("bt/out/batch/sub/inner.txt"), "inner\n");
  EXPECT_EQ(read_file("outside.txt"), "outside\n");
  EXPECT_EQ(listed_files(), (std::map<std::string, std::string>{
                                {"a.txt", "alpha\n"}, {"b.txt", "beta\n"}, {"link", "outside\n"}}));
}

// A mistyped outbound is an error, not a busy node.
TEST_F(QmzbatchSafetyTest, OutboundThatCannotHoldTheBsyFileIsAnError) {
  struct Case {
    const char* name;
    std::string outbound, bsy, error;
  };
  write_file("file", "");
  const Case cases[] = {
      {"missing", path("nowhere"), path("nowhere/out/00020003.bsy"),
       "(errno=2: No such file or directory)"},
      {"file as directory", path("file"), path("file/out/00020003.bsy"),
       "(errno=20: Not a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("logs/log"));
    Result r = run({"-c", cfg(), "-B", c.outbound, "-w", "2:2/3"});
    EXPECT_EQ(r.code, 71);
    EXPECT_EQ(child_log(),
              "qmzbatch qmzbatch: can't create BSY file " + c.bsy + "  " + c.error + "\n");
  }
  EXPECT_EQ(dir_entries(path("spool/seq")), std::vector<std::string>{});
}

TEST_F(QmzbatchSafetyTest, StaleBsyFileIsRemovedOnlyWhenOlderThanConfigured) {
  auto lines = config_lines();
  lines.push_back("QMZBsyStale 10");
  write_config(lines);
  const std::string bsy = path("bt/out/00020003.bsy");
  auto age_bsy = [&](int minutes) {
    write_file("bt/out/00020003.bsy", "held\n");
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = std::time(nullptr) - 60 * minutes - 5;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ASSERT_EQ(::utimes(bsy.c_str(), tv), 0);
  };

  age_bsy(9);
  Result r = run({"-c", cfg(), "2:2/3"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(child_log(), "");
  EXPECT_EQ(read_file("bt/out/00020003.bsy"), "held\n");

  age_bsy(11);
  r = run({"-c", cfg(), "2:2/3"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(child_log(), "qmzbatch qmzbatch: removing stale BSY file " + bsy +
                             " (11 minutes old)\n"
                             "qmzbatch job qq000001: to 2:2/3.0 / unpack qq000001.zip\n");
  expect_nothing_lost(k_batch);
}

// Someone removed the run's BSY file while it worked: the job stands, and
// the log says the node was not held to the end.
TEST_F(QmzbatchSafetyTest, BsyFileRemovedUnderTheRunIsReported) {
  const std::string bsy = path("bt/out/00020003.bsy");
  write_config(config_lines("rm " + bsy + " && " + k_zip));
  Result r = run({"-c", cfg(), "2:2/3"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(child_log(),
            "qmzbatch job qq000001: to 2:2/3.0 / unpack qq000001.zip\n"
            "qmzbatch qmzbatch: can't remove BSY file " +
                bsy + "  (errno=2: No such file or directory)\n");
  expect_nothing_lost(k_batch);
}

TEST_F(QmzbatchSafetyTest, StaleSettingMustBeMinutes) {
  auto lines = config_lines();
  lines.push_back("QMZBsyStale 10m");
  write_config(lines);
  Result r = run({"-c", cfg(), "2:2/3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(child_log(),
            "qmzbatch ERROR: %L/config.qmz: QMZBsyStale 10m is not a number of minutes\n");
  EXPECT_FALSE(exists("bt/out/00020003.bsy"));
}

TEST_F(QmzbatchSafetyTest, UnreadablePasswordFileStopsTheRunBeforeTheNode) {
  make_dir("lib/passwd");
  Result r = run({"-c", cfg(), "2:2/3"});
  EXPECT_EQ(r.code, 72);
  EXPECT_EQ(child_log(), "qmzbatch can't read password file " + path("lib/passwd") +
                             "  (errno=21: Is a directory)\n");
  EXPECT_EQ(dir_entries(path("bt/out")), std::vector<std::string>{"batch"});
  EXPECT_EQ(dir_entries(path("spool/seq")), std::vector<std::string>{});
}

// A signal while the run waits for the FLO file's lock comes before the
// listing: the job is undone whole.
TEST_F(QmzbatchSafetyTest, SignalWhileWaitingForTheFloLockUndoesTheJob) {
  write_file("bt/out/00020003.flo", "^/old/file\n");
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(path("bt/out/00020003.flo").c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(1);
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // until the test ends it
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  Proc p = start({"-c", cfg(), "-vvvv", "2:2/3"});
  bool waiting = false;
  for (int i = 0; i < 1000 && !waiting; ++i) {
    waiting = slurp(p.err_path).find("Locking FLO file\n") != std::string::npos;
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(waiting);
  std::this_thread::sleep_for(100ms);  // well inside the lock wait
  ::kill(p.pid, SIGTERM);
  Result r = finish(p);
  (void)!::write(release[1], &c, 1);
  EXPECT_EQ(wait_child(holder), 0);
  EXPECT_EQ(r.code, 1000 + SIGTERM);
  EXPECT_EQ(read_file("bt/out/00020003.flo"), "^/old/file\n");
  EXPECT_EQ(dir_entries(path("bt/out")), (std::vector<std::string>{"00020003.flo", "batch"}));
  expect_nothing_lost(k_batch);
}

}  // namespace
