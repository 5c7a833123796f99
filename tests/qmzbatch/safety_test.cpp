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

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/exit.h"
#include "support/qmzbatch_fixture.h"

namespace {

using talvern::k_exit_busy;
using talvern::k_exit_failed;
using talvern::k_exit_no_setting;
using talvern::k_exit_ok;
using talvern::k_exit_unreadable;
using talvern::k_exit_usage;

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
// file and appends, by its name, to one the archive already holds. The job
// has taken its files out of the tool's way: the new file and what was
// appended (a file of its own now) stay for the next job.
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
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  EXPECT_EQ(dir_entries(path("bt/out/batch")), (std::vector<std::string>{"b.txt", "late.txt"}));
  EXPECT_EQ(read_file("bt/out/batch/b.txt"), "more\n");
  EXPECT_EQ(listed_files(), k_batch);
  expect_nothing_lost({{"a.txt", "alpha\n"}, {"b.txt", "more\n"}, {"late.txt", "late\n"}});
}

// A tool that has written part of a file and pauses leaves its size and
// time as recorded; removing the file would lose what it writes next.
TEST_F(QmzbatchSafetyTest, FileStillOpenForWritingStays) {
  const int fd = ::open(path("bt/out/batch/a.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  Result r = run({"-c", cfg(), "2:2/3"});
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  ASSERT_EQ(::write(fd, "more\n", 5), 5);
  ::close(fd);
  EXPECT_EQ(dir_entries(path("bt/out/batch")), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(listed_files(), k_batch);
  expect_nothing_lost({{"a.txt", "alpha\nmore\n"}, {"b.txt", "beta\n"}});
}

TEST_F(QmzbatchSafetyTest, ArchiverThatLeavesNoArchiveFailsTheJob) {
  write_config(config_lines("true %s %s"));
  Result r = run({"-c", cfg(), "2:2/3"});
  EXPECT_EQ(r.code, k_exit_failed);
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
  ASSERT_EQ(r.code, k_exit_ok);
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
  EXPECT_EQ(r.code, k_exit_ok);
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
    EXPECT_EQ(r.code, k_exit_usage);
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
  write_file("old-file", "");
  // Built by append: GCC 12 warns (-Wrestrict) on "^" + a temporary here.
  const std::string old_line = std::string("^").append(path("old-file"));
  write_file("bt/out/00020003.flo", old_line);
  Result r = run({"-c", cfg(), "2:2/3"});
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  const std::string out = path("bt/out/");
  EXPECT_EQ(read_file("bt/out/00020003.flo"),
            old_line + "\n^" + out + "qq000001.zip\n^" + out + "qq000001.qmz\n");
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
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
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
    EXPECT_EQ(r.code, k_exit_failed);
    EXPECT_EQ(child_log(),
              "qmzbatch qmzbatch: can't create BSY file " + c.bsy + "  " + c.error + "\n");
  }
  EXPECT_EQ(dir_entries(path("spool/seq")), std::vector<std::string>{});
}

// A BSY file is stale once it is more than QMZBsyStale minutes old, or as
// far in the future (a clock set back).
TEST_F(QmzbatchSafetyTest, StaleBsyFileIsRemovedOnlyWhenOlderThanConfigured) {
  auto lines = config_lines();
  lines.push_back("QMZBsyStale 10");
  write_config(lines);
  const std::string bsy = path("bt/out/00020003.bsy");
  for (const int minutes : {9, 11, -9, -11}) {  // its age; below 0, ahead of the clock
    SCOPED_TRACE(minutes);
    fs::remove_all(path("bt"));
    fs::remove_all(path("spool/seq"));
    make_dir("spool/seq");
    for (const auto& [name, content] : k_batch) write_file("bt/out/batch/" + name, content);
    write_file("logs/log", "");
    write_file("bt/out/00020003.bsy", "held\n");
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = std::time(nullptr) - 60 * minutes - (minutes < 0 ? -5 : 5);
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ASSERT_EQ(::utimes(bsy.c_str(), tv), 0);
    Result r = run({"-c", cfg(), "2:2/3"});
    if (minutes == 9 || minutes == -9) {
      EXPECT_EQ(r.code, k_exit_busy);
      EXPECT_EQ(child_log(), "");
      EXPECT_EQ(read_file("bt/out/00020003.bsy"), "held\n");
      continue;
    }
    EXPECT_EQ(r.code, k_exit_ok) << r.err;
    EXPECT_EQ(child_log(), "qmzbatch qmzbatch: removing stale BSY file " + bsy + " (" +
                               std::to_string(minutes) +
                               " minutes old)\n"
                               "qmzbatch job qq000001: to 2:2/3.0 / unpack qq000001.zip\n");
    EXPECT_FALSE(exists("bt/out/00020003.bsy"));
    expect_nothing_lost(k_batch);
  }
}

// Someone removed the run's BSY file while it worked, or another mailer
// that found the node free put its own in its place: the job's result
// stands, the log says the node was not held to the end, and another's BSY
// file stays, also when a signal ends the run.
TEST_F(QmzbatchSafetyTest, BsyFileRemovedOrReplacedUnderTheRunIsReported) {
  const std::string bsy = path("bt/out/00020003.bsy");
  const std::string replace = "rm " + bsy + " && echo 4242 > " + bsy;
  const std::string job_line = "qmzbatch job qq000001: to 2:2/3.0 / unpack qq000001.zip\n";
  const std::string left =
      "qmzbatch qmzbatch: BSY file " + bsy + " is no longer ours, left in place\n";
  struct Case {
    std::string name, archiver;
    int code;
    std::string log;
    const char* bsy_after;  // null: none
  };
  const Case cases[] = {
      {"removed", "rm " + bsy + " && " + k_zip, 0,
       job_line + "qmzbatch qmzbatch: can't remove BSY file " + bsy +
           "  (errno=2: No such file or directory)\n",
       nullptr},
      {"replaced", replace + " && " + k_zip, 0, job_line + left, "4242\n"},
      {"replaced, job failed", replace + " && exit 3", 71,
       "qmzbatch qmz: archiver failed with exit code 3\n" + left, "4242\n"},
      {"replaced, run ended by TERM", replace + " && kill -TERM $PPID && sleep 5", 1000 + SIGTERM,
       "", "4242\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("bt"));
    fs::remove_all(path("spool/seq"));
    make_dir("spool/seq");
    for (const auto& [name, content] : k_batch) write_file("bt/out/batch/" + name, content);
    write_file("logs/log", "");
    write_config(config_lines(c.archiver));
    Result r = run({"-c", cfg(), "2:2/3"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(child_log(), c.log);
    if (c.bsy_after) {
      EXPECT_EQ(read_file("bt/out/00020003.bsy"), c.bsy_after);
    } else {
      EXPECT_FALSE(exists("bt/out/00020003.bsy"));
    }
  }
}

// The BSY file names the run that holds the node, with the usual bits, and
// is never seen empty, not even while runs take and free the node as fast
// as they can.
TEST_F(QmzbatchSafetyTest, BsyFileHoldsTheRunsIdAndIsNeverSeenEmpty) {
  write_config(config_lines("touch " + path("packing") + "; sleep 0.5; " + k_zip));
  Proc held = start({"-c", cfg(), "2:2/3"});
  ASSERT_TRUE(wait_for("packing"));
  EXPECT_EQ(read_file("bt/out/00020003.bsy"), std::to_string(held.pid) + "\n");
  EXPECT_EQ(mode_of(path("bt/out/00020003.bsy")), 0644);
  EXPECT_EQ(finish(held).code, k_exit_ok);

  // Runs whose archiver fails at once take and free the node, three at a time.
  write_config(config_lines("exit 3"));
  constexpr int k_runs = 150;
  std::set<std::string> run_ids;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    std::vector<Proc> procs;
    for (int i = 0; i < k_runs; ++i) {
      procs.push_back(start({"-c", cfg(), "2:2/3"}));
      run_ids.insert(std::to_string(procs.back().pid) + "\n");
      if (procs.size() == 3) {
        const Result r = finish(procs.front());
        EXPECT_TRUE(r.code == k_exit_failed || r.code == k_exit_busy) << r.code;
        procs.erase(procs.begin());
      }
    }
    for (const auto& p : procs) finish(p);
    done = true;
  });
  const std::string bsy = path("bt/out/00020003.bsy");
  int seen = 0, empty = 0;
  std::set<std::string> contents;
  while (!done) {
    const int fd = ::open(bsy.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    ++seen;
    if (n == 0) ++empty;
    if (n > 0) contents.insert(std::string(buf, static_cast<std::size_t>(n)));
  }
  runner.join();
  int strangers = 0;  // known only now: a run may take the node before its id is noted
  for (const auto& c : contents) strangers += run_ids.count(c) ? 0 : 1;
  std::printf("%d runs: BSY file read %d times, %d empty, %d ids naming no run\n", k_runs, seen,
              empty, strangers);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(strangers, 0);
  for (const auto& f : dir_entries(path("bt/out")))  // no temporary name, no BSY file left
    EXPECT_FALSE(f.starts_with(".") || f.ends_with(".bsy")) << f;
}

TEST_F(QmzbatchSafetyTest, StaleSettingMustBeMinutes) {
  auto lines = config_lines();
  lines.push_back("QMZBsyStale 10m");
  write_config(lines);
  Result r = run({"-c", cfg(), "2:2/3"});
  EXPECT_EQ(r.code, k_exit_no_setting);
  EXPECT_EQ(child_log(),
            "qmzbatch ERROR: %L/config.qmz: QMZBsyStale 10m is not a number of minutes\n");
  EXPECT_FALSE(exists("bt/out/00020003.bsy"));
}

TEST_F(QmzbatchSafetyTest, UnreadablePasswordFileStopsTheRunBeforeTheNode) {
  make_dir("lib/passwd");
  Result r = run({"-c", cfg(), "2:2/3"});
  EXPECT_EQ(r.code, k_exit_unreadable);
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
  EXPECT_TRUE(signal_run(p, SIGTERM));
  Result r = finish(p);
  (void)!::write(release[1], &c, 1);
  EXPECT_EQ(wait_child(holder), 0);
  EXPECT_EQ(r.code, 1000 + SIGTERM);
  EXPECT_EQ(read_file("bt/out/00020003.flo"), "^/old/file\n");
  EXPECT_EQ(dir_entries(path("bt/out")), (std::vector<std::string>{"00020003.flo", "batch"}));
  expect_nothing_lost(k_batch);
}

}  // namespace
