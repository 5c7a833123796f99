// The batch job: one archive of a node's batch directory plus its qmz
// control file, both attached to the node's FLO file.
#pragma once

#include <string>
#include <string_view>

#include "common/binkley.h"

namespace talvern {

// The archiver settings, read by the job. Each refers to a value that the
// configuration reader keeps for the whole run (not a copy).
extern std::string_view arc_prog;    // template used when verbose is 0
extern std::string_view arc_prog_v;  // template used when verbose is not 0
extern std::string_view arc_ext;     // archive suffix, appended to the job name
extern std::string_view arc_cmd;     // command the receiving system runs
extern std::string_view data_flav;   // default flavour of both FLO lines

// The module's revision text, the source of the version it reports.
inline constexpr std::string_view k_qmzbatch_revision = "$Revision: 4.7 $";

// Builds and queues one job for the node of `ob`; the caller holds the
// node's BSY file. Result: 0 queued (and the batch files it holds removed),
// 71 an unknown flavour for a new FLO file, no free job name, a path over
// 127 characters, packing, writing or syncing the archive or the control
// file, attaching, syncing the outbound's directories or removing a batch
// file failed. Before the job is listed a failure leaves the batch and the
// outbound as they were; after it the job stays queued and failed removals
// leave batch files for the next job. Everything the job hands on is on the
// disk before the first batch file is removed. May end the program (sequencer 72, no own
// address 1, memory 71). A zone without an outbound (65) has no `ob`: the
// caller refuses it first.
[[nodiscard]] int qmz(const NodeOutbound& ob, std::string_view ext, std::string_view cmd,
                      std::string_view flav, int grade, std::string_view batch);

// "q<grade><6 digits>" from the next number of the sequencer "seq.qm"; grade
// 0 gives 'q'. Ends the program with 72 when the sequencer is unusable.
std::string new_job_id(int grade);

// Runs the archiver template over `batch` into `data`, in a process group
// of its own. Result: the archiver's exit code; a failed archiver's `data`
// is removed. The batch directory is never changed here.
[[nodiscard]] int pack_batch(std::string_view batch, std::string_view data);

// Account name of the real user id, "root" when the user database has none.
std::string get_user();

// `path` as one shell word: unchanged when it holds only characters that
// the shell takes literally, else in single quotes.
std::string shell_quote_path(std::string_view path);

// The archiver command line: the first "%s" of `tmpl` gets `data`, the second
// `batch` (both through shell_quote_path), further ones nothing; "%%" gives
// "%"; any other "%" is copied as written.
std::string fill_arc_template(std::string_view tmpl, std::string_view data, std::string_view batch);

void qmzbatch_reset_state();  // for the test suite

}  // namespace talvern
