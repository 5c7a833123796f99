#include "support/test_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool has_line(std::string_view text, std::string_view line) {
  for (std::size_t at = text.find(line); at != std::string_view::npos;
       at = text.find(line, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return true;
  }
  return false;
}

std::string strip_log_stamps(const std::string& text) {
  // "Dec 04 09:05:00 prog message": drop the 16 characters of the stamp.
  std::istringstream in(text);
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
  std::fflush(stream_);
  saved_ = ::dup(::fileno(stream_));
  ::dup2(file_, ::fileno(stream_));
}

std::string OutputCapture::finish() {
  if (saved_ < 0) return "";
  std::fflush(stream_);
  ::dup2(saved_, ::fileno(stream_));
  ::close(saved_);
  saved_ = -1;
  std::string text;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(file_);
  file_ = -1;
  return text;
}

int wait_child(int pid, int seconds) {
  if (pid <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void TalvernTest::SetUp() {
  ::unsetenv("LOGFILE");
  ::unsetenv("TALVERN");
  ::unsetenv("POSIXLY_CORRECT");
  reset_all_state();
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/talvern-test-XXXXXX";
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
  return ::lstat(path(rel).c_str(), &st) == 0;
}

void TalvernTest::make_dir(std::string_view rel) const { fs::create_directories(path(rel)); }

std::string TalvernTest::log_lines() const { return strip_log_stamps(read_file("log")); }

}  // namespace talvern_test
