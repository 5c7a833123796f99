// Sequence numbers kept in <spool>/seq/<name>, drawn under a file lock.
#pragma once

#include <string_view>

namespace talvern {

// The next number (0 or more), or -1 when the file cannot be opened, created
// or the new number cannot be stored and synced to disk (no number is
// handed out twice, not even across a power cut).
[[nodiscard]] long sequencer_nx(std::string_view name);
// As sequencer_nx; on -1 logs "$can't access sequencer file %s/%s/%s" and
// ends the program with 72.
long sequencer(std::string_view name);

}  // namespace talvern
