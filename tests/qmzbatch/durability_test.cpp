// A power cut keeps only what was synced. Traced with strace, a real job
// syncs each file it hands on after its last change and the directories
// once every name is made, all before the first batch file goes; and each
// sync that fails (made to fail by a preloaded shim) fails the job with its
// own line, losing nothing.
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

namespace {

namespace fs = std::filesystem;
using namespace talvern_test;

// One traced system call: "PID name(args) = result", the arguments shown
// with -y (a descriptor as N</path>).
struct Call {
  std::string name;
  std::vector<std::string> paths;  // quoted arguments, in order
  std::string fd_path;             // the path of the first descriptor argument
  std::string line;
};

std::vector<Call> read_trace(const std::string& file) {
  std::vector<Call> calls;
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);) {
    if (line.find("resumed>") != std::string::npos) continue;  // counted where it began
    const std::size_t space = line.find(' '), paren = line.find('(');
    if (space == std::string::npos || paren == std::string::npos || paren < space) continue;
    if (line.find(" = -1 ") != std::string::npos) continue;  // failed calls change nothing
    Call c;
    const std::size_t start = line.find_first_not_of(' ', space);
    c.name = line.substr(start, paren - start);
    for (std::size_t q = line.find('"', paren); q != std::string::npos;) {
      const std::size_t end = line.find('"', q + 1);
      if (end == std::string::npos) break;
      c.paths.push_back(line.substr(q + 1, end - q - 1));
      q = line.find('"', end + 1);
    }
    const std::size_t lt = line.find('<', paren);
    if (lt != std::string::npos && lt == line.find_first_not_of("0123456789", paren + 1)) {
      c.fd_path = line.substr(lt + 1, line.find('>', lt) - lt - 1);
    }
    c.line = line;
    calls.push_back(c);
  }
  return calls;
}

constexpr std::size_t k_none = std::numeric_limits<std::size_t>::max();

class QmzbatchDurabilityTest : public QmzbatchRunTest {
 protected:
  // The first and the last call that `match` accepts, k_none when none.
  std::size_t first(const std::function<bool(const Call&)>& match) const {
    for (std::size_t i = 0; i < calls_.size(); ++i)
      if (match(calls_[i])) return i;
    return k_none;
  }
  std::size_t last(const std::function<bool(const Call&)>& match) const {
    for (std::size_t i = calls_.size(); i-- > 0;)
      if (match(calls_[i])) return i;
    return k_none;
  }
  std::size_t sync_of(const std::string& p) const {
    return first([&](const Call& c) {
      return (c.name == "fsync" || c.name == "fdatasync") && c.fd_path == p;
    });
  }
  std::size_t last_write_to(const std::string& p) const {
    return last([&](const Call& c) {
      return (c.name == "write" || c.name == "pwrite64" || c.name == "writev" ||
              c.name == "ftruncate") &&
             c.fd_path == p;
    });
  }
  std::size_t first_write_to(const std::string& p) const {
    return first([&](const Call& c) {
      return (c.name == "write" || c.name == "pwrite64" || c.name == "writev") && c.fd_path == p;
    });
  }
  // The call that gave `p` its name: a creation or a rename onto it.
  std::size_t naming_of(const std::string& p) const {
    return last([&](const Call& c) {
      if (c.name.starts_with("rename")) return c.paths.size() == 2 && c.paths[1] == p;
      return c.name == "openat" && c.paths.size() == 1 && c.paths[0] == p &&
             c.line.find("O_CREAT") != std::string::npos;
    });
  }
  // `earlier` happened and came before `later`.
  void expect_before(std::size_t earlier, std::size_t later, const std::string& what) const {
    if (earlier == k_none || later == k_none) {
      ADD_FAILURE() << what << ": " << (earlier == k_none ? "first" : "second") << " call missing";
      return;
    }
    EXPECT_LT(earlier, later) << what << "\n  " << calls_[earlier].line << "\n  "
                              << calls_[later].line;
  }

  std::vector<Call> calls_;
};

std::string find_strace() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    const std::string p = d + "/strace";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

TEST_F(QmzbatchDurabilityTest, EverythingHandedOnIsSyncedBeforeTheBatchGoes) {
  const std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed (scripts/setup-deps installs it)";
  struct Case {
    std::string node, flo;
    std::vector<std::string> dirs;  // what holds the job's files and the FLO file
  };
  const Case cases[] = {
      {"2:2/3", "bt/out/00020003.flo", {"bt/out"}},
      {"2:2/3.4", "bt/out/00020003.pnt/00000004.flo", {"bt/out", "bt/out/00020003.pnt"}},
  };
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    write_file("bt/out/batch/a.txt", "alpha\n");
    write_file("bt/out/batch/b.txt", "beta\n");
    const std::string trace = path("trace" + std::to_string(job));
    RunOptions opts;
    opts.wrapper = {strace,
                    "-f",
                    "-y",
                    "-qq",
                    "-o",
                    trace,
                    "-e",
                    "trace=openat,write,pwrite64,writev,ftruncate,fsync,fdatasync,rename,renameat,"
                    "renameat2,unlink,unlinkat,close,execve"};
    // LeakSanitizer cannot work in a process that is traced already.
    const char* asan = std::getenv("ASAN_OPTIONS");
    opts.env = {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
    Result r = run({"-c", cfg(), c.node}, opts);
    ASSERT_EQ(r.code, 0) << r.err;
    ++job;
    calls_ = read_trace(trace);

    char name[16];
    std::snprintf(name, sizeof name, "qq%06d", job);
    const std::string seq = path("spool/seq/seq.qm"), flo = path(c.flo);
    const std::string data = path("bt/out/" + std::string(name) + ".zip");
    const std::string ctrl = path("bt/out/" + std::string(name) + ".qmz");
    const std::size_t archiver = first([](const Call& e) {
      return e.name == "execve" && !e.paths.empty() && e.paths[0] == "/bin/sh";
    });
    const std::size_t renamed = naming_of(data);
    ASSERT_NE(renamed, k_none);
    // The archiver writes a temporary file and renames it into place.
    const std::string temp =
        calls_[renamed].name.starts_with("rename") ? calls_[renamed].paths[0] : data;
    const std::size_t archive_written = std::max(last_write_to(temp), renamed);
    const std::size_t listed = first_write_to(flo);
    const std::size_t batch_gone = first([&](const Call& e) {
      return e.name.starts_with("unlink") && !e.paths.empty() &&
             e.paths.back().starts_with(path("bt/out/batch/"));
    });
    const std::size_t flo_closed =
        last([&](const Call& e) { return e.name == "close" && e.fd_path == flo; });

    expect_before(last_write_to(seq), sync_of(seq), "sequencer written, then synced");
    expect_before(sync_of(seq), archiver, "sequencer synced before the archiver runs");
    expect_before(sync_of(seq), naming_of(ctrl), "sequencer synced before the control file");
    expect_before(archive_written, sync_of(data), "archive complete, then synced");
    expect_before(sync_of(data), listed, "archive synced before it is listed");
    expect_before(last_write_to(ctrl), sync_of(ctrl), "control file written, then synced");
    expect_before(sync_of(ctrl), listed, "control file synced before it is listed");
    expect_before(last_write_to(flo), sync_of(flo), "FLO lines written, then synced");
    expect_before(sync_of(flo), flo_closed, "FLO file synced while locked");
    expect_before(sync_of(flo), batch_gone, "FLO file synced before the batch goes");
    for (const auto& rel : c.dirs) {
      SCOPED_TRACE(rel);
      const std::size_t dir_synced = sync_of(path(rel));
      for (const std::string* p : {&data, &ctrl, &flo})
        expect_before(naming_of(*p), dir_synced, "named, then its directory synced: " + *p);
      expect_before(dir_synced, batch_gone, "directory synced before the batch goes");
    }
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
  const std::string listed = "^/old/file\n^" + out + "qq000001.zip\n^" + out + "qq000001.qmz\n";
  struct Case {
    std::string what, node, fails;  // the path whose sync fails
    int err, code;
    std::string log;
    std::vector<std::string> outbound;  // entries of bt/out afterwards
    std::string flo;                    // the FLO file afterwards
    std::vector<std::string> batch;     // entries of the batch directory afterwards
  };
  const std::vector<std::string> unlisted = {"00020003.flo", "batch"};
  const std::vector<std::string> queued = {"00020003.flo", "batch", "qq000001.qmz", "qq000001.zip"};
  const std::vector<std::string> kept = {"a.txt", "b.txt"};
  const Case cases[] = {
      {"sequencer", "2:2/3", "spool/seq/seq.qm", 5, 72,
       "qmzbatch can't access sequencer file " + path("spool") + "/seq/seq.qm" + eio, unlisted,
       "^/old/file\n", kept},
      {"archive", "2:2/3", "bt/out/qq000001.zip", 5, 71,
       "qmzbatch qmz: can't sync " + out + "qq000001.zip" + eio, unlisted, "^/old/file\n", kept},
      {"control file", "2:2/3", "bt/out/qq000001.qmz", 5, 71,
       job_line + "qmzbatch qmzbatch: can't write " + out + "qq000001.qmz" + eio, unlisted,
       "^/old/file\n", kept},
      {"FLO file", "2:2/3", "bt/out/00020003.flo", 5, 71,
       job_line + "qmzbatch append to FLO file " + out + "00020003.flo failed" + eio +
           "qmzbatch qmz: failed to spool job qq000001\n",
       unlisted, "^/old/file\n", kept},
      {"zone directory", "2:2/3", "bt/out", 5, 71,
       job_line + "qmzbatch qmz: can't sync " + path("bt/out") + eio, queued, listed, kept},
      {"point directory",
       "2:2/3.4",
       "bt/out/00020003.pnt",
       5,
       71,
       point_line + "qmzbatch qmz: can't sync " + path("bt/out/00020003.pnt") + eio,
       {"00020003.flo", "00020003.pnt", "batch", "qq000001.qmz", "qq000001.zip"},
       "^/old/file\n",
       kept},
      {"directory that cannot sync", "2:2/3", "bt/out", 22, 0, job_line, queued, listed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path("bt/out"));
    fs::remove_all(path("spool/seq"));
    make_dir("spool/seq");
    fs::remove(path("logs/log"));
    write_file("bt/out/batch/a.txt", "alpha\n");
    write_file("bt/out/batch/b.txt", "beta\n");
    write_file("bt/out/00020003.flo", "^/old/file\n");
    const char* asan = std::getenv("ASAN_OPTIONS");
    // ASan wants its runtime loaded first; the shim only takes two calls.
    RunOptions opts =
        with_env({"LD_PRELOAD=" + shim, "TALVERN_FAIL_SYNC_PATH=" + path(c.fails),
                  "TALVERN_FAIL_SYNC_ERRNO=" + std::to_string(c.err),
                  "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
    Result r = run({"-c", cfg(), c.node}, opts);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(child_log(), c.log);
    EXPECT_EQ(dir_entries(path("bt/out")), c.outbound);
    EXPECT_EQ(read_file("bt/out/00020003.flo"), c.flo);
    EXPECT_EQ(dir_entries(path("bt/out/batch")), c.batch);
    EXPECT_FALSE(exists("bt/out/00020003.bsy"));
    EXPECT_FALSE(exists("bt/out/00020003.pnt/00000004.bsy"));
    if (c.node != "2:2/3") {
      EXPECT_EQ(read_file("bt/out/00020003.pnt/00000004.flo"),
                "^" + out + "qq000001.zip\n^" + out + "qq000001.qmz\n");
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
  opts.wrapper = {strace, "-qq",        "-o", path("trace"),
                  "-e",   "trace=link", "-e", "inject=link:error=EPERM"};
  opts.env = {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
  const Result r = run({"-c", cfg(), "2:2/3"}, opts);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(slurp(path("trace")).find("EPERM"), std::string::npos);  // the link was refused
  EXPECT_EQ(read_file("seen"), read_file("run"));
  EXPECT_EQ(dir_entries(path("bt/out")),
            (std::vector<std::string>{"00020003.flo", "batch", "qq000001.qmz", "qq000001.zip"}));
}
