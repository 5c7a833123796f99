// Runs of the built qmzbatch binary in a scratch outbound tree.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_env.h"

namespace talvern_test {

using namespace std::chrono_literals;

inline constexpr const char* k_zip = "zip -q -j %s %s/*";

struct Result {
  int code = -1;  // exit code, or 1000 + signal
  std::string out, err;
};

struct Proc {
  pid_t pid = -1;
  std::string out_path, err_path;
};

// How a run is started besides its arguments.
struct RunOptions {
  std::vector<std::string> env;      // NAME=value added to a cleaned environment (replacing)
  std::vector<std::string> wrapper;  // a command the binary runs under (strace), if any
  long fsize_limit = 0;              // RLIMIT_FSIZE, with SIGXFSZ ignored
  bool close_stdout = false;
  bool close_stderr = false;
  bool stdout_reader_gone = false;  // a pipe whose reader has already exited
};
inline RunOptions with_env(std::vector<std::string> env) {
  RunOptions o;
  o.env = std::move(env);
  return o;
}

// Permission bits, or -1.
int mode_of(const std::string& path);
// Sorted names in a directory.
std::vector<std::string> dir_entries(const std::string& dir);
// Member names of a zip archive, and one member's content.
std::vector<std::string> archive_members(const std::string& zip);
std::string archive_member(const std::string& zip, const std::string& member);
// Lines of a file without their line ends.
std::vector<std::string> file_lines(const std::string& path);
// The account name of the real user id, as the control file names it.
std::string user_name();

// A scratch tree: lib/config.qmz (zip as the archiver, node outbound bt/out),
// spool/seq, logs/, and two batch files in bt/out/batch.
class QmzbatchRunTest : public TalvernTest {
 protected:
  void SetUp() override;

  std::vector<std::string> config_lines(std::string_view arc = k_zip) const;
  void write_config(const std::vector<std::string>& lines, std::string_view rel = "lib/config.qmz");
  // The line of `key` in `lines` given `value` instead (the test fails when
  // no line has that key).
  static void set_key(std::vector<std::string>& lines, std::string_view key,
                      std::string_view value);
  // Every entry below bt/ (the outbound, the batch directories, FLO and BSY
  // files) with each file's size, one per line: a run that changes nothing
  // leaves it as it found it.
  std::string outbound_state() const;
  std::string cfg() const { return path("lib/config.qmz"); }

  // Starts the binary with argv[0] "qmzbatch". BSY and lock waits poll every
  // 100 ms unless `opts.env` says otherwise. A failed fork fails the test and
  // gives a Proc that every call below leaves alone.
  Proc start(const std::vector<std::string>& args, const RunOptions& opts = {});
  // Waits for the run; past the deadline it is killed and the test fails.
  Result finish(const Proc& p, std::chrono::seconds deadline = 30s);
  // Whether the run has not ended yet; it is not waited for, so finish()
  // still gets its exit status.
  bool running(const Proc& p);
  // Sends `sig` to the run while it has not ended; false, sending nothing,
  // otherwise.
  bool signal_run(const Proc& p, int sig);
  Result run(const std::vector<std::string>& args, const RunOptions& opts = {}) {
    return finish(start(args, opts));
  }
  // The run's log lines without their time stamps.
  std::string child_log(std::string_view rel = "logs/log") const;
  // Waits up to 10 s for a file to appear.
  bool wait_for(std::string_view rel) const;

  std::string bin_;
  int runs_ = 0;
  pid_t (*fork_)() = ::fork;  // start()'s fork, for a test of its failure
};

}  // namespace talvern_test
