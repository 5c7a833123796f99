// One qmz job: draw a job name, pack the node's batch directory into an
// archive, write the control file the receiving system reads, and list both
// in the node's FLO file so the mailer sends (and then deletes) them.
//
// The job is a transaction, read in order in qmz() below. It takes the
// batch directory's entries by moving them into a stage directory of its
// own inside it, and the archiver reads the stage: a file that arrives
// meanwhile waits in the batch directory for the next job. Before the move
// the job leaves a record of itself beside the node's FLO files; once the
// archive and the control file are on the disk the record is completed and
// made final, and only then are the two listed. After the listing the staged
// entries that are still as taken go, the rest goes back, the batch
// directory is synced, and the record goes. Until the listing, a failure or
// an ending signal puts the stage back and removes the record and the job's
// files. A run killed outright (or a power cut) leaves the record: the next
// run for the node finishes that job when it was listed (or sent), and
// undoes it otherwise, before it draws a number of its own.
#include "qmzbatch/qmzbatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/binkley.h"
#include "common/config.h"
#include "common/exit.h"
#include "common/fd.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/passwd.h"
#include "common/process.h"
#include "common/sequencer.h"
#include "common/version.h"
#include "qmzbatch/jobrecord.h"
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
    if (fd) run_arm_job_file(JobFile::control, path);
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
std::string control_text(const std::string& user, const Node& own, const Node& node,
                         const std::string& job, const std::string& data_name, std::string_view cmd,
                         const Passwd* pw) {
  std::string text = "# qmz " + version_local(k_qmzbatch_revision) + "\n";
  text += "U " + user + " " + node_to_asc(own, 1) + " " + node_to_asc(node, 1) + "\n";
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
  // The archive is nobody's but ours, not even while it is being written.
  const int rc = run_system_group(cmd, run_child_group, 077);
  if (rc < 0) {
    log("$qmz: can't start %s", cmd.c_str());
    return rc;
  }
  debug(2, "Exit code=%d", rc);
  // Whatever a failed archiver left is incomplete. One that cannot be
  // removed is listed nowhere, and later jobs skip its name.
  if (rc != 0) (void)::unlink(std::string(data).c_str());
  return rc;
}

namespace {

// The first component of the batch directory below `zone_dir` that is
// another user's symbolic link, or none: through it the job would pack and
// remove the files of whatever directory that user chose.
std::optional<std::string> foreign_link_below(const std::string& zone_dir, std::string_view batch) {
  std::string path = zone_dir;
  for (std::size_t start = 0; start <= batch.size();) {
    const std::size_t slash = std::min(batch.find('/', start), batch.size());
    path += '/';
    path += batch.substr(start, slash - start);
    if (link_is_foreign(path)) return path;
    start = slash + 1;
  }
  return std::nullopt;
}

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

// --- the batch directory and the job's stage in it ---------------------------

Fd open_dir(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The names of the entries that the archiver's "/*" takes (names not
// beginning with a dot), directories aside: files, and symbolic links,
// FIFOs, sockets and devices as themselves. A link left behind would be
// packed again by every later run. None, errno set, when the directory
// cannot be read to its end.
std::optional<std::vector<std::string>> list_batch(int batch_fd) {
  const int dup = ::fcntl(batch_fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!d) {
    if (dup >= 0) (void)::close(dup);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    if (e->d_type == DT_DIR) continue;
    struct stat sb;
    if (e->d_type == DT_UNKNOWN &&
        (::fstatat(batch_fd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(sb.st_mode)))
      continue;
    names.emplace_back(e->d_name);
  }
  const int err = errno;
  (void)::closedir(d);  // only read
  if (err != 0) {
    errno = err;
    return std::nullopt;
  }
  return names;
}

// The job's stage: the directory inside the batch directory that its
// archiver reads, and both directories open for the calls relative to them.
struct Stage {
  Fd batch_fd, fd;
  std::string name, path;
};

// Moves the named entries into the stage, made here (for the node's
// name); their identities as they are there. None, logged, when the stage
// cannot be made or an entry cannot be moved into it.
std::optional<std::vector<BatchEntry>> stage_entries(Stage& stage,
                                                     const std::vector<std::string>& names) {
  const int batch = stage.batch_fd.get();
  if (::mkdirat(batch, stage.name.c_str(), 0700) != 0 ||
      !(stage.fd = Fd(::openat(batch, stage.name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)))) {
    log("$qmz: can't make %s", stage.path.c_str());
    return std::nullopt;
  }
  run_arm_stage(batch, stage.fd.get(), stage.name);
  std::vector<BatchEntry> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) {
    if (::renameat(batch, name.c_str(), stage.fd.get(), name.c_str()) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      log("$qmz: can't stage %s/%s", std::string(stage.path, 0, stage.path.rfind('/')).c_str(),
          name.c_str());
      return std::nullopt;
    }
    struct stat sb;
    // A directory renamed in since the listing goes back with the rest.
    if (::fstatat(stage.fd.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(sb.st_mode))
      entries.push_back(batch_entry(name, sb));
  }
  return entries;
}

enum class Removal { removed, kept, failed };

#ifdef F_SETLEASE
// Said once a run: every other file of that user is the same.
void report_no_lease(const std::string& batch, const char* name, int err) {
  static bool told = false;
  if (told) return;
  told = true;
  debug(2, "qmz: can't tell whether %s/%s is still open (errno=%d: %s)", batch.c_str(), name, err,
        strerror(err).c_str());
}
#endif

// Removes an entry of `dir_fd` if it is still as the job took it and nobody
// has it open: a tool still writing it (it may pause between writes,
// leaving size and time as they were) would go on writing into a removed
// file. Where the system can tell (a lease, granted only while no other
// process has the file open), such a file stays. Anything but a regular
// file is compared by its name, never opened: a FIFO would block, a link
// would be followed. `batch` names the batch directory in messages.
Removal remove_entry(int dir_fd, const BatchEntry& e, const std::string& batch) {
  const char* name = e.name.c_str();
  struct stat sb;
  Fd fd;
  if (S_ISREG(e.type)) {
    // Closing it drops the lease too.
    fd = Fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT) return Removal::removed;  // gone already: fine
  }
  // Unreadable to us: its status is all there is to go by.
  const int rc = fd ? ::fstat(fd.get(), &sb) : ::fstatat(dir_fd, name, &sb, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return errno == ENOENT ? Removal::removed : Removal::failed;
  if (!same_entry(e, sb)) {
    debug(2, "qmz: %s changed, kept for the next job", name);
    return Removal::kept;
  }
#ifdef F_SETLEASE
  // Granted only if no other descriptor of the file is open; while held,
  // anyone opening it waits until we let go (at the close).
  if (fd && ::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0) {
    if (errno == EAGAIN || errno == EBUSY) {
      debug(2, "qmz: %s still open elsewhere, kept for the next job", name);
      return Removal::kept;
    }
    // Another user's file without CAP_LEASE: removed as its status allows,
    // which is safe only for droppers that take the BSY file or rename into
    // place.
    report_no_lease(batch, name, errno);
  }
#endif
  return ::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT ? Removal::removed : Removal::failed;
}

// Removes the entries that are still as the job took them, first from the
// stage, else (where a power cut undid the move) from the batch directory:
// true, or false when one could not be removed (logged; it goes again with
// the next job). What stays in the stage goes back afterwards. With
// `all_staged` (this run moved them there) the stage is not searched first.
bool remove_entries(const Stage& stage, const std::string& batch,
                    const std::vector<BatchEntry>& entries, bool all_staged) {
  // A lease break is announced with SIGIO, whose default action would end
  // the run; the opener simply waits for the lease to go. (sigaction fails
  // only for a bad signal number.)
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGIO, &ignore, &old);
  bool ok = true;
  for (const BatchEntry& e : entries) {
    struct stat sb;
    const bool staged = stage.fd && (all_staged || ::fstatat(stage.fd.get(), e.name.c_str(), &sb,
                                                             AT_SYMLINK_NOFOLLOW) == 0);
    if (remove_entry(staged ? stage.fd.get() : stage.batch_fd.get(), e, batch) == Removal::failed) {
      log("$qmz: can't remove %s/%s", batch.c_str(), e.name.c_str());
      ok = false;
    }
  }
  (void)::sigaction(SIGIO, &old, nullptr);
  return ok;
}

// Puts back what is left in the stage and removes it: true, or false,
// logged, when something stays there (a later run puts it back).
bool restore_stage(Stage& stage) {
  if (!stage.fd) return true;
  const int rc = stage_restore(stage.batch_fd.get(), stage.fd.get(), stage.name.c_str());
  stage.fd.reset();
  if (rc == 0) return true;
  log("$qmz: can't put back %s", stage.path.c_str());
  return false;
}

// The names made or removed in `dir` on the disk. False, logged, when they
// cannot be.
bool sync_names(const std::string& dir) {
  if (sync_dir(dir)) return true;
  log("$qmz: can't sync %s", dir.c_str());
  return false;
}

// --- the job's record ----------------------------------------------------------

// Beside the node's FLO files: the record of a job that has its archive and
// control file on the disk, and of one that has not yet.
std::string record_path(const NodeOutbound& ob) { return ob.base + "qmj"; }
std::string pending_path(const NodeOutbound& ob) { return ob.base + "qmp"; }
std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The node's base name in its zone directory, which names its stage.
std::string node_stage_name(const NodeOutbound& ob) {
  std::string_view base(ob.base);
  base.remove_prefix(ob.zone_dir.size() + 1);
  base.remove_suffix(1);  // the dot before the extensions
  const std::size_t pnt = base.find(".pnt/");
  if (pnt == std::string_view::npos) return stage_name(std::string(base));
  // A point's name holds its node's: "00f20001.00000005".
  return stage_name(std::string(base.substr(0, pnt + 1)) + std::string(base.substr(pnt + 5)));
}

// The text of the regular file at `path`, never through a link; with
// `own_only`, only of a file of ours: another user's record there could
// make us remove anything.
std::optional<std::string> read_text(const std::string& path, bool own_only) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat sb;
  if (!fd || ::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
      (own_only && sb.st_uid != ::geteuid()))
    return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether a FLO file of the node lists `path` in a whole line (any mode).
bool listed(const NodeOutbound& ob, const std::string& path) {
  const std::optional<std::string> dos = cf_dos() ? cf_dos_xlate(path) : std::nullopt;
  const std::string& want = dos ? *dos : path;
  for (const std::string& flo : ob.flo) {
    const std::optional<std::string> text = flo.empty() ? std::nullopt : read_text(flo, false);
    if (!text) continue;
    std::string_view rest = *text;
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line == want || (!line.empty() && line.substr(1) == want)) return true;
    }
  }
  return false;
}

// Opens the record's batch directory and stage, where they are.
Stage record_stage(const JobRecord& r) {
  Stage stage;
  stage.batch_fd = open_dir(r.batch);
  stage.path = r.stage;
  stage.name = r.stage.substr(r.stage.rfind('/') + 1);
  if (stage.batch_fd)
    stage.fd = Fd(::openat(stage.batch_fd.get(), stage.name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return stage;
}

// Finishes a job an earlier run listed: what it took and is still as taken
// goes, the rest goes back, the batch directory is synced, the record goes.
bool finish_job(const JobRecord& r, const std::string& path) {
  Stage stage = record_stage(r);
  if (stage.batch_fd) {
    // One that cannot be removed (logged) goes back and is sent again.
    (void)remove_entries(stage, r.batch, r.entries, false);
    if (!restore_stage(stage) || !sync_names(r.batch)) return false;
  }
  (void)::unlink(path.c_str());  // if it stays, the next run finds nothing left to do
  log("qmzbatch: finished job %s of an earlier run", r.job.c_str());
  return true;
}

// Undoes a job an earlier run never listed: its stage goes back, and once
// the record's removal is on the disk, its archive and control file go.
bool undo_job(const JobRecord& r, const std::string& path) {
  Stage stage = record_stage(r);
  if (stage.batch_fd && (!restore_stage(stage) || !sync_names(r.batch))) return false;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log("$qmzbatch: can't remove %s", path.c_str());
    return false;
  }
  if (!sync_names(dir_of(path))) return false;
  (void)::unlink(r.archive.c_str());  // listed nowhere: later jobs skip the name
  (void)::unlink(r.control.c_str());
  log("qmzbatch: undid job %s of an earlier run", r.job.c_str());
  return true;
}

// Deals with the record a run of this node left, if any: true, or false,
// logged, when it stays (this run must not make another).
bool deal_with_earlier_job(const NodeOutbound& ob) {
  for (const std::string& path : {record_path(ob), pending_path(ob)}) {
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0) continue;
    const std::optional<std::string> text = read_text(path, true);
    std::optional<JobRecord> r = text ? parse_record(*text) : std::nullopt;
    const bool final = path == record_path(ob);
    // A final record is complete; a pending one needs only its head.
    if (!r || (final && !r->complete)) {
      // At worst its files are sent twice; a stage it covered is found below.
      log("qmzbatch: job record %s cannot be read, removed", path.c_str());
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log("$qmzbatch: can't remove %s", path.c_str());
        return false;
      }
      continue;
    }
    const bool handed_on = final && (listed(ob, r->archive) || name_free(r->archive));
    if (!(handed_on ? finish_job(*r, path) : undo_job(*r, path))) return false;
  }
  return true;
}

// --- the job's files -------------------------------------------------------------

// Packs the stage into the job's archive, armed before the archiver starts:
// what it leaves there is this job's. False, logged, when no archive is made.
bool pack_job(const Job& job, const JobSettings& settings, const std::string& stage) {
  run_arm_job_file(JobFile::archive, job.data);
  const int rc = pack_batch(settings, stage, job.data);
  if (rc < 0) return false;  // logged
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

// The first field of the control file that holds a control character, by
// its name, or null. A line break there would give the receiving system a
// line of the caller's choosing (it runs the first "C" line it reads).
const char* field_with_control_character(const std::string& user, const Node& own,
                                         const std::string& node_text, const std::string& data_name,
                                         std::string_view cmd, const Passwd* pw) {
  const std::string own_text = node_to_asc(own, 1);
  const std::pair<const char*, std::string_view> fields[] = {
      {"the user name", user},
      {"the own address", own_text},
      {"the node's address", node_text},
      {"the archive's name", data_name},
      {"the command", cmd},
      {"the password", pw ? std::string_view(pw->passwd) : ""},
  };
  for (const auto& [name, text] : fields)
    for (const char c : text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return name;
  return nullptr;
}

// The job's log line, then its control file, written and synced before it
// is closed. Refused (logged) when a field holds a control character. False,
// logged, when the file cannot be made, written or synced.
bool write_control(const NamedJob& named, const Node& node, std::string_view ext,
                   std::string_view cmd) {
  const Job& job = named.job;
  const std::string node_text = node_to_asc(node, 1);
  const Passwd* pw = passwd_lookup("qmz", node);
  if (pw && pw->passwd.empty()) pw = nullptr;
  if (pw) debug(3, "qmz: password for %s found", node_text.c_str());

  const std::string data_name = job.name + std::string(ext);
  // Looked up once: the user database may be a file read for each call.
  const std::string user = get_user();
  if (const char* field =
          field_with_control_character(user, named.own, node_text, data_name, cmd, pw)) {
    log("qmz: control character in %s", field);
    return false;
  }
  log("job %s: to %s / %s %s", job.name.c_str(), node_text.c_str(), std::string(cmd).c_str(),
      data_name.c_str());
  return write_control_file(job.ctrl,
                            control_text(user, named.own, node, job.name, data_name, cmd, pw));
}

// Creates the pending record with its head, armed as soon as it exists.
// None, logged, when it cannot be made or written.
Fd start_record(const std::string& path, const JobRecord& r) {
  Fd fd;
  {
    SignalHold hold;  // created and armed as one step
    fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) run_arm_record(path);
  }
  if (!fd || !write_all(fd.get(), record_head(r))) {
    log("$qmz: can't write %s", path.c_str());
    return Fd();
  }
  return fd;
}

// The record's entries and end, on the disk with the rest of it. False,
// logged, when they cannot be.
bool complete_record(Fd& fd, const std::string& path, const std::vector<BatchEntry>& entries) {
  if (write_all(fd.get(), record_tail(entries)) && sync_fd(fd.get()) && fd.close()) return true;
  log("$qmz: can't write %s", path.c_str());
  return false;
}

// The record made final: from now on the next run finishes the job when it
// finds it listed or sent. False, logged, when it cannot be renamed or put
// on the disk.
bool finalise_record(const std::string& pending, const std::string& final) {
  SignalHold hold;  // renamed and armed under its new name as one step
  if (::rename(pending.c_str(), final.c_str()) != 0) {
    log("$qmz: can't rename %s", pending.c_str());
    return false;
  }
  run_arm_record(final);
  return sync_names(dir_of(final));
}

// The job failed before it was listed: the stage goes back, then the
// record and the job's files go. A stage that stays keeps them, for the
// next run to undo.
int job_failed(Stage& stage) {
  run_disarm_stage();
  if (!restore_stage(stage)) {
    run_disarm_job_files();
    return k_exit_failed;
  }
  run_discard_job_files();
  return k_exit_failed;
}

}  // namespace

int qmz(const NodeOutbound& ob, const JobSettings& settings, int grade, std::string_view batch) {
  // An earlier run's job first: finished or undone before a number is drawn.
  if (!deal_with_earlier_job(ob)) return k_exit_failed;
  // Found before a number is drawn: the job could never be listed.
  if (!bink_find_flo(ob, settings.flav)) {
    log("qmzbatch: unknown flavour %s", std::string(settings.flav).c_str());
    return k_exit_failed;
  }
  if (const std::optional<std::string> link = foreign_link_below(ob.zone_dir, batch)) {
    log("qmzbatch: %s is another user's symbolic link, not followed", link->c_str());
    return k_exit_failed;
  }
  const std::optional<NamedJob> named = name_job(ob, settings.arc_ext, grade, batch);
  if (!named) return k_exit_failed;
  const Job& job = named->job;

  // What the job takes: the batch directory's entries as they are now.
  Stage stage;
  stage.name = node_stage_name(ob);
  stage.path = job.batch + "/" + stage.name;
  stage.batch_fd = open_dir(job.batch);
  std::optional<std::vector<std::string>> names;
  if (stage.batch_fd) {
    // A stage an earlier run left without a record (or with one it lost).
    if ((stage.fd = Fd(::openat(stage.batch_fd.get(), stage.name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)))) {
      log("qmzbatch: putting back what an earlier run left in %s", stage.path.c_str());
      if (!restore_stage(stage)) return k_exit_failed;
    }
    names = list_batch(stage.batch_fd.get());
  }
  if (!names) {
    log("$qmz: can't read %s", job.batch.c_str());
    return k_exit_failed;
  }
  // The record, then the stage it covers: the entries move there, and the
  // archiver reads only them.
  const std::string pending = pending_path(ob), final = record_path(ob);
  JobRecord record{
      node_to_asc(ob.node, 1), job.name, job.data, job.ctrl, job.batch, stage.path, {}, false};
  Fd record_fd = start_record(pending, record);
  if (!record_fd) return job_failed(stage);
  std::optional<std::vector<BatchEntry>> entries = stage_entries(stage, *names);
  if (!entries || !complete_record(record_fd, pending, *entries)) return job_failed(stage);
  // What the FLO lines will name is on the disk before they are written:
  // the archive, the control file, their names in the zone's outbound
  // (where a point's directory, made when the node was taken, has its
  // name), and after them the final record.
  if (!pack_job(job, settings, stage.path) || !sync_archive(job) ||
      !write_control(*named, ob.node, settings.arc_ext, settings.arc_cmd) ||
      !sync_names(ob.zone_dir) || !finalise_record(pending, final))
    return job_failed(stage);
  std::optional<std::string> lines = bink_flo_lines('^', {job.data, job.ctrl});
  // Found again: the mailer may have sent and removed the FLO file meanwhile.
  const std::optional<std::string> flo = bink_find_flo(ob, settings.flav);
  std::optional<FloAppender> appender;
  if (flo && lines) appender = FloAppender::open(ob, *flo);
  if (!appender) {
    log("qmz: failed to spool job %s", job.name.c_str());
    return job_failed(stage);
  }
  // From the lock on, the ending signals wait: the job is then either not
  // listed and undone, or listed whole and its batch entries gone.
  const SignalHold held;
  // The lines and, for a new FLO file, its name are synced before it returns.
  if (!std::move(*appender).commit(std::move(*lines))) {
    log("qmz: failed to spool job %s", job.name.c_str());
    return job_failed(stage);
  }
  run_disarm_job_files();
  // Listed: the entries go, those that changed or are still open go back,
  // and the record goes once all that is on the disk.
  const bool removed = remove_entries(stage, job.batch, *entries, true);
  if (!restore_stage(stage) || !sync_names(job.batch))
    return k_exit_failed;  // the next run finishes it
  if (::unlink(final.c_str()) != 0) log("$qmz: can't remove %s", final.c_str());
  return removed ? k_exit_ok : k_exit_failed;
}

}  // namespace talvern
