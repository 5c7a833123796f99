// Soak: runs with -w for a few nodes, two at a time per node, while other
// processes keep dropping files into the batch directories without taking
// the BSY file. Afterwards every dropped file, whole, is in a listed archive
// or still in its batch directory; no job name was used twice; no BSY file
// is left. QMZBATCH_SOAK_SECONDS sets the length (default 15).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/exit.h"
#include "support/qmzbatch_fixture.h"

namespace {

using talvern::k_exit_ok;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace talvern_test;

class QmzbatchSoakTest : public QmzbatchRunTest {
 protected:
  // Starts `script` under /bin/sh in the scratch directory.
  pid_t spawn_sh(const std::string& script) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    return pid;
  }
};

// Texts joined with += (GCC 12 warns falsely on "literal" + temporary).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// What a dropper writes into file `name`: in three writes, so that an
// archiver may catch it half-written.
std::string dropped_content(const std::string& name) {
  return name + "\n" + std::string(3000, 'x') + "\n" + name + " end\n";
}

TEST_F(QmzbatchSoakTest, DroppedFilesAreNeverLostNorJobNamesReused) {
  const char* env_seconds = std::getenv("QMZBATCH_SOAK_SECONDS");
  const int seconds = env_seconds ? std::atoi(env_seconds) : 15;
  const std::vector<std::string> nodes = {"3", "4", "5"};
  const std::string stop = path("stop");

  std::vector<pid_t> loops;
  for (const auto& n : nodes) {
    make_dir("bt/out/batch" + n);
    const std::string dir = path("bt/out/batch" + n);
    // Dropper: name, three writes, then the name into its manifest.
    loops.push_back(spawn_sh("i=0; while [ ! -e " + stop + " ]; do i=$((i+1)); f=d" + n +
                             "-$i.txt; { printf '%s\\n' $f; "
                             "printf '%3000s\\n' '' | tr ' ' x; printf '%s end\\n' $f; } > " +
                             dir + "/$f; echo $f >> " + path("manifest" + n) + "; done"));
    for (int runner = 0; runner < 2; ++runner) {
      loops.push_back(spawn_sh("while [ ! -e " + stop + " ]; do TALVERN_TEST_POLL_MS=20 " + bin_ +
                               " -c " + cfg() + " -w -b batch" + n + " 2:2/" + n +
                               " >/dev/null 2>&1; done"));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  write_file("stop", "");
  for (pid_t pid : loops) EXPECT_GE(wait_child(pid, 60), 0);

  // Every listed job, node by node.
  std::set<std::string> jobs;
  std::map<std::string, int> copies;  // dropped file -> whole copies listed
  int partial = 0;
  for (const auto& n : nodes) {
    const std::vector<std::string> lines = file_lines(path("bt/out/0002000" + n + ".flo"));
    ASSERT_EQ(lines.size() % 2, 0u) << n;
    for (std::size_t i = 0; i < lines.size(); i += 2) {
      const std::string zip = lines[i].substr(1);
      ASSERT_TRUE(lines[i].starts_with("^") && zip.ends_with(".zip")) << lines[i];
      const std::string job = fs::path(zip).stem();
      EXPECT_EQ(lines[i + 1], join({"^", path(join({"bt/out/", job, ".qmz"}))}));
      EXPECT_TRUE(jobs.insert(job).second) << "job name used twice: " << job;
      const std::string into = path("unpacked/" + job);
      make_dir("unpacked");
      ASSERT_EQ(std::system(("unzip -qq -o " + zip + " -d " + into).c_str()), 0) << zip;
      for (const auto& m : dir_entries(into)) {
        if (read_file("unpacked/" + job + "/" + m) == dropped_content(m)) {
          ++copies[m];
        } else {
          ++partial;  // caught half-written; the whole file went later
        }
      }
    }
  }

  int dropped = 0, waiting = 0, duplicates = 0;
  for (const auto& n : nodes) {
    for (const auto& name : file_lines(path("manifest" + n))) {
      SCOPED_TRACE(name);
      ++dropped;
      const std::string rel = "bt/out/batch" + n + "/" + name;
      const int listed = copies.count(name) ? copies[name] : 0;
      if (exists(rel)) {
        EXPECT_EQ(read_file(rel), dropped_content(name));
        ++waiting;
        duplicates += listed;
      } else {
        EXPECT_GE(listed, 1) << "lost";
        duplicates += listed > 1 ? listed - 1 : 0;
      }
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(path("bt"))) {
    EXPECT_NE(e.path().extension(), ".bsy") << e.path();
  }
  std::printf(
      "soak %d s: %d files dropped, %zu jobs listed, %d files still waiting, "
      "%d sent twice, %d half-written copies\n",
      seconds, dropped, jobs.size(), waiting, duplicates, partial);
  RecordProperty("dropped", dropped);
  RecordProperty("jobs", static_cast<int>(jobs.size()));
  RecordProperty("duplicates", duplicates);
  EXPECT_GT(dropped, 0);
  EXPECT_GT(jobs.size(), 0u);
}

// Soak: droppers that write under a dot-name and rename into place, as a
// tosser of another user does, while runs with -w for each node (a point
// among them) take what is there. Afterwards, and after one last run per
// node, every dropped file is in exactly one listed archive: none lost,
// none sent twice. QMZBATCH_SOAK_SECONDS sets the length (default 60).
TEST_F(QmzbatchSoakTest, RenamedInFilesAreEachSentOnce) {
  const char* env_seconds = std::getenv("QMZBATCH_SOAK_SECONDS");
  const int seconds = env_seconds ? std::atoi(env_seconds) : 60;
  struct Target {
    std::string node, batch, flo;
  };
  const std::vector<Target> targets = {{"2:2/6", "batch6", "bt/out/00020006.flo"},
                                       {"2:2/7", "batch7", "bt/out/00020007.flo"},
                                       {"2:2/7.1", "batch71", "bt/out/00020007.pnt/00000001.flo"}};
  // The archiver takes a moment before it reads, as a loaded machine's does.
  write_config(config_lines(std::string("sleep 0.01; ") + k_zip));
  const std::string stop = path("stop");
  std::vector<pid_t> loops;
  for (const auto& t : targets) {
    make_dir("bt/out/" + t.batch);
    const std::string dir = path("bt/out/" + t.batch);
    loops.push_back(spawn_sh("i=0; while [ ! -e " + stop + " ]; do i=$((i+1)); f=" + t.batch +
                             "-$i.txt; printf '%s\\n' $f > " + dir + "/.$f.tmp && mv " + dir +
                             "/.$f.tmp " + dir + "/$f && echo $f >> " +
                             path("manifest-" + t.batch) + "; sleep 0.1; done"));
    for (int runner = 0; runner < 2; ++runner) {
      loops.push_back(spawn_sh("while [ ! -e " + stop + " ]; do TALVERN_TEST_POLL_MS=20 " + bin_ +
                               " -c " + cfg() + " -w -b " + t.batch + " " + t.node +
                               " >/dev/null 2>&1; done"));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  write_file("stop", "");
  for (pid_t pid : loops) EXPECT_GE(wait_child(pid, 60), 0);
  // What still waits goes with one last job per node.
  for (const auto& t : targets) {
    if (!dir_entries(path("bt/out/" + t.batch)).empty()) {
      EXPECT_EQ(run({"-c", cfg(), "-b", t.batch, t.node}).code, k_exit_ok) << t.node;
    }
  }

  std::map<std::string, int> copies;
  std::set<std::string> jobs;
  for (const auto& t : targets) {
    for (const std::string& line : file_lines(path(t.flo))) {
      if (!line.ends_with(".zip")) continue;
      const std::string zip = line.substr(1);
      jobs.insert(fs::path(zip).stem());
      const std::string into = path("unpacked/" + std::string(fs::path(zip).stem()));
      make_dir("unpacked");
      ASSERT_EQ(std::system(("unzip -qq -o " + zip + " -d " + into).c_str()), 0) << zip;
      for (const auto& m : dir_entries(into)) {
        EXPECT_EQ(read_file("unpacked/" + std::string(fs::path(zip).stem()) + "/" + m), m + "\n");
        ++copies[m];
      }
    }
  }
  int dropped = 0, lost = 0, twice = 0;
  for (const auto& t : targets) {
    EXPECT_EQ(dir_entries(path("bt/out/" + t.batch)), std::vector<std::string>{}) << t.batch;
    for (const std::string& name : file_lines(path("manifest-" + t.batch))) {
      ++dropped;
      const int n = copies.count(name) ? copies[name] : 0;
      lost += n == 0;
      twice += n > 1;
      EXPECT_EQ(n, 1) << name;
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(path("bt"))) {
    const std::string ext = e.path().extension();
    EXPECT_TRUE(ext != ".bsy" && ext != ".qmj" && ext != ".qmp") << e.path();
  }
  std::printf(
      "soak %d s, files renamed in: %d files dropped, %zu jobs listed, %d lost, "
      "%d sent twice\n",
      seconds, dropped, jobs.size(), lost, twice);
  RecordProperty("dropped", dropped);
  RecordProperty("jobs", static_cast<int>(jobs.size()));
  RecordProperty("duplicates", twice);
  EXPECT_GT(dropped, 0);
}

// Runs killed with TERM at moments spread over the whole job: each either
// leaves no trace but a drawn number, or queues its job whole. No half-made
// job, no half-listed one, no BSY file, no lost file.
TEST_F(QmzbatchSoakTest, KillAtAnyMomentNeverSplitsAJob) {
  constexpr int k_runs = 60;
  std::map<std::string, std::string> batch = {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}};
  int queued = 0, killed = 0;
  // The length of one whole job here and now, so that the kills fall over
  // all of it (and a little past its end).
  auto longest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 3; ++i) {
    const std::string name = join({"w", std::to_string(i), ".txt"});
    batch[name] = dropped_content(name);
    write_file("bt/out/batch/" + name, batch[name]);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"-c", cfg(), "2:2/3"}).code, k_exit_ok);
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
  }
  for (int i = 0; i < k_runs; ++i) {
    const std::string name = join({"f", std::to_string(i), ".txt"});
    batch[name] = dropped_content(name);
    write_file("bt/out/batch/" + name, batch[name]);
    Proc p = start({"-c", cfg(), "2:2/3"});
    std::this_thread::sleep_for(longest * 12 / 10 * i / k_runs);
    (void)signal_run(p, SIGTERM);  // none for a run that has ended already
    const Result r = finish(p);
    (r.code == k_exit_ok ? queued : killed) += 1;
    ASSERT_TRUE(r.code == k_exit_ok || r.code == 1000 + SIGTERM) << r.code;
    ASSERT_FALSE(exists("bt/out/00020003.bsy")) << i;
  }

  // Every job file in the outbound is listed, archive then control file.
  const std::vector<std::string> lines = file_lines(path("bt/out/00020003.flo"));
  ASSERT_EQ(lines.size() % 2, 0u);
  std::set<std::string> listed;
  std::map<std::string, int> copies;
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    const std::string job = fs::path(lines[i]).stem();
    EXPECT_EQ(lines[i], join({"^", path(join({"bt/out/", job, ".zip"}))}));
    EXPECT_EQ(lines[i + 1], join({"^", path(join({"bt/out/", job, ".qmz"}))}));
    listed.insert(job + ".zip");
    listed.insert(job + ".qmz");
    make_dir("unpacked");
    ASSERT_EQ(std::system(("unzip -qq -o " + path("bt/out/" + job + ".zip") + " -d " +
                           path("unpacked/" + job))
                              .c_str()),
              0);
    for (const auto& m : dir_entries(path("unpacked/" + job))) {
      EXPECT_EQ(read_file("unpacked/" + job + "/" + m), batch[m]) << m;
      ++copies[m];
    }
  }
  // The job's own files are all listed. zip may leave its temporary file
  // ("zi" and six characters) when TERM catches it as it starts writing: the
  // archiver's litter, whose name the run cannot know; counted, not failed.
  int archiver_litter = 0;
  for (const auto& f : dir_entries(path("bt/out"))) {
    if (f == "batch" || f == "00020003.flo") continue;
    if (f.size() == 8 && f.starts_with("zi")) {
      ++archiver_litter;
      continue;
    }
    EXPECT_TRUE(listed.count(f)) << "unlisted " << f;
  }
  for (const auto& [name, content] : batch) {
    if (exists("bt/out/batch/" + name)) {
      EXPECT_EQ(read_file("bt/out/batch/" + name), content);
    } else {
      EXPECT_GE(copies[name], 1) << "lost " << name;
    }
  }
  std::printf("%d runs: %d queued, %d killed first, %d archiver temporary files left\n", k_runs,
              queued, killed, archiver_litter);
}

}  // namespace
