#include "support/test_env.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/misc.h"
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

int wait_child(int pid, int seconds) {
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

std::string TalvernTest::path(std::string_view rel) const {
  return dir_ + "/" + std::string(rel);
}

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

std::string TalvernTest::log_lines() const {
  // "Dec 04 09:05:00 prog message": drop the 16 characters of the stamp.
  std::istringstream in(read_file("log"));
  std::string line, out;
  while (std::getline(in, line)) out += (line.size() > 16 ? line.substr(16) : line) + "\n";
  return out;
}

}  // namespace talvern_test
