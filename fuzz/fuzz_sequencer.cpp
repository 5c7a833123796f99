// The sequencer over a junk file: whatever the file holds, the number drawn
// is 0 or more and stands on the file's first line afterwards, and the next
// draw follows it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/config.h"
#include "common/sequencer.h"
#include "fuzz_support.h"

namespace {

std::string slurp(const std::string& path) {
  std::string s;
  if (std::FILE* fp = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
    std::fclose(fp);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset();
  const std::string& dir = fuzz::dir();
  talvern::cf_set_spooldir(dir);
  (void)::mkdir((dir + "/seq").c_str(), 0755);
  const std::string path = dir + "/seq/junk";
  {
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(fp && std::fwrite(data, 1, size, fp) == size && std::fclose(fp) == 0);
  }
  const long first = talvern::sequencer_nx("junk");
  FUZZ_CHECK(first >= 0 && first <= INT32_MAX);
  const std::string text = slurp(path);
  FUZZ_CHECK(std::strtol(text.c_str(), nullptr, 10) == first);
  FUZZ_CHECK(text.find('\n') == std::to_string(first).size());
  const long second = talvern::sequencer_nx("junk");
  FUZZ_CHECK(second == (first == INT32_MAX ? 0 : first + 1));
  return 0;
}
