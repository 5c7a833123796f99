// One qmz job: draw a job name, pack the node's batch directory into an
// archive, write the control file the receiving system reads, and list both
// in the node's FLO file so the mailer sends (and then deletes) them.
//
// The job is a transaction. The batch files are recorded before the archiver
// runs and removed only once the archive holding them is listed, and only if
// they are still the files recorded: a file that arrives or changes while the
// archiver runs stays for the next job. Until the listing, every failure and
// every ending signal removes the job's own files and nothing else. What the
// job hands on (the archive, the control file, the FLO lines and the names
// of all three) is synced to disk before the first batch file goes, and every
// name is on the disk before anything lists it, so that a power cut can
// neither lose the mail nor leave a FLO line naming a file that is gone.
#include "qmzbatch/qmzbatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/binkley.h"
#include "common/config.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/passwd.h"
#include "common/process.h"
#include "common/sequencer.h"
#include "common/version.h"
#include "qmzbatch/run.h"

namespace talvern {

namespace {

bool is_shell_safe(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c)) return true;
  switch (c) {
    case '_':
    case '.':
    case '/':
    case ',':
    case ':':
    case '@':
    case '%':
    case '+':
    case '=':
    case '-': return true;
    default: return false;
  }
}

// Gives up on a run of taken names long before the sequencer wraps.
constexpr int k_max_name_skips = 1000;

// A job's name and its three paths.
struct Job {
  std::string name, ctrl, data, batch;
};

Job job_files(const std::string& dir, std::string name, std::string_view ext,
              std::string_view batch) {
  Job job{std::move(name), {}, {}, dir + std::string(batch)};
  job.ctrl = dir + job.name + ".qmz";
  job.data = dir + job.name + std::string(ext);
  return job;
}

// A name is free only when nothing, not even a dangling symbolic link, has it.
bool name_free(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) != 0 && errno == ENOENT;
}

// A batch entry as it was before the archiver ran.
struct BatchFile {
  std::string path;
  mode_t type;  // the S_IFMT bits
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
};

bool same_file(const BatchFile& f, const struct stat& sb) {
  return f.type == (sb.st_mode & S_IFMT) && f.dev == sb.st_dev && f.ino == sb.st_ino &&
         f.size == sb.st_size && f.mtime.tv_sec == mtime_of(sb).tv_sec &&
         f.mtime.tv_nsec == mtime_of(sb).tv_nsec;
}

// The entries of the batch directory that the archiver's "/*" takes (names
// not beginning with a dot), directories aside: files, and symbolic links,
// FIFOs, sockets and devices as themselves. A link left behind would be
// packed again by every later run. An unreadable directory gives none: the
// archiver then decides, and nothing is removed.
std::vector<BatchFile> record_batch(const std::string& dir) {
  std::vector<BatchFile> files;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return files;
  while (const struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat sb;
    if (::fstatat(::dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(sb.st_mode))
      continue;
    files.push_back({dir + "/" + e->d_name, static_cast<mode_t>(sb.st_mode & S_IFMT), sb.st_dev,
                     sb.st_ino, sb.st_size, mtime_of(sb)});
  }
  (void)::closedir(d);  // only read
  return files;
}

// Whether `path` still names the file whose status is `open_sb`.
bool same_path(const std::string& path, const struct stat& open_sb) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0 && sb.st_dev == open_sb.st_dev &&
         sb.st_ino == open_sb.st_ino;
}

enum class Removal { removed, kept, failed };

// Removes an entry by its name if it is still as recorded, without opening
// it: a FIFO would block, a link would be followed.
Removal remove_by_name(const BatchFile& f) {
  struct stat sb;
  if (::lstat(f.path.c_str(), &sb) != 0)
    return errno == ENOENT ? Removal::removed : Removal::failed;
  if (!same_file(f, sb)) {
    debug(2, "qmz: %s changed, kept for the next job", f.path.c_str());
    return Removal::kept;
  }
  return ::unlink(f.path.c_str()) == 0 || errno == ENOENT ? Removal::removed : Removal::failed;
}

// Removes one recorded file if it is still as recorded and nobody has it
// open: a tool still writing it (it may pause between writes, leaving size
// and time as recorded) would go on writing into a removed file. Where the
// system can tell (a lease, granted only while no other process has the file
// open), such a file stays for the next job.
Removal remove_if_unchanged(const BatchFile& f) {
  // Only a file can be written by a tool that still has it open.
  if (!S_ISREG(f.type)) return remove_by_name(f);
  // Closing it drops the lease too.
  const Fd fd(::open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat sb;
  if (!fd) {
    if (errno == ENOENT) return Removal::removed;  // gone already: fine
    // Unreadable to us: its name and status are all there is to go by.
    return remove_by_name(f);
  }
  if (::fstat(fd.get(), &sb) != 0) return Removal::failed;
  if (!same_file(f, sb)) {
    debug(2, "qmz: %s changed, kept for the next job", f.path.c_str());
    return Removal::kept;
  }
#ifdef F_SETLEASE
  // Granted only if no other descriptor of the file is open; while held,
  // anyone opening it waits until we let go (at the close).
  const bool leased = ::fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0;
  const bool in_use = !leased && (errno == EAGAIN || errno == EBUSY);
#else
  const bool in_use = false;
#endif
  if (in_use) {
    debug(2, "qmz: %s still open elsewhere, kept for the next job", f.path.c_str());
    return Removal::kept;
  }
  if (!same_path(f.path, sb)) {
    debug(2, "qmz: %s changed, kept for the next job", f.path.c_str());
    return Removal::kept;
  }
  return ::unlink(f.path.c_str()) == 0 || errno == ENOENT ? Removal::removed : Removal::failed;
}

// Removes the recorded files that are still as recorded: true, or false when
// one could not be removed (logged; it goes again with the next job).
bool remove_batch(const std::vector<BatchFile>& files) {
  // A lease break is announced with SIGIO, whose default action would end
  // the run; the opener simply waits for the lease to go. (sigaction fails
  // only for a bad signal number.)
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGIO, &ignore, &old);
  bool ok = true;
  for (const BatchFile& f : files) {
    if (remove_if_unchanged(f) == Removal::failed) {
      log("$qmz: can't remove %s", f.path.c_str());
      ok = false;
    }
  }
  (void)::sigaction(SIGIO, &old, nullptr);
  return ok;
}

enum class Seal { sealed, missing, unsynced };

// Narrows the archive to its owner and puts it on the disk, never through a
// symbolic link: missing when no regular file is at `path`, unsynced (errno
// set) when it cannot be synced.
Seal seal_archive(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Seal::missing;
  struct stat sb;
  if (::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return Seal::missing;
  // The receiving side needs nothing but the owner's access, and the archive
  // holds no password: wider bits are no reason to drop the job.
  (void)::fchmod(fd.get(), 0600);
  // The archiver's writes may still be in memory only.
  return sync_fd(fd.get()) ? Seal::sealed : Seal::unsynced;
}

// Creates the control file exclusively, readable by its owner only (it may
// carry the node's password), and never through a symbolic link; armed as
// soon as it exists. False, logged, when it cannot be created, written or
// synced.
bool write_control_file(const std::string& path, const std::string& text) {
  Fd fd;
  {
    SignalHold hold;  // created and armed as one step
    fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) run_arm_job_file(1, path);
  }
  if (!fd) {
    log("$qmzbatch: can't open %s", path.c_str());
    return false;
  }
  // The umask may have narrowed the bits below what the owner needs. A full
  // disk may show only at the close.
  if (::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), text) || !sync_fd(fd.get()) ||
      !fd.close()) {
    // A truncated control file would make the receiver run a broken job.
    log("$qmzbatch: can't write %s", path.c_str());
    return false;
  }
  return true;
}

// `own` is our address in the node's zone.
std::string control_text(const Node& own, const Node& node, const std::string& job,
                         const std::string& data_name, std::string_view cmd, const Passwd* pw) {
  std::string text = "# qmz " + version_local(k_qmzbatch_revision) + "\n";
  text += "U " + get_user() + " " + node_to_asc(own, 1) + " " + node_to_asc(node, 1) + "\n";
  text += "Z\n";
  text += "J " + job + "\n";
  text += "F " + data_name + "\n";
  text += "C " + std::string(cmd) + " " + data_name + "\n";
  if (pw) text += "P " + pw->passwd + "\n";
  text += "# EOF\n";
  return text;
}

}  // namespace

std::string shell_quote_path(std::string_view path) {
  bool safe = !path.empty();
  for (char c : path) safe = safe && is_shell_safe(c);
  if (safe) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string fill_arc_template(std::string_view tmpl, std::string_view data,
                              std::string_view batch) {
  std::string out;
  int args = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '%' && i + 1 < tmpl.size()) {
      char d = tmpl[i + 1];
      if (d == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (d == 's') {
        if (args == 0) out += shell_quote_path(data);
        if (args == 1) out += shell_quote_path(batch);
        ++args;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string get_user() {
  const struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_name == nullptr) return "root";
  return pw->pw_name;
}

std::string new_job_id(int grade) {
  long seq = sequencer("seq.qm") % 1000000;
  char name[16];
  std::snprintf(name, sizeof name, "q%c%06ld", grade ? static_cast<char>(grade) : 'q', seq);
  return name;
}

int pack_batch(const JobSettings& settings, std::string_view batch, std::string_view data) {
  // A log file that could not be opened leaves verbose at -1: that counts.
  std::string_view tmpl = verbose != 0 ? settings.arc_prog_v : settings.arc_prog;
  const std::string cmd = fill_arc_template(tmpl, data, batch);
  debug(2, "Command: %s", cmd.c_str());
  const int rc = run_system_group(cmd, run_child_group);
  debug(2, "Exit code=%d", rc);
  // Whatever a failed archiver left is incomplete. One that cannot be
  // removed is listed nowhere, and later jobs skip its name.
  if (rc != 0) (void)::unlink(std::string(data).c_str());
  return rc;
}

namespace {

// A job's name and files, and our address in its node's zone.
struct NamedJob {
  Job job;
  Node own;
};

// Draws the job's name: the first whose files are free in the zone's
// outbound. None, logged, when a path would be too long or no name is free.
std::optional<NamedJob> name_job(const NodeOutbound& ob, std::string_view ext, int grade,
                                 std::string_view batch) {
  std::string name = new_job_id(grade);
  // Ends the run when no own address is configured: after a number is drawn.
  const Node own = cf_zone_addr(ob.node.zone);
  const std::string dir = ob.zone_dir + "/";
  Job job = job_files(dir, std::move(name), ext, batch);
  // A cut path would name another file; refuse before anything changes.
  for (const std::string* p : {&job.ctrl, &job.data, &job.batch}) {
    if (p->size() > k_path_max) {
      log("qmz: path too long: %s", p->c_str());
      return std::nullopt;
    }
  }
  // A reset sequencer or a second spool directory must not overwrite a job
  // that is still queued.
  for (int skips = 0; !name_free(job.data) || !name_free(job.ctrl);) {
    debug(2, "qmz: job %s exists, skipping", job.name.c_str());
    if (++skips == k_max_name_skips) {
      log("qmz: no free job name");
      return std::nullopt;
    }
    job = job_files(dir, new_job_id(grade), ext, batch);
  }
  debug(2, "qmz: job=%s", job.name.c_str());
  debug(2, "qmz: ctrl=%s", job.ctrl.c_str());
  debug(2, "qmz: data=%s", job.data.c_str());
  debug(2, "qmz: batch=%s", job.batch.c_str());
  return NamedJob{std::move(job), own};
}

// Packs the batch into the job's archive, armed before the archiver starts:
// what it leaves there is this job's. False, logged, when no archive is made.
bool pack_job(const Job& job, const JobSettings& settings) {
  run_arm_job_file(0, job.data);
  const int rc = pack_batch(settings, job.batch, job.data);
  if (rc != 0) {
    log("qmz: archiver failed with exit code %d", rc);
    return false;
  }
  return true;
}

// The archive, narrowed to its owner, on the disk. False, logged, when it
// is missing or cannot be synced.
bool sync_archive(const Job& job) {
  switch (seal_archive(job.data)) {
    case Seal::sealed: return true;
    case Seal::missing: log("qmz: archiver left no archive %s", job.data.c_str()); return false;
    case Seal::unsynced: log("$qmz: can't sync %s", job.data.c_str()); return false;
  }
  return false;
}

// The job's log line, then its control file, written and synced before it
// is closed. False, logged, when the file cannot be made, written or synced.
bool write_control(const NamedJob& named, const Node& node, std::string_view ext,
                   std::string_view cmd) {
  const Job& job = named.job;
  const std::string node_text = node_to_asc(node, 1);
  const Passwd* pw = passwd_lookup("qmz", node);
  if (pw && pw->passwd.empty()) pw = nullptr;
  if (pw) debug(3, "qmz: password for %s found", node_text.c_str());

  const std::string data_name = job.name + std::string(ext);
  log("job %s: to %s / %s %s", job.name.c_str(), node_text.c_str(), std::string(cmd).c_str(),
      data_name.c_str());
  return write_control_file(job.ctrl, control_text(named.own, node, job.name, data_name, cmd, pw));
}

// The names made in `dir` on the disk. False, logged, when they cannot be.
bool sync_names(const std::string& dir) {
  if (sync_dir(dir)) return true;
  log("$qmz: can't sync %s", dir.c_str());
  return false;
}

// The job is not listed: its files go, the batch stays.
int spool_failed(const Job& job) {
  log("qmz: failed to spool job %s", job.name.c_str());
  run_discard_job_files();
  return 71;
}

}  // namespace

int qmz(const NodeOutbound& ob, const JobSettings& settings, int grade, std::string_view batch) {
  // Found before a number is drawn: the job could never be listed.
  if (!bink_find_flo(ob, settings.flav)) {
    log("qmzbatch: unknown flavour %s", std::string(settings.flav).c_str());
    return 71;
  }
  const std::optional<NamedJob> named = name_job(ob, settings.arc_ext, grade, batch);
  if (!named) return 71;
  const Job& job = named->job;

  const std::vector<BatchFile> recorded = record_batch(job.batch);
  // What the FLO lines will name is on the disk before they are written:
  // the archive, the control file, then their names in the zone's outbound
  // (where a point's directory, made when the node was taken, has its name).
  if (!pack_job(job, settings) || !sync_archive(job) ||
      !write_control(*named, ob.node, settings.arc_ext, settings.arc_cmd) ||
      !sync_names(ob.zone_dir)) {
    run_discard_job_files();
    return 71;
  }
  std::optional<std::string> lines = bink_flo_lines('^', {job.data, job.ctrl});
  // Found again: the mailer may have sent and removed the FLO file meanwhile.
  const std::optional<std::string> flo = bink_find_flo(ob, settings.flav);
  if (!flo || !lines) return spool_failed(job);
  FloAppender appender;
  if (!appender.open(*flo)) return spool_failed(job);
  // From the lock on, the ending signals wait: the job is then either not
  // listed and its files removed, or listed whole and its batch files gone.
  const SignalHold held;
  // The lines and, for a new FLO file, its name are synced before it returns.
  if (!appender.append(std::move(*lines))) return spool_failed(job);
  run_disarm_job_files();
  return remove_batch(recorded) ? 0 : 71;
}

}  // namespace talvern
