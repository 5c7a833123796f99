// What a run must release whichever way it ends. The signal handler may only
// use what was prepared beforehand, so every path it removes is copied into
// a fixed buffer when it is armed, and the flags are set and cleared with
// the ending signals held.
#include "qmzbatch/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "common/binkley.h"
#include "common/exit.h"
#include "common/fd.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/process.h"
#include "qmzbatch/jobrecord.h"

namespace talvern {

volatile std::sig_atomic_t run_child_group = 0;

namespace {

// An archiver that ignores TERM gets this long before it is killed.
constexpr int k_child_grace_ms = 5000;

// The node this run holds, for the logged release; the BSY file itself is
// binkley's to record and free.
std::optional<NodeOutbound> g_held;
char g_job_path[2][k_path_max + 1];
volatile std::sig_atomic_t g_job_armed[2] = {0, 0};
// The job's record and its directory; the stage inside the batch directory.
char g_record_path[k_path_max + 1];
char g_record_dir[k_path_max + 1];
volatile std::sig_atomic_t g_record_armed = 0;
int g_batch_fd = -1, g_stage_fd = -1;
char g_stage_name[k_path_max + 1];
volatile std::sig_atomic_t g_stage_armed = 0;

template <std::size_t N>
void copy_path(char (&buf)[N], const std::string& path) {
  const std::size_t n = std::min(path.size(), N - 1);
  std::memcpy(buf, path.data(), n);
  buf[n] = '\0';
}

// Async-signal-safe, so a removal that fails is not logged: such a file is
// listed nowhere, and later jobs skip its name. The archiver goes first, so
// that it cannot write the archive again once it has been removed; then the
// staged entries go back; then the record, whose removal is on the disk
// before the job's files go (a record whose archive is gone reads as a job
// the mailer sent).
void release_job() {
  const pid_t group = run_child_group;
  if (group > 0) {
    run_child_group = 0;
    end_process_group(group, k_child_grace_ms);
  }
  if (g_stage_armed) {
    g_stage_armed = 0;
    (void)stage_restore(g_batch_fd, g_stage_fd, g_stage_name);  // else the next run does it
  }
  if (g_record_armed) {
    g_record_armed = 0;
    if (::unlink(g_record_path) != 0 && errno != ENOENT) return;  // the job's files must stay
    const int dir = ::open(g_record_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && (::fsync(dir) == 0 || errno == EINVAL);
    if (dir >= 0) (void)::close(dir);
    if (!synced) return;
  }
  for (int slot = 0; slot < 2; ++slot) {
    if (g_job_armed[slot]) {
      g_job_armed[slot] = 0;
      (void)::unlink(g_job_path[slot]);
    }
  }
}

extern "C" void on_ending_signal(int sig) {
  release_job();
  bink_bsy_release_unlogged();  // nothing may be logged from here
  (void)::signal(sig, SIG_DFL);
  (void)::raise(sig);  // delivered when the handler returns: the usual death
}

void release_at_exit(int) {
  {
    SignalHold hold;
    release_job();
  }
  run_free_node();
}

// Registered after release_at_exit: when memory runs out inside that one,
// the exit resumes here, which needs none.
void release_at_exit_unlogged(int) {
  SignalHold hold;
  release_job();
  bink_bsy_release_unlogged();
}

// Opens each closed descriptor among 0, 1 and 2 on /dev/null. Without
// /dev/null the number stays free: nothing better can be done this early.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: those below it are open.
    Fd null(::open("/dev/null", O_RDWR));
    if (null.get() == fd) null.release();  // stays open for the run
  }
}

// Removes the BSY file `name` when it is older than `minutes`, or dated as
// far in the future (a clock set back): true, or false (logged) when a stale
// one cannot be removed; it would block the node for ever while looking
// busy. Only a regular file is a BSY file to remove.
bool remove_if_stale(const std::string& name, int minutes) {
  struct stat sb;
  if (::lstat(name.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return true;
  const long long age = static_cast<long long>(std::time(nullptr)) - sb.st_mtime;
  if (age <= 60LL * minutes && age >= -60LL * minutes) return true;
  if (::unlink(name.c_str()) != 0) {
    if (errno == ENOENT) return true;  // its holder freed it meanwhile
    log("$qmzbatch: can't remove stale BSY file %s", name.c_str());
    return false;
  }
  log("qmzbatch: removing stale BSY file %s (%d minutes old)", name.c_str(),
      static_cast<int>(age / 60));
  return true;
}

// The file whose lock serialises the stale check in the BSY file's
// directory `dir` ("" or ending in '/'), made by the first run that needs
// it. Open to the outbound's writers only: whoever can open a file can
// lock it, and a user who may only read the outbound must not hold up
// every run. None when it cannot be opened.
Fd open_stale_lock(const std::string& dir, const std::string& path) {
  struct stat sb;
  const bool shared = ::stat(dir.empty() ? "." : dir.c_str(), &sb) == 0 && (sb.st_mode & S_IWGRP);
  const mode_t mode = shared ? 0660 : 0600;
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd) {
    (void)::fchmod(fd.get(), mode);  // the umask may have narrowed it; wider is never asked
    return fd;
  }
  if (errno != EEXIST) return fd;
  fd = Fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return Fd();
  // Left readable by others (made by hand, say): closed to them again.
  if (sb.st_uid == ::geteuid() && (sb.st_mode & 0007)) (void)::fchmod(fd.get(), sb.st_mode & 0770);
  return fd;
}

// One try at the node, recorded for release if taken: 0, or -1 with errno
// set (EEXIST: held elsewhere). The signals are held only around the
// creation, which keeps the BSY file's temporary name from outliving an
// interrupted try; a wait for the lock below ends with the run.
int take_once(const std::string& name) {
  SignalHold hold;
  return bink_bsy_take(name);
}

// One try at the BSY file that first removes it when it is stale. The lock
// keeps two runs from both finding the same file stale, the second then
// removing the first one's new file. 0, or -1 with errno set.
int take_unless_fresh(const std::string& name, int minutes) {
  const std::string dir = name.substr(0, name.rfind('/') + 1);
  const std::string lock_path = dir + ".qmzbatch-stale.lock";
  // Closing it ends the lock; nothing is written to it.
  const Fd lock = open_stale_lock(dir, lock_path);
  if (!lock || lock_fd(lock.get()) != 0) {
    // Some file systems lock nothing (NFS without its lock service);
    // unserialised, a stale file must stay, but a node without one can
    // still be taken. Said once: a run waiting with -w tries again every
    // few seconds.
    static bool told = false;
    if (!told) log("$qmzbatch: can't lock %s, stale BSY files are left alone", lock_path.c_str());
    told = true;
    return take_once(name);
  }
  // errno is the removal's: log keeps it.
  if (!remove_if_stale(name, minutes)) return -1;
  return take_once(name);
}

int try_take(const std::string& name, int stale_minutes) {
  return stale_minutes > 0 ? take_unless_fresh(name, stale_minutes) : take_once(name);
}

}  // namespace

// sigprocmask, signal and sigaction below are unchecked: they fail only for
// a bad signal number or operation, and these are fixed.
SignalHold::SignalHold() {
  const sigset_t ending = ending_signals();
  (void)::sigprocmask(SIG_BLOCK, &ending, &old_);
}

SignalHold::~SignalHold() { (void)::sigprocmask(SIG_SETMASK, &old_, nullptr); }

void run_start() {
  fill_standard_descriptors();
  // Output to a reader that went away is dropped; the job goes on.
  (void)::signal(SIGPIPE, SIG_IGN);
  // A write beyond the file-size limit then fails with EFBIG, and is
  // reported and undone as that write's failure is.
  ignore_signal_for_this_process(SIGXFSZ);
  const sigset_t ending = ending_signals();
  for (int sig : k_ending_signals) {
    struct sigaction old {};
    (void)::sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup stays ignored
    struct sigaction sa {};
    sa.sa_handler = on_ending_signal;
    sa.sa_mask = ending;  // one cleanup at a time
    (void)::sigaction(sig, &sa, nullptr);
  }
  exit_handler(release_at_exit);
  exit_handler(release_at_exit_unlogged);
}

NodeTake run_take_node(const NodeOutbound& ob, bool wait, int stale_minutes) {
  std::optional<std::string> name = bink_bsy_name(ob);
  if (!name) {
    log("qmzbatch: can't create BSY file for %s", node_to_asc(ob.node, 1).c_str());
    return NodeTake::error;
  }
  // Another user's link would put the BSY file, and the FLO file after it,
  // wherever that user chose.
  if (!ob.point_dir.empty() && link_is_foreign(ob.point_dir)) {
    log("qmzbatch: %s is another user's symbolic link, not followed", ob.point_dir.c_str());
    return NodeTake::error;
  }
  if (bink_mkdir(ob) != 0) {
    log("$qmzbatch: can't create BSY file %s", name->c_str());
    return NodeTake::error;
  }
  const std::string node = node_to_asc(ob.node, 1);
  const int rc = lock_wait_while_exists(
      wait, [&] { return try_take(*name, stale_minutes); },
      [&] { log("node %s busy, waiting", node.c_str()); });
  if (rc == 0) {
    g_held = ob;
    return NodeTake::taken;
  }
  if (errno == EEXIST) return NodeTake::busy;
  if (errno == ELOOP) {
    log("qmzbatch: BSY name %s is not a regular file", name->c_str());
  } else {
    log("$qmzbatch: can't create BSY file %s", name->c_str());
  }
  return NodeTake::error;
}

void run_free_node() {
  SignalHold hold;
  if (!g_held) return;
  const NodeOutbound ob = std::move(*g_held);
  g_held.reset();
  const int rc = bink_bsy_release(ob);
  // The job's result stands. Another mailer that found the node free put its
  // own lock there: removing it would let a third one in.
  if (rc == 1) log("qmzbatch: BSY file %s is no longer ours, left in place", ob.bsy.c_str());
  // A BSY file left behind blocks the node.
  if (rc == -1) log("$qmzbatch: can't remove BSY file %s", ob.bsy.c_str());
}

void run_arm_job_file(JobFile which, const std::string& path) {
  const int slot = which == JobFile::archive ? 0 : 1;
  SignalHold hold;
  copy_path(g_job_path[slot], path);
  g_job_armed[slot] = 1;
}

void run_arm_record(const std::string& path) {
  SignalHold hold;
  copy_path(g_record_path, path);
  const std::size_t slash = path.rfind('/');
  copy_path(g_record_dir, slash == std::string::npos ? std::string(".") : path.substr(0, slash));
  g_record_armed = 1;
}

void run_arm_stage(int batch_fd, int stage_fd, const std::string& name) {
  SignalHold hold;
  g_batch_fd = batch_fd;
  g_stage_fd = stage_fd;
  copy_path(g_stage_name, name);
  g_stage_armed = 1;
}

void run_disarm_stage() {
  SignalHold hold;
  g_stage_armed = 0;
}

void run_disarm_job_files() {
  SignalHold hold;
  g_job_armed[0] = 0;
  g_job_armed[1] = 0;
  g_record_armed = 0;
  g_stage_armed = 0;
}

void run_discard_job_files() {
  SignalHold hold;
  release_job();
}

}  // namespace talvern
