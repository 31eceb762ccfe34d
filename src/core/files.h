#pragma once
// Private and atomic file writes, and bounded reads.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace qh {

// Creates a new file (fails when anything exists at the path, a symbolic link
// included) with mode exactly 0600 and writes the bytes.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);
// The same, flushed to stable storage before it counts as written. A failure
// after the file was created leaves the part written in place.
Status write_private_file_durable(const std::filesystem::path& path, std::string_view bytes);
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
// True when something (a symbolic link included) is at the path itself.
bool path_exists_no_follow(const std::filesystem::path& path);
// Creates a directory and its missing ancestors, each new one with mode
// exactly 0700; existing directories are accepted as they are.
Status create_private_dirs(const std::filesystem::path& dir);

// A whole-file replacement that never writes through a symbolic link: the
// target and its parent directory (its last component) must not be links.
// begin() creates missing parents 0700 and a private temporary file beside
// the target (exclusively, 0600); commit() flushes it to stable storage,
// renames it over the target and flushes the directory, so that a crash
// leaves the old or the new whole file, never an empty one. A replacement
// that is not committed removes its temporary file.
//
// Messages: "path has no parent", "refusing to write through symlink {}"
// (the parent or the target), "create {}" (the parent), "could not write
// temporary file {}", "could not install {}" (the target), each with the
// system error as cause.
class NofollowReplacement {
 public:
  static Result<NofollowReplacement> begin(const std::filesystem::path& path);
  NofollowReplacement(NofollowReplacement&& other) noexcept;
  NofollowReplacement& operator=(NofollowReplacement&&) = delete;
  ~NofollowReplacement();

  // Writes are buffered and sent to the temporary file in large pieces.
  Status append(std::string_view bytes);
  Status commit();

 private:
  NofollowReplacement(std::filesystem::path target, std::filesystem::path tmp, int fd)
      : target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd) {}
  Status flush_pending();
  // Closes and removes the temporary file, then hands back `error` with the
  // temporary-file context.
  AppError abandon(AppError error);

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  int fd_ = -1;
  bool done_ = false;
  std::string pending_;
};

// The one-piece form of NofollowReplacement.
Status write_file_atomic_nofollow(const std::filesystem::path& path, std::string_view bytes);

// Makes `dir` a private (0700) state directory: created with its missing
// ancestors when absent, tightened when more open. A symbolic link is
// refused ("{} is a symlink; Quillhart state directories must be real
// directories") unless `allow_link_to_dir` is set and it leads to a
// directory, whose target is then made private; anything else that is not a
// directory fails with "{} is not a directory". Creation and mode failures
// read "could not create {}" and "could not make {} private".
Status state_dir_ensure_private(const std::filesystem::path& dir, bool allow_link_to_dir);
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
