// What one run of qmzbatch holds that must not outlive it: the node's BSY
// file, the archiver's process group, and the job's own files until they are
// listed in the FLO file. Each is released on every way out: the normal end,
// talvern_exit (memory exhausted included), and every ending signal.
#pragma once

#include <csignal>
#include <string>

#include "common/binkley.h"

namespace talvern {

// First thing of a run: closed descriptors 0-2 are opened on /dev/null (no
// file of the run may get their numbers), SIGPIPE and SIGXFSZ are ignored,
// the ending signals are caught (those ignored at start stay ignored) and
// the release is registered as an exit handler.
void run_start();

enum class NodeTake { taken, busy, error };

// Takes the node's BSY file (binkley records it as this process's) with the
// ending signals held around its creation. busy: it exists (with `wait`,
// polled every wait_poll_ms, "node %s busy, waiting" logged once). error:
// logged, as "qmzbatch: BSY name %s is not a regular file" for anything
// else at its name, "$qmzbatch: can't create BSY file %s" for any other
// failure, or as a point's directory that is another user's symbolic link.
// With `stale_minutes` > 0 a BSY file older than that (or dated as far in
// the future) is removed first, logged; runs of this program serialise that
// on a lock file beside it that only the outbound's writers can open, so
// none removes a file another has just created. A stale file that cannot be
// removed is an error, logged; where that file cannot be locked, stale files
// stay (logged once) and only a free node is taken.
[[nodiscard]] NodeTake run_take_node(const NodeOutbound& ob, bool wait, int stale_minutes);
// Frees the node if this run holds it: its BSY file is removed only while
// it is the file this run made (one another process put in its place stays,
// logged "qmzbatch: BSY file %s is no longer ours, left in place"); one
// that is gone is logged as a failed removal. The signal handler does the
// same, unlogged.
void run_free_node();

// The archiver's process group while it runs (see run_system_group).
extern volatile std::sig_atomic_t run_child_group;

// The job's two files: removed on a signal or an exit until disarmed. Arm a
// file only once this run has created it, or before a child of this run
// creates it.
enum class JobFile { archive, control };
void run_arm_job_file(JobFile which, const std::string& path);
// The job's record: on a signal or an exit until disarmed it is removed,
// and the removal synced, before the job's files; a record that cannot be
// removed keeps them.
void run_arm_record(const std::string& path);
// The job's stage, the directory `name` below the batch directory
// `batch_fd` (open as `stage_fd`): on a signal or an exit until disarmed its
// entries go back into the batch directory first. The descriptors stay the
// caller's.
void run_arm_stage(int batch_fd, int stage_fd, const std::string& name);
void run_disarm_stage();
// The job is listed: its files, record and stage stay whatever happens now.
void run_disarm_job_files();
// The job failed: the armed stage is put back, the record and then the
// job's files are removed now, and all disarmed.
void run_discard_job_files();

// Holds the ending signals for its lifetime; they take effect right after.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t old_;
};

}  // namespace talvern
