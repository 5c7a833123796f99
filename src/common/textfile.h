// The text files of the package: the line rules every reader stands on,
// files read in chunks of whole lines, memory that does not move for what
// readers keep, and includes with their limits (the configuration, password
// and hosts files).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/limits.h"
#include "common/misc.h"

namespace talvern {

// --- text files ---------------------------------------------------------------

// A text in a reader's own memory, which the reader may change in place.
// (The headers stay C++17 for the package's other tools: no std::span.)
class MutableText {
 public:
  MutableText(char* data, std::size_t size) : data_(data), size_(size) {}
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_;
  std::size_t size_;
};

// Memory for what a reader keeps of its files: the texts and entries parsed
// out of them. Nothing in it moves or is freed before the store goes; it
// grows in blocks of at most 64 KiB beyond what one request asks, in the
// ordinary heap. (No huge pages: a run that names its lookups keeps no large
// text, and where a whole password file is kept, the kernel's compaction
// for a huge page stalls some reads by more than the faults it saves.)
class TextStore {
 public:
  TextStore() = default;
  TextStore(TextStore&&) noexcept = default;
  TextStore& operator=(TextStore&&) noexcept = default;

  // `size` bytes aligned to `align` (a power of two, at most that of any
  // object); never nullptr (memory exhausted ends the program).
  char* allocate(std::size_t size, std::size_t align = alignof(std::max_align_t)) {
    // A reader takes many small pieces: the common case stays inline.
    const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    if (pad + size > left_) return grow(size);
    char* p = next_ + pad;
    next_ = p + size;
    left_ -= pad + size;
    return p;
  }

 private:
  // A new block for `size` bytes, taken from it.
  char* grow(std::size_t size);

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t total_ = 0;
};

// How much of a file a TextReader holds at a time.
inline constexpr std::size_t k_read_chunk = std::size_t{64} << 10;

// A file read in chunks, each ending where a piece of the line rules ends
// (the part of a line beyond it is carried over to the next chunk): the
// pieces that LineSplitter cuts from the chunks in turn are those it cuts
// from the whole file, and the reader holds one chunk, never the file.
// A regular file that changes while it is read (its size, its modification
// or change time, or fewer or more bytes than its size) is a failed read:
// never a half-read file taken as whole.
class TextReader {
 public:
  // Reads `fd` (the caller's; open at the file's start) whose fstat gave
  // `sb`; pieces of at most `max` characters, chunks of at least 2 * max.
  TextReader(int fd, const struct stat& sb, std::size_t max = k_line_max,
             std::size_t chunk = k_read_chunk);
  // The next chunk, never empty, followed by one NUL that is not part of
  // it; the caller may change both until the next call. None at the end of
  // the file or on a failure: error() tells which.
  [[nodiscard]] std::optional<MutableText> next();
  // 0 after the whole file was read; else the errno of the failure: that
  // of read or fstat, EISDIR for a directory, EAGAIN for a file that
  // changed while it was read.
  int error() const { return error_; }

 private:
  std::optional<MutableText> fail(int err);
  bool changed(int& err) const;

  int fd_;
  struct stat start_;
  std::size_t max_, cap_;
  std::unique_ptr<char[]> buf_;
  std::size_t have_ = 0;   // bytes in buf_
  std::size_t cut_ = 0;    // where the chunk handed out ends
  std::size_t total_ = 0;  // bytes read from the file
  char saved_ = '\0';      // the byte under the NUL behind the chunk
  bool eof_ = false, done_ = false;
  int error_ = 0;
};

// For the test suite: called with the descriptor after each chunk is read
// from a file, before the reader looks at it (nullptr: none).
void text_set_read_hook(void (*hook)(int fd));

// One significant line of a text file.
struct TextLine {
  // The piece as the line rules leave it: read up to a NUL, one trailing LF
  // then one CR stripped, cut at the first "#".
  std::string_view piece;
  // The same without its leading blanks, tabs, CRs and LFs; never empty.
  std::string_view line;
};

// The line rules of every text file of the package (the configuration and
// its includes, the password and hosts files). The text is cut into pieces
// of at most `max` characters, each ending behind a line feed where one comes
// within that; a piece without anything but blanks, tabs, CRs and LFs left is
// skipped. Nothing is allocated; NULs and "#" are searched for ahead, not in
// every line.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text, std::size_t max = k_line_max);
  // The next significant line, or none at the end of the text. (Inline:
  // readers call it once a line, and a call would cost as much as its work.)
  std::optional<TextLine> next();
  // Where the next piece begins.
  std::size_t position() const { return pos_; }
  // The piece of `text` that holds `pos` (pieces counted from the start of
  // the text): where it begins and where the next one begins. A reader that
  // searches the text for something rare splits only the pieces it finds.
  static std::pair<std::size_t, std::size_t> piece_at(std::string_view text, std::size_t pos,
                                                      std::size_t max = k_line_max);

 private:
  std::string_view text_;
  std::size_t max_;
  std::size_t pos_ = 0;
  std::size_t nul_;   // the first NUL at or after the current piece, or npos
  std::size_t hash_;  // the same for "#"
};

inline std::optional<TextLine> LineSplitter::next() {
  const std::size_t size = text_.size();
  while (pos_ < size) {
    const std::size_t begin = pos_;
    const void* nl = std::memchr(text_.data() + begin, '\n', std::min(size - begin, max_));
    pos_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) + 1
              : begin + std::min(size - begin, max_);
    // A piece is a C text: it ends at a NUL.
    if (nul_ < begin) nul_ = text_.find('\0', begin);
    std::size_t end = std::min(pos_, nul_);
    if (end > begin && text_[end - 1] == '\n') --end;
    if (end > begin && text_[end - 1] == '\r') --end;
    if (hash_ < begin) hash_ = text_.find('#', begin);
    end = std::min(end, hash_);
    std::size_t first = begin;
    while (first < end && is_space(text_[first])) ++first;
    if (first < end) {
      return TextLine{text_.substr(begin, end - begin), text_.substr(first, end - first)};
    }
  }
  return std::nullopt;
}

// Next significant line of the stream by the rules of LineSplitter, pieces
// of at most size-1 characters, in `buffer` (trailing blanks kept); nullptr
// at the end of the stream or on a read error (ferror tells which).
char* cf_getline(char* buffer, int size, std::FILE* fp);

// --- includes -------------------------------------------------------------

// Includes that nest, loop or fan out without end would read until no
// descriptor or no time is left: every read with includes stops at these.
inline constexpr int k_max_include_depth = 16;
inline constexpr int k_max_include_files = 256;  // in one read, the main file counted

// One read of a file with includes, shared by the configuration, password and
// hosts readers: the files open now (outermost first) and how many the read
// has opened in all. A chain that is empty again ends the read.
struct IncludeChain {
  std::vector<std::pair<dev_t, ino_t>> open;
  int opened = 0;
};

enum class IncludeRefusal { none, too_deep, too_many, loop };

// Before opening a file: whether the read may open one more.
[[nodiscard]] IncludeRefusal include_may_open(IncludeChain& chain);
// The file just opened on `fd` joins the chain (none), unless it is open in
// the chain already (loop) or cannot be examined (loop as well: no read of
// it could be bounded). On none, call include_leave once it is read.
[[nodiscard]] IncludeRefusal include_enter(IncludeChain& chain, int fd);
void include_leave(IncludeChain& chain);
// "nested more than 16 levels deep", "loop", ...
const char* include_refusal_text(IncludeRefusal refusal);

// One file of a read with includes: `path` opened (the caller expands a
// leading escape, which the configuration defines) and entered in the chain;
// `name` is the file as given, for the debug lines. `refusal` is not none for
// a file that the chain refuses (not opened); else without `fd` the file
// could not be opened, errno telling why. With `what` ("passwd", say), the
// debug lines "Reading passwd file %s" and "Skipping passwd file %s: include
// %s" are written at level 14. With `fd`, read it with a TextReader on `sb`
// and call include_leave once its lines are done (or its read failed).
struct IncludeOpen {
  Fd fd;
  struct stat sb {};
  IncludeRefusal refusal = IncludeRefusal::none;
};
[[nodiscard]] IncludeOpen include_open(IncludeChain& chain, std::string_view name,
                                       std::string_view path, const char* what);

}  // namespace talvern
