// Loaded with LD_PRELOAD into a run under test: fsync and fdatasync of the
// one file or directory named by TALVERN_FAIL_SYNC_PATH fail with the errno
// number in TALVERN_FAIL_SYNC_ERRNO (EIO when unset), once the first
// TALVERN_FAIL_SYNC_SKIP of them (0 when unset) have gone through; every
// other sync goes to the kernel. A disk that fails a sync cannot be had on
// demand, and a directory may be synced more than once in a run.
//
// Likewise readdir of the one directory named by TALVERN_FAIL_READDIR_PATH
// fails (NULL, errno from TALVERN_FAIL_READDIR_ERRNO, EIO when unset), as a
// damaged directory block makes it fail.
//
// It stands in for readdir and readdir64 alike, so it must see each under
// its own name: with 64-bit offsets asked for, the C library's header makes
// readdir another name of readdir64.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dirent.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Whether `fd` is open on the path that the variable `name` names.
bool is_path(int fd, const char* name) {
  const char* want = std::getenv(name);
  if (want == nullptr || *want == '\0') return false;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  return std::strcmp(target, want) == 0;
}

// Whether `fd` is the chosen path; sets the errno to fail with.
bool chosen(int fd, int& err) {
  if (!is_path(fd, "TALVERN_FAIL_SYNC_PATH")) return false;
  static int passed = 0;
  const char* skip = std::getenv("TALVERN_FAIL_SYNC_SKIP");
  if (skip != nullptr && passed < std::atoi(skip)) {
    ++passed;
    return false;
  }
  const char* num = std::getenv("TALVERN_FAIL_SYNC_ERRNO");
  err = num != nullptr ? std::atoi(num) : EIO;
  return true;
}

int sync_call(long nr, int fd) {
  int err = 0;
  if (chosen(fd, err)) {
    errno = err;
    return -1;
  }
  return static_cast<int>(::syscall(nr, fd));
}

template <class Entry>
Entry* read_entry(DIR* d, const char* real) {
  if (is_path(::dirfd(d), "TALVERN_FAIL_READDIR_PATH")) {
    const char* num = std::getenv("TALVERN_FAIL_READDIR_ERRNO");
    errno = num != nullptr ? std::atoi(num) : EIO;
    return nullptr;
  }
  auto next = reinterpret_cast<Entry* (*)(DIR*)>(::dlsym(RTLD_NEXT, real));
  return next ? next(d) : nullptr;
}

}  // namespace

extern "C" struct dirent* readdir(DIR* d) { return read_entry<struct dirent>(d, "readdir"); }
extern "C" struct dirent64* readdir64(DIR* d) {
  return read_entry<struct dirent64>(d, "readdir64");
}

extern "C" int fsync(int fd) { return sync_call(SYS_fsync, fd); }
extern "C" int fdatasync(int fd) { return sync_call(SYS_fdatasync, fd); }
