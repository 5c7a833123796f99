// What a job hands the mailer: its archive holds exactly the batch entries
// it took, however long the archiver takes to read them; and its FLO lines
// go only into a regular file, after a last line that a power cut tore is
// marked done.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/exit.h"
#include "support/qmzbatch_fixture.h"

namespace {

using talvern::k_exit_failed;
using talvern::k_exit_ok;

namespace fs = std::filesystem;
using namespace talvern_test;

class QmzbatchHandoverTest : public QmzbatchRunTest {
 protected:
  // The archiver line of the sample configuration, as an operator copies it.
  static std::string sample_template() {
    for (const std::string& line : file_lines(TALVERN_SOURCE_DIR "/examples/config.qmz"))
      if (line.starts_with("QMZBatchArc ")) return line.substr(line.find_first_not_of(' ', 11));
    ADD_FAILURE() << "no QMZBatchArc line in the sample";
    return k_zip;
  }
  // An archive's member names, sorted (find hands them over in directory order).
  static std::vector<std::string> members(const std::string& zip) {
    std::vector<std::string> m = archive_members(zip);
    std::sort(m.begin(), m.end());
    return m;
  }
};

// The archiver waits before it reads; meanwhile a tool renames a file into
// the batch directory. It is not in this job's archive, waits in the batch
// directory, and goes once, with the next job: for the simple template and
// the sample's backlog-proof one, for a node and for a point.
TEST_F(QmzbatchHandoverTest, FileThatArrivesWhileTheArchiverWaitsGoesWithTheNextJob) {
  struct Case {
    std::string what, tmpl, node, flo;
  };
  const Case cases[] = {
      {"glob", k_zip, "2:2/3", "bt/out/00020003.flo"},
      {"sample's find", sample_template(), "2:2/3", "bt/out/00020003.flo"},
      {"point", k_zip, "2:2/3.4", "bt/out/00020003.pnt/00000004.flo"},
  };
  int job = 0;
  // Formatted, not concatenated: GCC 12 warns (-Wrestrict) on the latter
  // for 32-bit targets.
  const auto job_archive = [this](int n) {
    char name[32];
    std::snprintf(name, sizeof name, "bt/out/qq%06d.zip", n);
    return path(name);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path("go"));
    fs::remove(path("waiting"));
    write_file("bt/out/batch/a.txt", "alpha\n");
    write_file("bt/out/batch/b.txt", "beta\n");
    write_config(config_lines("touch " + path("waiting") + "; while [ ! -e " + path("go") +
                              " ]; do sleep 0.02; done; " + c.tmpl));
    Proc p = start({"-c", cfg(), c.node});
    ASSERT_TRUE(wait_for("waiting"));
    // A dropper that writes under a dot-name and renames into place.
    write_file("bt/out/batch/.late.tmp", "late\n");
    fs::rename(path("bt/out/batch/.late.tmp"), path("bt/out/batch/late.txt"));
    write_file("go", "");
    Result r = finish(p);
    ASSERT_EQ(r.code, k_exit_ok) << r.err;
    const std::string first = job_archive(++job);
    EXPECT_EQ(members(first), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(dir_entries(path("bt/out/batch")), std::vector<std::string>{"late.txt"});

    r = run({"-c", cfg(), c.node});
    ASSERT_EQ(r.code, k_exit_ok) << r.err;
    const std::string second = job_archive(++job);
    EXPECT_EQ(members(second), std::vector<std::string>{"late.txt"});
    EXPECT_EQ(archive_member(second, "late.txt"), "late\n");
    EXPECT_EQ(dir_entries(path("bt/out/batch")), std::vector<std::string>{});
    const std::vector<std::string> lines = file_lines(path(c.flo));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], "^" + first);
    EXPECT_EQ(lines[lines.size() - 2], "^" + second);
  }
}

// A power cut during an earlier append can leave the FLO file ending in
// the start of a line: the job marks it done before its own lines, so the
// mailer is never handed a line that names nothing or a directory; a last
// line that names a file is completed.
TEST_F(QmzbatchHandoverTest, TornLastFloLineIsMarkedDone) {
  write_file("bt/out/sent.zip", "queued\n");
  const std::string out = path("bt/out/");
  const std::string torn =
      "qmzbatch qmzbatch: FLO file " + out + "00020003.flo ended in a torn line, marked as done\n";
  struct Case {
    std::string what, before, after, log;
  };
  const Case cases[] = {
      {"a mode alone", "^" + out + "x.zip\n^", "^" + out + "x.zip\n~\n", torn},
      {"a cut path naming a directory", "^" + out + "x.zip\n^" + path("bt/out"),
       "^" + out + "x.zip\n~" + path("bt/out") + "\n", torn},
      {"a last line naming a file", "^" + out + "sent.zip", "^" + out + "sent.zip\n",
       "qmzbatch qmzbatch: FLO file " + out + "00020003.flo ended without a line end, completed\n"},
  };
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path("logs/log"));
    write_file("bt/out/batch/a.txt", "alpha\n");
    write_file("bt/out/00020003.flo", c.before);
    Result r = run({"-c", cfg(), "2:2/3"});
    ASSERT_EQ(r.code, k_exit_ok) << r.err;
    char name[16];
    std::snprintf(name, sizeof name, "qq%06d", ++job);
    EXPECT_EQ(read_file("bt/out/00020003.flo"),
              c.after + "^" + out + name + ".zip\n^" + out + name + ".qmz\n");
    const std::string line =
        "qmzbatch job " + std::string(name) + ": to 2:2/3.0 / unpack " + name + ".zip\n";
    EXPECT_EQ(child_log(), line + c.log);
  }
}

// Another user of the outbound may put a link or a FIFO at the node's FLO
// name: the job fails at once, writes nothing through it, and leaves the
// batch and the link's target as they were.
TEST_F(QmzbatchHandoverTest, LinkOrFifoAtTheFloNameFailsTheJob) {
  const std::string flo = path("bt/out/00020003.flo");
  struct Case {
    std::string what, err;
  };
  const Case cases[] = {
      {"link to a private file", "Too many levels of symbolic links"},
      {"dangling link", "Too many levels of symbolic links"},
      {"FIFO", "Invalid argument"},
  };
  write_file("private", "secret\n");
  ASSERT_EQ(::chmod(path("private").c_str(), 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(flo);
    fs::remove(path("logs/log"));
    if (c.what == "FIFO") {
      ASSERT_EQ(::mkfifo(flo.c_str(), 0644), 0);
    } else {
      fs::create_symlink(path(c.what == "dangling link" ? "nothing" : "private"), flo);
    }
    const std::string before = outbound_state();
    const auto t0 = std::chrono::steady_clock::now();
    Result r = run({"-c", cfg(), "2:2/3"});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(r.code, k_exit_failed);
    EXPECT_EQ(outbound_state(), before);
    const std::string log = child_log();
    EXPECT_NE(log.find("append to FLO file " + flo + " failed  (errno="), std::string::npos) << log;
    EXPECT_NE(log.find(c.err), std::string::npos) << log;
    EXPECT_TRUE(
        log.ends_with("qmz: failed to spool job qq00000" + std::to_string(&c - cases + 1) + "\n"))
        << log;
    EXPECT_FALSE(exists("bt/out/00020003.bsy"));
    EXPECT_FALSE(exists("nothing"));
  }
  EXPECT_EQ(read_file("private"), "secret\n");
  EXPECT_EQ(mode_of(path("private")), 0600);
}

}  // namespace
