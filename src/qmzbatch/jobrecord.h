// The job's record of itself, and its stage: the pieces of a job that the
// next run for the node finds and deals with when this one could not.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvern {

// A batch entry as the job took it: its name in the batch directory and its
// identity (the S_IFMT bits, device, inode, size, modification time).
struct BatchEntry {
  std::string name;
  mode_t type;
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
};

BatchEntry batch_entry(std::string name, const struct stat& sb);
// Whether `sb` is still the entry as the job took it.
bool same_entry(const BatchEntry& e, const struct stat& sb);

// What a record holds. `entries` and the end line are written once the job
// has staged its entries; a record without them (`complete` false) is one
// whose job never got that far.
struct JobRecord {
  std::string node, job, archive, control, batch, stage;
  std::vector<BatchEntry> entries;
  bool complete = false;
};

// The record's head (everything but the entries), and its entries with the
// end line. Names are written with every byte outside 0x21-0x7E, and "%",
// as "%XX", so a name cannot add a line.
std::string record_head(const JobRecord& r);
std::string record_tail(const std::vector<BatchEntry>& entries);
// The record in `text`; none when its head is not whole, or when it has an
// end line that its entries do not lead up to.
std::optional<JobRecord> parse_record(std::string_view text);

// The name of a node's stage directory inside its batch directory ("." and
// the node's hex base), fixed, so that the next run finds a stage that an
// earlier run left without reading a record.
std::string stage_name(const std::string& node_base);

// Moves every entry of the stage directory `stage_fd` back into the batch
// directory `batch_fd`, never over an entry there: one whose name is taken
// gets the first free of "<name>.1" to "<name>.99". Then removes the stage
// directory `stage` (its name below `batch_fd`). Async-signal-safe. 0, or -1
// with errno set when an entry or the directory stays.
int stage_restore(int batch_fd, int stage_fd, const char* stage);

}  // namespace talvern
