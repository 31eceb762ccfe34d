#pragma once
// Depth-limited walks of agents' session trees that never follow a symbolic
// link below the root.

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "adapters/session_ref.h"
#include "base/result.h"

namespace qh {

struct WalkEntry {
  std::filesystem::path path;
  std::filesystem::file_type type;  // the entry's own type (links not followed)
  int level;                        // entries directly in the root are level 1

  // Where the walk found the entry, valid only while it is being visited:
  // the open directory and the name in it, and the modification time when
  // the walk already had to read the entry's metadata for its type.
  int dir_fd = -1;
  const char* name = nullptr;
  std::optional<SessionTime> known_modified;
};

enum class WalkErrors {
  Skip,  // a directory that cannot be read is passed over
  Fail,  // a directory that cannot be read fails the walk
};

// Visits every entry below `root` down to `max_level`. The root itself may
// be a symbolic link; links below it are reported as links and never
// entered. A directory or entry that vanished while the walk ran is passed
// over either way. A missing root gives no entries. Types come from the
// directory listing itself; an entry's metadata is read only where the
// listing does not say.
Status walk_store_tree(const std::filesystem::path& root, int max_level, WalkErrors errors,
                       const std::function<Status(const WalkEntry&)>& visit);

// The modification time of a walked entry (not following a link), or
// nothing when it cannot be read (for instance because the file vanished).
std::optional<SessionTime> walked_modified_time(const std::filesystem::path& path);
// The same for an entry being visited, read once through its directory;
// nothing as well when the entry is no longer of the type it was listed with.
std::optional<SessionTime> walked_modified_time(const WalkEntry& entry);
// The modification time following links, or the epoch when it cannot be read.
SessionTime file_modified_or_epoch(const std::filesystem::path& path);

struct CandidateFile {
  std::filesystem::path path;
  SessionTime modified;
};

// Regular ".jsonl" files (not links) below `dir` down to level `depth` + 1
// whose modification time can be read, newest first (stable among equals).
std::vector<CandidateFile> collect_jsonl_files(const std::filesystem::path& dir, int depth);
// Whether a walked entry is one `collect_jsonl_files` keeps: a regular file
// (not a link) whose name ends in ".jsonl".
bool is_jsonl_candidate(const WalkEntry& entry);
// Newest first; files with equal times keep their order.
void sort_newest_first(std::vector<CandidateFile>& files);

}  // namespace qh
