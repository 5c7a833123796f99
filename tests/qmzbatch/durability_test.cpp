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
#include <sstream>
#include <string>
#include <vector>

#include "support/qmzbatch_fixture.h"
#include "support/trace.h"

namespace {

namespace fs = std::filesystem;
using namespace talvern_test;

class QmzbatchDurabilityTest : public QmzbatchRunTest {};

TEST_F(QmzbatchDurabilityTest, EverythingHandedOnIsSyncedBeforeTheBatchGoes) {
  const std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed (scripts/setup-deps installs it)";
  struct Case {
    std::string node, flo;
    std::string point_dir;  // made by the run, its name in the zone's outbound
  };
  const Case cases[] = {
      {"2:2/3", "bt/out/00020003.flo", ""},
      {"2:2/3.4", "bt/out/00020003.pnt/00000004.flo", "bt/out/00020003.pnt"},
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
                    "-o",
                    trace_file,
                    "-e",
                    "trace=openat,mkdir,mkdirat,write,pwrite64,writev,ftruncate,fsync,fdatasync,"
                    "rename,renameat,renameat2,unlink,unlinkat,close,execve"};
    // LeakSanitizer cannot work in a process that is traced already.
    const char* asan = std::getenv("ASAN_OPTIONS");
    opts.env = {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
    Result r = run({"-c", cfg(), c.node}, opts);
    ASSERT_EQ(r.code, 0) << r.err;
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
    const std::size_t batch_gone = t.first([&](const Call& e) {
      return e.name.starts_with("unlink") && !e.paths.empty() &&
             e.paths.back().starts_with(path("bt/out/batch/"));
    });
    const std::size_t flo_closed =
        t.last([&](const Call& e) { return e.name == "close" && e.fd_path == flo; });

    t.expect_before(t.last_write_to(seq), t.sync_of(seq), "sequencer written, then synced");
    t.expect_before(t.sync_of(seq), archiver, "sequencer synced before the archiver runs");
    t.expect_before(t.sync_of(seq), t.naming_of(ctrl), "sequencer synced before the control file");
    t.expect_before(archive_written, t.sync_of(data), "archive complete, then synced");
    t.expect_before(t.sync_of(data), listed, "archive synced before it is listed");
    t.expect_before(t.last_write_to(ctrl), t.sync_of(ctrl), "control file written, then synced");
    t.expect_before(t.sync_of(ctrl), listed, "control file synced before it is listed");
    // The names the FLO lines refer to (and a point's directory, which holds
    // the FLO file) are on the disk before the lines are written.
    std::size_t named = std::max(t.naming_of(data), t.naming_of(ctrl));
    if (!c.point_dir.empty()) named = std::max(named, t.naming_of(path(c.point_dir)));
    t.expect_before(t.sync_of(zone, named), listed, "names synced before they are listed");
    t.expect_before(t.last_write_to(flo), t.sync_of(flo), "FLO lines written, then synced");
    t.expect_before(t.sync_of(flo), flo_closed, "FLO file synced while locked");
    t.expect_before(t.sync_of(flo), batch_gone, "FLO file synced before the batch goes");
    // The run made the FLO file: its name is on the disk before the batch goes.
    t.expect_before(t.sync_of(flo_dir, t.naming_of(flo)), batch_gone,
                    "new FLO file's name synced before the batch goes");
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
       1,
       5,
       71,
       job_line + "qmzbatch append to FLO file " + out + "00020003.flo failed" + eio + spool_failed,
       {"batch"},
       "",
       kept},
      {"new FLO file's name, point", "2:2/3.4", true, "bt/out/00020003.pnt", 0, 5, 71,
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
    fs::remove_all(path("bt/out"));
    fs::remove_all(path("spool/seq"));
    make_dir("spool/seq");
    fs::remove(path("logs/log"));
    write_file("bt/out/batch/a.txt", "alpha\n");
    write_file("bt/out/batch/b.txt", "beta\n");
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

    // With the disk well again, what stayed goes with the next job.
    if (!c.batch.empty()) {
      r = run({"-c", cfg(), c.node});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(dir_entries(path("bt/out/batch")), std::vector<std::string>{});
    }
  }
}

}  // namespace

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
  ASSERT_EQ(run({"-c", cfg(), "2:2/3"}, traced).code, 0);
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
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(slurp(path("trace")).find("EPERM"), std::string::npos);  // the link was refused
  EXPECT_EQ(read_file("seen"), read_file("run"));
  EXPECT_EQ(dir_entries(path("bt/out")),
            (std::vector<std::string>{"00020003.flo", "batch", "qq000001.qmz", "qq000001.zip"}));
}
