// Time to read a 10,000-line main configuration file, then a 100,000-entry
// password file and to look up its last entry.
//
// Each read runs in a fresh child process, as a real run of a tool reads the
// files once into empty tables (and touches fresh memory, whose page faults
// count); the child reports its times through a pipe.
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
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "common/node.h"
#include "common/passwd.h"

namespace {

// Builds two large text files in a new directory under /tmp, times the reading of both in one
// forked child per round, and prints the medians. The parent writes the files and sets the log
// before the first fork, so each child inherits that setup along with tables no earlier round has
// filled. A child reads the configuration, then the passwords, then does the lookup, and sends
// three durations back as raw doubles. One failed round ends the run with status 1 and no medians.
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
  // Filler continues from the count so far, so larger address, zone or drive limits mean fewer of
  // these lines, not a longer file.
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

// The large password file of bench/job_bench.py: the entry asked for last.
std::string make_passwd() {
  std::string s;
  // Runs from 3:1/1 with pw0 to 3:100/999 with pw99998. All are in zone 3, so the 2:2/3 entry
  // added last, the 100,000th, has no earlier match.
  for (int i = 0; i < 99999; ++i) {
    s += "qmz 3:" + std::to_string(i / 1000 + 1) + "/" + std::to_string(i % 1000 + 1) + " pw" +
         std::to_string(i) + "\n";
  }
  return s + "qmz 2:2/3 secret\n";
}

double median(std::vector<double> v) {
  // An even count takes the upper middle value: 20 reads give index 10, the 11th smallest. The
  // vector must not be empty, hence at least one read in main.
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  const std::string passwd = dir + "/passwd";
  for (const auto& [name, text] : {std::pair{file, make_config()}, std::pair{passwd, make_passwd()}}) {
    std::ofstream out(name, std::ios::binary);
    out << text;
    // Flushing here brings out write errors that the destructor would swallow.
    if (!out.flush()) {
      std::perror(name.c_str());
      return 1;
    }
  }
  talvern::log_file(dir + "/log");

  std::vector<double> config_ms, passwd_ms, lookup_ms;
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
      using clock = std::chrono::steady_clock;
      const auto ms = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
      };
      talvern::Node node;
      // Parsed before the clock starts, so that the lookup time covers the search alone.
      bool ok = talvern::asc_to_node("2:2/3", node, 0) == 0;
      const auto t0 = clock::now();
      talvern::cf_initialize();
      talvern::cf_read_config_file(file);
      const auto t1 = clock::now();
      ok = ok && talvern::passwd_do_file(passwd) == 0;
      const auto t2 = clock::now();
      const talvern::Passwd* found = talvern::passwd_lookup("qmz", node);
      const auto t3 = clock::now();
      ok = ok && found && found->passwd == "secret";
      const double v[3] = {ms(t0, t1), ms(t1, t2), ms(t2, t3)};
      // The times are sent even when a check failed; the exit status tells the parent whether to
      // believe them.
      ok = ::write(fds[1], v, sizeof v) == static_cast<ssize_t>(sizeof v) && ok;
      // Skips the exit handlers and stdio buffers inherited from the parent.
      _exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    double v[3] = {};
    // The parent has closed its own write end, so a child that dies early gives end of file here,
    // not an endless wait.
    bool got = ::read(fds[0], v, sizeof v) == static_cast<ssize_t>(sizeof v);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "read %d failed\n", r);
      return 1;
    }
    config_ms.push_back(v[0]);
    passwd_ms.push_back(v[1]);
    lookup_ms.push_back(v[2]);
  }
  std::printf("medians of %d reads, each in a fresh process:\n", reads);
  std::printf("  10000-line configuration        %.3f ms\n", median(config_ms));
  std::printf("  100000-entry password file      %.3f ms\n", median(passwd_ms));
  std::printf("  lookup of its last entry        %.3f ms\n", median(lookup_ms));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
