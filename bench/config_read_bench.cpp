// Time to read a 10,000-line main configuration file.
//
// Each read runs in a fresh child process, as a real run of a tool reads the
// file once into empty tables; the child reports its time through a pipe.
//   usage: config_read_bench [reads]      (default 20)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/log.h"

namespace {

std::string make_config() {
  std::string s = "# generated for the benchmark\nhostname gate\ndomain example.org\n";
  int lines = 3;
  for (int i = 0; i < talvern::k_max_addr; ++i, lines += 2) {
    s += "address " + std::to_string(i + 1) + ":240/" + std::to_string(i) + "\n";
    s += "uplink " + std::to_string(i + 1) + ":240/0\n";
  }
  for (int i = 0; i < talvern::k_max_zones; ++i, ++lines) {
    s += "zone " + std::to_string(i + 1) + " z" + std::to_string(i + 1) +
         ".fidonet.org fidonet out." + std::to_string(i + 1) + "\n";
  }
  for (int i = 0; i < talvern::k_max_dos; ++i, ++lines) {
    s += "dosdrive " + std::string(1, static_cast<char>('c' + i)) + ": /dos/" +
         std::to_string(i) + "\n";
  }
  for (int i = 0; lines < 10000; ++i, ++lines) {
    switch (i % 4) {
      case 0: s += "Key" + std::to_string(i) + " plain value " + std::to_string(i) + "\n"; break;
      case 1: s += "Key" + std::to_string(i) + " \"quoted  value\" tail   # comment\r\n"; break;
      case 2: s += "   # a comment line " + std::to_string(i) + "\n"; break;
      default: s += "QMZBatchArc zip -q %s %s/*\n"; break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  char tmpl[] = "/tmp/config-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string file = dir + "/config.qmz";
  {
    std::ofstream out(file, std::ios::binary);
    out << make_config();
    if (!out.flush()) {
      std::perror(file.c_str());
      return 1;
    }
  }
  talvern::log_file(dir + "/log");

  std::vector<double> ms;
  for (int r = 0; r < reads; ++r) {
    int fds[2];
    if (::pipe(fds) != 0) {
      std::perror("pipe");
      return 1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) {
      ::close(fds[0]);
      auto t0 = std::chrono::steady_clock::now();
      talvern::cf_initialize();
      talvern::cf_read_config_file(file);
      auto t1 = std::chrono::steady_clock::now();
      double v = std::chrono::duration<double, std::milli>(t1 - t0).count();
      bool ok = ::write(fds[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
      _exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    double v = 0;
    bool got = ::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "read %d failed\n", r);
      return 1;
    }
    ms.push_back(v);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("10000-line configuration, %d reads: min %.3f ms, median %.3f ms, max %.3f ms\n",
              reads, ms.front(), ms[ms.size() / 2], ms.back());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
