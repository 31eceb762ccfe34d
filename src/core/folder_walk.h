#pragma once
// Opening a folder the way the system resolves its path, one step at a
// time, so that the caller learns every name the path passes through: each
// folder named on the way and each symbolic link, followed as the system
// follows it ("..", absolute targets and links within links included). The
// folder opened is the folder walked: no second look-up of the path can
// lead anywhere else.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/unique_fd.h"

namespace qh {

// Told of each name the walk passed through (never "." or "..") and of the
// folder it led to; for a symbolic link, once all it points at was walked.
using FolderNamePassed = std::function<void(std::string_view name, const struct stat& reached)>;

// Opens the folder `path` for reading (O_RDONLY | O_DIRECTORY, close-on-
// exec), relative to the open folder `at_fd` (AT_FDCWD: the working
// directory) unless it is absolute; an empty path opens `at_fd` itself. Each
// step needs only the right to pass through the folder before it. Fails
// with the error opening the path would give (ENOENT, ENOTDIR, EACCES, and
// ELOOP past as many links as the system follows).
Result<UniqueFd> open_folder_walked(int at_fd, const std::filesystem::path& path, const FolderNamePassed& passed);

// What the symbolic link `name` in the open folder `dir_fd` points at. Fails
// with the system's error (EINVAL: not a link), or ENAMETOOLONG for a target
// longer than a path may be.
Result<std::string> read_link_at(int dir_fd, const std::string& name);

}  // namespace qh
