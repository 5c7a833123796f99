// The helper of the systemd unit and the cron line (debian/qmzbatch-node):
// its "is a file waiting" is the job's own rule, so that a run is skipped
// exactly when a job would find nothing to take.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/qmzbatch_fixture.h"

namespace {

using namespace talvern_test;

class NodeHelperTest : public QmzbatchRunTest {
 protected:
  // "qmzbatch-node waiting 2:2/3" on the batch directory bt/out/<batch>: its
  // exit status.
  int waiting(const std::string& batch) const {
    const std::string cmd = "QMZBATCH_ZONEDIR='" + path("bt/out") + "' QMZBATCH_BATCH='" + batch +
                            "' sh '" TALVERN_SOURCE_DIR "/debian/qmzbatch-node' waiting 2:2/3";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// A file waits as a job records it: a name without a leading dot that is no
// directory (a link counts, even to a directory).
TEST_F(NodeHelperTest, WaitingFollowsTheJobsRule) {
  struct Case {
    const char* what;
    std::vector<std::string> files, dirs, links;  // links point at "."
    int status;                                   // 0 waiting, 1 not
  };
  const Case cases[] = {
      {"empty", {}, {}, {}, 1},
      {"a dot file", {".part"}, {}, {}, 1},
      {"directories", {}, {"sub", ".hidden"}, {}, 1},
      {"a file", {"mail.txt"}, {}, {}, 0},
      {"a file among the rest", {".part", "news0001"}, {"sub"}, {}, 0},
      {"a link to a directory", {}, {}, {"here"}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string batch = "case" + std::to_string(n++);
    make_dir("bt/out/" + batch);
    for (const auto& f : c.files) write_file("bt/out/" + batch + "/" + f, "x\n");
    for (const auto& d : c.dirs) make_dir("bt/out/" + batch + "/" + d);
    for (const auto& l : c.links) {
      ASSERT_EQ(::symlink(".", path("bt/out/" + batch + "/" + l).c_str()), 0);
    }
    EXPECT_EQ(waiting(batch), c.status);
  }
  EXPECT_EQ(waiting("missing"), 1);
}

// After a job has taken what waited, what it left (a dot file, a directory)
// is not waiting by the helper either.
TEST_F(NodeHelperTest, NothingWaitsAfterAJob) {
  write_file("bt/out/batch/.part", "half\n");
  make_dir("bt/out/batch/sub");
  ASSERT_EQ(waiting("batch"), 0);
  const Result r = run({"-c", cfg(), "2:2/3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(dir_entries(path("bt/out/batch")), (std::vector<std::string>{".part", "sub"}));
  EXPECT_EQ(waiting("batch"), 1);
}

}  // namespace
