// The text helpers: the tokenizer, KillChar, the line rules, the chunks of a
// file, directory escapes and the bounded copies, each on buffers of exactly the size they
// are told, so that a write or read past either end is caught.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/misc.h"
#include "common/textfile.h"
#include "common/xstrtok.h"
#include "fuzz_support.h"

namespace {

// A heap copy of `s` with its terminator and nothing more.
std::unique_ptr<char[]> exact(const std::string& s) {
  auto p = std::make_unique<char[]>(s.size() + 1);
  std::memcpy(p.get(), s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset();
  FuzzedDataProvider in(data, size);
  const int n = in.ConsumeIntegralInRange(-2, 300);
  const char c = in.ConsumeIntegral<char>();
  const std::string delim = in.ConsumeRandomLengthString(8);
  const std::string s1 = in.ConsumeRandomLengthString(400);
  const std::string s2 = in.ConsumeRandomLengthString(400);
  const std::string s3 = in.ConsumeRandomLengthString(64);
  const std::string text = in.ConsumeRemainingBytesAsString();
  const char* t = text.c_str();  // as a C text: up to its first NUL
  const std::size_t tlen = std::strlen(t);

  {  // the tokenizer: tokens lie inside the text, in order
    auto buf = exact(text);
    const char* end = buf.get() + tlen;
    const char* last = buf.get();
    for (char* tok = talvern::xstrtok(buf.get(), delim.c_str()); tok;
         tok = talvern::xstrtok(nullptr, delim.c_str())) {
      FUZZ_CHECK(tok >= last && tok + std::strlen(tok) <= end);
      last = tok + std::strlen(tok);
    }
  }
  {  // the view's length is the token's
    auto buf = exact(text);
    for (auto tok = talvern::xstrtok_view(buf.get(), delim.c_str()); tok;
         tok = talvern::xstrtok_view(nullptr, delim.c_str())) {
      FUZZ_CHECK(tok->size() == std::strlen(tok->data()));
    }
  }
  {  // the line rules: the whole text split at once gives the lines that
     // cf_getline gives on a stream of it, and piece_at finds their pieces
    const std::size_t max = 1 + static_cast<std::size_t>(n < 0 ? -n : n) % 40;
    std::vector<std::string> split;
    talvern::LineSplitter lines(text, max);
    while (const auto l = lines.next()) {
      split.emplace_back(l->line);
      const auto at = static_cast<std::size_t>(l->piece.data() - text.data());
      const auto piece = talvern::LineSplitter::piece_at(text, at, max);
      FUZZ_CHECK(piece.first == at && piece.second == lines.position());
    }
    std::vector<std::string> read;
    if (std::FILE* fp = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r")) {
      std::vector<char> buf(max + 1);
      while (const char* l = talvern::cf_getline(buf.data(), static_cast<int>(buf.size()), fp)) {
        read.emplace_back(l);
      }
      std::fclose(fp);
      FUZZ_CHECK(read == split);
    }
  }
  {  // the chunks of a file: the whole file, cut where pieces end, so that
     // splitting them in turn gives the lines of the whole text
    const std::size_t max = 1 + static_cast<std::size_t>(n < 0 ? -n : n) % 40;
    const std::string name = fuzz::dir() + "/text";
    if (std::FILE* fp = std::fopen(name.c_str(), "w")) {
      const bool written = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
      FUZZ_CHECK(std::fclose(fp) == 0 && written);
      const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      FUZZ_CHECK(fd >= 0);
      struct stat sb {};
      FUZZ_CHECK(::fstat(fd, &sb) == 0);
      talvern::TextReader reader(fd, sb, max, static_cast<std::size_t>(c) & 0x7f);
      std::string all;
      std::vector<std::string> split, whole;
      while (const auto chunk = reader.next()) {
        FUZZ_CHECK(chunk->size() > 0 && chunk->data()[chunk->size()] == '\0');
        all.append(chunk->data(), chunk->size());
        talvern::LineSplitter lines(std::string_view(chunk->data(), chunk->size()), max);
        while (const auto l = lines.next()) split.emplace_back(l->piece);
      }
      ::close(fd);
      FUZZ_CHECK(reader.error() == 0 && all == text);
      talvern::LineSplitter lines(text, max);
      while (const auto l = lines.next()) whole.emplace_back(l->piece);
      FUZZ_CHECK(split == whole);
    }
  }
  {  // KillChar never grows the text
    auto buf = exact(text);
    talvern::KillChar(buf.get(), c);
    FUZZ_CHECK(std::strlen(buf.get()) <= tlen);
    // Without a backslash every `c` goes.
    if (c != '\0' && !std::strchr(t, '\\')) FUZZ_CHECK(std::strchr(buf.get(), c) == nullptr);
  }

  const std::size_t cap = n > 0 ? static_cast<std::size_t>(n) : 1;
  const auto check_bounded = [&](const char* buf) {
    if (n > 0) FUZZ_CHECK(::strnlen(buf, cap) < cap);
  };
  {
    auto buf = std::make_unique<char[]>(cap);
    buf[0] = 'x';
    talvern::str_copy(buf.get(), n, t);
    if (n > 0) FUZZ_CHECK(std::strncmp(buf.get(), t, cap - 1) == 0);
    check_bounded(buf.get());
    talvern::str_append(buf.get(), n, s1.c_str());
    check_bounded(buf.get());
    talvern::strncat0(buf.get(), s2.c_str(), n);
    check_bounded(buf.get());
    (void)talvern::str_last(buf.get(), n);
    FUZZ_CHECK(talvern::str_lastp(buf.get(), n) >= buf.get());
    talvern::str_copy5(buf.get(), n, t, s1.c_str(), s2.c_str(), s3.c_str(), t);
    check_bounded(buf.get());
    talvern::str_copy2(buf.get(), n, s3.c_str(), t);
    check_bounded(buf.get());
    talvern::strncpy0(buf.get(), s1.c_str(), n);
    check_bounded(buf.get());
    if (n > 0) {
      talvern::str_lower(buf.get());
      talvern::str_upper(buf.get());
      talvern::strip_crlf(buf.get());
      talvern::strip_space(buf.get());
    }
  }
  {  // str_last and str_lastp look at no more than n characters of any text
    auto buf = exact(text);
    const int m = static_cast<int>(tlen) + 1 < n ? static_cast<int>(tlen) + 1 : n;
    (void)talvern::str_last(buf.get(), m);
    (void)talvern::str_lastp(buf.get(), m);
  }

  talvern::cf_set_libdir(s3);
  const std::string expanded =
      talvern::str_expand_name(text, static_cast<std::size_t>(n < 0 ? 0 : n));
  FUZZ_CHECK(n <= 0 ? expanded.empty() : expanded.size() < static_cast<std::size_t>(n));
  (void)talvern::str_expand_name(text);
  std::string owned = text;
  talvern::strip_crlf(owned);
  talvern::strip_space(owned);
  talvern::str_dosify(owned);
  return 0;
}
