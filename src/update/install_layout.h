#pragma once
// The layout install.sh creates and `update` maintains: every installed
// version in a directory of its own under one install root, one command link
// on the user's PATH pointing at the active version's program, and the
// names of the active and the previous version in `current` and `previous`.
//
//   <root>/versions/<name>/quillhart   one program per version ("legacy" too)
//   <root>/versions/.<name>.<pid>/     an install being staged
//   <root>/versions/.update-<pid>/     a download in progress
//   <root>/current, <root>/previous    version names, each with a newline
//   <root>/link                        optional: where the command link is

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update/version.h"

namespace qh {

struct InstallLayout {
  std::filesystem::path root;
  std::filesystem::path link;  // the command link
};

// QUILLHART_INSTALL_ROOT with a leading "~" expanded, else
// `.local/share/quillhart` in the home directory ("/" without HOME).
std::filesystem::path install_root_dir();

// The command link the installation under `root` uses: the absolute path
// in `<root>/link` (trimmed) when there is one, else `.local/bin/quillhart`
// in the home directory.
std::filesystem::path command_link_path(const std::filesystem::path& root);

// Checks that `running_exe` and the command link both lie in `<root>/versions`
// (after following links) and gives the layout. Errors: the
// not-installed-by-script error about `running_exe`; "{} is not the symlink
// install.sh creates", "{} points at a missing file" and "{} points outside
// {}; reinstall with install.sh" about the link.
Result<InstallLayout> locate_install(const std::filesystem::path& root, const std::filesystem::path& running_exe);

// "{exe} was not installed by install.sh, so `quillhart update` cannot
// replace it." followed by how to update it instead.
AppError not_installed_by_script_error(const std::filesystem::path& exe);

// True for "legacy" and for a MAJOR.MINOR.PATCH text: the names a version
// directory may have.
bool is_version_dir_name(std::string_view name);

// The version directory the command link resolves into, or nothing when it
// resolves elsewhere or does not resolve.
std::optional<std::string> current_version_name(const InstallLayout& layout);

// What an install did besides switching the link.
struct InstallOutcome {
  // The version that was active before, when it had a version name.
  std::optional<std::string> previous;
  // Why old version directories could not all be removed. The install itself
  // succeeded: the link, `current` and `previous` name the new version.
  std::optional<AppError> prune_error;
};

// Moves `new_exe` into `versions/<version>/quillhart` (through a staging
// directory), points the command link at it, and records `current` and
// `previous`; then removes every other version directory but the previous
// one. Fails with "quillhart {} is already the current version" without
// touching anything when the link already points there; a failure before
// the link switch leaves the old version active.
Result<InstallOutcome> install_version(const InstallLayout& layout, const Version& version,
                                       const std::filesystem::path& new_exe);

// Points the link at `target` through a temporary link beside it that is
// renamed over it. Errors: "the quillhart link has no parent directory",
// "cannot create {}", "cannot replace {}".
Status replace_symlink(const std::filesystem::path& link, const std::filesystem::path& target);

// Removes every directory in `<root>/versions` but `keep` and `keep_previous`;
// hidden entries, files and links stay. The first failure stops it.
Status prune_versions(const std::filesystem::path& root, std::string_view keep,
                      const std::optional<std::string>& keep_previous);

// Writes a version name and a newline to `current` or `previous` in the root.
Status write_version_name(const std::filesystem::path& file, std::string_view name);

}  // namespace qh
