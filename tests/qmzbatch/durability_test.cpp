// A power cut keeps only what was synced. Traced with strace, a real job
// syncs each file it hands on after its last change and each name before
// anything lists it, all before the first batch file goes; and each sync
// that fails (made to fail by a preloaded shim) fails the job with its own
// line, losing nothing.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/exit.h"
#include "support/qmzbatch_fixture.h"
#include "support/trace.h"

namespace {

using talvern::k_exit_failed;
using talvern::k_exit_ok;

namespace fs = std::filesystem;
using namespace talvern_test;

class QmzbatchDurabilityTest : public QmzbatchRunTest {
 protected:
  // An outbound with the two batch files and nothing else, no job drawn, no log.
  void fresh_outbound() {
    fs::remove_all(path("bt/out"));
    fs::remove_all(path("spool/seq"));
    make_dir("spool/seq");
    fs::remove(path("logs/log"));
    write_file("bt/out/batch/a.txt", "alpha\n");
    write_file("bt/out/batch/b.txt", "beta\n");
  }
};

TEST_F(QmzbatchDurabilityTest, EverythingHandedOnIsSyncedBeforeTheBatchGoes) {
  const std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed (scripts/setup-deps installs it)";
  struct Case {
    std::string node, flo;
    std::string point_dir;      // made by the run, its name in the zone's outbound
    std::string record, stage;  // the record's path without its extension, the stage's name
  };
  const Case cases[] = {
      {"2:2/3", "bt/out/00020003.flo", "", "bt/out/00020003", "00020003"},
      {"2:2/3.4", "bt/out/00020003.pnt/00000004.flo", "bt/out/00020003.pnt",
       "bt/out/00020003.pnt/00000004", "00020003.00000004"},
  };
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    write_file("bt/out/batch/a.txt", "alpha\n");
    write_file("bt/out/batch/b.txt", "beta\n");
    const std::string trace_file = path("trace" + std::to_string(job));
    RunOptions opts;
    opts.wrapper = {strace,
                    "-f",
                    "-y",
                    "-qq",
                    "-s",
                    "4096",
                    "-o",
                    trace_file,
                    "-e",
                    "trace=openat,mkdir,mkdirat,write,pwrite64,writev,ftruncate,fsync,fdatasync,"
                    "rename,renameat,renameat2,unlink,unlinkat,close,execve"};
    // (renameat, unlinkat: the stage's moves and removals, relative to the directories.)
    // LeakSanitizer cannot work in a process that is traced already.
    const char* asan = std::getenv("ASAN_OPTIONS");
    opts.env = {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
    Result r = run({"-c", cfg(), c.node}, opts);
    ASSERT_EQ(r.code, k_exit_ok) << r.err;
    ++job;
    const Trace t(read_trace(trace_file));

    char name[16];
    std::snprintf(name, sizeof name, "qq%06d", job);
    const std::string seq = path("spool/seq/seq.qm"), flo = path(c.flo), zone = path("bt/out");
    const std::string flo_dir = flo.substr(0, flo.rfind('/'));
    const std::string data = zone + "/" + name + ".zip", ctrl = zone + "/" + name + ".qmz";
    const std::size_t archiver = t.first([](const Call& e) {
      return e.name == "execve" && !e.paths.empty() && e.paths[0] == "/bin/sh";
    });
    const std::size_t renamed = t.naming_of(data);
    ASSERT_NE(renamed, k_none);
    // The archiver writes a temporary file and renames it into place.
    const std::string temp = t[renamed].name.starts_with("rename") ? t[renamed].paths[0] : data;
    const std::size_t archive_written = std::max(t.last_write_to(temp), renamed);
    const std::size_t listed = t.first_write_to(flo);
    const std::string batch = path("bt/out/batch"), stage = batch + "/.qmz." + c.stage;
    const std::string pending = path(c.record + ".qmp"), record = path(c.record + ".qmj");
    const std::string record_dir = record.substr(0, record.rfind('/'));
    auto staging = [&](const Call& e) {
      return e.name.starts_with("rename") && e.fd_path == batch &&
             e.line.find("<" + stage + ">") != std::string::npos;
    };
    const std::size_t first_staged = t.first(staging), last_staged = t.last(staging);
    const std::size_t batch_gone = t.first([&](const Call& e) {
      return e.name == "unlinkat" && e.fd_path == stage &&
             e.line.find("AT_REMOVEDIR") == std::string::npos;
    });
    const std::size_t stage_gone = t.first([&](const Call& e) {
      return e.name == "unlinkat" && e.fd_path == batch &&
             e.line.find("AT_REMOVEDIR") != std::string::npos;
    });
    const std::size_t finalised = t.naming_of(record);
    const std::size_t record_gone = t.first([&](const Call& e) {
      return e.name.starts_with("unlink") && !e.paths.empty() && e.paths.back() == record;
    });
    const std::size_t flo_closed =
        t.last([&](const Call& e) { return e.name == "close" && e.fd_path == flo; });

    t.expect_before(t.last_write_to(seq), t.sync_of(seq), "sequencer written, then synced");
    t.expect_before(t.sync_of(seq), archiver, "sequencer synced before the archiver runs");
    t.expect_before(t.sync_of(seq), t.naming_of(ctrl), "sequencer synced before the control file");
    // The record exists before the first entry is moved into the stage, and
    // the archiver reads the stage once every entry is there.
    t.expect_before(t.first_write_to(pending), first_staged, "record made before the stage");
    t.expect_before(last_staged, archiver, "entries staged before the archiver runs");
    EXPECT_NE(t[archiver].line.find(stage + "/*"), std::string::npos) << t[archiver].line;
    t.expect_before(archive_written, t.sync_of(data), "archive complete, then synced");
    t.expect_before(t.sync_of(data), listed, "archive synced before it is listed");
    t.expect_before(t.last_write_to(ctrl), t.sync_of(ctrl), "control file written, then synced");
    t.expect_before(t.sync_of(ctrl), listed, "control file synced before it is listed");
    // The names the FLO lines refer to (and a point's directory, which holds
    // the FLO file) are on the disk before the record is final, and the
    // final record (its entries, then its name) before the lines are written.
    std::size_t named = std::max(t.naming_of(data), t.naming_of(ctrl));
    if (!c.point_dir.empty()) named = std::max(named, t.naming_of(path(c.point_dir)));
    t.expect_before(t.sync_of(zone, named), finalised, "names synced before the record is final");
    t.expect_before(last_staged, t.last_write_to(pending), "entries recorded once staged");
    t.expect_before(t.last_write_to(pending), t.sync_of(pending), "record written, then synced");
    t.expect_before(t.sync_of(pending), finalised, "record synced before it is final");
    t.expect_before(t.sync_of(record_dir, finalised), listed,
                    "final record's name synced before the listing");
    t.expect_before(t.last_write_to(flo), t.sync_of(flo), "FLO lines written, then synced");
    t.expect_before(t.sync_of(flo), flo_closed, "FLO file synced while locked");
    t.expect_before(t.sync_of(flo), batch_gone, "FLO file synced before the batch goes");
    // The run made the FLO file: its name is on the disk before the batch goes.
    t.expect_before(t.sync_of(flo_dir, t.naming_of(flo)), batch_gone,
                    "new FLO file's name synced before the batch goes");
    // The removals, and the stage's, are on the disk before the record goes.
    t.expect_before(batch_gone, stage_gone, "entries removed, then the stage");
    t.expect_before(t.sync_of(batch, stage_gone), record_gone,
                    "batch directory synced before the record goes");
    EXPECT_EQ(dir_entries(path("bt/out/batch")), std::vector<std::string>{});
  }
}

// Each sync made to fail in turn: the job fails with the line of the write
// the sync completes, and a later run still sends every batch file.
TEST_F(QmzbatchDurabilityTest, FailedSyncFailsTheJobAndLosesNothing) {
  const std::string shim = TALVERN_FAIL_SYNC_SHIM;  // built beside the tests
  const std::string eio = "  (errno=5: Input/output error)\n";
  const std::string job_line = "qmzbatch job qq000001: to 2:2/3.0 / unpack qq000001.zip\n";
  const std::string point_line = "qmzbatch job qq000001: to 2:2/3.4 / unpack qq000001.zip\n";
  const std::string out = path("bt/out/");
  const std::string spool_failed = "qmzbatch qmz: failed to spool job qq000001\n";
  const std::string old = "^/old/file\n";
  const std::string listed = old + "^" + out + "qq000001.zip\n^" + out + "qq000001.qmz\n";
  struct Case {
    std::string what, node;
    bool node_flo;      // the node's FLO file exists before the run
    std::string fails;  // the path whose sync fails
    int skip;           // syncs of it that succeed first
    int err, code;
    std::string log;
    std::vector<std::string> outbound;  // entries of bt/out afterwards
    std::string flo;                    // the node's FLO file afterwards ("": none)
    std::vector<std::string> batch;     // entries of the batch directory afterwards
  };
  const std::vector<std::string> unlisted = {"00020003.flo", "batch"};
  const std::vector<std::string> point_unlisted = {"00020003.flo", "00020003.pnt", "batch"};
  const std::vector<std::string> queued = {"00020003.flo", "batch", "qq000001.qmz", "qq000001.zip"};
  const std::vector<std::string> recorded = {"00020003.flo", "00020003.qmj", "batch",
                                             "qq000001.qmz", "qq000001.zip"};
  const std::vector<std::string> kept = {"a.txt", "b.txt"};
  const Case cases[] = {
      {"sequencer", "2:2/3", true, "spool/seq/seq.qm", 0, 5, 72,
       "qmzbatch can't access sequencer file " + path("spool") + "/seq/seq.qm" + eio, unlisted, old,
       kept},
      {"archive", "2:2/3", true, "bt/out/qq000001.zip", 0, 5, 71,
       "qmzbatch qmz: can't sync " + out + "qq000001.zip" + eio, unlisted, old, kept},
      {"control file", "2:2/3", true, "bt/out/qq000001.qmz", 0, 5, 71,
       job_line + "qmzbatch qmzbatch: can't write " + out + "qq000001.qmz" + eio, unlisted, old,
       kept},
      {"job record", "2:2/3", true, "bt/out/00020003.qmp", 0, 5, 71,
       "qmzbatch qmz: can't write " + out + "00020003.qmp" + eio, unlisted, old, kept},
      {"job record's name", "2:2/3", true, "bt/out", 1, 5, 71,
       job_line + "qmzbatch qmz: can't sync " + path("bt/out") + eio, unlisted, old, kept},
      {"job record's name, point", "2:2/3.4", true, "bt/out/00020003.pnt", 0, 5, 71,
       point_line + "qmzbatch qmz: can't sync " + path("bt/out/00020003.pnt") + eio, point_unlisted,
       old, kept},
      {"batch directory after the removals",
       "2:2/3",
       true,
       "bt/out/batch",
       0,
       5,
       71,
       job_line + "qmzbatch qmz: can't sync " + path("bt/out/batch") + eio,
       recorded,
       listed,
       {}},
      {"names before the listing", "2:2/3", true, "bt/out", 0, 5, 71,
       job_line + "qmzbatch qmz: can't sync " + path("bt/out") + eio, unlisted, old, kept},
      {"names before the listing, point", "2:2/3.4", true, "bt/out", 0, 5, 71,
       point_line + "qmzbatch qmz: can't sync " + path("bt/out") + eio, point_unlisted, old, kept},
      {"FLO file", "2:2/3", true, "bt/out/00020003.flo", 0, 5, 71,
       job_line + "qmzbatch append to FLO file " + out + "00020003.flo failed" + eio + spool_failed,
       unlisted, old, kept},
      {"new FLO file's name",
       "2:2/3",
       false,
       "bt/out",
       2,
       5,
       71,
       job_line + "qmzbatch append to FLO file " + out + "00020003.flo failed" + eio + spool_failed,
       {"batch"},
       "",
       kept},
      {"new FLO file's name, point", "2:2/3.4", true, "bt/out/00020003.pnt", 1, 5, 71,
       point_line + "qmzbatch append to FLO file " + out + "00020003.pnt/00000004.flo failed" +
           eio + spool_failed,
       point_unlisted, old, kept},
      {"directory that cannot sync",
       "2:2/3",
       true,
       "bt/out",
       0,
       22,
       0,
       job_line,
       queued,
       listed,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_outbound();
    if (c.node_flo) write_file("bt/out/00020003.flo", old);
    const char* asan = std::getenv("ASAN_OPTIONS");
    // ASan wants its runtime loaded first; the shim only takes two calls.
    RunOptions opts =
        with_env({"LD_PRELOAD=" + shim, "TALVERN_FAIL_SYNC_PATH=" + path(c.fails),
                  "TALVERN_FAIL_SYNC_SKIP=" + std::to_string(c.skip),
                  "TALVERN_FAIL_SYNC_ERRNO=" + std::to_string(c.err),
                  "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
    Result r = run({"-c", cfg(), c.node}, opts);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(child_log(), c.log);
    EXPECT_EQ(dir_entries(path("bt/out")), c.outbound);
    if (c.flo.empty()) {
      EXPECT_FALSE(exists("bt/out/00020003.flo"));
    } else {
      EXPECT_EQ(read_file("bt/out/00020003.flo"), c.flo);
    }
    EXPECT_EQ(dir_entries(path("bt/out/batch")), c.batch);
    EXPECT_FALSE(exists("bt/out/00020003.bsy"));
    // A point's job that failed is listed nowhere, its FLO file not even made.
    if (c.node != "2:2/3") {
      EXPECT_EQ(dir_entries(path("bt/out/00020003.pnt")), std::vector<std::string>{});
    }

    // With the disk well again, what stayed goes with the next job; a job
    // left listed with its record is finished first.
    if (!c.batch.empty()) {
      r = run({"-c", cfg(), c.node});
      EXPECT_EQ(r.code, k_exit_ok) << r.err;
      EXPECT_EQ(dir_entries(path("bt/out/batch")), std::vector<std::string>{});
    } else if (exists("bt/out/00020003.qmj")) {
      fs::remove(path("logs/log"));
      write_file("bt/out/batch/c.txt", "gamma\n");
      r = run({"-c", cfg(), c.node});
      EXPECT_EQ(r.code, k_exit_ok) << r.err;
      EXPECT_TRUE(
          child_log().starts_with("qmzbatch qmzbatch: finished job qq000001 of an earlier run\n"))
          << child_log();
      EXPECT_FALSE(exists("bt/out/00020003.qmj"));
    }
  }
}

// A batch directory that cannot be read to its end (a damaged block) fails
// the job before anything is packed: nothing queued, the batch untouched.
TEST_F(QmzbatchDurabilityTest, BatchDirectoryThatCannotBeReadFailsTheJob) {
  const std::string shim = TALVERN_FAIL_SYNC_SHIM;
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string before = outbound_state();
  Result r = run(
      {"-c", cfg(), "2:2/3"},
      with_env({"LD_PRELOAD=" + shim, "TALVERN_FAIL_READDIR_PATH=" + path("bt/out/batch"),
                "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"}));
  EXPECT_EQ(r.code, k_exit_failed) << r.err;
  EXPECT_EQ(child_log(), "qmzbatch qmz: can't read " + path("bt/out/batch") +
                             "  (errno=5: Input/output error)\n");
  EXPECT_EQ(outbound_state(), before);
  EXPECT_EQ(read_file("bt/out/batch/a.txt"), "alpha\n");
}

}  // namespace

// A FLO file the job made and then could not lock goes again: nothing
// listed, no empty FLO file left for the mailer, the batch untouched.
TEST_F(QmzbatchDurabilityTest, NewFloFileThatCannotBeLockedIsRemoved) {
  const std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed (scripts/setup-deps installs it)";
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string no_leaks = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0";
  const std::string flo = path("bt/out/00020003.flo");
  // Which fcntl call locks the FLO file, in a run like the one below (a
  // 32-bit program calls it fcntl64).
  const std::string fcntl_calls = "/^fcntl(64)?$";
  RunOptions traced;
  traced.wrapper = {strace, "-y", "-qq", "-o", path("trace"), "-e", "trace=" + fcntl_calls};
  traced.env = {no_leaks};
  write_file("bt/out/batch/c.txt", "gamma\n");
  ASSERT_EQ(run({"-c", cfg(), "2:2/3"}, traced).code, k_exit_ok);
  int nth = 0, lock = 0;
  std::istringstream in(slurp(path("trace")));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("fcntl(") && !line.starts_with("fcntl64(")) continue;
    ++nth;
    // The first try at the lock (F_SETLK, then F_SETLKW once it waits).
    if (lock == 0 && line.find(flo + ">, F_SETLK") != std::string::npos) lock = nth;
  }
  ASSERT_GT(lock, 0) << slurp(path("trace"));
  fresh_outbound();
  write_file("bt/out/batch/c.txt", "gamma\n");
  const std::string before = outbound_state();
  RunOptions opts;
  opts.wrapper = {strace, "-qq",
                  "-o",   "/dev/null",
                  "-e",   "inject=" + fcntl_calls + ":error=ENOLCK:when=" + std::to_string(lock)};
  opts.env = {no_leaks};
  EXPECT_EQ(run({"-c", cfg(), "2:2/3"}, opts).code, k_exit_failed);
  EXPECT_EQ(child_log(),
            "qmzbatch job qq000001: to 2:2/3.0 / unpack qq000001.zip\n"
            "qmzbatch locking FLO file " +
                flo +
                " failed  (errno=37: No locks available)\n"
                "qmzbatch qmz: failed to spool job qq000001\n");
  EXPECT_EQ(outbound_state(), before);
}

// SIGKILL, which no handler sees, at each call that takes or frees the node.
// What it can leave: the BSY file naming the dead run (a holder that is not
// running, which other mailers clear, and QMZBsyStale with them), and the
// temporary name the BSY file is written under, recognisable by the BSY
// name and the dead run's id. Never a BSY file without its holder's id.
TEST_F(QmzbatchDurabilityTest, KillAtEachCallThatTakesOrFreesTheNode) {
  const std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed (scripts/setup-deps installs it)";
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string no_leaks = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0";
  // Each run starts from the same files, so that it makes the same calls.
  auto refill = [&] {
    fs::remove_all(path("bt/out"));
    fs::remove_all(path("spool/seq"));
    make_dir("spool/seq");
    write_file("bt/out/batch/a.txt", "alpha\n");
  };

  // Every call of one run, failed ones too: injection counts them all.
  refill();
  RunOptions traced;
  traced.wrapper = {strace, "-y", "-qq", "-o", path("trace")};
  traced.env = {no_leaks};
  ASSERT_EQ(run({"-c", cfg(), "2:2/3"}, traced).code, k_exit_ok);
  struct Target {
    std::string name;
    int nth;  // the how-manieth call of that name
    std::string line;
  };
  std::vector<Target> targets;
  std::map<std::string, int> seen;
  std::istringstream in(slurp(path("trace")));
  for (std::string line; std::getline(in, line);) {
    const std::size_t paren = line.find('(');
    if (line.starts_with("---") || line.starts_with("+++") || paren == std::string::npos) continue;
    const std::string name = line.substr(0, paren);
    const int nth = ++seen[name];
    if (line.find("00020003.bsy") != std::string::npos) targets.push_back({name, nth, line});
  }

  // Taking: create the temporary, write the id, link, unlink the temporary,
  // fstat; freeing: lstat, unlink, close. T: the temporary, B: the BSY file.
  const std::vector<std::string> left = {"", "T", "T", "TB", "B", "B", "B", ""};
  ASSERT_EQ(targets.size(), left.size()) << slurp(path("trace"));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    SCOPED_TRACE(t.line);
    refill();
    RunOptions opts;
    opts.wrapper = {strace, "-qq",
                    "-o",   "/dev/null",
                    "-e",   "inject=" + t.name + ":signal=KILL:when=" + std::to_string(t.nth)};
    opts.env = {no_leaks};
    EXPECT_EQ(run({"-c", cfg(), "2:2/3"}, opts).code, 1000 + SIGKILL);
    std::string found, pid;
    for (const auto& f : dir_entries(path("bt/out"))) {
      if (f.starts_with(".00020003.bsy.tmp.") && f.ends_with(".0")) {
        found += "T";
        pid = f.substr(18, f.size() - 20);
      }
    }
    if (exists("bt/out/00020003.bsy")) {
      found += "B";
      const std::string content = read_file("bt/out/00020003.bsy");
      EXPECT_TRUE(content.size() > 1 && content.back() == '\n') << content;
      if (!pid.empty()) {
        EXPECT_EQ(content, pid + "\n");
      }
    }
    for (const auto& f : dir_entries(path("bt/out")))
      EXPECT_TRUE(!f.starts_with(".") || f.starts_with(".00020003.bsy.tmp.")) << f;
    EXPECT_EQ(found, left[i]);
    std::printf("SIGKILL at %s #%d: left %s\n", t.name.c_str(), t.nth,
                found.empty()  ? "nothing"
                : found == "T" ? "the temporary"
                : found == "B" ? "the BSY file"
                               : "both");
  }
}

// Where the file system cannot link (made so by the tracer), the BSY file is
// created exclusively and written at once: it still names the run, and no
// temporary name stays.
TEST_F(QmzbatchDurabilityTest, BsyFileWithoutHardLinksStillNamesTheRun) {
  const std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed (scripts/setup-deps installs it)";
  const char* asan = std::getenv("ASAN_OPTIONS");
  write_config(config_lines("echo $PPID > " + path("run") + "; cp " + path("bt/out/00020003.bsy") +
                            " " + path("seen") + "; " + k_zip));
  RunOptions opts;
  // glibc's link() is linkat on arm64 and other newer targets.
  opts.wrapper = {strace, "-qq",
                  "-o",   path("trace"),
                  "-e",   "trace=link,linkat",
                  "-e",   "inject=link,linkat:error=EPERM"};
  opts.env = {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
  const Result r = run({"-c", cfg(), "2:2/3"}, opts);
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  EXPECT_NE(slurp(path("trace")).find("EPERM"), std::string::npos);  // the link was refused
  EXPECT_EQ(read_file("seen"), read_file("run"));
  EXPECT_EQ(dir_entries(path("bt/out")),
            (std::vector<std::string>{"00020003.flo", "batch", "qq000001.qmz", "qq000001.zip"}));
}

namespace {

// A job killed outright (SIGKILL, which no handler sees) at a chosen system
// call of its run, and what a mailer and the next run make of what it left.
class QmzbatchJobKillTest : public QmzbatchDurabilityTest {
 protected:
  void SetUp() override {
    QmzbatchDurabilityTest::SetUp();
    strace_ = find_strace();
    ASSERT_FALSE(strace_.empty()) << "strace is needed (scripts/setup-deps installs it)";
    const char* asan = std::getenv("ASAN_OPTIONS");
    no_leaks_ = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0";
    // The archiver's shell names itself, so that a killed run's archiver can
    // be waited for: it is not the test's child.
    write_config(config_lines("echo $$ > " + path("archiver") + "; " + k_zip));
  }

  // Each run starts from the same files, so that it makes the same calls.
  void refill() {
    fresh_outbound();
    sent_.clear();
  }

  static bool is_memory_call(const std::string& name) {
    for (const char* m : {"brk", "mmap", "mmap2", "munmap", "mprotect", "madvise", "mremap"})
      if (name == m) return true;
    return false;
  }

  struct Point {
    std::string name;
    int nth;  // the how-manieth call of that name
    std::string line;
  };
  // Every call of one run of the main process, failed ones too: injection
  // counts them all.
  std::vector<Point> trace_points() {
    refill();
    RunOptions traced;
    traced.wrapper = {strace_, "-y", "-qq", "-s", "256", "-o", path("trace")};
    traced.env = {no_leaks_};
    EXPECT_EQ(run({"-c", cfg(), "2:2/3"}, traced).code, k_exit_ok);
    std::vector<Point> points;
    std::map<std::string, int> seen;
    std::istringstream in(slurp(path("trace")));
    for (std::string line; std::getline(in, line);) {
      const std::size_t paren = line.find('(');
      if (line.starts_with("---") || line.starts_with("+++") || paren == std::string::npos)
        continue;
      const std::string name = line.substr(0, paren);
      points.push_back({name, ++seen[name], line});
    }
    return points;
  }

  // Runs the job from the refilled files, killed at `p`.
  void kill_at(const Point& p) {
    refill();
    fs::remove(path("archiver"));
    RunOptions opts;
    opts.wrapper = {strace_, "-qq",
                    "-o",    "/dev/null",
                    "-e",    "inject=" + p.name + ":signal=KILL:when=" + std::to_string(p.nth)};
    opts.env = {no_leaks_};
    EXPECT_EQ(run({"-c", cfg(), "2:2/3"}, opts).code, 1000 + SIGKILL);
    // Its archiver may still be running, and writing the archive.
    if (exists("archiver")) {
      const pid_t sh = static_cast<pid_t>(std::atol(read_file("archiver").c_str()));
      for (int i = 0; i < 1000 && sh > 0 && process_alive(sh); ++i)
        std::this_thread::sleep_for(10ms);
    }
    // The BSY file names a run that is gone: cleared as stale, as other
    // mailers and QMZBsyStale clear it.
    for (const auto& e : dir_entries(path("bt/out")))
      if (e.find("00020003.bsy") != std::string::npos) fs::remove(path("bt/out/" + e));
  }

  // What a mailer's session does, as binkd does it: each file listed with
  // '^' is sent (an archive's members counted) and removed, then the FLO
  // file.
  void mailer_session() {
    const std::string flo = path("bt/out/00020003.flo");
    if (!fs::exists(flo)) return;
    for (const std::string& line : file_lines(flo)) {
      if (!line.starts_with("^")) continue;
      const std::string file = line.substr(1);
      if (!fs::exists(file)) continue;
      if (file.ends_with(".zip"))
        for (const auto& m : archive_members(file)) sent_.insert(m);
      fs::remove(file);
    }
    fs::remove(flo);
  }

  // After a mailer's last session: every batch file was sent exactly once,
  // or waits and was never sent; the outbound holds no file of a job.
  void expect_each_file_once(const std::vector<std::string>& files) {
    mailer_session();
    for (const std::string& f : files) {
      SCOPED_TRACE(f);
      const int copies = static_cast<int>(sent_.count(f));
      const bool waiting = exists("bt/out/batch/" + f);
      EXPECT_EQ(copies + (waiting ? 1 : 0), 1) << copies << " copies sent";
    }
    for (const std::string& e : dir_entries(path("bt/out")))
      EXPECT_TRUE(e == "batch") << "left in the outbound: " << e;
    EXPECT_EQ(dir_entries(path("bt/out/batch")), std::vector<std::string>{});
  }

  std::string strace_, no_leaks_;
  std::multiset<std::string> sent_;
};

// SIGKILL at each call of the job, from the moment it reads the batch
// directory to its end, then the next run (with a file of its own to send):
// with or without a mailer's session between the two, every batch file is
// sent once, none twice, none lost, and no file of the killed job stays.
TEST_F(QmzbatchJobKillTest, KillAtEachCallOfTheJobSendsEachFileOnce) {
  const std::vector<Point> points = trace_points();
  std::size_t from = 0;
  while (from < points.size() && points[from].line.find(path("bt/out/batch")) == std::string::npos)
    ++from;
  ASSERT_LT(from, points.size());
  int finished = 0, undone = 0, none = 0, killed_at = 0;
  for (std::size_t i = from; i < points.size(); ++i) {
    const Point& p = points[i];
    // Memory calls change nothing on the disk, and an emulator (qemu-user)
    // makes a varying number of them of its own.
    if (p.name == "exit_group" || is_memory_call(p.name)) continue;
    ++killed_at;
    for (const bool session : {false, true}) {
      SCOPED_TRACE(p.line + (session ? " (mailer session)" : ""));
      kill_at(p);
      if (session) mailer_session();
      write_file("bt/out/batch/c.txt", "gamma\n");
      ASSERT_EQ(run({"-c", cfg(), "2:2/3"}).code, k_exit_ok) << child_log();
      const std::string log = child_log();
      finished += log.find("finished job qq000001") != std::string::npos;
      undone += log.find("undid job qq000001") != std::string::npos;
      none += log.find("of an earlier run") == std::string::npos;
      EXPECT_FALSE(exists("bt/out/00020003.qmj") || exists("bt/out/00020003.qmp"));
      expect_each_file_once({"a.txt", "b.txt", "c.txt"});
    }
  }
  std::printf(
      "SIGKILL at %zu calls, each with and without a session: %d finished, %d undone, "
      "%d with no record left\n",
      static_cast<std::size_t>(killed_at), finished, undone, none);
}

// Each way the next run finds a record, with its log line and what is on
// the disk afterwards.
TEST_F(QmzbatchJobKillTest, NextRunFinishesOrUndoesTheJobItFinds) {
  const std::vector<Point> points = trace_points();
  auto find = [&](const std::function<bool(const Point&)>& match) {
    const auto it = std::find_if(points.begin(), points.end(), match);
    EXPECT_NE(it, points.end());
    return it == points.end() ? Point{} : *it;
  };
  const std::string stage = path("bt/out/batch/.qmz.00020003");
  // Listed, before the first staged entry goes.
  const Point listed = find([&](const Point& p) {
    return p.name == "unlinkat" && p.line.find(stage + ">") != std::string::npos;
  });
  // The record made final, not yet listed.
  const Point unlisted = find([&](const Point& p) {
    return p.name == "write" && p.line.find("00020003.flo>") != std::string::npos;
  });
  // Archive and control file made, the record still pending.
  // rename is renameat or renameat2 where the kernel has no rename (arm64).
  const Point pending = find([&](const Point& p) {
    return p.name.starts_with("rename") && p.line.find("00020003.qmp") != std::string::npos;
  });
  const std::string record = path("bt/out/00020003.qmj");
  const std::string finished = "qmzbatch qmzbatch: finished job qq000001 of an earlier run\n";
  const std::string undid = "qmzbatch qmzbatch: undid job qq000001 of an earlier run\n";
  const std::string unreadable = "qmzbatch qmzbatch: job record " + record +
                                 " cannot be read, removed\n"
                                 "qmzbatch qmzbatch: putting back what an earlier run left in " +
                                 stage + "\n";
  const std::string job2 = "qmzbatch job qq000002: to 2:2/3.0 / unpack qq000002.zip\n";
  struct Case {
    std::string what;
    Point at;
    std::function<void()> then;  // what happens between the kill and the next run
    std::string log;
    std::multiset<std::string> sent;          // every copy sent, both jobs
    std::map<std::string, std::string> job2;  // what the next job holds
  };
  // Every copy sent, by both jobs; what the next job holds.
  const std::multiset<std::string> once = {"a.txt", "b.txt", "c.txt"};
  const std::multiset<std::string> twice = {"a.txt", "a.txt", "b.txt", "b.txt", "c.txt"};
  const std::map<std::string, std::string> c_only = {{"c.txt", "gamma\n"}};
  const std::map<std::string, std::string> all = {
      {"a.txt", "alpha\n"}, {"b.txt", "beta\n"}, {"c.txt", "gamma\n"}};
  const Case cases[] = {
      {"listed", listed, [] {}, finished + job2, once, c_only},
      {"listed and sent", listed, [&] { mailer_session(); }, finished + job2, once, c_only},
      // A mailer that marks what it has sent and keeps the FLO file.
      {"listed, sent and marked", listed,
       [&] {
         std::string text;
         for (const std::string& line : file_lines(path("bt/out/00020003.flo"))) {
           const std::string file = line.substr(1);
           if (file.ends_with(".zip"))
             for (const auto& m : archive_members(file)) sent_.insert(m);
           fs::remove(file);
           text += "~" + file + "\n";
         }
         write_file("bt/out/00020003.flo", text);
       },
       finished + job2, once, c_only},
      {"not listed", unlisted, [] {}, undid + job2, once, all},
      {"pending", pending, [] {}, undid + job2, once, all},
      // Sent again at worst, never lost.
      {"garbled record", listed, [&] { write_file("bt/out/00020003.qmj", "entry x\n"); },
       unreadable + job2, twice, all},
      {"empty record", listed, [&] { write_file("bt/out/00020003.qmj", ""); }, unreadable + job2,
       twice, all},
      // A file changed since the job took it, and one replaced: both stay.
      {"entries changed since",
       listed,
       [&] {
         std::FILE* f = std::fopen((stage + "/a.txt").c_str(), "a");
         ASSERT_NE(f, nullptr);
         std::fputs("more\n", f);
         std::fclose(f);
         write_file("new-b", "beta 2\n");
         fs::rename(path("new-b"), stage + "/b.txt");
       },
       finished + job2,
       twice,
       {{"a.txt", "alpha\nmore\n"}, {"b.txt", "beta 2\n"}, {"c.txt", "gamma\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kill_at(c.at);
    c.then();
    write_file("bt/out/batch/c.txt", "gamma\n");
    fs::remove(path("logs/log"));
    ASSERT_EQ(run({"-c", cfg(), "2:2/3"}).code, k_exit_ok) << child_log();
    EXPECT_EQ(child_log(), c.log);
    EXPECT_FALSE(exists("bt/out/00020003.qmj"));
    EXPECT_FALSE(exists("bt/out/00020003.qmp"));
    EXPECT_EQ(dir_entries(path("bt/out/batch")), std::vector<std::string>{});
    const std::string zip2 = path("bt/out/qq000002.zip");
    std::map<std::string, std::string> held;
    for (const auto& m : archive_members(zip2)) held[m] = archive_member(zip2, m);
    EXPECT_EQ(held, c.job2);
    // The unlisted job's files went with its undoing.
    const bool undone = c.log.starts_with(undid);
    EXPECT_EQ(exists("bt/out/qq000001.zip"), !undone && !c.what.starts_with("listed and sent") &&
                                                 !c.what.starts_with("listed, sent"));
    mailer_session();
    EXPECT_EQ(sent_, c.sent);
    EXPECT_EQ(dir_entries(path("bt/out")), std::vector<std::string>{"batch"});
  }
}

}  // namespace
