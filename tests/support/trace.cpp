/*
 * Turns strace output into a list of successful calls and answers questions about their order.
 * read_trace() parses the file, and a Trace built from its result finds calls by index;
 * expect_before() then compares two such indexes. k_none stands for "no such call" throughout and
 * can be passed on as a starting point.
 */
#include "support/trace.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/test_env.h"

namespace talvern_test {

std::vector<Call> read_trace(const std::string& file) {
  std::vector<Call> calls;
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);) {
    if (line.find("resumed>") != std::string::npos) continue;  // counted where it began
    const std::size_t space = line.find(' '), paren = line.find('(');
    // Exit notices have no parenthesis after the pid and are dropped. A line without a pid column
    // has its parenthesis before the first space and is dropped too.
    if (space == std::string::npos || paren == std::string::npos || paren < space) continue;
    if (line.find(" = -1 ") != std::string::npos) continue;  // failed calls change nothing
    Call c;
    const std::size_t start = line.find_first_not_of(' ', space);
    c.name = line.substr(start, paren - start);
    // Each quoted argument is taken, data as well as file names: 17 write(3</tmp/a>, "x", 1) = 1
    // gives name write, paths {"x"} and, below, fd_path /tmp/a.
    for (std::size_t q = line.find('"', paren); q != std::string::npos;) {
      const std::size_t end = line.find('"', q + 1);
      if (end == std::string::npos) break;
      c.paths.push_back(line.substr(q + 1, end - q - 1));
      q = line.find('"', end + 1);
    }
    const std::size_t lt = line.find('<', paren);
    // Only digits may stand between the parenthesis and the "<", so openat(AT_FDCWD</tmp>, ...)
    // leaves fd_path empty.
    if (lt != std::string::npos && lt == line.find_first_not_of("0123456789", paren + 1)) {
      c.fd_path = line.substr(lt + 1, line.find('>', lt) - lt - 1);
    }
    c.line = line;
    calls.push_back(c);
  }
  return calls;
}

std::string find_strace() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    const std::string p = d + "/strace";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

std::size_t Trace::first(const std::function<bool(const Call&)>& match, std::size_t from) const {
  for (std::size_t i = from; i < calls_.size(); ++i)
    if (match(calls_[i])) return i;
  return k_none;
}

std::size_t Trace::last(const std::function<bool(const Call&)>& match) const {
  // The test comes before the decrement, so an unsigned index visits 2, 1, 0 for three calls and
  // nothing for an empty list.
  for (std::size_t i = calls_.size(); i-- > 0;)
    if (match(calls_[i])) return i;
  return k_none;
}

std::size_t Trace::sync_of(const std::string& path, std::size_t from) const {
  return first(
      [&](const Call& c) {
        return (c.name == "fsync" || c.name == "fdatasync") && c.fd_path == path;
      },
      from);
}

std::size_t Trace::first_write_to(const std::string& path) const {
  return first([&](const Call& c) {
    return (c.name == "write" || c.name == "pwrite64" || c.name == "writev") && c.fd_path == path;
  });
}

std::size_t Trace::last_write_to(const std::string& path) const {
  return last([&](const Call& c) {
    // A truncation changes the content as a write does, so a sync meant to cover the file has to
    // follow it as well.
    return (c.name == "write" || c.name == "pwrite64" || c.name == "writev" ||
            c.name == "ftruncate") &&
           c.fd_path == path;
  });
}

std::size_t Trace::naming_of(const std::string& path) const {
  return last([&](const Call& c) {
    // A rename counts for its target, the second path. Paths are compared as the call spelled
    // them, so a relative name does not match an absolute one.
    if (c.name.starts_with("rename")) return c.paths.size() == 2 && c.paths[1] == path;
    if (c.name.starts_with("mkdir")) return c.paths.size() == 1 && c.paths[0] == path;
    return c.name == "openat" && c.paths.size() == 1 && c.paths[0] == path &&
           c.line.find("O_CREAT") != std::string::npos;
  });
}

void Trace::expect_before(std::size_t earlier, std::size_t later, const std::string& what) const {
  // Checked first because k_none is the largest index: a missing later call would pass the
  // comparison, and calls_ has no such element to print.
  if (earlier == k_none || later == k_none) {
    ADD_FAILURE() << what << ": " << (earlier == k_none ? "first" : "second") << " call missing";
    return;
  }
  EXPECT_LT(earlier, later) << what << "\n  " << calls_[earlier].line << "\n  "
                            << calls_[later].line;
}

}  // namespace talvern_test
