// A run traced by strace (-f -y): its successful system calls in order, and
// the questions the durability tests ask of them.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace talvern_test {

// One traced system call: "PID name(args) = result", the arguments shown
// with -y (a descriptor as N</path>).
struct Call {
  std::string name;
  std::vector<std::string> paths;  // quoted arguments, in order
  std::string fd_path;             // the path of the first descriptor argument
  std::string line;
};

// The calls of a trace file that did not fail, in order; an unfinished call
// counts where it began.
std::vector<Call> read_trace(const std::string& file);

// strace on PATH, or empty.
std::string find_strace();

inline constexpr std::size_t k_none = std::numeric_limits<std::size_t>::max();

class Trace {
 public:
  Trace() = default;
  explicit Trace(std::vector<Call> calls) : calls_(std::move(calls)) {}

  // The index of the first call at or after `from` (the last one) that
  // `match` accepts; k_none when none.
  std::size_t first(const std::function<bool(const Call&)>& match, std::size_t from = 0) const;
  std::size_t last(const std::function<bool(const Call&)>& match) const;
  // The first fsync or fdatasync of `path` at or after `from` (k_none: from
  // nowhere, so none).
  std::size_t sync_of(const std::string& path, std::size_t from = 0) const;
  std::size_t first_write_to(const std::string& path) const;
  std::size_t last_write_to(const std::string& path) const;  // ftruncate counts
  // The call that gave `path` its name last: a creating open, a mkdir or a
  // rename onto it.
  std::size_t naming_of(const std::string& path) const;
  const Call& operator[](std::size_t i) const { return calls_[i]; }

  // Fails the test unless both calls happened and `earlier` came first.
  void expect_before(std::size_t earlier, std::size_t later, const std::string& what) const;

 private:
  std::vector<Call> calls_;
};

}  // namespace talvern_test
