// Log lines go to a file that is opened in append mode for each line and
// closed again, so several programs can share it; each line is handed to the
// kernel in one write so that their lines do not interleave.
//
// Errors in writing, flushing or closing the log file or the streams are not
// reported: a lost log line has nowhere better to go.
#include "common/log.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/date.h"
#include "common/fd.h"
#include "common/limits.h"
#include "common/misc.h"

namespace talvern {

int verbose = 0;
int no_debug = 0;

namespace {

struct State {
  std::string logname;           // empty: formed at the first log line
  std::string logname_given;     // LOGFILE or log_file name, unexpanded
  std::FILE* logfile = nullptr;  // stdout or stderr when chosen
  std::string logprog = "TALVERN";
  std::FILE* debugfile = nullptr;  // stderr until chosen otherwise
  std::optional<std::time_t> clock;
};
State& st() {
  static State s;
  return s;
}
// Apart from the state: the test suite's reset does not undo what the
// configuration installed.
LogNamer namer = nullptr;

std::FILE* debug_stream() {
  State& s = st();
  if (!s.debugfile) s.debugfile = stderr;
  return s.debugfile;
}

// A pass-through of the callers' checked formats (Clang's -Wformat-nonliteral).
__attribute__((format(printf, 1, 0))) std::string vformat(const char* fmt, std::va_list ap) {
  std::va_list copy;
  va_copy(copy, ap);
  char small[512];
  const int len = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (len < 0) return {};
  if (static_cast<std::size_t>(len) < sizeof small)
    return std::string(small, static_cast<std::size_t>(len));
  std::string out(static_cast<std::size_t>(len), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

}  // namespace

void log(const char* fmt, ...) {
  const int saved_errno = errno;
  State& s = st();

  std::string suffix;
  if (fmt[0] == '$') {
    ++fmt;
    suffix = "  (errno=" + std::to_string(saved_errno) + ": " + strerror(saved_errno) + ")";
  }
  std::va_list ap;
  va_start(ap, fmt);
  const std::string body = s.logprog + " " + vformat(fmt, ap) + suffix + "\n";
  va_end(ap);

  if (s.logfile) {
    std::fputs((date_buf("%b %d %H:%M:%S", s.clock) + " " + body).c_str(), s.logfile);
    std::fflush(s.logfile);
  } else {
    // Formed at first use: a program names its log before it has read the
    // configuration that gives the directories its escapes stand for.
    if (s.logname.empty()) {
      if (namer)
        s.logname = namer(s.logname_given);
      else
        s.logname = s.logname_given.empty() ? "/log" : cut(s.logname_given, k_path_max);
    }
    const Fd fd(::open(s.logname.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
      std::fprintf(stderr, "log(): can't open log file %s\n", s.logname.c_str());
      if (verbose == 0) verbose = -1;
    } else {
      (void)write_all(fd.get(), date_buf("%b %d %H:%M:%S", s.clock) + " " + body);
    }
  }

  if (verbose != 0) {
    std::FILE* out = debug_stream();
    std::fputs(body.c_str(), out);
    std::fflush(out);
  }
  errno = saved_errno;
}

void debug(int level, const char* fmt, ...) {
  const int saved_errno = errno;
  std::FILE* out = debug_stream();
  if (verbose < level) return;
  if (no_debug) {
    std::fprintf(out, "debug called for uid=%d euid=%d, output disabled\n",
                 static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
  } else {
    std::va_list ap;
    va_start(ap, fmt);
    std::vfprintf(out, fmt, ap);
    va_end(ap);
    std::fputc('\n', out);
  }
  std::fflush(out);
  errno = saved_errno;
}

void log_file(std::string_view name) {
  State& s = st();
  s.logfile = nullptr;
  s.debugfile = stderr;
  s.logname.clear();
  s.logname_given.clear();
  if (name == "stdout") {
    s.logfile = s.debugfile = stdout;
  } else if (name == "stderr") {
    s.logfile = s.debugfile = stderr;
  } else {
    s.logname_given = std::string(name);
  }
}

void log_program(std::string_view name) {
  st().logprog = cut(name, k_path_max);
  if (const char* env = std::getenv("LOGFILE")) log_file(env);
}

std::string strerror(int errnum) {
  if (errnum <= 0) return "unknown error";
#if TALVERN_HAVE_STRERRORDESC_NP
  const char* text = ::strerrordesc_np(errnum);
#else
  // The POSIX locale's text, whatever locale the program runs in; a number
  // the system does not know gets its own words for that.
  static const locale_t posix = ::newlocale(LC_ALL_MASK, "POSIX", locale_t{});
  const char* text = posix != locale_t{} ? ::strerror_l(errnum, posix) : nullptr;
#endif
  return text ? text : "unknown error";
}

void log_reset_state() {
  st() = State{};
  verbose = 0;
  no_debug = 0;
}

void log_set_clock(std::optional<std::time_t> t) { st().clock = t; }

void log_set_namer(LogNamer n) { namer = n; }

}  // namespace talvern
