/*
 * Builds a scratch outbound tree, runs the qmzbatch binary in it as a child process and reads back
 * what the run left behind. SetUp() makes the tree and its configuration, start() forks and execs
 * the binary with its output sent to files, and finish() waits and turns the wait status and those
 * files into a Result. A Proc carries the pid and the two file names from one call to the next, so
 * tests can look at or signal a run between start() and finish(). The free functions inspect
 * archives, directories and files without the binary's help.
 */
#include "support/qmzbatch_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace talvern_test {

namespace fs = std::filesystem;

// The mask drops the file type and keeps the set-id and sticky bits: a regular file of mode 0644
// gives 0644. A symbolic link gives the bits of its target.
int mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::vector<std::string> dir_entries(const std::string& dir) {
  std::set<std::string> names;
  // With an error code, a directory that cannot be opened yields the end iterator, so the list is
  // empty instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
  return {names.begin(), names.end()};
}

namespace {

// The command goes through the shell, so callers must pass names through quoted(). The exit status
// is not kept: a command that fails without output reads as an empty string.
std::string read_command(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// One shell word, whatever the text holds.
std::string quoted(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word opened again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::vector<std::string> archive_members(const std::string& zip) {
  std::vector<std::string> names;
  std::istringstream in(read_command("unzip -Z1 " + quoted(zip) + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

std::string archive_member(const std::string& zip, const std::string& member) {
  return read_command("unzip -p " + quoted(zip) + " " + quoted(member) + " 2>/dev/null");
}

std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(slurp(path));
  // A final newline starts no further line: "a\nb\n" gives two entries. A file that cannot be read
  // gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string user_name() {
  const struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_name ? pw->pw_name : "root";
}

void QmzbatchRunTest::SetUp() {
  // The base goes first, because path(), make_dir() and write_file() all build on the scratch
  // directory it creates.
  TalvernTest::SetUp();
  const char* bin = std::getenv("QMZBATCH_BIN");
  ASSERT_NE(bin, nullptr) << "QMZBATCH_BIN must name the built qmzbatch binary";
  bin_ = bin;
  for (const char* d : {"lib", "spool/seq", "logs", "bt/out/batch"}) make_dir(d);
  write_config(config_lines());
  write_file("bt/out/batch/a.txt", "alpha\n");
  write_file("bt/out/batch/b.txt", "beta\n");
}

std::vector<std::string> QmzbatchRunTest::config_lines(std::string_view arc) const {
  return {"libdir " + path("lib"),
          "spooldir " + path("spool"),
          "logdir " + path("logs"),
          "Outbound " + path("bt"),
          "address 2:2/1",
          "uplink 2:2/2",
          "zone 2 fidonet.org fidonet out",
          "Passwd " + path("lib/passwd"),
          "QMZBatchArc " + std::string(arc),
          "QMZBatchArcV " + std::string(arc),
          "QMZBatchArcExt .zip",
          "QMZBatchArcCmd unpack",
          "QMZDataFlav Normal"};
}

void QmzbatchRunTest::write_config(const std::vector<std::string>& lines, std::string_view rel) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  write_file(rel, text);
}

void QmzbatchRunTest::set_key(std::vector<std::string>& lines, std::string_view key,
                              std::string_view value) {
  // The space after the key keeps longer keys apart: "QMZBatchArc " does not match the
  // "QMZBatchArcV" line. The match is case-sensitive, and only the first matching line changes.
  const std::string prefix = std::string(key) + " ";
  for (auto& l : lines) {
    if (l.starts_with(prefix)) {
      l = prefix + std::string(value);
      return;
    }
  }
  ADD_FAILURE() << "no configuration line for " << key;
}

std::string QmzbatchRunTest::outbound_state() const {
  std::set<std::string> entries;
  std::error_code ec;
  const fs::path root = path("bt");
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    // Names are relative to bt/, so the fresh tree gives "out", "out/batch", "out/batch/a.txt 6"
    // and "out/batch/b.txt 5". The set sorts them, since directory order is unspecified and two
    // snapshots must compare equal.
    std::string line = e.path().lexically_relative(root).string();
    if (e.is_regular_file()) line.append(" ").append(std::to_string(e.file_size()));
    entries.insert(line);
  }
  std::string out;
  for (const auto& l : entries) out += l + "\n";
  return out;
}

Proc QmzbatchRunTest::start(const std::vector<std::string>& args, const RunOptions& opts) {
  Proc p;
  // The counter gives each run its own files, run0.out, then run1.out, so runs that overlap do not
  // overwrite each other's output.
  p.out_path = path("run" + std::to_string(runs_) + ".out");
  p.err_path = path("run" + std::to_string(runs_) + ".err");
  ++runs_;
  std::vector<std::string> envs;
  auto set_by_case = [&opts](std::string_view v) {
    for (const auto& e : opts.env) {
      // Names are compared with their "=", so HOME=/a matches HOME=/b but not HOMEDIR=/a.
      if (v.substr(0, v.find('=') + 1) == e.substr(0, e.find('=') + 1)) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("LOGFILE=") || v.starts_with("TALVERN=") ||
        v.starts_with("POSIXLY_CORRECT=") || v.starts_with("TALVERN_TEST_POLL_MS=") ||
        set_by_case(v))
      continue;
    envs.emplace_back(v);
  }
  envs.emplace_back("TALVERN_TEST_POLL_MS=100");
  envs.insert(envs.end(), opts.env.begin(), opts.env.end());
  // These arrays only point into args, opts, bin_ and envs, which must stay unchanged until the
  // fork. Building them beforehand spares the child any memory allocation between fork and exec.
  std::vector<char*> argv;
  for (const auto& w : opts.wrapper) argv.push_back(const_cast<char*>(w.c_str()));
  // Under a wrapper the binary's path is an ordinary argument: wrapper {"/usr/bin/strace", "-f"}
  // runs strace -f with bin_ and then args. execve does not search PATH, so the wrapper's first
  // word must be a path.
  argv.push_back(const_cast<char*>(opts.wrapper.empty() ? "qmzbatch" : bin_.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (opts.stdout_reader_gone && ::pipe(pipe_fds) != 0) ADD_FAILURE() << "pipe";
  p.pid = fork_();
  if (p.pid < 0) {
    // Saved at once, because the close calls below may change errno.
    const int e = errno;
    if (opts.stdout_reader_gone) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    ADD_FAILURE() << "cannot start qmzbatch: fork: " << std::strerror(e);
    p.pid = -1;
    return p;
  }
  if (p.pid == 0) {
    int out = ::open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit leaves the runner's exit handlers and copied stdio buffers alone, which exit would run
    // and flush a second time in the child. finish() reports such a start as code 127.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(127);
    ::close(out);
    ::close(err);
    // The pipe replaces the output file here. The child closes its own read end and the parent
    // closes the other one after the fork; a write finds no reader only when both are gone.
    if (opts.stdout_reader_gone) {
      ::dup2(pipe_fds[1], 1);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    // Closed last, after the redirections that would open it again. The run then starts without
    // the descriptor, and a file it opens may be given that number.
    if (opts.close_stdout) ::close(1);
    if (opts.close_stderr) ::close(2);
    // An ignored signal stays ignored across exec, so a write beyond the limit fails with EFBIG
    // instead of killing the run. The limit also covers the run's redirected output files.
    if (opts.fsize_limit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {static_cast<rlim_t>(opts.fsize_limit),
                          static_cast<rlim_t>(opts.fsize_limit)};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    // The test runner's own dispositions must not leak into the run.
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(opts.wrapper.empty() ? bin_.c_str() : opts.wrapper[0].c_str(), argv.data(),
             envp.data());
    _exit(127);
  }
  if (opts.stdout_reader_gone) {
    ::close(pipe_fds[0]);  // the reader is gone before the run writes
    ::close(pipe_fds[1]);
  }
  return p;
}

Result QmzbatchRunTest::finish(const Proc& p, std::chrono::seconds deadline) {
  Result r;
  if (p.pid <= 0) {
    ADD_FAILURE() << "no run of qmzbatch to finish: it was not started";
    return r;
  }
  int status = 0;
  if (!wait_child_status(p.pid, deadline, status)) {
    ADD_FAILURE() << "qmzbatch did not finish within " << deadline.count()
                  << " s (killed), or was waited for already";
    return r;
  }
  // Exit codes end at 255, so adding 1000 keeps signals apart: a run ended by SIGKILL (9) gives
  // 1009. When there was no run or it overran, the code stays -1.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  r.out = slurp(p.out_path);
  r.err = slurp(p.err_path);
  return r;
}

bool QmzbatchRunTest::running(const Proc& p) { return child_running(p.pid); }

bool QmzbatchRunTest::signal_run(const Proc& p, int sig) { return signal_child(p.pid, sig); }

std::string QmzbatchRunTest::child_log(std::string_view rel) const {
  return strip_log_stamps(read_file(rel));
}

bool QmzbatchRunTest::wait_for(std::string_view rel) const {
  // 1000 looks 10 ms apart make the 10 s. Only the name is checked, so the file may still be being
  // written when this returns true.
  for (int i = 0; i < 1000; ++i) {
    if (exists(rel)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace talvern_test
