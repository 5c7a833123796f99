// The text layer: files read in chunks of whole pieces, the line rules,
// memory for what readers keep, includes.
//
// A file is read in chunks of a fixed size into one buffer of the reader's
// own: each chunk is cut behind its last whole piece and the rest carried to
// the front for the next read, so that a reader splits a chunk exactly as it
// would split the file, and holds no more of it than one chunk. Files are
// read, never mapped: a mapping of a file that another process truncates
// faults on the lost pages (SIGBUS). The line rules are applied to a whole
// chunk at once: a NUL or "#" is looked for ahead, once, not in every line.
#include "common/textfile.h"

#include <fcntl.h>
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

// A small store stays within a kilobyte or two (a small file's entries);
// a growing one takes steps up to this.
constexpr std::size_t k_store_first = std::size_t{1} << 10;
constexpr std::size_t k_store_block = std::size_t{64} << 10;

// One read(), repeated after a signal: the count, or -1 with errno set.
ssize_t read_some(int fd, char* into, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

void (*read_hook)(int) = nullptr;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// --- text files ---------------------------------------------------------------

char* TextStore::grow(std::size_t size) {
  // operator new gives any object's alignment.
  const std::size_t length = std::max(size, std::clamp(total_, k_store_first, k_store_block));
  blocks_.emplace_back(new char[length]);
  char* p = blocks_.back().get();
  next_ = p + size;
  left_ = length - size;
  total_ += length;
  return p;
}

TextReader::TextReader(int fd, const struct stat& sb, std::size_t max, std::size_t chunk)
    : fd_(fd), start_(sb), max_(std::max<std::size_t>(max, 1)), cap_(std::max(chunk, 2 * max_)) {
  if (S_ISDIR(sb.st_mode)) {
    error_ = EISDIR;
    done_ = true;
  }
}

std::optional<MutableText> TextReader::fail(int err) {
  error_ = err;
  done_ = true;
  return std::nullopt;
}

bool TextReader::changed(int& err) const {
  struct stat now {};
  if (::fstat(fd_, &now) != 0) {
    err = errno;
    return true;
  }
  err = EAGAIN;
  // Pipes and devices have no size to go by. A regular file of size 0 may
  // still give text (the kernel's own files): then only its size counts.
  if (!S_ISREG(start_.st_mode)) return false;
  const auto size = static_cast<std::uintmax_t>(start_.st_size);
  return now.st_size != start_.st_size || (size != 0 && total_ != size) ||
         !same_time(mtime_of(now), mtime_of(start_)) || !same_time(ctime_of(now), ctime_of(start_));
}

std::optional<MutableText> TextReader::next() {
  if (done_) return std::nullopt;
  if (!buf_) buf_.reset(new char[cap_ + 1]);
  char* const buf = buf_.get();
  if (cut_ < have_) {
    buf[cut_] = saved_;
    std::memmove(buf, buf + cut_, have_ - cut_);
  }
  have_ -= cut_;
  cut_ = 0;
  while (!eof_ && have_ < cap_) {
    const ssize_t n = read_some(fd_, buf + have_, cap_ - have_);
    if (n < 0) return fail(errno);
    if (n == 0) {
      eof_ = true;
    } else {
      have_ += static_cast<std::size_t>(n);
      total_ += static_cast<std::size_t>(n);
    }
  }
  if (read_hook) read_hook(fd_);
  if (eof_) {
    // Only a file that stood still while read is taken as read.
    if (int err = 0; changed(err)) return fail(err);
    done_ = true;
    if (have_ == 0) return std::nullopt;
    cut_ = have_;
  } else {
    // Behind the last whole piece: a line starts behind a line feed and is
    // cut every `max` characters until its own line feed.
    const std::size_t nl = std::string_view(buf, have_).rfind('\n');
    const std::size_t line = nl == std::string_view::npos ? 0 : nl + 1;
    cut_ = line + (have_ - line) / max_ * max_;
  }
  saved_ = buf[cut_];
  buf[cut_] = '\0';
  return MutableText(buf, cut_);
}

void text_set_read_hook(void (*hook)(int fd)) { read_hook = hook; }

LineSplitter::LineSplitter(std::string_view text, std::size_t max)
    : text_(text),
      max_(std::max<std::size_t>(max, 1)),
      nul_(text.find('\0')),
      hash_(text.find('#')) {}

std::pair<std::size_t, std::size_t> LineSplitter::piece_at(std::string_view text, std::size_t pos,
                                                           std::size_t max) {
  max = std::max<std::size_t>(max, 1);
  // A physical line starts behind a line feed and is cut every `max`
  // characters until its own line feed.
  const char* data = text.data();
  const std::size_t nl = pos > 0 ? text.rfind('\n', pos - 1) : std::string_view::npos;
  const std::size_t line = nl == std::string_view::npos ? 0 : nl + 1;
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

IncludeOpen include_open(IncludeChain& chain, std::string_view name, std::string_view path,
                         const char* what) {
  const int name_len = static_cast<int>(name.size());
  IncludeOpen r;
  r.refusal = include_may_open(chain);
  if (r.refusal == IncludeRefusal::none) {
    if (what) debug(14, "Reading %s file %.*s", what, name_len, name.data());
    r.fd = Fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!r.fd) return r;
    // One fstat serves the chain and the read.
    const bool stat_ok = ::fstat(r.fd.get(), &r.sb) == 0;
    r.refusal = enter(chain, stat_ok ? &r.sb : nullptr);
    if (r.refusal == IncludeRefusal::none) return r;
    r.fd.reset();
  }
  if (what) {
    debug(14, "Skipping %s file %.*s: include %s", what, name_len, name.data(),
          include_refusal_text(r.refusal));
  }
  errno = ELOOP;
  return r;
}

}  // namespace talvern
