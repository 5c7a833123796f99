/*
 * Gives each test clean module state and a scratch directory of its own, and holds the helpers for
 * output capture and child processes. SetUp() clears the environment and module state, enters the
 * new directory and points the log into it; TearDown() goes back and removes the directory unless
 * the test failed. The child helpers share one rule: a pid is checked to be a child or descendant
 * of this process before it is signalled, and a child's pid stays reserved until it is reaped.
 */
#include "support/test_env.h"

#include <fcntl.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/lock.h"
#include "support/reset_state.h"

namespace fs = std::filesystem;

namespace talvern_test {

void reset_all_state() {
  reset_library_state();
  talvern::wait_poll_ms = 50;  // waits for BSY and lock files poll fast in tests
}

// A missing file and an empty one both give an empty string; use exists() to tell them apart.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool has_line(std::string_view text, std::string_view line) {
  // A match in the middle of a line is passed over and the search goes on: for "ab\n" in
  // "xab\nab\n" the hit at 1 follows an x, the one at 4 follows a newline and counts.
  for (std::size_t at = text.find(line); at != std::string_view::npos;
       at = text.find(line, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return true;
  }
  return false;
}

std::string strip_log_stamps(const std::string& text) {
  // "Dec 04 09:05:00 prog message": drop the 16 characters of the stamp.
  std::istringstream in(text);
  // Lines of 16 characters or fewer are kept whole. Each line gets a newline, even a last one that
  // had none.
  std::string line, out;
  while (std::getline(in, line)) out += (line.size() > 16 ? line.substr(16) : line) + "\n";
  return out;
}

OutputCapture::OutputCapture(std::FILE* stream) : stream_(stream) {
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/talvern-capture-XXXXXX";
  file_ = ::mkostemp(name.data(), O_CLOEXEC);
  EXPECT_GE(file_, 0) << "no file to capture output in";
  if (file_ < 0) return;
  ::unlink(name.c_str());
  // Text buffered before the capture must go to the old destination, so it is flushed before the
  // descriptor is switched. The switch is made on the descriptor, so output of child processes
  // that inherit it is captured too.
  std::fflush(stream_);
  saved_ = ::dup(::fileno(stream_));
  ::dup2(file_, ::fileno(stream_));
}

std::string OutputCapture::finish() {
  // saved_ is set only while capturing, so a second call, such as the destructor's after an
  // explicit finish(), does nothing.
  if (saved_ < 0) return "";
  // Flushed while the descriptor still leads to the file, or the last buffered text would come out
  // on the real stream.
  std::fflush(stream_);
  ::dup2(saved_, ::fileno(stream_));
  ::close(saved_);
  saved_ = -1;
  std::string text;
  char buf[4096];
  ssize_t n;
  // pread takes its own offset: the file's shared offset stands where the writing stopped, so a
  // plain read would miss the text.
  for (off_t at = 0; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(file_);
  file_ = -1;
  return text;
}

bool wait_child_status(int pid, std::chrono::milliseconds deadline, int& status) {
  if (pid <= 0) return false;
  // The steady clock keeps the deadline right when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;  // no child of ours
    if (std::chrono::steady_clock::now() > until) {
      // Still our unreaped child, so the pid cannot be another's yet.
      ::kill(pid, SIGKILL);
      // The killed child is reaped here, so no zombie is left and its pid must not be used
      // afterwards.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    ::usleep(5000);
  }
}

int wait_child(int pid, int seconds) {
  int status = 0;
  if (!wait_child_status(pid, std::chrono::seconds(seconds), status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool child_running(int pid) {
  if (pid <= 0) return false;
  siginfo_t info{};
  info.si_pid = 0;
  // With WNOHANG, waitid succeeds and leaves si_pid 0 while the child runs; an ended child fills
  // it in, and a pid that is no child makes the call fail. WNOWAIT leaves the exit status for a
  // later wait.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Should the child end between the check and the kill, it stays a zombie that holds its pid, so
// the signal cannot reach another process.
bool signal_child(int pid, int sig) { return child_running(pid) && ::kill(pid, sig) == 0; }

bool process_alive(int pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // "pid (name) S ...": the state follows the last parenthesis.
  const std::size_t close = stat.rfind(')');
  // In "42 (a) b) S 1" the last parenthesis is the one before S, so a name holding parentheses or
  // spaces does no harm.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool adopt_orphans() {
#ifdef PR_SET_CHILD_SUBREAPER
  // The kernel then hands orphans to this process instead of init, so the parent chain that
  // signal_descendant() follows still leads here.
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#else
  return false;
#endif
}

namespace {

// The parent of a running process, or 0.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size() || stat[close + 2] == 'Z') return 0;
  // In "42 (sh) S 17 ..." the state is two characters after the parenthesis and the parent four;
  // atol stops at the next space, giving 17.
  return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

}  // namespace

bool signal_descendant(int pid, int sig) {
  if (pid <= 0 || pid == ::getpid()) return false;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  // The handle names the process as it is now: should the pid be reused after
  // the check, the signal finds the process gone instead of another one.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  bool ours = false;
  // Climbs from the parent until it meets this process, init or a process that cannot be read. The
  // limit of 64 steps ends the walk even if the chain changes meanwhile.
  for (pid_t p = parent_of(pid), steps = 0; p > 1 && steps < 64 && !ours; ++steps) {
    ours = p == ::getpid();
    p = parent_of(p);
  }
  const bool sent = ours && ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  ::close(fd);
  return sent;
#else
  (void)sig;
  return false;
#endif
}

void TalvernTest::SetUp() {
  ::unsetenv("LOGFILE");
  ::unsetenv("TALVERN");
  ::unsetenv("POSIXLY_CORRECT");
  reset_all_state();
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/talvern-test-XXXXXX";
  // mkdtemp writes the real name over the X's in tmpl, so dir_ is taken from it only afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  char cwd[4096];
  old_cwd_ = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  talvern::log_file(path("log"));
}

void TalvernTest::TearDown() {
  if (::chdir(old_cwd_.c_str()) != 0) {
    // Nothing better to do; the directory is removed by absolute path.
  }
  if (HasFailure()) {
    std::fprintf(stderr, "scratch directory kept: %s\n", dir_.c_str());
  } else {
    // The error code keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string TalvernTest::path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

void TalvernTest::write_file(std::string_view rel, std::string_view content) const {
  fs::path p = path(rel);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TalvernTest::read_file(std::string_view rel) const { return slurp(path(rel)); }

bool TalvernTest::exists(std::string_view rel) const {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path(rel).c_str(), &st) == 0;
}

void TalvernTest::make_dir(std::string_view rel) const { fs::create_directories(path(rel)); }

std::string TalvernTest::log_lines() const { return strip_log_stamps(read_file("log")); }

}  // namespace talvern_test
