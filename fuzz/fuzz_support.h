// What every fuzz target shares: clean process-wide state for each input, a
// private scratch directory, and an exit that returns to the target.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/exit.h"
#include "common/log.h"
#include "support/reset_state.h"

namespace fuzz {

// Thrown by the exit handler: a reader that ends the program (an include
// that cannot be opened, say) ends only the input.
struct Exit {
  int code;
};

// The scratch directory, made at the first call, removed when the fuzzer
// ends. Every file an input writes lies in it; the readers find the files as
// "%L/f0" ..., the library directory being set to it.
inline const std::string& dir() {
  // Never destroyed: the handler that removes it runs after destructors.
  static const std::string& d = *new std::string([] {
    // Every input writes files: a memory file system, where there is one,
    // keeps that from dominating the run.
    const char* tmp = std::getenv("TMPDIR");
    if (!tmp || !*tmp) tmp = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(tmp) + "/talvern-fuzz-XXXXXX";
    // Not entered: libFuzzer reads and writes its corpus by the names given.
    if (!::mkdtemp(tmpl.data())) {
      std::perror("fuzz: scratch directory");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir(), ec);
    });
    return tmpl;
  }());
  return d;
}

// Every module as at program start; log lines are dropped, the exit throws.
inline void reset() {
  talvern_test::reset_library_state();
  talvern::log_file("/dev/null");
  talvern::exit_handler([](int code) { throw Exit{code}; });
}

// The input as text files f0, f1, ... in the scratch directory: a form feed
// separates them. The number of files written.
inline int write_files(std::string_view text, int max_files = 8) {
  const std::string& d = dir();
  int n = 0;
  while (n < max_files) {
    const std::size_t ff = n + 1 < max_files ? text.find('\f') : std::string_view::npos;
    const std::string_view part = text.substr(0, ff);
    const std::string name = d + "/f" + std::to_string(n++);
    std::FILE* fp = std::fopen(name.c_str(), "wb");
    if (!fp) std::abort();
    if (std::fwrite(part.data(), 1, part.size(), fp) != part.size() || std::fclose(fp) != 0)
      std::abort();
    if (ff == std::string_view::npos) break;
    text.remove_prefix(ff + 1);
  }
  // Files of an earlier input beyond these are gone.
  for (int i = n; i < max_files; ++i) (void)::unlink((d + "/f" + std::to_string(i)).c_str());
  return n;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines(std::string_view text, std::size_t max = 256) {
  std::vector<std::string> out;
  while (!text.empty() && out.size() < max) {
    const std::size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Whether `text` holds `word` (lower case) in any case.
inline bool icontains(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && (text[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

}  // namespace fuzz
