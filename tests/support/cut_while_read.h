// A writer that comes while a file is read, for the tests of its readers.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "common/textfile.h"

namespace talvern_test {

// While it lives, the file `path` is cut to `size` bytes by the text layer's
// hook when the reads have read their `at`th chunk: a writer that comes
// while the file is read.
class CutWhileRead {
 public:
  CutWhileRead(std::string path, off_t size, int at) {
    path_ = std::move(path);
    size_ = size;
    at_ = at;
    reads_ = 0;
    talvern::text_set_read_hook([](int) {
      if (++reads_ == at_) {
        EXPECT_EQ(::truncate(path_.c_str(), size_), 0);
      }
    });
  }
  ~CutWhileRead() { talvern::text_set_read_hook(nullptr); }
  CutWhileRead(const CutWhileRead&) = delete;
  CutWhileRead& operator=(const CutWhileRead&) = delete;

 private:
  static inline std::string path_;
  static inline off_t size_ = 0;
  static inline int at_ = 0, reads_ = 0;
};

}  // namespace talvern_test
