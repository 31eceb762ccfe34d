#pragma once
// Private and atomic file writes, and bounded reads.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

// Creates a new file (fails when anything exists at the path, a symbolic link
// included) with mode exactly 0600 and writes the bytes.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);
// Writes a private temporary file beside the target and renames it over the
// target; mode 0600. Missing parent directories are created 0700. On any
// failure the temporary file is removed, so a retry starts clean.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
// The same, naming what is written in the two failure messages: "could not
// write temporary {what} {temporary path}" and "could not install {what}
// {path}".
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, std::string_view what);
// The same, but file and directory are flushed to stable storage before and
// after the rename (for the few writers that must survive a crash).
Status write_file_atomically_durable(const std::filesystem::path& path, std::string_view bytes);
// Creates a directory and its missing ancestors, each new one with mode
// exactly 0700; existing directories are accepted as they are.
Status create_private_dirs(const std::filesystem::path& dir);
// What a read does when the path's last component is a symbolic link.
enum class FinalLink { Refuse, Follow };
// Reads at most `max_bytes` from a regular file; a larger file is an error.
// A final symbolic link is refused unless `Follow` is asked for.
Result<std::string> read_file_limited(const std::filesystem::path& path, size_t max_bytes,
                                      FinalLink final_link = FinalLink::Refuse);
// The variable's value as a path, with a leading "~" or "~/" expanded from
// HOME, or `default_path` when the variable is unset.
std::filesystem::path expand_tilde(const char* env_name, std::filesystem::path default_path);

}  // namespace qh
