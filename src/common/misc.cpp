#include "common/misc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/config.h"

extern char** environ;

namespace talvern {

namespace {

std::size_t bounded_len(const char* s, std::size_t max) { return s ? ::strnlen(s, max) : 0; }

}  // namespace

char* str_copy(char* buf, int n, const char* src) {
  if (n <= 0) return buf;
  const auto cap = static_cast<std::size_t>(n);
  const std::size_t len = bounded_len(src, cap - 1);
  std::memcpy(buf, src ? src : "", len);
  std::memset(buf + len, 0, cap - len);
  return buf;
}

char* str_append(char* buf, int n, const char* src) {
  if (n <= 0) return buf;
  const auto cap = static_cast<std::size_t>(n);
  buf[cap - 1] = '\0';
  const std::size_t have = std::strlen(buf);
  const std::size_t len = bounded_len(src, cap - 1 - have);
  std::memcpy(buf + have, src ? src : "", len);
  buf[have + len] = '\0';
  return buf;
}

char* str_copy2(char* buf, int n, const char* s1, const char* s2) {
  str_copy(buf, n, s1);
  return str_append(buf, n, s2);
}

char* str_copy3(char* buf, int n, const char* s1, const char* s2, const char* s3) {
  str_copy2(buf, n, s1, s2);
  return str_append(buf, n, s3);
}

char* str_copy4(char* buf, int n, const char* s1, const char* s2, const char* s3,
                const char* s4) {
  str_copy3(buf, n, s1, s2, s3);
  return str_append(buf, n, s4);
}

char* str_copy5(char* buf, int n, const char* s1, const char* s2, const char* s3,
                const char* s4, const char* s5) {
  str_copy4(buf, n, s1, s2, s3, s4);
  return str_append(buf, n, s5);
}

char* strncpy0(char* buf, const char* src, int n) { return str_copy(buf, n, src); }
char* strncat0(char* buf, const char* src, int n) { return str_append(buf, n, src); }

// Positions 0 to n-1 count: the character at n-1 may still be looked at.
char* str_lastp(char* s, int n) {
  if (n <= 0) return s;
  const std::size_t len = bounded_len(s, static_cast<std::size_t>(n));
  return len == 0 ? s : s + len - 1;
}

int str_last(const char* s, int n) {
  if (n <= 0) return 0;
  const std::size_t len = bounded_len(s, static_cast<std::size_t>(n));
  return len == 0 ? 0 : s[len - 1];
}

char* str_lower(char* s) {
  if (!s) return s;
  for (char* p = s; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return s;
}

char* str_upper(char* s) {
  if (!s) return s;
  for (char* p = s; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return s;
}

void strip_crlf(char* s) {
  if (!s) return;
  std::size_t len = std::strlen(s);
  if (len > 0 && s[len - 1] == '\n') s[--len] = '\0';
  if (len > 0 && s[len - 1] == '\r') s[--len] = '\0';
}

void strip_space(char* s) {
  if (!s) return;
  std::size_t len = std::strlen(s);
  while (len > 0 && is_space(static_cast<unsigned char>(s[len - 1]))) s[--len] = '\0';
}

void strip_crlf(std::string& s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
}

void strip_space(std::string& s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.pop_back();
}

std::optional<std::int64_t> parse_digits(std::string_view text, std::int64_t max,
                                         std::size_t* length) {
  std::size_t i = 0;
  std::int64_t value = 0;
  bool over = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const int digit = text[i] - '0';
    // The whole run is read even past the limit, so `length` is always the run's.
    if (over || value > max / 10 || (value == max / 10 && digit > max % 10)) {
      over = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (length) *length = i;
  if (over) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_decimal(std::string_view text, std::int64_t max) {
  std::size_t length = 0;
  std::optional<std::int64_t> value = parse_digits(text, max, &length);
  if (text.empty() || length != text.size()) return std::nullopt;
  return value;
}

CNumber parse_c_number(std::string_view text, std::int64_t min, std::int64_t max) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The magnitude is read up to the bound of its side; more is out of range.
  std::optional<std::int64_t> magnitude = parse_digits(text.substr(i), negative ? -min : max);
  if (!magnitude) return CNumber{negative ? min : max, false};
  return CNumber{negative ? -*magnitude : *magnitude, true};
}

std::string str_expand_name(std::string_view name, std::size_t n) {
  if (n == 0) return {};
  std::string out;
  if (name.size() >= 2 && name[0] == '%') {
    const std::string* dir = nullptr;
    switch (name[1]) {
      case 'L': dir = &cf_libdir(); break;
      case 'S': dir = &cf_spooldir(); break;
      case 'G': dir = &cf_logdir(); break;
      case 'O': dir = &cf_p_outbound(); break;
      case 'I': dir = &cf_p_inbound(); break;
      case 'P': dir = &cf_p_pinbound(); break;
      case 'U': dir = &cf_p_uuinbound(); break;
      default: break;
    }
    if (dir) {
      out = *dir;
      name.remove_prefix(2);
    }
  }
  out += name;
  if (out.size() > n - 1) out.resize(n - 1);
  return out;
}

void str_dosify(std::string& s) { std::replace(s.begin(), s.end(), '/', '\\'); }

namespace {

// The exit code of a reaped command, as shells report it.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A command killed by a signal failed; report it the way shells do.
  if (WIFSIGNALED(status)) return std::min(128 + WTERMSIG(status), 255);
  return 255;
}

int spawn_shell(const std::string& cmd, const posix_spawnattr_t* attr, pid_t& pid) {
  // The child inherits the stdio buffers' descriptors: pending output must
  // not appear after (or twice around) what the command writes.
  std::fflush(nullptr);
  char sh[] = "sh";
  char dash_c[] = "-c";
  std::string line = cmd;  // the shell sees the command line unchanged
  char* argv[] = {sh, dash_c, line.data(), nullptr};
  return ::posix_spawn(&pid, "/bin/sh", nullptr, attr, argv, environ);
}

}  // namespace

int wait_poll_ms = 5000;

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) (void)::close(fd_);  // see the class: nothing written is at stake here
  fd_ = fd;
}

bool Fd::close() noexcept {
  const int fd = release();
  return fd < 0 || ::close(fd) == 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sync_fd(int fd) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool sync_dir(const std::string& path) {
  // Only read: closing it cannot fail and keeps errno.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  int rc;
  do {
    rc = ::fsync(fd.get());
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || errno == EINVAL;
}

void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int run_system(const std::string& cmd) {
  pid_t pid = -1;
  if (spawn_shell(cmd, nullptr, pid) != 0) return 255;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return 255;
  return exit_code_of(status);
}

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&set, sig);
  return set;
}

namespace {

// Reaps every child of this process in the group led by `leader`, waiting
// for each; the leader's status goes to `leader_status`. Async-signal-safe.
void reap_group(pid_t leader, int& leader_status) {
  for (;;) {
    int status;
    const pid_t r = ::waitpid(-leader, &status, 0);
    if (r == leader) leader_status = status;
    if (r < 0 && errno != EINTR) return;  // none left
  }
}

}  // namespace

int run_system_group(const std::string& cmd, volatile std::sig_atomic_t& group) {
  static_assert(sizeof(pid_t) <= sizeof(std::sig_atomic_t));
#ifdef __linux__
  // What the shell leaves behind becomes our child when the shell ends, so
  // that it can be waited for instead of guessed at.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  const sigset_t ending = ending_signals();
  sigset_t old;
  posix_spawnattr_t attr;
  if (::posix_spawnattr_init(&attr) != 0) return 255;
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);  // we ignore it; the command must not
  ::posix_spawnattr_setsigdefault(&attr, &deflt);
  ::posix_spawnattr_setpgroup(&attr, 0);

  // From the spawn until `group` is set, an ending signal would find no
  // group to end: hold them, and give the command the mask from before.
  ::sigprocmask(SIG_BLOCK, &ending, &old);
  ::posix_spawnattr_setsigmask(&attr, &old);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = spawn_shell(cmd, &attr, pid);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return 255;
  }
  group = pid;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);

  // Wait without reaping: while the shell is a zombie its group id cannot be
  // reused, so what it left running can be killed without hitting others.
  siginfo_t info{};
  int w;
  do {
    w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (w < 0 && errno == EINTR);
  // Reaped and forgotten as one step: a handler must never end a group
  // whose id may already be another's.
  ::sigprocmask(SIG_BLOCK, &ending, &old);
  ::kill(-pid, SIGKILL);
  int status = -1;
  reap_group(pid, status);
  group = 0;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (status == -1) return 255;
  return exit_code_of(status);
}

void end_process_group(pid_t leader, int grace_ms) {
  if (leader <= 0) return;
  ::kill(-leader, SIGTERM);
  int status = 0;
#ifdef __linux__
  // Every member is, or becomes, our child (see run_system_group): give the
  // whole group its grace to clean up (an archiver removes its temporary
  // file); only what is left then is killed. No child left: none to kill.
  for (int waited = 0; waited < grace_ms;) {
    const pid_t r = ::waitpid(-leader, &status, WNOHANG);
    if (r > 0 || (r < 0 && errno == EINTR)) continue;
    if (r < 0) return;
    sleep_ms(10);
    waited += 10;
  }
#else
  // Only the leader is ours to wait for; the zombie keeps the group's id.
  siginfo_t info{};
  for (int waited = 0; waited < grace_ms; waited += 10) {
    info.si_pid = 0;
    const int w = ::waitid(P_PID, static_cast<id_t>(leader), &info,
                           WEXITED | WNOHANG | WNOWAIT);
    if (w < 0 && errno != EINTR) break;
    if (w == 0 && info.si_pid == leader) {
      sleep_ms(50);
      break;
    }
    sleep_ms(10);
  }
#endif
  ::kill(-leader, SIGKILL);
  reap_group(leader, status);
}

}  // namespace talvern
