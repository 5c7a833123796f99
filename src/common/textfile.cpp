// The text layer: whole files in a TextStore, the line rules, includes.
//
// A file is read whole, in one read sized by fstat, into memory that never
// moves, so that readers can parse it in place and hand out views into it.
// The line rules are applied to the whole text at once: a NUL or "#" is
// looked for ahead, once, not in every line.
#include "common/textfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/fd.h"
#include "common/log.h"
#include "common/misc.h"

namespace talvern {

namespace {

// How big a text or a total must be before it gets pages of its own.
// A small file with its entries fits in a kilobyte: a bigger first chunk
// would only spread the heap over more pages, each one a fault.
constexpr std::size_t k_store_first = std::size_t{1} << 10;
constexpr std::size_t k_store_chunk = std::size_t{64} << 10;
constexpr std::size_t k_store_large = std::size_t{256} << 10;
constexpr std::size_t k_huge_page = std::size_t{2} << 20;

// `size` bytes (a multiple of k_huge_page) aligned for huge pages, or nullptr.
char* map_huge(std::size_t size) {
  void* raw = ::mmap(nullptr, size + k_huge_page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;  // the caller falls back to operator new
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (at + k_huge_page - 1) & ~(std::uintptr_t{k_huge_page} - 1);
  char* p = reinterpret_cast<char*>(aligned);
  // Giving back the unaligned ends cannot fail for a mapping just made; if
  // it did, they would only stay mapped and unused.
  if (aligned > at) (void)::munmap(raw, aligned - at);
  if (aligned + size < at + size + k_huge_page)
    (void)::munmap(p + size, at + size + k_huge_page - (aligned + size));
  // Without huge pages the memory serves as well, in small pages.
  (void)::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

// One read(), repeated after a signal: the count, or -1 with errno set.
ssize_t read_some(int fd, char* into, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

// --- text files ---------------------------------------------------------------

void TextStore::Unmap::operator()(char* p) const noexcept {
  if (size == 0) {
    delete[] p;
  } else {
    (void)::munmap(p, size);  // a mapping of our own: failing leaves it mapped, no more
  }
}

char* TextStore::allocate(std::size_t size) {
  constexpr std::size_t align = alignof(std::max_align_t);
  size = (size + align - 1) & ~(align - 1);
  if (size > left_ || !next_) {
    // A large text, or many small ones, gets huge pages: far fewer faults.
    std::size_t length = 0;
    char* chunk = nullptr;
    if (size >= k_store_large || total_ >= k_store_large) {
      length = (size + k_huge_page - 1) / k_huge_page * k_huge_page;
      if (length == 0) length = k_huge_page;
      chunk = map_huge(length);
    }
    if (chunk) {
      chunks_.emplace_back(chunk, Unmap{length});
    } else {
      // Small stores stay small; growing ones take bigger steps.
      length = std::max(size, std::clamp(total_, k_store_first, k_store_chunk));
      chunks_.emplace_back(new char[length], Unmap{});
    }
    next_ = chunks_.back().get();
    left_ = length;
    total_ += length;
  }
  char* p = next_;
  next_ += size;
  left_ -= size;
  return p;
}

std::optional<MutableText> TextStore::read_all(int fd) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return std::nullopt;
  return read_all(fd, sb);
}

std::optional<MutableText> TextStore::read_all(int fd, const struct stat& sb) {
  if (S_ISDIR(sb.st_mode)) {
    errno = EISDIR;
    return std::nullopt;
  }
  // Pipes and devices have no size to go by: they are read in steps.
  const std::size_t expected =
      S_ISREG(sb.st_mode) && sb.st_size > 0 ? static_cast<std::size_t>(sb.st_size) : 0;
  char* data = allocate(expected + 1);
  std::size_t have = 0;
  while (have < expected) {
    const ssize_t n = read_some(fd, data + have, expected - have);
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // the file shrank since fstat
    have += static_cast<std::size_t>(n);
  }
  if (have == expected) {
    // More than fstat said (a file that grows, or a pipe): read to the end.
    std::string more;
    char step[4096];
    while (true) {
      const ssize_t n = read_some(fd, step, sizeof step);
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      more.append(step, static_cast<std::size_t>(n));
    }
    if (!more.empty()) {
      char* whole = allocate(have + more.size() + 1);
      std::memcpy(whole, data, have);
      std::memcpy(whole + have, more.data(), more.size());
      data = whole;
      have += more.size();
    }
  }
  data[have] = '\0';
  return MutableText(data, have);
}

LineSplitter::LineSplitter(std::string_view text, std::size_t max)
    : text_(text),
      max_(std::max<std::size_t>(max, 1)),
      nul_(text.find('\0')),
      hash_(text.find('#')) {}

std::optional<TextLine> LineSplitter::next() {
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

std::pair<std::size_t, std::size_t> LineSplitter::piece_at(std::string_view text, std::size_t pos,
                                                           std::size_t max) {
  max = std::max<std::size_t>(max, 1);
  // A physical line starts behind a line feed and is cut every `max`
  // characters until its own line feed.
  const char* data = text.data();
  const void* nl = pos > 0 ? ::memrchr(data, '\n', pos) : nullptr;
  const std::size_t line =
      nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1 : 0;
  const std::size_t begin = line + (pos - line) / max * max;
  const std::size_t limit = std::min(text.size() - begin, max);
  const void* end = std::memchr(data + begin, '\n', limit);
  return {begin,
          end ? static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1 : begin + limit};
}

char* cf_getline(char* buffer, int size, std::FILE* fp) {
  if (size < 2) return nullptr;  // no room for a single character
  while (std::fgets(buffer, size, fp)) {
    // What fgets read is one piece: it stops behind a line feed.
    LineSplitter lines(std::string_view(buffer, std::strlen(buffer)),
                       static_cast<std::size_t>(size) - 1);
    if (const std::optional<TextLine> l = lines.next()) {
      char* line = buffer + (l->line.data() - buffer);
      line[l->line.size()] = '\0';
      return line;
    }
  }
  return nullptr;
}

// --- includes -------------------------------------------------------------

IncludeRefusal include_may_open(IncludeChain& chain) {
  if (chain.open.empty()) chain.opened = 0;  // a new read begins
  if (chain.open.size() > static_cast<std::size_t>(k_max_include_depth))
    return IncludeRefusal::too_deep;
  if (chain.opened >= k_max_include_files) return IncludeRefusal::too_many;
  return IncludeRefusal::none;
}

namespace {

// include_enter for a file whose fstat gave `sb`, none when it failed.
IncludeRefusal enter(IncludeChain& chain, const struct stat* sb) {
  ++chain.opened;
  if (!sb) return IncludeRefusal::loop;
  // Names can differ for one file (links, "./x"); device and inode cannot.
  const std::pair<dev_t, ino_t> id{sb->st_dev, sb->st_ino};
  if (std::find(chain.open.begin(), chain.open.end(), id) != chain.open.end())
    return IncludeRefusal::loop;
  chain.open.push_back(id);
  return IncludeRefusal::none;
}

}  // namespace

IncludeRefusal include_enter(IncludeChain& chain, int fd) {
  struct stat sb {};
  return enter(chain, ::fstat(fd, &sb) == 0 ? &sb : nullptr);
}

void include_leave(IncludeChain& chain) {
  if (!chain.open.empty()) chain.open.pop_back();
}

const char* include_refusal_text(IncludeRefusal refusal) {
  static_assert(k_max_include_depth == 16 && k_max_include_files == 256);
  switch (refusal) {
    case IncludeRefusal::none: break;
    case IncludeRefusal::too_deep: return "nested more than 16 levels deep";
    case IncludeRefusal::too_many: return "beyond 256 files in one read";
    case IncludeRefusal::loop: return "loop";
  }
  return "";
}

IncludeRead include_read(IncludeChain& chain, TextStore& store, std::string_view name,
                         std::string_view path, const char* what) {
  const int name_len = static_cast<int>(name.size());
  IncludeRead r;
  r.refusal = include_may_open(chain);
  if (r.refusal == IncludeRefusal::none) {
    if (what) debug(14, "Reading %s file %.*s", what, name_len, name.data());
    Fd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return r;
    // One fstat serves the chain and the read.
    struct stat sb {};
    const bool stat_ok = ::fstat(fd.get(), &sb) == 0;
    r.refusal = enter(chain, stat_ok ? &sb : nullptr);
    if (r.refusal == IncludeRefusal::none) {
      r.text = store.read_all(fd.get(), sb);
      if (!r.text) include_leave(chain);
      return r;
    }
  }
  if (what) {
    debug(14, "Skipping %s file %.*s: include %s", what, name_len, name.data(),
          include_refusal_text(r.refusal));
  }
  errno = ELOOP;
  return r;
}

}  // namespace talvern
