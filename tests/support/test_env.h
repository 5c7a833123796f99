// The common fixture: clean process-wide state and a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace talvern_test {

// Resets the state of every module of the package library.
void reset_all_state();

// Enters a fresh directory under $TMPDIR (removed after a passing test, kept
// and printed after a failing one). Log lines go to "log" in it.
class TalvernTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Absolute path of `rel` inside the scratch directory.
  std::string path(std::string_view rel) const;
  // Writes a file (parent directories created), or reads a whole one.
  void write_file(std::string_view rel, std::string_view content) const;
  std::string read_file(std::string_view rel) const;
  bool exists(std::string_view rel) const;
  void make_dir(std::string_view rel) const;
  // The scratch log file's contents, time stamps stripped: "prog message\n".
  std::string log_lines() const;

  std::string dir_;

 private:
  std::string old_cwd_;
};

// Contents of a file, empty when it cannot be read.
std::string slurp(const std::string& path);

// Whether `line` (ending in "\n") is one of the lines of `text`.
bool has_line(std::string_view text, std::string_view line);

// A log's text without the time stamp of each line ("Dec 04 09:05:00 ").
std::string strip_log_stamps(const std::string& text);

// Sends what is written to `stream` (stdout or stderr), flushed, to an
// unnamed file while it lives; finish() puts the stream back and returns
// the text.
class OutputCapture {
 public:
  explicit OutputCapture(std::FILE* stream);
  ~OutputCapture() { (void)finish(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  std::string finish();

 private:
  std::FILE* stream_;
  int saved_ = -1;  // the stream's own descriptor while captured
  int file_ = -1;
};

// Processes the tests start: every wait and every signal goes through these,
// which act only on a child of this process (a pid of 0 or less, a failed
// fork, is none: waitpid and kill would take it for every child, or every
// process), so that a test run as root cannot hurt the machine.

// Waits for a child up to `deadline`: true with its wait status; false when it
// is no child of ours, or overran (it is then killed and reaped, so a hang
// fails the test, not CI).
bool wait_child_status(int pid, std::chrono::milliseconds deadline, int& status);
// Waits for a child: its exit code, or -1 when it ended by a signal, overran
// `seconds` (then killed) or is no child of ours.
int wait_child(int pid, int seconds = 30);
// True while `pid` is a child of ours that has not ended; it is not reaped,
// so its pid stays ours for a later signal or wait.
bool child_running(int pid);
// Sends `sig` to a child of ours that has not ended; false, sending nothing,
// otherwise.
bool signal_child(int pid, int sig);
// True while the process exists and is not a zombie (any process: it is
// only looked at).
bool process_alive(int pid);
// Makes this process the one that inherits its orphaned descendants (Linux;
// false elsewhere), so that what a child leaves running stays within reach.
bool adopt_orphans();
// Sends `sig` to a running descendant of this process, the process checked
// by a handle taken before the check so that a reused pid cannot be hit;
// false, sending nothing, when it is none or the system has no such handle.
bool signal_descendant(int pid, int sig);

}  // namespace talvern_test
