#include "common/textfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_env.h"

namespace {

using namespace talvern;

class TextFileTest : public talvern_test::TalvernTest {};

TEST_F(TextFileTest, GetlineStripsAndSplitsLongLines) {
  write_file("lines", "abcdefghijklmnopqrst\n# comment\n \t \r\n  xy  # c\r\n\r\nlast");
  std::FILE* fp = std::fopen("lines", "r");
  ASSERT_NE(fp, nullptr);
  char buf[16];
  std::string got;
  while (const char* l = cf_getline(buf, sizeof buf, fp)) {
    got += '[';
    got += l;
    got += ']';
  }
  std::fclose(fp);
  EXPECT_EQ(got, "[abcdefghijklmno][pqrst][xy  ][last]");
}

// The line rules of every reader, on texts with NULs, CRs, comments and
// lines longer than a piece: LineSplitter on a whole text gives exactly the
// lines that cf_getline gives on a stream of it, where fgets cuts the pieces.
TEST_F(TextFileTest, LineSplitterAgreesWithGetlineOnAStream) {
  using std::string_literals::operator""s;
  struct Case {
    std::string text;
    std::vector<std::string> lines;  // with max 8: pieces of up to 8 characters
  };
  const Case cases[] = {
      {"a\nb\r\nc\r\r\nd", {"a", "b", "c\r", "d"}},
      {"  x y # z\n\t#only\n \r\n\n", {"x y ", "z"}},  // " z" is a piece of its own
      {"abcdefghijkl\n", {"abcdefgh", "ijkl"}},        // a long line, in pieces
      {"abcdefg\nh", {"abcdefg", "h"}},                // 7 characters and LF: one piece
      {"abcdefgh\n", {"abcdefgh"}},                    // 8 and LF: the LF alone is white
      {"1234567\r\n", {"1234567"}},                    // the CR ends the first piece
      {"ab\0cd\nef\n"s, {"ab", "ef"}},                 // a piece ends at a NUL
      {"\0x\n#\0\n  \0 y\n"s, {}},
      {"\r\n\rkey\n", {"key"}},  // leading CR and LF are white
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::vector<std::string> split, read;
    LineSplitter lines(c.text, 8);
    std::size_t pieces = 0;
    while (const auto l = lines.next()) {
      split.emplace_back(l->line);
      EXPECT_EQ(l->line, l->piece.substr(l->piece.size() - l->line.size()));
      ++pieces;
    }
    write_file("lines", c.text);
    std::FILE* fp = std::fopen("lines", "r");
    ASSERT_NE(fp, nullptr);
    char buf[9];
    while (const char* l = cf_getline(buf, sizeof buf, fp)) read.emplace_back(l);
    std::fclose(fp);
    EXPECT_EQ(split, c.lines);
    EXPECT_EQ(read, c.lines);
  }
}

// A reader that looks for something rare splits only the piece it is in:
// piece_at gives, for every position, the piece the splitter went through.
TEST_F(TextFileTest, PieceAtFindsThePieceOfEveryPosition) {
  const std::string text = "ab\ncdefghijklmnopqrst\n\nuvwxyz0123456789";
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // from a walk
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = std::min(text.find('\n', begin) + 1, begin + 8);
    if (end == 0 || end > text.size()) end = std::min(text.size(), begin + 8);
    pieces.emplace_back(begin, end);
    begin = end;
  }
  for (const auto& piece : pieces) {
    for (std::size_t pos = piece.first; pos < piece.second; ++pos) {
      SCOPED_TRACE(pos);
      EXPECT_EQ(LineSplitter::piece_at(text, pos, 8), piece);
    }
  }
  LineSplitter lines(text, 8);
  for (auto l = lines.next(); l; l = lines.next()) {
    const std::size_t at = static_cast<std::size_t>(l->piece.data() - text.data());
    EXPECT_EQ(LineSplitter::piece_at(text, at, 8).second, lines.position());
  }
}

// Whole files are read from regular files, pipes and large files alike, and
// a directory is no text.
TEST_F(TextFileTest, TextStoreReadsWholeFiles) {
  TextStore store;
  const auto read = [&](const std::string& name) -> std::optional<std::string> {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open failed";
    const auto text = store.read_all(fd);
    const int err = errno;
    ::close(fd);
    if (!text) return "errno " + std::to_string(err);
    if (text->data()[text->size()] != '\0') return "no NUL behind the text";
    return std::string(text->data(), text->size());
  };
  std::string large;
  for (int i = 0; large.size() < (std::size_t{3} << 20); ++i) {
    large += "Key" + std::to_string(i) + " v\n";
  }
  const std::string with_nul("a\0b", 3);
  write_file("empty", "");
  write_file("small", with_nul);
  write_file("large", large);
  make_dir("dir");
  EXPECT_EQ(read("empty"), "");
  EXPECT_EQ(read("small"), with_nul);
  EXPECT_EQ(read("large"), large);
  EXPECT_EQ(read("dir"), "errno " + std::to_string(EISDIR));

  // A pipe has no size to go by.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string piped(20000, 'p');
  ASSERT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
  ::close(fds[1]);
  const auto text = store.read_all(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string_view(text->data(), text->size()), piped);

  // What was read stays where it is while the store grows.
  char* first = store.allocate(10);
  std::memcpy(first, "123456789", 10);
  for (int i = 0; i < 100; ++i) (void)store.allocate(std::size_t{100} << 10);
  EXPECT_STREQ(first, "123456789");
}

}  // namespace
