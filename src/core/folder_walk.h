#pragma once
// Opening a folder the way the system resolves its path, one step at a
// time, so that the caller learns every step the path takes: each folder
// named on the way, each "..", and each symbolic link, followed as the
// system follows it ("..", absolute targets and links within links
// included), each step told apart as a part of the path as given or of
// what a link points at. The folder opened is the folder walked: no second
// look-up of the path can lead anywhere else, and a name that changes
// under the walk (a folder swapped for a link, or the reverse) fails it.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/unique_fd.h"

namespace qh {

// As many symbolic links as the system itself follows in one path.
inline constexpr int kMaxLinksFollowed = 40;

// One step of a walk, as the walk tells it.
struct FolderStep {
  enum class Kind {
    kName,     // a name that led to a folder
    kUp,       // "..": the folder above the one reached so far
    kLinkEnd,  // the symbolic link `name`, once all it points at was walked
  };
  Kind kind = Kind::kName;
  std::string_view name;  // ".." for kUp
  // A part of the path as given (a link's end: the link itself was one),
  // rather than of what a link points at.
  bool typed = true;
  // The folder reached, open for looking names up in (".." included), for
  // the length of the call only.
  int folder_fd = -1;
};

// Told of each step the walk took ("." and "/" aside) and of the folder it
// led to.
using FolderStepTaken = std::function<void(const FolderStep& step, const struct stat& reached)>;

// Opens the folder `path` for reading (O_RDONLY | O_DIRECTORY, close-on-
// exec), relative to the open folder `at_fd` (AT_FDCWD: the working
// directory) unless it is absolute; an empty path opens `at_fd` itself. Each
// step needs only the right to pass through the folder before it. Fails
// with the error opening the path would give (ENOENT, ENOTDIR, EACCES, and
// ELOOP past kMaxLinksFollowed links), or, when a name on the way changed
// while the walk passed it (what it opened is not what it looked at, a link
// where a folder was or the reverse), with "the path changed while it was
// being opened" (folder_walk_saw_change).
Result<UniqueFd> open_folder_walked(int at_fd, const std::filesystem::path& path, const FolderStepTaken& taken);

// True when `error` came from open_folder_walked finding a name on the way
// changed under it (context added since keeps it).
bool folder_walk_saw_change(const AppError& error);

// That error, for a caller that finds such a change itself (a folder its
// path no longer leads to): "the path changed while it was being opened".
AppError folder_walk_change();

// What the symbolic link `name` in the open folder `dir_fd` points at. Fails
// with the system's error (EINVAL: not a link), or ENAMETOOLONG for a target
// longer than a path may be.
Result<std::string> read_link_at(int dir_fd, const std::string& name);

}  // namespace qh
