// The batch job: one archive of a node's batch directory plus its qmz
// control file, both attached to the node's FLO file.
#pragma once

#include <string>
#include <string_view>

#include "common/binkley.h"

namespace talvern {

// How a job is packed and listed. Each refers to a value that the
// configuration reader (or the command line) keeps for the whole run.
struct JobSettings {
  std::string_view arc_prog;    // QMZBatchArc: template used when verbose is 0
  std::string_view arc_prog_v;  // QMZBatchArcV: template used when verbose is not 0
  std::string_view arc_ext;     // QMZBatchArcExt: archive suffix, appended to the job name
  std::string_view arc_cmd;     // QMZBatchArcCmd: command the receiving system runs
  std::string_view flav;        // flavour of a new FLO file: -F, else QMZDataFlav
};

// The module's revision text, the source of the version it reports.
inline constexpr std::string_view k_qmzbatch_revision = "$Revision: 4.7 $";

// Builds and queues one job for the node of `ob`; the caller holds the
// node's BSY file. First finishes or undoes a job that an earlier run for
// the node left (its record beside the node's FLO files). The job moves the
// batch entries into a stage inside the batch directory, which the archiver
// reads, so a file that arrives meanwhile waits for the next job. Result: 0
// queued (and the entries it packed removed), 71 an earlier job that could
// not be dealt with, an unknown flavour for a new FLO file, no free job
// name, a path over 127 characters, an unreadable batch directory, writing
// the record or staging, packing, writing or syncing the archive or the
// control file, syncing a directory, attaching, or removing a batch entry
// failed. Before the job is listed a failure puts the stage back and leaves
// the outbound as it was; once it is listed, failed removals leave batch
// entries for the next job, and a failed sync of the batch directory leaves
// the record for the next run. Everything the job hands on is on the disk
// before the first batch entry is removed. May end the program (sequencer
// 72, no own address 1, memory 71). A zone without an outbound (65) has no
// `ob`: the caller refuses it first.
[[nodiscard]] int qmz(const NodeOutbound& ob, const JobSettings& settings, int grade,
                      std::string_view batch);

// "q<grade><6 digits>" from the next number of the sequencer "seq.qm"; grade
// 0 gives 'q'. Ends the program with 72 when the sequencer is unusable.
std::string new_job_id(int grade);

// Runs the archiver template of `settings` over the directory `batch` (the
// job's stage) into `data`, in a process group of its own, with the
// file-creation mask 077. Result: the archiver's exit code, or -1 (logged
// "$qmz: can't start %s") when it could not be started; a failed archiver's
// `data` is removed. The directory is never changed here.
[[nodiscard]] int pack_batch(const JobSettings& settings, std::string_view batch,
                             std::string_view data);

// Account name of the real user id, "root" when the user database has none.
std::string get_user();

// `path` as one shell word: unchanged when it holds only characters that
// the shell takes literally, else in single quotes.
std::string shell_quote_path(std::string_view path);

// The archiver command line: the first "%s" of `tmpl` gets `data`, the second
// `batch` (both through shell_quote_path), further ones nothing; "%%" gives
// "%"; any other "%" is copied as written.
std::string fill_arc_template(std::string_view tmpl, std::string_view data, std::string_view batch);

}  // namespace talvern
