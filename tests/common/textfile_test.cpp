#include "common/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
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

// The chunks of a file, read by a TextReader with pieces of `max` and
// chunks of `chunk` characters; the reader's error last ("error N"; "error
// 0" after a whole file). `each` runs after every chunk.
std::vector<std::string> read_chunks(int fd, std::size_t max = k_line_max,
                                     std::size_t chunk = k_read_chunk,
                                     const std::function<void()>& each = {}) {
  std::vector<std::string> chunks;
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return {"fstat failed"};
  TextReader reader(fd, sb, max, chunk);
  while (const auto text = reader.next()) {
    if (text->size() == 0 || text->data()[text->size()] != '\0') return {"no NUL behind a chunk"};
    chunks.emplace_back(text->data(), text->size());
    if (each) each();
  }
  chunks.push_back("error " + std::to_string(reader.error()));
  return chunks;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) all += chunks[i];
  return all + "|" + chunks.back();
}

// The pieces of the significant lines that LineSplitter cuts from `text`.
std::vector<std::string> pieces(std::string_view text, std::size_t max) {
  std::vector<std::string> out;
  LineSplitter lines(text, max);
  while (const auto l = lines.next()) out.emplace_back(l->piece);
  return out;
}

// Whole files are read from regular files, pipes and large files alike, and
// a directory is no text.
TEST_F(TextFileTest, TextReaderReadsWholeFiles) {
  const auto read = [&](const std::string& name) -> std::string {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open failed";
    const std::vector<std::string> chunks = read_chunks(fd);
    ::close(fd);
    return joined(chunks);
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
  EXPECT_EQ(read("empty"), "|error 0");
  EXPECT_EQ(read("small"), with_nul + "|error 0");
  EXPECT_EQ(read("large"), large + "|error 0");
  EXPECT_EQ(read("dir"), "|error " + std::to_string(EISDIR));

  // A pipe has no size to go by.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string piped(20000, 'p');
  ASSERT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
  ::close(fds[1]);
  const std::vector<std::string> chunks = read_chunks(fds[0], 8, 64);
  ::close(fds[0]);
  EXPECT_EQ(joined(chunks), piped + "|error 0");

  // What a store gave stays where it is while the store grows.
  TextStore store;
  char* first = store.allocate(10);
  std::memcpy(first, "123456789", 10);
  for (int i = 0; i < 100; ++i) {
    char* p = store.allocate(std::size_t{100} << 10, i % 2 ? 1 : 8);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (i % 2 ? 1 : 8), 0u);
    p[0] = 'x';
  }
  EXPECT_STREQ(first, "123456789");
}

// Chunks end where pieces end: the splitter cuts from the chunks in turn
// the pieces it cuts from the whole text, with lines shorter and longer than
// a piece or a chunk, line feeds at every place, NULs, CRs and "#".
TEST_F(TextFileTest, TextReaderCutsChunksWherePiecesEnd) {
  using std::string_literals::operator""s;
  std::vector<std::string> texts = {
      "",
      "a",
      "\n",
      std::string(40, 'x'),
      std::string(16, 'y') + "\n" + std::string(17, 'z'),
      "abcdefgh\nabcdefgh\n\n12345678"
      "abcdefgh1234567\n",
      "k v # c\r\n\0x\n"s,
  };
  // And many more made of the characters that count, at random but the
  // same in every run.
  std::uint32_t seed = 2026;
  const std::string alphabet = "ab \t\r\n#\nxyz\n"s + '\0';
  for (int i = 0; i < 300; ++i) {
    std::string t;
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = (seed >> 16) % 120;
    for (std::size_t j = 0; j < length; ++j) {
      seed = seed * 1103515245u + 12345u;
      t += alphabet[(seed >> 16) % alphabet.size()];
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t));
    write_file("t", t);
    const int fd = ::open("t", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<std::string> chunks = read_chunks(fd, 8, 16);
    ::close(fd);
    EXPECT_EQ(joined(chunks), t + "|error 0");
    std::vector<std::string> split;
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
      EXPECT_LE(chunks[i].size(), 16u);
      for (std::string& p : pieces(chunks[i], 8)) split.push_back(std::move(p));
    }
    EXPECT_EQ(split, pieces(t, 8));
  }
}

// A file that another process truncates, extends or rewrites while it is
// read is a failed read, wherever the change comes: never a part taken for
// the whole.
TEST_F(TextFileTest, TextReaderFailsOnAFileThatChanges) {
  std::string text;
  for (int i = 0; text.size() < 3 * k_read_chunk; ++i)
    text += "qmz 2:2/" + std::to_string(i) + " pw\n";
  struct Case {
    const char* what;
    int after;  // chunks read before the change
    std::function<void(int fd)> change;
    int err;
  };
  const auto truncate_to = [](off_t size) {
    return [size](int fd) { ASSERT_EQ(::ftruncate(fd, size), 0); };
  };
  const auto append = [](int fd) {
    ASSERT_EQ(::pwrite(fd, "x\n", 2, static_cast<off_t>(lseek(fd, 0, SEEK_END))), 2);
  };
  // The same size, other bytes, a later modification time: a rewrite in place.
  const auto rewrite = [](int fd) {
    ASSERT_EQ(::pwrite(fd, "QMZ", 3, 0), 3);
    struct stat sb {};
    ASSERT_EQ(::fstat(fd, &sb), 0);
    struct timespec times[2] = {sb.st_atim, sb.st_mtim};
    times[1].tv_sec += 5;
    ASSERT_EQ(::futimens(fd, times), 0);
  };
  const Case cases[] = {
      {"unchanged", 0, nullptr, 0},
      {"truncated to nothing", 1, truncate_to(0), EAGAIN},
      {"truncated by a chunk", 1, truncate_to(static_cast<off_t>(text.size() - k_read_chunk)),
       EAGAIN},
      {"truncated after the last read", 0, truncate_to(10), EAGAIN},
      {"extended", 2, append, EAGAIN},
      {"extended after the last read", 0, append, EAGAIN},
      {"rewritten", 1, rewrite, EAGAIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("t", text);
    const int fd = ::open("t", O_RDONLY | O_CLOEXEC);
    const int writer = ::open("t", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(writer, 0);
    // The change comes from the hook (after the read of a chunk, before the
    // reader looks at it), or between two chunks.
    static std::function<void()> in_hook;
    int reads = 0;
    in_hook = [&] {
      if (c.change && c.after == 0 && ++reads == 4) c.change(writer);
    };
    text_set_read_hook([](int) { in_hook(); });
    int chunks = 0;
    const std::vector<std::string> got = read_chunks(fd, k_line_max, k_read_chunk, [&] {
      if (c.change && c.after != 0 && ++chunks == c.after) c.change(writer);
    });
    text_set_read_hook(nullptr);
    ::close(writer);
    ::close(fd);
    EXPECT_EQ(got.back(), "error " + std::to_string(c.err));
  }
}

}  // namespace
