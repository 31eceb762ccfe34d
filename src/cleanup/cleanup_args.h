#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qh {

// `quillhart cleanup`. Absent values carry no fallback: the cleanup command
// reads the retention settings for them.
struct CleanupArgs {
  bool dry_run = false;                   // plan only (also what happens without `yes`)
  bool yes = false;                       // delete what the plan lists
  std::optional<std::string> older_than;  // an age such as 30d, 12h or 2w, unchecked here
  std::optional<uint64_t> keep;           // newest finished jobs per repository never touched
  bool include_evidence = false;
  bool json = false;
};

}  // namespace qh
