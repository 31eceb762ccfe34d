#pragma once
// Who holds, and who waits for, the whole-file (flock) locks on a file, as
// the system lists them: for telling a person which process a wait is for.
// The lock calls themselves cannot say this for flock locks.

#include <sys/types.h>

#include <optional>
#include <vector>

struct stat;

namespace qh::platform {

struct FlockEntry {
  // The process that took the lock or waits for it; 0 when the system does
  // not say (it lives in another process namespace, say).
  pid_t pid = 0;
  bool exclusive = false;  // taken (or wanted) exclusive, not shared
  bool waiting = false;    // queued for the lock, not holding it
};

// The flock locks held or waited for on the file `st` describes (the same
// device and inode), in the system's order; nothing when the system's list
// cannot be read.
std::optional<std::vector<FlockEntry>> flock_entries(const struct ::stat& st);

}  // namespace qh::platform
