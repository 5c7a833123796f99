// The record is a small text file: a head naming the job's files and
// directories, written before the job stages its entries, and then one line
// per entry and an end line. A record that lacks its end line is one whose
// job never staged; one whose head is not whole was cut while it was made.
#include "qmzbatch/jobrecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/fd.h"
#include "common/misc.h"

namespace talvern {

namespace {

// parse_record compares the whole first line with this text, so a changed value makes it refuse
// records that are already on the disk.
constexpr std::string_view k_record_magic = "qmzbatch job record 1";

// Blanks and line breaks are escaped because words() splits at blanks and parse_record at line
// breaks; "%" is escaped so that decode can tell an escape from a plain byte. "a b%" becomes
// "a%20b%25".
std::string encode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char shifted right by 4 would index before the start of
  // hex.
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7F && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Only the upper-case digits that encode writes are taken, so decode refuses "%2f" while "%2F"
// gives 2 * 16 + 15 = 47, a slash.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: in "%4" i + 2 is 2 and the size is 2, so it is
    // refused; "%41" has size 3 and passes.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// An unsigned decimal that fits 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently. With v = 1844674407370955161 a
    // next digit 5 still fits and gives UINT64_MAX; a 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Signed because a modification time before 1970 has negative seconds. The sign is taken off first
// and the rest limited to INT64_MAX, so the negation cannot overflow.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  const std::optional<std::int64_t> v = parse_decimal(s, INT64_MAX);
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

// The words of a line, split at single blanks.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0;;) {
    const std::size_t sp = line.find(' ', pos);
    // Two blanks in a row, or one at the end, yield an empty word rather than being merged, so the
    // callers' word counts also catch stray blanks.
    out.push_back(line.substr(pos, sp == std::string_view::npos ? sp : sp - pos));
    if (sp == std::string_view::npos) return out;
    pos = sp + 1;
  }
}

// Reads what record_tail writes: "entry", six numbers and the encoded name, eight words in that
// order. The two must change together.
std::optional<BatchEntry> parse_entry(std::string_view line) {
  const std::vector<std::string_view> w = words(line);
  if (w.size() != 8 || w[0] != "entry") return std::nullopt;
  const std::optional<std::uint64_t> type = parse_u64(w[1]), dev = parse_u64(w[2]),
                                     ino = parse_u64(w[3]);
  const std::optional<std::int64_t> size = parse_i64(w[4]), sec = parse_i64(w[5]),
                                    nsec = parse_i64(w[6]);
  std::optional<std::string> name = decode(w[7]);
  if (!type || !dev || !ino || !size || !sec || !nsec || !name || name->empty())
    return std::nullopt;
  BatchEntry e{std::move(*name),         static_cast<mode_t>(*type), static_cast<dev_t>(*dev),
               static_cast<ino_t>(*ino), static_cast<off_t>(*size),  {}};
  e.mtime.tv_sec = static_cast<std::time_t>(*sec);
  e.mtime.tv_nsec = static_cast<long>(*nsec);
  return e;
}

}  // namespace

// Only the file type is kept of the mode, so a chmod after staging does not make same_entry see a
// different file.
BatchEntry batch_entry(std::string name, const struct stat& sb) {
  return {std::move(name), static_cast<mode_t>(sb.st_mode & S_IFMT),
          sb.st_dev,       sb.st_ino,
          sb.st_size,      mtime_of(sb)};
}

// The fields compared survive a rename within the file system, so an entry moved into the stage or
// back still matches. A write that changes size or modification time does not.
bool same_entry(const BatchEntry& e, const struct stat& sb) {
  return e.type == (sb.st_mode & S_IFMT) && e.dev == sb.st_dev && e.ino == sb.st_ino &&
         e.size == sb.st_size && e.mtime.tv_sec == mtime_of(sb).tv_sec &&
         e.mtime.tv_nsec == mtime_of(sb).tv_nsec;
}

std::string record_head(const JobRecord& r) {
  std::string text(k_record_magic);
  text += '\n';
  // The order is part of the format: parse_record expects each key at its fixed line, so its two
  // arrays must keep this order.
  const std::pair<const char*, const std::string*> fields[] = {
      {"node", &r.node},       {"job", &r.job},     {"archive", &r.archive},
      {"control", &r.control}, {"batch", &r.batch}, {"stage", &r.stage}};
  for (const auto& [key, value] : fields) text += std::string(key) + " " + encode(*value) + "\n";
  return text;
}

std::string record_tail(const std::vector<BatchEntry>& entries) {
  std::string text;
  char buf[160];
  for (const BatchEntry& e : entries) {
    // Six numbers of at most 20 characters, each with a blank, and "entry " make 132 characters,
    // so buf cannot cut the line. The name has no such bound and is appended separately.
    std::snprintf(buf, sizeof buf, "entry %llu %llu %llu %lld %lld %ld ",
                  static_cast<unsigned long long>(e.type), static_cast<unsigned long long>(e.dev),
                  static_cast<unsigned long long>(e.ino), static_cast<long long>(e.size),
                  static_cast<long long>(e.mtime.tv_sec), static_cast<long>(e.mtime.tv_nsec));
    text += buf;
    text += encode(e.name);
    text += '\n';
  }
  text += "end " + std::to_string(entries.size()) + "\n";
  return text;
}

// The line number decides what a line must be: 0 the magic, 1 to 6 the head fields, later ones
// entries or the end line. An error anywhere discards the whole record, not just the line.
std::optional<JobRecord> parse_record(std::string_view text) {
  JobRecord r;
  std::string* const fields[] = {&r.node, &r.job, &r.archive, &r.control, &r.batch, &r.stage};
  const char* const keys[] = {"node", "job", "archive", "control", "batch", "stage"};
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // a cut line
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line_no == 0) {
      if (line != k_record_magic) return std::nullopt;
    } else if (line_no <= std::size(keys)) {
      const std::vector<std::string_view> w = words(line);
      std::optional<std::string> value;
      if (w.size() == 2 && w[0] == keys[line_no - 1]) value = decode(w[1]);
      if (!value || value->empty()) return std::nullopt;
      *fields[line_no - 1] = std::move(*value);
    } else if (line.starts_with("end ")) {
      // After two entries only "end 2" is accepted, and only as the last line of the text.
      const std::optional<std::uint64_t> n = parse_u64(line.substr(4));
      if (!n || *n != r.entries.size() || !text.empty()) return std::nullopt;
      r.complete = true;
    } else {
      std::optional<BatchEntry> e = parse_entry(line);
      if (!e) return std::nullopt;
      r.entries.push_back(std::move(*e));
    }
    ++line_no;
  }
  // The magic and six fields leave line_no at 7 or more. Whole entry lines without an end line
  // still pass, with complete false, which is enough for undoing a job.
  if (line_no <= std::size(keys)) return std::nullopt;
  return r;
}

// The leading dot makes list_batch skip the stage, so a job never tries to move the stage into
// itself.
std::string stage_name(const std::string& node_base) { return ".qmz." + node_base; }

namespace {

// Moves `name` from one directory to another unless the name is taken there:
// 0, or -1 with errno set (EEXIST: taken).
int move_no_replace(int from_fd, const char* name, int to_fd, const char* to_name) {
#if defined(__linux__) && defined(SYS_renameat2)
  constexpr unsigned k_noreplace = 1;  // RENAME_NOREPLACE
  if (::syscall(SYS_renameat2, from_fd, name, to_fd, to_name, k_noreplace) == 0) return 0;
  // These two mean that the file system or the kernel lacks the flag, so the ways below are tried;
  // other errors are final.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  // A link fails where the name is taken; a file system without links
  // gets the check and the rename apart.
  if (::linkat(from_fd, name, to_fd, to_name, 0) == 0) return ::unlinkat(from_fd, name, 0);
  // Other link failures go on, since directories, for one, cannot be hard-linked but can be
  // renamed.
  if (errno == EEXIST) return -1;
  struct stat sb;
  if (::fstatat(to_fd, to_name, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_fd, name, to_fd, to_name);
}

// Puts one entry back, under another name if its own is taken.
int put_back(int stage_fd, const char* name, int batch_fd) {
  // ENOENT counts as done: the entry has already left the stage.
  if (move_no_replace(stage_fd, name, batch_fd, name) == 0 || errno == ENOENT) return 0;
  if (errno != EEXIST) return -1;
  char other[NAME_MAX + 8];
  const std::size_t len = std::strlen(name);
  // Leaves room for the suffix: with a NAME_MAX of 255, names over 251 bytes get no other name.
  // errno is still EEXIST from the move.
  if (len + 4 > NAME_MAX) return -1;
  std::memcpy(other, name, len);
  for (int n = 1; n < 100; ++n) {
    // The number is written by hand because snprintf is not async-signal-safe: 7 gives ".7", 42
    // gives ".42".
    other[len] = '.';
    if (n < 10) {
      other[len + 1] = static_cast<char>('0' + n);
      other[len + 2] = '\0';
    } else {
      other[len + 1] = static_cast<char>('0' + n / 10);
      other[len + 2] = static_cast<char>('0' + n % 10);
      other[len + 3] = '\0';
    }
    if (move_no_replace(stage_fd, name, batch_fd, other) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

int stage_restore(int batch_fd, int stage_fd, const char* stage) {
  int result = 0, err = 0;
  // Entries moved while the directory is read may be passed over: read it
  // again until a pass finds nothing (bounded: each pass moves something).
  for (int pass = 0; pass < 1000; ++pass) {
    // The descriptor keeps its reading position, so each pass must rewind or it would see an empty
    // directory.
    if (::lseek(stage_fd, 0, SEEK_SET) != 0) break;
    bool moved = false, stuck = false;
#if defined(__linux__) && defined(SYS_getdents64)
    alignas(8) char buf[8192];
    for (;;) {
      // The system call is made directly because opendir allocates memory, which a signal handler
      // must not do.
      const long n = ::syscall(SYS_getdents64, stage_fd, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short reclen;
        std::memcpy(&reclen, buf + off + 16, sizeof reclen);
        const char* name = buf + off + 19;
        // Advanced before the test below, so that its continue goes on to the next record.
        off += reclen;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (put_back(stage_fd, name, batch_fd) == 0) {
          moved = true;
        } else {
          stuck = true;
          err = errno;
        }
      }
    }
#else
    DIR* d = ::fdopendir(::dup(stage_fd));
    if (!d) break;
    while (const struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (put_back(stage_fd, e->d_name, batch_fd) == 0) {
        moved = true;
      } else {
        stuck = true;
        err = errno;
      }
    }
    (void)::closedir(d);
#endif
    if (stuck) result = -1;
    // Nothing moved means the stage is empty or holds only entries that cannot go back; another
    // pass would not help.
    if (!moved) break;
  }
  // Removes only an empty directory, so entries that could not go back are never deleted with it.
  if (::unlinkat(batch_fd, stage, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    err = errno;
    result = -1;
  }
  errno = err;
  return result;
}

}  // namespace talvern
