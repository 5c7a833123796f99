// The text files of the package: the line rules every reader stands on,
// whole files read into memory that does not move, and includes with their
// limits (the configuration, password and hosts files).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/limits.h"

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

// Memory for the texts a reader keeps: whole files and what is parsed out of
// them. Nothing in it moves or is freed before the store goes. Large texts
// get pages of their own (huge pages where the system has them), so that a
// file of many megabytes costs few page faults.
class TextStore {
 public:
  TextStore() = default;
  TextStore(TextStore&&) noexcept = default;
  TextStore& operator=(TextStore&&) noexcept = default;

  // `size` bytes aligned for any object; never nullptr (memory exhausted
  // ends the program).
  char* allocate(std::size_t size);
  // The whole text of the file open on `fd`, read from its current position
  // to its end and followed by one NUL that is not part of it; or none with
  // errno set when a read fails (a directory: EISDIR). Regular files are
  // read in one go, sized by fstat.
  [[nodiscard]] std::optional<MutableText> read_all(int fd);
  // The same for a file whose fstat the caller has made already.
  [[nodiscard]] std::optional<MutableText> read_all(int fd, const struct stat& sb);

 private:
  struct Unmap {
    std::size_t size = 0;  // 0: from operator new[]
    void operator()(char* p) const noexcept;
  };
  std::vector<std::unique_ptr<char, Unmap>> chunks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t total_ = 0;
};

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
  // The next significant line, or none at the end of the text.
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
// leading escape, which the configuration defines) and read whole into
// `store`; `name` is the file as given, for the debug lines. `refusal` is not
// none for a file that the chain refuses (not opened); else without `text`
// the file could not be opened or read, errno telling why. With `what`
// ("passwd", say), the debug lines "Reading passwd file %s" and "Skipping
// passwd file %s: include %s" are written at level 14. After a text, call
// include_leave once its lines are done.
struct IncludeRead {
  std::optional<MutableText> text;
  IncludeRefusal refusal = IncludeRefusal::none;
};
[[nodiscard]] IncludeRead include_read(IncludeChain& chain, TextStore& store, std::string_view name,
                                       std::string_view path, const char* what);

}  // namespace talvern
